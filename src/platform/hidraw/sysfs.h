// What sysfs tells about hidraw nodes: the nodes present, and for one node
// the HID device behind it and its USB parents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace td::hidraw {

// Where the layer finds sysfs and the device nodes. Tests point both at a
// fixture tree in a temporary directory.
struct SystemRoots {
    std::string sysfs = "/sys";
    std::string dev = "/dev";
};
SystemRoots CurrentRoots();
void SetSystemRoots(const SystemRoots& roots);

// One hidraw node as sysfs describes it. Every field is absent when its
// attribute is missing or does not parse.
struct NodeProperties {
    std::optional<std::string> devName;  // the node's name under the dev root, e.g. "hidraw0"
    std::optional<uint16_t> bus;         // the HID bus type (3: USB)
    std::optional<uint16_t> vendorId;    // from the HID device's HID_ID
    std::optional<uint16_t> productId;
    std::optional<std::string> hidName;     // the kernel's name for the HID device
    std::optional<uint16_t> releaseNumber;  // the USB device's bcdDevice
    std::optional<std::string> usbProduct;  // the USB device's product string
    std::vector<uint8_t> reportDescriptor;  // empty when it cannot be read
};

// `nodeDir` is the node's sysfs directory (…/class/hidraw/hidrawN, or where
// …/dev/char/MAJOR:MINOR points). A missing directory gives no properties.
NodeProperties ReadNodeProperties(const std::string& nodeDir);

// The node directories under <sysfs>/class/hidraw, in the kernel's
// numbering order. Names that are not hidraw<number> are passed over.
// nullopt when the class directory cannot be read.
std::optional<std::vector<std::string>> ListNodeDirs(const std::string& sysfsRoot);

// The sysfs directory of the character device `rdev` (empty if none).
std::string NodeDirOfCharDevice(const std::string& sysfsRoot, dev_t rdev);

// The description the layer gives a device on this bus.
std::string BusDescription(uint16_t bus);

}  // namespace td::hidraw
