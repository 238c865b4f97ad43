/*
 * Publishes the readers' states and key events to an MQTT broker and hands requests from it to a
 * sink. The daemon's loop reports readers through ReaderFound, ReaderWatched, KeyMoved and
 * ReaderGone, which fill maps and queues under mutex_; Drain, on a thread of its own, empties them
 * into libmosquitto. A second thread runs Connect and, inside it, libmosquitto's callbacks, which
 * keep connected_ current, mark messages as acknowledged and pass requests on; answers return
 * through Answer to Drain. Stop gives the queues a bounded time to empty, then ends Drain, and
 * ends the connection last.
 */
#include "mqtt_publisher.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "diagnostics.h"
#include "listening_socket.h"
#include "mqtt_request.h"
#include "safe_text.h"

namespace tallidord {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kKeepAliveSeconds = 30;
// Bounds each of the two waits in Stop, so together they can take up to 6 seconds.
constexpr auto kStopBound = std::chrono::seconds(3);

// The boot ID: 128 random bits, made at each start, so that a consumer
// tells a restart (and the sequence numbers starting again) apart.
std::string MakeBootId() {
    std::array<uint8_t, 16> bytes{};
    // A short read counts as a failure too: a boot ID partly made of zeros could repeat.
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        throw StartError("cannot read random bytes for the boot ID");
    }
    std::string text;
    for (const uint8_t byte : bytes) {
        constexpr const char* kDigits = "0123456789abcdef";
        // High half first, so 0xA7 becomes "a7" and the 16 bytes become 32 characters.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// Now in UTC, as tdusb watch writes its times (ISO 8601 with the offset).
std::string UtcTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same `now` as the seconds, so that both parts belong to one instant:
    // 1700000123456 ms leaves 456.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text.data();
}

// A text field of the reader's, up to its terminator or its size.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    size_t length = 0;
    while (length < N && field[length] != '\0') ++length;
    return {field, length};
}

// Any keyPresent other than 1 is written as false. The ordered JSON type keeps the fields in the
// order they are set here, in the event and in the state's nested key alike.
void AddKey(Json& object, const KeyIdentity& key) {
    object["status"] = FieldText(key.status);
    object["keyPresent"] = key.keyPresent == 1;
    object["familyCode"] = FieldText(key.familyCode);
    object["id"] = FieldText(key.id);
    object["crc"] = FieldText(key.crc);
}

// One line without indentation. Bytes that are not valid UTF-8 become the replacement character;
// the library's default handler would throw out of the loop's call instead.
std::string Dumped(const Json& object) {
    // Whatever a reader sent is shown escaped, never as raw bytes.
    return object.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// For the constructor's setup calls: the StartError passes through its catch block, which frees
// the client.
void Check(int code, const char* what) {
    if (code != MOSQ_ERR_SUCCESS) throw StartError(std::string("MQTT: ") + what + ": " + mosquitto_strerror(code));
}

// An encrypted key's password is never asked for on a terminal.
int NoKeyPassword(char*, int, int, void*) {
    return 0;
}

// Held as a static in the constructor, so the library is set up once, before the first client, and
// cleaned up when the process exits.
struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};

}  // namespace

// A 64-bit FNV-1a hash of the path: the same path gives the same name after a restart, in
// characters that fit a topic level. The result is 21 characters long, "path-" and 16 hex digits,
// zero-padded.
std::string FallbackReaderName(const std::string& devicePath) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : devicePath) {
        // Without the cast a negative char would be sign-extended: byte 0xC3 would flip the upper
        // 56 bits of the hash as well.
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x100000001b3ull;
    }
    std::array<char, 24> text{};
    std::snprintf(text.data(), text.size(), "path-%016llx", static_cast<unsigned long long>(hash));
    return text.data();
}

