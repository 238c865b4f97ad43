// The virtual bus seen from both sides: the tdSim functions that stand in for
// a device, and the platform functions that the library uses to reach it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tallidor_usb_sim.h"
#include "platform/device_io.h"

namespace {

using namespace td::platform;
using Report = std::vector<uint8_t>;

// Used for both directions by Plug, and as the buffer size in Read. A test that needs other
// lengths has to plug its device itself.
constexpr int32_t kReportLength = 65;

// What a device's output handler saw.
struct HandlerLog {
    std::mutex mutex;
    std::vector<Report> reports;
    std::vector<std::thread::id> threads;
    bool echo = false;         // answer every report at once with the same bytes
    bool releaseSelf = false;  // release the device from inside the handler

    // Takes the lock itself, and the mutex is not recursive, so a caller that already holds it
    // must read reports.size() directly.
    size_t Count() {
        std::lock_guard lock(mutex);
        return reports.size();
    }
};

// The bus calls this for each report delivered to the device. The report is copied into the log
// together with the calling thread's id, so a test can check both the bytes and where the handler
// ran.
void TD_CALL RecordOutput(void* context, tdSimDevice* device, const uint8_t* report, int32_t length) {
    auto* log = static_cast<HandlerLog*>(context);
    {
        std::lock_guard lock(log->mutex);
        log->reports.emplace_back(report, report + length);
        log->threads.push_back(std::this_thread::get_id());
    }
    // Echoing comes before releasing because a released device no longer accepts input.
    if (log->echo) tdSimSendInput(device, report, length);
    if (log->releaseSelf) tdSimReleaseDevice(device);
}

// Byte 0 stays zero and the others count up from the number, wrapping at 256: Numbered(7) is 0, 8,
// 9 and so on up to 71. The length must be at least 1, since byte 0 is written unconditionally.
Report Numbered(uint8_t number, size_t length = kReportLength) {
    Report report(length, 0);
    for (size_t i = 0; i < length; ++i) report[i] = uint8_t(number + i);
    report[0] = 0;
    return report;
}

// The bus is shared by the whole process, so whatever one test leaves behind would be seen by the
// next. The fixture records what Plug and Open hand out and takes it down again; anything obtained
// by calling the bus directly must be cleaned up by the test.
class SimBus : public ::testing::Test {
  protected:
    // Handles are closed before their devices are released. The time divisor is reset too, because
    // it is global and would shorten the time-outs of later tests. The final enumeration catches
    // devices that were plugged without being recorded.
    void TearDown() override {
        for (Device* handle : handles_) CloseDevice(handle);
        for (tdSimDevice* device : devices_) tdSimReleaseDevice(device);
        tdSimSetTimeDivisor(1);
        std::vector<InterfaceInfo> left;
        EnumerateHidInterfaces(left);
        EXPECT_TRUE(left.empty()) << "a test left devices on the bus";
    }

    // Without a log the device gets no output handler at all. The friendly name and product string
    // may be null, which means that the device has none, as opposed to an empty one.
    tdSimDevice* Plug(const char* friendlyName = "Reader", const char* productString = "Tallidor",
                      HandlerLog* log = nullptr) {
        tdSimDeviceInfo info{
            0x04D8, 0xFE2B, 0x0102, kReportLength, kReportLength, friendlyName, "HID-compliant device", productString};
        tdSimDevice* device = tdSimPlugDevice(&info, log ? RecordOutput : nullptr, log);
        EXPECT_NE(device, nullptr);
        devices_.push_back(device);
        return device;
    }

    // The device is released by the test itself; the fixture must not release it again.
    void Forget(tdSimDevice* device) { std::erase(devices_, device); }

    // Returns null when the bus refuses, without failing the test, because refusals are often what
    // is being tested. Only real handles are recorded for closing.
    Device* Open(tdSimDevice* device, Access access = Access::ReadWrite) {
        Device* handle = OpenDevice(tdSimDevicePath(device), access);
        if (handle) handles_.push_back(handle);
        return handle;
    }

    // Removes the handle from the list first, so TearDown does not close it a second time.
    void Close(Device* handle) {
        std::erase(handles_, handle);
        CloseDevice(handle);
    }

