// The real-kernel benchmark: runs in the qemu guest of the real-kernel test,
// against the same gadget and reader model, as root. For each operation it
// times the library beside the same exchange done by hand over hidapi (with
// the library's drains of waiting input, and bare), over read, write and
// poll on the node, and over the library's hidraw layer without the core,
// the methods interleaved in rounds. It also times a key event from the
// gadget's write of the report to the library's key callback, to hidapi's
// read and to the hidraw layer's wakeable read (and, to split the library's
// time, to its monitor callback). With --count it runs a few
// calls of each, and a few key events of each receiver, between marker calls
// instead, for a system call tracer to count.
//
//   td_bench_realkernel [--rounds N] [--key N] [--serial N] [--page N]
//                       [--program N] [--events N] [--count N]
//
// The numbers are calls per method and round (events: per method and round).
// Environment, from the guest's init: TD_MODEL_COMMANDS, TD_MODEL_ANSWERS
// (the model's FIFOs), TD_READER_SERIAL.
//
// Output lines start with "TD-BENCH", all times in microseconds:
//   TD-BENCH time <operation> <method> <calls> <wall median> <p25> <p75> <CPU median> <p25> <p75>
//   TD-BENCH latency <receiver> <events> <median> <p25> <p75>
#include <dirent.h>
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "floor_exchanges.h"
#include "tallidor_usb.h"
#include "platform/device_io.h"

namespace {

using rkbench::Exchange;

constexpr int kPage = 5;
constexpr size_t kPageSize = 32;  // family 23
constexpr uint32_t kProgramAddress = 0x000100;
constexpr uint8_t kProgramCount = 32;
const char* const kPlaceKey = "place 23 0000012345AB 7E";

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "td_bench_realkernel: %s\n", what.c_str());
    std::exit(1);
}

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

double Microseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

// One command to the reader model; its answer must be "ok".
void TellModel(const std::string& command) {
    FILE* commands = std::fopen(Env("TD_MODEL_COMMANDS").c_str(), "w");
    FILE* answers = std::fopen(Env("TD_MODEL_ANSWERS").c_str(), "r");
    if (commands == nullptr || answers == nullptr) Fail("cannot reach the reader model");
    std::fprintf(commands, "%s\n", command.c_str());
    std::fclose(commands);
    char line[64] = {};
    const bool ok = std::fgets(line, sizeof line, answers) != nullptr && std::strncmp(line, "ok", 2) == 0;
    std::fclose(answers);
    if (!ok) Fail("the reader model refused " + command);
}

// The reader's hidraw node (the gadget with product ID fe2b).
std::string ReaderNode() {
    std::string node;
    if (DIR* dir = ::opendir("/sys/class/hidraw")) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string product = std::string("/sys/class/hidraw/") + entry->d_name + "/device/../../idProduct";
            char text[8] = {};
            if (FILE* file = std::fopen(product.c_str(), "r")) {
                if (std::fgets(text, sizeof text, file) != nullptr && std::strncmp(text, "fe2b", 4) == 0) {
                    node = std::string("/dev/") + entry->d_name;
                }
                std::fclose(file);
            }
        }
        ::closedir(dir);
    }
    if (node.empty()) Fail("the reader's hidraw node is not there");
    return node;
}

int32_t ReaderDeviceId() {
    tdUSBScanDevices();
    DeviceListEntry entry{};
    if (tdUSBGetNumberOfDevices() != 1 || tdUSBGetDeviceListIndex(&entry, 0) != TD_OK)
        Fail("the library sees no reader");
    return entry.deviceId;
}

enum class Method { Library, HidapiDrained, HidapiBare, Raw, HidrawLayer };
constexpr Method kMethods[] = {Method::Library, Method::HidapiDrained, Method::HidapiBare, Method::Raw,
                               Method::HidrawLayer};

const char* NameOf(Method method) {
    switch (method) {
        case Method::Library:
            return "library";
        case Method::HidapiDrained:
            return "hidapi-drained";
        case Method::HidapiBare:
            return "hidapi-bare";
        case Method::Raw:
            return "raw";
        case Method::HidrawLayer:
            return "hidraw-layer";
    }
    return "";
}

