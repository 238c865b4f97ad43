#include "access_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// A system tree of its own: /sys/class/hidraw with one reader node and one
// other device, and /dev with their nodes (plain files stand in for them).
class AccessCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tdusb-access-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        AddNode("hidraw3", "0003:000004D8:0000FE2B");
        AddNode("hidraw4", "0003:0000046D:0000C52B");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void AddNode(const std::string& name, const std::string& hidId) {
        const auto device = root_ / "sys/devices" / name;
        std::filesystem::create_directories(device);
        std::ofstream(device / "uevent") << "HID_ID=" << hidId << "\nHID_NAME=some device\n";
        const auto node = root_ / "sys/class/hidraw" / name;
        std::filesystem::create_directories(node);
        std::filesystem::create_directory_symlink(device, node / "device");
        std::ofstream(node / "uevent") << "MAJOR=240\nMINOR=3\nDEVNAME=" << name << "\n";
        std::filesystem::create_directories(root_ / "dev");
        std::ofstream(root_ / "dev" / name) << "";
    }

    std::vector<tdusb::AccessProblem> Problems() const {
        return tdusb::FindAccessProblems((root_ / "sys").string(), (root_ / "dev").string());
    }
    std::string Node(const std::string& name) const { return (root_ / "dev" / name).string(); }

  private:
    std::filesystem::path root_;
};

TEST_F(AccessCheckTest, AReaderThatOpensIsNoProblem) {
    EXPECT_TRUE(Problems().empty());
}

// The library locks a reader it opens with flock, as any program using it
// does: such a reader is named as held, with the process that holds it.
TEST_F(AccessCheckTest, AReaderLockedByAnotherProgramIsHeld) {
    const int fd = open(Node("hidraw3").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto problems = Problems();
    close(fd);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].path, Node("hidraw3"));
    EXPECT_EQ(problems[0].problem, "held");
    EXPECT_NE(problems[0].message.find("is a reader held by another program (process " + std::to_string(getpid())),
              std::string::npos)
        << problems[0].message;
}

TEST_F(AccessCheckTest, AReaderThisUserMayNotOpenNamesTheRemedy) {
    if (geteuid() == 0) GTEST_SKIP() << "root opens every node";
    std::filesystem::permissions(Node("hidraw3"), std::filesystem::perms::none);
    const auto problems = Problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].problem, "permission");
    EXPECT_NE(problems[0].message.find("install the udev rule 70-tallidor-usb.rules"), std::string::npos);
    EXPECT_NE(problems[0].message.find("join the group"), std::string::npos);
}

}  // namespace
