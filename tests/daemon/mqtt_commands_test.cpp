// Requests to the daemon's readers over MQTT (tallidord --mqtt-commands,
// docs/fleet.md): a requester in the test publishes on a mosquitto of the
// test's own on 127.0.0.1 and reads the answers, checked against the schemas
// in docs/json.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "json_schema.h"
#include "mqtt_broker.h"
#include "wire_client.h"

namespace {

using namespace td::wire;
using daemon_test::Broker;
using daemon_test::CallOn;
using daemon_test::DaemonProcess;
using daemon_test::ExpectValid;
using daemon_test::Subscriber;
using daemon_test::TempFolder;
using daemon_test::WireClient;
using Json = nlohmann::json;

// Exercises reader commands sent through an MQTT broker. Fleet brings up the broker, a subscribed
// requester and a daemon with a virtual reader; Ask publishes one JSON request and returns the
// parsed answer. Tests compare the answer's name, result and data, and read the whole key before
// and after where its content matters. The answers Ask has gathered are checked against the
// response schema at the end of most tests. A test must assert ready before it asks, since the
// constructor only records a failed start. Some tests also connect a WireClient to the same
// daemon's local socket.
const std::string kPrefix = "tallidor/lab/h1/";
// This and the topics below are built from kPrefix at program start, in the order of their
// definition, so they must stay after it.
const std::string kStateTopic = kPrefix + "reader/1001/state";
const std::string kRequestTopic = kPrefix + "reader/1001/request";
const std::string kResponseTopic = kPrefix + "response/test";

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function the
// test itself would go on.
#define SKIP_WITHOUT_MOSQUITTO() \
    if (daemon_test::MosquittoProgram().empty()) GTEST_SKIP() << "mosquitto is not installed (package mosquitto)"

// A broker, a requester subscribed to everything under tallidor/, and a
// daemon with one virtual reader (its key of family 23: 16 pages of 32
// bytes) as site "lab", host "h1", watching its reader.
struct Fleet {
    // On an early return daemon stays null and ready stays false, so the test's assertion on ready
    // has to come before any use of daemon.
    explicit Fleet(bool commands = true) {
        if (!broker.ready() || !requester.subscribed()) return;
        // The empty configuration file keeps settings of the machine out of the test.
        std::vector<std::string> arguments = {"--config",   "/dev/null",   "--socket", socket,        "--sim", "--mqtt",
                                              broker.Url(), "--mqtt-site", "lab",      "--mqtt-host", "h1"};
        if (commands) arguments.push_back("--mqtt-commands");
        daemon = std::make_unique<DaemonProcess>(daemon_test::DaemonStart{.arguments = arguments});
        // Waits until the reader's state says it is being watched, so that no test sends a request
        // to a reader the daemon has not announced.
        ready = requester.NextHolding(kStateTopic, "\"watching\":true").has_value();
    }
    // Sends `payload` and gives the answer's payload; its correlation data and
    // that it was not retained are checked on the way.
    std::optional<Json> Ask(const std::string& payload, const std::string& topic = kRequestTopic) {
        // The number rises with each call: the first request carries c1, the next c2. A late
        // answer to an earlier request therefore shows up as a mismatch.
        const std::string correlation = "c" + std::to_string(++asked);
        if (!requester.Publish(topic, payload, kResponseTopic, correlation)) return std::nullopt;
        const auto answer = requester.Next(kResponseTopic);
        if (!answer) return std::nullopt;
        EXPECT_EQ(answer->correlation, correlation);
        EXPECT_FALSE(answer->retained);
        // The text is kept as it arrived, before parsing, because the schema check at the end of a
        // test takes the payloads themselves.
        answers.push_back(answer->payload);
        return Json::parse(answer->payload);
    }

