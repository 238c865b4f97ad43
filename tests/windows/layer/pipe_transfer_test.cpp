// The HID layer's transfers (overlapped I/O, time-outs, cancellation, wakes,
// failures) against a reader at the far end of a named pipe.
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "pipe_reader.h"
#include "platform/device_io.h"
#include "platform/win32/win32_device.h"

namespace {

using namespace td::platform;

constexpr size_t kLength = td::sim::kReportLength;
constexpr uint32_t kLongWait = 10000;  // a bound that a working transfer never reaches
constexpr uint32_t kShortWait = 50;

class PipeTransfer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(reader_.created());
        device_ = OpenDevice(reader_.name(), Access::ReadWrite);
        ASSERT_NE(device_, nullptr) << GetLastError();
        ASSERT_TRUE(reader_.Accept());
        pipeDeviceAnswers = true;
        AnswerForThePipe(*device_);
    }
    void TearDown() override { CloseDevice(device_); }

    IoResult Read(uint32_t timeoutMs, bool interruptible = false) {
        received_.assign(kLength, 0xEE);
        size_t got = 0;
        const IoResult result = ReadReport(device_, received_.data(), received_.size(), got, timeoutMs, interruptible);
        received_.resize(got);
        return result;
    }
    std::string ReceivedText() const { return ReportText(received_.data(), received_.size()); }

    IoResult Command(const std::string& text) {
        const Report report = CommandReport(text);
        return WriteReport(device_, report.data(), report.size(), kLongWait);
    }

    PipeReader reader_;
    Device* device_ = nullptr;
    Report received_;
};

TEST_F(PipeTransfer, ReplyWaitingAlreadyCompletesTheReadAtOnce) {
    ASSERT_EQ(Command("ver"), IoResult::Done);
    EXPECT_EQ(ReportText(reader_.Serve().data(), kLength), "ver");
    // The reply is in the pipe before the read starts.
    ASSERT_EQ(Read(0), IoResult::Done);
    EXPECT_EQ(received_.size(), kLength);
    EXPECT_EQ(ReceivedText(), "TD-FW 2.10 2026-11");
}

TEST_F(PipeTransfer, ReadWaitsForAReplyThatComesLater) {
    ASSERT_EQ(Command("evs"), IoResult::Done);
    std::thread reader([&] {
        ::Sleep(kShortWait);  // so that the read is pending when the reply comes
        reader_.Serve();
    });
    EXPECT_EQ(Read(kLongWait), IoResult::Done);
    reader.join();
    EXPECT_EQ(ReceivedText(), "Eventmode on");
}

TEST_F(PipeTransfer, TimedOutReadIsCancelledAndTheLateReportWaitsForTheNextRead) {
    EXPECT_EQ(Read(kShortWait), IoResult::TimedOut);
    EXPECT_TRUE(received_.empty());
    EXPECT_FALSE(TakeWaitingReport(device_, received_.data(), kLength));

    // Had the cancelled read stayed outstanding, it would take this report.
    ASSERT_TRUE(reader_.Send(CommandReport("late")));
    ASSERT_EQ(Read(kLongWait), IoResult::Done);
    EXPECT_EQ(ReceivedText(), "late");
}

TEST_F(PipeTransfer, TakeWaitingReportTakesOnlyWhatIsThere) {
    Report buffer(kLength, 0);
    EXPECT_FALSE(TakeWaitingReport(device_, buffer.data(), buffer.size()));
    ASSERT_TRUE(reader_.Send(CommandReport("first")));
    ASSERT_TRUE(reader_.Send(CommandReport("second")));
    ASSERT_TRUE(TakeWaitingReport(device_, buffer.data(), buffer.size()));
    EXPECT_EQ(ReportText(buffer.data(), buffer.size()), "first");
    ASSERT_TRUE(TakeWaitingReport(device_, buffer.data(), buffer.size()));
    EXPECT_EQ(ReportText(buffer.data(), buffer.size()), "second");
    EXPECT_FALSE(TakeWaitingReport(device_, buffer.data(), buffer.size()));
}

TEST_F(PipeTransfer, WakeEndsAnInterruptibleReadOnly) {
    // Woken while it waits.
    std::thread waker([&] {
        ::Sleep(kShortWait);
        WakeRead(device_);
    });
    EXPECT_EQ(Read(kWaitForever, true), IoResult::Interrupted);
    waker.join();

    // A wake that comes first is kept for the next interruptible read; a
    // plain read does not take it.
    WakeRead(device_);
    EXPECT_EQ(Read(kShortWait, false), IoResult::TimedOut);
    EXPECT_EQ(Read(kWaitForever, true), IoResult::Interrupted);

    // A report that is there is never lost to a wake: the read takes it,
    // and the wake ends the read after it.
    ASSERT_TRUE(reader_.Send(CommandReport("kept")));
    WakeRead(device_);
    ASSERT_EQ(Read(kWaitForever, true), IoResult::Done);
    EXPECT_EQ(ReceivedText(), "kept");
    EXPECT_EQ(Read(kWaitForever, true), IoResult::Interrupted);
}

TEST(PipeTransferAlone, WriteThatStaysPendingTimesOutCancelled) {
    PipeReader reader(kLength);  // room for one report
    ASSERT_TRUE(reader.created());
    Device* device = OpenDevice(reader.name(), Access::ReadWrite);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(reader.Accept());

    // The reader reads nothing, so after what the pipe holds a write stays
    // pending until its time-out cancels it.
    const auto numbered = [](int number) { return CommandReport(std::to_string(number)); };
    int done = 0;
    IoResult result = IoResult::Done;
    while (done < 16 && (result = WriteReport(device, numbered(done).data(), kLength, kShortWait)) == IoResult::Done) {
        ++done;
    }
    EXPECT_EQ(result, IoResult::TimedOut);
    EXPECT_LT(done, 16);

    // What the reader gets once it reads: the writes that were done, in order,
    // and nothing of the cancelled one.
    const Report mark = CommandReport("after");
    std::thread writer([&] { EXPECT_EQ(WriteReport(device, mark.data(), kLength, kLongWait), IoResult::Done); });
    for (int i = 0; i < done; ++i) EXPECT_EQ(reader.Receive(), numbered(i));
    EXPECT_EQ(reader.Receive(), mark);
    writer.join();
    CloseDevice(device);
}

