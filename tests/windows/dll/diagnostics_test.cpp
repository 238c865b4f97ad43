// The diagnostics of the DLL: TALLIDOR_USB_DEBUG and TALLIDOR_USB_DEBUG_FILE
// are read when the DLL is loaded, so each case starts a process of its own
// (this program, with a scenario) with the variables set, and looks at the
// file and at the process's standard error once it has ended.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dll_files.h"
#include "second_process.h"
#include "tallidor_usb.h"
#include "tallidor_usb_sim.h"

namespace {

// The reader is given this password, and the wrong one in EraseWithPassword begins with the same
// six letters, so one search for that prefix finds either of them in a trace.
constexpr char kPassword[] = "Sesame-4711";

using IdFunction = int32_t(__stdcall*)(int32_t);

// Makes one call that succeeds and then one that fails; 0 means both ended as expected.
// LevelOneWritesOneLineForTheFailedCall relies on this pair: its single line shows that the
// successful call wrote nothing at level 1.
int FailedCall(const LoadedDll& dll) {
    char version[64];
    if (dll.Get<int32_t(__stdcall*)(char*, int32_t)>("tdUSBGetLibraryVersion")(version, sizeof version) != TD_OK) {
        return 1;
    }
    // This scenario plugs no reader and runs no scan, so id 77 is unknown to the DLL.
    return dll.Get<IdFunction>("tdUSBConnectToDevice")(77) == TD_ERR_DEVICE_NOT_FOUND ? 0 : 1;
}

// Sends both a right and a wrong password through the DLL, so that the trace has each to mask. The
// reader has to be plugged before the scan, and the scan has to come before the list is read.
int EraseWithPassword(const LoadedDll& dll) {
    dll.Get<void(__stdcall*)(int32_t)>("tdSimSetTimeDivisor")(50);
    tdSimReader* reader = dll.Get<tdSimReader*(__stdcall*)(int32_t)>("tdSimPlugReader")(4242);
    dll.Get<void(__stdcall*)(tdSimReader*, const char*)>("tdSimReaderSetErasePassword")(reader, kPassword);
    DeviceListEntry entry{};
    if (dll.Get<int32_t(__stdcall*)()>("tdUSBScanDevices")() != TD_OK ||
        dll.Get<int32_t(__stdcall*)(DeviceListEntry*, int32_t)>("tdUSBGetDeviceListIndex")(&entry, 0) != TD_OK ||
        dll.Get<IdFunction>("tdUSBConnectToDevice")(entry.deviceId) != TD_OK) {
        return 1;
    }
    // The id comes from the list entry, not from the 4242 given to the simulator; the trace test
    // expects it to be 0.
    const auto erase = dll.Get<int32_t(__stdcall*)(int32_t, const char*)>("tdUSBDeleteEEPROM");
    if (erase(entry.deviceId, kPassword) != TD_OK) return 1;
    return erase(entry.deviceId, "Sesame-0000") == TD_ERR_WRONG_PASSWORD ? 0 : 1;
}

// A file that cannot be opened gives an empty string, so callers need not check that a log exists.
// Binary mode keeps each '\r', which Lines removes.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "a\r\nb\r\n" gives {"a", "b"}: the final line end adds no empty entry. A blank line in between
// does count, so the size checks notice it.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class DllDiagnostics : public ::testing::Test {
  protected:
    void SetUp() override {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        // The process id and the test name keep apart runs that share the temporary folder.
        // GetTempPathA ends its result with a backslash, so none is added here.
        directory_ = std::string(temp) + "td-diagnostics-" + std::to_string(GetCurrentProcessId()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
        CreateDirectoryA(directory_.c_str(), nullptr);
        log_ = directory_ + "\\log";
    }
    void TearDown() override {
        // The variables belong to the whole test process, and any process started later would
        // inherit them.
        SetEnvironmentVariableA("TALLIDOR_USB_DEBUG", nullptr);
        SetEnvironmentVariableA("TALLIDOR_USB_DEBUG_FILE", nullptr);
        // RemoveDirectoryA only removes an empty folder, so the files go first. Deleting one that
        // was never created just fails.
        DeleteFileA(log_.c_str());
        DeleteFileA((directory_ + "\\stderr").c_str());
        RemoveDirectoryA(directory_.c_str());
    }

    // Runs the scenario in a new process with the variables given (null:
    // unset); its exit code, and its standard error in `standardError`.
    DWORD Start(const char* scenario, const char* level, const char* file, std::string& standardError) {
        SetEnvironmentVariableA("TALLIDOR_USB_DEBUG", level);
        SetEnvironmentVariableA("TALLIDOR_USB_DEBUG_FILE", file);
        const std::string errorPath = directory_ + "\\stderr";
        // The handle must be inheritable, and CreateProcessA must be told to inherit handles, or
        // the child could not write to this file.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        // CREATE_ALWAYS empties the file, so a second Start in the same test does not see the
        // first one's output.
        const HANDLE errorFile = CreateFileA(errorPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
        char program[MAX_PATH];
        GetModuleFileNameA(nullptr, program, sizeof program);
        // The quotes keep paths with spaces whole. The child finds the DLL in argv[2] and the
        // scenario in argv[3], as RunDiagnosticsScenario expects.
        std::string command = std::string("\"") + program + "\" " + kDiagnosticsSwitch + " \"" +
                              BuiltDll("TallidorUSBSim.dll") + "\" " + scenario;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = errorFile;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        PROCESS_INFORMATION process{};
        // Stays 99 if the process cannot be started, a value no scenario returns.
        DWORD exitCode = 99;
        if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
            WaitForSingleObject(process.hProcess, INFINITE);
            GetExitCodeProcess(process.hProcess, &exitCode);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        CloseHandle(errorFile);
        standardError = ReadFile(errorPath);
        return exitCode;
    }

    std::string directory_;
    std::string log_;
};

TEST_F(DllDiagnostics, LevelZeroWritesNothingAndCreatesNoFile) {
    // The cast gives both elements one type, without which the list's type could not be deduced.
    // Null covers the unset variable.
    for (const char* level : {static_cast<const char*>(nullptr), "0"}) {
        std::string standardError;
        EXPECT_EQ(Start("password", level, log_.c_str(), standardError), 0u);
        EXPECT_EQ(standardError, "");
        EXPECT_FALSE(Exists(log_));
    }
}

TEST_F(DllDiagnostics, LevelOneWritesOneLineForTheFailedCall) {
    std::string standardError;
    EXPECT_EQ(Start("failed-call", "1", log_.c_str(), standardError), 0u);
    EXPECT_EQ(standardError, "");
    const std::vector<std::string> lines = Lines(ReadFile(log_));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("error: tdUSBConnectToDevice: device 77: TD_ERR_DEVICE_NOT_FOUND (-11)"), std::string::npos)
        << lines[0];
}

TEST_F(DllDiagnostics, ABadLevelGivesOneLineOnStandardErrorAndLevelZero) {
    std::string standardError;
    // At level 1 this scenario would log its failed call, so a single line about the level shows
    // that 9 was taken as 0.
    EXPECT_EQ(Start("failed-call", "9", log_.c_str(), standardError), 0u);
    const std::vector<std::string> lines = Lines(standardError);
    ASSERT_EQ(lines.size(), 1u) << standardError;
    EXPECT_NE(lines[0].find("TALLIDOR_USB_DEBUG is not a level from 0 to 4"), std::string::npos) << lines[0];
    EXPECT_FALSE(Exists(log_));
}

// A file in a folder that does not exist: one line that says so, with the
// system's error, and the lines go to standard error.
TEST_F(DllDiagnostics, AFileThatCannotBeOpenedSendsTheLinesToStandardError) {
    std::string standardError;
    // The parent folder is absent, not just the file, which is why Windows reports error 3 (path
    // not found) and not 2.
    const std::string missing = directory_ + "\\missing\\log";
    EXPECT_EQ(Start("failed-call", "1", missing.c_str(), standardError), 0u);
    const std::vector<std::string> lines = Lines(standardError);
    ASSERT_EQ(lines.size(), 2u) << standardError;
    EXPECT_NE(lines[0].find("TALLIDOR_USB_DEBUG_FILE cannot be opened: Windows error 3"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("tdUSBConnectToDevice"), std::string::npos) << lines[1];
}

TEST_F(DllDiagnostics, ThePasswordNeverAppearsInTheTrace) {
    std::string standardError;
    EXPECT_EQ(Start("password", "4", log_.c_str(), standardError), 0u);
    // Both outputs are searched together, so a leak is found wherever it was written.
    const std::string log = ReadFile(log_) + standardError;
    EXPECT_EQ(log.find("Sesame"), std::string::npos);
    EXPECT_EQ(log.find(" 53 65 73 61"), std::string::npos);  // "Sesa" in hexadecimal
    // These two checks show that the erase calls really were traced; an empty log would pass the
    // two above.
    EXPECT_NE(log.find("(masked: it carries a password): 00 ** **"), std::string::npos);
    EXPECT_NE(log.find("tdUSBDeleteEEPROM: device 0: TD_ERR_WRONG_PASSWORD (-8)"), std::string::npos);
}

}  // namespace

// Exit codes tell the failures apart: 2 for too few arguments, 3 for a DLL that does not load, 4
// for an unknown scenario, and 1 for a call with an unexpected result. The tests accept only 0.
int RunDiagnosticsScenario(int argc, char** argv) {
    if (argc < 4) return 2;
    LoadedDll dll(argv[2]);
    if (dll.module() == nullptr) return 3;
    if (std::strcmp(argv[3], "failed-call") == 0) return FailedCall(dll);
    if (std::strcmp(argv[3], "password") == 0) return EraseWithPassword(dll);
    return 4;
}