    // The order of the members matters. The requester needs the broker's port and socket needs the
    // folder's path. Destruction runs backwards, so the daemon goes before the folder, the
    // requester and the broker it uses.
    Broker broker;
    Subscriber requester{broker.port(), "tallidor/#"};
    TempFolder folder;
    std::string socket = folder.path + "/d.sock";
    std::unique_ptr<DaemonProcess> daemon;
    bool ready = false;
    int asked = 0;
    std::vector<std::string> answers;
};

// The length is counted in bytes, not characters: Hex(32, "A5") gives 64 characters, one full
// page.
std::string Hex(size_t bytes, const std::string& pair) {
    std::string text;
    for (size_t i = 0; i < bytes; ++i) text += pair;
    return text;
}

TEST(DaemonMqttCommands, EachCommandRunsOnTheReaderAndIsAnsweredWithItsCorrelationData) {
    SKIP_WITHOUT_MOSQUITTO();
    Fleet fleet;
    ASSERT_TRUE(fleet.ready);
    const std::string page1 = Hex(32, "A5");
    struct Case {
        std::string request;
        std::string name;
        std::string dataHeld;  // the answer's data, or empty for none
        size_t dataChars;      // the length of the answer's data
    };
    // The rows run in order on one key: page 1 is written in the third and read back in the next
    // two. A page of 32 bytes is 64 hexadecimal digits, so the whole key of 16 pages is 1024.
    const std::vector<Case> cases = {
        {R"({"command": "key"})", "TD_OK", "", 0},
        {R"({"command": "read", "page": 3})", "TD_OK", "", 64},
        {R"({"command": "write", "page": 1, "data": ")" + page1 + R"("})", "TD_OK", "", 0},
        {R"({"command": "read", "page": 1})", "TD_OK", page1, 64},
        {R"({"command": "read", "all": true})", "TD_OK", page1, 16 * 64},
        {R"({"command": "led", "color": "red"})", "TD_OK", "", 0},
        {R"({"command": "led", "color": "green"})", "TD_OK", "", 0},
        {R"({"command": "led", "color": "off"})", "TD_OK", "", 0},
    };
    // Taken before the write row, as the image that the final comparison starts from.
    const auto before = fleet.Ask(R"({"command": "read", "all": true})");
    ASSERT_TRUE(before);
    for (const Case& one : cases) {
        const auto answer = fleet.Ask(one.request);
        ASSERT_TRUE(answer) << one.request;
        EXPECT_EQ((*answer)["name"], one.name) << one.request << ": " << *answer;
        EXPECT_EQ((*answer)["result"], 0) << one.request;
        // A missing data member reads as empty text here, which fits the rows that expect 0
        // characters.
        const std::string data = answer->value("data", "");
        EXPECT_EQ(data.size(), one.dataChars) << one.request;
        EXPECT_NE(data.find(one.dataHeld), std::string::npos) << one.request;
    }
    const auto key = fleet.Ask(R"({"command": "key"})");
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)["key"]["keyPresent"], true);
    EXPECT_EQ((*key)["key"]["familyCode"], "23");
    // The write from page 1 on left page 0 and the pages after it as they were.
    const auto after = fleet.Ask(R"({"command": "read", "all": true})");
    ASSERT_TRUE(after);
    std::string expected = before->value("data", "");
    ASSERT_EQ(expected.size(), 16u * 64);
    // Page 0 fills characters 0 to 63, so page 1 starts at 64 and is 64 long. Only that stretch of
    // the earlier image may have changed.
    expected.replace(64, 64, page1);
    EXPECT_EQ((*after)["data"], expected);
    EXPECT_FALSE(after->contains("pagesWritten"));

    ExpectValid("mqtt-response", fleet.answers);
    std::vector<std::string> requests;
    for (const Case& one : cases) requests.push_back(Json::parse(one.request).dump());
    ExpectValid("mqtt-request", requests);
}

