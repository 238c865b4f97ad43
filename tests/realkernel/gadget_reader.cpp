// The reader's side of the real-kernel test: serves the reader model on a
// USB HID gadget's device node, and takes key changes from the test program
// through a pair of FIFOs (one command line in, "ok" or "error" out).
//
//   td_realkernel_gadget <hidg node> <command fifo> <answer fifo> <serial number>
//
// Commands: "place <family> <id> <crc>" (memory filled with a known
// pattern: byte i of the key is (7 * i + 1) mod 256), "remove", "bootloader"
// (the reader runs its bootloader until a reset frame).
//
// The gadget's reports carry no report ID: the host's output reports arrive
// as 64 bytes and the model's 65-byte reports go out without their byte 0.
// The node goes away while the gadget is unbound from its controller and
// comes back when it is bound again; the program then opens it anew.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "reader_model.h"

namespace {

constexpr size_t kDataLength = td::sim::kReportLength - 1;
constexpr int kPollMs = 100;

// One opening of the node, shared by the reading and the writing thread;
// closed when both have let go.
struct Session {
    int fd = -1;
    std::atomic<bool> alive{true};
    explicit Session(int descriptor) : fd(descriptor) {}
    ~Session() { ::close(fd); }
};

class GadgetNode {
  public:
    explicit GadgetNode(std::string path) : path_(std::move(path)) {}

    // Queues one of the model's reports for the host.
    void Send(const uint8_t* report, size_t length) {
        std::array<uint8_t, kDataLength> data{};
        if (length > 1) {
            std::copy_n(report + 1, std::min(length - 1, kDataLength), data.begin());
        }
        std::lock_guard lock(mutex_);
        queue_.push_back(data);
        changed_.notify_all();
    }

    // Opens the node whenever it is there and hands the host's reports to
    // the model. Never returns.
    [[noreturn]] void ServeOutputReports(td::sim::ReaderModel& model) {
        for (;;) {
            const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                ::usleep(kPollMs * 1000);
                continue;
            }
            auto session = std::make_shared<Session>(fd);
            {
                std::lock_guard lock(mutex_);
                current_ = session;
                changed_.notify_all();
            }
            ReadUntilGone(*session, model);
            std::lock_guard lock(mutex_);
            session->alive = false;
            current_.reset();
            queue_.clear();  // meant for a host that is gone
        }
    }

    // Writes queued reports to the node, one at a time. Never returns.
    [[noreturn]] void WriteInputReports() {
        for (;;) {
            std::shared_ptr<Session> session;
            std::array<uint8_t, kDataLength> data{};
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return current_ && !queue_.empty(); });
                session = current_;
                data = queue_.front();
                queue_.pop_front();
            }
            while (session->alive) {
                pollfd writable{session->fd, POLLOUT, 0};
                if (::poll(&writable, 1, kPollMs) > 0 && ::write(session->fd, data.data(), data.size()) >= 0) {
                    break;
                }
            }
        }
    }

  private:
    void ReadUntilGone(Session& session, td::sim::ReaderModel& model) {
        struct stat status {};
        for (;;) {
            pollfd readable{session.fd, POLLIN, 0};
            const int ready = ::poll(&readable, 1, kPollMs);
            if (ready == 0) {
                if (::stat(path_.c_str(), &status) != 0) {
                    return;  // unbound: the node is gone
                }
                continue;
            }
            std::array<uint8_t, td::sim::kReportLength> report{};
            const ssize_t n = ::read(session.fd, report.data() + 1, kDataLength);
            if (n > 0) {
                td::sim::HandleOutputReport(model, report.data(), report.size());
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return;
            }
        }
    }

    std::string path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<Session> current_;
    std::deque<std::array<uint8_t, kDataLength>> queue_;
};

bool RunCommand(td::sim::ReaderModel& model, const std::string& line) {
    std::istringstream words(line);
    std::string verb, family, id, crc;
    words >> verb;
    if (verb == "remove") {
        td::sim::RemoveKey(model);
        return true;
    }
    if (verb == "bootloader") {
        td::sim::EnterBootloader(model);
        return true;
    }
    if (verb == "place" && (words >> family >> id >> crc)) {
        td::sim::Key key = td::sim::MakeKey(family, id, crc);
        for (size_t i = 0; i < key.memory.size(); ++i) {
            key.memory[i] = static_cast<uint8_t>(7 * i + 1);
        }
        td::sim::PlaceKey(model, std::move(key));
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <hidg node> <command fifo> <answer fifo> <serial number>\n", argv[0]);
        return 2;
    }
    GadgetNode node(argv[1]);
    td::sim::ReaderPort port;
    port.send = [&node](const uint8_t* report, size_t length) { node.Send(report, length); };
    td::sim::ReaderModelPtr model =
        td::sim::MakeReaderModel(std::move(port), static_cast<uint16_t>(std::atoi(argv[4])));

    std::thread([&] { node.ServeOutputReports(*model); }).detach();
    std::thread([&] { node.WriteInputReports(); }).detach();

    // Both FIFOs opened read-write, so neither open waits for the other side.
    FILE* commands = std::fopen(argv[2], "r+");
    FILE* answers = std::fopen(argv[3], "r+");
    if (commands == nullptr || answers == nullptr) {
        std::perror("fifo");
        return 1;
    }
    char line[256];
    while (std::fgets(line, sizeof line, commands) != nullptr) {
        std::fputs(RunCommand(*model, line) ? "ok\n" : "error\n", answers);
        std::fflush(answers);
    }
    return 0;
}
