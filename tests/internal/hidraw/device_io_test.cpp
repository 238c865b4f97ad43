// Transfers on an open device. A SOCK_SEQPACKET socket pair carries one
// report per message as a hidraw node does; its far end plays the device.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sysfs_tree.h"
#include "platform/hidraw/hidraw_device.h"
#include "platform/device_io.h"
#include "platform/system.h"

namespace td::hidraw {
namespace {

using platform::IoCall;
using platform::IoResult;
using testing::HidNode;
using testing::kNumberedReaderDescriptor;
using testing::kReaderDescriptor;
using testing::SysfsTree;

// Runs the platform's read, write, take, wake and open calls against things a test can control.
// For transfers the fixture hands one end of a socket pair to the device and keeps the other in
// peer_, through which a test sends reports, receives writes or unplugs by closing. The descriptor
// in the fixture's sysfs tree decides whether reports count as numbered. The tests of exclusive
// opening use a plain temporary file instead, and a forked child as the second process.
constexpr size_t kReport = 65;
// For waits that are expected to run out. Reads that expect data get 1000 ms or no limit, so a
// slow machine does not fail them.
constexpr uint32_t kShortWaitMs = 20;

class DeviceIo : public ::testing::Test {
  protected:
    void Open(const std::vector<uint8_t>& descriptor) {
        // Writing to a socket whose far end is closed raises SIGPIPE, which by default ends the
        // whole test process.
        std::signal(SIGPIPE, SIG_IGN);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        // Stored before the later checks, so that TearDown closes this end even if one of them
        // leaves Open early.
        peer_ = pair[1];
        const auto nodeDir = tree_.Add(HidNode{.descriptor = descriptor});
        // From here pair[0] belongs to the device; the fixture closes only its own end.
        device_ = AdoptDescriptor(pair[0], nodeDir.string());
        ASSERT_NE(device_, nullptr);
    }
    // Called from SetUp and not from a constructor, so an override in a derived fixture takes
    // effect.
    virtual std::vector<uint8_t> Descriptor() const { return kReaderDescriptor; }
    void SetUp() override { Open(Descriptor()); }
    void TearDown() override {
        platform::CloseDevice(device_);
        ClosePeer();
    }
    void ClosePeer() {
        if (peer_ >= 0) {
            ::close(peer_);
            // TearDown calls ClosePeer again after tests that unplug. Without the reset it would
            // close the same number twice, perhaps one that has been given out anew.
            peer_ = -1;
        }
    }

    // The device sends one report of `size` bytes: 1, 2, 3, ...
    void DeviceSends(size_t size) {
        // Byte i holds i + 1, so a report starts with 1 and a shift by one place shows in the
        // values. The sizes used stay below 256, where the values would wrap to 0.
        std::vector<uint8_t> report(size);
        for (size_t i = 0; i < size; ++i) {
            report[i] = static_cast<uint8_t>(i + 1);
        }
        ASSERT_EQ(::send(peer_, report.data(), report.size(), 0), static_cast<ssize_t>(size));
    }

    IoResult Read(std::array<uint8_t, kReport>& buffer, size_t& bytesRead, uint32_t timeoutMs, bool interruptible) {
        // Filled with a non-zero pattern, so zeros found after a read were put there by the read
        // and are not left over.
        buffer.fill(0xAA);
        return platform::ReadReport(device_, buffer.data(), buffer.size(), bytesRead, timeoutMs, interruptible);
    }