TEST(DaemonMqttCommands, AMalformedRequestIsAnsweredWithAnErrorAndChangesNothing) {
    SKIP_WITHOUT_MOSQUITTO();
    Fleet fleet;
    ASSERT_TRUE(fleet.ready);
    struct Case {
        std::string request;
        std::string name;
        // Only the last row sets another topic, to ask for a reader that is not there.
        std::string topic = kRequestTopic;
    };
    // The page 4294967296 is 2 to the power of 32: cut to 32 bits it would become 0, a legal page,
    // so the range must be checked before narrowing. 64 bytes at page 15 would fill pages 15 and
    // 16, but the last page is 15, hence the wrong count. ABC has an odd number of digits, while
    // 0011 is valid text for 2 bytes but not for a whole page of 32.
    const std::vector<Case> cases = {
        {"not JSON", "TD_ERR_CORRUPT_DATA"},
        {"[1, 2]", "TD_ERR_CORRUPT_DATA"},
        {R"({"page": 1})", "TD_ERR_CORRUPT_DATA"},
        {R"({"command": 7})", "TD_ERR_CORRUPT_DATA"},
        {R"({"command": "erase"})", "TD_ERR_NOT_IMPLEMENTED"},
        {R"({"command": "key", "page": 1})", "TD_ERR_CORRUPT_DATA"},
        {R"({"command": "read"})", "TD_ERR_ILLEGAL_PAGE"},
        {R"({"command": "read", "page": "1"})", "TD_ERR_ILLEGAL_PAGE"},
        {R"({"command": "read", "page": -1})", "TD_ERR_ILLEGAL_PAGE"},
        {R"({"command": "read", "page": 1.5})", "TD_ERR_ILLEGAL_PAGE"},
        {R"({"command": "read", "page": 4294967296})", "TD_ERR_ILLEGAL_PAGE"},
        {R"({"command": "read", "page": 16})", "TD_ERR_ILLEGAL_PAGE"},  // the key has 16 pages
        {R"({"command": "read", "all": false})", "TD_ERR_CORRUPT_DATA"},
        {R"({"command": "read", "all": true, "page": 0})", "TD_ERR_CORRUPT_DATA"},
        {R"({"command": "write", "page": 0})", "TD_ERR_CORRUPT_DATA"},
        {R"({"command": "write", "page": 0, "data": 12})", "TD_ERR_CORRUPT_DATA"},
        {R"({"command": "write", "page": 0, "data": "XY"})", "TD_ERR_WRONG_DATA_SIZE"},
        {R"({"command": "write", "page": 0, "data": "ABC"})", "TD_ERR_WRONG_DATA_SIZE"},
        {R"({"command": "write", "page": 0, "data": ""})", "TD_ERR_WRONG_DATA_SIZE"},
        {R"({"command": "write", "page": 0, "data": "0011"})", "TD_ERR_WRONG_PAGE_SIZE"},
        {R"({"command": "write", "page": 15, "data": ")" + Hex(64, "00") + R"("})", "TD_ERR_WRONG_PAGE_COUNT"},
        {R"({"command": "write", "page": 16, "data": ")" + Hex(32, "00") + R"("})", "TD_ERR_ILLEGAL_PAGE"},
        {R"({"command": "led", "color": "blue"})", "TD_ERR_CORRUPT_DATA"},
        {R"({"command": "led", "color": 1})", "TD_ERR_CORRUPT_DATA"},
        {R"({"command": "led"})", "TD_ERR_CORRUPT_DATA"},
        {R"({"command": "key", "pad": ")" + std::string(64 * 1024, 'x') + R"("})", "TD_ERR_WRONG_DATA_SIZE"},
        {R"({"command": "key"})", "TD_ERR_DEVICE_NOT_FOUND", kPrefix + "reader/9999/request"},
    };
    const auto before = fleet.Ask(R"({"command": "read", "all": true})");
    ASSERT_TRUE(before);
    for (const Case& one : cases) {
        const auto answer = fleet.Ask(one.request, one.topic);
        // One request is longer than 64 KiB, so messages show only its first 80 characters.
        ASSERT_TRUE(answer) << one.request.substr(0, 80);
        EXPECT_EQ((*answer)["name"], one.name) << one.request.substr(0, 80) << ": " << *answer;
        EXPECT_LT((*answer)["result"], 0);
        EXPECT_EQ(answer->count("data"), 0u);
    }
    const auto after = fleet.Ask(R"({"command": "read", "all": true})");
    ASSERT_TRUE(after);
    // Several rows are writes, so an equal image shows that none of them reached the key in part.
    EXPECT_EQ((*after)["data"], (*before)["data"]);
    ExpectValid("mqtt-response", fleet.answers);
}

TEST(DaemonMqttCommands, AResponseTopicOutsideTheHostsOwnIsRefusedAndNothingIsPublishedThere) {
    SKIP_WITHOUT_MOSQUITTO();
    Fleet fleet;
    ASSERT_TRUE(fleet.ready);
    const std::vector<std::string> refused = {
        "tallidor/other/h1/response/test",  // another site's
        "tallidor/lab/h2/response/test",    // another host's
        kStateTopic,                        // the reader's own retained state
        kPrefix + "response/",              // nothing after the prefix
        kPrefix + "responses/test",
        "",  // no response topic at all
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        ASSERT_TRUE(fleet.requester.Publish(kRequestTopic, R"({"command": "led", "color": "red"})", refused[i], "x"));
        // The output gathers over the whole loop, so the count expected grows with it: after the
        // third request three refusals must be there. Waiting each time ties a missing refusal to
        // its own topic.
        ASSERT_TRUE(fleet.daemon->WaitForOutputCount("not answered", i + 1)) << refused[i];
    }
    // An allowed one is answered; those refused before it were not.
    const auto answer = fleet.Ask(R"({"command": "key"})");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["name"], "TD_OK");
    for (const std::string& topic : refused) {
        // The reader's state topic carries the daemon's ordinary messages, so arrivals alone prove
        // nothing. What must not appear is a payload with a result member, as an answer has.
        for (const auto& message : fleet.requester.Arrived(topic)) {
            EXPECT_EQ(message.payload.find("\"result\""), std::string::npos) << topic << ": " << message.payload;
        }
    }
    // The log line has to name both the topic refused and the prefix that would have been allowed.
    EXPECT_NE(fleet.daemon->Output().find("'tallidor/other/h1/response/test', not one under " + kPrefix + "response/"),
              std::string::npos);
}