// The reader opened one way for a block of calls: the library connected, or
// the node opened by hidapi or by hand. Only one is open at a time, since the
// kernel hands every input report to every open file of the node.
class Session {
  public:
    Session(Method method, int32_t deviceId, const std::string& node) : method_(method), deviceId_(deviceId) {
        switch (method) {
            case Method::Library:
                if (tdUSBConnectToDevice(deviceId) != TD_OK) Fail("the library cannot connect");
                break;
            case Method::HidapiDrained:
            case Method::HidapiBare:
                device_ = hid_open_path(node.c_str());
                if (device_ == nullptr) Fail("hidapi cannot open " + node);
                port_ = std::make_unique<rkbench::HidapiPort>(device_);
                break;
            case Method::Raw:
                fd_ = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                if (fd_ < 0) Fail("cannot open " + node);
                port_ = std::make_unique<rkbench::RawPort>(fd_);
                break;
            case Method::HidrawLayer:
                layerDevice_ = td::platform::OpenDevice(node, td::platform::Access::ReadWrite);
                if (layerDevice_ == nullptr) Fail("the hidraw layer cannot open " + node);
                port_ = std::make_unique<rkbench::HidrawLayerPort>(layerDevice_);
                break;
        }
        if (port_) exchange_ = std::make_unique<Exchange>(Exchange{*port_, method != Method::HidapiBare, {}});
    }
    ~Session() {
        if (method_ == Method::Library) tdUSBDisconnectFromDevice(deviceId_);
        exchange_.reset();
        port_.reset();
        if (device_ != nullptr) hid_close(device_);
        if (fd_ >= 0) ::close(fd_);
        if (layerDevice_ != nullptr) td::platform::CloseDevice(layerDevice_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Method method() const { return method_; }
    int32_t deviceId() const { return deviceId_; }
    Exchange& exchange() { return *exchange_; }

  private:
    Method method_;
    int32_t deviceId_;
    hid_device* device_ = nullptr;
    int fd_ = -1;
    td::platform::Device* layerDevice_ = nullptr;
    std::unique_ptr<rkbench::ReportPort> port_;
    std::unique_ptr<Exchange> exchange_;
};

// The expected content: key byte i is (7 i + 1) mod 256, program memory erased.
bool PageIsRight(const uint8_t* data) {
    for (size_t i = 0; i < kPageSize; ++i) {
        if (data[i] != static_cast<uint8_t>(7 * (kPage * kPageSize + i) + 1)) return false;
    }
    return true;
}

bool ProgramMemoryIsRight(const uint8_t* data) {
    return std::all_of(data, data + kProgramCount, [](uint8_t byte) { return byte == 0xFF; });
}

// One call of an operation; false when it did not give the expected result.
using Operation = bool (*)(Session&);

bool KeyCall(Session& session) {
    if (session.method() != Method::Library) return rkbench::QueryKey(session.exchange());
    KeyIdentity key{};
    return tdUSBGetKeyID(session.deviceId(), &key) == TD_OK && key.keyPresent == 1;
}

bool SerialCall(Session& session) {
    const long expected = std::atol(Env("TD_READER_SERIAL").c_str());
    if (session.method() != Method::Library) {
        long serial = 0;
        return rkbench::ReadSerialNumber(session.exchange(), serial) && serial == expected;
    }
    char text[50] = {};
    return tdUSBGetSerialNumber(session.deviceId(), text, sizeof text) == TD_OK && std::atol(text) == expected;
}

bool PageCall(Session& session) {
    uint8_t data[kPageSize] = {};
    if (session.method() != Method::Library) {
        return rkbench::ReadPage(session.exchange(), kPage, data, kPageSize) && PageIsRight(data);
    }
    return tdUSBReadPageFromKey(session.deviceId(), kPage, data, sizeof data) == TD_OK && PageIsRight(data);
}

bool ProgramMemoryCall(Session& session) {
    uint8_t data[kProgramCount] = {};
    if (session.method() != Method::Library) {
        return rkbench::ReadProgramMemory(session.exchange(), kProgramAddress, data, kProgramCount) &&
               ProgramMemoryIsRight(data);
    }
    const uint8_t address[3] = {kProgramAddress & 0xFF, (kProgramAddress >> 8) & 0xFF, kProgramAddress >> 16};
    return tdUSBReadDataFromProgramMemory(session.deviceId(), address, data, kProgramCount) == TD_OK &&
           ProgramMemoryIsRight(data);
}

struct OperationSpec {
    const char* name;
    Operation call;
    int callsPerRound;
};

double Quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double position = q * double(values.size() - 1);
    const size_t below = static_cast<size_t>(position);
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (position - double(below));
}

std::string Summary(const std::vector<double>& values) {
    char text[128];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", Quantile(values, 0.5), Quantile(values, 0.25),
                  Quantile(values, 0.75));
    return text;
}

