// Discovery, connection and the serial number of newly found readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scripted_device.h"
#include "sim_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// Shared helpers for tests that compare the list of devices before and after a scan. Both read the
// registry afresh through the exports and hand back copies, so a result taken earlier stays as it
// was when a later scan changes the registry.
class DiscoveryTest : public SimTest {
  protected:
    static std::vector<DeviceListEntry> List() {
        // The count sizes the buffer for the call below, so no scan may come between the two. The
        // entries start zeroed.
        std::vector<DeviceListEntry> entries(static_cast<size_t>(tdUSBGetNumberOfDevices()));
        // An empty vector may have a null data pointer, so with no devices the export is not
        // called and the empty list is returned.
        if (!entries.empty()) tdUSBGetDeviceList(entries.data(), static_cast<int32_t>(entries.size()));
        return entries;
    }
    // Keeps the order of the list, which the tests compare along with the values: {1, 0} means
    // that ID 1 stands at the head.
    static std::vector<int32_t> Ids() {
        std::vector<int32_t> ids;
        for (const auto& entry : List()) ids.push_back(entry.deviceId);
        return ids;
    }
};

TEST_F(DiscoveryTest, ScanWithNothingAttached) {
    EXPECT_EQ(tdUSBScanDevices(), TD_OK);
    EXPECT_EQ(tdUSBGetLastError(), TD_OK);
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 0);
}

// The simulated reader is given its number in hexadecimal and the library reports it in decimal:
// 0x1234 = 4096 + 512 + 48 + 4 = 4660.
TEST_F(DiscoveryTest, NewReaderIsGreetedAndItsSerialNumberRead) {
    tdSimReader* reader = PlugReader(0x1234);
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    ASSERT_EQ(tdUSBGetNumberOfDevices(), 1);
    // The order counts: "evl", which is also what switching event mode off sends, goes out before
    // "ree", whose reply holds the serial number.
    EXPECT_EQ(Commands(reader), (Strings{"evl", "ree"}));
    const auto entries = List();
    EXPECT_STREQ(entries[0].serialNumber, "4660");
    EXPECT_EQ(entries[0].connectionState, TD_STATE_CLOSED) << "discovery disconnects again";
}

TEST_F(DiscoveryTest, SecondScanKeepsIdsAndOrderAndSendsNothing) {
    tdSimReader* first = PlugReader(11);
    tdSimReader* second = PlugReader(22);
    tdUSBScanDevices();
    const auto ids = Ids();
    // Both readers are entered by one scan, in the order they were plugged in: the first gets ID
    // 0, the second ID 1, and each new record goes to the head of the list.
    ASSERT_EQ(ids, (std::vector<int32_t>{1, 0}));
    // The first scan sent commands to both readers. With the logs cleared here, the zero counts
    // below speak for the second scan alone.
    tdSimReaderClearLog(first);
    tdSimReaderClearLog(second);
    tdUSBScanDevices();
    EXPECT_EQ(Ids(), ids);
    EXPECT_EQ(tdSimReaderCommandCount(first), 0);
    EXPECT_EQ(tdSimReaderCommandCount(second), 0);
}

TEST_F(DiscoveryTest, ConnectedReaderKeepsItsConnectionAcrossScans) {
    const int32_t id = ConnectedReader(5);
    // A new reader gives the scan real work, so the open connection has to survive an exchange
    // with another device and not just an idle scan.
    PlugReader(6);
    tdUSBScanDevices();
    DeviceListEntry entry{};
    ASSERT_EQ(tdUSBGetDevice(id, &entry), TD_OK);
    EXPECT_EQ(entry.connectionState, TD_STATE_OPEN);
    // 50 bytes is a size the export accepts; ShortBufferIsRefusedWithoutStoringOrSending shows 49
    // being refused.
    char serial[50];
    EXPECT_EQ(tdUSBGetSerialNumber(id, serial, sizeof serial), TD_OK) << "the connection still works";
}

