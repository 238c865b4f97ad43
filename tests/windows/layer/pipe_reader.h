// A reader at the far end of a message-mode named pipe: the server end of
// the pipe, one message per report, with the reader model behind it. The
// HID layer opens the pipe's name as it opens a device path. The server end
// is driven by the test, one step at a time.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "reader_model.h"
#include "platform/win32/win32_device.h"

using Report = std::vector<uint8_t>;

class PipeReader {
  public:
    // `inBuffer`: how many bytes of output reports the pipe holds for the
    // reader before a host's write has to wait.
    explicit PipeReader(DWORD inBuffer = 4 * td::sim::kReportLength) {
        static std::atomic<int> serial{0};
        name_ = "\\\\.\\pipe\\tallidor-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++);
        pipe_ =
            CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                             1, 16 * td::sim::kReportLength, inBuffer, 0, nullptr);
        model_ = td::sim::MakeReaderModel({[this](const uint8_t* report, size_t length) { Send(report, length); }, {}},
                                          4711);
    }
    ~PipeReader() {
        model_.reset();
        Close();
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    bool created() const { return pipe_ != INVALID_HANDLE_VALUE; }
    const std::string& name() const { return name_; }

    // After the host opened the pipe.
    bool Accept() { return ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED; }

    // Takes the host's next output report off the pipe (waits for it).
    Report Receive() {
        Report report(2 * td::sim::kReportLength);
        DWORD got = 0;
        if (!ReadFile(pipe_, report.data(), DWORD(report.size()), &got, nullptr)) got = 0;
        report.resize(got);
        return report;
    }

    // Takes one output report and lets the reader model answer it.
    Report Serve() {
        Report report = Receive();
        if (!report.empty()) td::sim::HandleOutputReport(*model_, report.data(), report.size());
        return report;
    }

    // Sends one input report to the host.
    bool Send(const uint8_t* report, size_t length) {
        std::lock_guard lock(sendMutex_);
        DWORD written = 0;
        return WriteFile(pipe_, report, DWORD(length), &written, nullptr) && written == length;
    }
    bool Send(const Report& report) { return Send(report.data(), report.size()); }

    // The reader goes away: its end of the pipe is closed.
    void Close() {
        std::lock_guard lock(sendMutex_);
        if (pipe_ == INVALID_HANDLE_VALUE) return;
        CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }

  private:
    std::string name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::mutex sendMutex_;
    td::sim::ReaderModelPtr model_;
};

// A pipe has no HID attributes, so when a transfer on a pipe fails with a
// code that does not tell, the HID layer's question whether the device still
// answers is put to the test: this is the answer, for every pipe of the test
// program (its tests run one at a time).
inline std::atomic<bool> pipeDeviceAnswers{true};

inline void AnswerForThePipe(td::platform::Device& device) {
    device.stillAnswers = [](HANDLE) { return pipeDeviceAnswers.load(); };
}

// From now on every call on the host's handle fails with ERROR_ACCESS_DENIED,
// as wine's does once a reader is unplugged: the handle is swapped for one
// to the same pipe without access rights. No transfer may be running.
inline bool DenyEveryCall(td::platform::Device& device) {
    HANDLE limited = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), device.file, GetCurrentProcess(), &limited, 0, FALSE, 0)) return false;
    CloseHandle(device.file);
    device.file = limited;
    return true;
}

// A 65-byte output report carrying one short text command, as the command
// channel frames it.
inline Report CommandReport(const std::string& text) {
    Report report(td::sim::kReportLength, 0);
    report[1] = 1;
    report[2] = uint8_t(text.size());
    std::copy(text.begin(), text.end(), report.begin() + 3);
    return report;
}

// The text an input report carries.
inline std::string ReportText(const uint8_t* report, size_t length) {
    if (length < 3) return {};
    const size_t count = std::min<size_t>(report[2], length - 3);
    return std::string(reinterpret_cast<const char*>(report) + 3, count);
}
