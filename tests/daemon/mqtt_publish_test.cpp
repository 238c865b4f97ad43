// The daemon as a publisher to an MQTT broker: a mosquitto of the test's own
// on 127.0.0.1 and a subscriber in the test see what the daemon publishes
// (docs/fleet.md), checked against the schemas in docs/json.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "json_schema.h"
#include "mqtt_broker.h"
#include "wire_client.h"

namespace {

using namespace td::wire;
using daemon_test::Broker;
using daemon_test::DaemonProcess;
using daemon_test::ExpectValid;
using daemon_test::MqttMessage;
using daemon_test::Subscriber;
using daemon_test::TempFolder;
using daemon_test::WireClient;
using Json = nlohmann::json;

// The topics follow from the site "lab" and host "h1" that PublishingDaemon passes, and from the
// virtual reader's serial number 1001; a change there must be made here too. The prefix stands
// first because the constants below are built from it in order.
const std::string kPrefix = "tallidor/lab/h1/";
const std::string kDaemonTopic = kPrefix + "daemon";
const std::string kStateTopic = kPrefix + "reader/1001/state";
const std::string kEventTopic = kPrefix + "reader/1001/event";

// A macro, not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and the test would run on.
#define SKIP_WITHOUT_MOSQUITTO() \
    if (daemon_test::MosquittoProgram().empty()) GTEST_SKIP() << "mosquitto is not installed (package mosquitto)"

// A daemon with one virtual reader publishing as site "lab", host "h1".
struct PublishingDaemon {
    // The members are initialized in the order they are declared, before this body runs, so
    // `socket` already holds its path here. The empty configuration file /dev/null keeps settings
    // of the machine out of the test.
    explicit PublishingDaemon(const std::string& url, std::vector<std::string> more = {}) {
        std::vector<std::string> arguments = {"--config", "/dev/null",   "--socket", socket,        "--sim", "--mqtt",
                                              url,        "--mqtt-site", "lab",      "--mqtt-host", "h1"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        process = std::make_unique<DaemonProcess>(
            daemon_test::DaemonStart{.arguments = arguments, .environment = {"TALLIDOR_USB_DEBUG=3"}});
    }
    // Declared first and so destroyed last: the process object goes before the folder that holds
    // its socket.
    TempFolder folder;
    std::string socket = folder.path + "/d.sock";
    std::unique_ptr<DaemonProcess> process;
};

// Moves the key on the first reader `count` times: off, on, off...
void MoveKey(const std::string& socket, int count) {
    // The mover has a connection of its own, closed on return. The asserts leave just this helper,
    // so a failed move shows in the caller as a missing event.
    WireClient mover(socket);
    const uint32_t key = mover.OpenReader();
    ASSERT_NE(key, 0u);
    for (int move = 0; move < count; ++move) {
        // Even moves take the key off and odd ones put it back, starting from a key in place. Call
        // waits for the reply, so one move is done before the next is ordered.
        const auto done = mover.Call(SimOrderRequest{move % 2 == 0 ? SimOrder::Remove : SimOrder::Place, key, ""});
        ASSERT_TRUE(done && daemon_test::ResultOf(*done) == TD_OK);
    }
}

// The key events of the next `count` messages on the event topic.
std::vector<Json> Events(Subscriber& subscriber, int count) {
    std::vector<Json> events;
    for (int i = 0; i < count; ++i) {
        const auto message = subscriber.Next(kEventTopic);
        // A message that does not come ends the collection early, so the result can be shorter
        // than `count`. Callers check its size before they index it.
        if (!message) break;
        events.push_back(Json::parse(message->payload));
    }
    return events;
}

TEST(DaemonMqtt, PublishesItsPresenceTheReadersStateAndEachKeyEventInOrder) {
    SKIP_WITHOUT_MOSQUITTO();
    Broker broker;
    ASSERT_TRUE(broker.ready());
    // Subscribed before the daemon starts, so that it sees the first "online" as it is published.
    Subscriber live(broker.port(), "tallidor/#");
    ASSERT_TRUE(live.subscribed());
    std::vector<std::string> states;
    std::string firstBoot;
    {
        PublishingDaemon daemon(broker.Url());
        const auto online = live.Next(kDaemonTopic);
        ASSERT_TRUE(online);
        EXPECT_EQ(online->payload, "online");
        // The moves must not begin before the daemon watches the reader, or the first key event
        // could be missed and the count from 1 would not hold.
        const auto attached = live.NextHolding(kStateTopic, "\"watching\":true");
        ASSERT_TRUE(attached);
        states.push_back(attached->payload);
        EXPECT_TRUE(Json::parse(attached->payload)["key"].is_object()) << attached->payload;

        // An odd number, so that the key ends off the reader: five moves give keyPresent false,
        // true, false, true, false, and the retained state read later has a null key.
        constexpr int kMoves = 5;
        MoveKey(daemon.socket, kMoves);
        const std::vector<Json> events = Events(live, kMoves);
        ASSERT_EQ(events.size(), static_cast<size_t>(kMoves));
        // Kept beyond this block, to be compared with the boot of the daemon started afterwards.
        firstBoot = events.front()["boot"];
        std::vector<std::string> payloads;
        for (int i = 0; i < kMoves; ++i) {
            EXPECT_EQ(events[i]["seq"], i + 1);
            EXPECT_EQ(events[i]["boot"], firstBoot);
            EXPECT_EQ(events[i]["keyPresent"], i % 2 == 1);
            EXPECT_EQ(events[i]["site"], "lab");
            payloads.push_back(events[i].dump());
        }
        ExpectValid("mqtt-event", payloads);

        // A subscriber that comes later gets the retained presence and
        // state, the state with the key the last move left (off).
        Subscriber late(broker.port(), "tallidor/#");
        const auto retainedOnline = late.Next(kDaemonTopic);
        ASSERT_TRUE(retainedOnline);
        EXPECT_TRUE(retainedOnline->retained);
        EXPECT_EQ(retainedOnline->payload, "online");
        const auto retainedState = late.Next(kStateTopic);
        ASSERT_TRUE(retainedState);
        EXPECT_TRUE(retainedState->retained);
        EXPECT_TRUE(Json::parse(retainedState->payload)["key"].is_null()) << retainedState->payload;
        states.push_back(retainedState->payload);

        // Killed, the daemon says nothing more: the broker sends its will.
        EXPECT_EQ(daemon.process->Stop(SIGKILL), 128 + SIGKILL);
        // `live` has been subscribed all along, so it gets the will as the broker publishes it.
        const auto offline = live.Next(kDaemonTopic);
        ASSERT_TRUE(offline);
        EXPECT_EQ(offline->payload, "offline");
    }
    // Started again: a new boot, its events counted from 1.
    PublishingDaemon again(broker.Url());
    // "online" is not contained in "offline", so a message about the killed daemon cannot match.
    ASSERT_TRUE(live.NextHolding(kDaemonTopic, "online"));
    MoveKey(again.socket, 1);
    const std::vector<Json> events = Events(live, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["seq"], 1);
    EXPECT_NE(events[0]["boot"], firstBoot);
    // Its clean end removes the reader and says "offline" itself.
    EXPECT_EQ(again.process->Stop(SIGTERM), 0);
    const auto gone = live.NextHolding(kStateTopic, "\"attached\":false");
    ASSERT_TRUE(gone);
    states.push_back(gone->payload);
    EXPECT_TRUE(live.NextHolding(kDaemonTopic, "offline"));
    // Three states are checked together: key on, key off, and reader detached.
    ExpectValid("mqtt-state", states);
}

TEST(DaemonMqtt, ServesItsClientsWhileTheBrokerIsAwayAndPublishesOnceItComes) {
    SKIP_WITHOUT_MOSQUITTO();
    // The port is picked before a broker exists, because the daemon needs the address at its start
    // and the broker must later come up on that same port.
    const uint16_t port = daemon_test::FreeLoopbackPort();
    PublishingDaemon daemon("mqtt://127.0.0.1:" + std::to_string(port));
    WireClient client(daemon.socket);
    ASSERT_TRUE(client.Greet());
    // Answered with no broker listening, so serving clients does not depend on the MQTT
    // connection.
    const auto list = client.Call(PlainRequest{MessageType::Enumerate});
    ASSERT_TRUE(list && daemon_test::ResultOf(*list) == TD_OK);
    MoveKey(daemon.socket, 1);  // queued while nobody takes it

    Broker broker(port);
    ASSERT_TRUE(broker.ready());
    Subscriber subscriber(port, "tallidor/#");
    ASSERT_TRUE(subscriber.subscribed());
    EXPECT_TRUE(subscriber.NextHolding(kDaemonTopic, "online"));
    const auto state = subscriber.NextHolding(kStateTopic, "\"key\":null");
    EXPECT_TRUE(state) << "the state after the key was taken off";
    const std::vector<Json> events = Events(subscriber, 1);
    ASSERT_EQ(events.size(), 1u);
    // Number 1 with the key absent is the move made before the broker started, so the event was
    // kept and not lost.
    EXPECT_EQ(events[0]["seq"], 1);
    EXPECT_EQ(events[0]["keyPresent"], false);
    EXPECT_TRUE(daemon.process->WaitForOutput("MQTT: connected to the broker"));
}

// A CA, and a certificate of the broker's signed by it for `names`
// (subjectAltName), made with openssl in `folder`.
bool MakeCertificates(const std::string& folder, const std::string& names) {
    // The temporary stream is closed at the end of the statement, so openssl finds the whole file.
    std::ofstream(folder + "/names.cnf") << "subjectAltName=" << names << "\n";
    // Each command changes into the folder first, so the short file names belong there. The path
    // goes to the shell unquoted and must hold no spaces.
    const std::string openssl = "cd " + folder + " && openssl";
    const std::string quiet = " >/dev/null 2>&1";
    // The steps build on each other: the last signs server.csr with ca.pem and ca.key. The &&
    // stops at the first command that does not exit with 0. -nodes leaves the keys without a
    // passphrase, which nobody could type in here.
    return std::system((openssl +
                        " req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out "
                        "ca.pem" +
                        quiet)
                           .c_str()) == 0 &&
           std::system(
               (openssl + " req -newkey rsa:2048 -nodes -subj /CN=broker -keyout server.key -out server.csr" + quiet)
                   .c_str()) == 0 &&
           std::system((openssl +
                        " x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                        "-out server.pem -extfile names.cnf" +
                        quiet)
                           .c_str()) == 0;
}

TEST(DaemonMqtt, OverTlsChecksTheBrokersCertificateAndName) {
    SKIP_WITHOUT_MOSQUITTO();
    struct Case {
        const char* names;  // in the broker's certificate
        bool accepted;
    };
    const Case cases[] = {{"IP:127.0.0.1,DNS:localhost", true}, {"DNS:elsewhere.invalid", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        TempFolder folder;
        ASSERT_TRUE(MakeCertificates(folder.path, c.names));
        ::chmod((folder.path + "/server.key").c_str(), 0644);  // the broker runs as whoever runs the test
        Broker broker(0, daemon_test::BrokerTls{folder.path + "/ca.pem", folder.path + "/server.pem",
                                                folder.path + "/server.key"});
        ASSERT_TRUE(broker.ready());
        // The subscriber uses the port without TLS, so the certificate under test has no part in
        // whether it connects.
        Subscriber subscriber(broker.port(), "tallidor/#");
        ASSERT_TRUE(subscriber.subscribed());
        PublishingDaemon daemon("mqtts://127.0.0.1:" + std::to_string(broker.tlsPort()),
                                {"--mqtt-cafile", folder.path + "/ca.pem"});
        if (c.accepted) {
            EXPECT_TRUE(subscriber.NextHolding(kDaemonTopic, "online"));
        } else {
            EXPECT_TRUE(daemon.process->WaitForOutput("certificate verify failed")) << daemon.process->Output();
            // Looked at after the failed verification has been logged, so the missing text is not
            // just a sign of looking too early.
            EXPECT_EQ(daemon.process->Output().find("MQTT: connected"), std::string::npos);
        }
    }
}

}  // namespace
