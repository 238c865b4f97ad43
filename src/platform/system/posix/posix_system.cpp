// The system services of the platform layer on POSIX systems: the library
// file's path and version, the block its processes share, and the
// diagnostics' environment, file and error texts.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/device_io.h"
#include "platform/system.h"
#include "platform/system/mapping_table.h"

namespace td::platform {
namespace {

std::string RealPath(const char* path) {
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return {};
    std::string text(resolved);
    free(resolved);
    return text;
}

// What this process keeps of each mapping of the shared block: the object's
// descriptor, which carries its locks, and the object's name.
struct Backing {
    int descriptor;
    char name[64];
};

constinit MappingTable<Backing> g_mappings;
static_assert(std::is_trivially_destructible_v<MappingTable<Backing>>);

// The block's name: one per user and library file, whatever path the file
// was loaded by. Empty when the file cannot be examined.
std::string SharedBlockName(const std::string& modulePath) {
    struct stat file {};
    if (modulePath.empty() || stat(modulePath.c_str(), &file) != 0) return {};
    char name[sizeof(Backing::name)];
    std::snprintf(name, sizeof name, "/tallidor-usb-%u-%llx-%llx", static_cast<unsigned>(geteuid()),
                  static_cast<unsigned long long>(file.st_dev), static_cast<unsigned long long>(file.st_ino));
    return name;
}

// Locks on the block's object itself, one byte each. They belong to the open
// object (not to the process), so every mapping holds its own, and they go
// when its descriptor closes, also in a process that crashed.
constexpr off_t kGateByte = 0;      // held while a process maps or unmaps the block
constexpr off_t kPresenceByte = 1;  // held shared by every process that has the block mapped

bool LockByte(int descriptor, off_t byte, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    while (fcntl(descriptor, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// The gate is held by a process of this user's only for the moments of a
// mapping or an unmapping; one that does not come free within this long is
// held by a process that got stuck, and is passed by instead of waited for.
constexpr int kGateAttempts = 2000;
constexpr auto kGatePause = std::chrono::milliseconds(1);

bool TakeGate(int descriptor) {
    for (int attempt = 0; attempt < kGateAttempts; ++attempt) {
        if (LockByte(descriptor, kGateByte, F_WRLCK, false)) return true;
        std::this_thread::sleep_for(kGatePause);
    }
    return false;
}

// What the library above has a child of fork do (OnForkedChild).
std::atomic<void (*)()> g_forkedChildStarts{nullptr};

// A child of fork shares its parent's open block objects, and with them their
// locks: were it to lock or unlock through them, it would do so for its parent
// too. So the child opens the block afresh, with a presence lock of its own,
// and lets go of the inherited descriptor (the parent's stays open, with its
// locks). A child that cannot reopen it unmaps the block later without
// touching any lock.
void HoldMappingsForFork() {
    g_mappings.HoldForFork();
}
void ReleaseMappingsInParent() {
    g_mappings.ReleaseAfterFork();
}
void GiveChildItsOwnMappings() {
    g_mappings.ChangeHeldEntries([](Backing& backing) {
        int own = shm_open(backing.name, O_RDWR | O_CLOEXEC, 0);
        if (own >= 0 && !LockByte(own, kPresenceByte, F_RDLCK, false)) {
            close(own);
            own = -1;
        }
        close(backing.descriptor);
        backing.descriptor = own;
    });
    g_mappings.ReleaseAfterFork();
    if (const auto childStarts = g_forkedChildStarts.load()) childStarts();
}

void WatchForForks() {
    static std::atomic<bool> registered{false};
    if (!registered.exchange(true)) {
        pthread_atfork(HoldMappingsForFork, ReleaseMappingsInParent, GiveChildItsOwnMappings);
    }
}

enum class Attempt { Mapped, Retry, Refused };

// strerror_r in either of its forms: the GNU one gives the text, the XSI one
// fills the buffer and gives 0.
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char* /*buffer*/) {
    return text;
}
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
}

// Opens the block's object, creating it when there is none. Only an object
// of this user's with mode 0600 and no other name is taken: nobody else can
// open it, so nobody else can hold its locks or change its contents, and it
// is no other program's object linked in under the name. Another user's
// object under the name is refused; one of this user's that its creator is
// still setting up is tried again.
Attempt OpenOwnObject(const std::string& name, int& descriptor) {
    descriptor = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
        fchmod(descriptor, 0600);  // the creation mode passed through the umask
    } else if (errno == EEXIST) {
        descriptor = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (descriptor < 0) return errno == ENOENT ? Attempt::Retry : Attempt::Refused;
    } else {
        return Attempt::Refused;
    }
    struct stat object {};
    Attempt verdict = Attempt::Mapped;
    if (fstat(descriptor, &object) != 0 || !S_ISREG(object.st_mode) || object.st_uid != geteuid() ||
        object.st_nlink > 1) {
        verdict = Attempt::Refused;
    } else if ((object.st_mode & 07777) != 0600) {
        verdict = Attempt::Retry;
    }
    if (verdict != Attempt::Mapped) close(descriptor);
    return verdict;
}

// Whether the object's storage is there for all of its `size` bytes: a store
// into a page without it kills the process (SIGBUS), and on a full file
// system sizing alone gives none.
bool HasStorage(const struct stat& object, size_t size) {
    return object.st_size == off_t(size) && uintmax_t(object.st_blocks) * 512 >= size;
}

// Gives the first process's object `size` zero bytes with their storage.
// Growing a file beyond the process's file size limit raises SIGXFSZ, which
// would end a host that neither catches nor ignores it, so a limit too low
// for the block is found beforehand, and the block left private.
bool SizeWithStorage(int descriptor, size_t size) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < size)) {
        return false;
    }
    if (ftruncate(descriptor, 0) != 0 || ftruncate(descriptor, off_t(size)) != 0) return false;
    int reserved = 0;
    while ((reserved = posix_fallocate(descriptor, 0, off_t(size))) == EINTR) {}
    struct stat object {};
    return reserved == 0 && fstat(descriptor, &object) == 0 && HasStorage(object, size);
}

