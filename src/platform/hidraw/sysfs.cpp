/*
 * Finds the hidraw nodes and gathers what sysfs tells about each one. Enumeration takes a copy of
 * the roots, lists the class directory in node order, reads each node's properties and turns them
 * into interface records, without opening a device node. An open device comes in by its device
 * number instead, which is mapped to a sysfs directory for the same property reader. A property
 * that cannot be read or parsed stays absent; only a class directory that cannot be opened makes
 * the enumeration fail. The roots are the shared state, guarded by a mutex.
 */
#include "platform/hidraw/sysfs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/device_io.h"
#include "platform/system.h"

namespace td::hidraw {
namespace {

// Held only while `roots` is copied, never during file access. A scan works on its own copy, so a
// change of roots halfway through does not mix two settings.
std::mutex rootsMutex;
SystemRoots roots;

// sysfs attributes are at most a page; a report descriptor at most 4096 bytes.
constexpr size_t kMaxAttributeBytes = 4096;

// Gives the raw bytes, zeros included. An empty file gives an empty string, and a read error
// discards what was already read.
std::optional<std::string> ReadFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string content;
    char chunk[1024];
    bool failed = false;
    while (content.size() < kMaxAttributeBytes) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failed = true;
        }
        if (n <= 0) {
            break;
        }
        content.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    if (failed) {
        return std::nullopt;
    }
    // The last chunk can overshoot after a short read: 4000 bytes plus 1024 make 5024, cut here to
    // 4096.
    content.resize(std::min(content.size(), kMaxAttributeBytes));
    return content;
}

// A text attribute without its line end; absent when empty.
std::optional<std::string> ReadText(const std::string& path) {
    std::optional<std::string> text = ReadFile(path);
    if (!text) {
        return std::nullopt;
    }
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) {
        text->pop_back();
    }
    // The text comes from the device or a driver; a zero inside it would end it early for a reader
    // of C strings, so it counts as absent.
    if (text->empty() || text->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return text;
}

// 1 to 8 hexadecimal digits, no sign, no prefix, at most `maxValue`.
std::optional<uint32_t> ParseHex(std::string_view text, uint32_t maxValue) {
    // Eight digits always fit 32 bits. The comparison of `end` below refuses text that only starts
    // as a number, such as "12g4", which from_chars alone would accept as 0x12.
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size() || value > maxValue) {
        return std::nullopt;
    }
    return value;
}

std::optional<uint16_t> ReadHex16(const std::string& path) {
    std::optional<std::string> text = ReadText(path);
    if (!text) {
        return std::nullopt;
    }
    std::optional<uint32_t> value = ParseHex(*text, 0xFFFF);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(*value);
}

// The value of KEY=VALUE in a uevent file; absent when missing or empty.
std::optional<std::string> UeventValue(const std::string& uevent, std::string_view key) {
    size_t lineStart = 0;
    while (lineStart < uevent.size()) {
        size_t lineEnd = uevent.find('\n', lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = uevent.size();
        }
        std::string_view line(uevent.data() + lineStart, lineEnd - lineStart);
        // The '=' must follow the key directly, so the key HID does not match the line HID_ID=.
        // The size test comes first because it keeps line[key.size()] in range.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
            std::string_view value = line.substr(key.size() + 1);
            if (value.empty()) {
                return std::nullopt;
            }
            return std::string(value);
        }
        lineStart = lineEnd + 1;
    }
    return std::nullopt;
}

// HID_ID=BBBB:VVVVVVVV:PPPPPPPP (bus, vendor, product in hexadecimal).
void TakeHidId(const std::string& hidId, NodeProperties& properties) {
    // For "0003:0000ABCD:00000012" the colons are at 4 and 13, so the vendor is the 8 characters
    // from 5 on and parses to 0xABCD.
    const size_t first = hidId.find(':');
    const size_t second = first == std::string::npos ? std::string::npos : hidId.find(':', first + 1);
    if (second == std::string::npos) {
        return;
    }
    const std::string_view text(hidId);
    std::optional<uint32_t> bus = ParseHex(text.substr(0, first), 0xFFFF);
    std::optional<uint32_t> vendor = ParseHex(text.substr(first + 1, second - first - 1), 0xFFFF);
    std::optional<uint32_t> product = ParseHex(text.substr(second + 1), 0xFFFF);
    // All three or none: one bad field leaves `properties` untouched, so vendor and product are
    // never set without each other.
    if (!bus || !vendor || !product) {
        return;
    }
    properties.bus = static_cast<uint16_t>(*bus);
    properties.vendorId = static_cast<uint16_t>(*vendor);
    properties.productId = static_cast<uint16_t>(*product);
}

