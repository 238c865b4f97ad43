// The key query: identity of the key on a reader, its five attempts and the
// reports it skips.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keys_fixture.h"

namespace {

using KeyIdentityTest = KeyTest;

// Gives a struct in which no field has a value the query would write, so a field that was skipped
// can be told from one that was filled. Tests take a fresh one before each query whose writes they
// check.
KeyIdentity Stale() {
    KeyIdentity identity;
    std::memset(&identity, 'x', sizeof identity);
    // The fill leaves no terminator in the text fields, and the string comparisons would run past
    // their ends without these four.
    identity.status[sizeof identity.status - 1] = '\0';
    identity.id[sizeof identity.id - 1] = '\0';
    identity.familyCode[sizeof identity.familyCode - 1] = '\0';
    identity.crc[sizeof identity.crc - 1] = '\0';
    // 7 is neither 0 nor 1, so a flag the query left alone fails both expectations.
    identity.keyPresent = 7;
    return identity;
}

TEST_F(KeyIdentityTest, ReportsTheKeyPutOnAndTakenOff) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("23", &reader);

    KeyIdentity identity = Stale();
    ASSERT_EQ(tdUSBGetKeyID(id, &identity), TD_OK);
    EXPECT_EQ(tdUSBGetLastError(), TD_OK);
    EXPECT_EQ(identity.keyPresent, 1);
    EXPECT_STREQ(identity.status, "KEY_PRESENT");
    EXPECT_STREQ(identity.id, kKeyId);
    EXPECT_STREQ(identity.familyCode, "23");
    EXPECT_STREQ(identity.crc, kKeyCrc);
    EXPECT_EQ(identity.reserved, static_cast<uint8_t>('x')) << "the fill byte is the caller's";
    EXPECT_EQ(Commands(reader), std::vector<std::string>{"key"});

    // The query forgets the key it saw: the reply alone counts.
    tdSimReaderRemoveKey(reader);
    // Filled again so that the empty texts below prove the query clears them when no key is there,
    // instead of leaving the first key's values.
    identity = Stale();
    ASSERT_EQ(tdUSBGetKeyID(id, &identity), TD_OK);
    EXPECT_EQ(identity.keyPresent, 0);
    EXPECT_STREQ(identity.status, "KEY_REMOVED");
    EXPECT_STREQ(identity.id, "");
    EXPECT_STREQ(identity.familyCode, "");
    EXPECT_STREQ(identity.crc, "");
}

// The reader sends a report holding EOT ahead of the key reply. The single "key" command in the
// log shows that the query read on within the same attempt and did not send again.
TEST_F(KeyIdentityTest, AReportHoldingEotIsNotTheReply) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("37", &reader);
    tdSimReaderSetReplyStyle(reader, TD_SIM_STYLE_EOT_BEFORE_KEY);
    KeyIdentity identity{};
    ASSERT_EQ(tdUSBGetKeyID(id, &identity), TD_OK);
    EXPECT_EQ(identity.keyPresent, 1);
    EXPECT_STREQ(identity.familyCode, "37");
    EXPECT_EQ(Commands(reader), std::vector<std::string>{"key"});
}

// Silence is retried, a reply is not. With four silent attempts the fifth succeeds, so five
// commands are logged and the result is TD_OK; with five, the timeout is returned. A refusal
// counts as an answer: the query stops after one command with TD_OK and no key present.
TEST_F(KeyIdentityTest, FiveAttemptsGiveTheCodeOfTheLastFailedStep) {
    struct Case {
        const char* name;
        int32_t fault;
        int32_t times;
        int32_t expected;
        size_t keyCommands;
        int32_t keyPresent;
    };
    const Case cases[] = {
        {"four silent attempts, then an answer", TD_SIM_FAULT_NO_ANSWER, 4, TD_OK, 5, 1},
        {"never an answer", TD_SIM_FAULT_NO_ANSWER, -1, TD_ERR_TIMEOUT, 5, 0},
        {"five silent attempts", TD_SIM_FAULT_NO_ANSWER, 5, TD_ERR_TIMEOUT, 5, 0},
        {"a refusal holds no key", TD_SIM_FAULT_NOK, 1, TD_OK, 1, 0},
    };
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("14", &reader);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdSimReaderSetFault(reader, "key", c.fault, c.times, 0);
        tdSimReaderClearLog(reader);
        // Starting from 7, the flag must be written as 0 even when the query ends in a timeout.
        KeyIdentity identity = Stale();
        EXPECT_EQ(tdUSBGetKeyID(id, &identity), c.expected);
        EXPECT_EQ(tdUSBGetLastError(), c.expected);
        EXPECT_EQ(identity.keyPresent, c.keyPresent);
        EXPECT_EQ(Commands(reader), std::vector<std::string>(c.keyCommands, "key"));
        // The fault with count -1 never runs out by itself, so it is removed before the next case
        // sets its own.
        tdSimReaderSetFault(reader, "*", TD_SIM_FAULT_NONE, 0, 0);
    }
}

