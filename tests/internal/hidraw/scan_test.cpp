// A scan over a sysfs fixture tree: which device nodes discovery opens. A
// node whose IDs sysfs gives and are not a reader's must never be opened, as
// it may be another program's device; the open of each node is seen through
// inotify on the fixture's dev directory.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <set>
#include <string>

#include "sysfs_tree.h"
#include "tallidor_usb.h"

namespace td::hidraw {
namespace {

using testing::HidNode;
using testing::kKeyboardDescriptor;
using testing::kReaderDescriptor;
using testing::SysfsTree;

// The names of the files in `directory` that are opened while it watches.
class OpenWatch {
  public:
    explicit OpenWatch(const std::string& directory)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), watch_(inotify_add_watch(fd_, directory.c_str(), IN_OPEN)) {}
    ~OpenWatch() { close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool watching() const { return fd_ >= 0 && watch_ >= 0; }

    std::set<std::string> Opened() {
        std::set<std::string> names;
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        ssize_t got = 0;
        while ((got = read(fd_, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) names.insert(event->name);
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

  private:
    int fd_;
    int watch_;
};

// Lays out the node in sysfs and a file for it in the dev directory, which
// any open reaches (it is no hidraw device, so nothing takes it for a reader).
void AddNodeWithFile(SysfsTree& tree, const HidNode& node) {
    tree.Add(node);
    std::ofstream(tree.dev() / ("hidraw" + std::to_string(node.number)));
}

TEST(Scan, OpensOnlyNodesWhoseIdsAreAReadersOrUnknown) {
    SysfsTree tree;
    AddNodeWithFile(tree, {.number = 0,
                           .vendorId = 0x046D,
                           .productId = 0xC31C,
                           .hidName = "Logitech Keyboard",
                           .descriptor = kKeyboardDescriptor});
    AddNodeWithFile(tree, {.number = 1, .productId = 0xFE2C, .hidName = "Microchip Other"});
    AddNodeWithFile(tree, {.number = 2, .vendorId = 0x1050, .productId = 0xFE2B, .hidName = "Security Key"});
    AddNodeWithFile(tree, {.number = 3});  // the reader's IDs
    AddNodeWithFile(tree, {.number = 4});
    // IDs that sysfs does not give: the node must be opened to learn them.
    SysfsTree::Write(tree.sys() / "class" / "hidraw" / "hidraw4" / "device" / "uevent", "HID_NAME=Unknown\n");

    OpenWatch watch(tree.dev().string());
    ASSERT_TRUE(watch.watching());
    EXPECT_EQ(tdUSBScanDevices(), TD_OK);
    const std::set<std::string> opened = watch.Opened();

    for (const char* foreign : {"hidraw0", "hidraw1", "hidraw2"}) {
        EXPECT_EQ(opened.count(foreign), 0u) << foreign << " is another device and was opened";
    }
    EXPECT_EQ(opened.count("hidraw3"), 1u) << "a node with the reader's IDs is opened to describe it";
    EXPECT_EQ(opened.count("hidraw4"), 1u) << "a node whose IDs sysfs does not give is opened to read them";
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 0);
}

// A vendor-defined descriptor, without report IDs, with one input and one
// output report of `inputCount` and `outputCount` fields of `fieldBits`.
std::vector<uint8_t> Descriptor(uint8_t fieldBits, uint16_t inputCount, uint16_t outputCount) {
    std::vector<uint8_t> descriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};  // vendor page, application
    descriptor.insert(descriptor.end(), {0x75, fieldBits});
    constexpr uint8_t kInputItem = 0x81, kOutputItem = 0x91;
    for (const auto& [count, item] : {std::pair{inputCount, kInputItem}, std::pair{outputCount, kOutputItem}}) {
        const auto low = static_cast<uint8_t>(count & 0xFF), high = static_cast<uint8_t>(count >> 8);
        descriptor.insert(descriptor.end(), {0x96, low, high, 0x09, 0x01, item, 0x02});
    }
    descriptor.push_back(0xC0);  // end of the collection
    return descriptor;
}

// A node with the reader's IDs whose report descriptor declares reports
// longer than the library holds is passed over; the kernel accepts reports
// of up to 16 KiB, and the layer gives the lengths as declared. The node is
// a character device with the numbers of /dev/zero, which takes every write
// and answers every read with a report that carries no text.
TEST(Scan, EntersAReaderOnlyWhenTheReportsItsDescriptorDeclaresFit) {
    struct Case {
        const char* name;
        std::vector<uint8_t> descriptor;
        int32_t entered;
    };
    const Case cases[] = {
        {"Reader", kReaderDescriptor, 1},
        {"LongestReportsHeld", Descriptor(8, 1023, 1023), 1},  // 1024 bytes with the report ID
        {"InputOfTwoThousandBytes", Descriptor(8, 2000, 64), 0},
        {"InputOfSixteenThousandBytes", Descriptor(16, 8000, 32), 0},
        {"OutputOfTwoThousandBytes", Descriptor(8, 64, 2000), 0},
    };
    struct stat zero {};
    ASSERT_EQ(::stat("/dev/zero", &zero), 0);
    for (const Case& c : cases) {
        SysfsTree tree;
        const auto nodeDir = tree.Add({.number = 0, .descriptor = c.descriptor});
        const std::string node = (tree.dev() / "hidraw0").string();
        if (::mknod(node.c_str(), S_IFCHR | 0600, zero.st_rdev) != 0) {
            GTEST_SKIP() << "cannot make a device node here";
        }
        tree.LinkCharDevice(std::to_string(major(zero.st_rdev)) + ":" + std::to_string(minor(zero.st_rdev)), nodeDir);

        EXPECT_EQ(tdUSBScanDevices(), TD_OK);
        EXPECT_EQ(tdUSBGetNumberOfDevices(), c.entered) << c.name;
        std::filesystem::remove(nodeDir);  // gone from the enumeration
        EXPECT_EQ(tdUSBScanDevices(), TD_OK);
        ASSERT_EQ(tdUSBGetNumberOfDevices(), 0) << c.name;
    }
}

}  // namespace
}  // namespace td::hidraw