TEST_F(DiscoveryTest, UnpluggedReaderIsRemovedAndComesBackAtTheHeadWithAFreeId) {
    tdSimReader* first = PlugReader(1);
    PlugReader(2);
    tdUSBScanDevices();
    ASSERT_EQ(Ids(), (std::vector<int32_t>{1, 0}));
    tdSimUnplugReader(first);
    tdUSBScanDevices();
    // The remaining reader keeps ID 1 although it is now alone: an ID is not a position in the
    // list.
    EXPECT_EQ(Ids(), (std::vector<int32_t>{1}));
    EXPECT_EQ(tdUSBDoesDeviceExist(0), TD_ERR_DEVICE_NOT_FOUND);
    PlugReader(1);
    tdUSBScanDevices();
    const auto entries = List();
    ASSERT_EQ(entries.size(), 2u);
    // ID 0 became free with the removal and is given out again instead of 2. The new record still
    // goes in front, so the list reads 0, 1.
    EXPECT_EQ(entries[0].deviceId, 0);
    EXPECT_STREQ(entries[0].serialNumber, "1");
}

TEST_F(DiscoveryTest, OnlyTheReadersVendorAndProductAreEntered) {
    struct Case {
        int32_t vendorId, productId;
        bool entered;
    };
    // The first three cases cover a wrong product, a wrong vendor and both wrong; a match on just
    // one of the two numbers must not be enough. The last has both right.
    const Case cases[] = {
        {0x04D8, 0x0001, false}, {0x1234, 0xFE2B, false}, {0x045E, 0x0040, false}, {0x04D8, 0xFE2B, true}};
    for (const auto& c : cases) {
        tdSimDevice* device = PlugDevice(c.vendorId, c.productId);
        tdUSBScanDevices();
        EXPECT_EQ(tdUSBGetNumberOfDevices(), c.entered ? 1 : 0) << std::hex << c.vendorId << ":" << c.productId;
        // Unplugging and scanning empties the registry, so that the count in the next case is 0 or
        // 1 for that device alone.
        tdSimUnplugDevice(device);
        tdUSBScanDevices();
    }
}

TEST_F(DiscoveryTest, ReaderThatNeverAnswersGetsSerialNumberZero) {
    // The device has the reader's IDs but nothing behind it that replies. It is entered all the
    // same: a failed exchange does not keep a matching device out.
    PlugDevice(0x04D8, 0xFE2B);
    tdUSBScanDevices();
    const auto entries = List();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0].serialNumber, "0");
    // These fields are filled although no command was answered, so they come from opening and
    // describing the device and not from the exchange.
    EXPECT_EQ(entries[0].versionNumber, 0x0100);
    EXPECT_STREQ(entries[0].friendlyName, "Simulated HID device");
    EXPECT_STREQ(entries[0].deviceDescription, "HID-compliant device");
    // The product string is read as 16-bit units up to the first zero unit, so this also relies on
    // the string being terminated.
    const std::u16string product(reinterpret_cast<const char16_t*>(entries[0].productString));
    EXPECT_EQ(product, u"Simulated");
}

TEST_F(DiscoveryTest, ReaderHeldOpenByAnotherProgramIsNotEntered) {
    tdSimReader* reader = PlugReader(3);
    // Held before the first scan, so the library has no record of the reader yet. Compare the next
    // test, where a known reader is held and its record stays for a while.
    tdSimHoldOpen(tdSimReaderDevice(reader), 1);
    tdUSBScanDevices();
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 0);
    tdSimHoldOpen(tdSimReaderDevice(reader), 0);
    tdUSBScanDevices();
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 1);
}

TEST_F(DiscoveryTest, KnownReaderThatCannotBeOpenedIsLostThenEnteredAnew) {
    tdSimReader* reader = PlugReader(3);
    tdUSBScanDevices();
    ASSERT_EQ(Ids(), (std::vector<int32_t>{0}));
    tdSimHoldOpen(tdSimReaderDevice(reader), 1);
    // The record is not dropped by the scan that fails to open its reader: it stays listed as
    // lost, and the scan after that removes it.
    tdUSBScanDevices();
    auto entries = List();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].connectionState, TD_STATE_LOST);
    EXPECT_EQ(tdUSBConnectToDevice(0), TD_ERR_CANNOT_CONNECT);
    tdSimHoldOpen(tdSimReaderDevice(reader), 0);
    tdUSBScanDevices();
    // The lost record no longer matches its reader, which is entered anew
    // while the old record still holds ID 0; then the old record goes.
    entries = List();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0].serialNumber, "3");
    EXPECT_EQ(entries[0].deviceId, 1);
    EXPECT_EQ(entries[0].connectionState, TD_STATE_CLOSED);
}

