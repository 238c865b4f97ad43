// The system services of the platform layer on Windows: the library file's
// path and version text, the block its processes share, the diagnostics'
// environment, file and error texts, and the loading of system DLLs from the
// system directory only.
#include "platform/system/win32/win32_system.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/mapping_table.h"
#include "platform/system/win32/version_reader.h"
#include "platform/device_io.h"
#include "platform/system.h"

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

// What this process keeps of each mapping of the shared block.
struct Backing {
    HANDLE section;
};

constinit MappingTable<Backing> g_mappings;
static_assert(std::is_trivially_destructible_v<MappingTable<Backing>>);

// The user this process runs as.
struct UserSid {
    alignas(SID) BYTE bytes[SECURITY_MAX_SID_SIZE];
    PSID sid() { return bytes; }
};

bool CurrentUser(UserSid& user) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(TOKEN_USER) BYTE info[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    const BOOL known = GetTokenInformation(token, TokenUser, info, sizeof info, &length);
    CloseHandle(token);
    return known && CopySid(sizeof user.bytes, user.sid(), reinterpret_cast<TOKEN_USER*>(info)->User.Sid);
}

// A security descriptor that names the user as owner and admits the user
// alone. Its parts point into each other, so it stays where it was made.
struct UserOnlySecurity {
    alignas(ACL) BYTE acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
};

// `access`: the rights the user is given (all the rights on the object's kind).
bool MakeUserOnly(UserSid& user, UserOnlySecurity& security, DWORD access) {
    auto* acl = reinterpret_cast<ACL*>(security.acl);
    if (!InitializeAcl(acl, sizeof security.acl, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, access, user.sid()) ||
        !InitializeSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&security.descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorOwner(&security.descriptor, user.sid(), FALSE)) {
        return false;
    }
    security.attributes = {sizeof security.attributes, &security.descriptor, FALSE};
    return true;
}

bool OwnedBy(HANDLE object, UserSid& user) {
    alignas(SECURITY_DESCRIPTOR) BYTE descriptor[512];
    DWORD needed = 0;
    if (!GetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed)) {
        return false;
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner != nullptr &&
           EqualSid(owner, user.sid());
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

// Windows has no fork.
void OnForkedChild(void (* /*childStarts*/)()) {}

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
    UserSid user;
    UserOnlySecurity security;
    if (!CurrentUser(user) || !MakeUserOnly(user, security, SECTION_ALL_ACCESS)) return nullptr;
    // A new section of the paging file is zero-filled; it lives as long as a
    // process has it open. One that exists already is used only when this
    // user owns it: another user could have made it to forge the texts.
    const HANDLE section =
        CreateFileMappingA(INVALID_HANDLE_VALUE, &security.attributes, PAGE_READWRITE, 0, DWORD(size), name.c_str());
    if (section == nullptr) return nullptr;
    first = GetLastError() != ERROR_ALREADY_EXISTS;
    void* block =
        first || OwnedBy(section, user) ? MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size) : nullptr;
    if (block == nullptr || !g_mappings.Add(block, {section})) {
        if (block != nullptr) UnmapViewOfFile(block);
        CloseHandle(section);
        return nullptr;
    }
    return block;
}

void UnmapSharedBlock(void* block, size_t /*size*/) {
    const std::optional<Backing> mapping = g_mappings.Take(block);
    if (!mapping) return;
    UnmapViewOfFile(block);
    CloseHandle(mapping->section);
}

EnvironmentValue ReadEnvironment(const char* name, size_t maxBytes, std::string& value) {
    value.clear();
    const std::wstring wideName(name, name + std::strlen(name));  // the library's names are ASCII
    std::vector<wchar_t> text(maxBytes + 1);
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), text.data(), DWORD(text.size()));
    if (length == 0) return EnvironmentValue::Unset;
    if (length >= text.size()) return EnvironmentValue::Unusable;  // the length it needs
    const int bytes =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(length), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0 || size_t(bytes) > maxBytes) return EnvironmentValue::Unusable;
    value.resize(size_t(bytes));
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(length), value.data(), bytes, nullptr, nullptr);
    return EnvironmentValue::Set;
}

bool OpenDiagnosticFile(const std::string& path, DiagnosticOutput& output, int32_t& systemError) {
    systemError = 0;
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), int(path.size()), nullptr, 0);
    if (units <= 0) {
        systemError = int32_t(GetLastError());
        return false;
    }
    std::wstring widePath(size_t(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), int(path.size()), widePath.data(), units);
    // A new file admits its user alone, as a file of mode 0600 does.
    UserSid user;
    UserOnlySecurity security;
    SECURITY_ATTRIBUTES* const attributes =
        CurrentUser(user) && MakeUserOnly(user, security, FILE_ALL_ACCESS) ? &security.attributes : nullptr;
    const HANDLE file = CreateFileW(widePath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, attributes, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        systemError = int32_t(GetLastError());
        return false;
    }
    output.file = reinterpret_cast<intptr_t>(file);
    return true;
}

void WriteDiagnosticLine(DiagnosticOutput output, const char* text, size_t length) {
    // Standard error is looked up for each line: the host may change it.
    const HANDLE file = output.file != -1 ? reinterpret_cast<HANDLE>(output.file) : GetStdHandle(STD_ERROR_HANDLE);
    if (file == nullptr || file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text, DWORD(length), &written, nullptr);
}

std::string SystemErrorText(int32_t error) {
    char text[32];
    std::snprintf(text, sizeof text, "Windows error %lu", static_cast<unsigned long>(static_cast<DWORD>(error)));
    return text;
}

HMODULE LoadSystemLibrary(const wchar_t* name) {
    HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr) return module;
    // Systems whose loader does not know the flag: the full path into the
    // system directory instead.
    wchar_t path[MAX_PATH];
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length + 1 + wcslen(name) >= MAX_PATH) return nullptr;
    std::wcscat(path, L"\\");
    std::wcscat(path, name);
    return LoadLibraryExW(path, nullptr, 0);
}

}  // namespace td::platform