    SysfsTree tree_;
    platform::Device* device_ = nullptr;
    int peer_ = -1;
};

struct ReportCase {
    std::string name;
    bool numbered;
    size_t sent;            // bytes the device sends
    size_t expectedRead;    // bytes the core is told
    // Tells a shifted report from an unshifted one: the device's first byte, 1, moves to place 1
    // when a 0 is put in front; otherwise place 1 holds its second byte, 2.
    uint8_t expectedByte1;  // what byte 1 holds
};

// Found by GoogleTest through the argument's type; a failure then shows the case's name instead of
// raw bytes.
void PrintTo(const ReportCase& c, std::ostream* out) {
    *out << c.name;
}

class ReportIds : public DeviceIo, public ::testing::WithParamInterface<ReportCase> {
  protected:
    std::vector<uint8_t> Descriptor() const override {
        return GetParam().numbered ? kNumberedReaderDescriptor : kReaderDescriptor;
    }
};

// Without numbered reports the device's 64 bytes come behind a 0 so that the
// core sees a 65-byte report; numbered reports come as they are. Short
// reports are padded with zeros, long ones cut.
TEST_P(ReportIds, TheCoreSeesTheReportIdInByteZero) {
    // UnnumberedShort, traced: the device sends 10 bytes, a 0 goes in front, so 11 are reported;
    // buffer[10] holds 10, and places 11 to 64 must be 0 instead of 0xAA. UnnumberedLong sends
    // 100, of which the first 64 fit behind the 0.
    const ReportCase& c = GetParam();
    DeviceSends(c.sent);
    std::array<uint8_t, kReport> buffer;
    size_t bytesRead = 0;
    ASSERT_EQ(Read(buffer, bytesRead, 1000, false), IoResult::Done);
    EXPECT_EQ(bytesRead, c.expectedRead);
    // The 1 expected for a numbered report is simply the first byte that DeviceSends produces,
    // which here serves as the report ID.
    EXPECT_EQ(buffer[0], c.numbered ? 1 : 0);
    EXPECT_EQ(buffer[1], c.expectedByte1);
    for (size_t i = bytesRead; i < kReport; ++i) {
        EXPECT_EQ(buffer[i], 0) << "byte " << i;
    }
    // In a full buffer the last place shows where the cut fell: unnumbered, buffer[64] is the 64th
    // byte sent, so 64; numbered, it is the 65th, so 65.
    if (bytesRead == kReport) {
        EXPECT_EQ(buffer[kReport - 1], c.numbered ? kReport : kReport - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReportIds,
                         ::testing::Values(ReportCase{"Unnumbered", false, 64, 65, 1},
                                           ReportCase{"UnnumberedShort", false, 10, 11, 1},
                                           ReportCase{"UnnumberedLong", false, 100, 65, 1},
                                           ReportCase{"Numbered", true, 65, 65, 2},
                                           ReportCase{"NumberedShort", true, 3, 3, 2}),
                         [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

TEST_F(DeviceIo, AWriteGoesOutAsOneMessageWithItsReportIdByte) {
    std::array<uint8_t, kReport> report{};
    report[1] = 1;
    report[2] = 3;
    report[3] = 'k';
    ASSERT_EQ(platform::WriteReport(device_, report.data(), report.size(), 1000), IoResult::Done);
    // Larger than a report, so that a message with extra bytes would give a count above 65 instead
    // of being cut to a matching one.
    std::array<uint8_t, 128> received{};
    ASSERT_EQ(::recv(peer_, received.data(), received.size(), 0), static_cast<ssize_t>(kReport));
    EXPECT_EQ(received[0], 0);
    EXPECT_EQ(received[3], 'k');
}

TEST_F(DeviceIo, AReadThatTimesOutLeavesTheLaterReportForTheNextRead) {
    std::array<uint8_t, kReport> buffer;
    // Starts at a value no read here gives, to show that a time-out sets the count to 0 and does
    // not leave it alone.
    size_t bytesRead = 7;
    EXPECT_EQ(Read(buffer, bytesRead, kShortWaitMs, false), IoResult::TimedOut);
    EXPECT_EQ(bytesRead, 0u);
    DeviceSends(64);
    EXPECT_EQ(Read(buffer, bytesRead, 1000, false), IoResult::Done);
    EXPECT_EQ(bytesRead, kReport);
}

TEST_F(DeviceIo, TakeWaitingReportNeverBlocks) {
    std::array<uint8_t, kReport> buffer{};
    EXPECT_FALSE(platform::TakeWaitingReport(device_, buffer.data(), buffer.size()));
    // Two reports are queued to show that a call takes just one: two takes succeed and the next
    // finds nothing.
    DeviceSends(64);
    DeviceSends(64);
    EXPECT_TRUE(platform::TakeWaitingReport(device_, buffer.data(), buffer.size()));
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 1);
    EXPECT_TRUE(platform::TakeWaitingReport(device_, buffer.data(), buffer.size()));
    EXPECT_FALSE(platform::TakeWaitingReport(device_, buffer.data(), buffer.size()));
}

// A wake given before the read starts is kept for it, and used up by it.
TEST_F(DeviceIo, AWakeBeforeTheReadEndsTheNextInterruptibleReadOnly) {
    std::array<uint8_t, kReport> buffer;
    size_t bytesRead = 0;
    platform::WakeRead(device_);
    // Wakes do not add up: two before the read give one Interrupted, and the interruptible read
    // after that times out.
    platform::WakeRead(device_);
    // A read that is not interruptible does not see it, nor use it up.
    EXPECT_EQ(Read(buffer, bytesRead, kShortWaitMs, false), IoResult::TimedOut);
    // Without a time limit only the stored wake can end this read; were the wake lost, the test
    // would hang here.
    EXPECT_EQ(Read(buffer, bytesRead, platform::kWaitForever, true), IoResult::Interrupted);
    EXPECT_EQ(Read(buffer, bytesRead, kShortWaitMs, true), IoResult::TimedOut);
}

TEST_F(DeviceIo, AWakeWinsOverAWaitingReportWhichStaysForTheNextRead) {
    DeviceSends(64);
    platform::WakeRead(device_);
    std::array<uint8_t, kReport> buffer;
    size_t bytesRead = 0;
    // Both the wake and the report are ready before this read starts, so the result shows which is
    // looked at first. The next read, also without a limit, can return only because the report was
    // left in the queue.
    EXPECT_EQ(Read(buffer, bytesRead, platform::kWaitForever, true), IoResult::Interrupted);
    EXPECT_EQ(Read(buffer, bytesRead, platform::kWaitForever, true), IoResult::Done);
    EXPECT_EQ(buffer[1], 1);
}

TEST_F(DeviceIo, ABlockedReadIsWokenFromAnotherThread) {
    // Set to a value that the test does not expect, so a thread that never stored its result
    // cannot pass.
    IoResult result = IoResult::Failed;
    std::thread reader([&] {
        std::array<uint8_t, kReport> buffer;
        size_t bytesRead = 0;
        result = platform::ReadReport(device_, buffer.data(), buffer.size(), bytesRead, platform::kWaitForever, true);
    });
    // Nothing waits for the reader to be blocked. The wake may come before its read starts or
    // during it; both end in Interrupted because an early wake is kept.
    platform::WakeRead(device_);
    // The join orders the reader's plain write to `result` before the check below.
    reader.join();
    EXPECT_EQ(result, IoResult::Interrupted);
}

// Each signal interrupts the wait, which goes on with the time that is left:
// a read ends by its time-out even while signals keep coming.
TEST_F(DeviceIo, ASignalledReadStillEndsByItsTimeOut) {
    struct sigaction action {};
    // An empty handler is enough: the signal has to interrupt the system call, while the default
    // action of SIGUSR1 would end the process.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);  // no SA_RESTART: every signal ends the wait early
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> done{false};
    IoResult result = IoResult::Failed;
    std::thread reader([&] {
        std::array<uint8_t, kReport> buffer;
        size_t bytesRead = 0;
        result = platform::ReadReport(device_, buffer.data(), buffer.size(), bytesRead, 200, false);
        done = true;
    });
    // Signals for far longer than the time-out: a wait that started afresh
    // after each of them would last as long as they come.
    for (int i = 0; i < 500 && !done; ++i) {
        ::pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Taken before the join: after it `done` is true in either case, since the read would also
    // time out once the signals stop.
    const bool endedWhileSignalled = done;
    // Joined before the old handler comes back, so a late signal cannot meet the default action
    // while the reader still runs.
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(endedWhileSignalled);
    EXPECT_EQ(result, IoResult::TimedOut);
}

// The device going away while a read waits ends the read as unplugged.
TEST_F(DeviceIo, UnpluggingDuringAReadEndsItAsNotConnected) {
    IoResult blocked = IoResult::Done;
    std::thread reader([&] {
        std::array<uint8_t, kReport> buffer;
        size_t bytesRead = 0;
        blocked = platform::ReadReport(device_, buffer.data(), buffer.size(), bytesRead, platform::kWaitForever, true);
    });
    // May happen before the reader has entered its read or while it is blocked; the expected
    // result is the same for both.
    ClosePeer();
    reader.join();
    EXPECT_EQ(blocked, IoResult::NotConnected);
}

// What the device sent before it went is still delivered, then every read
// fails as unplugged and nothing is waiting any more.
TEST_F(DeviceIo, ReportsSentBeforeAnUnplugComeFirst) {
    DeviceSends(64);
    // Closing one end leaves messages already sent in the other end's queue, which is what lets
    // the first read below succeed.
    ClosePeer();
    std::array<uint8_t, kReport> buffer;
    size_t bytesRead = 0;
    EXPECT_EQ(Read(buffer, bytesRead, 1000, false), IoResult::Done);
    // After the queue is empty the end shows at once, whatever the time-out: a read without a
    // limit returns, and one with 0 gives NotConnected, not TimedOut.
    EXPECT_EQ(Read(buffer, bytesRead, platform::kWaitForever, false), IoResult::NotConnected);
    EXPECT_EQ(Read(buffer, bytesRead, 0, true), IoResult::NotConnected);
    EXPECT_FALSE(platform::TakeWaitingReport(device_, buffer.data(), buffer.size()));
}

// A device that takes no more reports makes the write time out; once it
// takes one again, writes go through.
TEST_F(DeviceIo, AWriteThatCannotGoOutTimesOut) {
    std::array<uint8_t, kReport> report{};
    int sent = 0;
    // With a time-out of 0 the writes go on until one finds no room. The count is only a bound, so
    // that a socket that never fills fails the test instead of looping for good.
    while (platform::WriteReport(device_, report.data(), report.size(), 0) == IoResult::Done) {
        ASSERT_LT(++sent, 100000) << "the socket never filled";
    }
    EXPECT_EQ(platform::WriteReport(device_, report.data(), report.size(), kShortWaitMs), IoResult::TimedOut);
    std::array<uint8_t, 128> received{};
    // Taking a single message from the far end must free enough room for the next write.
    ASSERT_GT(::recv(peer_, received.data(), received.size(), 0), 0);
    EXPECT_EQ(platform::WriteReport(device_, report.data(), report.size(), 1000), IoResult::Done);
}

// ---- What a failed call leaves for the diagnostics ------------------------

TEST_F(DeviceIo, AFailedReadIsNotedAndATakeOfNothingIsNot) {
    std::array<uint8_t, kReport> buffer{};
    // Clears the record first, so that the None below speaks of this take and not of an earlier
    // failure.
    platform::SetIoFailure({});
    EXPECT_FALSE(platform::TakeWaitingReport(device_, buffer.data(), buffer.size()));
    EXPECT_EQ(platform::LastIoFailure().call, IoCall::None) << "nothing waiting is no failure";

    size_t bytesRead = 0;
    EXPECT_EQ(Read(buffer, bytesRead, kShortWaitMs, false), IoResult::TimedOut);
    EXPECT_EQ(platform::LastIoFailure().call, IoCall::Read);
    EXPECT_STREQ(platform::LastIoFailure().detail, "timed out");
    // A time-out is the call's own finding, not an error from the system, so the code is 0 and the
    // text carries the reason.
    EXPECT_EQ(platform::LastIoFailure().systemError, 0);

    ClosePeer();
    EXPECT_EQ(Read(buffer, bytesRead, 1000, false), IoResult::NotConnected);
    EXPECT_EQ(platform::LastIoFailure().call, IoCall::Read);
    EXPECT_NE(platform::LastIoFailure().detail, nullptr);
}

// ---- Opening -------------------------------------------------------------

class ExclusiveOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "td-node-XXXXXX").string();
        // mkstemp writes the chosen name over the X's, so it needs the string's own buffer;
        // afterwards `pattern` is the real path. The descriptor is closed at once because the
        // tests do their own opening and need only the file.
        const int fd = ::mkstemp(pattern.data());
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = pattern;
    }
    void TearDown() override { ::unlink(path_.c_str()); }
    std::string path_;
};

TEST_F(ExclusiveOpen, ASecondOpenInTheSameProcessIsRefusedUntilTheFirstCloses) {
    platform::Device* first = platform::OpenDevice(path_, platform::Access::ReadWrite);
    ASSERT_NE(first, nullptr);
    // Asking for less access does not help: a read-only open is refused while the read-write one
    // is held.
    EXPECT_EQ(platform::OpenDevice(path_, platform::Access::ReadOnly), nullptr);
    platform::CloseDevice(first);
    platform::Device* again = platform::OpenDevice(path_, platform::Access::ReadOnly);
    EXPECT_NE(again, nullptr);
    platform::CloseDevice(again);
}

TEST_F(ExclusiveOpen, AnotherProcessHoldingTheDeviceKeepsItFromBeingOpened) {
    // Two pipes keep the processes in step: `opened` carries the child's one-letter answer, and
    // `release` holds the child back until the parent closes its writing end.
    int opened[2], release[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must close its own copy of release[1]. Its read below ends only when no writing
    // end is left open, so with that copy it would wait for itself.
    if (child == 0) {
        ::close(opened[0]);
        ::close(release[1]);
        platform::Device* held = platform::OpenDevice(path_, platform::Access::ReadWrite);
        const char state = held != nullptr ? 'y' : 'n';
        (void)!::write(opened[1], &state, 1);
        char ignored;
        (void)!::read(release[0], &ignored, 1);  // until the parent lets go
        // _exit skips the exit handlers and buffered output copied from the test process. The
        // device is not closed explicitly; the end of the process closes it.
        _exit(held != nullptr ? 0 : 1);
    }
    ::close(opened[1]);
    ::close(release[0]);
    char state = 0;
    // Blocks until the child has tried its open, so the parent's attempt cannot come first. As the
    // parent has closed its writing end, a child that dies early gives 0 bytes here and not a
    // hang.
    ASSERT_EQ(::read(opened[0], &state, 1), 1);
    ASSERT_EQ(state, 'y');
    EXPECT_EQ(platform::OpenDevice(path_, platform::Access::ReadWrite), nullptr);
    ::close(release[1]);
    int status = 0;
    // Waited for before the next open: only once the child has ended is it certain that its
    // descriptors are closed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    platform::Device* after = platform::OpenDevice(path_, platform::Access::ReadWrite);
    EXPECT_NE(after, nullptr);
    platform::CloseDevice(after);
    ::close(opened[0]);
}

TEST_F(ExclusiveOpen, ARefusedOpenIsNotedWithItsPathAndItsReason) {
    platform::Device* first = platform::OpenDevice(path_, platform::Access::ReadWrite);
    ASSERT_NE(first, nullptr);
    platform::SetIoFailure({});
    EXPECT_EQ(platform::OpenDevice(path_, platform::Access::ReadOnly), nullptr);
    // Copied before the checks, which then all look at the record of the one refused open.
    const platform::IoFailure failure = platform::LastIoFailure();
    EXPECT_EQ(failure.call, IoCall::Open);
    // The holder here is this same process, and the code and text are still those of a device held
    // elsewhere.
    EXPECT_EQ(failure.systemError, EWOULDBLOCK);
    EXPECT_STREQ(failure.detail, "held open by another program");
    EXPECT_EQ(std::string(failure.subject), path_);
    platform::CloseDevice(first);
}

TEST(Open, APathThatDoesNotExistGivesNoDevice) {
    EXPECT_EQ(platform::OpenDevice("/nonexistent/hidraw99", platform::Access::ReadOnly), nullptr);
    // The record is not cleared beforehand: the failed open has to replace whatever an earlier
    // test left in it.
    EXPECT_EQ(platform::LastIoFailure().call, IoCall::Open);
    EXPECT_EQ(platform::LastIoFailure().systemError, ENOENT);
    EXPECT_STREQ(platform::LastIoFailure().subject, "/nonexistent/hidraw99");
    EXPECT_EQ(platform::OpenDevice("", platform::Access::ReadWrite), nullptr);
}

}  // namespace
}  // namespace td::hidraw
