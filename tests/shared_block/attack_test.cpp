// The shared block attacked by another local user, as that user would do it:
// a process that has dropped to another user ID takes the lock, or plants the
// block, that a load of this user's would meet, and holds it while this
// user's process loads the library. The load must complete, nothing may
// crash, and the texts must be the library's own. So too when the block's
// storage cannot be had (a full file system, a file size limit), and when
// the name is a hard link to some other object, which must stay untouched.
//
// Acting as another user, and mounting a file system of the test's own,
// need root (as in CI); elsewhere those tests are skipped.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/shared_state.h"
#include "tallidor_usb.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kAttackerId = 65534;  // nobody
// Ends a test whose load hangs; the loads themselves take milliseconds.
constexpr int kWatchdogMs = 60000;

// A copy of the library that this test alone loads, readable by everyone,
// as an installed library is.
class PrivateLibrary {
  public:
    PrivateLibrary() {
        std::string pattern = (fs::temp_directory_path() / "td-attack-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        directory_ = pattern;
        fs::permissions(directory_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        path_ = directory_ / "libTallidorUSBSim.so";
        fs::copy_file(TD_SIM_LIBRARY, path_);
        fs::permissions(
            path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    ~PrivateLibrary() {
        if (!BlockName().empty()) shm_unlink(BlockName().c_str());
        std::error_code error;
        fs::remove_all(directory_, error);
    }
    PrivateLibrary(const PrivateLibrary&) = delete;
    PrivateLibrary& operator=(const PrivateLibrary&) = delete;

    const fs::path& path() const { return path_; }

    // The name under which this user's processes share the copy's block.
    std::string BlockName() const {
        struct stat file {};
        if (path_.empty() || stat(path_.c_str(), &file) != 0) return {};
        char name[96];
        std::snprintf(name, sizeof name, "/tallidor-usb-%u-%llx-%llx", static_cast<unsigned>(geteuid()),
                      static_cast<unsigned long long>(file.st_dev), static_cast<unsigned long long>(file.st_ino));
        return name;
    }

  private:
    fs::path directory_;
    fs::path path_;
};

// Waits for `fd` to become readable; false when the watchdog runs out.
bool AwaitReadable(int fd) {
    pollfd readable{fd, POLLIN, 0};
    int ready = 0;
    while ((ready = poll(&readable, 1, kWatchdogMs)) < 0 && errno == EINTR) {}
    return ready > 0;
}

std::string ReadAll(int fd) {
    std::string text;
    char chunk[512];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) text.append(chunk, size_t(got));
    }
    return text;
}

// Another user's process: drops to the attacker's IDs, runs its attack and
// keeps what the attack holds (locks, descriptors, objects) until it is
// dismissed.
class Attacker {
  public:
    explicit Attacker(const std::function<bool()>& attack) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            const bool dropped = setgid(kAttackerId) == 0 && setuid(kAttackerId) == 0 && geteuid() == kAttackerId;
            const char verdict = dropped && attack() ? '1' : '0';
            if (write(ready[1], &verdict, 1) != 1) _exit(1);
            char ignored;
            while (read(release[0], &ignored, 1) < 0 && errno == EINTR) {}
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char verdict = '0';
        holding_ = pid_ > 0 && AwaitReadable(ready[0]) && read(ready[0], &verdict, 1) == 1 && verdict == '1';
        close(ready[0]);
    }
    ~Attacker() {
        if (release_ >= 0) close(release_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    Attacker(const Attacker&) = delete;
    Attacker& operator=(const Attacker&) = delete;

    // The attack is in place and held.
    bool holding() const { return holding_; }
    // The attacker still holds it (has not ended).
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool holding_ = false;
};

struct VictimRun {
    bool prepared = true;    // the process's setting was made
    bool completed = false;  // within the watchdog
    int status = 0;          // of the process, as waitpid gives it
    std::string version;
    std::string path;
};

constexpr int kNotPrepared = 7;  // the exit status of a victim whose setting could not be made

// A process of this user that makes the setting `prepare` makes, loads the
// library, asks for its texts and unloads it.
VictimRun LoadAsVictim(
    const fs::path& library, const std::function<bool()>& prepare = [] { return true; }) {
    VictimRun run;
    int output[2];
    if (pipe(output) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        close(output[0]);
        if (!prepare()) _exit(kNotPrepared);
        void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) _exit(3);
        using TextFunction = int32_t(TD_CALL*)(char*, int32_t);
        auto version = reinterpret_cast<TextFunction>(dlsym(handle, "tdUSBGetLibraryVersion"));
        auto path = reinterpret_cast<TextFunction>(dlsym(handle, "tdUSBGetLibraryPath"));
        if (version == nullptr || path == nullptr) _exit(4);
        char text[300] = {};
        std::string report;
        version(text, 260);
        report += std::string(text) + "\n";
        path(text, 260);
        report += std::string(text) + "\n";
        dlclose(handle);
        if (write(output[1], report.data(), report.size()) != ssize_t(report.size())) _exit(5);
        _exit(0);
    }
    close(output[1]);
    if (pid < 0) {
        close(output[0]);
        return run;
    }
    run.completed = AwaitReadable(output[0]);
    if (!run.completed) kill(pid, SIGKILL);
    const std::string report = ReadAll(output[0]);
    close(output[0]);
    waitpid(pid, &run.status, 0);
    run.prepared = !(WIFEXITED(run.status) && WEXITSTATUS(run.status) == kNotPrepared);
    const size_t line = report.find('\n');
    if (line != std::string::npos) {
        run.version = report.substr(0, line);
        run.path = report.substr(line + 1, report.find('\n', line + 1) - line - 1);
    }
    return run;
}

// Creates the block under this user's name before this user does, as
// another user can: mode 0666, `size` bytes, `contents` at the start, and
// shown in use by shared locks of both kinds over all of it, so that a
// loading process takes it for a block that others have mapped.
bool PlantBlock(const std::string& name, size_t size, const void* contents, size_t length) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, off_t(size)) != 0) return false;
    if (length > 0 && pwrite(fd, contents, length, 0) != ssize_t(length)) return false;
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;                                              // from the start, to the end and beyond
    return flock(fd, LOCK_SH) == 0 && fcntl(fd, F_OFD_SETLK, &whole) == 0;  // held while the attacker lives
}

