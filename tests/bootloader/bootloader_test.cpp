// Firmware maintenance: bootloader version, update flag, reset, program memory
// and the stubs, through the exported functions against the reader model in
// its bootloader and a raw device for answers the model does not give.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "readerbl_fixture.h"

namespace {

using Frame = std::vector<uint8_t>;

// A request as it must go out: report ID 0, one report, then `payload`
// from byte 2 (the length byte) on, zero to byte 64.
Frame Request(std::initializer_list<uint8_t> payload) {
    // 65 bytes are the report ID and 64 bytes of data. The payload starts at byte 2, so it may
    // have at most 63 bytes; the copy does not check this. Request({1, x}) gives 0, 1, 1, x and
    // then zeros.
    Frame frame(65, 0);
    frame[1] = 1;
    std::copy(payload.begin(), payload.end(), frame.begin() + 2);
    return frame;
}

// Gives each test a connected reader in its bootloader with an empty log, and looks at the outcome
// from the model's side: the reports it received and the memory it holds.
class BootloaderTest : public ReaderOperationTest {
  protected:
    // A reader that runs its bootloader, connected; its serial number is not
    // readable there, so it registers as "0".
    int32_t BootloaderReader(tdSimReader** reader = nullptr) {
        tdSimReader* plugged = PlugReader(1);
        // Comes before the scan, because the scan is what registers the reader, and the serial
        // number it finds depends on the mode.
        tdSimReaderEnterBootloader(plugged);
        EXPECT_EQ(tdSimReaderInBootloader(plugged), 1);
        if (reader != nullptr) *reader = plugged;
        EXPECT_EQ(tdUSBScanDevices(), TD_OK);
        const int32_t id = DeviceIdOf(0);
        EXPECT_GE(id, 0);
        EXPECT_EQ(tdUSBConnectToDevice(id), TD_OK);
        // Drops what the scan and the connection sent, so a test's counts and command lists hold
        // its own requests alone.
        tdSimReaderClearLog(plugged);
        return id;
    }

    static Frame LastReport(tdSimReader* reader) {
        const auto reports = OutputReports(reader);
        // With nothing sent, an empty frame makes the caller's comparison fail, where back() on an
        // empty list would be undefined.
        return reports.empty() ? Frame{} : reports.back();
    }

