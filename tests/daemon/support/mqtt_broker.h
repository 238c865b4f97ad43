// An MQTT broker for a test: mosquitto started on 127.0.0.1 with a free
// port and a configuration of the test's own in a temporary folder, ready
// once it says it listens; and a subscriber in the test's process.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon_process.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace daemon_test {

// The mosquitto program, or empty when it is not installed.
std::string MosquittoProgram();

// A port on 127.0.0.1 nothing listens on now.
uint16_t FreeLoopbackPort();

struct BrokerTls {
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

class Broker {
  public:
    // Listens on `port` (0: a free one), plain; with `tls`, on tlsPort() too.
    explicit Broker(uint16_t port = 0, const std::optional<BrokerTls>& tls = std::nullopt);
    ~Broker();  // SIGKILL
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    uint16_t tlsPort() const { return tlsPort_; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

  private:
    TempFolder folder_;
    uint16_t port_;
    uint16_t tlsPort_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::string correlation;  // MQTT 5 correlation data, if any
};

// Subscribed to `filter` on the plain broker at 127.0.0.1:`port`, with
// MQTT 5; it publishes too, as a requester of the daemon.
class Subscriber {
  public:
    Subscriber(uint16_t port, const std::string& filter);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    bool subscribed() const { return subscribed_; }
    // The next message on `topic` (taken, with those on other topics left);
    // nothing after the bound.
    std::optional<MqttMessage> Next(const std::string& topic);
    // The next message on `topic` whose payload holds `text`, those before it taken.
    std::optional<MqttMessage> NextHolding(const std::string& topic, const std::string& text);
    // The messages on `topic` that came so far, without waiting (taken).
    std::vector<MqttMessage> Arrived(const std::string& topic);
    // Publishes at QoS 1 with the response topic and correlation data when
    // not empty; true once the broker acknowledged it.
    bool Publish(const std::string& topic, const std::string& payload, const std::string& responseTopic = "",
                 const std::string& correlation = "");

  private:
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message, const mqtt5__property* properties);
    mosquitto* client_ = nullptr;
    bool subscribed_ = false;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<MqttMessage> messages_;
    std::vector<int> acknowledged_;  // message ids of the publications the broker took
};

}  // namespace daemon_test
