// Finding and describing HID interfaces: SetupAPI enumeration and the HID
// class library, both through the functions bound at run time.
#include <windows.h>

#include <cstring>
#include <memory>
#include <new>

#include "platform/device_io.h"
#include "platform/system.h"
#include "platform/win32/hid_functions.h"
#include "platform/win32/win32_device.h"

namespace td::platform {
namespace {

// In bytes. A property that needs more makes the read fail, so TextProperty reports it as absent
// and does not cut it short.
constexpr DWORD kPropertyBufferSize = 256;

// A property that is one text; absent when it cannot be read or is not a
// single text.
std::optional<std::string> TextProperty(const HidFunctions& hid, HDEVINFO set, SP_DEVINFO_DATA& device,
                                        DWORD property) {
    BYTE buffer[kPropertyBufferSize] = {};
    DWORD type = 0;
    if (!hid.getDeviceRegistryProperty(set, &device, property, &type, buffer, sizeof buffer, nullptr)) {
        return std::nullopt;
    }
    if (type != REG_SZ) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(buffer);
    // The search stops at the end of the buffer, so a text that fills all 256 bytes without a
    // terminator is still read within bounds.
    return std::string(text, strnlen(text, sizeof buffer));
}

bool ReadAttributes(const HidFunctions& hid, HANDLE file, HidAttributes& attributes) {
    HIDD_ATTRIBUTES read{};
    read.Size = sizeof read;
    if (!hid.getAttributes(file, &read)) return false;
    // Reached only on success, so a failed read leaves the caller's attributes untouched.
    attributes = {read.VendorID, read.ProductID, read.VersionNumber};
    return true;
}

// The IDs of an interface, through a handle that asks for no access and
// shares everything: it neither disturbs another program that has the
// device open, exclusively or not, nor keeps anyone from opening it.
std::optional<HidAttributes> AttributesOf(const HidFunctions& hid, const char* path) {
    const HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    HidAttributes attributes;
    const bool read = ReadAttributes(hid, file, attributes);
    CloseHandle(file);
    if (!read) return std::nullopt;
    return attributes;
}

// The device set, released on every way out.
struct DeviceSet {
    const HidFunctions& hid;
    HDEVINFO handle;
    ~DeviceSet() { hid.destroyDeviceInfoList(handle); }
};

// The detail block is raw memory of a size known only at run time, taken with ::operator new, so
// it must go back through ::operator delete; unique_ptr's default deleter would not match that
// allocation.
struct FreeDetail {
    void operator()(SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail) const { ::operator delete(detail); }
};

}  // namespace

// Appends to `out` without clearing it. An interface whose detail cannot be read is skipped; false
// means that the enumeration could not start or memory ran out, and in the latter case the entries
// added so far stay in `out`.
bool EnumerateHidInterfaces(std::vector<InterfaceInfo>& out) {
    const HidFunctions* const hid = SystemHid();
    if (hid == nullptr) {
        NoteIoFailure(IoCall::Enumeration, 0, "hid.dll or setupapi.dll cannot be loaded from the system directory");
        return false;
    }
    GUID hidClass;
    hid->getHidGuid(&hidClass);
    const HDEVINFO handle = hid->getClassDevs(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (handle == INVALID_HANDLE_VALUE) {
        NoteIoFailure(IoCall::Enumeration, int32_t(GetLastError()));
        return false;
    }
    const DeviceSet set{*hid, handle};

    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA member{};
        member.cbSize = sizeof member;
        if (!hid->enumDeviceInterfaces(set.handle, nullptr, &hidClass, index, &member)) break;

        DWORD detailSize = 0;
        // Without a buffer this call is expected to fail; it serves to fill in the size needed. If
        // it gives none, detailSize stays 0 and the next check skips the interface.
        hid->getDeviceInterfaceDetail(set.handle, &member, nullptr, 0, &detailSize, nullptr);
        // This also keeps the subtraction for pathCapacity below from wrapping around.
        if (detailSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
        std::unique_ptr<SP_DEVICE_INTERFACE_DETAIL_DATA_A, FreeDetail> detail(
            static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(::operator new(detailSize, std::nothrow)));
        if (!detail) return false;
        // SetupAPI wants the size of the fixed structure here, not detailSize, and refuses the
        // call otherwise.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!hid->getDeviceInterfaceDetail(set.handle, &member, detail.get(), detailSize, nullptr, &device)) {
            continue;
        }
        const size_t pathCapacity = detailSize - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        InterfaceInfo info;
        info.path.assign(detail->DevicePath, strnlen(detail->DevicePath, pathCapacity));
        info.friendlyName = TextProperty(*hid, set.handle, device, SPDRP_FRIENDLYNAME);
        info.deviceDescription = TextProperty(*hid, set.handle, device, SPDRP_DEVICEDESC);
        // Absent when the interface cannot be opened or asked; it is listed all the same, with its
        // path.
        info.attributes = AttributesOf(*hid, info.path.c_str());
        out.push_back(std::move(info));
    }
    return true;
}

bool GetAttributes(Device* device, HidAttributes& attributes) {
    const HidFunctions* const hid = SystemHid();
    return hid != nullptr && ReadAttributes(*hid, device->file, attributes);
}

bool GetProductString(Device* device, std::u16string& text, size_t maxBytes) {
    const HidFunctions* const hid = SystemHid();
    // Rounds down to whole two-byte units: 65 bytes give 32 units, and 0 or 1 byte gives none,
    // which is refused.
    const size_t units = maxBytes / sizeof(wchar_t);
    if (hid == nullptr || units == 0) return false;
    std::u16string buffer(units, u'\0');
    if (!hid->getProductString(device->file, buffer.data(), ULONG(units * sizeof(wchar_t)))) return false;
    buffer.back() = u'\0';  // the class driver need not terminate a string that fills the buffer
    // Keeps exactly one terminator as part of the text: "AB" followed by zeros is cut to 3 units.
    // The line above makes sure that the search finds a zero.
    buffer.resize(buffer.find(u'\0') + 1);
    text = std::move(buffer);
    return true;
}

bool GetReportLengths(Device* device, int32_t& inputLength, int32_t& outputLength) {
    const HidFunctions* const hid = SystemHid();
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (hid == nullptr || !hid->getPreparsedData(device->file, &preparsed)) return false;
    HIDP_CAPS caps{};
    const bool described = hid->getCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    // Freed before the result is judged, so that a failed getCaps does not leak the preparsed
    // data.
    hid->freePreparsedData(preparsed);
    if (!described) return false;
    // Both lengths include the report ID byte. They are set only when everything succeeded.
    inputLength = caps.InputReportByteLength;
    outputLength = caps.OutputReportByteLength;
    return true;
}

}  // namespace td::platform
