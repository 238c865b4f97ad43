// The version resource of the built DLLs, and the version and path texts
// the DLLs give through their own exports.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dll_files.h"

namespace {

// One node of a version resource: its key, its value's bytes and its
// children, as the resource compiler lays them out (UTF-16 keys, 32-bit
// alignment).
struct VersionNode {
    std::u16string key;
    std::vector<uint8_t> value;
    std::vector<VersionNode> children;
};

// Rounds up to the next multiple of four: 38 becomes 40, and 40 stays 40.
size_t Aligned(size_t offset) {
    return (offset + 3) & ~size_t(3);
}

// Offsets count from the start of the whole resource, not of the node, so a child's padding is
// worked out on the same base as its parent's. Each child is parsed by the same function, with its
// parent's end as its limit.
VersionNode ParseNode(const uint8_t* block, size_t offset, size_t end) {
    VersionNode node;
    uint16_t length, valueLength, type;
    std::memcpy(&length, block + offset, 2);
    std::memcpy(&valueLength, block + offset + 2, 2);
    std::memcpy(&type, block + offset + 4, 2);
    // The length covers header, key, value and children; the cap keeps a child from claiming bytes
    // past its parent.
    const size_t nodeEnd = std::min(end, offset + length);
    size_t at = offset + 6;
    for (char16_t unit; at + 2 <= nodeEnd; at += 2) {
        std::memcpy(&unit, block + at, 2);
        if (unit == 0) break;
        node.key.push_back(unit);
    }
    // Steps over the key's terminator, then the padding. The root's key has 15 units, so its
    // terminator is at 36 and its value starts at Aligned(38) = 40.
    at = Aligned(at + 2);
    const size_t valueBytes = type == 1 ? size_t(valueLength) * 2 : valueLength;  // text values count UTF-16 units
    node.value.assign(block + at, block + std::min(nodeEnd, at + valueBytes));
    at = Aligned(at + valueBytes);
    while (at + 6 <= nodeEnd) {
        uint16_t childLength;
        std::memcpy(&childLength, block + at, 2);
        // A length of zero would leave the offset where it is and the loop would never end.
        if (childLength == 0) break;
        node.children.push_back(ParseNode(block, at, nodeEnd));
        // A child's length leaves out the padding behind it, so the next sibling starts at the
        // aligned offset.
        at = Aligned(at + childLength);
    }
    return node;
}

// Searches direct children only. The result points into the node, so it must not outlive it.
const VersionNode* Child(const VersionNode& node, const std::u16string& key) {
    for (const VersionNode& child : node.children) {
        if (child.key == key) return &child;
    }
    return nullptr;
}

// Joins little-endian byte pairs up to the terminator and keeps the low byte of each unit, which
// is enough for ASCII text.
std::string TextValue(const VersionNode& node) {
    std::string text;
    for (size_t i = 0; i + 1 < node.value.size(); i += 2) {
        const char16_t unit = char16_t(node.value[i] | node.value[i + 1] << 8);
        if (unit == 0) break;
        text.push_back(char(unit));
    }
    return text;
}

// Type 16 is RT_VERSION. A module without the resource gives an empty node, whose key then fails
// the caller's check. The tree holds copies of the bytes.
VersionNode VersionResourceOf(HMODULE module) {
    const HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(VS_VERSION_INFO), MAKEINTRESOURCEA(16));
    if (resource == nullptr) return {};
    const auto* block = static_cast<const uint8_t*>(LockResource(LoadResource(module, resource)));
    return ParseNode(block, 0, SizeofResource(module, resource));
}

// The parameter is the DLL's file name, which is also the expected OriginalFilename.
class DllVersionResource : public ::testing::TestWithParam<const char*> {};

TEST_P(DllVersionResource, CarriesVersion237InOneStringTable) {
    LoadedDll dll(BuiltDll(GetParam()));
    ASSERT_NE(dll.module(), nullptr);
    const VersionNode root = VersionResourceOf(dll.module());
    ASSERT_EQ(root.key, u"VS_VERSION_INFO");

    VS_FIXEDFILEINFO fixed{};
    // The size must match before the copy, which reads that many bytes.
    ASSERT_EQ(root.value.size(), sizeof fixed);
    std::memcpy(&fixed, root.value.data(), sizeof fixed);
    EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00020003u);  // 2.3
    EXPECT_EQ(fixed.dwFileVersionLS, 0x00070000u);  // .7.0
    EXPECT_EQ(fixed.dwProductVersionMS, 0x00020003u);
    EXPECT_EQ(fixed.dwProductVersionLS, 0x00000000u);

    const VersionNode* strings = Child(root, u"StringFileInfo");
    ASSERT_NE(strings, nullptr);
    ASSERT_EQ(strings->children.size(), 1u) << "one string table";
    const VersionNode& table = strings->children.front();
    // Language 0x0000 and code page 0x04B0 in hex, the same pair the Translation value holds as
    // two little-endian words.
    EXPECT_EQ(table.key, u"000004b0");
    std::map<std::u16string, std::string> values;
    for (const VersionNode& value : table.children) values[value.key] = TextValue(value);
    // A missing name reads as an empty string here, so it fails the comparison.
    EXPECT_EQ(values[u"FileVersion"], "2.3.7");
    EXPECT_EQ(values[u"ProductVersion"], "2.3");
    for (const char16_t* name : {u"CompanyName", u"FileDescription", u"InternalName", u"OriginalFilename",
                                 u"ProductName", u"LegalCopyright"}) {
        EXPECT_FALSE(values[name].empty()) << "no text for a standard string";
    }
    EXPECT_EQ(values[u"OriginalFilename"], GetParam());

    const VersionNode* variables = Child(root, u"VarFileInfo");
    ASSERT_NE(variables, nullptr);
    const VersionNode* translation = Child(*variables, u"Translation");
    ASSERT_NE(translation, nullptr);
    EXPECT_EQ(translation->value, (std::vector<uint8_t>{0x00, 0x00, 0xB0, 0x04})) << "0x0000/0x04B0, and only it";
}

TEST_P(DllVersionResource, VersionAndPathExportsGiveTheFilesOwnTexts) {
    // A private copy, so the path the DLL gives is one no other test uses.
    PrivateCopy copy(GetParam());
    ASSERT_TRUE(copy.copied());
    LoadedDll dll(copy.path());
    ASSERT_NE(dll.module(), nullptr);
    using TextFunction = int32_t(__stdcall*)(char*, int32_t);
    const auto version = dll.Get<TextFunction>("tdUSBGetLibraryVersion");
    const auto path = dll.Get<TextFunction>(kPathExport);
    ASSERT_NE(version, nullptr);
    ASSERT_NE(path, nullptr);

    char text[260];
    // The filler shows which bytes the export writes: five characters and eleven zeros, the whole
    // 16 bytes it was given.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(version(text, 16), 0);
    EXPECT_EQ(std::string(text, 16), std::string("2.3.7\0\0\0\0\0\0\0\0\0\0\0", 16));

    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(path(text, sizeof text), 0);
    EXPECT_STREQ(text, ModuleFileName(dll.module()).c_str());
    // Ignores case, since the system may spell the path differently from the one loaded.
    EXPECT_EQ(_stricmp(text, copy.path().c_str()), 0) << text;
}

INSTANTIATE_TEST_SUITE_P(Dlls, DllVersionResource, ::testing::Values("TallidorUSB.dll", "TallidorUSBSim.dll"),
                         [](const auto& info) {
                             // Test names take no dots, so "TallidorUSB.dll" becomes
                             // "TallidorUSB".
                             return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

}  // namespace