TEST_F(DiscoveryTest, FailedConnectEmptiesThePathUntilTheNextScan) {
    tdSimReader* reader = PlugReader(8);
    tdUSBScanDevices();
    tdSimHoldOpen(tdSimReaderDevice(reader), 1);
    EXPECT_EQ(tdUSBConnectToDevice(0), TD_ERR_CANNOT_CONNECT);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_CANNOT_CONNECT);
    tdSimHoldOpen(tdSimReaderDevice(reader), 0);
    // The reader is free again, yet the connect fails, because the first failure took the path out
    // of the record. Retrying the connect cannot recover it; a scan has to come first.
    EXPECT_EQ(tdUSBConnectToDevice(0), TD_ERR_CANNOT_CONNECT) << "the path stays empty";
    tdUSBScanDevices();
    // An empty path matches no attached device, so the scan treats the reader as new and drops the
    // old record. ID 0 was still taken while the reader was being entered, hence ID 1 below.
    EXPECT_EQ(tdUSBDoesDeviceExist(0), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBConnectToDevice(1), TD_OK) << "entered anew under a new ID";
    char serial[50];
    ASSERT_EQ(tdUSBGetSerialNumber(1, serial, sizeof serial), TD_OK);
    EXPECT_STREQ(serial, "8");
}

TEST_F(DiscoveryTest, ConnectionStateTable) {
    PlugReader(1);
    tdUSBScanDevices();
    EXPECT_EQ(tdUSBConnectToDevice(7), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBDisconnectFromDevice(7), TD_ERR_DEVICE_NOT_FOUND);
    // A known but closed reader gives a different error from an unknown ID, so callers can tell
    // the two apart.
    EXPECT_EQ(tdUSBDisconnectFromDevice(0), TD_ERR_NO_DEVICE) << "closed";
    EXPECT_EQ(tdUSBConnectToDevice(0), TD_OK);
    EXPECT_EQ(tdUSBConnectToDevice(0), TD_OK) << "already open";
    EXPECT_EQ(tdUSBDisconnectFromDevice(0), TD_OK);
    // Failed calls earlier in this test stored errors; a successful call replaces them with TD_OK.
    EXPECT_EQ(tdUSBGetLastError(), TD_OK);
    EXPECT_EQ(tdUSBConnectToDevice(0), TD_OK) << "the same path opens again";
    DeviceListEntry entry{};
    tdUSBGetDevice(0, &entry);
    EXPECT_EQ(entry.connectionState, TD_STATE_OPEN);
}

// A device with the reader's IDs and report lengths of the test's choosing,
// which answers every output report with one input report of `answerLength`
// bytes. The monitor keeps the input reports it is handed.
class ReportLengthTest : public DiscoveryTest {
  protected:
    // The first two lengths are what the device declares, the third is what it really sends, so a
    // device can declare 65 bytes and answer with 10. All are in bytes.
    struct Device {
        int32_t inputLength, outputLength, answerLength;
    };

    // Fills the report with a pattern in which stale, shifted or surplus bytes show up: byte 1 is
    // 8, byte 3 is 22, and byte 37 is 260 cut to 4. The length must be at least 1, since byte 0 is
    // written without a check.
    static std::vector<uint8_t> Answer(int32_t length) {
        std::vector<uint8_t> report(static_cast<size_t>(length));
        for (size_t i = 0; i < report.size(); ++i) report[i] = static_cast<uint8_t>(i * 7 + 1);
        report[0] = 0;
        if (report.size() > 2) report[2] = 0;  // no text
        return report;
    }

    // The address of `device` becomes the callback's context, so the object must outlive the
    // plugged device. That is why it is taken by reference and not by value.
    static tdSimDevice* Plug(Device& device) {
        tdSimDeviceInfo info{};
        info.vendorId = 0x04D8;
        info.productId = 0xFE2B;
        info.inputReportLength = device.inputLength;
        info.outputReportLength = device.outputLength;
        return tdSimPlugDevice(&info, &AnswerOutput, &device);
    }

    // Ignores what was sent and answers each output report with the same bytes, so the test can
    // rebuild the expected report by calling Answer with the same length.
    static void TD_CALL AnswerOutput(void* context, tdSimDevice* device, const uint8_t*, int32_t) {
        const std::vector<uint8_t> report = Answer(static_cast<Device*>(context)->answerLength);
        tdSimSendInput(device, report.data(), static_cast<int32_t>(report.size()));
    }