struct Samples {
    std::vector<double> wall, cpu;
};

// Rounds of every method in turn, the order turned by one each round, so
// that drift of the guest's speed hits every method alike.
void TimeOperation(const OperationSpec& operation, int rounds, int32_t deviceId, const std::string& node) {
    Samples samples[std::size(kMethods)];
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < std::size(kMethods); ++k) {
            const size_t m = (k + static_cast<size_t>(round)) % std::size(kMethods);
            Session session(kMethods[m], deviceId, node);
            if (!operation.call(session)) Fail(std::string(operation.name) + " failed with " + NameOf(kMethods[m]));
            for (int i = 0; i < operation.callsPerRound; ++i) {
                const double wall = Microseconds(CLOCK_MONOTONIC);
                const double cpu = Microseconds(CLOCK_PROCESS_CPUTIME_ID);
                const bool ok = operation.call(session);
                samples[m].cpu.push_back(Microseconds(CLOCK_PROCESS_CPUTIME_ID) - cpu);
                samples[m].wall.push_back(Microseconds(CLOCK_MONOTONIC) - wall);
                if (!ok) Fail(std::string(operation.name) + " failed with " + NameOf(kMethods[m]));
            }
        }
    }
    for (size_t m = 0; m < std::size(kMethods); ++m) {
        std::printf("TD-BENCH time %s %s %zu %s %s\n", operation.name, NameOf(kMethods[m]), samples[m].wall.size(),
                    Summary(samples[m].wall).c_str(), Summary(samples[m].cpu).c_str());
    }
    std::fflush(stdout);
}

// A few calls of every method between marker calls that a tracer sees as
// the failed access of a path naming the operation and the method.
void MarkCalls(const OperationSpec& operation, int calls, int32_t deviceId, const std::string& node) {
    for (Method method : kMethods) {
        Session session(method, deviceId, node);
        if (!operation.call(session)) Fail(std::string(operation.name) + " failed with " + NameOf(method));
        const std::string mark = std::string("/td-bench-mark/") + operation.name + "/" + NameOf(method) + "/";
        ::access((mark + std::to_string(calls)).c_str(), F_OK);
        for (int i = 0; i < calls; ++i) operation.call(session);
        ::access((mark + "end").c_str(), F_OK);
    }
}

// ---- Key events ---------------------------------------------------------

// The gadget's side of a key event: one input report written to its node.
class GadgetWriter {
  public:
    GadgetWriter() : fd_(::open("/dev/hidg0", O_WRONLY | O_CLOEXEC)) {
        if (fd_ < 0) Fail("cannot open /dev/hidg0");
    }
    ~GadgetWriter() { ::close(fd_); }
    GadgetWriter(const GadgetWriter&) = delete;
    GadgetWriter& operator=(const GadgetWriter&) = delete;

    // Writes the key text of event `n` (placed and removed in turn); the time of the write.
    double WriteKeyReport(int n) {
        const std::string text = n % 2 == 0 ? "key present Family Code: 23 ID: 0000012345AB CRC: 7E"
                                            : "key removed Family Code: 00 ID: 000000000000 CRC: 00";
        uint8_t data[rkbench::kReportLength - 1] = {1, static_cast<uint8_t>(text.size())};
        std::memcpy(data + 2, text.data(), text.size());
        const double start = Microseconds(CLOCK_MONOTONIC);
        if (::write(fd_, data, sizeof data) != static_cast<ssize_t>(sizeof data)) Fail("cannot write to /dev/hidg0");
        return start;
    }

  private:
    int fd_;
};

// When the last event arrived, as the receiving thread saw it; the thread
// then wakes the writer, which waits without spinning, so that it leaves the
// guest's processors to the receiver.
std::atomic<double> eventSeen{0};
std::binary_semaphore eventArrived{0};

void NoteEvent() {
    eventSeen.store(Microseconds(CLOCK_MONOTONIC));
    eventArrived.release();
}

void TD_CALL OnKeyEvent(int32_t, KeyIdentity*) {
    NoteEvent();
}

void TD_CALL IgnoreKeyEvent(int32_t, KeyIdentity*) {}

