// A sysfs tree and a dev directory in a temporary folder, laid out as the
// kernel lays out USB HID devices and their hidraw nodes, for the hidraw
// layer's tests. The layer is pointed at it for the fixture's lifetime.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/hidraw/sysfs.h"

namespace td::hidraw::testing {

namespace fs = std::filesystem;

// Vendor-defined reports of 64 bytes each way, without report IDs.
inline const std::vector<uint8_t> kReaderDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,              // vendor page, application
    0x19, 0x01, 0x29, 0x40, 0x15, 0x00, 0x26, 0xFF, 0x00,  // usages 1-64, 0-255
    0x75, 0x08, 0x95, 0x40, 0x81, 0x02,                    // 64 x 8 bits input
    0x19, 0x01, 0x29, 0x40, 0x91, 0x02,                    // 64 x 8 bits output
    0xC0};

// The same reports numbered 1 (input) and 2 (output).
inline const std::vector<uint8_t> kNumberedReaderDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15,
                                                               0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40,
                                                               0x85, 0x01, 0x09, 0x01, 0x81, 0x02,  // report 1: input
                                                               0x85, 0x02, 0x09, 0x01, 0x91, 0x02,  // report 2: output
                                                               0xC0};

// A boot keyboard: 8-byte input, 1-byte LED output.
inline const std::vector<uint8_t> kKeyboardDescriptor = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};

struct HidNode {
    unsigned number = 0;  // hidraw<number>
    uint16_t bus = 0x03;  // 3: a USB device with its interface and device above it
    uint16_t vendorId = 0x04D8;
    uint16_t productId = 0xFE2B;
    std::optional<std::string> hidName = "Microchip Tallidor";
    std::optional<std::string> release = "0210";  // bcdDevice as sysfs writes it
    std::optional<std::string> product = "Tallidor";
    std::optional<std::vector<uint8_t>> descriptor = kReaderDescriptor;
};

class SysfsTree {
  public:
    SysfsTree() {
        std::string pattern = (fs::temp_directory_path() / "td-sysfs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        fs::create_directories(sys() / "class" / "hidraw");
        fs::create_directories(sys() / "dev" / "char");
        fs::create_directories(dev());
        SetSystemRoots({sys().string(), dev().string()});
    }
    ~SysfsTree() {
        SetSystemRoots(SystemRoots{});
        std::error_code error;
        fs::remove_all(root_, error);
    }
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    fs::path sys() const { return root_ / "sys"; }
    fs::path dev() const { return root_ / "dev"; }
    fs::path root() const { return root_; }

    // Lays out one HID device with its hidraw node (and, on USB, the
    // interface and device above it); returns the node's directory as
    // /sys/class/hidraw shows it.
    fs::path Add(const HidNode& node) {
        const std::string hidName = HexName(node);
        fs::path hidDevice;
        if (node.bus == 0x03) {
            const std::string port = "1-" + std::to_string(node.number + 1);
            const fs::path usbDevice = sys() / "devices" / "pci0000:00" / "usb1" / port;
            fs::create_directories(usbDevice);
            Write(usbDevice / "idVendor", Hex4Lower(node.vendorId) + "\n");
            Write(usbDevice / "idProduct", Hex4Lower(node.productId) + "\n");
            if (node.release) {
                Write(usbDevice / "bcdDevice", *node.release + "\n");
            }
            if (node.product) {
                Write(usbDevice / "product", *node.product + "\n");
            }
            const fs::path usbInterface = usbDevice / (port + ":1.0");
            fs::create_directories(usbInterface);
            Write(usbInterface / "bInterfaceNumber", "00\n");
            hidDevice = usbInterface / hidName;
        } else {
            hidDevice = sys() / "devices" / "virtual" / "misc" / "uhid" / hidName;
        }
        fs::create_directories(hidDevice);
        std::string uevent = "DRIVER=hid-generic\nHID_ID=" + Hex(node.bus, 4) + ":" + Hex(node.vendorId, 8) + ":" +
                             Hex(node.productId, 8) + "\n";
        if (node.hidName) {
            uevent += "HID_NAME=" + *node.hidName + "\n";
        }
        Write(hidDevice / "uevent", uevent);
        if (node.descriptor) {
            Write(hidDevice / "report_descriptor", std::string(node.descriptor->begin(), node.descriptor->end()));
        }

        const std::string name = "hidraw" + std::to_string(node.number);
        const fs::path nodeDir = hidDevice / "hidraw" / name;
        fs::create_directories(nodeDir);
        Write(nodeDir / "uevent", "MAJOR=241\nMINOR=" + std::to_string(node.number) + "\nDEVNAME=" + name + "\n");
        fs::create_directory_symlink("../..", nodeDir / "device");
        const fs::path classLink = sys() / "class" / "hidraw" / name;
        fs::create_directory_symlink(fs::relative(nodeDir, classLink.parent_path()), classLink);
        return classLink;
    }

    // Makes `charDevice` (major:minor) lead to `nodeDir`, as /sys/dev/char does.
    void LinkCharDevice(const std::string& majorMinor, const fs::path& nodeDir) {
        const fs::path link = sys() / "dev" / "char" / majorMinor;
        fs::create_directory_symlink(fs::relative(fs::canonical(nodeDir), link.parent_path()), link);
    }

    static void Write(const fs::path& path, const std::string& content) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }

  private:
    static std::string Hex(unsigned value, int width) {
        char text[16];
        std::snprintf(text, sizeof text, "%0*X", width, value);
        return text;
    }
    static std::string Hex4Lower(unsigned value) {
        char text[8];
        std::snprintf(text, sizeof text, "%04x", value);
        return text;
    }
    static std::string HexName(const HidNode& node) {
        return Hex(node.bus, 4) + ":" + Hex(node.vendorId, 4) + ":" + Hex(node.productId, 4) + "." +
               Hex(node.number + 1, 4);
    }

    fs::path root_;
};

}  // namespace td::hidraw::testing
