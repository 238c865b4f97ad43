#include "mqtt_broker.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace daemon_test {
namespace {

using Clock = std::chrono::steady_clock;

struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};

void UseLibrary() {
    static Library library;
}

}  // namespace

std::string MosquittoProgram() {
    for (const char* path : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

Broker::Broker(uint16_t port, const std::optional<BrokerTls>& tls) : port_(port != 0 ? port : FreeLoopbackPort()) {
    const std::string config = folder_.path + "/mosquitto.conf";
    {
        std::ofstream file(config);
        file << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
             << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
        if (tls) {
            tlsPort_ = FreeLoopbackPort();
            file << "listener " << tlsPort_ << " 127.0.0.1\n";
            file << "cafile " << tls->caFile << "\ncertfile " << tls->certFile << "\nkeyfile " << tls->keyFile << "\n";
        }
    }
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return;
    const std::string program = MosquittoProgram();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(output[1], 2);
        ::execl(program.c_str(), program.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    // Ready once it says it runs, which it says after every listener is open
    // ("Opening ... listen socket" comes before the socket listens); what
    // it writes after is read and let go.
    const std::string listening = "running";
    std::string said;
    const auto until = Clock::now() + kWaitBound;
    while (!ready_ && Clock::now() < until) {
        pollfd wait{output[0], POLLIN, 0};
        if (::poll(&wait, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got <= 0) break;
        said.append(buffer, static_cast<size_t>(got));
        ready_ = said.find(listening) != std::string::npos;
    }
    std::thread([fd = output[0]] {
        char buffer[512];
        while (::read(fd, buffer, sizeof buffer) > 0) {}
        ::close(fd);
    }).detach();
}

Broker::~Broker() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

Subscriber::Subscriber(uint16_t port, const std::string& filter) {
    UseLibrary();
    client_ = mosquitto_new(nullptr, true, this);
    if (client_ == nullptr) return;
    mosquitto_message_callback_set(client_, &Subscriber::OnMessage);
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
        auto* subscriber = static_cast<Subscriber*>(self);
        std::lock_guard lock(subscriber->mutex_);
        subscriber->subscribed_ = true;
        subscriber->arrived_.notify_all();
    });
    if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return;
    if (mosquitto_subscribe(client_, nullptr, filter.c_str(), 1) != MOSQ_ERR_SUCCESS) return;
    if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) return;
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, kWaitBound, [this] { return subscribed_; });
}

Subscriber::~Subscriber() {
    if (client_ == nullptr) return;
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
}

void Subscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* subscriber = static_cast<Subscriber*>(self);
    std::lock_guard lock(subscriber->mutex_);
    subscriber->messages_.push_back(
        {message->topic,
         std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)),
         message->retain});
    subscriber->arrived_.notify_all();
}

std::optional<MqttMessage> Subscriber::Next(const std::string& topic) {
    return NextHolding(topic, "");
}

std::optional<MqttMessage> Subscriber::NextHolding(const std::string& topic, const std::string& text) {
    std::unique_lock lock(mutex_);
    std::optional<MqttMessage> found;
    arrived_.wait_for(lock, kWaitBound, [&] {
        for (auto it = messages_.begin(); it != messages_.end();) {
            if (it->topic != topic) {
                ++it;
                continue;
            }
            MqttMessage message = std::move(*it);
            it = messages_.erase(it);
            if (message.payload.find(text) != std::string::npos) {
                found = std::move(message);
                return true;
            }
        }
        return false;
    });
    return found;
}

}  // namespace daemon_test
