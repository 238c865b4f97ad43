#include "platform/hidraw/hidraw_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/system.h"
#include "protocol/utf16.h"

namespace td::hidraw {
namespace {

using platform::Device;
using platform::IoCall;
using platform::IoResult;

// Nanoseconds on the coarse monotonic clock, which the C library reads
// without a system call even where the precise clock needs one (as under a
// virtual machine's clock source).
int64_t CoarseNowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// A wait of a given number of milliseconds (kWaitForever: no limit) on
// descriptors. The first poll waits the whole time, as the kernel counts it;
// a wait that must go on (after a signal, or a wake that brought nothing)
// waits for what is left by the coarse clock, plus one tick of it, so that
// it never ends early.
class Wait {
  public:
    explicit Wait(uint32_t timeoutMs) : timeoutMs_(timeoutMs) {}

    // poll's result: the number of ready descriptors, 0 when the time is up, -1 and errno.
    int Poll(pollfd* descriptors, nfds_t count) { return ::poll(descriptors, count, NextTimeoutMs()); }

  private:
    int NextTimeoutMs() {
        if (timeoutMs_ == platform::kWaitForever) {
            return -1;
        }
        if (startNs_ < 0) {
            startNs_ = CoarseNowNs();
            return static_cast<int>(std::min<uint32_t>(timeoutMs_, INT_MAX));
        }
        static const int64_t tickNs = [] {
            timespec resolution{};
            ::clock_getres(CLOCK_MONOTONIC_COARSE, &resolution);
            return int64_t{resolution.tv_sec} * 1000000000 + resolution.tv_nsec;
        }();
        const int64_t leftNs = startNs_ + int64_t{timeoutMs_} * 1000000 + tickNs - CoarseNowNs();
        return static_cast<int>(std::clamp<int64_t>((leftNs + 999999) / 1000000, 0, INT_MAX));
    }

    uint32_t timeoutMs_;
    int64_t startNs_ = -1;  // when the first poll began
};

// What a failed read or write says about the device. hidraw gives ENODEV
// once the device has been removed and EIO for a read after that; USB
// drivers fail transfers on a vanishing device with ESHUTDOWN.
IoResult FailureOf(int error) {
    switch (error) {
        case ENODEV:
        case EIO:
        case ENXIO:
        case ESHUTDOWN:
            return IoResult::NotConnected;
        case ENOENT:
            return IoResult::NotFound;
        case ETIMEDOUT:
            return IoResult::TimedOut;
        default:
            return IoResult::Failed;
    }
}

// Notes a failed call for the diagnostics and gives its result.
IoResult Failure(IoCall call, IoResult result, int error, const char* detail = nullptr) {
    platform::NoteIoFailure(call, error, detail);
    return result;
}

// A call that failed with errno, which is read before anything can change it.
IoResult ErrnoFailure(IoCall call) {
    const int error = errno;
    return Failure(call, FailureOf(error), error);
}

std::optional<ReportLengths> DescriptorLengths(int fd, const NodeProperties& properties) {
    hidraw_report_descriptor descriptor{};
    int size = 0;
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) == 0 && size > 0 && size <= static_cast<int>(sizeof descriptor.value)) {
        descriptor.size = static_cast<uint32_t>(size);
        if (::ioctl(fd, HIDIOCGRDESC, &descriptor) == 0) {
            return ParseReportDescriptor(descriptor.value, descriptor.size);
        }
    }
    return ParseReportDescriptor(properties.reportDescriptor.data(), properties.reportDescriptor.size());
}

