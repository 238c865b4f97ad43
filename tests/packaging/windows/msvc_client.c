/* A client as an MSVC toolchain builds it: compiled for i686-pc-windows-msvc
 * or x86_64-pc-windows-msvc, linked against that architecture's
 * TallidorUSB.lib without any C runtime, with an entry point of its own. It
 * prints the library's version and path, and fails unless the version is the
 * header's TD_VERSION_STRING. The path function is the one export whose name
 * differs between the architectures (decorated on x86, plain on x64), so it
 * proves the import library's names. */
#include <tallidor_usb.h>

/* The three kernel32 functions used, declared here for want of the SDK. */
__declspec(dllimport) void* __stdcall GetStdHandle(uint32_t which);
__declspec(dllimport) int32_t
    __stdcall WriteFile(void* file, const void* data, uint32_t size, uint32_t* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(uint32_t code);

static const uint32_t kStandardOutput = (uint32_t)-11;

static uint32_t Length(const char* text) {
    uint32_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

static void Print(const char* text) {
    uint32_t written = 0;
    WriteFile(GetStdHandle(kStandardOutput), text, Length(text), &written, 0);
}

static int Same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

void __stdcall ClientStart(void) {
    char version[64];
    char path[260];
    if (tdUSBGetLibraryVersion(version, (int32_t)sizeof version) != TD_OK ||
        tdUSBGetLibraryPath(path, (int32_t)sizeof path) != TD_OK) {
        Print("library calls failed\r\n");
        ExitProcess(1);
    }
    Print("library version ");
    Print(version);
    Print("\r\nlibrary path ");
    Print(path);
    Print("\r\n");
    ExitProcess(Same(version, TD_VERSION_STRING) ? 0 : 2);
}