    // Asks the model directly instead of reading through the library, so a mistake shared by the
    // library's write and read cannot hide itself.
    static std::vector<uint8_t> ProgramMemory(tdSimReader* reader, int32_t address, int32_t size) {
        std::vector<uint8_t> data(static_cast<size_t>(size));
        EXPECT_EQ(tdSimReaderGetProgramMemory(reader, address, data.data(), size), size);
        return data;
    }
};

// The version, erase, write and read calls carry a bad argument as well as an unusable ID, and the
// expected code is that of the ID. A write of 17 bytes, for instance, gives TD_ERR_WRONG_DATA_SIZE
// on an open reader but TD_ERR_NOT_CONNECTED on a closed one.
TEST_F(BootloaderTest, TheFrameComesBeforeAnyArgumentCheck) {
    tdSimReader* reader = nullptr;
    const int32_t closed = ClosedReader(1, &reader);
    const uint8_t address[3] = {};
    std::vector<RefusedCall> calls;
    for (const auto& [id, expected] :
         {std::pair{kUnknownId, TD_ERR_DEVICE_NOT_FOUND}, std::pair{closed, TD_ERR_NOT_CONNECTED}}) {
        const std::string where = id == kUnknownId ? " on an unknown ID" : " on a closed reader";
        // The calls run after this loop has ended, so each lambda copies `id`; `address` is
        // captured by reference because it lives as long as the list.
        calls.push_back(
            {"version, null buffer" + where, [id] { return tdUSBReadBootLoaderVersion(id, nullptr, 0); }, expected});
        calls.push_back({"update flag" + where, [id] { return tdUSBSetSoftwareUpdateFlag(id); }, expected});
        calls.push_back({"reset" + where, [id] { return tdUSBResetTallidor(id); }, expected});
        calls.push_back(
            {"erase, null address" + where, [id] { return tdUSBDeleteProgramMemory(id, nullptr); }, expected});
        calls.push_back({"write, 17 bytes" + where,
                         [id, &address] { return tdUSBWriteDataToProgramMemory(id, address, nullptr, 17); }, expected});
        calls.push_back({"read, null buffer" + where,
                         [id, &address] { return tdUSBReadDataFromProgramMemory(id, address, nullptr, 0); }, expected});
    }
    ExpectRefused(reader, calls);
}

TEST_F(BootloaderTest, ArgumentChecksOnAnOpenReaderSendNothing) {
    tdSimReader* reader = nullptr;
    const int32_t id = BootloaderReader(&reader);
    const uint8_t address[3] = {0x40, 0x00, 0x00};
    const uint8_t data[17] = {};
    char version[2] = {'x', 'y'};
    std::vector<uint8_t> buffer(8, 0xAA);
    // Cases with two bad arguments pin the order of the checks. A write looks at the address, then
    // the size, then the data: null data with 17 bytes is a size error, with 1 byte a null
    // pointer. A read looks at its buffer before its count.
    ExpectRefused(
        reader,
        {
            {"version, null buffer", [&] { return tdUSBReadBootLoaderVersion(id, nullptr, 16); }, TD_ERR_NULL_POINTER},
            {"version, 2 bytes", [&] { return tdUSBReadBootLoaderVersion(id, version, 2); }, TD_ERR_BUFFER_TOO_SMALL},
            {"version, negative size", [&] { return tdUSBReadBootLoaderVersion(id, version, -3); },
             TD_ERR_BUFFER_TOO_SMALL},
            {"erase, null address", [&] { return tdUSBDeleteProgramMemory(id, nullptr); }, TD_ERR_NULL_POINTER},
            {"write, null address before the size",
             [&] { return tdUSBWriteDataToProgramMemory(id, nullptr, data, 17); }, TD_ERR_NULL_POINTER},
            {"write, 17 bytes", [&] { return tdUSBWriteDataToProgramMemory(id, address, data, 17); },
             TD_ERR_WRONG_DATA_SIZE},
            {"write, -1 bytes", [&] { return tdUSBWriteDataToProgramMemory(id, address, data, -1); },
             TD_ERR_WRONG_DATA_SIZE},
            {"write, size before null data", [&] { return tdUSBWriteDataToProgramMemory(id, address, nullptr, 17); },
             TD_ERR_WRONG_DATA_SIZE},
            {"write, null data", [&] { return tdUSBWriteDataToProgramMemory(id, address, nullptr, 1); },
             TD_ERR_NULL_POINTER},
            {"read, null address", [&] { return tdUSBReadDataFromProgramMemory(id, nullptr, buffer.data(), 8); },
             TD_ERR_NULL_POINTER},
            {"read, null buffer before the count",
             [&] { return tdUSBReadDataFromProgramMemory(id, address, nullptr, 0); }, TD_ERR_NULL_POINTER},
            {"read, 0 bytes", [&] { return tdUSBReadDataFromProgramMemory(id, address, buffer.data(), 0); },
             TD_ERR_BUFFER_TOO_SMALL},
            {"read, -1 bytes", [&] { return tdUSBReadDataFromProgramMemory(id, address, buffer.data(), -1); },
             TD_ERR_BUFFER_TOO_SMALL},
        });
    EXPECT_EQ(version[0], 'x') << "a refused version buffer is left untouched";
    EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0xAA)) << "a refused read buffer is left untouched";
}