// Reads one report without waiting. The core sees a report ID in byte 0
// always: for a device without numbered reports hidraw delivers the data
// alone, so it goes in behind a 0. What the report does not fill is zeroed;
// a report longer than the buffer is cut to it. Returns nullopt when
// nothing is waiting.
std::optional<IoResult> ReadWaiting(Device& device, uint8_t* buffer, size_t length, size_t& bytesRead, bool hungUp) {
    bytesRead = 0;
    if (length == 0) {
        return Failure(IoCall::Read, IoResult::Failed, 0, "no room for a report");
    }
    const bool numbered = device.lengths && device.lengths->numbered;
    const size_t offset = numbered ? 0 : 1;
    for (;;) {
        const ssize_t n = ::read(device.fd, buffer + offset, length - offset);
        if (n > 0) {
            if (!numbered) {
                buffer[0] = 0;
            }
            bytesRead = offset + static_cast<size_t>(n);
            std::memset(buffer + bytesRead, 0, length - bytesRead);
            return IoResult::Done;
        }
        if (n == 0) {
            return Failure(IoCall::Read, IoResult::NotConnected, 0, "end of file");  // nothing will come any more
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            if (hungUp) {
                return Failure(IoCall::Read, IoResult::NotConnected, 0, "hung up");
            }
            return std::nullopt;
        }
        return ErrnoFailure(IoCall::Read);
    }
}

void TakeWake(Device& device) {
    uint64_t count = 0;
    while (::read(device.wakeFd, &count, sizeof count) < 0 && errno == EINTR) {}
}

}  // namespace

platform::Device* AdoptDescriptor(int fd, const std::string& nodeDir) {
    // Reads and writes never block: every wait is a poll with its time-out.
    const int flags = ::fcntl(fd, F_GETFL);
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || wakeFd < 0) {
        platform::NoteIoFailure(IoCall::Open, errno);
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
        ::close(fd);
        return nullptr;
    }
    auto* device = new Device;
    device->fd = fd;
    device->wakeFd = wakeFd;
    device->properties = ReadNodeProperties(nodeDir);
    device->lengths = DescriptorLengths(fd, device->properties);
    hidraw_devinfo info{};
    if (::ioctl(fd, HIDIOCGRAWINFO, &info) == 0) {
        device->rawInfo = info;
    }
    return device;
}

}  // namespace td::hidraw

namespace td::platform {

Device* OpenDevice(const std::string& path, Access access) {
    const int mode = access == Access::ReadWrite ? O_RDWR : O_RDONLY;
    const int fd = ::open(path.c_str(), mode | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        NoteIoFailure(IoCall::Open, errno, nullptr, path);
        return nullptr;
    }
    // The lock belongs to this open file, so a second open in this process
    // is refused as well as one in another.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        NoteIoFailure(IoCall::Open, errno, errno == EWOULDBLOCK ? "held open by another program" : nullptr, path);
        ::close(fd);
        return nullptr;
    }
    struct stat status {};
    std::string nodeDir;
    if (::fstat(fd, &status) == 0 && S_ISCHR(status.st_mode)) {
        nodeDir = hidraw::NodeDirOfCharDevice(hidraw::CurrentRoots().sysfs, status.st_rdev);
    }
    return hidraw::AdoptDescriptor(fd, nodeDir);
}

void CloseDevice(Device* device) {
    if (device == nullptr) {
        return;
    }
    ::close(device->fd);
    ::close(device->wakeFd);
    delete device;
}

bool GetAttributes(Device* device, HidAttributes& attributes) {
    if (device->rawInfo) {
        attributes.vendorId = static_cast<uint16_t>(device->rawInfo->vendor);
        attributes.productId = static_cast<uint16_t>(device->rawInfo->product);
    } else if (device->properties.vendorId && device->properties.productId) {
        attributes.vendorId = *device->properties.vendorId;
        attributes.productId = *device->properties.productId;
    } else {
        return false;
    }
    attributes.versionNumber = device->properties.releaseNumber.value_or(0);
    return true;
}

