// The reader model's bootloader: frames on program memory and the way into
// and out of it.
#include <algorithm>

#include "fake_host.h"

namespace td::sim {
namespace {

// Each test runs on a fresh FakeHost whose model is already in the bootloader, because GoogleTest
// builds a new fixture object for every test. Requests go out through Answer, ExchangeFrame or
// Send, and their effects are read back from copies of the model's state.
class Bootloader : public ::testing::Test {
  protected:
    void SetUp() override {
        EnterBootloader(host.model());
        // Entering costs one reenumeration. The reset test builds on this count when it expects 2
        // after leaving again.
        ASSERT_EQ(host.reenumerations(), 1);
    }

    // The single answer to a frame.
    Report Answer(const Report& frame) {
        const std::vector<Report> answers = host.ExchangeFrame(frame);
        EXPECT_EQ(answers.size(), 1u);
        // A missing answer has already failed the check above, but EXPECT does not stop the test.
        // The zeroed report keeps the callers' indexing of the answer valid.
        return answers.empty() ? Report{} : answers[0];
    }

    std::vector<uint8_t> Memory(size_t address, size_t size) {
        // State() returns a copy, so it is kept in a named vector: both iterators below must come
        // from the same object. The range must lie within program memory, as nothing here checks
        // it.
        const std::vector<uint8_t> memory = host.State().programMemory;
        return {memory.begin() + static_cast<std::ptrdiff_t>(address),
                memory.begin() + static_cast<std::ptrdiff_t>(address + size)};
    }

    FakeHost host;
};

TEST_F(Bootloader, VersionAnswerEchoesWithLengthFour) {
    const Report answer = Answer(Frame(0x06));
    EXPECT_EQ(answer[0], 0);
    EXPECT_EQ(answer[1], 1);
    // Byte 2 counts the echoed command as well as the payload: 1 + 3 characters of "1.0" = 4.
    EXPECT_EQ(answer[2], 4);
    EXPECT_EQ(answer[3], 0x06);
    EXPECT_EQ(std::string(answer.begin() + 4, answer.begin() + 7), "1.0");
    EXPECT_TRUE(std::all_of(answer.begin() + 7, answer.end(), [](uint8_t byte) { return byte == 0; }));
    EXPECT_EQ(host.State().commandLog, std::vector<std::string>{"#06"});
}

TEST_F(Bootloader, UpdateFlagIsSetOnlyWithItsMark) {
    Report answer = Answer(Frame(0x01, 0, 0, {0x00}));
    // Length 1 is the bare echo, so the mark was not accepted. With 0x6D the answer repeats the
    // mark after the echo, giving length 2.
    EXPECT_EQ(answer[2], 1);
    EXPECT_FALSE(host.State().updateFlag);

    answer = Answer(Frame(0x01, 0, 0, {0x6D}));
    EXPECT_EQ(answer[2], 2);
    EXPECT_EQ(answer[3], 0x01);
    EXPECT_EQ(answer[4], 0x6D);
    EXPECT_TRUE(host.State().updateFlag);
}

TEST_F(Bootloader, WriteThenReadBackAtLittleEndianAddress) {
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint32_t address = 0x001234;  // bytes 5..7: 34 12 00
    Report frame = Frame(0x04, 16, address, data);
    ASSERT_EQ(frame[5], 0x34);
    ASSERT_EQ(frame[6], 0x12);
    Report answer = Answer(frame);
    EXPECT_EQ(answer[2], 1);
    EXPECT_EQ(answer[3], 0x04);
    EXPECT_EQ(Memory(address, 16), data);
    // The bytes on both sides still hold 0xFF, the value of unwritten memory, so the write covered
    // exactly 16 bytes.
    EXPECT_EQ(Memory(address - 1, 1), std::vector<uint8_t>{0xFF});
    EXPECT_EQ(Memory(address + 16, 1), std::vector<uint8_t>{0xFF});

    // Reading from the middle of the written range shows that the address is honoured: 8 bytes
    // plus the echo make length 9, and answer bytes 4 to 11 carry data[4] to data[11]. Byte 12
    // must stay zero.
    answer = Answer(Frame(0x03, 8, address + 4));
    EXPECT_EQ(answer[2], 9);
    EXPECT_EQ(answer[3], 0x03);
    EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 4, answer.begin() + 12),
              std::vector<uint8_t>(data.begin() + 4, data.begin() + 12));
    EXPECT_EQ(answer[12], 0);
}