TEST(DaemonMqttCommands, WithCommandsOffNoRequestIsSubscribedTo) {
    SKIP_WITHOUT_MOSQUITTO();
    Fleet fleet(false);
    ASSERT_TRUE(fleet.ready);
    EXPECT_TRUE(fleet.daemon->WaitForOutput("commands are off"));
    ASSERT_TRUE(fleet.requester.Publish(kRequestTopic, R"({"command": "key"})", kResponseTopic, "x"));
    // A key taken off after the request: its event is published once the
    // request would have been answered.
    WireClient mover(fleet.socket);
    // The local socket does not depend on the MQTT commands, so the key can be moved while they
    // are off. A key of 0 means that the reader was not opened.
    const uint32_t key = mover.OpenReader();
    ASSERT_NE(key, 0u);
    const auto moved = mover.Call(SimOrderRequest{SimOrder::Remove, key, ""});
    // The reply is tested first because ResultOf is given its content, and there is none when the
    // call failed.
    ASSERT_TRUE(moved && daemon_test::ResultOf(*moved) == TD_OK);
    ASSERT_TRUE(fleet.requester.Next(kPrefix + "reader/1001/event"));
    EXPECT_TRUE(fleet.requester.Arrived(kResponseTopic).empty());
}

TEST(DaemonMqttCommands, ARequestWhileALocalClientHoldsTheReaderIsAnsweredBusy) {
    SKIP_WITHOUT_MOSQUITTO();
    Fleet fleet;
    ASSERT_TRUE(fleet.ready);
    WireClient holder(fleet.socket);
    const uint32_t key = holder.OpenReader();
    ASSERT_NE(key, 0u);
    // The holder reads the key only to write the same bytes back. The write is there to take the
    // hold and leaves the content as it was.
    const auto image = holder.Call(ReaderRequest{MessageType::ReadEeprom, CallOn(key)});
    ASSERT_TRUE(image);
    WriteEepromRequest write{CallOn(key), {}};
    // The reply is a variant: std::get throws if the daemon answered with anything other than
    // bytes, and the test fails there.
    const auto& bytes = std::get<BytesReply>(*image).bytes;
    // std::copy does not check the room at its target, so the sizes must agree before it runs.
    ASSERT_EQ(bytes.size(), write.data.size());
    std::copy(bytes.begin(), bytes.end(), write.data.begin());
    const auto written = holder.Call(write);
    ASSERT_TRUE(written && daemon_test::ResultOf(*written) == TD_OK);

    // None of these would take the hold itself; they are refused because another client has it.
    // All three have to come within the holder's quiet time, after which the daemon would let them
    // through.
    for (const std::string request :
         {R"({"command": "key"})", R"({"command": "read", "page": 0})", R"({"command": "led", "color": "red"})"}) {
        const auto answer = fleet.Ask(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["name"], "TD_ERR_BUSY") << request;
        EXPECT_EQ((*answer)["result"], TD_ERR_BUSY);
    }
    // The reset ends the hold: the requester's next call runs.
    const auto reset = holder.Call(ReaderRequest{MessageType::ResetReader, CallOn(key)});
    ASSERT_TRUE(reset);
    const auto after = fleet.Ask(R"({"command": "key"})");
    ASSERT_TRUE(after);
    // Only the busy answer is ruled out. Whether the key query succeeds so soon after a reset is
    // left open.
    EXPECT_NE((*after)["name"], "TD_ERR_BUSY");
    ExpectValid("mqtt-response", fleet.answers);
}

}  // namespace
