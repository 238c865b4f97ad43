// One client of the daemon for the daemon section: a host program of
// libTallidorUSB.so (TALLIDOR_USB_MODE=daemon and TALLIDOR_USB_SOCKET in its
// environment), started by tdusb_bench, one process per client, so that each
// has a connection of its own. It connects the reader at position READER of
// the device list, writes "ready" on its standard output and then:
//   calls READER OP COUNT SECONDS  waits for a byte on its standard input,
//       makes COUNT calls of OP (key, led, page, firmware), or as many as
//       SECONDS allow, and writes "done CALLS CPU_NS" and each call's
//       duration in ns, one a line (CPU_NS: its own processor time over the
//       calls, every thread)
//   watch READER FD INDEX  switches event mode on with a thread and writes
//       one KeyEventStamp (its INDEX, the time) to the descriptor FD at
//       each key callback
//   idle READER  does nothing more
// and ends when its standard input ends.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon_client_stamp.h"
#include "tallidor_usb.h"

namespace {

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t CpuNs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_usec) * 1000; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

[[noreturn]] void Fail(const char* what, int32_t code) {
    std::fprintf(stderr, "tdusb_daemon_client: %s: %d\n", what, code);
    std::exit(1);
}

int32_t ConnectReader(int position) {
    tdUSBScanDevices();
    DeviceListEntry entries[8];
    const int32_t count = tdUSBGetNumberOfDevices();
    if (count <= 0 || tdUSBGetDeviceList(entries, 8) != TD_OK) Fail("no readers", count);
    const int32_t id = entries[position % std::min<int32_t>(count, 8)].deviceId;
    const int32_t code = tdUSBConnectToDevice(id);
    if (code != TD_OK) Fail("connect", code);
    return id;
}

void WaitForEnd() {
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {}
}

int32_t Call(const std::string& op, int32_t id) {
    static KeyIdentity identity;
    static uint8_t page[64];
    static char text[64];
    if (op == "key") return tdUSBGetKeyID(id, &identity);
    if (op == "led") return tdUSBSetLED(id, TD_LED_GREEN);
    if (op == "page") return tdUSBReadPageFromKey(id, 5, page, 64);
    if (op == "firmware") return tdUSBGetFirmwareVersion(id, text, 64);
    Fail(("unknown operation " + op).c_str(), 0);
}

int RunCalls(const std::string& op, int32_t id, long count, double seconds) {
    std::vector<int64_t> durations;
    durations.reserve(size_t(count));
    char go;
    if (read(STDIN_FILENO, &go, 1) != 1) return 1;
    const int64_t cpuStart = CpuNs();
    const int64_t end = MonotonicNs() + int64_t(seconds * 1e9);
    while (long(durations.size()) < count) {
        const int64_t start = MonotonicNs();
        const int32_t code = Call(op, id);
        const int64_t stop = MonotonicNs();
        if (code != TD_OK) Fail(op.c_str(), code);
        durations.push_back(stop - start);
        if (stop >= end) break;
    }
    const int64_t cpu = CpuNs() - cpuStart;
    std::printf("done %zu %lld\n", durations.size(), static_cast<long long>(cpu));
    for (const int64_t d : durations) std::printf("%lld\n", static_cast<long long>(d));
    std::fflush(stdout);
    WaitForEnd();
    return 0;
}

int stampFd = -1;
int32_t clientIndex = 0;

void TD_CALL OnKey(int32_t, KeyIdentity*) {
    const bench::KeyEventStamp stamp{clientIndex, 0, MonotonicNs()};
    if (write(stampFd, &stamp, sizeof stamp) != sizeof stamp) std::_Exit(1);
}

void TD_CALL OnEnd(int32_t) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tdusb_daemon_client calls|watch|idle READER ...\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int32_t id = ConnectReader(std::atoi(argv[2]));
    if (mode == "watch" && argc == 5) {
        stampFd = std::atoi(argv[3]);
        clientIndex = std::atoi(argv[4]);
        const int32_t code = tdUSBSetEventmode(id, 1, 1, OnKey, OnEnd);
        if (code != TD_OK) Fail("event mode", code);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (mode == "calls" && argc == 6) return RunCalls(argv[3], id, std::atol(argv[4]), std::atof(argv[5]));
    WaitForEnd();
    if (mode == "watch") tdUSBSetEventmode(id, 0, 0, nullptr, nullptr);
    return 0;
}