MqttPublisher::MqttPublisher(const MqttOptions& options)
    : site_(options.site),
      host_(options.host),
      boot_(MakeBootId()),
      prefix_("tallidor/" + options.site + "/" + options.host + "/"),
      commands_(options.commands),
      broker_(options.brokerHost + ":" + std::to_string(options.brokerPort)) {
    static Library library;
    const std::string clientId = "tallidord-" + site_ + "-" + host_;
    // Clean start, with `this` as the pointer the callbacks get back as `self`. A broker ends an
    // older connection when the same client ID connects again, so two daemons must not share both
    // site and host.
    client_ = mosquitto_new(clientId.c_str(), true, this);
    if (client_ == nullptr) throw StartError("MQTT: cannot make a client");
    try {
        // Response topics and correlation data, which OnRequest reads, exist only from version 5
        // on.
        Check(mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5), "protocol version 5");
        const std::string daemonTopic = Topic("daemon");
        // The broker publishes this itself if the connection ends without a normal disconnection.
        // Retained, it replaces "online" for later subscribers too. 7 is the length of "offline".
        Check(mosquitto_will_set_v5(client_, daemonTopic.c_str(), 7, "offline", 1, true, nullptr), "the will");
        if (!options.user.empty()) {
            Check(mosquitto_username_pw_set(client_, options.user.c_str(), options.password.c_str()), "the login");
        }
        if (options.tls) {
            // The broker's certificate and name are always checked.
            if (options.caFile.empty()) Check(mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1), "CA store");
            Check(mosquitto_tls_set(client_, options.caFile.empty() ? nullptr : options.caFile.c_str(), nullptr,
                                    options.certFile.empty() ? nullptr : options.certFile.c_str(),
                                    options.keyFile.empty() ? nullptr : options.keyFile.c_str(), &NoKeyPassword),
                  "the TLS files");
            Check(mosquitto_tls_opts_set(client_, 1, nullptr, nullptr), "TLS verification");
            Check(mosquitto_tls_insecure_set(client_, false), "TLS host name check");
        }
        Check(mosquitto_reconnect_delay_set(client_, kMqttReconnectFirstSeconds, kMqttReconnectLastSeconds, true),
              "the reconnection delays");
        // Lambdas without captures convert to the C function pointers libmosquitto takes; they
        // pass the properties on as untyped pointers. All callbacks are set before connector_
        // starts, so the first connection's news is not missed.
        mosquitto_connect_v5_callback_set(
            client_, [](mosquitto* client, void* self, int reason, int flags, const mosquitto_property* properties) {
                OnConnect(client, self, reason, flags, properties);
            });
        mosquitto_disconnect_v5_callback_set(
            client_, [](mosquitto* client, void* self, int reason, const mosquitto_property* properties) {
                OnDisconnect(client, self, reason, properties);
            });
        mosquitto_publish_v5_callback_set(client_, [](mosquitto* client, void* self, int messageId, int reason,
                                                      const mosquitto_property* properties) {
            OnPublish(client, self, messageId, reason, properties);
        });
        mosquitto_message_v5_callback_set(
            client_, [](mosquitto* client, void* self, const mosquitto_message* message,
                        const mosquitto_property* properties) { OnMessage(client, self, message, properties); });
        mosquitto_log_callback_set(client_, &MqttPublisher::OnLog);
        // Published to from the publisher's thread while libmosquitto's runs.
        Check(mosquitto_threaded_set(client_, true), "threads");
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the client is
        // freed here.
        mosquitto_destroy(client_);
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        // Only stored, not marked as unsent: OnConnect marks every stored state, so "online" goes
        // out on each connection and replaces an "offline" left by the will.
        states_[Topic("daemon")] = "online";
    }
    drainer_ = std::thread([this] { Drain(); });
    // Host and port are copied into the thread, which can outlive the caller's options. Both
    // threads start last, when the client and its callbacks are complete.
    connector_ = std::thread([this, host = options.brokerHost, port = options.brokerPort] { Connect(host, port); });
    Diagnose(Level::Information, "MQTT: publishing to %s as tallidor/%s/%s, boot %s", broker_.c_str(), site_.c_str(),
             host_.c_str(), boot_.c_str());
    if (commands_) {
        Diagnose(Level::Information, "MQTT: taking requests on %sreader/+/request, answering under %sresponse/",
                 prefix_.c_str(), prefix_.c_str());
    } else {
        Diagnose(Level::Information, "MQTT: commands are off: no requests are subscribed to");
    }
}