// Byte 2 of a request counts the bytes that follow it. A write of 16 bytes has 21: the command,
// the count, three address bytes and the data. An erase has 5. The version request is the
// exception, with 0 although its command follows.
TEST_F(BootloaderTest, EveryRequestGoesOutByteByByte) {
    tdSimReader* reader = nullptr;
    const int32_t id = BootloaderReader(&reader);
    const uint8_t address[3] = {0x01, 0x02, 0x03};  // the model reads it as 0x030201: outside its memory
    const uint8_t inside[3] = {0x10, 0x02, 0x00};
    uint8_t data[16];
    // Sixteen different values, 0xA0 to 0xAF, so a shifted, swapped or repeated byte shows in the
    // frame.
    for (uint8_t i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    char version[3];
    uint8_t buffer[8];
    const struct {
        const char* name;
        std::function<void()> call;
        Frame expected;
    } cases[] = {
        {"version", [&] { tdUSBReadBootLoaderVersion(id, version, 3); }, Request({0, TD_BL_VERSION})},
        {"update flag", [&] { tdUSBSetSoftwareUpdateFlag(id); }, Request({6, TD_BL_SET_UPDATE_FLAG, 0, 0, 0, 0, 0x6D})},
        {"erase", [&] { tdUSBDeleteProgramMemory(id, address); }, Request({5, TD_BL_ERASE, 0, 1, 2, 3})},
        {"write of 16 bytes", [&] { tdUSBWriteDataToProgramMemory(id, inside, data, 16); },
         Request({21,   TD_BL_WRITE, 16,   0x10, 0x02, 0x00, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4,
                  0xA5, 0xA6,        0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF})},
        {"write of 0 bytes", [&] { tdUSBWriteDataToProgramMemory(id, address, nullptr, 0); },
         Request({5, TD_BL_WRITE, 0, 1, 2, 3})},
        {"read of 8 bytes", [&] { tdUSBReadDataFromProgramMemory(id, address, buffer, 8); },
         Request({5, TD_BL_READ, 8, 1, 2, 3})},
        {"read of 300 bytes sends the low 8 bits",
         [&] {
             // Sized for the full 300 that the library is told, not for the 44 (300 - 256) that
             // fits into the request's count byte.
             std::vector<uint8_t> large(300);
             tdUSBReadDataFromProgramMemory(id, address, large.data(), 300);
         },
         Request({5, TD_BL_READ, 44, 1, 2, 3})},
        {"reset", [&] { tdUSBResetTallidor(id); }, Request({1, TD_BL_RESET})},
    };
    // The cases share one reader, so the reset stands last in the table: it takes the reader out
    // of the bootloader that the others need.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdSimReaderClearLog(reader);
        // The result is ignored on purpose: some requests name an address outside the model's
        // memory, and what matters here is the frame that went out.
        c.call();
        // LastReport sees just the final report, so the count is what rules out an extra one
        // before it.
        EXPECT_EQ(tdSimReaderOutputReportCount(reader), 1);
        EXPECT_EQ(LastReport(reader), c.expected);
    }
}

TEST_F(BootloaderTest, VersionIsThreeCharactersWithoutTerminator) {
    tdSimReader* reader = nullptr;
    const int32_t id = BootloaderReader(&reader);
    tdSimReaderSetBootloaderVersion(reader, "2.1");
    // The fourth character lies beyond the size passed to the call. It must still be 'x'
    // afterwards, which shows that no terminator is written behind the three characters.
    char exact[4] = {'x', 'x', 'x', 'x'};
    ASSERT_EQ(tdUSBReadBootLoaderVersion(id, exact, 3), TD_OK);
    EXPECT_EQ(tdUSBGetLastError(), TD_OK);
    EXPECT_EQ(std::string(exact, 4), "2.1x");

    char wide[16];
    std::memset(wide, 'x', sizeof wide);
    ASSERT_EQ(tdUSBReadBootLoaderVersion(id, wide, sizeof wide), TD_OK);
    // A larger buffer is zeroed beyond the version: 16 bytes hold three characters and 13 zeros,
    // so it can be used as a C string.
    EXPECT_EQ(std::string(wide, sizeof wide), std::string("2.1") + std::string(13, '\0'));
}

