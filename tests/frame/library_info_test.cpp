// The library's version text and path, and the log that is never written.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tallidor_usb.h"
#include "tallidor_usb_sim.h"

namespace {

// The full path of the library file that holds `function`, as the system
// names it.
std::string LibraryFileOf(void (*function)()) {
#if defined(_WIN32)
    HMODULE module = nullptr;
    // The first flag makes the second argument an address inside the module instead of a name,
    // hence the cast. The other leaves the reference count alone, so the handle must not be freed.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(function), &module)) {
        return {};
    }
    char path[MAX_PATH];
    // The call returns the number of characters written without the terminator, or 0 on failure,
    // which gives an empty string.
    return std::string(path, GetModuleFileNameA(module, path, sizeof path));
#else
    Dl_info info{};
    // dladdr reports failure with 0, not with a negative value.
    if (dladdr(reinterpret_cast<void*>(function), &info) == 0) return {};
    char path[PATH_MAX];
    // The loader may name the file by a relative path or a symbolic link; realpath makes it
    // absolute and resolves links.
    return realpath(info.dli_fname, path) != nullptr ? path : "";
#endif
}

// Makes the name of the temporary directory differ between test processes running at the same
// time.
unsigned long ProcessId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

TEST(LibraryVersion, FitsCutAndRefusesAsTheBufferAllows) {
    struct Case {
        int32_t size;
        int32_t expected;
        const char* bytes;  // what the buffer must hold, `size` bytes compared
    };
    // Spare room is filled with zeros: size 16 expects 5 characters and 11 zeros. Too small a size
    // still gets the part that fits, so size 4 holds "2.3." without a terminator; the embedded
    // zeros are why memcmp is used.
    const Case cases[] = {
        {16, TD_OK, "2.3.7\0\0\0\0\0\0\0\0\0\0\0"},
        {6, TD_OK, "2.3.7\0"},
        {5, TD_OK, "2.3.7"},  // exactly fits: no terminator
        {4, TD_ERR_BUFFER_TOO_SMALL, "2.3."},
        {1, TD_ERR_BUFFER_TOO_SMALL, "2"},
    };
    for (const auto& c : cases) {
        // Larger than the biggest size, 16, so that the guard byte at index `size` lies inside the
        // array.
        char buffer[32];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(tdUSBGetLibraryVersion(buffer, c.size), c.expected) << c.size;
        EXPECT_EQ(tdUSBGetLastError(), c.expected);
        EXPECT_EQ(std::memcmp(buffer, c.bytes, static_cast<size_t>(c.size)), 0) << c.size;
        EXPECT_EQ(buffer[c.size], 'x') << "written beyond " << c.size;
    }
}

TEST(LibraryVersion, BadBuffers) {
    char buffer[8];
    EXPECT_EQ(tdUSBGetLibraryVersion(nullptr, 16), TD_ERR_NULL_POINTER);
    EXPECT_EQ(tdUSBGetLibraryVersion(buffer, 0), TD_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tdUSBGetLibraryVersion(buffer, -5), TD_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tdUSBGetLibraryPath(nullptr, 260), TD_ERR_NULL_POINTER);
    // The path function gives the null-pointer code for a size of 0 too.
    EXPECT_EQ(tdUSBGetLibraryPath(buffer, 0), TD_ERR_NULL_POINTER);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NULL_POINTER);
}

TEST(LibraryPath, IsTheFullPathOfTheLibraryFile) {
    const std::string path = LibraryFileOf(reinterpret_cast<void (*)()>(&tdUSBGetLastError));
    ASSERT_FALSE(path.empty());
    const char* expected = path.c_str();

    char buffer[260];
    ASSERT_EQ(tdUSBGetLibraryPath(buffer, sizeof buffer), TD_OK);
    EXPECT_STREQ(buffer, expected);
    // Both paths could agree and still name another module, such as the test program; the file
    // name rules that out.
    EXPECT_NE(std::string(buffer).find("TallidorUSBSim"), std::string::npos);

    char shortBuffer[4];
    EXPECT_EQ(tdUSBGetLibraryPath(shortBuffer, sizeof shortBuffer), TD_ERR_BUFFER_TOO_SMALL);
    // The path is cut to the 4 bytes that fit, with no terminator, so it must not be compared as a
    // string.
    EXPECT_EQ(std::memcmp(shortBuffer, expected, sizeof shortBuffer), 0);
}

// By default (no TALLIDOR_USB_DEBUG) the library writes no file at all.
TEST(Diagnostics, NoCallCreatesAFileByDefault) {
    const auto directory = std::filesystem::temp_directory_path() / ("tdlog-" + std::to_string(ProcessId()));
    std::filesystem::create_directories(directory);
    const auto previous = std::filesystem::current_path();
    // A log opened by a relative name would land in this empty directory.
    std::filesystem::current_path(directory);

    tdSimSetTimeDivisor(50);
    tdSimReader* reader = tdSimPlugReader(4242);
    tdUSBScanDevices();
    DeviceListEntry entry{};
    ASSERT_EQ(tdUSBGetDeviceListIndex(&entry, 0), TD_OK);
    tdUSBConnectToDevice(entry.deviceId);
    uint8_t page[64];
    tdUSBReadPageFromKey(entry.deviceId, 0, page, sizeof page);
    tdUSBSetEventmode(entry.deviceId, 0, 0, nullptr, nullptr);
    tdUSBDisconnectFromDevice(entry.deviceId);
    // An ID that is not expected to exist, so that a failing call is covered as well.
    tdUSBDisconnectFromDevice(entry.deviceId + 100);
    tdSimReleaseReader(reader);
    tdUSBScanDevices();

    EXPECT_TRUE(std::filesystem::is_empty(directory));
    // Left before it is deleted: Windows refuses to remove a process's current directory, and
    // later tests need one that exists.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(directory);
}

}  // namespace