MqttPublisher::~MqttPublisher() {
    // Joins both threads, which use client_, before it is destroyed. After an earlier Stop this
    // call does nothing.
    Stop();
    mosquitto_destroy(client_);
}

std::string MqttPublisher::Topic(const std::string& tail) const {
    return prefix_ + tail;
}

// --- The loop's news -------------------------------------------------------

void MqttPublisher::ReaderFound(const ObservedReader& reader) {
    // readers_ has no lock: the methods that report readers, and Stop, must not run at the same
    // time as each other. What other threads read is kept separately under mutex_.
    Watched watched;
    watched.deviceId = reader.deviceId;
    watched.bootloader = reader.serialNumber == "0";
    watched.name = reader.serialNumber;
    const bool taken = std::any_of(readers_.begin(), readers_.end(),
                                   [&](const auto& entry) { return entry.second.name == reader.serialNumber; });
    // The serial number is the name unless it is "0", cannot stand in a topic or is in use. Of two
    // attached readers with serial 123, the first found is "123" and the second gets a name from
    // its device path, so their topics stay apart.
    if (watched.name == "0" || !IsTopicName(watched.name) || taken)
        watched.name = FallbackReaderName(reader.devicePath);
    Diagnose(Level::Information, "MQTT: reader %u is %s in the topics", reader.key, watched.name.c_str());
    {
        std::lock_guard lock(mutex_);
        // Entered before the state is published, so that a requester who learns the name from that
        // state can be served at once. OnRequest looks it up on libmosquitto's thread, hence the
        // lock.
        readerKeys_[watched.name] = reader.key;
    }
    PublishState(readers_[reader.key] = watched, true);
}

void MqttPublisher::ReaderWatched(uint32_t readerKey, bool watching, const KeyIdentity& key) {
    const auto found = readers_.find(readerKey);
    if (found == readers_.end()) return;
    Watched& reader = found->second;
    reader.watching = watching;
    if (!watching) Diagnose(Level::Warnings, "MQTT: cannot watch reader %u; its keys are not published", readerKey);
    // A key already reported by KeyMoved is kept, since the one given here may be older. If
    // watching failed, the given key is ignored.
    if (!reader.keyKnown && watching) {
        reader.key = key;
        reader.keyKnown = true;
    }
    PublishState(reader, true);
}

void MqttPublisher::KeyMoved(uint32_t readerKey, const KeyIdentity& key) {
    const auto found = readers_.find(readerKey);
    if (found == readers_.end()) return;
    Watched& reader = found->second;
    reader.key = key;
    reader.keyKnown = true;
    // The sequence number rises even if the event is dropped later, so a consumer sees the loss as
    // a gap: after 4 comes 7 when 5 and 6 were dropped.
    Json event{{"time", UtcTime()}, {"reader", reader.deviceId}, {"event", "key"}, {"site", site_}, {"host", host_},
               {"boot", boot_},     {"seq", ++reader.sequence}};
    AddKey(event, key);
    {
        std::lock_guard lock(mutex_);
        if (events_.size() == kMqttQueuedEventsMost) {
            events_.pop_front();
            // Drain writes the warning, outside the mutex; several drops before it wakes become
            // one line with their number.
            ++dropped_;
        }
        events_.push_back({Topic("reader/" + reader.name + "/event"), Dumped(event), {}});
    }
    changed_.notify_one();
    PublishState(reader, true);
}

void MqttPublisher::ReaderGone(uint32_t readerKey) {
    const auto found = readers_.find(readerKey);
    if (found == readers_.end()) return;
    // Published while the entry still exists, as the name is needed for the topic. The detached
    // state stays in states_, so a new connection repeats it and the broker does not keep showing
    // the reader as attached.
    PublishState(found->second, false);
    {
        std::lock_guard lock(mutex_);
        readerKeys_.erase(found->second.name);
    }
    readers_.erase(found);
}