class SharedBlockAttack : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
        ASSERT_FALSE(library_.path().empty());
    }

    // The load completed, did not crash, and gave the library's own texts.
    void ExpectUnharmedLoad(const Attacker& attacker) {
        ASSERT_TRUE(attacker.holding()) << "the attack could not be set up";
        ExpectUnharmed(LoadAsVictim(library_.path()));
        EXPECT_TRUE(attacker.alive()) << "the attacker let go before the load completed";
    }

    void ExpectUnharmed(const VictimRun& run) {
        ASSERT_TRUE(run.completed) << "the load did not complete";
        ASSERT_TRUE(WIFEXITED(run.status)) << "the loading process ended by signal " << WTERMSIG(run.status);
        EXPECT_EQ(WEXITSTATUS(run.status), 0);
        EXPECT_EQ(run.version, "2.3.7");
        EXPECT_EQ(run.path, fs::canonical(library_.path()).string());
    }

    PrivateLibrary library_;
};

// Where the block's storage cannot be had, or the name is not a block of the
// library's own, the loading process itself is the one to suffer; these need
// no other user.
class SharedBlockRefusal : public SharedBlockAttack {
  protected:
    void SetUp() override { ASSERT_FALSE(library_.path().empty()); }
};

// The name the attacks aim at is the one the library uses: a process with
// the library loaded has it as a block of its own user's, mode 0600, of the
// block's size, and the last one out removes it. (Seen from a process of its
// own, so this one never loads the library.)
TEST_F(SharedBlockAttack, TheBlockTheAttacksAimAtIsThisUsersOwn) {
    const std::string object = "/dev/shm" + library_.BlockName();
    const std::string library = library_.path();
    const pid_t pid = fork();
    if (pid == 0) {
        void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) _exit(1);
        struct stat status {};
        if (stat(object.c_str(), &status) != 0) _exit(2);
        if (status.st_uid != geteuid() || (status.st_mode & 07777) != 0600) _exit(3);
        if (status.st_size != off_t(sizeof(td::SharedState))) _exit(4);
        dlclose(handle);
        _exit(stat(object.c_str(), &status) == 0 ? 5 : 0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no load, 2: no block under " << object
                                      << ", 3: not this user's or not mode 0600, 4: not the block's size"
                                      << ", 5: left behind by the last process out";
}

TEST_F(SharedBlockAttack, ALockHeldOnTheLibraryFileDelaysNoLoad) {
    const std::string file = library_.path();
    Attacker attacker([&] {
        const int fd = open(file.c_str(), O_RDONLY);
        return fd >= 0 && flock(fd, LOCK_EX) == 0;
    });
    ExpectUnharmedLoad(attacker);
}

TEST_F(SharedBlockAttack, AnEmptyBlockPlantedUnderTheNameCrashesNothing) {
    const std::string name = library_.BlockName();
    Attacker attacker([&] { return PlantBlock(name, 0, nullptr, 0); });
    ExpectUnharmedLoad(attacker);
}

TEST_F(SharedBlockAttack, APlantedBlockOfTheRightSizeForgesNoText) {
    const std::string name = library_.BlockName();
    td::SharedState forged{};
    forged.attachCounter = 1;
    std::memset(forged.versionText, 'A', sizeof forged.versionText - 1);
    std::snprintf(forged.modulePath, sizeof forged.modulePath, "/tmp/forged/libTallidorUSBSim.so");
    Attacker attacker([&] { return PlantBlock(name, sizeof forged, &forged, sizeof forged); });
    ExpectUnharmedLoad(attacker);
}

// The victim's own file system of shared memory objects, in a mount
// namespace of its own, filled up after `beforeFilling` has run on it.
bool FullSharedMemory(const std::function<bool()>& beforeFilling) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=1777") != 0) return false;
    if (!beforeFilling()) return false;
    const int fill = open("/dev/shm/fill", O_WRONLY | O_CREAT | O_EXCL, 0600);
    const std::string chunk(4096, 'F');
    while (fill >= 0 && write(fill, chunk.data(), chunk.size()) > 0) {}
    return fill >= 0 && errno == ENOSPC;
}

