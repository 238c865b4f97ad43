// Enumeration and device properties from sysfs fixture trees.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sysfs_tree.h"
#include "platform/hidraw/hidraw_device.h"
#include "platform/device_io.h"

namespace td::hidraw {
namespace {

using testing::HidNode;
using testing::kKeyboardDescriptor;
using testing::SysfsTree;

// Builds sysfs trees on disk, then checks what enumeration, the property queries and opening make
// of them. A test creates its SysfsTree first and adds nodes to it; Enumerate() takes no tree, yet
// the paths it returns lie under that tree's dev directory. The property tests need no real node:
// they adopt a socket together with a node's directory. Only the last test goes from a device node
// to its properties, and it is skipped where such a node cannot be made or opened.
std::vector<platform::InterfaceInfo> Enumerate() {
    std::vector<platform::InterfaceInfo> found;
    EXPECT_TRUE(platform::EnumerateHidInterfaces(found));
    return found;
}

TEST(Enumeration, ListsNodesInNumberOrderWithTheirTexts) {
    SysfsTree tree;
    // Added as 10, 2, 0, 1, so the result cannot just follow the order of creation. Sorting by
    // text would fail too, as it puts hidraw10 before hidraw2.
    tree.Add({.number = 10});
    tree.Add({.number = 2, .productId = 0xFE2C, .hidName = "Microchip Other"});
    tree.Add({.number = 0,
              .vendorId = 0x046D,
              .productId = 0xC31C,
              .hidName = "Logitech Keyboard",
              .descriptor = kKeyboardDescriptor});
    // The bus number decides the description: 0x06 gives "Virtual HID device", while the nodes
    // left at the fixture's bus count as USB.
    tree.Add({.number = 1, .bus = 0x06, .hidName = "uhid test device"});

    const std::vector<platform::InterfaceInfo> found = Enumerate();
    ASSERT_EQ(found.size(), 4u);
    const std::string dev = tree.dev().string();
    EXPECT_EQ(found[0].path, dev + "/hidraw0");
    EXPECT_EQ(found[1].path, dev + "/hidraw1");
    EXPECT_EQ(found[2].path, dev + "/hidraw2");
    EXPECT_EQ(found[3].path, dev + "/hidraw10");
    EXPECT_EQ(found[0].friendlyName, "Logitech Keyboard");
    EXPECT_EQ(found[0].deviceDescription, "USB HID device");
    EXPECT_EQ(found[1].deviceDescription, "Virtual HID device");
    // This node was added with nothing but its number, so its name, IDs and release are the
    // fixture's defaults.
    EXPECT_EQ(found[3].friendlyName, "Microchip Tallidor");
    // The IDs come from sysfs, without opening the node.
    ASSERT_TRUE(found[0].attributes);
    EXPECT_EQ(found[0].attributes->vendorId, 0x046D);
    EXPECT_EQ(found[0].attributes->productId, 0xC31C);
    ASSERT_TRUE(found[3].attributes);
    EXPECT_EQ(found[3].attributes->vendorId, 0x04D8);
    EXPECT_EQ(found[3].attributes->productId, 0xFE2B);
    EXPECT_EQ(found[3].attributes->versionNumber, 0x0210);
}

TEST(Enumeration, WithoutTheClassDirectoryTheSetCannotBeHad) {
    SysfsTree tree;
    // Works because no node was added: this call removes a directory only when it is empty. The
    // false result is what tells "cannot be listed" from "no devices", as the list is empty in
    // both cases.
    std::filesystem::remove(tree.sys() / "class" / "hidraw");
    std::vector<platform::InterfaceInfo> found;
    EXPECT_FALSE(platform::EnumerateHidInterfaces(found));
    EXPECT_TRUE(found.empty());
}

TEST(Enumeration, OddEntriesAreSkippedAndMissingAttributesLeaveTextsAbsent) {
    SysfsTree tree;
    const auto classDir = tree.sys() / "class" / "hidraw";
    // What follows "hidraw" has to be a plain number: a letter, nothing at all and a minus sign
    // are each left out. Of the six entries made here, three remain.
    std::filesystem::create_directory(classDir / "hidrawX");
    std::filesystem::create_directory(classDir / "hidraw");
    std::filesystem::create_directory(classDir / "hidraw-1");
    // A node with nothing behind it: no uevent, no device link.
    std::filesystem::create_directory(classDir / "hidraw3");
    // A node whose HID device has no name and whose DEVNAME tries to leave the dev root.
    const auto odd = tree.Add({.number = 4, .hidName = std::nullopt});
    // The entry is kept but this DEVNAME is not followed: the expected path is hidraw4 under the
    // dev root. The missing name costs only the friendly name, since the bus still gives a
    // description.
    SysfsTree::Write(odd / "uevent", "MAJOR=241\nMINOR=4\nDEVNAME=../etc/passwd\n");
    // A HID_ID that does not parse gives no bus, so no description.
    const auto garbled = tree.Add({.number = 5});
    // One bad field spoils the whole HID_ID: the bus in front of it is well formed, yet
    // description and attributes are both absent. HID_NAME stands on its own line and still
    // counts.
    SysfsTree::Write(garbled / "device" / "uevent", "HID_ID=0003:zz:0000FE2B\nHID_NAME=Garbled\n");

    const std::vector<platform::InterfaceInfo> found = Enumerate();
    ASSERT_EQ(found.size(), 3u);
    const std::string dev = tree.dev().string();
    EXPECT_EQ(found[0].path, dev + "/hidraw3");
    // A bare entry is still listed, with its path alone; absent texts are empty optionals, not
    // empty strings.
    EXPECT_FALSE(found[0].friendlyName);
    EXPECT_FALSE(found[0].deviceDescription);
    EXPECT_EQ(found[1].path, dev + "/hidraw4");
    EXPECT_FALSE(found[1].friendlyName);
    EXPECT_EQ(found[1].deviceDescription, "USB HID device");
    EXPECT_EQ(found[2].friendlyName, "Garbled");
    EXPECT_FALSE(found[2].deviceDescription);
    EXPECT_FALSE(found[0].attributes);
    EXPECT_FALSE(found[2].attributes);
}

TEST(Enumeration, ANodeThatVanishedBeforeTheOpenCannotBeOpened) {
    SysfsTree tree;
    tree.Add({.number = 0});
    const std::vector<platform::InterfaceInfo> found = Enumerate();
    ASSERT_EQ(found.size(), 1u);
    // The fixture has no device node at all, as after an unplug.
    EXPECT_EQ(platform::OpenDevice(found[0].path, platform::Access::ReadWrite), nullptr);
}

// Properties of a node, read through a device made of a descriptor that
// does not answer the hidraw ioctls, so everything comes from sysfs.
class NodeProperties : public ::testing::Test {
  protected:
    platform::Device* Adopt(const std::filesystem::path& nodeDir) {
        int pair[2];
        // An EXPECT and not an ASSERT, because a fatal assertion returns without a value and this
        // function returns the device. The far end stays open in peer_ until TearDown, so the
        // device's socket remains connected.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        peer_ = pair[1];
        device_ = AdoptDescriptor(pair[0], nodeDir.string());
        return device_;
    }
    void TearDown() override {
        platform::CloseDevice(device_);
        if (peer_ >= 0) {
            ::close(peer_);
        }
    }