void MqttPublisher::PublishState(const Watched& reader, bool attached) {
    Json state{{"time", UtcTime()},         {"site", site_},       {"host", host_}, {"boot", boot_},
               {"reader", reader.deviceId}, {"attached", attached}};
    // A detached reader's state has no mode, watching or key field at all.
    if (attached) {
        state["mode"] = reader.bootloader ? "bootloader" : "firmware";
        state["watching"] = reader.watching;
        if (reader.keyKnown && reader.key.keyPresent == 1) {
            Json key;
            AddKey(key, reader.key);
            state["key"] = key;
        } else {
            // Null stands both for no key present and for a key not known yet.
            state["key"] = nullptr;
        }
    }
    const std::string topic = Topic("reader/" + reader.name + "/state");
    {
        std::lock_guard lock(mutex_);
        // Overwrites the older payload for this topic, so changes made while the broker is away
        // shrink to the latest one. Events are queued one by one instead.
        states_[topic] = Dumped(state);
        statesUnsent_.insert(topic);
    }
    changed_.notify_one();
}

// --- The publisher's thread ------------------------------------------------

void MqttPublisher::Drain() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // While disconnected, only the end or a drop to report gets past this wait. States are
        // exempt from the in-flight limit; events and answers wait until acknowledgements make
        // room.
        changed_.wait(lock, [this] {
            return stopping_ || dropped_ != droppedTold_ ||
                   (connected_ && (!statesUnsent_.empty() ||
                                   ((!events_.empty() || !answers_.empty()) && inFlight_.size() < kMqttInFlightMost)));
        });
        // Before the test of stopping_, so that drops are still reported when the daemon ends.
        if (dropped_ != droppedTold_) {
            const uint64_t dropped = dropped_ - droppedTold_;
            droppedTold_ = dropped_;
            lock.unlock();
            Diagnose(Level::Warnings, "MQTT: %llu events dropped (the queue of %zu was full while the broker was away)",
                     static_cast<unsigned long long>(dropped), kMqttQueuedEventsMost);
            lock.lock();
            continue;
        }
        if (stopping_) return;
        // The retained states first (the daemon's "online" among them), then the events in their order.
        if (!statesUnsent_.empty()) {
            const std::string topic = *statesUnsent_.begin();
            // Removed before the mutex is released: if PublishState stores a newer payload during
            // the sending, it marks the topic again and that payload follows. Removing it
            // afterwards would lose the mark.
            statesUnsent_.erase(statesUnsent_.begin());
            const Message message{topic, states_[topic], {}};
            lock.unlock();
            int messageId = 0;
            const bool sent = Publish(message, true, &messageId);
            lock.lock();
            if (!sent) {
                // The next try reads states_ again and so sends the newest payload. Publish has
                // cleared connected_, which makes the loop wait for a connection instead of
                // retrying at once.
                statesUnsent_.insert(topic);
            } else if (acknowledgedEarly_.erase(messageId) == 0) {
                inFlight_.insert(messageId);
            }
            continue;
        }
        // Answers before events: a requester waits for them.
        std::deque<Message>& queue = answers_.empty() ? events_ : answers_;
        Message message = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        int messageId = 0;
        const bool sent = Publish(message, false, &messageId);
        lock.lock();
        if (sent) {
            // Its acknowledgement may have come already.
            if (acknowledgedEarly_.erase(messageId) == 0) inFlight_.insert(messageId);
        } else {
            // Back to the front of its own queue, so the order is kept.
            queue.push_front(std::move(message));
        }
    }
}

// Called without the mutex. A failure means the connection is gone: the
// message waits for the next one.
bool MqttPublisher::Publish(const Message& message, bool retained, int* messageId) {
    mosquitto_property* properties = nullptr;
    // Only answers carry correlation data. OnRequest read it with a 16-bit length, so the cast
    // cuts nothing off.
    if (!message.correlation.empty() &&
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, message.correlation.data(),
                                      static_cast<uint16_t>(message.correlation.size())) != MOSQ_ERR_SUCCESS) {
        mosquitto_property_free_all(&properties);
        return false;
    }
    const int code =
        mosquitto_publish_v5(client_, messageId, message.topic.c_str(), static_cast<int>(message.payload.size()),
                             message.payload.data(), 1, retained, properties);
    // libmosquitto leaves the list to the caller, so it is freed whether the message was accepted
    // or not.
    mosquitto_property_free_all(&properties);
    if (code == MOSQ_ERR_SUCCESS) return true;
    std::lock_guard lock(mutex_);
    connected_ = false;
    return false;
}

