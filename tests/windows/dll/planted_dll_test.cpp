// A hid.dll planted beside the host program, whose entry point leaves a
// marker file: a host in that folder loads the DLL and scans for readers,
// and the marker never appears.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dll_files.h"
#include "second_process.h"

namespace {

constexpr const char* kMarkerName = "planted-hid-ran";

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A folder holding a host program (a copy of this one), TallidorUSB.dll and
// the planted hid.dll; everything in it is removed at the end.
class PlantedFolder {
  public:
    PlantedFolder() {
        const std::string dll = library_.path();
        directory_ = dll.substr(0, dll.find_last_of('\\') + 1);
        char program[MAX_PATH];
        GetModuleFileNameA(nullptr, program, sizeof program);
        ready_ =
            library_.copied() && Copy(program, "host.exe") && Copy(ProgramDirectory() + "planted\\hid.dll", "hid.dll");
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
        std::string command = "\"" + directory_ + "host.exe\" " + kBesidePlantedSwitch + " " + mode;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, directory_.c_str(), &startup,
                            &process)) {
            return -1;
        }
        // A watchdog only: the host needs a moment.
        const DWORD waited = WaitForSingleObject(process.hProcess, 60000);
        if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        return waited == WAIT_OBJECT_0 ? long(code) : -1;
    }

  private:
    bool Copy(const std::string& from, const char* name) {
        const std::string to = directory_ + name;
        files_.push_back(to);
        return CopyFileA(from.c_str(), to.c_str(), FALSE) != FALSE;
    }

    PrivateCopy library_{"TallidorUSB.dll"};
    std::string directory_;
    std::vector<std::string> files_;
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

}  // namespace

int RunBesidePlanted(int argc, char** argv) {
    if (argc < 3) return 2;
    if (std::string(argv[2]) == "load") return LoadLibraryA("hid.dll") != nullptr ? 0 : 3;
    LoadedDll dll(ProgramDirectory() + "TallidorUSB.dll");
    if (dll.module() == nullptr) return 4;
    const auto scan = dll.Get<int32_t(__stdcall*)()>("tdUSBScanDevices");
    if (scan == nullptr || scan() != 0) return 5;
    return 0;
}