TEST_F(BootloaderTest, VersionAnswersThatDoNotFitAreRefused) {
    tdSimReader* reader = nullptr;
    const int32_t id = BootloaderReader(&reader);
    const struct {
        const char* name;
        int32_t fault;
        int32_t expected;
    } cases[] = {
        {"length 5", TD_SIM_FAULT_WRONG_LENGTH, TD_ERR_READ},  {"length 2", TD_SIM_FAULT_CUT_SHORT, TD_ERR_READ},
        {"wrong echo", TD_SIM_FAULT_WRONG_ECHO, TD_ERR_READ},  {"length 0", TD_SIM_FAULT_NOK, TD_ERR_READ},
        {"no answer", TD_SIM_FAULT_NO_ANSWER, TD_ERR_TIMEOUT}, {"late answer", TD_SIM_FAULT_LATE, TD_ERR_TIMEOUT},
    };
    // The late answer is the last case, so no other case follows on the same reader that it could
    // disturb.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "#06" is the version request as the model's log writes it, so the fault applies to that
        // command's answer.
        tdSimReaderSetFault(reader, "#06", c.fault, 1, 5000);
        char version[8];
        std::memset(version, 'x', sizeof version);
        EXPECT_EQ(tdUSBReadBootLoaderVersion(id, version, sizeof version), c.expected);
        EXPECT_EQ(tdUSBGetLastError(), c.expected);
        // Once the arguments have passed, a failure leaves the whole buffer zero. This differs
        // from a refused argument, where the buffer keeps its old content; the 'x' filling tells
        // the two apart.
        EXPECT_EQ(std::string(version, sizeof version), std::string(sizeof version, '\0'));
    }
}

TEST_F(BootloaderTest, DebugModeReportsAnArrivedAnswerAsTimeout) {
    tdSimReader* reader = nullptr;
    const int32_t id = BootloaderReader(&reader);
    // SendOneReport holds text commands back in debug mode, but bootloader frames go through
    // WriteRawReport, which does not look at the mode. That is why the request still reaches the
    // reader although the caller gets a timeout.
    ASSERT_EQ(tdUSBSetDebugMode(id, 1), TD_OK);
    char version[3];
    EXPECT_EQ(tdUSBReadBootLoaderVersion(id, version, 3), TD_ERR_TIMEOUT);
    EXPECT_EQ(Commands(reader), std::vector<std::string>{"#06"}) << "the request still goes out";
}

TEST_F(BootloaderTest, UpdateFlagAcceptsAnUnmarkedAnswerOnlyFromVersionOneZero) {
    tdSimReader* reader = nullptr;
    const int32_t id = BootloaderReader(&reader);
    // An answer that came but is not confirmed makes the library ask for the version, so the log
    // shows "#01" and then "#06". Version 1.0 excuses a missing mark but not a wrong echo, and 2.1
    // excuses neither. Without an answer there is nothing to excuse, and no version is read.
    const struct {
        const char* version;
        int32_t fault;  // on the update-flag answer
        int32_t expected;
        bool versionRead;
    } cases[] = {
        {"1.0", TD_SIM_FAULT_NONE, TD_OK, false},
        {"2.1", TD_SIM_FAULT_NONE, TD_OK, false},
        {"1.0", TD_SIM_FAULT_GARBAGE, TD_OK, true},  // echo without the mark
        {"2.1", TD_SIM_FAULT_GARBAGE, TD_ERR_READ, true},
        {"1.0", TD_SIM_FAULT_WRONG_ECHO, TD_ERR_READ, true},
        {"1.0", TD_SIM_FAULT_NO_ANSWER, TD_ERR_TIMEOUT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " fault " + std::to_string(c.fault));
        tdSimReaderSetBootloaderVersion(reader, c.version);
        tdSimReaderSetFault(reader, "#01", c.fault, 1, 0);
        // Cleared for each case, since the expected command list covers a single call.
        tdSimReaderClearLog(reader);
        EXPECT_EQ(tdUSBSetSoftwareUpdateFlag(id), c.expected);
        EXPECT_EQ(tdUSBGetLastError(), c.expected);
        const std::vector<std::string> expected =
            c.versionRead ? std::vector<std::string>{"#01", "#06"} : std::vector<std::string>{"#01"};
        EXPECT_EQ(Commands(reader), expected);
        if (c.fault == TD_SIM_FAULT_NONE) {
            EXPECT_EQ(tdSimReaderUpdateFlag(reader), 1);
        }
    }

    // A version read that fails in between gives its own code.
    tdSimReaderSetFault(reader, "#01", TD_SIM_FAULT_GARBAGE, 1, 0);
    // Both faults are armed before the call because one call sends both requests. The unmarked
    // answer to "#01" leads to the version read, whose silence gives TD_ERR_TIMEOUT instead of the
    // TD_ERR_READ of an unconfirmed flag.
    tdSimReaderSetFault(reader, "#06", TD_SIM_FAULT_NO_ANSWER, 1, 0);
    EXPECT_EQ(tdUSBSetSoftwareUpdateFlag(id), TD_ERR_TIMEOUT);
}

