#include "library_loader.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tool_error.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tdusb {
namespace {

#if defined(_WIN32)
const std::vector<std::string> kReaderLibraryFiles{"TallidorUSB.dll"};
const std::vector<std::string> kSimulatorLibraryFiles{"TallidorUSBSim.dll"};

std::string LastSystemError() {
    const DWORD code = GetLastError();
    char* text = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 ? std::string(text, length) : fmt::format("system error {}", code);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

void* OpenModule(const std::string& path, std::string& error) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) error = LastSystemError();
    return reinterpret_cast<void*>(module);
}

void* FindSymbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

std::filesystem::path ExecutableFolder() {
    std::vector<char> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) return std::filesystem::path(std::string(path.data(), length)).parent_path();
        path.resize(path.size() * 2);
    }
}
#else
// The name a program links against (the SONAME) first, then the name of
// the development package's link.
const std::vector<std::string> kReaderLibraryFiles{"libTallidorUSB.so.2", "libTallidorUSB.so"};
const std::vector<std::string> kSimulatorLibraryFiles{"libTallidorUSBSim.so.2", "libTallidorUSBSim.so"};

void* OpenModule(const std::string& path, std::string& error) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? text : "unknown error";
    }
    return module;
}

void* FindSymbol(void* module, const char* name) {
    return dlsym(module, name);
}

std::filesystem::path ExecutableFolder() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : executable.parent_path();
}
#endif

#if defined(_WIN32) && !defined(_WIN64)
// Bytes of arguments of a __stdcall function, as its decorated name counts them.
template <class Function>
struct StdcallArgumentBytes;
template <class Result, class... Args>
struct StdcallArgumentBytes<Result(__stdcall*)(Args...)> {
    static constexpr size_t value = (size_t{0} + ... + ((sizeof(Args) + 3) / 4 * 4));
};
#endif

// Finds a function by its exported name. A 32-bit Windows DLL built without a
// module-definition file exports __stdcall functions under decorated names,
// so those are tried too.
template <class Function>
void Resolve(void* module, Export<Function>& entry) {
    entry.function = reinterpret_cast<Function>(FindSymbol(module, entry.name));
#if defined(_WIN32) && !defined(_WIN64)
    const size_t bytes = StdcallArgumentBytes<Function>::value;
    for (const auto& decorated : {fmt::format("{}@{}", entry.name, bytes), fmt::format("_{}@{}", entry.name, bytes)}) {
        if (entry.function != nullptr) break;
        entry.function = reinterpret_cast<Function>(FindSymbol(module, decorated.c_str()));
    }
#endif
}

template <class... Entries>
void ResolveEach(void* module, Entries&... entries) {
    (Resolve(module, entries), ...);
}

void ResolveAll(LoadedLibrary& library) {
    void* module = library.module;
    auto& a = library.api;
    ResolveEach(module, a.getLibraryVersion, a.getLibraryPath, a.getErrorString, a.getNumberOfDevices, a.scanDevices,
                a.getDeviceList, a.doesDeviceExist, a.connectToDevice, a.disconnectFromDevice, a.enableMonitoring,
                a.disableMonitoring, a.getKeyID, a.getKeyPageSize, a.getNrOfPages, a.readPageFromKey, a.writePagesToKey,
                a.setEventmode, a.setLED, a.setSettingmode, a.deactivateTimeout, a.getFirmwareVersion,
                a.readDataFromEEPROM, a.writeDataToEEPROM, a.deleteEEPROM, a.readBootLoaderVersion, a.resetTallidor,
                a.deleteProgramMemory, a.writeDataToProgramMemory, a.readDataFromProgramMemory);
    auto& s = library.sim;
    ResolveEach(module, s.setTimeDivisor, s.plugReader, s.unplugReader, s.releaseReader, s.placeKey, s.removeKey,
                s.getKeyMemory, s.setKeyMemory, s.enterBootloader, s.getProgramMemory, s.setFault);
}

LoadedLibrary Opened(void* module, std::string path) {
    LoadedLibrary library;
    library.module = module;
    library.path = std::move(path);
    ResolveAll(library);
    return library;
}

}  // namespace

void ThrowMissingExport(const char* name) {
    FailReader(
        fmt::format("the library has no function {}; it is older than this tool or not the build that "
                    "offers it",
                    name));
}

LoadedLibrary LoadToolLibrary(const std::string& explicitPath, LibraryKind kind) {
    std::string error;
    if (!explicitPath.empty()) {
        if (void* module = OpenModule(explicitPath, error)) return Opened(module, explicitPath);
        FailReader(fmt::format("cannot load the library {}: {}", explicitPath, error));
    }

    const auto& files = kind == LibraryKind::Simulator ? kSimulatorLibraryFiles : kReaderLibraryFiles;
    const std::filesystem::path folder = ExecutableFolder();
    std::string besideExecutable = "(the executable's folder is unknown)";
    if (!folder.empty()) {
        std::vector<std::string> tried;
        for (const std::string& file : files) {
            const std::filesystem::path candidate = folder / file;
            tried.push_back(candidate.string());
            std::error_code ignored;
            if (!std::filesystem::exists(candidate, ignored)) continue;
            // A file that is there but does not load is the one the user
            // meant; its own error says more than a search elsewhere.
            if (void* module = OpenModule(candidate.string(), error)) return Opened(module, candidate.string());
            FailReader(fmt::format("cannot load the library {}: {}", candidate.string(), error));
        }
        besideExecutable = fmt::format("{}", fmt::join(tried, ", "));
    }
    std::vector<std::string> errors;
    for (const std::string& file : files) {
        if (void* module = OpenModule(file, error)) return Opened(module, file);
        errors.push_back(error);
    }
    FailReader(
        fmt::format("cannot find the library {}: looked beside the tool ({}: no such file) and on the "
                    "system's library search path ({}); give its file with --library PATH",
                    files.front(), besideExecutable, fmt::join(errors, "; ")));
}

}  // namespace tdusb
