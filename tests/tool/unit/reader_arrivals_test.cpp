#include "reader_arrivals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

// A device folder of its own, watched as /dev is.
class ReaderArrivalsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tdusb-arrivals-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path Node(const char* name) const { return folder_ / name; }

    std::filesystem::path folder_;
};

// A hidraw node that is made, gets its rights or goes calls for one scan;
// other devices' nodes call for none.
TEST_F(ReaderArrivalsTest, AHidrawNodeThatComesChangesOrGoesCallsForAScan) {
    tdusb::ReaderArrivals arrivals(folder_.string());
    EXPECT_FALSE(arrivals.Changed());
    std::ofstream(Node("sda")) << "";
    EXPECT_FALSE(arrivals.Changed()) << "another device's node";

    std::ofstream(Node("hidraw3")) << "";
    EXPECT_TRUE(arrivals.Changed()) << "a node made";
    EXPECT_FALSE(arrivals.Changed()) << "one scan for it";
    std::filesystem::permissions(Node("hidraw3"), std::filesystem::perms::owner_read);
    EXPECT_TRUE(arrivals.Changed()) << "its rights set";
    std::filesystem::remove(Node("hidraw3"));
    EXPECT_TRUE(arrivals.Changed()) << "the node gone";
    EXPECT_FALSE(arrivals.Changed());
}

// Where the folder cannot be watched, a scan comes now and then all the
// same (once a second; waited for with a generous bound).
TEST_F(ReaderArrivalsTest, AFolderThatCannotBeWatchedStillCallsForScans) {
    tdusb::ReaderArrivals arrivals((folder_ / "missing").string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool changed = false;
    while (!changed && std::chrono::steady_clock::now() < deadline) {
        changed = arrivals.Changed();
        if (!changed) usleep(10000);
    }
    EXPECT_TRUE(changed);
}

}  // namespace