// Erases, writes and reads back 32768 bytes in the step each operation works with here: 64, 16 and
// 61. The model's memory is compared after the erase and after the write, so a failure points to
// the stage that caused it.
TEST_F(BootloaderTest, AWholeImageRoundTrips) {
    tdSimReader* reader = nullptr;
    const int32_t id = BootloaderReader(&reader);
    constexpr int32_t kMemory = 0x8000;
    std::vector<uint8_t> image(kMemory);
    // i * 7 alone repeats every 256 bytes; i / 251 breaks that. Byte 0 is 0 and byte 256 is 1
    // (1793 modulo 256), so data that lands a page away is noticed.
    for (int32_t i = 0; i < kMemory; ++i) image[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + i / 251);
    // Memory that already read 0xFF would pass the erase check without any erase, so it is first
    // filled with another value.
    std::vector<uint8_t> dirty(kMemory, 0x5A);
    ASSERT_EQ(tdSimReaderSetProgramMemory(reader, 0, dirty.data(), kMemory), kMemory);

    // Addresses go out lowest byte first: 0x1240 becomes 0x40, 0x12, 0x00.
    const auto addressOf = [](int32_t at) {
        return std::array<uint8_t, 3>{static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8),
                                      static_cast<uint8_t>(at >> 16)};
    };
    for (int32_t at = 0; at < kMemory; at += 64) {
        // The array from addressOf is a temporary that lives until the end of this full
        // expression, long enough for the call; its data() must not be kept in a variable.
        ASSERT_EQ(tdUSBDeleteProgramMemory(id, addressOf(at).data()), TD_OK) << at;
    }
    // One comparison over the whole range shows that erasing every 64 bytes leaves no gap between
    // the blocks.
    EXPECT_EQ(ProgramMemory(reader, 0, kMemory), std::vector<uint8_t>(kMemory, 0xFF));
    for (int32_t at = 0; at < kMemory; at += 16) {
        ASSERT_EQ(tdUSBWriteDataToProgramMemory(id, addressOf(at).data(), &image[static_cast<size_t>(at)], 16), TD_OK)
            << at;
    }
    EXPECT_EQ(ProgramMemory(reader, 0, kMemory), image);

    // The 61 spare bytes keep an overlong last read inside the vector; they are cut off before the
    // comparison.
    std::vector<uint8_t> readBack(kMemory + 61, 0xAA);
    for (int32_t at = 0; at < kMemory; at += 61) {
        // 61 does not divide the memory: after 537 full reads, the last one starts at 32757 and
        // takes the remaining 11 bytes.
        const int32_t count = std::min(61, kMemory - at);
        ASSERT_EQ(tdUSBReadDataFromProgramMemory(id, addressOf(at).data(), &readBack[static_cast<size_t>(at)], count),
                  TD_OK)
            << at;
    }
    readBack.resize(kMemory);
    EXPECT_EQ(readBack, image);
}