    // Direction 0 marks reports coming from the device; others are dropped. The bytes are copied,
    // so nothing depends on the library's buffer after the callback returns.
    static void TD_CALL KeepInput(const uint8_t* report, int32_t length, int32_t direction) {
        if (direction == 0) received.emplace_back(report, report + length);
    }

    // Static because the monitor callback is given no context pointer. It keeps its content from
    // case to case until it is cleared.
    static inline std::vector<std::vector<uint8_t>> received;
};

// Reports are read into buffers of 1024 bytes. A device with the reader's
// IDs that declares longer reports is passed over as a non-reader is; the
// monitor is handed exactly the bytes each report brought, no more.
TEST_F(ReportLengthTest, ReadersWhoseReportsDoNotFitAreNotEnteredAndTheMonitorSeesWhatArrived) {
    struct Case {
        Device device;
        bool entered;
    };
    // 1024 is the longest length accepted and 1025 the first refused, tried for input and output
    // separately. The {65, 65, 10} case answers with less than it declares: the monitor must then
    // see 10 bytes, not 65.
    const Case cases[] = {
        {{65, 65, 65}, true},      {{65, 65, 10}, true},        {{1024, 65, 1024}, true}, {{1025, 65, 1025}, false},
        {{2000, 65, 2000}, false}, {{16000, 65, 16000}, false}, {{65, 1025, 65}, false},  {{65, 2000, 65}, false},
    };
    // Taken by value because Plug needs a modifiable Device. The copy lives until the end of the
    // round, after the device has been released.
    for (Case c : cases) {
        const std::string name = std::to_string(c.device.inputLength) + "/" + std::to_string(c.device.outputLength) +
                                 " answering " + std::to_string(c.device.answerLength);
        tdSimDevice* device = Plug(c.device);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(tdUSBScanDevices(), TD_OK);
        EXPECT_EQ(tdUSBGetNumberOfDevices(), c.entered ? 1 : 0) << name;
        // Asks the registry instead of c.entered, so a wrong count is reported above without calls
        // being made on a reader that is not there.
        if (tdUSBGetNumberOfDevices() == 1) {
            // Drops the reports of the case before. Monitoring starts after the scan, so
            // discovery's own exchange is not among those collected.
            received.clear();
            ASSERT_EQ(tdUSBEnableMonitoring(0, &KeepInput), TD_OK);
            ASSERT_EQ(tdUSBConnectToDevice(0), TD_OK);
            tdUSBGetSerialNumber(0, nullptr, 0);  // one exchange; its answer carries no text
            tdUSBDisconnectFromDevice(0);
            ASSERT_FALSE(received.empty()) << name;
            const std::vector<uint8_t> answer = Answer(c.device.answerLength);
            for (const auto& report : received) {
                EXPECT_EQ(report.size(), answer.size()) << name;
                EXPECT_TRUE(report == answer) << name << ": bytes other than the answer's";
            }
        }
        tdSimReleaseDevice(device);
        // Removes the record, so that the next device gets ID 0 again, which the calls above use
        // as a fixed number.
        tdUSBScanDevices();
    }
}