    SysfsTree tree_;
    platform::Device* device_ = nullptr;
    int peer_ = -1;
};

TEST_F(NodeProperties, AReaderGivesItsIdsReleaseProductAndLengths) {
    platform::Device* device = Adopt(tree_.Add({.number = 0}));
    ASSERT_NE(device, nullptr);
    platform::HidAttributes attributes;
    ASSERT_TRUE(platform::GetAttributes(device, attributes));
    EXPECT_EQ(attributes.vendorId, 0x04D8);
    EXPECT_EQ(attributes.productId, 0xFE2B);
    EXPECT_EQ(attributes.versionNumber, 0x0210);
    std::u16string product;
    ASSERT_TRUE(platform::GetProductString(device, product, 128));
    // The length is given because the terminator is part of the result: 8 letters and the closing
    // zero make 9. Built from the literal alone, the string would stop before that zero.
    EXPECT_EQ(product, std::u16string(u"Tallidor\0", 9));
    int32_t input = 0, output = 0;
    ASSERT_TRUE(platform::GetReportLengths(device, input, output));
    EXPECT_EQ(input, 65);
    EXPECT_EQ(output, 65);
}

TEST_F(NodeProperties, MissingOrOddAttributesFailTheirQueryOnly) {
    platform::Device* device = Adopt(tree_.Add(
        {.number = 0, .release = "zz", .product = std::nullopt, .descriptor = std::vector<uint8_t>{0x06, 0x00}}));
    ASSERT_NE(device, nullptr);
    platform::HidAttributes attributes;
    ASSERT_TRUE(platform::GetAttributes(device, attributes));
    // A release that does not parse becomes 0 and the query still succeeds, whereas a missing
    // product string or a broken descriptor makes its own query fail.
    EXPECT_EQ(attributes.versionNumber, 0);
    std::u16string product;
    EXPECT_FALSE(platform::GetProductString(device, product, 128));  // a USB device without a product string
    int32_t input = 0, output = 0;
    EXPECT_FALSE(platform::GetReportLengths(device, input, output));  // the descriptor is cut short
}

TEST_F(NodeProperties, WithoutSysfsNothingButTheTransfersWork) {
    platform::Device* device = Adopt("");
    ASSERT_NE(device, nullptr);
    platform::HidAttributes attributes;
    // The device itself is adopted, so the lack of properties shows only here, as a false result
    // from each of the three queries.
    EXPECT_FALSE(platform::GetAttributes(device, attributes));
    std::u16string product;
    EXPECT_FALSE(platform::GetProductString(device, product, 128));
    int32_t input = 0, output = 0;
    EXPECT_FALSE(platform::GetReportLengths(device, input, output));
}

TEST_F(NodeProperties, ADeviceOffUsbOffersTheKernelsNameAsProduct) {
    platform::Device* device = Adopt(tree_.Add({.number = 0, .bus = 0x06, .hidName = "uhid reader"}));
    ASSERT_NE(device, nullptr);
    std::u16string product;
    ASSERT_TRUE(platform::GetProductString(device, product, 128));
    // 11 characters and the terminator. On USB a missing product string fails the query; on this
    // bus the HID name is given instead.
    EXPECT_EQ(product, std::u16string(u"uhid reader\0", 12));
    platform::HidAttributes attributes;
    ASSERT_TRUE(platform::GetAttributes(device, attributes));
    EXPECT_EQ(attributes.versionNumber, 0);
}

struct ProductCase {
    std::string name;
    std::string utf8;
    // A limit in bytes that includes the terminator, so the room for text is maxBytes / 2 - 1
    // UTF-16 units.
    size_t maxBytes;
    std::u16string expected;  // without the terminator
};

void PrintTo(const ProductCase& c, std::ostream* out) {
    *out << c.name;
}

class ProductStrings : public NodeProperties, public ::testing::WithParamInterface<ProductCase> {};

// The product string arrives as UTF-16 with its terminator, cut to the limit
// in bytes without splitting a surrogate pair.
TEST_P(ProductStrings, AreConvertedAndCut) {
    const ProductCase& c = GetParam();
    platform::Device* device = Adopt(tree_.Add({.number = 0, .product = c.utf8}));
    ASSERT_NE(device, nullptr);
    std::u16string product;
    ASSERT_TRUE(platform::GetProductString(device, product, c.maxBytes));
    // Has to stop the test on an empty string: back() would be undefined, and size() - 1 would
    // wrap round.
    ASSERT_FALSE(product.empty());
    EXPECT_EQ(product.back(), u'\0');
    EXPECT_LE(product.size() * 2, c.maxBytes);
    EXPECT_EQ(product.substr(0, product.size() - 1), c.expected);
}

// The cuts, worked out: 128 bytes are 64 units, one for the terminator, so 63 of the 100 letters
// stay. 10 bytes are 5 units, 4 of them for text; "abc" takes 3 and the pair needs 2, so it is
// dropped whole and one unit stays unused. In the malformed cases a lone lead byte gives one
// replacement character, and the cut-off sequence and the overlong one give one for each of their
// two bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ProductStrings,
    ::testing::Values(ProductCase{"Accents", "Lesegerät €", 128, u"Lesegerät €"},
                      ProductCase{"OutsideTheBasicPlane", "Key \xF0\x9F\x94\x91", 128, u"Key \U0001F511"},
                      ProductCase{"CutToTheLimit", std::string(100, 'A'), 128, std::u16string(63, u'A')},
                      ProductCase{"PairNotSplit", "abc\xF0\x9F\x94\x91", 10, u"abc"},
                      ProductCase{"BadBytesReplaced", "a\xC3(b\xE2\x82", 128, u"a\uFFFD(b\uFFFD\uFFFD"},
                      ProductCase{"OverlongRefused", "\xC0\xAFx", 128, u"\uFFFD\uFFFDx"}),
    [](const ::testing::TestParamInfo<ProductCase>& info) { return info.param.name; });

// The whole way from a device node: its major and minor lead through
// /sys/dev/char to the node's directory. Needs a character device node,
// made here with the numbers of /dev/null.
TEST(OpenedNode, FindsItsSysfsDirectoryThroughItsDeviceNumbers) {
    SysfsTree tree;
    const auto nodeDir = tree.Add({.number = 7, .productId = 0xFE2C});
    struct stat null {};
    // Borrowing the numbers of a device that exists lets the kernel open the new node, with no HID
    // hardware present.
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    const std::string node = (tree.dev() / "hidraw7").string();
    // Making a device node needs a privilege that test runs often lack, so a refusal skips the
    // test and does not fail it.
    if (::mknod(node.c_str(), S_IFCHR | 0600, null.st_rdev) != 0) {
        GTEST_SKIP() << "cannot make a device node here";
    }
    // The link is named "major:minor", which for /dev/null on Linux is "1:3", and leads to the
    // directory of the node added above.
    tree.LinkCharDevice(std::to_string(major(null.st_rdev)) + ":" + std::to_string(minor(null.st_rdev)), nodeDir);

    platform::Device* device = platform::OpenDevice(node, platform::Access::ReadWrite);
    // A file system mounted without device support lets the node be made but not opened, hence a
    // second way to skip.
    if (device == nullptr) {
        GTEST_SKIP() << "device nodes cannot be opened here";
    }
    platform::HidAttributes attributes;
    EXPECT_TRUE(platform::GetAttributes(device, attributes));
    // Not the fixture's default of 0xFE2B, so the value must have come from this node's directory.
    EXPECT_EQ(attributes.productId, 0xFE2C);
    int32_t input = 0, output = 0;
    EXPECT_TRUE(platform::GetReportLengths(device, input, output));
    EXPECT_EQ(input, 65);
    platform::CloseDevice(device);
}

}  // namespace
}  // namespace td::hidraw