TEST_F(BootloaderTest, WritesTakeUpToSixteenBytes) {
    tdSimReader* reader = nullptr;
    const int32_t id = BootloaderReader(&reader);
    const uint8_t address[3] = {0x20, 0x01, 0x00};
    uint8_t data[17];
    for (uint8_t i = 0; i < 17; ++i) data[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(tdUSBWriteDataToProgramMemory(id, address, data, 16), TD_OK);
    std::vector<uint8_t> expected(data, data + 16);
    expected.push_back(0xFF);  // the 17th byte stays erased
    // The address bytes 0x20, 0x01, 0x00 mean 0x120. The test erases nothing itself, so the final
    // 0xFF relies on the model's memory starting out erased.
    EXPECT_EQ(ProgramMemory(reader, 0x120, 17), expected);

    tdSimReaderClearLog(reader);
    EXPECT_EQ(tdUSBWriteDataToProgramMemory(id, address, data, 17), TD_ERR_WRONG_DATA_SIZE);
    // The size of a write is checked before anything is sent, unlike that of a read, which is
    // refused after the answer.
    EXPECT_EQ(tdSimReaderOutputReportCount(reader), 0);
}

TEST_F(BootloaderTest, ReadsTakeUpToSixtyOneBytes) {
    tdSimReader* reader = nullptr;
    const int32_t id = BootloaderReader(&reader);
    std::vector<uint8_t> memory(62);
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(0x30 + i);
    ASSERT_EQ(tdSimReaderSetProgramMemory(reader, 0x200, memory.data(), 62), 62);
    const uint8_t address[3] = {0x00, 0x02, 0x00};

    std::vector<uint8_t> buffer(64, 0xAA);
    // 61 is what one answer can carry: of the report's 65 bytes, three go to the report ID, byte 1
    // and the length, and one to the echoed command.
    ASSERT_EQ(tdUSBReadDataFromProgramMemory(id, address, buffer.data(), 61), TD_OK);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 61),
              std::vector<uint8_t>(memory.begin(), memory.begin() + 61));
    EXPECT_EQ(buffer[61], 0xAA) << "nothing is written beyond the count";

    std::fill(buffer.begin(), buffer.end(), 0xAA);
    tdSimReaderClearLog(reader);
    // The count has no upper check before the request, so 62 bytes are asked for and then fail,
    // because the answer would need a length of 63 where 62 bytes have room.
    EXPECT_EQ(tdUSBReadDataFromProgramMemory(id, address, buffer.data(), 62), TD_ERR_READ);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_READ);
    EXPECT_EQ(Commands(reader), std::vector<std::string>{"#03"}) << "refused once the answer came";
    // The failed read zeroes exactly the 62 bytes it was asked for, and the next one keeps its
    // 0xAA.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 62), std::vector<uint8_t>(62, 0));
    EXPECT_EQ(buffer[62], 0xAA);
}