    // The paths in enumeration order, so one comparison checks both which devices are listed and
    // how they are ordered.
    static std::vector<std::string> EnumeratedPaths() {
        std::vector<InterfaceInfo> found;
        EXPECT_TRUE(EnumerateHidInterfaces(found));
        std::vector<std::string> paths;
        for (const InterfaceInfo& info : found) paths.push_back(info.path);
        return paths;
    }

    // Fills the buffer with EE beforehand, so bytes that a read claims but did not write stand
    // out. Afterwards the report has the length that was read, or is empty for any result other
    // than Done, and bytesRead is not looked at in that case.
    static IoResult Read(Device* handle, Report& report, uint32_t timeoutMs, bool interruptible = false) {
        report.assign(kReportLength, 0xEE);
        size_t bytesRead = 0;
        IoResult result = ReadReport(handle, report.data(), report.size(), bytesRead, timeoutMs, interruptible);
        report.resize(result == IoResult::Done ? bytesRead : 0);
        return result;
    }

    static IoResult Write(Device* handle, const Report& report, uint32_t timeoutMs = 1000) {
        return WriteReport(handle, report.data(), report.size(), timeoutMs);
    }

  private:
    std::vector<tdSimDevice*> devices_;
    std::vector<Device*> handles_;
};

// Covers the three ways a device's listing changes: plugging appends it, unplugging hides it, and
// releasing removes it for good.
TEST_F(SimBus, EnumeratesPluggedDevicesInPlugOrderAndForgetsUnpluggedOnes) {
    tdSimDevice* first = Plug("first");
    tdSimDevice* second = Plug(nullptr);
    tdSimDevice* third = Plug("third");

    std::vector<InterfaceInfo> found;
    ASSERT_TRUE(EnumerateHidInterfaces(found));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].path, tdSimDevicePath(first));
    EXPECT_EQ(found[1].path, tdSimDevicePath(second));
    EXPECT_EQ(found[2].path, tdSimDevicePath(third));
    EXPECT_EQ(found[0].friendlyName, "first");
    EXPECT_FALSE(found[1].friendlyName.has_value());
    EXPECT_EQ(found[1].deviceDescription, "HID-compliant device");

    // An unplugged device is missing from the enumeration but still exists on the bus, so its path
    // can still be asked for at the end of the test.
    tdSimUnplugDevice(second);
    EXPECT_EQ(EnumeratedPaths(), (std::vector<std::string>{tdSimDevicePath(first), tdSimDevicePath(third)}));

    // A device plugged later goes last, and no path is ever handed out twice.
    std::string releasedPath = tdSimDevicePath(first);
    // The path was copied just above because a released device has none any more.
    tdSimReleaseDevice(first);
    Forget(first);
    tdSimDevice* fourth = Plug("fourth");
    EXPECT_EQ(EnumeratedPaths(), (std::vector<std::string>{tdSimDevicePath(third), tdSimDevicePath(fourth)}));
    EXPECT_NE(tdSimDevicePath(fourth), releasedPath);
    // Both sides would be plain char pointers here, and comparing those compares addresses.
    // Wrapping one in a string makes it a comparison of text.
    EXPECT_NE(std::string(tdSimDevicePath(fourth)), tdSimDevicePath(second));
}