// --- libmosquitto's thread -------------------------------------------------

// libmosquitto's loop reconnects by itself after a connection is lost, with
// the delays set above; it gives up on what it takes for fatal (no broker at
// the first try, a name that does not resolve, a certificate refused), and
// this loop starts it again after the same growing delays.
void MqttPublisher::Connect(const std::string& host, uint16_t port) {
    unsigned delay = kMqttReconnectFirstSeconds;
    bool told = false;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Must be released here: the callbacks run on this thread inside the loop below and take
        // the same mutex.
        lock.unlock();
        int code = mosquitto_connect(client_, host.c_str(), port, kKeepAliveSeconds);
        // Success means that the socket is open and the request to connect was sent; whether the
        // broker accepts it arrives in OnConnect.
        if (code == MOSQ_ERR_SUCCESS) {
            delay = kMqttReconnectFirstSeconds;
            told = false;
            code = mosquitto_loop_forever(client_, -1, 1);
        }
        lock.lock();
        if (stopping_) break;
        // One warning for a run of failed tries; the next successful connect rearms it.
        if (!told) {
            const std::string why = code == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(code);
            lock.unlock();
            Diagnose(Level::Warnings, "MQTT: cannot reach the broker at %s (%s); trying again, at most every %u s",
                     broker_.c_str(), why.c_str(), kMqttReconnectLastSeconds);
            lock.lock();
            told = true;
        }
        // Stop cuts this pause short by setting stopping_. The delay doubles after each round up
        // to the longest one.
        changed_.wait_for(lock, std::chrono::seconds(delay), [this] { return stopping_; });
        delay = std::min(delay * 2, kMqttReconnectLastSeconds);
    }
}

void MqttPublisher::OnConnect(mosquitto*, void* self, int reason, int, const void*) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    // connected_ stays false after a refusal, so Drain holds everything back.
    if (reason != 0) {
        Diagnose(Level::Warnings, "MQTT: the broker at %s refused the connection: %s", publisher->broker_.c_str(),
                 mosquitto_reason_string(reason));
        return;
    }
    Diagnose(Level::Information, "MQTT: connected to the broker at %s", publisher->broker_.c_str());
    {
        std::lock_guard lock(publisher->mutex_);
        publisher->connected_ = true;
        publisher->lostTold_ = false;
        // A new session: every retained state again; the events not
        // acknowledged are libmosquitto's to send again.
        for (const auto& [topic, payload] : publisher->states_) publisher->statesUnsent_.insert(topic);
        // Message IDs of the earlier connection no longer count against the in-flight limit.
        publisher->inFlight_.clear();
        publisher->acknowledgedEarly_.clear();
    }
    publisher->changed_.notify_one();
    // A clean session: the subscription is made again on each connection.
    if (publisher->commands_) {
        const std::string filter = publisher->Topic("reader/+/request");
        // The + matches exactly one level, the reader's name. A failure is written but leaves
        // publishing as it is.
        const int code = mosquitto_subscribe_v5(publisher->client_, nullptr, filter.c_str(), 1, 0, nullptr);
        if (code != MOSQ_ERR_SUCCESS) {
            Diagnose(Level::Warnings, "MQTT: cannot subscribe to %s: %s", filter.c_str(), mosquitto_strerror(code));
        }
    }
}