TEST_F(BootloaderTest, UnconfirmedAnswersFailWithTheOperationsCode) {
    tdSimReader* reader = nullptr;
    const int32_t id = BootloaderReader(&reader);
    const uint8_t address[3] = {0x00, 0x01, 0x00};
    const uint8_t data[4] = {1, 2, 3, 4};
    std::vector<uint8_t> buffer(8);
    // The code depends on the operation when an answer is wrong: TD_ERR_READ for an erase or a
    // read, TD_ERR_WRITE for a write. A missing answer is TD_ERR_TIMEOUT for all three.
    const struct {
        const char* trigger;
        int32_t fault;
        std::function<int32_t()> call;
        int32_t expected;
    } cases[] = {
        {"#05", TD_SIM_FAULT_WRONG_LENGTH, [&] { return tdUSBDeleteProgramMemory(id, address); }, TD_ERR_READ},
        {"#05", TD_SIM_FAULT_WRONG_ECHO, [&] { return tdUSBDeleteProgramMemory(id, address); }, TD_ERR_READ},
        {"#05", TD_SIM_FAULT_NO_ANSWER, [&] { return tdUSBDeleteProgramMemory(id, address); }, TD_ERR_TIMEOUT},
        {"#04", TD_SIM_FAULT_WRONG_ECHO, [&] { return tdUSBWriteDataToProgramMemory(id, address, data, 4); },
         TD_ERR_WRITE},
        {"#04", TD_SIM_FAULT_NOK, [&] { return tdUSBWriteDataToProgramMemory(id, address, data, 4); }, TD_ERR_WRITE},
        {"#04", TD_SIM_FAULT_NO_ANSWER, [&] { return tdUSBWriteDataToProgramMemory(id, address, data, 4); },
         TD_ERR_TIMEOUT},
        {"#03", TD_SIM_FAULT_WRONG_LENGTH,
         [&] { return tdUSBReadDataFromProgramMemory(id, address, buffer.data(), 8); }, TD_ERR_READ},
        {"#03", TD_SIM_FAULT_CUT_SHORT, [&] { return tdUSBReadDataFromProgramMemory(id, address, buffer.data(), 8); },
         TD_ERR_READ},
        {"#03", TD_SIM_FAULT_WRONG_ECHO, [&] { return tdUSBReadDataFromProgramMemory(id, address, buffer.data(), 8); },
         TD_ERR_READ},
        {"#03", TD_SIM_FAULT_NO_ANSWER, [&] { return tdUSBReadDataFromProgramMemory(id, address, buffer.data(), 8); },
         TD_ERR_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.trigger) + " fault " + std::to_string(c.fault));
        tdSimReaderSetFault(reader, c.trigger, c.fault, 1, 0);
        // Refilled for each case, so the zeros expected from a failed read cannot be left over
        // from the case before.
        std::fill(buffer.begin(), buffer.end(), 0xAA);
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(tdUSBGetLastError(), c.expected);
        // Erase and write never receive this buffer, so for them it still holds 0xAA and the
        // comparison would fail.
        if (std::string(c.trigger) == "#03") {
            EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0)) << "a failed read leaves the buffer zero";
        }
    }
}

TEST_F(BootloaderTest, ResetReturnsTheReaderToItsFirmware) {
    tdSimReader* reader = nullptr;
    const int32_t id = BootloaderReader(&reader);
    EXPECT_EQ(tdUSBResetTallidor(id), TD_OK);
    EXPECT_EQ(tdUSBGetLastError(), TD_OK);
    EXPECT_EQ(tdSimReaderInBootloader(reader), 0);
    // The full log is compared, so the reset must reach the reader as a single request with no
    // other command around it.
    EXPECT_EQ(Commands(reader), std::vector<std::string>{"#EA"});
}

