// The POSIX system services: the module's identity and the block shared by
// the processes that load the same library file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "transport/platform.h"

namespace {

using namespace td::platform;

constexpr size_t kBlockSize = 4096;

TEST(PosixSystem, ModulePathIsTheResolvedFileThatHoldsThisCode) {
    // Linked into this test program, the module is the program itself.
    char program[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", program), nullptr);
    EXPECT_EQ(ModulePath(), program);
    EXPECT_EQ(ModuleVersionText(), "2.3.7");
}

// Runs `child` in a forked process and gives its exit status (its result).
template <typename Body>
int InChildProcess(Body child) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(PosixSharedBlock, SecondProcessSeesTheFirstOnesDataAndTheLastOneOutStartsAfresh) {
    bool first = false;
    auto* block = static_cast<uint8_t*>(MapSharedBlock(kBlockSize, first));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(first);
    for (size_t i = 0; i < kBlockSize; ++i) EXPECT_EQ(block[i], 0) << "at " << i;
    std::strcpy(reinterpret_cast<char*>(block), "written by the first process");

    const int childResult = InChildProcess([] {
        bool childFirst = true;
        auto* seen = static_cast<uint8_t*>(MapSharedBlock(kBlockSize, childFirst));
        if (seen == nullptr) return 1;
        if (childFirst) return 2;
        if (std::strcmp(reinterpret_cast<char*>(seen), "written by the first process") != 0) return 3;
        seen[kBlockSize - 1] = 0x5A;
        UnmapSharedBlock(seen, kBlockSize);
        return 0;
    });
    EXPECT_EQ(childResult, 0) << "1: no block, 2: child counted as first, 3: data not shared";
    EXPECT_EQ(block[kBlockSize - 1], 0x5A) << "the child's write reaches the parent";
    UnmapSharedBlock(block, kBlockSize);

    block = static_cast<uint8_t*>(MapSharedBlock(kBlockSize, first));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(first);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[kBlockSize - 1], 0);
    UnmapSharedBlock(block, kBlockSize);
}

TEST(PosixSharedBlock, ProcessThatDiedWithoutUnmappingDoesNotCountAsPresent) {
    const int childResult = InChildProcess([] {
        bool childFirst = false;
        auto* block = static_cast<uint8_t*>(MapSharedBlock(kBlockSize, childFirst));
        if (block == nullptr || !childFirst) return 1;
        std::memset(block, 0xA5, kBlockSize);
        return 0;  // ends without unmapping, as a crash would
    });
    ASSERT_EQ(childResult, 0);

    bool first = false;
    auto* block = static_cast<uint8_t*>(MapSharedBlock(kBlockSize, first));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(first);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[kBlockSize - 1], 0);
    UnmapSharedBlock(block, kBlockSize);
}

}  // namespace
