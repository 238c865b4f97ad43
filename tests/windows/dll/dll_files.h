// Loading the built DLLs, and private copies of them, as a host does.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

// The path function's exported name: decorated in the 32-bit table, plain on
// x64, where no name carries a decoration.
#if defined(_WIN64)
inline constexpr const char* kPathExport = "tdUSBGetLibraryPath";
#else
inline constexpr const char* kPathExport = "_tdUSBGetLibraryPath@8";
#endif

// The folder of this program, where the build puts the DLLs too.
inline std::string ProgramDirectory() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string directory(path, length);
    directory.resize(directory.find_last_of('\\') + 1);
    return directory;
}

inline std::string BuiltDll(const char* name) {
    return ProgramDirectory() + name;
}

// A copy of a DLL in a folder of its own, so that this process alone (and the
// processes it starts) loads that file and shares its block. Removed at the
// end, once nobody has it loaded.
class PrivateCopy {
  public:
    explicit PrivateCopy(const char* name) {
        static std::atomic<int> serial{0};
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        directory_ =
            std::string(temp) + "tallidor-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++);
        CreateDirectoryA(directory_.c_str(), nullptr);
        path_ = directory_ + "\\" + name;
        copied_ = CopyFileA(BuiltDll(name).c_str(), path_.c_str(), TRUE) != FALSE;
    }
    ~PrivateCopy() {
        DeleteFileA(path_.c_str());
        RemoveDirectoryA(directory_.c_str());
    }
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;

    bool copied() const { return copied_; }
    const std::string& path() const { return path_; }

  private:
    std::string directory_;
    std::string path_;
    bool copied_ = false;
};

// A DLL loaded for the scope, by LoadLibraryA.
class LoadedDll {
  public:
    explicit LoadedDll(const std::string& path) : module_(LoadLibraryA(path.c_str())) {}
    ~LoadedDll() { Free(); }
    LoadedDll(const LoadedDll&) = delete;
    LoadedDll& operator=(const LoadedDll&) = delete;

    HMODULE module() const { return module_; }
    void Free() {
        if (module_ != nullptr) FreeLibrary(module_);
        module_ = nullptr;
    }

    // An export by name or by ordinal, as the type of the caller's choice.
    template <typename Function>
    Function Get(const char* name) const {
        return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module_, name)));
    }
    template <typename Function>
    Function Get(WORD ordinal) const {
        return Get<Function>(reinterpret_cast<const char*>(static_cast<ULONG_PTR>(ordinal)));
    }

  private:
    HMODULE module_;
};

// The path a loaded module was loaded from.
inline std::string ModuleFileName(HMODULE module) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    return std::string(path, length);
}
