// The entry point and the block shared by the processes that load the same
// library file. Each test runs a private copy of this executable, so parallel
// test processes never share a block.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_state.h"
#include "tallidor_usb.h"

namespace {

namespace fs = std::filesystem;

// What a process sees of the block: "counter version path". The texts are
// produced on their first use, so the report asks for them first.
std::string Report() {
    char text[260];
    tdUSBGetLibraryVersion(text, sizeof text);
    tdUSBGetLibraryPath(text, sizeof text);
    const td::SharedBlockUse use;
    const td::SharedState& shared = use.state();
    std::ostringstream out;
    out << shared.attachCounter << ' ' << shared.versionText << ' ' << shared.modulePath;
    return out.str();
}

std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
}

class SharedBlockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() / ("td-lifecycle-" + std::to_string(getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(directory_);
        copy_ = directory_ / "probe";
        fs::copy_file("/proc/self/exe", copy_, fs::copy_options::overwrite_existing);
        fs::permissions(copy_, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(directory_); }

    fs::path directory_;
    fs::path copy_;
};

TEST_F(SharedBlockTest, SecondProcessSeesTheFirstOnesTextsAndACounterOfTwo) {
    const std::string output = RunCommand(copy_.string() + " --hold-and-spawn");
    std::istringstream lines(output);
    std::string first, second, afterChild;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, afterChild);
    EXPECT_EQ(first, "1 2.3.7 " + copy_.string());
    EXPECT_EQ(second, "2 2.3.7 " + copy_.string());
    EXPECT_EQ(afterChild, "1 2.3.7 " + copy_.string()) << "the child's unload lowered the counter";
}

// A child of fork never loaded the library: its exit, which runs the unload
// there, leaves the parent's load counted and the block in place.
TEST_F(SharedBlockTest, AForkedChildsExitLeavesTheParentsLoadCounted) {
    const std::string output = RunCommand(copy_.string() + " --fork-child-that-exits");
    EXPECT_EQ(output, "1 2.3.7 " + copy_.string() + "\n1 2.3.7 " + copy_.string() + "\n");
}

TEST_F(SharedBlockTest, AFreshProcessStartsFromAZeroBlock) {
    EXPECT_EQ(RunCommand(copy_.string() + " --report"), "1 2.3.7 " + copy_.string() + "\n");
    EXPECT_EQ(RunCommand(copy_.string() + " --report"), "1 2.3.7 " + copy_.string() + "\n")
        << "the last process out leaves no count behind";
}

// The texts are produced on their first use: threads that all ask at once
// get them whole, from one production.
TEST_F(SharedBlockTest, ThreadsAskingForTheTextsAtOnceGetThemWhole) {
    EXPECT_EQ(RunCommand(copy_.string() + " --texts-from-threads"), "2.3.7 " + copy_.string() + "\n");
}

TEST(EntryPoint, LoadLeavesSuccessAndAnEmptyRegistry) {
    EXPECT_EQ(tdUSBGetLastError(), TD_OK);
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--report") == 0) {
        std::printf("%s\n", Report().c_str());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--hold-and-spawn") == 0) {
        std::printf("%s\n", Report().c_str());
        std::fflush(stdout);
        const std::string child = RunCommand(std::string("/proc/") + std::to_string(getpid()) + "/exe --report");
        std::printf("%s", child.c_str());
        std::printf("%s\n", Report().c_str());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--fork-child-that-exits") == 0) {
        std::printf("%s\n", Report().c_str());
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) std::exit(0);
        if (child < 0 || waitpid(child, nullptr, 0) != child) return 1;
        std::printf("%s\n", Report().c_str());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--texts-from-threads") == 0) {
        constexpr int kThreads = 8;
        std::atomic<int> waiting{kThreads};
        std::string texts[kThreads];
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                for (--waiting; waiting > 0;) std::this_thread::yield();
                char version[64] = {}, path[260] = {};
                tdUSBGetLibraryVersion(version, sizeof version);
                tdUSBGetLibraryPath(path, sizeof path);
                texts[i] = std::string(version) + " " + path;
            });
        }
        for (auto& thread : threads) thread.join();
        for (const std::string& text : texts) {
            if (text != texts[0]) return 1;
        }
        std::printf("%s\n", texts[0].c_str());
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