// Another user can fill the file system of the shared memory objects. A
// block sized there has no storage: the first store into it would kill the
// load (SIGBUS). So would a block of this user's that some other program
// sized without storage and keeps mapped (shown by a presence lock).
TEST_F(SharedBlockRefusal, AFullSharedMemoryFileSystemCrashesNoLoad) {
    const std::string name = library_.BlockName();
    const struct {
        const char* setting;
        std::function<bool()> beforeFilling;
    } cases[] = {
        {"the first load", [] { return true; }},
        {"a block in use, sized without storage",
         [&] {
             const int planted = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
             struct flock presence {};
             presence.l_type = F_RDLCK;
             presence.l_whence = SEEK_SET;
             presence.l_start = 1;
             presence.l_len = 1;
             return planted >= 0 && fchmod(planted, 0600) == 0 &&
                    ftruncate(planted, off_t(sizeof(td::SharedState))) == 0 &&
                    fcntl(planted, F_OFD_SETLK, &presence) == 0;  // held while the victim lives
         }},
    };
    for (const auto& [setting, beforeFilling] : cases) {
        SCOPED_TRACE(setting);
        const VictimRun run = LoadAsVictim(library_.path(), [&] { return FullSharedMemory(beforeFilling); });
        if (!run.prepared) GTEST_SKIP() << "a mount namespace of the test's own needs root";
        ExpectUnharmed(run);
    }
}

// Sizing a file beyond the process's file size limit raises SIGXFSZ, which
// ends the process unless it is caught or ignored.
TEST_F(SharedBlockRefusal, AFileSizeLimitOfZeroKillsNoLoad) {
    ExpectUnharmed(LoadAsVictim(library_.path(), [] {
        const rlimit none{0, 0};
        return setrlimit(RLIMIT_FSIZE, &none) == 0;
    }));
}

// With hard links to other users' files allowed (fs.protected_hardlinks=0),
// another user can put a link to an object of this user's, some other
// program's shared memory, under the block's name. It is this user's, with
// mode 0600, so only its second name gives it away; the load must leave it
// as it was.
TEST_F(SharedBlockRefusal, AHardLinkUnderTheNameLeavesItsObjectAlone) {
    const std::string other = "/td-other-" + std::to_string(getpid());
    const int descriptor = shm_open(other.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(descriptor, 0);
    const std::string contents(4096, 'O');
    ASSERT_EQ(pwrite(descriptor, contents.data(), contents.size(), 0), ssize_t(contents.size()));
    const bool linked = link(("/dev/shm" + other).c_str(), ("/dev/shm" + library_.BlockName()).c_str()) == 0;
    const VictimRun run = linked ? LoadAsVictim(library_.path()) : VictimRun{};
    struct stat after {};
    std::string seen(contents.size(), '\0');
    fstat(descriptor, &after);
    const bool read = pread(descriptor, seen.data(), seen.size(), 0) == ssize_t(seen.size());
    close(descriptor);
    shm_unlink(other.c_str());
    ASSERT_TRUE(linked) << "the link could not be made";
    ExpectUnharmed(run);
    EXPECT_EQ(after.st_size, off_t(contents.size())) << "the other object was resized";
    EXPECT_TRUE(read && seen == contents) << "the other object was written";
}

}  // namespace