// A devtmpfs name is taken only as a plain name, so a node cannot point
// outside the dev root.
bool IsPlainName(const std::string& name) {
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

// The USB device above a HID device: the HID device sits on an interface,
// which sits on the device, so it is the first ancestor with idVendor.
std::optional<std::filesystem::path> UsbDeviceDir(const std::filesystem::path& hidDevice) {
    // The search starts at the parent, so the USB device is normally met on the second step. The
    // bound keeps a HID device on another bus from being matched with a USB device far above it.
    constexpr int kLevelsUp = 3;
    std::filesystem::path dir = hidDevice;
    for (int level = 0; level < kLevelsUp && dir.has_relative_path(); ++level) {
        dir = dir.parent_path();
        std::error_code error;
        if (std::filesystem::exists(dir / "idVendor", error)) {
            return dir;
        }
    }
    return std::nullopt;
}

// hidraw<number> gives the number; anything else nullopt.
std::optional<unsigned> NodeNumber(std::string_view name) {
    constexpr std::string_view kPrefix = "hidraw";
    // The bare prefix without a number is refused here, and "hidraw1x" below, where parsing stops
    // before the end.
    if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) {
        return std::nullopt;
    }
    unsigned number = 0;
    const char* begin = name.data() + kPrefix.size();
    const char* end = name.data() + name.size();
    const auto [stop, error] = std::from_chars(begin, end, number);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

SystemRoots CurrentRoots() {
    std::lock_guard lock(rootsMutex);
    return roots;
}

void SetSystemRoots(const SystemRoots& newRoots) {
    std::lock_guard lock(rootsMutex);
    roots = newRoots;
}

NodeProperties ReadNodeProperties(const std::string& nodeDir) {
    NodeProperties properties;
    // An empty directory means no sysfs entry was found; going on would read /uevent and /device
    // at the file system's root.
    if (nodeDir.empty()) {
        return properties;
    }
    if (std::optional<std::string> uevent = ReadFile(nodeDir + "/uevent")) {
        std::optional<std::string> devName = UeventValue(*uevent, "DEVNAME");
        if (devName && IsPlainName(*devName)) {
            properties.devName = devName;
        }
    }

    std::error_code error;
    // Resolves the `device` link to the real device directory, because UsbDeviceDir climbs by
    // parent_path and would otherwise walk up the class directory. On failure only the device name
    // is kept.
    const std::filesystem::path hidDevice = std::filesystem::canonical(nodeDir + "/device", error);
    if (error) {
        return properties;
    }
    if (std::optional<std::string> uevent = ReadFile(hidDevice / "uevent")) {
        if (std::optional<std::string> hidId = UeventValue(*uevent, "HID_ID")) {
            TakeHidId(*hidId, properties);
        }
        properties.hidName = UeventValue(*uevent, "HID_NAME");
    }
    // Read with ReadFile, not ReadText: zero and newline bytes are part of a descriptor.
    if (std::optional<std::string> descriptor = ReadFile(hidDevice / "report_descriptor")) {
        properties.reportDescriptor.assign(descriptor->begin(), descriptor->end());
    }
    if (std::optional<std::filesystem::path> usbDevice = UsbDeviceDir(hidDevice)) {
        properties.releaseNumber = ReadHex16(*usbDevice / "bcdDevice");
        properties.usbProduct = ReadText(*usbDevice / "product");
    }
    return properties;
}

std::optional<std::vector<std::string>> ListNodeDirs(const std::string& sysfsRoot) {
    const std::string classDir = sysfsRoot + "/class/hidraw";
    DIR* dir = ::opendir(classDir.c_str());
    if (dir == nullptr) {
        platform::NoteIoFailure(platform::IoCall::Enumeration, errno, nullptr, classDir);
        return std::nullopt;
    }
    std::vector<std::pair<unsigned, std::string>> nodes;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::optional<unsigned> number = NodeNumber(entry->d_name)) {
            nodes.emplace_back(*number, classDir + "/" + entry->d_name);
        }
    }
    ::closedir(dir);
    // Pairs compare by number first, so hidraw2 comes before hidraw10, which sorting by name would
    // turn round.
    std::sort(nodes.begin(), nodes.end());
    std::vector<std::string> dirs;
    dirs.reserve(nodes.size());
    for (auto& node : nodes) {
        dirs.push_back(std::move(node.second));
    }
    return dirs;
}

std::string NodeDirOfCharDevice(const std::string& sysfsRoot, dev_t rdev) {
    // Device 240:3 leads to <root>/dev/char/240:3. If that is no directory the result is empty,
    // which ReadNodeProperties answers with all properties absent.
    const std::string dir = sysfsRoot + "/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    std::error_code error;
    return std::filesystem::is_directory(dir, error) ? dir : std::string();
}

std::string BusDescription(uint16_t bus) {
    switch (bus) {
        case 0x03:
            return "USB HID device";
        case 0x05:
            return "Bluetooth HID device";
        case 0x06:
            return "Virtual HID device";
        case 0x18:
            return "I2C HID device";
        default:
            return "HID device";
    }
}

}  // namespace td::hidraw

namespace td::platform {

bool EnumerateHidInterfaces(std::vector<InterfaceInfo>& out) {
    const hidraw::SystemRoots system = hidraw::CurrentRoots();
    // Fails before anything is appended, so `out` is unchanged when false is returned.
    std::optional<std::vector<std::string>> nodeDirs = hidraw::ListNodeDirs(system.sysfs);
    if (!nodeDirs) {
        return false;
    }
    for (const std::string& nodeDir : *nodeDirs) {
        hidraw::NodeProperties properties = hidraw::ReadNodeProperties(nodeDir);
        InterfaceInfo info;
        // Without a usable DEVNAME the directory's last component serves:
        // <sysfs>/class/hidraw/hidraw3 becomes <dev>/hidraw3.
        info.path = system.dev + "/" + properties.devName.value_or(nodeDir.substr(nodeDir.rfind('/') + 1));
        info.friendlyName = properties.hidName;
        if (properties.bus) {
            info.deviceDescription = hidraw::BusDescription(*properties.bus);
        }
        // From sysfs, so a scan opens only the nodes of readers.
        if (properties.vendorId && properties.productId) {
            info.attributes = platform::HidAttributes{*properties.vendorId, *properties.productId,
                                                      properties.releaseNumber.value_or(0)};
        }
        out.push_back(std::move(info));
    }
    return true;
}

}  // namespace td::platform
