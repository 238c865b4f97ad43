// The POSIX system services: the module's identity and the block shared by
// the processes that load the same library file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/device_io.h"
#include "platform/system.h"

namespace {

using namespace td::platform;

// Each map and unmap call here, in parent and children alike, uses this one size, so the last
// shared byte is block[4095].
constexpr size_t kBlockSize = 4096;

TEST(PosixSystem, ModulePathIsTheResolvedFileThatHoldsThisCode) {
    // Linked into this test program, the module is the program itself.
    char program[PATH_MAX];
    // realpath follows the link to the running program's file and needs a buffer of PATH_MAX
    // bytes. The check is fatal because the comparison below reads that buffer.
    ASSERT_NE(realpath("/proc/self/exe", program), nullptr);
    EXPECT_EQ(ModulePath(), program);
    EXPECT_EQ(ModuleVersionText(), "2.3.7");
}

// Runs `child` in a forked process and gives its exit status (its result).
template <typename Body>
int InChildProcess(Body child) {
    const pid_t pid = fork();
    // _exit ends the child at once, without the exit handlers or the flushing of stdio buffers
    // inherited from the parent. Returning instead would let the child run on through the
    // remaining tests.
    if (pid == 0) _exit(child());
    int status = 0;
    // -1 stands for a failed fork, a failed wait or a child killed by a signal. WEXITSTATUS gives
    // 0 to 255, so it can't be mistaken for a child's own result.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(PosixSharedBlock, SecondProcessSeesTheFirstOnesDataAndTheLastOneOutStartsAfresh) {
    // `first` begins with the opposite of the expected value, so a call that never sets it fails
    // the check.
    bool first = false;
    auto* block = static_cast<uint8_t*>(MapSharedBlock(kBlockSize, first));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(first);
    for (size_t i = 0; i < kBlockSize; ++i) EXPECT_EQ(block[i], 0) << "at " << i;
    std::strcpy(reinterpret_cast<char*>(block), "written by the first process");

    // The parent keeps its mapping while the child runs, so the child must count as second. A
    // failed expectation in the child would not reach the parent's test result, hence the numbered
    // exit codes.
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

    // The only two users have unmapped by now. Both ends of the old block were non-zero ('w' and
    // 0x5A), so zeros at both ends show that nothing was carried over.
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
        // Filling the whole block makes leftover content visible at either end when the parent
        // maps it below.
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

// Processes of one user that map the block at the same moment all share one
// block: exactly one of them is first, and each one's count reaches the others.
TEST(PosixSharedBlock, ProcessesThatMapAtOnceShareOneBlock) {
    constexpr int kProcesses = 6;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        // The start pipe holds the children back, the reports pipe carries one letter from each,
        // and the release pipe keeps them mapped until the parent has checked the count.
        int start[2], reports[2], release[2];
        ASSERT_EQ(pipe(start), 0);
        ASSERT_EQ(pipe(reports), 0);
        ASSERT_EQ(pipe(release), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                // A read sees the end of a pipe only when every write end is closed. A child that
                // kept its own copies would wait for itself forever.
                close(start[1]);
                close(release[1]);
                char ignored;
                while (read(start[0], &ignored, 1) < 0) {}  // all go when the start pipe closes
                bool first = false;
                auto* block = static_cast<int32_t*>(MapSharedBlock(kBlockSize, first));
                const char report = block == nullptr ? 'x' : first ? 'F' : 'o';
                // The block starts as zeros, so its first int32_t serves as the counter. The
                // increment is atomic because plain ones from six processes could overwrite each
                // other. It comes before the report, so six reports mean six finished increments.
                if (block != nullptr) std::atomic_ref<int32_t>(*block).fetch_add(1);
                if (write(reports[1], &report, 1) != 1) _exit(1);
                while (read(release[0], &ignored, 1) < 0) {}
                if (block != nullptr) UnmapSharedBlock(block, kBlockSize);
                _exit(0);
            }
            ASSERT_GT(pid, 0);
            children.push_back(pid);
        }
        close(start[0]);
        close(release[0]);
        close(reports[1]);
        close(start[1]);
        std::string seen;
        char report;
        while (seen.size() < kProcesses && read(reports[0], &report, 1) == 1) seen += report;
        close(reports[0]);

        bool first = true;
        // The children still wait on the release pipe with the block mapped, so the parent joins
        // as a seventh user and must not be first.
        auto* block = static_cast<int32_t*>(MapSharedBlock(kBlockSize, first));
        ASSERT_NE(block, nullptr);
        EXPECT_FALSE(first);
        EXPECT_EQ(std::atomic_ref<int32_t>(*block).load(), kProcesses) << "round " << round;
        UnmapSharedBlock(block, kBlockSize);
        close(release[1]);
        // Waiting for every child ends all mappings before the next round, which again expects
        // exactly one first process.
        for (pid_t pid : children) waitpid(pid, nullptr, 0);
        // Reports arrive in any order. 'F' sorts before 'o', so a good round gives "Fooooo", while
        // two first processes would give "FFoooo".
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, "F" + std::string(kProcesses - 1, 'o')) << "round " << round;
    }
}

}  // namespace
