/*
 * Finds out why a reader cannot be used and words the advice for the user. Outside Windows it goes
 * through the hidraw entries in sysfs, keeps those whose HID_ID is the reader's, and tries to open
 * and lock each device node; what fails becomes an AccessProblem. A refused lock is traced through
 * /proc/locks to the process behind it. On Windows nothing is searched, and the two notes carry
 * fixed advice instead.
 */
#include "access_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "safe_text.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace tdusb {

#if defined(_WIN32)

// An empty list says nothing about access here; on this platform the hint comes from the notes
// below.
std::vector<AccessProblem> FindAccessProblems(const std::string&, const std::string&) {
    return {};
}

std::string ConnectFailureNote() {
    // The library opens a reader without sharing it, so the one cause the
    // system leaves is another program that has it open.
    return "; the reader is in use by another program: close that program, then try again";
}

std::string NoReaderNote() {
    return "; a reader in use by another program is not listed: close that program, then try again";
}

#else

namespace {

// Compared with the end of the uppercased HID_ID, so the bus number in front of it does not
// matter.
constexpr const char* kReaderHidId = ":000004D8:0000FE2B";
constexpr const char* kDaemonProgram = "tallidord";

// A file that cannot be opened gives an empty text, which callers treat like a missing value.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The value of KEY=VALUE in a uevent text, or "".
std::string UeventValue(const std::string& uevent, const std::string& key) {
    std::istringstream lines(uevent);
    for (std::string line; std::getline(lines, line);) {
        // The '=' belongs to the prefix, so a longer key that begins with the same letters does
        // not match.
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

bool IsReaderNode(const std::filesystem::path& nodeDir) {
    std::string hidId = UeventValue(ReadText(nodeDir / "device" / "uevent"), "HID_ID");
    std::transform(hidId.begin(), hidId.end(), hidId.begin(), [](unsigned char c) { return std::toupper(c); });
    const size_t length = std::strlen(kReaderHidId);
    // The length test comes first because the start position would wrap around for a shorter text.
    return hidId.size() >= length && hidId.compare(hidId.size() - length, length, kReaderHidId) == 0;
}

// Gives the group's number as text when it has no name, and an empty string when the node cannot
// be examined.
std::string GroupName(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    const group* owner = ::getgrgid(status.st_gid);
    return owner != nullptr ? owner->gr_name : std::to_string(status.st_gid);
}

struct LockHolder {
    std::string pid;
    std::string name;  // its command name, as /proc gives it; may be empty
};

// The process that holds a flock on the file with this inode, from
// /proc/locks ("1: FLOCK  ADVISORY  WRITE 1234 00:05:678 0 EOF").
std::optional<LockHolder> FindLockHolder(ino_t inode) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, device;
        if (!(fields >> number >> kind)) continue;
        // A waiting lock has "->" in front of its kind, so the kind is one field further on.
        if (kind == "->") fields >> kind;  // a waiting lock
        if (kind != "FLOCK" || !(fields >> mode >> access >> pid >> device)) continue;
        const size_t colon = device.rfind(':');
        // The inode is the part after the last colon: "00:05:678" matches inode 678.
        if (colon == std::string::npos || device.substr(colon + 1) != std::to_string(inode)) continue;
        // If the process has ended meanwhile, the name stays empty and the message shows only its
        // number.
        std::string name = ReadText("/proc/" + pid + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        return LockHolder{pid, name};
    }
    return std::nullopt;
}

// What to do about a reader another program holds: the reader daemon is
// one the library can go through.
std::string HeldMessage(const std::string& path, const std::optional<LockHolder>& holder) {
    if (!holder) return fmt::format("{} is a reader held by another program: close it, then try again", path);
    // A process can choose its own command name, so it is escaped before it reaches the terminal.
    const std::string process = holder->name.empty()
                                    ? fmt::format("process {}", holder->pid)
                                    : fmt::format("process {}, {}", holder->pid, tdcli::Escaped(holder->name));
    if (holder->name == kDaemonProgram || holder->name == std::string(kDaemonProgram) + "-sim") {
        return fmt::format(
            "{} is a reader that the reader daemon holds ({}): set TALLIDOR_USB_MODE=daemon or auto "
            "to use it through the daemon",
            path, process);
    }
    return fmt::format("{} is a reader held by another program ({}): close it, then try again", path, process);
}

// Probes one node and returns nothing if it can be opened and locked, or has gone. The lock is
// only a test: closing the descriptor at the end releases it, so the probe does not keep the
// reader busy.
std::optional<AccessProblem> ProblemOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Copied at once, since later calls may overwrite errno.
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            const std::string group = GroupName(path);
            return AccessProblem{
                path, "permission",
                fmt::format("{} is a reader that this user may not open (permission denied): install the udev rule "
                            "70-tallidor-usb.rules (see the README) or join the group {}, then plug the reader in "
                            "again",
                            path, group.empty() || group == "root" ? std::string("plugdev") : group)};
        }
        // The node vanished after it was listed, as when a reader is unplugged, so there is
        // nothing to report.
        if (error == ENOENT) return std::nullopt;
        return AccessProblem{path, "other",
                             fmt::format("{} is a reader that cannot be opened: {}", path, std::strerror(error))};
    }
    std::optional<AccessProblem> problem;
    // LOCK_NB makes a taken lock fail with EWOULDBLOCK instead of waiting for its holder; other
    // failures of flock are not reported.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        struct stat status {};
        const auto holder = ::fstat(fd, &status) == 0 ? FindLockHolder(status.st_ino) : std::nullopt;
        problem = AccessProblem{path, "held", HeldMessage(path, holder)};
    }
    ::close(fd);
    return problem;
}

}  // namespace

std::vector<AccessProblem> FindAccessProblems(const std::string& sysfsRoot, const std::string& devRoot) {
    std::vector<std::filesystem::path> nodes;
    std::error_code error;
    // With the error argument, a missing hidraw directory yields an empty loop rather than an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(sysfsRoot + "/class/hidraw", error)) {
        if (entry.path().filename().string().rfind("hidraw", 0) == 0 && IsReaderNode(entry.path())) {
            nodes.push_back(entry.path());
        }
    }
    // Directory order is unspecified, so sorting keeps the reports in a fixed order; it goes by
    // text, which puts hidraw10 before hidraw2.
    std::sort(nodes.begin(), nodes.end());
    std::vector<AccessProblem> problems;
    for (const auto& node : nodes) {
        std::string name = UeventValue(ReadText(node / "uevent"), "DEVNAME");
        // A DEVNAME that is missing or contains a slash is replaced by the entry's own name, which
        // keeps the path directly under devRoot.
        if (name.empty() || name.find('/') != std::string::npos) name = node.filename().string();
        if (auto problem = ProblemOf(devRoot + "/" + name)) problems.push_back(*problem);
    }
    return problems;
}

std::string ConnectFailureNote() {
    return {};
}

std::string NoReaderNote() {
    return {};
}

#endif

}  // namespace tdusb