// Every scan ends by opening each closed reader again to see that it is still
// free: read-only, but read-write for a reader whose serial number reads "0".
// A new reader is opened read-write before that, to be described and to have
// its serial number read; a known one only by the probe, an open one not at all.
TEST_F(DiscoveryTest, TheProbeOpensReadOnlyUnlessTheSerialNumberIsZero) {
    // The state the reader is brought into before the scan whose opens are counted.
    enum class Before { New, KnownClosed, KnownOpen };
    struct Case {
        const char* name;
        // A function and not a device, because the whole table is built before the first case
        // runs: the reader must be attached when its turn comes, not together with the others.
        std::function<tdSimDevice*()> plug;
        Before before;
        const char* serialNumber;
        int32_t readOnlyOpens, readWriteOpens;  // during the scan
    };
    const auto reader = [this](int32_t serialNumber) {
        return [this, serialNumber] { return tdSimReaderDevice(PlugReader(serialNumber)); };
    };
    const auto silent = [this] { return PlugDevice(0x04D8, 0xFE2B); };  // the zero image gives "0"
    // Owns the scripted devices until the test ends, since the plug function passes on just a bare
    // device pointer. Holding them through unique_ptr keeps their addresses fixed when the vector
    // grows.
    std::vector<std::unique_ptr<ScriptedDevice>> scripted;
    const auto noSerialNumber = [&scripted] {  // its EEPROM image never ends
        auto& device = scripted.emplace_back(std::make_unique<ScriptedDevice>());
        // Seven replies without "EOT" exceed the six reads the library makes, so the number stays
        // empty. An empty number is not "0" and gets the read-only probe.
        device->AnswerText("ree", {"1", "2", "3", "4", "5", "6", "7"});
        return device->device();
    };
    // A new reader costs two read-write opens plus the probe: 1 and 2 with a read-only probe, 0
    // and 3 when the number is "0". Serial number 10 shows that a zero digit inside a number does
    // not count.
    const Case cases[] = {
        {"new reader", reader(1), Before::New, "1", 1, 2},
        {"new reader, serial number 10", reader(10), Before::New, "10", 1, 2},
        {"new reader, serial number 0", reader(0), Before::New, "0", 0, 3},
        {"new reader that never answers", silent, Before::New, "0", 0, 3},
        {"new reader that gives no serial number", noSerialNumber, Before::New, "", 1, 2},
        {"known reader", reader(1), Before::KnownClosed, "1", 1, 0},
        {"known reader, serial number 0", reader(0), Before::KnownClosed, "0", 0, 1},
        {"known reader that never answers", silent, Before::KnownClosed, "0", 0, 1},
        {"known reader that gives no serial number", noSerialNumber, Before::KnownClosed, "", 1, 0},
        {"known connected reader", reader(1), Before::KnownOpen, "1", 0, 0},
        {"known connected reader, serial number 0", reader(0), Before::KnownOpen, "0", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdSimDevice* device = c.plug();
        // An extra scan makes the reader known. Describing it and reading its number happen here,
        // outside the counts.
        if (c.before != Before::New) {
            ASSERT_EQ(tdUSBScanDevices(), TD_OK);
        }
        if (c.before == Before::KnownOpen) {
            // at() throws on an empty list, where an index would read past the end.
            ASSERT_EQ(tdUSBConnectToDevice(Ids().at(0)), TD_OK);
        }
        // Taken after the preparation, so the differences below leave out the opens made by the
        // first scan and by connecting.
        const int32_t readOnly = tdSimOpenCount(device, TD_SIM_OPEN_READ_ONLY);
        const int32_t readWrite = tdSimOpenCount(device, TD_SIM_OPEN_READ_WRITE);

        ASSERT_EQ(tdUSBScanDevices(), TD_OK);
        EXPECT_EQ(tdSimOpenCount(device, TD_SIM_OPEN_READ_ONLY) - readOnly, c.readOnlyOpens);
        EXPECT_EQ(tdSimOpenCount(device, TD_SIM_OPEN_READ_WRITE) - readWrite, c.readWriteOpens);
        const auto entries = List();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_STREQ(entries[0].serialNumber, c.serialNumber);
        EXPECT_EQ(entries[0].connectionState, c.before == Before::KnownOpen ? TD_STATE_OPEN : TD_STATE_CLOSED);

        tdSimUnplugDevice(device);
        ASSERT_EQ(tdUSBScanDevices(), TD_OK);
        ASSERT_EQ(tdUSBGetNumberOfDevices(), 0);
    }
}

// Serial numbers from EEPROM images given by a scripted reader.
class SerialNumberTest : public SimTest {};

// Builds an EEPROM image of 128 characters that is '0' except at positions 64 to 67. The argument
// must be four characters long, or the image changes its length.
std::string Image(const std::string& serialChars) {
    std::string image(128, '0');
    image.replace(64, 4, serialChars);
    return image;
}

TEST_F(SerialNumberTest, ImageCharacters64To67GiveTheSerialNumber) {
    struct Case {
        std::vector<std::string> reports;  // the reply to "ree"
        int32_t expected;
        const char* serial;
    };
    const std::string image0A00 = Image("0A00");
    // The 128 characters arrive as 62 + 62 + 4, with "EOT" after the last four. The number is
    // stored low byte first: "0A00" is 0x000A = 10 and "3412" is 0x1234 = 4660. An image of 127
    // characters is one short and gives "0", not 4369 (0x1111). With "0G00", which is not
    // hexadecimal, the call succeeds but the known 77 stays; without "EOT" it fails, and 77 is
    // still copied out.
    const Case cases[] = {
        {{image0A00.substr(0, 62), image0A00.substr(62, 62), image0A00.substr(124) + "EOT"}, TD_OK, "10"},
        {{Image("FFFF").substr(0, 62), Image("FFFF").substr(62, 62), Image("FFFF").substr(124) + "EOT"},
         TD_OK,
         "65535"},
        {{Image("3412").substr(0, 62), Image("3412").substr(62, 62), Image("3412").substr(124) + "E", "OT"},
         TD_OK,
         "4660"},  // "EOT" split over two reports
        {{Image("0000").substr(0, 62), Image("0000").substr(62, 62), Image("0000").substr(124) + "EOT"}, TD_OK, "0"},
        {{std::string(127, '1').substr(0, 62), std::string(127, '1').substr(62, 62), "111EOT"}, TD_OK, "0"},
        {{Image("0G00").substr(0, 62), Image("0G00").substr(62, 62), Image("0G00").substr(124) + "EOT"}, TD_OK, "77"},
        {{"1", "2", "3", "4", "5", "6", "7"}, TD_ERR_READ, "77"},  // no "EOT" within six reads
    };
    for (const auto& c : cases) {
        ScriptedDevice device;
        // Gives the record a known number first, 0x4D = 77. It differs from the numbers the
        // readable images give, so an expected "77" below means the old value was kept.
        device.AnswerText(
            "ree", {Image("4D00").substr(0, 62), Image("4D00").substr(62, 62), Image("4D00").substr(124) + "EOT"});
        tdUSBScanDevices();  // reads serial number 77 (0x4D)
        ASSERT_EQ(tdUSBConnectToDevice(0), TD_OK);
        device.AnswerText("ree", c.reports);
        char serial[64];
        // Filled with a visible character, so that the zero found at byte 63 must have been
        // written by the call.
        std::memset(serial, 'x', sizeof serial);
        // Leaves TD_ERR_DEVICE_NOT_FOUND as the last error, so the check below shows that the call
        // stored its own result, TD_OK included.
        tdUSBDoesDeviceExist(99);
        EXPECT_EQ(tdUSBGetSerialNumber(0, serial, sizeof serial), c.expected) << c.serial;
        EXPECT_EQ(tdUSBGetLastError(), c.expected);
        EXPECT_STREQ(serial, c.serial);
        EXPECT_EQ(serial[63], 0) << "the whole buffer is cleared first";
        tdSimUnplugDevice(device.device());
        tdUSBScanDevices();
    }
}

TEST_F(SerialNumberTest, ShortBufferIsRefusedWithoutStoringOrSending) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(300, &reader);
    char serial[49];
    std::memset(serial, 'x', sizeof serial);
    // Sets a last error that the refused call must leave alone.
    tdUSBDoesDeviceExist(99);
    EXPECT_EQ(tdUSBGetSerialNumber(id, serial, sizeof serial), TD_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_DEVICE_NOT_FOUND) << "not stored";
    EXPECT_EQ(serial[0], 'x');
    EXPECT_EQ(tdSimReaderCommandCount(reader), 0);
    EXPECT_EQ(tdUSBGetSerialNumber(id, nullptr, 0), TD_OK) << "no buffer: the record is refreshed";
    // Changed on the reader alone. The record can show 301 only if the call below asks the reader,
    // although it has no buffer to fill; a negative length does not matter when the pointer is
    // null.
    tdSimReaderSetSerialNumber(reader, 301);
    EXPECT_EQ(tdUSBGetSerialNumber(id, nullptr, -4), TD_OK);
    DeviceListEntry entry{};
    tdUSBGetDevice(id, &entry);
    EXPECT_STREQ(entry.serialNumber, "301");
}

TEST_F(SerialNumberTest, AShorterNumberLeavesNoBytesOfTheLongerOneBehind) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(1001, &reader);
    // Changed after connecting, so the library already holds the four digits of 1001 when the
    // single digit arrives.
    tdSimReaderSetSerialNumber(reader, 1);
    char serial[50];
    std::memset(serial, 'x', sizeof serial);
    ASSERT_EQ(tdUSBGetSerialNumber(id, serial, sizeof serial), TD_OK);
    EXPECT_STREQ(serial, "1");
    // Compares all 50 bytes. EXPECT_STREQ stops at the terminator and would miss "01" left behind
    // it.
    EXPECT_EQ(std::string(serial, sizeof serial), std::string("1") + std::string(49, '\0'))
        << "the digits of 1001 behind the terminator never reach the caller";
}

}  // namespace
