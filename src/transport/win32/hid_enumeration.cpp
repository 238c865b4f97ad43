// Finding and describing HID interfaces: SetupAPI enumeration and the HID
// class library.
#include <windows.h>
// Kept after windows.h, which they need. mingw's HID headers declare their
// functions without C linkage.
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <cstring>
#include <memory>
#include <new>

#include "transport/platform.h"
#include "transport/win32/win32_device.h"

namespace td::platform {
namespace {

// A text longer than this, terminator included, makes the registry call fail, so TextProperty
// reports it as absent rather than cut.
constexpr DWORD kPropertyBufferSize = 256;

// A property that is one text; absent when it cannot be read or is not a
// single text.
std::optional<std::string> TextProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    BYTE buffer[kPropertyBufferSize] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &device, property, &type, buffer, sizeof buffer, nullptr)) {
        return std::nullopt;
    }
    // A list of texts (REG_MULTI_SZ) ends here too, since its first entry alone would pass for the
    // whole value.
    if (type != REG_SZ) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(buffer);
    // The length is bounded by the buffer because a registry string may be stored without a
    // terminator.
    return std::string(text, strnlen(text, sizeof buffer));
}

// The device set, released on every way out.
struct DeviceSet {
    HDEVINFO handle;
    ~DeviceSet() { SetupDiDestroyDeviceInfoList(handle); }
};

// The detail block is raw storage larger than its declared type, so it must go back through
// ::operator delete, the counterpart of the call that allocated it.
struct FreeDetail {
    void operator()(SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail) const { ::operator delete(detail); }
};

}  // namespace

// Appends to `out` without clearing it. An interface whose details cannot be read is skipped;
// false means that the set could not be opened or memory ran out, and entries found before that
// stay in `out`.
bool EnumerateHidInterfaces(std::vector<InterfaceInfo>& out) {
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    const HDEVINFO handle = SetupDiGetClassDevsA(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // Taken over after the check, so that an invalid handle is never passed to the destroy call.
    const DeviceSet set{handle};

    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA member{};
        member.cbSize = sizeof member;
        if (!SetupDiEnumDeviceInterfaces(set.handle, nullptr, &hidClass, index, &member)) break;

        DWORD detailSize = 0;
        // This call has no buffer and is expected to fail; its one use is the required size, so
        // detailSize is tested instead of the result.
        SetupDiGetDeviceInterfaceDetailA(set.handle, &member, nullptr, 0, &detailSize, nullptr);
        if (detailSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
        std::unique_ptr<SP_DEVICE_INTERFACE_DETAIL_DATA_A, FreeDetail> detail(
            static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(::operator new(detailSize, std::nothrow)));
        if (!detail) return false;
        // SetupAPI wants the size of the fixed structure here, not detailSize, and rejects the
        // call otherwise.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailA(set.handle, &member, detail.get(), detailSize, nullptr, &device)) {
            continue;
        }
        // The path fills the rest of the block: with the member at offset 4, a block of 100 bytes
        // leaves 96 for it.
        const size_t pathCapacity = detailSize - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        InterfaceInfo info;
        info.path.assign(detail->DevicePath, strnlen(detail->DevicePath, pathCapacity));
        info.friendlyName = TextProperty(set.handle, device, SPDRP_FRIENDLYNAME);
        info.deviceDescription = TextProperty(set.handle, device, SPDRP_DEVICEDESC);
        out.push_back(std::move(info));
    }
    return true;
}

bool GetAttributes(Device* device, HidAttributes& attributes) {
    HIDD_ATTRIBUTES hid{};
    hid.Size = sizeof hid;
    if (!HidD_GetAttributes(device->file, &hid)) return false;
    attributes = {hid.VendorID, hid.ProductID, hid.VersionNumber};
    return true;
}

bool GetProductString(Device* device, std::u16string& text, size_t maxBytes) {
    // wchar_t has 2 bytes here, like char16_t, so 7 bytes give 3 units and 1 byte gives none,
    // which is refused.
    const size_t units = maxBytes / sizeof(wchar_t);
    if (units == 0) return false;
    std::u16string buffer(units, u'\0');
    if (!HidD_GetProductString(device->file, buffer.data(), ULONG(units * sizeof(wchar_t)))) return false;
    buffer.back() = u'\0';  // the class driver need not terminate a string that fills the buffer
    // The text keeps one terminator inside its size: "AB" ends with size 3. The zero stored above
    // guarantees that find succeeds.
    buffer.resize(buffer.find(u'\0') + 1);
    text = std::move(buffer);
    return true;
}

bool GetReportLengths(Device* device, int32_t& inputLength, int32_t& outputLength) {
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(device->file, &preparsed)) return false;
    HIDP_CAPS caps{};
    const bool described = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    // Freed before the result is looked at, so both outcomes release it.
    HidD_FreePreparsedData(preparsed);
    if (!described) return false;
    // Both lengths include the report ID byte, so 64 data bytes are reported as 65.
    inputLength = caps.InputReportByteLength;
    outputLength = caps.OutputReportByteLength;
    return true;
}

}  // namespace td::platform