// One try at mapping the block; on Mapped, `block` and `first` are set and
// the mapping is in the table.
Attempt TryMap(const std::string& name, size_t size, void*& block, bool& first) {
    int descriptor = -1;
    const Attempt opened = OpenOwnObject(name, descriptor);
    if (opened != Attempt::Mapped) return opened;
    const auto giveUp = [&](Attempt verdict) {
        close(descriptor);  // lets go of its locks too
        return verdict;
    };
    // Only this user's processes can hold the gate, and none holds it long.
    if (!TakeGate(descriptor)) return giveUp(Attempt::Refused);
    struct stat object {};
    if (fstat(descriptor, &object) != 0) return giveUp(Attempt::Refused);
    // The last process out removed it while this one waited: start afresh.
    if (object.st_nlink == 0) return giveUp(Attempt::Retry);
    // Nobody holds the presence byte only when no process has the block
    // mapped, crashed ones included.
    first = LockByte(descriptor, kPresenceByte, F_WRLCK, false);
    if (first && !SizeWithStorage(descriptor, size)) {
        // Nobody has it mapped: it goes, so that nothing is left sized without storage.
        shm_unlink(name.c_str());
        return giveUp(Attempt::Refused);
    }
    if (!first && !HasStorage(object, size)) return giveUp(Attempt::Refused);
    block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (block == MAP_FAILED) return giveUp(Attempt::Refused);
    Backing backing{descriptor, {}};
    std::snprintf(backing.name, sizeof backing.name, "%s", name.c_str());
    if (!LockByte(descriptor, kPresenceByte, F_RDLCK, false) || !g_mappings.Add(block, backing)) {
        munmap(block, size);
        return giveUp(Attempt::Refused);
    }
    LockByte(descriptor, kGateByte, F_UNLCK, false);
    return Attempt::Mapped;
}

}  // namespace

std::string ModulePath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != '\0') {
        std::string path = RealPath(info.dli_fname);
        if (!path.empty()) return path;
    }
    // Linked into the program itself: the program is the module.
    return RealPath("/proc/self/exe");
}

std::string ModuleVersionText() {
    return TD_VERSION_TEXT;
}

void* MapSharedBlock(size_t size, bool& first) {
    const std::string name = SharedBlockName(ModulePath());
    if (name.empty() || size == 0) return nullptr;
    WatchForForks();
    // A block of this user's that another process is just creating, or just
    // removing, is ready again within moments.
    constexpr int kAttempts = 100;
    constexpr auto kPause = std::chrono::milliseconds(1);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kPause);
        void* block = nullptr;
        const Attempt outcome = TryMap(name, size, block, first);
        if (outcome == Attempt::Mapped) return block;
        if (outcome == Attempt::Refused) return nullptr;
    }
    return nullptr;
}

void UnmapSharedBlock(void* block, size_t size) {
    const std::optional<Backing> mapping = g_mappings.Take(block);
    if (!mapping) return;
    munmap(block, size);
    if (mapping->descriptor < 0) return;  // a child of fork that could not reopen it
    if (TakeGate(mapping->descriptor)) {
        // The last process out removes the block, so the next first one starts afresh.
        if (LockByte(mapping->descriptor, kPresenceByte, F_WRLCK, false)) shm_unlink(mapping->name);
        LockByte(mapping->descriptor, kGateByte, F_UNLCK, false);
    }
    close(mapping->descriptor);
}

EnvironmentValue ReadEnvironment(const char* name, size_t maxBytes, std::string& value) {
    value.clear();
    const char* const text = secure_getenv(name);
    if (text == nullptr || text[0] == '\0') return EnvironmentValue::Unset;
    const size_t length = strnlen(text, maxBytes + 1);
    if (length > maxBytes) return EnvironmentValue::Unusable;
    value.assign(text, length);
    return EnvironmentValue::Set;
}

bool OpenDiagnosticFile(const std::string& path, DiagnosticOutput& output, int32_t& systemError) {
    systemError = 0;
    const int descriptor =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    if (descriptor < 0) {
        systemError = errno;
        return false;
    }
    // Lines may hold what a reader sent (level 4): never into another user's file.
    struct stat file {};
    if (fstat(descriptor, &file) != 0 || (S_ISREG(file.st_mode) && file.st_uid != geteuid())) {
        close(descriptor);
        return false;
    }
    output.file = descriptor;
    return true;
}

void WriteDiagnosticLine(DiagnosticOutput output, const char* text, size_t length) {
    const int descriptor = output.file >= 0 ? static_cast<int>(output.file) : STDERR_FILENO;
    while (length > 0) {
        const ssize_t written = write(descriptor, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

std::string SystemErrorText(int32_t error) {
    char buffer[128] = {};
    const char* const text = ErrorTextOf(strerror_r(error, buffer, sizeof buffer), buffer);
    char line[192];
    std::snprintf(line, sizeof line, "%s (errno %d)", text, static_cast<int>(error));
    return line;
}

// The unload stops the library's threads itself; nothing is held.
void ProcessAttaching(const void* /*module*/) {}

void OnForkedChild(void (*childStarts)()) {
    g_forkedChildStarts.store(childStarts);
    WatchForForks();
}

bool HoldLibrary() {
    return false;
}
void ReleaseLibrary() {}
void ExitThreadReleasingLibrary() {}

}  // namespace td::platform
