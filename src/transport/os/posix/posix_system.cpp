// The system services of the platform layer on POSIX systems: the library
// file's path and version, and the block its processes share.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "transport/platform.h"

namespace td::platform {
namespace {

std::string RealPath(const char* path) {
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return {};
    std::string text(resolved);
    free(resolved);
    return text;
}

// One mapping of the shared block. The descriptor carries this process's
// shared lock, which tells later processes that the block is in use.
struct Mapping {
    void* block;
    int descriptor;
    std::string name;
};

struct Mappings {
    std::mutex mutex;
    std::vector<Mapping> list;
};

// Never destroyed, so an unmap during the process's exit still finds it.
Mappings& TheMappings() {
    static auto* mappings = new Mappings;
    return *mappings;
}

// The block's name: one per library file, whatever path it was loaded by.
std::string SharedBlockName(const std::string& modulePath) {
    struct stat file {};
    if (modulePath.empty() || stat(modulePath.c_str(), &file) != 0) return {};
    char name[64];
    std::snprintf(name, sizeof name, "/tallidor-usb-%llx-%llx", static_cast<unsigned long long>(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    return name;
}

// Serialises mapping and unmapping among all processes of this library file,
// so the "am I first" test and the last one's unlink cannot interleave with
// another process's. The library file itself is the lock.
class FileGate {
  public:
    explicit FileGate(const std::string& path) : descriptor_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (descriptor_ >= 0) flock(descriptor_, LOCK_EX);
    }
    ~FileGate() {
        if (descriptor_ >= 0) close(descriptor_);  // closing lets go of the lock
    }
    FileGate(const FileGate&) = delete;
    FileGate& operator=(const FileGate&) = delete;

  private:
    int descriptor_;
};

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
    const std::string modulePath = ModulePath();
    const std::string name = SharedBlockName(modulePath);
    if (name.empty() || size == 0) return nullptr;
    FileGate gate(modulePath);
    const int descriptor = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) return nullptr;
    // No other process holds a shared lock only when none has the block
    // mapped, crashed ones included (their locks went with them).
    first = flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    const bool sized = !first || (ftruncate(descriptor, 0) == 0 && ftruncate(descriptor, off_t(size)) == 0);
    void* block = sized ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0) : MAP_FAILED;
    if (block == MAP_FAILED || flock(descriptor, LOCK_SH) != 0) {
        if (block != MAP_FAILED) munmap(block, size);
        close(descriptor);
        return nullptr;
    }
    try {
        Mappings& mappings = TheMappings();
        std::lock_guard lock(mappings.mutex);
        mappings.list.push_back({block, descriptor, name});
    } catch (...) {
        munmap(block, size);
        close(descriptor);
        return nullptr;
    }
    return block;
}

void UnmapSharedBlock(void* block, size_t size) {
    Mapping mapping{};
    {
        Mappings& mappings = TheMappings();
        std::lock_guard lock(mappings.mutex);
        auto found = mappings.list.begin();
        while (found != mappings.list.end() && found->block != block) ++found;
        if (found == mappings.list.end()) return;
        mapping = *found;
        mappings.list.erase(found);
    }
    FileGate gate(ModulePath());
    munmap(mapping.block, size);
    // The last process out removes the block, so the next first one starts afresh.
    if (flock(mapping.descriptor, LOCK_EX | LOCK_NB) == 0) shm_unlink(mapping.name.c_str());
    close(mapping.descriptor);
}

// The unload stops the library's threads itself; nothing is held.
void ProcessAttaching(const void* /*module*/) {}
bool HoldLibrary() {
    return false;
}
void ReleaseLibrary() {}
void ExitThreadReleasingLibrary() {}

}  // namespace td::platform