// The far end going away fails the pending read and every later transfer
// with codes that do not say why (a broken pipe; under wine's HID stack,
// ERROR_ACCESS_DENIED): an unplug when the device no longer answers, any
// other failure while it still does.
struct FarEndGoneCase {
    const char* name;
    bool deviceAnswers;
    bool everyCallDenied;  // later calls fail with ERROR_ACCESS_DENIED
    IoResult expected;
};

class PipeFarEndGone : public PipeTransfer, public ::testing::WithParamInterface<FarEndGoneCase> {};

TEST_P(PipeFarEndGone, FailsThePendingReadAndLaterTransfersAsTheDeviceAnswers) {
    const FarEndGoneCase& test = GetParam();
    pipeDeviceAnswers = test.deviceAnswers;
    std::thread leaving([&] {
        ::Sleep(kShortWait);  // so that the read is pending when the far end goes
        reader_.Close();
    });
    EXPECT_EQ(Read(kLongWait), test.expected);
    leaving.join();
    if (test.everyCallDenied) {
        ASSERT_TRUE(DenyEveryCall(*device_));
        Report buffer(kLength, 0);
        DWORD got = 0;
        OVERLAPPED overlapped{};
        EXPECT_FALSE(ReadFile(device_->file, buffer.data(), DWORD(kLength), &got, &overlapped));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << "the double fails calls as wine does";
    }
    EXPECT_EQ(Read(kLongWait), test.expected);
    EXPECT_EQ(Command("key"), test.expected);
    EXPECT_FALSE(TakeWaitingReport(device_, received_.data(), kLength));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipeFarEndGone,
    ::testing::Values(FarEndGoneCase{"DeviceStillAnswers", true, false, IoResult::Failed},
                      FarEndGoneCase{"DeviceStillAnswersButDeniesEveryCall", true, true, IoResult::Failed},
                      FarEndGoneCase{"Unplugged", false, false, IoResult::NotConnected},
                      FarEndGoneCase{"UnpluggedAndDeniesEveryCall", false, true, IoResult::NotConnected}),
    [](const ::testing::TestParamInfo<FarEndGoneCase>& info) { return std::string(info.param.name); });

TEST_F(PipeTransfer, TransfersThatEndWellNeverAskWhetherTheDeviceAnswers) {
    pipeDeviceAnswers = false;
    ASSERT_EQ(Command("ver"), IoResult::Done);
    reader_.Serve();
    EXPECT_EQ(Read(kLongWait), IoResult::Done);
    EXPECT_EQ(Read(kShortWait), IoResult::TimedOut);
}

TEST_F(PipeTransfer, OneConnectionsTransfersLeaveAnothersReadWaiting) {
    PipeReader other;
    Device* otherDevice = OpenDevice(other.name(), Access::ReadWrite);
    ASSERT_NE(otherDevice, nullptr);
    ASSERT_TRUE(other.Accept());

    // This connection waits for a report that never comes, while the other
    // one completes its exchanges.
    IoResult waiting = IoResult::Done;
    std::thread reading([&] { waiting = Read(4 * kShortWait); });
    Report reply(kLength, 0);
    for (int i = 0; i < 3; ++i) {
        const Report command = CommandReport("ver");
        ASSERT_EQ(WriteReport(otherDevice, command.data(), kLength, kLongWait), IoResult::Done);
        other.Serve();
        size_t got = 0;
        ASSERT_EQ(ReadReport(otherDevice, reply.data(), kLength, got, kLongWait, false), IoResult::Done);
    }
    reading.join();
    EXPECT_EQ(waiting, IoResult::TimedOut);
    CloseDevice(otherDevice);
}

TEST(PipeOpen, IsExclusiveAndFailsForAPathThatIsNotThere) {
    PipeReader reader;
    Device* device = OpenDevice(reader.name(), Access::ReadWrite);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(OpenDevice(reader.name(), Access::ReadOnly), nullptr);
    CloseDevice(device);
    EXPECT_EQ(OpenDevice(reader.name() + "-missing", Access::ReadWrite), nullptr);
}

TEST(TransferFailures, AHandleWithoutHidAttributesDoesNotAnswer) {
    PipeReader reader;
    Device* device = OpenDevice(reader.name(), Access::ReadWrite);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(DeviceStillAnswers(device->file));
    EXPECT_EQ(device->stillAnswers, &DeviceStillAnswers) << "a device answers through its HID attributes";
    CloseDevice(device);
}

TEST(TransferFailures, MapTheSystemsErrorsOntoTheCoresThree) {
    EXPECT_EQ(FailureOf(ERROR_DEVICE_NOT_CONNECTED), IoResult::NotConnected);  // 1167: unplugged
    EXPECT_EQ(FailureOf(ERROR_FILE_NOT_FOUND), IoResult::NotFound);            // 2
    for (const DWORD other : {ERROR_GEN_FAILURE, ERROR_BROKEN_PIPE, ERROR_INVALID_PARAMETER, ERROR_ACCESS_DENIED}) {
        EXPECT_EQ(FailureOf(other), IoResult::Failed) << other;
    }
}

}  // namespace