// The monitor callback sees an input report once the event thread has read
// it and holds the reader's lock, before the core parses it. Only the key
// reports count, not the replies to the switches of event mode.
void TD_CALL OnInputReport(const uint8_t* report, int32_t length, int32_t direction) {
    if (direction == 0 && length > 7 && std::memcmp(report + 3, "key ", 4) == 0) NoteEvent();
}

double WaitForEvent(double writtenAt) {
    if (!eventArrived.try_acquire_for(std::chrono::seconds(5))) Fail("a key event did not arrive");
    return eventSeen.load() - writtenAt;
}

// Events a receiver gets besides the timed ones: one before them, so that
// its thread waits in its read when the first timed one comes, and one after
// them, so that the thread leaves only once the timed ones are over.
constexpr int kUntimedEvents = 2;

void SendEvent(GadgetWriter& gadget, int n, std::vector<double>* latencies) {
    const double latency = WaitForEvent(gadget.WriteKeyReport(n));
    if (latencies != nullptr) latencies->push_back(latency);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The events of one receiver, the timed ones between the untimed ones. With
// `mark` (when counting), the timed events lie between marker calls, as
// MarkCalls places them.
void SendEvents(int events, GadgetWriter& gadget, std::vector<double>& latencies, const std::string* mark) {
    while (eventArrived.try_acquire()) {}  // nothing left from the receiver's start
    SendEvent(gadget, 0, nullptr);
    if (mark != nullptr) ::access((*mark + std::to_string(events)).c_str(), F_OK);
    for (int n = 1; n <= events; ++n) SendEvent(gadget, n, &latencies);
    if (mark != nullptr) ::access((*mark + "end").c_str(), F_OK);
    SendEvent(gadget, events + 1, nullptr);
}

// Event mode of the library: its event thread's key callback or, with
// `atMonitor`, the monitor callback on the way there.
void LibraryEvents(int events, int32_t deviceId, GadgetWriter& gadget, std::vector<double>& latencies,
                   const std::string* mark, bool atMonitor) {
    if (tdUSBConnectToDevice(deviceId) != TD_OK) Fail("the library cannot connect");
    if (atMonitor && tdUSBEnableMonitoring(deviceId, OnInputReport) != TD_OK) Fail("monitoring does not start");
    if (tdUSBSetEventmode(deviceId, 1, 1, atMonitor ? IgnoreKeyEvent : OnKeyEvent, nullptr) != TD_OK) {
        Fail("event mode does not start");
    }
    SendEvents(events, gadget, latencies, mark);
    if (tdUSBSetEventmode(deviceId, 0, 0, nullptr, nullptr) != TD_OK) Fail("event mode does not stop");
    if (atMonitor) tdUSBDisableMonitoring(deviceId);
    tdUSBDisconnectFromDevice(deviceId);
}

// hidapi: a thread blocked in hid_read, as an event thread would be.
void HidapiEvents(int events, const std::string& node, GadgetWriter& gadget, std::vector<double>& latencies,
                  const std::string* mark) {
    hid_device* device = hid_open_path(node.c_str());
    if (device == nullptr) Fail("hidapi cannot open " + node);
    std::thread reader([&] {
        uint8_t data[rkbench::kReportLength - 1];
        for (int n = 0; n < events + kUntimedEvents; ++n) {
            if (hid_read(device, data, sizeof data) <= 0) return;
            NoteEvent();
        }
    });
    SendEvents(events, gadget, latencies, mark);
    reader.join();
    hid_close(device);
}

// The hidraw layer: a thread in the wakeable read without limit that the
// library's event thread waits in, without the core around it.
void HidrawLayerEvents(int events, const std::string& node, GadgetWriter& gadget, std::vector<double>& latencies,
                       const std::string* mark) {
    td::platform::Device* device = td::platform::OpenDevice(node, td::platform::Access::ReadWrite);
    if (device == nullptr) Fail("the hidraw layer cannot open " + node);
    std::thread reader([&] {
        rkbench::Report report{};
        for (int n = 0; n < events + kUntimedEvents; ++n) {
            size_t bytesRead = 0;
            if (td::platform::ReadReport(device, report.data(), report.size(), bytesRead, td::platform::kWaitForever,
                                         true) != td::platform::IoResult::Done) {
                return;
            }
            NoteEvent();
        }
    });
    SendEvents(events, gadget, latencies, mark);
    reader.join();
    td::platform::CloseDevice(device);
}

// The receivers of key events, each started, fed `events` events and stopped.
struct Receiver {
    const char* name;
    std::function<void(std::vector<double>&, const std::string*)> run;
    std::vector<double> latencies;
};

std::vector<Receiver> Receivers(int events, int32_t deviceId, const std::string& node, GadgetWriter& gadget) {
    return {
        {"library",
         [=, &gadget](std::vector<double>& out, const std::string* mark) {
             LibraryEvents(events, deviceId, gadget, out, mark, false);
         },
         {}},
        {"library-monitor",
         [=, &gadget](std::vector<double>& out, const std::string* mark) {
             LibraryEvents(events, deviceId, gadget, out, mark, true);
         },
         {}},
        {"hidapi",
         [=, &gadget](std::vector<double>& out, const std::string* mark) {
             HidapiEvents(events, node, gadget, out, mark);
         },
         {}},
        {"hidraw-layer",
         [=, &gadget](std::vector<double>& out, const std::string* mark) {
             HidrawLayerEvents(events, node, gadget, out, mark);
         },
         {}},
    };
}

void TimeKeyEvents(int rounds, int events, int32_t deviceId, const std::string& node) {
    GadgetWriter gadget;
    std::vector<Receiver> receivers = Receivers(events, deviceId, node, gadget);
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < receivers.size(); ++k) {
            Receiver& receiver = receivers[(k + static_cast<size_t>(round)) % receivers.size()];
            receiver.run(receiver.latencies, nullptr);
        }
    }
    for (const Receiver& receiver : receivers) {
        std::printf("TD-BENCH latency %s %zu %s\n", receiver.name, receiver.latencies.size(),
                    Summary(receiver.latencies).c_str());
    }
    std::fflush(stdout);
}

