// The daemon's publisher to an MQTT broker (docs/fleet.md): the daemon's
// presence, each reader's state (retained) and each key put on or taken off
// (QoS 1), under tallidor/<site>/<host>/. It observes the readers as one
// more watcher of each (reader_observer.h) and never makes the event loop
// wait: the loop's news go into a bounded queue, which a thread of the
// publisher's own hands to libmosquitto, whose own thread talks to the
// broker, reconnecting with a growing delay while the broker is away.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "mqtt_options.h"
#include "reader_observer.h"

struct mosquitto;
struct mosquitto_message;

namespace tallidord {

// Key events waiting for the broker; past it the oldest are dropped, and
// counted ("N events dropped").
inline constexpr size_t kMqttQueuedEventsMost = 10000;
// States and events handed to libmosquitto and not yet acknowledged.
inline constexpr size_t kMqttInFlightMost = 100;
// The delay before each reconnection: doubled from the first to the last.
inline constexpr unsigned kMqttReconnectFirstSeconds = 1;
inline constexpr unsigned kMqttReconnectLastSeconds = 30;

// Answers to requests waiting for the broker; past it an answer is dropped
// and written.
inline constexpr size_t kMqttQueuedAnswersMost = 1000;

// Takes the requests the publisher hears with --mqtt-commands
// (mqtt_commands.h), on libmosquitto's thread. `readerKey` is 0 when no
// reader has the name in the topic. `answer` (from any thread, once) hands
// the answer's payload back to be published.
class MqttRequestSink {
  public:
    virtual ~MqttRequestSink() = default;
    virtual void Take(uint32_t readerKey, std::string_view payload, std::function<void(std::string)> answer) = 0;
};

// The fallback name of a reader whose serial number cannot name it: "0"
// (the bootloader), empty, not a topic name, or another reader's on this
// daemon: "path-" and 16 hexadecimal digits of the FNV-1a hash of its
// device path.
std::string FallbackReaderName(const std::string& devicePath);

class MqttPublisher final : public ReaderObserver {
  public:
    // Starts connecting (the broker may be away: it keeps trying). A
    // setting libmosquitto refuses throws a StartError.
    explicit MqttPublisher(const MqttOptions& options);
    ~MqttPublisher() override;  // Stop, if it was not called
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // The daemon's end: "offline" published, and the events the broker
    // takes within a short bound; the rest are counted as lost.
    void Stop();

    // Where requests go (null: none taken, as before the handler exists and
    // once the loop ended). From any thread.
    void SetRequestSink(MqttRequestSink* sink);

    void ReaderFound(const ObservedReader& reader) override;
    void ReaderWatched(uint32_t readerKey, bool watching, const KeyIdentity& key) override;
    void KeyMoved(uint32_t readerKey, const KeyIdentity& key) override;
    void ReaderGone(uint32_t readerKey) override;

  private:
    // A reader as the loop's thread knows it.
    struct Watched {
        std::string name;  // in its topics
        int32_t deviceId = 0;
        bool bootloader = false;
        bool watching = false;
        bool keyKnown = false;  // an event came, or the watch told the key at its start
        KeyIdentity key{};
        uint64_t sequence = 0;
    };
    struct Message {
        std::string topic;
        std::string payload;
        std::string correlation;  // an answer's correlation data
    };

    std::string Topic(const std::string& tail) const;
    void PublishState(const Watched& reader, bool attached);
    void Drain();
    void Connect(const std::string& host, uint16_t port);
    bool Publish(const Message& message, bool retained, int* messageId);
    void OnRequest(const mosquitto_message& message, const void* properties);
    void Answer(Message answer);

    static void OnConnect(mosquitto* client, void* self, int reason, int flags, const void* properties);
    static void OnDisconnect(mosquitto* client, void* self, int reason, const void* properties);
    static void OnPublish(mosquitto* client, void* self, int messageId, int reason, const void* properties);
    static void OnMessage(mosquitto* client, void* self, const mosquitto_message* message, const void* properties);
    static void OnLog(mosquitto* client, void* self, int level, const char* text);

    std::string site_;
    std::string host_;
    std::string boot_;
    std::string prefix_;  // tallidor/<site>/<host>/
    bool commands_ = false;
    std::string broker_;  // host:port, for the diagnostics
    mosquitto* client_ = nullptr;

    std::map<uint32_t, Watched> readers_;  // the loop's thread only

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> states_;  // topic: the latest retained payload, sent again on reconnecting
    std::set<std::string> statesUnsent_;
    std::deque<Message> events_;
    std::deque<Message> answers_;
    std::map<std::string, uint32_t> readerKeys_;  // each reader's key by its name in the topics
    std::set<int> inFlight_;                      // the message ids of states and events not acknowledged
    std::set<int> acknowledgedEarly_;             // acknowledged before Drain noted them
    int offlineId_ = -1;                          // of the "offline" published at the end
    bool offlineAcknowledged_ = false;
    bool connected_ = false;
    bool onlineUnsent_ = false;
    bool stopping_ = false;
    bool lostTold_ = false;
    uint64_t dropped_ = 0;
    uint64_t droppedTold_ = 0;
    std::mutex sinkMutex_;  // held while a request is handed on, so that the sink is not cleared under it
    MqttRequestSink* sink_ = nullptr;
    std::thread drainer_;
    std::thread connector_;
    bool stopped_ = false;
};

}  // namespace tallidord