TEST_F(BootloaderTest, ASendToAReaderThatIsGoneReportsNoConnection) {
    const struct {
        const char* name;
        std::function<int32_t(int32_t)> call;
    } cases[] = {
        {"reset", [](int32_t id) { return tdUSBResetTallidor(id); }},
        {"version",
         [](int32_t id) {
             char version[3];
             return tdUSBReadBootLoaderVersion(id, version, 3);
         }},
        {"erase",
         [](int32_t id) {
             const uint8_t address[3] = {};
             return tdUSBDeleteProgramMemory(id, address);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdSimReader* reader = nullptr;
        // Each case unplugs its reader and therefore needs a new one. The scan at the end of the
        // loop body matters for the next round, because the lost entry would otherwise still be
        // registered beside the new reader.
        const int32_t id = BootloaderReader(&reader);
        tdSimUnplugReader(reader);
        // Bootloader calls report a vanished reader as not connected, whereas TransferFailure
        // gives text commands TD_ERR_DEVICE_NOT_FOUND for the same loss.
        EXPECT_EQ(c.call(id), TD_ERR_NOT_CONNECTED);
        EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NOT_CONNECTED);
        DeviceListEntry entry{};
        // The failed send marks the record LOST but does not remove it, so the ID can still be
        // looked up.
        ASSERT_EQ(tdUSBGetDevice(id, &entry), TD_OK);
        EXPECT_EQ(entry.connectionState, TD_STATE_LOST);
        // This time the record is already LOST when the call starts, and the caller must see the
        // same code as when the loss was discovered.
        EXPECT_EQ(c.call(id), TD_ERR_NOT_CONNECTED);
        tdUSBScanDevices();  // the lost reader leaves the registry
        EXPECT_EQ(tdUSBDoesDeviceExist(id), TD_ERR_DEVICE_NOT_FOUND);
    }
}

// A device standing in for a bootloader: answers every report with `answer`.
struct FixedAnswer {
    // Guards `answer` and `armed`, which the test sets through Arm while the handler may be
    // reading them.
    std::mutex mutex;
    Frame answer;
    bool armed = false;

    // The bus takes a plain function pointer, so the object arrives as `context`.
    static void TD_CALL Handle(void* context, tdSimDevice* device, const uint8_t*, int32_t) {
        auto* self = static_cast<FixedAnswer*>(context);
        Frame answer;
        {
            std::lock_guard lock(self->mutex);
            // Silent until Arm is called, so nothing sent during the scan or the connection gets
            // an answer.
            if (!self->armed) return;
            answer = self->answer;
        }
        // Sent from a copy after the lock is released, so the mutex is not held during a call into
        // the bus.
        tdSimSendInput(device, answer.data(), static_cast<int32_t>(answer.size()));
    }
    void Arm(Frame frame) {
        std::lock_guard lock(mutex);
        answer = std::move(frame);
        armed = true;
    }
};

TEST_F(BootloaderTest, AnswersClaimingMoreThanAReportHoldsAreRefused) {
    FixedAnswer device;
    PlugDevice(0x04D8, 0xFE2B, &FixedAnswer::Handle, &device);
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    const int32_t id = DeviceIdOf(0);
    ASSERT_EQ(tdUSBConnectToDevice(id), TD_OK);
    const uint8_t address[3] = {};
    // A read answer's length is the count plus one for the echo. 127 for 126 bytes and 63 for 62
    // satisfy that, so they must fail because a report has room for 62. 0xFF is -1 as a signed
    // byte, and 9 for 8 bytes is a fitting length that must fail on its echo.
    const struct {
        const char* name;
        uint8_t length;
        int32_t count;
    } cases[] = {
        {"length 127 for 126 bytes", 0x7F, 126},
        {"length 63 for 62 bytes", 63, 62},
        {"a negative length", 0xFF, 8},
        {"length 9 for 8 bytes, but the echo is missing", 9, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0xEE filling stands where the data would be, so a refused answer that was copied
        // anyway would show in the buffer.
        Frame answer(65, 0xEE);
        answer[0] = 0;
        answer[1] = 1;
        answer[2] = c.length;
        answer[3] = c.length == 9 ? TD_BL_WRITE : TD_BL_READ;
        device.Arm(answer);
        // Eight bytes beyond the count act as a guard: they must keep 0xAA while the requested
        // part is zeroed.
        std::vector<uint8_t> buffer(static_cast<size_t>(c.count) + 8, 0xAA);
        EXPECT_EQ(tdUSBReadDataFromProgramMemory(id, address, buffer.data(), c.count), TD_ERR_READ);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.count),
                  std::vector<uint8_t>(static_cast<size_t>(c.count), 0));
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + c.count, buffer.end()), std::vector<uint8_t>(8, 0xAA));
    }
}

// Needs no reader: the stubs give the same code for each argument, the extremes of int32_t
// included. The lookup of an unknown ID before each call replaces the stored error, so the check
// of the last error proves that this very call stored its own.
TEST(StubTest, SerialisationAndRawDataAreNotImplemented) {
    for (const int32_t argument : {0, 1, -1, 4711, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(argument);
        tdUSBDoesDeviceExist(4711);  // stores something else first
        EXPECT_EQ(tdUSBSetSerialisation(argument), TD_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NOT_IMPLEMENTED);
        tdUSBDoesDeviceExist(4711);
        EXPECT_EQ(tdUSBResetSerialisation(argument), TD_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NOT_IMPLEMENTED);
        tdUSBDoesDeviceExist(4711);
        EXPECT_EQ(tdUSBWriteRawData(argument, ~argument, argument), TD_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NOT_IMPLEMENTED);
    }
}

}  // namespace