// A few key events of every receiver between marker calls (operation
// "event"), for the tracer to count the receiving thread's system calls.
void MarkKeyEvents(int events, int32_t deviceId, const std::string& node) {
    GadgetWriter gadget;
    for (Receiver& receiver : Receivers(events, deviceId, node, gadget)) {
        const std::string mark = std::string("/td-bench-mark/event/") + receiver.name + "/";
        receiver.run(receiver.latencies, &mark);
    }
}

// The reset frame takes the reader back to its ordinary firmware, as the
// next run of the program expects it.
void LeaveBootloader(int32_t deviceId) {
    if (tdUSBConnectToDevice(deviceId) != TD_OK || tdUSBResetTallidor(deviceId) != TD_OK) {
        Fail("the reader does not leave its bootloader");
    }
    tdUSBDisconnectFromDevice(deviceId);
}

int Number(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || value < 1 || value > 1000000) Fail(std::string("not a count: ") + text);
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 30, events = 100, count = 0;
    OperationSpec key{"key", KeyCall, 100};
    OperationSpec serial{"serial", SerialCall, 100};
    OperationSpec page{"page", PageCall, 7};
    OperationSpec program{"program", ProgramMemoryCall, 100};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = Number(argv[i + 1]);
        if (option == "--rounds")
            rounds = value;
        else if (option == "--key")
            key.callsPerRound = value;
        else if (option == "--serial")
            serial.callsPerRound = value;
        else if (option == "--page")
            page.callsPerRound = value;
        else if (option == "--program")
            program.callsPerRound = value;
        else if (option == "--events")
            events = value;
        else if (option == "--count")
            count = value;
        else
            Fail("unknown option " + option);
    }
    if (argc % 2 == 0) Fail("every option takes a number");
    if (hid_init() != 0) Fail("hid_init failed");
    const std::string node = ReaderNode();
    const int32_t deviceId = ReaderDeviceId();
    TellModel(kPlaceKey);

    if (count > 0) {
        for (const OperationSpec* operation : {&key, &serial, &page}) MarkCalls(*operation, count, deviceId, node);
        MarkKeyEvents(count, deviceId, node);
        TellModel("bootloader");
        MarkCalls(program, count, deviceId, node);
    } else {
        for (const OperationSpec* operation : {&key, &serial, &page}) TimeOperation(*operation, rounds, deviceId, node);
        TimeKeyEvents(std::max(rounds / 6, 2), events, deviceId, node);
        TellModel("bootloader");
        TimeOperation(program, rounds, deviceId, node);
    }
    LeaveBootloader(deviceId);
    hid_exit();
    return 0;
}