// Each row prepares a newly plugged device, so holds and unplugging do not carry over between
// rows. The last two checks use paths that belong to no device on the bus.
TEST_F(SimBus, OpensOnlyAFreePluggedDevice) {
    struct Case {
        const char* name;
        void (*prepare)(tdSimDevice* device);
        bool opens;
    };
    const Case cases[] = {
        {"free", [](tdSimDevice*) {}, true},
        {"held open by another program", [](tdSimDevice* d) { tdSimHoldOpen(d, 1); }, false},
        {"held and let go again", [](tdSimDevice* d) { tdSimHoldOpen(d, 1), tdSimHoldOpen(d, 0); }, true},
        {"unplugged", [](tdSimDevice* d) { tdSimUnplugDevice(d); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdSimDevice* device = Plug();
        c.prepare(device);
        EXPECT_EQ(Open(device) != nullptr, c.opens);
    }
    EXPECT_EQ(OpenDevice("sim:hid#999999", Access::ReadWrite), nullptr);
    EXPECT_EQ(OpenDevice("", Access::ReadOnly), nullptr);
}

// The access mode makes no difference to exclusivity: even two read-only opens conflict. Closing
// the first handle is enough to free the device.
TEST_F(SimBus, OpenIsExclusiveUntilTheHandleIsClosed) {
    tdSimDevice* device = Plug();
    Device* handle = Open(device, Access::ReadOnly);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Open(device, Access::ReadOnly), nullptr);
    EXPECT_EQ(Open(device, Access::ReadWrite), nullptr);
    Close(handle);
    EXPECT_NE(Open(device, Access::ReadWrite), nullptr);
}

// Successful opens are counted separately for each mode, and closing does not lower a count.
// Attempts refused because of an open handle or a hold leave both numbers alone.
TEST_F(SimBus, CountsTheOpensThatSucceededByAccessMode) {
    tdSimDevice* device = Plug();
    const auto counts = [device] {
        return std::pair{tdSimOpenCount(device, TD_SIM_OPEN_READ_ONLY), tdSimOpenCount(device, TD_SIM_OPEN_READ_WRITE)};
    };
    EXPECT_EQ(counts(), std::pair(0, 0));
    Device* handle = Open(device, Access::ReadOnly);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Open(device, Access::ReadWrite), nullptr);
    EXPECT_EQ(counts(), std::pair(1, 0)) << "a refused open is not counted";
    Close(handle);
    // Each handle is closed before the next open, otherwise exclusivity would refuse the second
    // one and the count would stop at 1.
    Close(Open(device, Access::ReadWrite));
    Close(Open(device, Access::ReadWrite));
    EXPECT_EQ(counts(), std::pair(1, 2));
    tdSimHoldOpen(device, 1);
    EXPECT_EQ(Open(device, Access::ReadOnly), nullptr);
    EXPECT_EQ(counts(), std::pair(1, 2));

    // The answer is -1 when there is nothing to count: an unknown mode, a null device or one
    // already released. It differs from 0, which means a known device that was never opened in
    // that mode.
    EXPECT_EQ(tdSimOpenCount(device, 0), -1);
    EXPECT_EQ(tdSimOpenCount(device, 3), -1);
    EXPECT_EQ(tdSimOpenCount(nullptr, TD_SIM_OPEN_READ_ONLY), -1);
    tdSimReleaseDevice(device);
    Forget(device);
    EXPECT_EQ(tdSimOpenCount(device, TD_SIM_OPEN_READ_WRITE), -1);
}

TEST_F(SimBus, ReleasedDevicePathCannotBeOpened) {
    tdSimDevice* device = Plug();
    std::string path = tdSimDevicePath(device);
    tdSimReleaseDevice(device);
    Forget(device);
    EXPECT_EQ(OpenDevice(path, Access::ReadWrite), nullptr);
}

// The device is plugged and opened without the fixture's helpers, so the test closes and releases
// it itself. The input length 9 and output length 33 differ so that swapping them would be
// noticed.
TEST_F(SimBus, ReportsTheDevicesAttributesAndReportLengths) {
    tdSimDeviceInfo info{0x1234, 0xABCD, 0x0203, 9, 33, nullptr, nullptr, nullptr};
    tdSimDevice* device = tdSimPlugDevice(&info, nullptr, nullptr);
    ASSERT_NE(device, nullptr);
    Device* handle = OpenDevice(tdSimDevicePath(device), Access::ReadOnly);
    ASSERT_NE(handle, nullptr);
    HidAttributes attributes;
    ASSERT_TRUE(GetAttributes(handle, attributes));
    EXPECT_EQ(attributes.vendorId, 0x1234);
    EXPECT_EQ(attributes.productId, 0xABCD);
    EXPECT_EQ(attributes.versionNumber, 0x0203);
    int32_t input = 0, output = 0;
    ASSERT_TRUE(GetReportLengths(handle, input, output));
    EXPECT_EQ(input, 9);
    EXPECT_EQ(output, 33);
    std::u16string text;
    // A missing product string makes the call fail, whereas an empty one succeeds and yields just
    // the terminator.
    EXPECT_FALSE(GetProductString(handle, text, 256)) << "the device has no product string";
    CloseDevice(handle);
    tdSimReleaseDevice(device);
}

