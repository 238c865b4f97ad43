// Reading the version resource of a file. The three functions of version.dll
// are bound on their first use, and only from the system directory: a
// version.dll planted beside the host program is never loaded.
#include "platform/system/win32/version_reader.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/system/win32/win32_system.h"

namespace td::platform {
namespace {

using GetSizeFunction = DWORD(WINAPI*)(LPCSTR, LPDWORD);
using GetInfoFunction = BOOL(WINAPI*)(LPCSTR, DWORD, DWORD, LPVOID);
using QueryFunction = BOOL(WINAPI*)(LPCVOID, LPCSTR, LPVOID*, PUINT);

struct VersionFunctions {
    GetSizeFunction getFileVersionInfoSize = nullptr;
    GetInfoFunction getFileVersionInfo = nullptr;
    QueryFunction verQueryValue = nullptr;
};

// Bound once; the DLL stays loaded for the rest of the process.
const VersionFunctions& Functions() {
    static const VersionFunctions functions = [] {
        VersionFunctions bound;
        const HMODULE module = LoadSystemLibrary(L"version.dll");
        if (module == nullptr) return bound;
        bound.getFileVersionInfoSize = BindFunction<GetSizeFunction>(module, "GetFileVersionInfoSizeA");
        bound.getFileVersionInfo = BindFunction<GetInfoFunction>(module, "GetFileVersionInfoA");
        bound.verQueryValue = BindFunction<QueryFunction>(module, "VerQueryValueA");
        if (!bound.getFileVersionInfoSize || !bound.getFileVersionInfo || !bound.verQueryValue) bound = {};
        return bound;
    }();
    return functions;
}

constexpr WORD kDefaultLanguage = 0x0000;
constexpr WORD kDefaultCodePage = 0x04E2;

}  // namespace

bool ReadVersionString(char* out, unsigned size, const char* path, bool product) {
    if (out == nullptr || size == 0 || path == nullptr || path[0] == '\0') return false;
    out[0] = '\0';
    const VersionFunctions& version = Functions();
    if (version.getFileVersionInfoSize == nullptr) return false;

    DWORD ignored = 0;
    const DWORD infoSize = version.getFileVersionInfoSize(path, &ignored);
    if (infoSize == 0) return true;  // no version resource: an empty text
    std::unique_ptr<char[]> info(new (std::nothrow) char[size_t(infoSize) + 1]);
    if (!info) return false;
    if (version.getFileVersionInfo(path, 0, infoSize, info.get()) != 1) return false;

    WORD language = kDefaultLanguage;
    WORD codePage = kDefaultCodePage;
    void* translation = nullptr;
    UINT translationLength = 0;
    if (version.verQueryValue(info.get(), "\\VarFileInfo\\Translation", &translation, &translationLength) &&
        translation != nullptr && translationLength >= 2 * sizeof(WORD)) {
        const auto* pair = static_cast<const WORD*>(translation);
        language = pair[0];
        codePage = pair[1];
    }

    char name[19];
    std::snprintf(name, sizeof name, "%s", product ? "ProductVersion" : "FileVersion");
    char query[200];
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", language, codePage, name);

    void* value = nullptr;
    UINT valueLength = 0;
    if (version.verQueryValue(info.get(), query, &value, &valueLength) && value != nullptr && valueLength > 0) {
        // As strncpy: the value, then zero bytes up to `size`; never past the
        // value's own length.
        const size_t length = strnlen(static_cast<const char*>(value), valueLength);
        const size_t copied = length < size ? length : size;
        std::memcpy(out, value, copied);
        std::memset(out + copied, 0, size - copied);
        return true;
    }
    if (product) return false;
    info.reset();
    return ReadVersionString(out, size, path, true);
}

}  // namespace td::platform