TEST_F(Bootloader, EraseClearsTheBlockHoldingTheAddress) {
    // Fresh memory already reads 0xFF, so without this fill an erase would leave no trace to
    // check.
    host.Change([](ReaderState& state) { std::fill(state.programMemory.begin(), state.programMemory.end(), 0); });
    const Report answer = Answer(Frame(0x05, 0, 0x0150));
    EXPECT_EQ(answer[2], 1);
    EXPECT_EQ(answer[3], 0x05);
    // Blocks are 64 bytes and aligned: 0x0150 lies in 0x0140 to 0x017F. The two checks after this
    // one look at the bytes just outside that block.
    EXPECT_EQ(Memory(0x0140, 64), std::vector<uint8_t>(64, 0xFF));
    EXPECT_EQ(Memory(0x013F, 1), std::vector<uint8_t>{0});
    EXPECT_EQ(Memory(0x0180, 1), std::vector<uint8_t>{0});
}

TEST_F(Bootloader, RequestsOutsideMemoryOrTooLargeGetLengthZero) {
    struct Case {
        const char* name;
        Report frame;
        size_t answerLength;
    };
    // Memory ends at 0x7FFF, so a read of 16 fits at 0x7FF0 (ending at 0x8000, exclusive) but not
    // at 0x7FF1. A read of 61 gives length 62 with its echo, and one byte more is refused. A
    // refusal is still an answer, with length 0, which is why Answer can serve every row.
    const Case cases[] = {
        {"read of 61", Frame(0x03, 61, 0), 62},
        {"read of 62", Frame(0x03, 62, 0), 0},
        {"read ending at the top", Frame(0x03, 16, 0x7FF0), 17},
        {"read past the top", Frame(0x03, 16, 0x7FF1), 0},
        {"read above memory", Frame(0x03, 1, 0x010000), 0},
        {"write of 17", Frame(0x04, 17, 0, std::vector<uint8_t>(17, 1)), 0},
        {"write past the top", Frame(0x04, 2, 0x7FFF, {1, 2}), 0},
        {"erase above memory", Frame(0x05, 0, 0x8000), 0},
        {"erase of the last block", Frame(0x05, 0, 0x7FFF), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Answer(c.frame)[2], c.answerLength);
    }
    EXPECT_EQ(Memory(0, 32), std::vector<uint8_t>(32, 0xFF));  // no refused write landed
}

TEST_F(Bootloader, TextsAreFramesTooAndUnknownCommandsAreNotAnswered) {
    // Send puts the first character at byte 3, where Frame puts the command, so the bootloader
    // takes the letter as a command number. The 'r' of the second text is logged as 0x72.
    host.Send("key");  // byte 3 'k' = 0x6B
    host.Send("ree");
    EXPECT_TRUE(host.TakeReports().empty());
    EXPECT_EQ(host.State().commandLog, (std::vector<std::string>{"#6B", "#72"}));
}

TEST_F(Bootloader, ResetIsUnansweredAndRestartsTheFirmware) {
    // Switched on beforehand so that finding it off afterwards shows that the restart cleared it.
    host.Change([](ReaderState& state) { state.eventMode = true; });
    EXPECT_TRUE(host.ExchangeFrame(Frame(0xEA)).empty());
    // One reenumeration for entering in SetUp and one for leaving.
    EXPECT_EQ(host.reenumerations(), 2);
    const ReaderState state = host.State();
    EXPECT_FALSE(state.inBootloader);
    EXPECT_FALSE(state.eventMode);
    EXPECT_EQ(host.Exchange("evs"), std::vector<std::string>{"Eventmode on"});
}

TEST(BootloaderEntry, HalfReceivedTextIsForgottenAndEnteringTwiceReenumeratesOnce) {
    FakeHost host;
    Report first{};
    // Byte 1 = 2 announces one more report after this one, and it is never sent. If the 62
    // characters survived the bootloader, the later "ver" would be joined to them and not be
    // recognised.
    first[1] = 2;
    first[2] = 62;
    host.SendFrame(first);  // the first report of a two-report text
    EnterBootloader(host.model());
    EnterBootloader(host.model());
    EXPECT_EQ(host.reenumerations(), 1);
    host.SendFrame(Frame(0xEA));
    EXPECT_EQ(host.Exchange("ver"), std::vector<std::string>{"TD-FW 2.10 2026-11"});
}

TEST(BootloaderEntry, KeyEventsAreNotReportedFromTheBootloader) {
    FakeHost host;
    // Turns on key reporting and also drains the reply, so the empty list at the end speaks only
    // of what came after.
    host.Exchange("evs");
    EnterBootloader(host.model());
    PlaceKey(host.model(), MakeKey("23", "0000012345AB", "7E"));
    EXPECT_TRUE(host.TakeReports().empty());
}

}  // namespace
}  // namespace td::sim