// The limit is in bytes, with two for each UTF-16 unit, and includes the terminator. With 6 bytes
// there are three units: "a" and the terminator fit, but the two-unit pair after "a" does not, so
// it is dropped instead of being cut in half.
TEST_F(SimBus, ConvertsTheProductStringToTerminatedUtf16WithinTheLimit) {
    struct Case {
        const char* utf8;
        size_t maxBytes;
        std::u16string expected;
    };
    // Some literals are split because a hex escape takes every hex digit that follows, so "\xFF"
    // directly before "b" would be read as a longer number. In the malformed text the stray byte
    // and the unfinished sequence at the end each become one U+FFFD.
    const Case cases[] = {
        {"Tallidor USB", 256, u"Tallidor USB"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC",
         256, u"Gr\u00FC\u00DFe \u20AC"},
        {"key \xF0\x9F\x94\x91", 256, u"key \U0001F511"},
        {"", 256, u""},
        {"abcdef", 8, u"abc"},           // four units: three characters and the terminator
        {"abcdef", 9, u"abc"},           // an odd byte holds no unit
        {"a\xF0\x9F\x94\x91", 6, u"a"},  // a pair that does not fit whole is left out whole
        {"a\xFF"
         "b\xC3",
         256, u"a\uFFFDb\uFFFD"},
        {"\xED\xA0\x80", 256, u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is not a character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        SCOPED_TRACE(c.maxBytes);
        tdSimDevice* device = Plug("Reader", c.utf8);
        Device* handle = Open(device);
        ASSERT_NE(handle, nullptr);
        // Starts with other text to show that the call replaces the string's contents instead of
        // appending.
        std::u16string text = u"old";
        ASSERT_TRUE(GetProductString(handle, text, c.maxBytes));
        // The terminator is part of the string's size, so it has to be added to the expected
        // value.
        EXPECT_EQ(text, c.expected + u'\0');
    }
    Device* handle = Open(Plug("Reader", "x"));
    std::u16string text;
    EXPECT_FALSE(GetProductString(handle, text, 1)) << "not even the terminator fits";
}

// The handler runs inside the write call and on the same thread. When the write reports Done the
// log is therefore already filled, and no waiting is needed before looking at it.
TEST_F(SimBus, WriteHandsTheExactReportToTheHandlerOnTheWritingThreadBeforeItCompletes) {
    HandlerLog log;
    Device* handle = Open(Plug("Reader", "Tallidor", &log));
    ASSERT_NE(handle, nullptr);
    Report report = Numbered(7);
    ASSERT_EQ(Write(handle, report), IoResult::Done);
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.reports.size(), 1u);
    EXPECT_EQ(log.reports[0], report);
    EXPECT_EQ(log.threads[0], std::this_thread::get_id());
}

// The handler sends input while the write is still in progress, so the bus must not hold a
// non-recursive lock across the handler that sending needs; that would hang here. The answer is
// then already queued when the read starts.
TEST_F(SimBus, HandlerMayAnswerAtOnceAndTheAnswerIsRead) {
    HandlerLog log;
    log.echo = true;
    Device* handle = Open(Plug("Reader", "Tallidor", &log));
    ASSERT_NE(handle, nullptr);
    for (uint8_t n = 1; n <= 3; ++n) {
        Report sent = Numbered(n);
        ASSERT_EQ(Write(handle, sent), IoResult::Done);
        Report answer;
        ASSERT_EQ(Read(handle, answer, 1000), IoResult::Done);
        EXPECT_EQ(answer, sent);
    }
}

