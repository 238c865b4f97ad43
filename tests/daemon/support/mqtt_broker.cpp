/*
 * Runs a mosquitto process on the loopback address and an MQTT 5 client inside the test. The
 * broker writes its configuration, forks, and reads the child's stderr until the log says it runs.
 * The client's callbacks come on libmosquitto's network thread; they append to lists under the
 * subscriber's mutex and wake the test's thread, which waits on those lists with a bound. Neither
 * constructor reports a failed start itself: the caller asks ready() or subscribed() before
 * relying on the object.
 */
#include "mqtt_broker.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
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

// The static is built on the first call only, even with several threads, and its cleanup runs at
// process exit.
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
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back. A failure gives 0. The port is not reserved once the socket is closed.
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
        // The inner scope closes the file, so the text is on disk before the child reads it.
        std::ofstream file(config);
        // Logging to stderr is what feeds the pipe the readiness check reads.
        file << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
             << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
        if (tls) {
            // Mosquitto applies certificate settings to the listener named last, so they follow
            // the second one and leave the first plain.
            tlsPort_ = FreeLoopbackPort();
            file << "listener " << tlsPort_ << " 127.0.0.1\n";
            file << "cafile " << tls->caFile << "\ncertfile " << tls->certFile << "\nkeyfile " << tls->keyFile << "\n";
        }
    }
    int output[2];
    // Both ends close at exec, but the copy dup2 puts on descriptor 2 does not inherit the flag,
    // so the broker keeps its stderr. On failure pid_ stays -1.
    if (::pipe2(output, O_CLOEXEC) != 0) return;
    const std::string program = MosquittoProgram();
    // Taken before the fork, since getpid in the child would give the child's own id.
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // _exit skips the exit handlers and buffered output the child copied from the test.
        if (!EndWithTheTest(test)) ::_exit(126);
        ::dup2(output[1], 2);
        ::execl(program.c_str(), program.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    // Ready once it says it runs, which it says after every listener is open
    // ("Opening ... listen socket" comes before the socket listens); what
    // it writes after is read and let go.
    const std::string listening = "running";
    // Text is gathered across reads because the word may arrive split, as "run" and then "ning".
    std::string said;
    const auto until = Clock::now() + kWaitBound;
    while (!ready_ && Clock::now() < until) {
        // Waiting in slices of 100 ms lets the loop look at its deadline again while the broker is
        // silent.
        pollfd wait{output[0], POLLIN, 0};
        if (::poll(&wait, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        // The parent has closed its write end, so a child that died reads as end of file here
        // instead of using up the whole bound.
        if (got <= 0) break;
        said.append(buffer, static_cast<size_t>(got));
        ready_ = said.find(listening) != std::string::npos;
    }
    // Without a reader the pipe would fill and block the broker on its own log. The thread holds
    // only the descriptor, not the object, so it may outlive the Broker; it ends when the killed
    // child's end closes.
    std::thread([fd = output[0]] {
        char buffer[512];
        while (::read(fd, buffer, sizeof buffer) > 0) {}
        ::close(fd);
    }).detach();
}

Broker::~Broker() {
    // A failed start leaves -1, and kill with -1 would signal every process the user may signal.
    // The folder is a member, so it goes only after the child has been reaped.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

Subscriber::Subscriber(uint16_t port, const std::string& filter) {
    UseLibrary();
    // A null id makes the library generate one; `this` comes back to each callback as `self`.
    client_ = mosquitto_new(nullptr, true, this);
    if (client_ == nullptr) return;
    // The version has to be set before connecting, as the CONNECT packet carries it.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(client_, &Subscriber::OnMessage);
    mosquitto_publish_v5_callback_set(client_,
                                      [](mosquitto*, void* self, int messageId, int, const mosquitto_property*) {
                                          auto* subscriber = static_cast<Subscriber*>(self);
                                          std::lock_guard lock(subscriber->mutex_);
                                          subscriber->acknowledged_.push_back(messageId);
                                          subscriber->arrived_.notify_all();
                                      });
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
    // Waiting releases the mutex, which the callback needs to set the flag; when the bound passes,
    // the flag stays false.
    arrived_.wait_for(lock, kWaitBound, [this] { return subscribed_; });
}

Subscriber::~Subscriber() {
    if (client_ == nullptr) return;
    // The loop ends by itself once disconnecting; forcing it would cancel
    // its thread, possibly inside one of libmosquitto's locks.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    // Only after the loop's thread has ended, because its callbacks use this object.
    mosquitto_destroy(client_);
}

void Subscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                           const mosquitto_property* properties) {
    auto* subscriber = static_cast<Subscriber*>(self);
    void* correlation = nullptr;
    uint16_t length = 0;
    // The library allocates a copy for the caller to free, and leaves the pointer null when the
    // property is absent.
    mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false);
    std::string correlationText(static_cast<const char*>(correlation), correlation != nullptr ? length : 0);
    std::free(correlation);
    std::lock_guard lock(subscriber->mutex_);
    // The message belongs to the library and is gone after the callback, so its topic and payload
    // are copied.
    subscriber->messages_.push_back(
        {message->topic,
         std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)),
         message->retain, correlationText});
    subscriber->arrived_.notify_all();
}

std::optional<MqttMessage> Subscriber::Next(const std::string& topic) {
    // An empty text is found in every payload, so the first message on the topic matches.
    return NextHolding(topic, "");
}

std::optional<MqttMessage> Subscriber::NextHolding(const std::string& topic, const std::string& text) {
    std::unique_lock lock(mutex_);
    std::optional<MqttMessage> found;
    // The check also runs before the first wait, so messages that came earlier count. With
    // payloads "1" and "2" on the topic, asking for "2" drops "1" for good.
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

std::vector<MqttMessage> Subscriber::Arrived(const std::string& topic) {
    std::lock_guard lock(mutex_);
    std::vector<MqttMessage> taken;
    for (auto it = messages_.begin(); it != messages_.end();) {
        if (it->topic == topic) {
            taken.push_back(std::move(*it));
            it = messages_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

bool Subscriber::Publish(const std::string& topic, const std::string& payload, const std::string& responseTopic,
                         const std::string& correlation) {
    mosquitto_property* properties = nullptr;
    if (!responseTopic.empty())
        mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    if (!correlation.empty()) {
        // MQTT counts binary data in 16 bits, so the correlation may hold at most 65535 bytes.
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
    }
    int messageId = 0;
    // Held from before the publication, so the callback can record the id only once the wait below
    // lets go; an immediate acknowledgement is still found in the list.
    std::unique_lock lock(mutex_);
    const int code = mosquitto_publish_v5(client_, &messageId, topic.c_str(), static_cast<int>(payload.size()),
                                          payload.data(), 1, false, properties);
    // The library does not take the list over, so it is freed whether or not the publication was
    // accepted.
    mosquitto_property_free_all(&properties);
    if (code != MOSQ_ERR_SUCCESS) return false;
    return arrived_.wait_for(lock, kWaitBound, [&] {
        return std::find(acknowledged_.begin(), acknowledged_.end(), messageId) != acknowledged_.end();
    });
}

}  // namespace daemon_test