// Two kinds of failing send are compared. While the connection is open, failed sends use up the
// attempts and end in a timeout; once it is closed, the query stops with TD_ERR_NOT_CONNECTED.
TEST_F(KeyIdentityTest, SendsThatFailEndTheAttemptsOnlyWhenTheConnectionIsGone) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("23", &reader);

    // Held back by debug mode: every attempt's send fails.
    ASSERT_EQ(tdUSBSetDebugMode(id, 1), TD_OK);
    KeyIdentity identity = Stale();
    EXPECT_EQ(tdUSBGetKeyID(id, &identity), TD_ERR_TIMEOUT);
    EXPECT_EQ(identity.keyPresent, 0);
    // Zero reports show that the timeout came from sends that were held back, not from a reader
    // that stayed silent.
    EXPECT_EQ(tdSimReaderOutputReportCount(reader), 0);
    ASSERT_EQ(tdUSBSetDebugMode(id, 0), TD_OK);

    // Unplugged: the first send finds the reader gone, the second finds no
    // open connection and ends the query; the caller's texts stay as they were.
    tdSimUnplugReader(reader);
    identity = Stale();
    EXPECT_EQ(tdUSBGetKeyID(id, &identity), TD_ERR_NOT_CONNECTED);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NOT_CONNECTED);
    // The flag is cleared even on this path, though the texts are not touched. A caller can
    // therefore rely on keyPresent after a failure, but not on the texts.
    EXPECT_EQ(identity.keyPresent, 0);
    EXPECT_STREQ(identity.status, Stale().status);
    EXPECT_STREQ(identity.id, Stale().id);
}

TEST_F(KeyIdentityTest, RefusesBadCallsBeforeSendingAnything) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("23", &reader);
    KeyIdentity identity{};
    EXPECT_EQ(tdUSBGetKeyID(id, nullptr), TD_ERR_NULL_POINTER);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NULL_POINTER);
    // Both arguments are bad here and the null pointer wins, so it is checked before the id is
    // looked up. Writing pages does it the other way round.
    EXPECT_EQ(tdUSBGetKeyID(kUnknownId, nullptr), TD_ERR_NULL_POINTER);
    EXPECT_EQ(tdUSBGetKeyID(kUnknownId, &identity), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_DEVICE_NOT_FOUND);
    ASSERT_EQ(tdUSBDisconnectFromDevice(id), TD_OK);
    EXPECT_EQ(tdUSBGetKeyID(id, &identity), TD_ERR_NOT_CONNECTED);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NOT_CONNECTED);
    // Counts over the whole test: neither the null pointer, the unknown id nor the closed
    // connection lets a report out.
    EXPECT_EQ(tdSimReaderOutputReportCount(reader), 0);
}

// Without a state word the status is derived from the ID: a full, nonzero ID of 12 digits means
// present, 12 zeros mean removed. A reply cut off after 7 digits gives no key and an empty status,
// yet the digits that were read are still handed over and the call returns TD_OK.
TEST_F(KeyIdentityTest, RepliesWithoutAStateWordAreReadByTheirId) {
    struct Case {
        const char* reply;
        int32_t keyPresent;
        const char* status;
        const char* id;
    };
    const Case cases[] = {
        {"Family Code: 23 ID: 0123456789AB CRC: 5A", 1, "KEY_PRESENT", "0123456789AB"},
        {"Family Code: 00 ID: 000000000000 CRC: 00", 0, "KEY_REMOVED", "000000000000"},
        {"Family Code: 23 ID: 0123456", 0, "", "0123456"},
    };
    ScriptedDevice device;
    const int32_t id = ConnectScripted(device);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // Sets the answer for this case before the query; the device repeats the given text and
        // has no key of its own.
        device.AnswerText("key", {c.reply});
        KeyIdentity identity = Stale();
        ASSERT_EQ(tdUSBGetKeyID(id, &identity), TD_OK);
        EXPECT_EQ(identity.keyPresent, c.keyPresent);
        EXPECT_STREQ(identity.status, c.status);
        EXPECT_STREQ(identity.id, c.id);
    }
    tdSimUnplugDevice(device.device());
}

// An all-zero ID means no key is there, also behind "key present": the query
// reports the texts as read but no key, and nothing is read from or written
// to the key that is not there.
TEST_F(KeyIdentityTest, AnAllZeroIdIsNoKeyForEveryKeyOperation) {
    struct Case {
        const char* reply;
        const char* status;
    };
    // The state word decides only the status text. Both replies carry the same zero ID, so
    // keyPresent is 0 in both, even where the status says KEY_PRESENT.
    const Case cases[] = {
        {"key present Family Code: 23 ID: 000000000000 CRC: 5A", "KEY_PRESENT"},
        {"Family Code: 23 ID: 000000000000 CRC: 5A", "KEY_REMOVED"},
    };
    ScriptedDevice device;
    const int32_t id = ConnectScripted(device);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        device.AnswerText("key", {c.reply});
        // The answer stays set while the log starts empty, so the check at the end of the loop
        // covers this case alone.
        device.ClearLog();

        KeyIdentity identity = Stale();
        ASSERT_EQ(tdUSBGetKeyID(id, &identity), TD_OK);
        EXPECT_EQ(identity.keyPresent, 0);
        EXPECT_STREQ(identity.status, c.status);
        EXPECT_STREQ(identity.id, "000000000000");
        EXPECT_STREQ(identity.familyCode, "23");
        EXPECT_STREQ(identity.crc, "5A");

        EXPECT_EQ(tdUSBGetKeyPageSize(id), TD_ERR_NO_KEY);
        EXPECT_EQ(tdUSBGetNrOfPages(id), 0);
        uint8_t page[32];
        // With a page count of 0 even page 0 is out of range, which is why the missing key shows
        // up as an illegal page.
        EXPECT_EQ(tdUSBReadPageFromKey(id, 0, page, sizeof page), TD_ERR_ILLEGAL_PAGE);
        // 32 bytes are exactly one page of a 23 key, so the write can only be refused because of
        // the key, not because of the data.
        const std::vector<uint8_t> data(32, 0xA5);
        EXPECT_EQ(tdUSBWritePagesToKey(id, 1, data.data(), static_cast<int32_t>(data.size())), TD_ERR_WRONG_KEY_TYPE);
        // Any start command, page number or page text in the log would mean that an operation went
        // on in spite of the zero ID.
        for (const std::string& command : device.Commands()) EXPECT_EQ(command, "key");
    }
    tdSimUnplugDevice(device.device());
}

}  // namespace