// A write must have exactly the device's output length: 64 and 66 bytes are both refused for a
// length of 65. The count at the end shows that refused writes never reach the handler.
TEST_F(SimBus, RefusesWritesThatAreNotOneWholeReportOnAWritableHandle) {
    HandlerLog log;
    tdSimDevice* device = Plug("Reader", "Tallidor", &log);
    Device* readOnly = Open(device, Access::ReadOnly);
    ASSERT_NE(readOnly, nullptr);
    EXPECT_EQ(Write(readOnly, Numbered(1)), IoResult::Failed);
    // Opens are exclusive, so the read-only handle has to go before the writable one can be had.
    Close(readOnly);
    Device* handle = Open(device);
    EXPECT_EQ(Write(handle, Numbered(1, kReportLength - 1)), IoResult::Failed);
    EXPECT_EQ(Write(handle, Numbered(1, kReportLength + 1)), IoResult::Failed);
    EXPECT_EQ(log.Count(), 0u);
}

// Reports are never merged or padded: six of different lengths come back one per read. The first
// four are taken with a zero time-out, which suffices when a report is already queued.
TEST_F(SimBus, InputReportsAreReadOneEachInTheOrderSent) {
    tdSimDevice* device = Plug();
    Device* handle = Open(device);
    ASSERT_NE(handle, nullptr);
    std::vector<Report> sent;
    for (uint8_t n = 0; n < 6; ++n) {
        // The lengths are 1, 13, 25, 37, 49 and 61, so two reports joined or cut would show in the
        // size as well as the bytes.
        sent.push_back(Numbered(n * 10, 1 + n * 12));  // lengths 1 to 61
        ASSERT_EQ(tdSimSendInput(device, sent.back().data(), int32_t(sent.back().size())), 0);
    }
    for (size_t i = 0; i < 4; ++i) {
        Report got;
        ASSERT_EQ(Read(handle, got, 0), IoResult::Done);
        EXPECT_EQ(got, sent[i]);
    }
    Report waiting(kReportLength, 0);
    ASSERT_TRUE(TakeWaitingReport(handle, waiting.data(), waiting.size()));
    // TakeWaitingReport gives no length back, so just the 49 bytes of the fifth report are
    // compared.
    EXPECT_TRUE(std::equal(sent[4].begin(), sent[4].end(), waiting.begin()));
    Report last;
    ASSERT_EQ(Read(handle, last, 1000), IoResult::Done);
    EXPECT_EQ(last, sent[5]);
    EXPECT_FALSE(TakeWaitingReport(handle, waiting.data(), waiting.size()));
    EXPECT_EQ(Read(handle, last, 0), IoResult::TimedOut);
}

// Calls ReadReport directly because the Read helper always offers a full-size buffer. With 8 bytes
// of room the read still succeeds and reports 8, holding the beginning of the report.
TEST_F(SimBus, ReadIntoAShortBufferTakesWhatFits) {
    tdSimDevice* device = Plug();
    Device* handle = Open(device);
    Report sent = Numbered(3);
    ASSERT_EQ(tdSimSendInput(device, sent.data(), int32_t(sent.size())), 0);
    uint8_t buffer[8] = {};
    size_t bytesRead = 0;
    ASSERT_EQ(ReadReport(handle, buffer, sizeof buffer, bytesRead, 0, false), IoResult::Done);
    EXPECT_EQ(bytesRead, sizeof buffer);
    EXPECT_TRUE(std::equal(buffer, buffer + sizeof buffer, sent.begin()));
}

// Refusals are negative results. The limit itself is allowed: 65 bytes pass and 66 do not.
TEST_F(SimBus, SendInputRefusesBadLengthsAndMissingOrUnpluggedDevices) {
    tdSimDevice* device = Plug();
    Report tooLong(kReportLength + 1, 1);
    EXPECT_LT(tdSimSendInput(device, tooLong.data(), kReportLength + 1), 0);
    EXPECT_LT(tdSimSendInput(device, tooLong.data(), -1), 0);
    EXPECT_LT(tdSimSendInput(nullptr, tooLong.data(), 1), 0);
    EXPECT_EQ(tdSimSendInput(device, tooLong.data(), kReportLength), 0);

    Device* handle = Open(device);
    Report got;
    ASSERT_EQ(Read(handle, got, 0), IoResult::Done);
    EXPECT_EQ(got.size(), size_t(kReportLength));
    // Just the one accepted report was queued, so a second read finds nothing.
    EXPECT_EQ(Read(handle, got, 0), IoResult::TimedOut) << "a refused report must not be queued";

    tdSimUnplugDevice(device);
    EXPECT_LT(tdSimSendInput(device, tooLong.data(), 1), 0);
}