bool GetProductString(Device* device, std::u16string& text, size_t maxBytes) {
    // On USB the product string is the device's own string descriptor;
    // devices on other buses offer only the kernel's name.
    constexpr uint16_t kUsbBus = 0x03;
    const hidraw::NodeProperties& properties = device->properties;
    const std::optional<std::string>& source = properties.bus == kUsbBus ? properties.usbProduct : properties.hidName;
    const size_t maxUnits = maxBytes / sizeof(char16_t);
    if (!source || maxUnits == 0) {
        return false;
    }
    text = Utf8ToUtf16(*source);
    if (text.size() > maxUnits - 1) {
        size_t cut = maxUnits - 1;
        if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) {
            --cut;  // never split a surrogate pair
        }
        text.resize(cut);
    }
    text.push_back(u'\0');
    return true;
}

bool GetReportLengths(Device* device, int32_t& inputLength, int32_t& outputLength) {
    if (!device->lengths) {
        return false;
    }
    inputLength = device->lengths->input;
    outputLength = device->lengths->output;
    return true;
}

IoResult WriteReport(Device* device, const uint8_t* report, size_t length, uint32_t timeoutMs) {
    // hidraw takes the report as the core has it: byte 0 is the report ID,
    // and the kernel drops a 0 there for a device without numbered reports.
    // A hidraw write completes or fails in the kernel, which bounds it by its
    // own time-out; poll waits for descriptors that can be full.
    hidraw::Wait wait(timeoutMs);
    for (;;) {
        const ssize_t n = ::write(device->fd, report, length);
        if (n >= 0) {
            if (static_cast<size_t>(n) == length) {
                return IoResult::Done;
            }
            return hidraw::Failure(IoCall::Write, IoResult::Failed, 0, "the report went out in part");
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return hidraw::ErrnoFailure(IoCall::Write);
        }
        pollfd writable{device->fd, POLLOUT, 0};
        const int ready = wait.Poll(&writable, 1);
        if (ready == 0) {
            return hidraw::Failure(IoCall::Write, IoResult::TimedOut, 0, "timed out");
        }
        if (ready < 0 && errno != EINTR) {
            return hidraw::Failure(IoCall::Write, IoResult::Failed, errno);
        }
    }
}

IoResult ReadReport(Device* device, uint8_t* buffer, size_t length, size_t& bytesRead, uint32_t timeoutMs,
                    bool interruptible) {
    bytesRead = 0;
    // A poll, then the read it allows: the descriptor never blocks, and the
    // wake descriptor keeps an interruptible wait wakeable.
    hidraw::Wait wait(timeoutMs);
    for (;;) {
        pollfd waits[2] = {{device->fd, POLLIN, 0}, {device->wakeFd, POLLIN, 0}};
        const int ready = wait.Poll(waits, interruptible ? 2 : 1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return hidraw::Failure(IoCall::Read, IoResult::Failed, errno);
        }
        // A wake wins over a waiting report: the report stays for the next read.
        if (interruptible && (waits[1].revents & POLLIN) != 0) {
            hidraw::TakeWake(*device);
            return IoResult::Interrupted;
        }
        if (waits[0].revents != 0) {
            const bool hungUp = (waits[0].revents & (POLLHUP | POLLERR)) != 0;
            if (std::optional<IoResult> result = hidraw::ReadWaiting(*device, buffer, length, bytesRead, hungUp)) {
                return *result;
            }
            continue;
        }
        if (ready == 0) {
            return hidraw::Failure(IoCall::Read, IoResult::TimedOut, 0, "timed out");
        }
    }
}

bool TakeWaitingReport(Device* device, uint8_t* buffer, size_t length, size_t* bytesRead) {
    size_t received = 0;
    const bool taken = hidraw::ReadWaiting(*device, buffer, length, received, false) == IoResult::Done;
    if (bytesRead != nullptr) *bytesRead = received;
    return taken;
}

void WakeRead(Device* device) {
    const uint64_t one = 1;
    while (::write(device->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {}
}

void Sleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::chrono::steady_clock::duration TimeoutDuration(uint32_t milliseconds) {
    return std::chrono::milliseconds(milliseconds);
}

}  // namespace td::platform
