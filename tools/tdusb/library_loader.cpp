#include "library_loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool_error.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tdusb {
namespace {

constexpr const char* kLibraryVariable = "TALLIDOR_USB_LIBRARY";
constexpr const char* kOldLibraryVariable = "TALLIDORUSB_LIBRARY";

#if defined(_WIN32)
const char* const kReaderLibraryFile = "TallidorUSB.dll";
const char* const kSimulatorLibraryFile = "TallidorUSBSim.dll";
constexpr size_t kLongestLibraryPath = MAX_PATH - 1;
constexpr const char* kSystemSearch = "in the system's folders";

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

// A bare name is looked for in the program's folder and the system's folders
// only: the current folder, where anyone may have left a DLL of that name,
// and PATH are never searched. A path is that file, its own imports taken
// from its folder and the system's.
void* OpenModule(const std::string& file, std::string& error) {
    const bool bareName = file.find_first_of("\\/:") == std::string::npos;
    std::error_code ignored;
    const std::string path = bareName ? file : std::filesystem::absolute(file, ignored).string();
    const DWORD search = bareName ? LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                                  : LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, search);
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
// The name a program links against, the SONAME: another major version of
// the library is never taken for this one.
const char* const kReaderLibraryFile = "libTallidorUSB.so.2";
const char* const kSimulatorLibraryFile = "libTallidorUSBSim.so.2";
constexpr size_t kLongestLibraryPath = 4095;  // PATH_MAX with its terminator
constexpr const char* kSystemSearch = "on the system's library search path";

// A name without a slash is looked for as the dynamic linker looks for a
// library; a path is that file.
void* OpenModule(const std::string& file, std::string& error) {
    void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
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

LoadedLibrary Opened(void* module, std::string path, std::string chosenBy) {
    LoadedLibrary library;
    library.module = module;
    library.path = std::move(path);
    library.chosenBy = std::move(chosenBy);
    ResolveAll(library);
    return library;
}

// A library file named by the user, and how.
struct LibraryChoice {
    std::string file;
    std::string chosenBy;
};

// What is wrong with a value of the variable that chooses the library, or
// nothing. It comes from outside: bounded and free of control characters.
std::string ValueProblem(std::string_view value) {
    if (value.size() > kLongestLibraryPath) {
        return fmt::format("it is longer than {} characters", kLongestLibraryPath);
    }
    const bool control = std::any_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    return control ? "it holds control characters" : "";
}

// The library file the variables name, with the variable's name; nothing
// when neither is set. A value that cannot name a file is passed over, and
// said so on standard error.
std::optional<LibraryChoice> LibraryFromEnvironment() {
    for (const char* variable : {kLibraryVariable, kOldLibraryVariable}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') continue;
        if (const std::string problem = ValueProblem(value); !problem.empty()) {
            fmt::print(stderr, "tdusb: {} is ignored: {}; the library is searched for as without it\n", variable,
                       problem);
            continue;
        }
        return LibraryChoice{value, variable};
    }
    return std::nullopt;
}

std::string LibraryFileName(LibraryKind kind) {
    return kind == LibraryKind::Simulator ? kSimulatorLibraryFile : kReaderLibraryFile;
}

std::optional<LibraryChoice> ChosenLibrary(const std::string& explicitPath) {
    if (!explicitPath.empty()) return LibraryChoice{explicitPath, "--library"};
    return LibraryFromEnvironment();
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
    if (const auto chosen = ChosenLibrary(explicitPath)) {
        if (void* module = OpenModule(chosen->file, error)) return Opened(module, chosen->file, chosen->chosenBy);
        FailReader(fmt::format("cannot load the library {} (given by {}): {}", chosen->file, chosen->chosenBy, error));
    }

    const std::string file = LibraryFileName(kind);
    const std::filesystem::path folder = ExecutableFolder();
    std::string besideExecutable = "the executable's folder is unknown";
    if (!folder.empty()) {
        const std::filesystem::path candidate = folder / file;
        std::error_code ignored;
        // A file that is there but does not load is the one the user meant;
        // its own error says more than a search elsewhere.
        if (std::filesystem::exists(candidate, ignored)) {
            if (void* module = OpenModule(candidate.string(), error)) return Opened(module, candidate.string(), {});
            FailReader(fmt::format("cannot load the library {}: {}", candidate.string(), error));
        }
        besideExecutable = candidate.string() + ": no such file";
    }
    if (void* module = OpenModule(file, error)) return Opened(module, file, {});
    FailReader(
        fmt::format("cannot find the library {}: looked beside the tool ({}) and {} ({}); give its file with "
                    "--library PATH or {}",
                    file, besideExecutable, kSystemSearch, error, kLibraryVariable));
}

}  // namespace tdusb