// The first read gives up, and it must not leave a request behind that swallows the next report.
// With the divisor at 100 the 500 ms wait takes about 5 ms.
TEST_F(SimBus, ReportArrivingAfterATimeOutWaitsForTheNextRead) {
    tdSimSetTimeDivisor(100);
    tdSimDevice* device = Plug();
    Device* handle = Open(device);
    Report got;
    ASSERT_EQ(Read(handle, got, 500), IoResult::TimedOut);
    Report late = Numbered(9);
    ASSERT_EQ(tdSimSendInput(device, late.data(), int32_t(late.size())), 0);
    ASSERT_EQ(Read(handle, got, 500), IoResult::Done);
    EXPECT_EQ(got, late);
}

// Divided by 10000, each wait of 300000 ms lasts 30 ms. Both kinds of read, a write and the
// platform's Sleep are covered, since each has to apply the divisor.
TEST_F(SimBus, TimeDivisorShortensTimeOutsAndSleeps) {
    // Undivided, each of these would outlast the test's own time limit.
    tdSimSetTimeDivisor(10000);
    tdSimDevice* device = Plug();
    // Without the stall the write would complete at once and its time-out would never be used.
    tdSimStallWrites(device, 1);
    Device* handle = Open(device);
    Report got;
    EXPECT_EQ(Read(handle, got, 300000), IoResult::TimedOut);
    EXPECT_EQ(Read(handle, got, 300000, true), IoResult::TimedOut);
    EXPECT_EQ(Write(handle, Numbered(1), 300000), IoResult::TimedOut);
    Sleep(300000);
}