void MqttPublisher::OnDisconnect(mosquitto*, void* self, int reason, const void*) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    bool tell = false;
    {
        std::lock_guard lock(publisher->mutex_);
        publisher->connected_ = false;
        // One warning for each loss: lostTold_ is reset only by an accepted connection, and the
        // disconnection made by Stop is not reported.
        tell = !publisher->stopping_ && !publisher->lostTold_;
        publisher->lostTold_ = true;
    }
    if (tell) {
        Diagnose(Level::Warnings, "MQTT: lost the broker at %s (%s); reconnecting within %u s",
                 publisher->broker_.c_str(), mosquitto_strerror(reason), kMqttReconnectLastSeconds);
    }
}

// Called when the broker has acknowledged a message. The reason is not looked at, so whatever the
// broker answered ends the wait for that ID.
void MqttPublisher::OnPublish(mosquitto*, void* self, int messageId, int, const void*) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    {
        std::lock_guard lock(publisher->mutex_);
        // The "offline" message is published by Stop, not by Drain, so its ID belongs in neither
        // set.
        if (publisher->inFlight_.erase(messageId) == 0 && messageId != publisher->offlineId_) {
            publisher->acknowledgedEarly_.insert(messageId);
        }
        if (messageId == publisher->offlineId_) publisher->offlineAcknowledged_ = true;
    }
    // Drain may be waiting for room and Stop for the last acknowledgements, so all are woken.
    publisher->changed_.notify_all();
}

void MqttPublisher::OnMessage(mosquitto*, void* self, const mosquitto_message* message, const void* properties) {
    if (message != nullptr) static_cast<MqttPublisher*>(self)->OnRequest(*message, properties);
}

// A request on tallidor/<site>/<host>/reader/<name>/request. It is answered
// only on a response topic under tallidor/<site>/<host>/response/, so that a
// requester cannot make the daemon publish on another's topics; any other
// (or none) is refused and written, escaped.
void MqttPublisher::OnRequest(const mosquitto_message& message, const void* properties) {
    const auto* list = static_cast<const mosquitto_property*>(properties);
    const std::string_view topic = message.topic != nullptr ? message.topic : "";
    const std::string readerPrefix = Topic("reader/");
    constexpr std::string_view kRequestTail = "/request";
    // With <= an empty name is refused and the subtraction below cannot wrap. For
    // "tallidor/default/pi/reader/123/request", 38 characters less 27 for the prefix and 8 for the
    // tail leave the 3 of "123".
    if (topic.size() <= readerPrefix.size() + kRequestTail.size() ||
        topic.substr(0, readerPrefix.size()) != readerPrefix ||
        topic.substr(topic.size() - kRequestTail.size()) != kRequestTail) {
        return;
    }
    const std::string name(topic.substr(readerPrefix.size(), topic.size() - readerPrefix.size() - kRequestTail.size()));
    char* responseTopic = nullptr;
    // Gives an allocated copy that must be freed; without the property the pointer stays null and
    // the response topic is empty.
    mosquitto_property_read_string(list, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false);
    const std::string response = responseTopic != nullptr ? responseTopic : "";
    std::free(responseTopic);
    const std::string allowed = Topic("response/");
    if (!ResponseTopicAllowed(response, allowed)) {
        Diagnose(Level::Warnings,
                 "MQTT: a request for reader '%s' names the response topic '%s', not one under %s; not answered",
                 tdcli::Escaped(name).c_str(), tdcli::Escaped(response).c_str(), allowed.c_str());
        return;
    }
    void* correlationData = nullptr;
    uint16_t correlationLength = 0;
    mosquitto_property_read_binary(list, MQTT_PROP_CORRELATION_DATA, &correlationData, &correlationLength, false);
    // Copied with its length, as the data is binary and may contain zero bytes. It goes back
    // unchanged with the answer, so the requester can match the two.
    std::string correlation(static_cast<const char*>(correlationData),
                            correlationData != nullptr ? correlationLength : 0);
    std::free(correlationData);
    // Stays 0 for a name that no attached reader has; the request still goes to the sink with that
    // key.
    uint32_t readerKey = 0;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = readerKeys_.find(name); found != readerKeys_.end()) readerKey = found->second;
    }
    // A view into libmosquitto's message, which is freed after the callback: the sink must copy
    // what it needs beyond Take.
    const std::string_view payload(static_cast<const char*>(message.payload),
                                   message.payload != nullptr ? static_cast<size_t>(message.payloadlen) : 0);
    // Held throughout Take, so the sink must not call SetRequestSink from there. mutex_ is already
    // free, so the answer may be given within Take as well as later.
    std::lock_guard sinkLock(sinkMutex_);
    if (sink_ == nullptr) {
        Diagnose(Level::Warnings, "MQTT: a request for reader '%s' came while the daemon does not serve; not answered",
                 tdcli::Escaped(name).c_str());
        return;
    }
    // Topic and correlation are captured by value because the answer may come after this method
    // has returned. The publisher itself must still exist then.
    sink_->Take(readerKey, payload, [this, response, correlation](std::string answer) {
        Answer({response, std::move(answer), correlation});
    });
}

