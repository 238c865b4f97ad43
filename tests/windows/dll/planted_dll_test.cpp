// DLLs planted where a host program would find them by name: a hid.dll
// beside the host, whose entry point leaves a marker file, is never loaded
// by a scan; a TallidorUSB.dll left in the folder tdusb.exe runs in is never
// loaded by tdusb.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dll_files.h"
#include "second_process.h"

namespace {

constexpr const char* kMarkerName = "planted-hid-ran";

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ThisProgram() {
    char program[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    return std::string(program, length);
}

// Runs `command` in `folder`, its output into the file `output`; its exit
// code, or -1 when it could not be started or did not end.
long RunIn(std::string command, const std::string& folder, const std::string& output) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const HANDLE file =
        CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS, 0, nullptr);
    const HANDLE nothing =
        CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = file;
    startup.hStdError = file;
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(),
                                        &startup, &process) != FALSE;
    CloseHandle(file);
    CloseHandle(nothing);
    if (!started) return -1;
    // A watchdog only: the program needs a moment.
    const DWORD waited = WaitForSingleObject(process.hProcess, 60000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return waited == WAIT_OBJECT_0 ? long(code) : -1;
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A folder holding a host program (a copy of this one), TallidorUSB.dll and
// the planted hid.dll; everything in it is removed at the end.
class PlantedFolder {
  public:
    PlantedFolder() {
        const std::string dll = library_.path();
        directory_ = dll.substr(0, dll.find_last_of('\\') + 1);
        ready_ = library_.copied() && Copy(ThisProgram(), "host.exe") &&
                 Copy(ProgramDirectory() + "planted\\hid.dll", "hid.dll");
    }
    ~PlantedFolder() {
        for (const std::string& file : files_) DeleteFileA(file.c_str());
        DeleteFileA(marker().c_str());
    }
    PlantedFolder(const PlantedFolder&) = delete;
    PlantedFolder& operator=(const PlantedFolder&) = delete;

    bool ready() const { return ready_; }
    std::string marker() const { return directory_ + kMarkerName; }

    // Runs the host in the folder with `mode`; its exit code, or -1 when it
    // could not be started or did not end.
    long RunHost(const char* mode) const {
        const std::string output = directory_ + "host-output.txt";
        files_.push_back(output);
        return RunIn("\"" + directory_ + "host.exe\" " + kBesidePlantedSwitch + " " + mode, directory_, output);
    }

  private:
    bool Copy(const std::string& from, const char* name) {
        const std::string to = directory_ + name;
        files_.push_back(to);
        return CopyFileA(from.c_str(), to.c_str(), FALSE) != FALSE;
    }

    PrivateCopy library_{"TallidorUSB.dll"};
    std::string directory_;
    mutable std::vector<std::string> files_;
    bool ready_ = false;
};

TEST(PlantedDll, AHidDllBesideTheHostIsNeverLoadedByAScan) {
    PlantedFolder folder;
    ASSERT_TRUE(folder.ready());
    EXPECT_EQ(folder.RunHost("scan"), 0) << "the host could not load the library and scan";
    EXPECT_FALSE(Exists(folder.marker())) << "the planted hid.dll ran";

    // The plant works: a program that loads hid.dll by name takes it.
    if (folder.RunHost("load") != 0 || !Exists(folder.marker())) {
        GTEST_SKIP() << "this system does not take a hid.dll from the program's folder";
    }
}

#if defined(TDUSB_BUILT)
constexpr const char* kToolMarkerName = "planted-tallidor-ran";

// tdusb.exe in a folder of its own, run in a working folder where another
// user has left a TallidorUSB.dll; both are removed at the end.
class PlantedWorkingFolder {
  public:
    PlantedWorkingFolder() {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        base_ = std::string(temp) + "tallidor-tool-" + std::to_string(GetCurrentProcessId()) + "\\";
        for (const std::string& folder : {base_, ToolFolder(), WorkingFolder()}) {
            CreateDirectoryA(folder.c_str(), nullptr);
            folders_.insert(folders_.begin(), folder);
        }
        ready_ = Copy(ProgramDirectory() + "tdusb.exe", ToolFolder() + "tdusb.exe") &&
                 Copy(ThisProgram(), ToolFolder() + "host.exe") &&
                 Copy(ProgramDirectory() + "planted\\TallidorUSB.dll", WorkingFolder() + "TallidorUSB.dll");
    }
    ~PlantedWorkingFolder() {
        for (const std::string& file : files_) DeleteFileA(file.c_str());
        DeleteFileA(marker().c_str());
        for (const std::string& folder : folders_) RemoveDirectoryA(folder.c_str());
    }
    PlantedWorkingFolder(const PlantedWorkingFolder&) = delete;
    PlantedWorkingFolder& operator=(const PlantedWorkingFolder&) = delete;

    bool ready() const { return ready_; }
    std::string ToolFolder() const { return base_ + "tool\\"; }
    std::string WorkingFolder() const { return base_ + "work\\"; }
    std::string marker() const { return WorkingFolder() + kToolMarkerName; }
    std::string output() const { return base_ + "output.txt"; }

    bool Copy(const std::string& from, const std::string& to) {
        files_.push_back(to);
        return CopyFileA(from.c_str(), to.c_str(), FALSE) != FALSE;
    }
    // Runs a program of the tool's folder in the working folder.
    long Run(const std::string& arguments) {
        files_.push_back(output());
        const std::string command = '"' + ToolFolder() + arguments;
        return RunIn(command, WorkingFolder(), output());
    }

  private:
    std::string base_;
    std::vector<std::string> folders_;  // innermost first
    std::vector<std::string> files_;
    bool ready_ = false;
};

TEST(PlantedDll, ATallidorUsbDllInTheWorkingFolderIsNeverLoadedByTdusb) {
    PlantedWorkingFolder folder;
    ASSERT_TRUE(folder.ready());

    // The plant works: a program that loads TallidorUSB.dll by its bare name
    // from the tool's folder, with nothing there, takes the planted one.
    const bool plantTaken =
        folder.Run("host.exe\" " + std::string(kBesidePlantedSwitch) + " load TallidorUSB.dll") == 0 &&
        Exists(folder.marker());
    DeleteFileA(folder.marker().c_str());

    // Without the library beside it, tdusb finds none: the working folder is
    // not searched.
    EXPECT_EQ(folder.Run("tdusb.exe\" list"), 1) << ReadText(folder.output());
    EXPECT_FALSE(Exists(folder.marker())) << "tdusb.exe loaded the planted TallidorUSB.dll";
    EXPECT_NE(ReadText(folder.output()).find("cannot find the library TallidorUSB.dll"), std::string::npos)
        << ReadText(folder.output());

    // With the library beside it, tdusb loads that one.
    ASSERT_TRUE(folder.Copy(BuiltDll("TallidorUSB.dll"), folder.ToolFolder() + "TallidorUSB.dll"));
    EXPECT_EQ(folder.Run("tdusb.exe\" list"), 0) << ReadText(folder.output());
    EXPECT_FALSE(Exists(folder.marker())) << "tdusb.exe loaded the planted TallidorUSB.dll";

    if (!plantTaken) GTEST_SKIP() << "this system does not take a DLL from the working folder";
}
#endif

}  // namespace

int RunBesidePlanted(int argc, char** argv) {
    if (argc < 3) return 2;
    if (std::string(argv[2]) == "load") return LoadLibraryA(argc > 3 ? argv[3] : "hid.dll") != nullptr ? 0 : 3;
    LoadedDll dll(ProgramDirectory() + "TallidorUSB.dll");
    if (dll.module() == nullptr) return 4;
    const auto scan = dll.Get<int32_t(__stdcall*)()>("tdUSBScanDevices");
    if (scan == nullptr || scan() != 0) return 5;
    return 0;
}