// The read waits without limit, so only the wake can end it. A wake that comes before the read has
// started is kept for it, which is why the outcome does not depend on the pause below.
TEST_F(SimBus, WakeEndsABlockedInterruptibleRead) {
    Device* handle = Open(Plug());
    // Starts with a value that the test does not expect, so the thread must really have stored its
    // result. It is read after the join, which makes the plain variable sufficient.
    IoResult result = IoResult::Failed;
    std::thread reader([&] {
        Report got;
        result = Read(handle, got, kWaitForever, true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // usually blocked by now; either way it must end
    WakeRead(handle);
    reader.join();
    EXPECT_EQ(result, IoResult::Interrupted);
}

// A wake is a remembered signal for interruptible reads. Plain reads neither react to it nor use
// it up, and one interruptible read consumes it.
TEST_F(SimBus, WakeIsKeptForTheNextInterruptibleReadAndUsedUpByIt) {
    tdSimSetTimeDivisor(100);
    tdSimDevice* device = Plug();
    Device* handle = Open(device);
    Report report = Numbered(5);
    Report got;

    WakeRead(handle);
    ASSERT_EQ(tdSimSendInput(device, report.data(), int32_t(report.size())), 0);
    EXPECT_EQ(Read(handle, got, 0), IoResult::Done) << "a plain read ignores the wake";
    EXPECT_EQ(got, report);
    EXPECT_EQ(Read(handle, got, 100), IoResult::TimedOut);
    // Waiting forever is deliberate: had one of the plain reads taken the wake, this call would
    // not return.
    EXPECT_EQ(Read(handle, got, kWaitForever, true), IoResult::Interrupted) << "the wake was kept";
    EXPECT_EQ(Read(handle, got, 100, true), IoResult::TimedOut) << "the wake was used up";

    // A wake goes before a report that is waiting; the report stays for the next read.
    ASSERT_EQ(tdSimSendInput(device, report.data(), int32_t(report.size())), 0);
    WakeRead(handle);
    // The report was queued before the wake, yet the wake is delivered first. The next read gets
    // the report, so being interrupted loses no data.
    EXPECT_EQ(Read(handle, got, 100, true), IoResult::Interrupted);
    EXPECT_EQ(Read(handle, got, 100, true), IoResult::Done);
    EXPECT_EQ(got, report);
}

// The blocked read is not interruptible, so it is the unplugging itself that ends it. From then on
// transfers fail immediately with NotConnected, even those allowed to wait forever, and the open
// handle remains usable for asking.
TEST_F(SimBus, UnplugEndsABlockedReadAndFailsEveryLaterTransfer) {
    tdSimDevice* device = Plug();
    Device* handle = Open(device);
    IoResult result = IoResult::Failed;
    std::thread reader([&] {
        Report got;
        result = Read(handle, got, kWaitForever, false);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Report queued = Numbered(1);
    tdSimUnplugDevice(device);
    reader.join();
    EXPECT_EQ(result, IoResult::NotConnected);

    Report got;
    EXPECT_EQ(Read(handle, got, 0), IoResult::NotConnected);
    EXPECT_EQ(Read(handle, got, kWaitForever, true), IoResult::NotConnected);
    EXPECT_EQ(Write(handle, queued), IoResult::NotConnected);
    EXPECT_FALSE(TakeWaitingReport(handle, got.data(), got.size()));
    EXPECT_TRUE(EnumeratedPaths().empty());
}

// Queued input is discarded with the device. A reader learns of the disconnection at once instead
// of first receiving reports from a device that is gone.
TEST_F(SimBus, UnplugDropsReportsThatWereWaiting) {
    tdSimDevice* device = Plug();
    Device* handle = Open(device);
    Report report = Numbered(1);
    ASSERT_EQ(tdSimSendInput(device, report.data(), int32_t(report.size())), 0);
    tdSimUnplugDevice(device);
    Report got(kReportLength);
    EXPECT_FALSE(TakeWaitingReport(handle, got.data(), got.size()));
    EXPECT_EQ(Read(handle, got, 0), IoResult::NotConnected);
}

// A write that timed out must not be delivered late when the stall is lifted. The log therefore
// holds just the second report. The 1000 ms time-out lasts about 10 ms here.
TEST_F(SimBus, StalledWriteTimesOutUndeliveredAndLaterWritesGoThroughOnceItIsLifted) {
    tdSimSetTimeDivisor(100);
    HandlerLog log;
    tdSimDevice* device = Plug("Reader", "Tallidor", &log);
    Device* handle = Open(device);
    tdSimStallWrites(device, 1);
    EXPECT_EQ(Write(handle, Numbered(1), 1000), IoResult::TimedOut);
    EXPECT_EQ(log.Count(), 0u) << "a cancelled write never reaches the device";
    tdSimStallWrites(device, 0);
    EXPECT_EQ(Write(handle, Numbered(2), 1000), IoResult::Done);
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.reports.size(), 1u);
    EXPECT_EQ(log.reports[0], Numbered(2));
}

// The write has no time limit, so unplugging is the only thing that can release the thread; a
// stall that ignored it would block the join.
TEST_F(SimBus, UnplugEndsAStalledWriteWithNotConnected) {
    tdSimDevice* device = Plug();
    Device* handle = Open(device);
    tdSimStallWrites(device, 1);
    IoResult result = IoResult::Failed;
    std::thread writer([&] { result = Write(handle, Numbered(1), kWaitForever); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tdSimUnplugDevice(device);
    writer.join();
    EXPECT_EQ(result, IoResult::NotConnected);
}

// The handle outlives the device here. It keeps answering with NotConnected or false, and still
// has to be closed, which TearDown does. The pointer to the released device serves merely as a
// name that the bus no longer knows.
TEST_F(SimBus, ReleasingADeviceWhileAHandleIsOpenLeavesTheHandleSafeToUse) {
    tdSimDevice* device = Plug();
    Device* handle = Open(device);
    ASSERT_NE(handle, nullptr);
    tdSimReleaseDevice(device);
    Forget(device);

    Report got;
    EXPECT_EQ(Read(handle, got, 0), IoResult::NotConnected);
    EXPECT_EQ(Write(handle, Numbered(1)), IoResult::NotConnected);
    EXPECT_FALSE(TakeWaitingReport(handle, got.data(), got.size()));
    HidAttributes attributes;
    EXPECT_FALSE(GetAttributes(handle, attributes));
    WakeRead(handle);
    // The released device is unknown to the bus's functions, not a dangling object.
    EXPECT_LT(tdSimSendInput(device, got.data(), 0), 0);
    EXPECT_EQ(tdSimDevicePath(device), nullptr);
    // These calls return nothing to check; they must simply have no effect on a device that is
    // already released, including the second release.
    tdSimUnplugDevice(device);
    tdSimHoldOpen(device, 1);
    tdSimReleaseDevice(device);
}

// The bus has to cope with the device disappearing while its own handler is running. The first
// write still counts as delivered, and the second finds no device.
TEST_F(SimBus, HandlerMayReleaseItsOwnDeviceDuringTheWrite) {
    HandlerLog log;
    log.releaseSelf = true;
    tdSimDevice* device = Plug("Reader", "Tallidor", &log);
    // Done before the write, because the handler is what releases the device. Forget merely takes
    // it off the fixture's list, so it can still be opened.
    Forget(device);
    Device* handle = Open(device);
    EXPECT_EQ(Write(handle, Numbered(1)), IoResult::Done) << "the report was delivered before the device went";
    EXPECT_EQ(Write(handle, Numbered(2)), IoResult::NotConnected);
    EXPECT_EQ(log.Count(), 1u);
}

// Four threads send 300 reports each to one device while the test reads all 1200. Order is
// required within one sender only; how the senders interleave is left open.
TEST_F(SimBus, ReportsFromManyThreadsArriveWholeAndInEachSendersOrder) {
    constexpr int kSenders = 4;
    constexpr int kEach = 300;
    tdSimDevice* device = Plug();
    Device* handle = Open(device);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([device, s] {
            for (int i = 0; i < kEach; ++i) {
                // The third byte is the running number modulo 256, so report 299 carries 43. The
                // receiving side casts its counter in the same way before comparing.
                uint8_t report[3] = {0, uint8_t(s), uint8_t(i)};
                // Tries again until the report is accepted, so the total that the reader waits for
                // is certain to arrive.
                while (tdSimSendInput(device, report, 3) != 0) {}
            }
        });
    }
    std::vector<int> next(kSenders, 0);
    for (int received = 0; received < kSenders * kEach; ++received) {
        Report got;
        // Alternates between interruptible and plain reads, so both ways of waiting are exercised
        // against the same queue.
        ASSERT_EQ(Read(handle, got, kWaitForever, received % 2 == 0), IoResult::Done);
        ASSERT_EQ(got.size(), 3u);
        const int sender = got[1];
        ASSERT_LT(sender, kSenders);
        EXPECT_EQ(got[2], uint8_t(next[sender]++));
    }
    for (std::thread& sender : senders) sender.join();
    for (int count : next) EXPECT_EQ(count, kEach);
}

// The answers come from the echoing handler, on the writing thread. The second thread keeps
// plugging, listing, stalling and releasing other devices, which puts pressure on the state that
// the bus shares between devices.
TEST_F(SimBus, WritesAnsweredFromAnotherThreadWhileTheBusChanges) {
    HandlerLog log;
    log.echo = true;
    tdSimDevice* device = Plug("Reader", "Tallidor", &log);
    Device* handle = Open(device);
    std::atomic<bool> done{false};
    // Other devices come and go meanwhile; the reader's traffic must not notice.
    std::thread churn([&] {
        tdSimDeviceInfo info{1, 2, 3, 8, 8, "other", nullptr, nullptr};
        while (!done) {
            tdSimDevice* other = tdSimPlugDevice(&info, nullptr, nullptr);
            std::vector<InterfaceInfo> found;
            EnumerateHidInterfaces(found);
            // A stall belongs to one device, so this must not hold up the writes to the reader.
            tdSimStallWrites(other, 1);
            // Released right away within the loop, because the fixture does not know about these
            // devices.
            tdSimReleaseDevice(other);
        }
    });
    for (uint8_t n = 0; n < 200; ++n) {
        Report sent = Numbered(n);
        ASSERT_EQ(Write(handle, sent), IoResult::Done);
        Report got;
        ASSERT_EQ(Read(handle, got, kWaitForever), IoResult::Done);
        ASSERT_EQ(got, sent);
    }
    // The other thread loops until it sees this flag, so it must be set before the join.
    done = true;
    churn.join();
}

}  // namespace
