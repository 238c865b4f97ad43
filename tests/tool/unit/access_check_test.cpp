#include "access_check.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

// A system tree of its own: /sys/class/hidraw with one reader node and one
// other device, and /dev with their nodes (plain files stand in for them).
class AccessCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tdusb-access-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Open to every user, as /sys and /dev are.
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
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
// does: such a reader is named as held, with the process that holds it; when
// that is the reader daemon, the remedy is to go through it.
TEST_F(AccessCheckTest, AReaderLockedByAnotherProgramIsHeld) {
    struct Holder {
        const char* name;  // the holding process's command name
        std::string says;
    };
    const std::vector<Holder> holders = {
        {"someprogram", "is a reader held by another program (process {pid}, someprogram): close it"},
        {"tallidord",
         "is a reader that the reader daemon holds (process {pid}, tallidord): set "
         "TALLIDOR_USB_MODE=daemon or auto to use it through the daemon"},
        {"tallidord-sim", "the reader daemon holds (process {pid}, tallidord-sim)"},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        // A child of that name locks the node, tells so, and keeps the lock
        // until the pipe it waits on closes.
        int locked[2], release[2];
        ASSERT_EQ(pipe(locked), 0);
        ASSERT_EQ(pipe(release), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(locked[0]);
            close(release[1]);
            prctl(PR_SET_NAME, holder.name);
            const int fd = open(Node("hidraw3").c_str(), O_RDWR);
            const char done = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            if (write(locked[1], &done, 1) != 1) _exit(1);
            char ignored;
            while (read(release[0], &ignored, 1) > 0) {}
            _exit(0);
        }
        close(locked[1]);
        close(release[0]);
        char done = 0;
        ASSERT_EQ(read(locked[0], &done, 1), 1);
        close(locked[0]);
        const auto problems = Problems();
        close(release[1]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_EQ(done, 'y');
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].path, Node("hidraw3"));
        EXPECT_EQ(problems[0].problem, "held");
        std::string says = holder.says;
        says.replace(says.find("{pid}"), 5, std::to_string(child));
        EXPECT_NE(problems[0].message.find(says), std::string::npos) << problems[0].message;
    }
}

// The problems as a user without any rights of its own sees them: run in a
// child process that gives up root for "nobody" (its ID, 65534, where there
// is no such entry), when the test runs as root, whom no file refuses.
// Empty with `dropped` false when the rights could not be given up.
std::vector<tdusb::AccessProblem> ProblemsAsAnotherUser(const std::function<std::vector<tdusb::AccessProblem>()>& find,
                                                        bool& dropped) {
    dropped = true;
    if (geteuid() != 0) return find();
    const passwd* nobody = getpwnam("nobody");
    const uid_t user = nobody != nullptr ? nobody->pw_uid : 65534;
    const gid_t group = nobody != nullptr ? nobody->pw_gid : 65534;
    int results[2];
    if (pipe(results) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(results[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0) {
            _exit(3);
        }
        // One problem a line: path, kind, message; none holds a line feed.
        std::string lines;
        for (const auto& problem : find())
            lines += problem.path + "\t" + problem.problem + "\t" + problem.message + "\n";
        const bool written = write(results[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
        _exit(written ? 0 : 4);
    }
    close(results[1]);
    std::string lines;
    char chunk[4096];
    for (ssize_t got; (got = read(results[0], chunk, sizeof chunk)) > 0;) lines.append(chunk, static_cast<size_t>(got));
    close(results[0]);
    int status = 0;
    waitpid(child, &status, 0);
    dropped = !(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    std::vector<tdusb::AccessProblem> problems;
    std::istringstream stream(lines);
    for (std::string line; std::getline(stream, line);) {
        const size_t first = line.find('\t');
        const size_t second = line.find('\t', first + 1);
        problems.push_back(
            {line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return problems;
}

TEST_F(AccessCheckTest, AReaderThisUserMayNotOpenNamesTheRemedy) {
    std::filesystem::permissions(Node("hidraw3"), std::filesystem::perms::none);
    bool dropped = false;
    const auto problems = ProblemsAsAnotherUser([this] { return Problems(); }, dropped);
    if (!dropped) GTEST_SKIP() << "this process runs as root but may not give up its rights";
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].path, Node("hidraw3"));
    EXPECT_EQ(problems[0].problem, "permission");
    EXPECT_NE(problems[0].message.find("install the udev rule 70-tallidor-usb.rules"), std::string::npos);
    EXPECT_NE(problems[0].message.find("join the group plugdev"), std::string::npos) << problems[0].message;
}

}  // namespace
