// The system services of the platform layer on Windows: the library file's
// path and version text, and the block its processes share.
#include "transport/os/win32/win32_system.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "transport/os/win32/version_reader.h"
#include "transport/platform.h"

namespace td::platform {
namespace {

// The module this code is linked into: the DLL, or a program that links the
// library's objects itself.
HMODULE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

std::wstring ModulePathWide() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(ThisModule(), path.data(), DWORD(path.size()));
        if (length == 0) return {};
        if (length < path.size()) return std::wstring(path.data(), length);
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

// One mapped view of the shared block and the mapping that backs it.
struct Mapping {
    void* block;
    HANDLE section;
};

struct Mappings {
    std::mutex mutex;
    std::vector<Mapping> list;
};

// Never destroyed, so an unmap at the process's detach still finds it.
Mappings& TheMappings() {
    static auto* mappings = new Mappings;
    return *mappings;
}

}  // namespace

const void* ProgramModule() {
    const HMODULE program = GetModuleHandleW(nullptr);
    return ThisModule() == program ? program : nullptr;
}

void ProcessAttaching(const void* module) {
    // Fails for a DLL with static thread-local storage, as this one is built
    // (the C++ runtime's); the entry point then also sees thread notifications.
    DisableThreadLibraryCalls(static_cast<HMODULE>(const_cast<void*>(module)));
}

bool HoldLibrary() {
    if (ProgramModule() != nullptr) return false;  // a program is not unloaded
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&HoldLibrary),
                              &module) != FALSE;
}

void ReleaseLibrary() {
    FreeLibrary(ThisModule());
}

void ExitThreadReleasingLibrary() {
    FreeLibraryAndExitThread(ThisModule(), 0);
}

std::string ModulePath() {
    char path[260];
    const DWORD length = GetModuleFileNameA(ThisModule(), path, sizeof path);
    return std::string(path, strnlen(path, length < sizeof path ? length : sizeof path));
}

std::string ModuleVersionText() {
    char fileName[1024];
    const DWORD length = GetModuleFileNameA(ThisModule(), fileName, sizeof fileName);
    if (length == 0 || length >= sizeof fileName) return {};
    char text[256];
    if (!ReadVersionString(text, sizeof text, fileName, false)) return {};
    return std::string(text, strnlen(text, sizeof text));
}

std::string SharedBlockName(const std::wstring& modulePath) {
    if (modulePath.empty()) return {};
    const HANDLE file =
        CreateFileW(modulePath.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION identity{};
    const BOOL known = GetFileInformationByHandle(file, &identity);
    CloseHandle(file);
    if (!known) return {};
    char name[80];
    std::snprintf(name, sizeof name, "Local\\TallidorUSB-shared-%08lx-%08lx%08lx",
                  static_cast<unsigned long>(identity.dwVolumeSerialNumber),
                  static_cast<unsigned long>(identity.nFileIndexHigh),
                  static_cast<unsigned long>(identity.nFileIndexLow));
    return name;
}

void* MapSharedBlock(size_t size, bool& first) {
    const std::string name = SharedBlockName(ModulePathWide());
    if (name.empty() || size == 0) return nullptr;
    // A new section of the paging file is zero-filled; it lives as long as a
    // process has it open.
    const HANDLE section =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, DWORD(size), name.c_str());
    if (section == nullptr) return nullptr;
    first = GetLastError() != ERROR_ALREADY_EXISTS;
    void* block = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    if (block == nullptr) {
        CloseHandle(section);
        return nullptr;
    }
    try {
        Mappings& mappings = TheMappings();
        std::lock_guard lock(mappings.mutex);
        mappings.list.push_back({block, section});
    } catch (...) {
        UnmapViewOfFile(block);
        CloseHandle(section);
        return nullptr;
    }
    return block;
}

void UnmapSharedBlock(void* block, size_t /*size*/) {
    Mapping mapping{};
    {
        Mappings& mappings = TheMappings();
        std::lock_guard lock(mappings.mutex);
        auto found = mappings.list.begin();
        while (found != mappings.list.end() && found->block != block) ++found;
        if (found == mappings.list.end()) return;
        mapping = *found;
        mappings.list.erase(found);
    }
    UnmapViewOfFile(mapping.block);
    CloseHandle(mapping.section);
}

}  // namespace td::platform