void MqttPublisher::Answer(Message answer) {
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        // Here the new answer is dropped, where KeyMoved drops the oldest event.
        dropped = answers_.size() == kMqttQueuedAnswersMost;
        if (!dropped) answers_.push_back(std::move(answer));
    }
    if (dropped) {
        Diagnose(Level::Warnings, "MQTT: an answer dropped (%zu wait for the broker)", kMqttQueuedAnswersMost);
        return;
    }
    changed_.notify_one();
}

// Waits for a Take in progress. Once a call with nullptr has returned, the former sink gets no
// further requests.
void MqttPublisher::SetRequestSink(MqttRequestSink* sink) {
    std::lock_guard lock(sinkMutex_);
    sink_ = sink;
}

// libmosquitto's errors and warnings (a certificate refused, a name that
// does not resolve); never its lower levels, which name the packets.
void MqttPublisher::OnLog(mosquitto*, void*, int level, const char* text) {
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0 && text != nullptr) {
        Diagnose(Level::Warnings, "MQTT: %s", text);
    }
}

// --- The end ---------------------------------------------------------------

void MqttPublisher::Stop() {
    if (stopped_) return;
    stopped_ = true;
    // A clean end sends no will: the readers are told gone and the daemon
    // says "offline" itself, after the broker took what waited, within a
    // short bound.
    for (const auto& [key, reader] : readers_) PublishState(reader, false);
    readers_.clear();
    std::unique_lock lock(mutex_);
    const auto flushed = [this] {
        // Without a connection nothing more can go out, so waiting would only delay the end.
        return !connected_ || (statesUnsent_.empty() && events_.empty() && answers_.empty() && inFlight_.empty());
    };
    changed_.wait_for(lock, kStopBound, flushed);
    stopping_ = true;
    lock.unlock();
    changed_.notify_all();
    // Drain must be finished before "offline" is published, or it could still send "online" or a
    // reader's state after it. What it left in the queues stays there.
    drainer_.join();
    lock.lock();
    if (connected_) {
        lock.unlock();
        int messageId = 0;
        const std::string topic = Topic("daemon");
        // Sent directly, as Drain no longer runs. Retained, it takes the place of "online"; the
        // normal disconnection below makes the broker discard the will.
        const bool sent = mosquitto_publish_v5(client_, &messageId, topic.c_str(), 7, "offline", 1, true, nullptr) ==
                          MOSQ_ERR_SUCCESS;
        lock.lock();
        if (sent) offlineId_ = messageId;
        // The wait also ends if the publishing failed or the connection is lost.
        changed_.wait_for(lock, kStopBound, [this, sent] { return !sent || !connected_ || offlineAcknowledged_; });
    }
    // Only events are counted; waiting states and answers are not part of the warning.
    const size_t lost = events_.size();
    lock.unlock();
    if (lost != 0) {
        Diagnose(Level::Warnings, "MQTT: %zu events not sent to the broker are lost with the daemon's end", lost);
    }
    // Makes mosquitto_loop_forever return, and Connect then sees stopping_ and ends. This comes
    // last because the waits above need that thread to receive the acknowledgements.
    mosquitto_disconnect_v5(client_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    connector_.join();
}

}  // namespace tallidord
