// What the library itself costs: processor time per call on a reader that
// answers at once, next to the same reports written and read on the same bus
// directly through the platform layer, with the same input drains before
// each command that the library is obliged to make.
#include <array>
#include <cstring>

#include "bench_support.h"
#include "platform/device_io.h"

namespace bench {
namespace {

namespace platform = td::platform;
using Report = std::array<uint8_t, 65>;

constexpr int kChunks = 20;
constexpr int kCallsPerChunk = 1000;
constexpr uint32_t kTimeoutMs = 1000;
constexpr uint32_t kStaleReadTimeoutMs = 100;  // the page read's read before its command
// Waits the operations prescribe (the page read's 100 ms) last nanoseconds.
constexpr int32_t kTimeDivisor = 1000000;

Report TextCommand(const char* text) {
    Report report{};
    const size_t length = std::strlen(text);
    report[1] = 1;
    report[2] = static_cast<uint8_t>(length);
    std::memcpy(&report[3], text, length);
    return report;
}

Report ProgramReadFrame() {
    Report frame{};
    frame[1] = 1;
    frame[2] = 5;
    frame[3] = TD_BL_READ;
    frame[4] = 61;
    frame[5] = 0x40;
    return frame;
}

void RawWrite(platform::Device* handle, const Report& report) {
    if (platform::WriteReport(handle, report.data(), report.size(), kTimeoutMs) != platform::IoResult::Done) {
        std::fprintf(stderr, "raw write failed\n");
        std::exit(1);
    }
}

// The input drain the library is obliged to make before each command (once
// per output report): it takes what is waiting (nothing, here) without
// blocking.
void RawDrain(platform::Device* handle) {
    Report scratch{};
    while (platform::TakeWaitingReport(handle, scratch.data(), scratch.size())) {}
}

// One read with the time-out the operation uses; `expectReport` false for
// the read that is meant to time out.
void RawRead(platform::Device* handle, bool expectReport = true, uint32_t timeoutMs = kTimeoutMs) {
    Report buffer{};
    size_t bytesRead = 0;
    const auto result = platform::ReadReport(handle, buffer.data(), buffer.size(), bytesRead, timeoutMs, false);
    if ((result == platform::IoResult::Done) != expectReport) {
        std::fprintf(stderr, "raw read did not go as the exchange does\n");
        std::exit(1);
    }
}

// Processor seconds of `calls` calls of `call`.
double CpuOfCalls(const std::function<void()>& call, int calls) {
    const double start = ProcessCpuSeconds();
    for (int i = 0; i < calls; ++i) call();
    return ProcessCpuSeconds() - start;
}

struct CpuPerCall {
    double library = 0, direct = 0;  // seconds
};

// Processor seconds per call of the library's and of the direct exchange,
// timed in alternate chunks (which of them goes first turns each chunk), so
// that the machine's speed changing during the run (other jobs, another
// guest on the host) changes both alike. The reader models' logs are
// cleared between chunks, outside the measured time.
CpuPerCall MeasurePair(const std::function<void()>& library, const std::function<void()>& direct,
                       const std::vector<tdSimReader*>& readers) {
    CpuPerCall total;
    for (int chunk = 0; chunk < kChunks; ++chunk) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn + chunk) % 2 == 0) {
                total.library += CpuOfCalls(library, kCallsPerChunk);
            } else {
                total.direct += CpuOfCalls(direct, kCallsPerChunk);
            }
            for (tdSimReader* reader : readers) tdSimReaderClearLog(reader);
        }
    }
    const double calls = kChunks * kCallsPerChunk;
    return {total.library / calls, total.direct / calls};
}

platform::Device* OpenDirectly(tdSimReader* reader) {
    platform::Device* handle =
        platform::OpenDevice(tdSimDevicePath(tdSimReaderDevice(reader)), platform::Access::ReadWrite);
    if (handle == nullptr) {
        std::fprintf(stderr, "raw open failed\n");
        std::exit(1);
    }
    return handle;
}

}  // namespace

void RunCostBench() {
    tdSimSetTimeDivisor(kTimeDivisor);
    tdSimSetFrameTime(nullptr, 0);
    // Readers the library uses, found by a scan ...
    tdSimReader* reader = tdSimPlugReader(201);
    tdSimReaderPlaceKey(reader, "23", "0000012345AB", "7E");
    tdSimReader* loader = tdSimPlugReader(202);
    tdSimReaderEnterBootloader(loader);
    const int32_t id = ScanAndConnect(201);
    const int32_t loaderId = ScanAndConnect(0);
    // ... and the same pair, plugged after the scan, written and read directly.
    tdSimReader* rawReader = tdSimPlugReader(203);
    tdSimReaderPlaceKey(rawReader, "23", "0000012345AB", "7E");
    tdSimReader* rawLoader = tdSimPlugReader(204);
    tdSimReaderEnterBootloader(rawLoader);
    platform::Device* raw = OpenDirectly(rawReader);
    platform::Device* rawBoot = OpenDirectly(rawLoader);
    const std::vector<tdSimReader*> all = {reader, loader, rawReader, rawLoader};

    KeyIdentity identity{};
    uint8_t page[64];
    char serial[64];
    uint8_t program[61];
    const uint8_t address[3] = {0x40, 0x00, 0x00};
    const Report key = TextCommand("key"), lbs = TextCommand("lbs"), pageIndex = TextCommand("005"),
                 ree = TextCommand("ree"), programRead = ProgramReadFrame();

    struct Row {
        const char* operation;
        const char* exchange;
        std::function<void()> library;
        std::function<void()> direct;
    };
    const Row rows[] = {
        {"tdUSBGetKeyID", "\"key\", 1 reply", [&] { Expect(tdUSBGetKeyID(id, &identity), TD_OK, "key"); },
         [&] {
             RawDrain(raw);
             RawWrite(raw, key);
             RawRead(raw);
         }},
        {"tdUSBReadPageFromKey", "2 x \"key\", stale read, \"lbs\", \"005\", 5 replies",
         [&] { Expect(tdUSBReadPageFromKey(id, 5, page, 64), TD_OK, "page read"); },
         [&] {
             RawDrain(raw);
             RawWrite(raw, key);
             RawRead(raw);
             RawDrain(raw);
             RawWrite(raw, key);
             RawRead(raw);
             RawRead(raw, false, kStaleReadTimeoutMs);
             RawDrain(raw);
             RawWrite(raw, lbs);
             RawRead(raw);
             RawDrain(raw);
             RawWrite(raw, pageIndex);
             RawRead(raw);
             RawRead(raw);
         }},
        {"tdUSBGetSerialNumber", "\"ree\", 3 replies",
         [&] { Expect(tdUSBGetSerialNumber(id, serial, 64), TD_OK, "serial"); },
         [&] {
             RawDrain(raw);
             RawWrite(raw, ree);
             RawRead(raw);
             RawRead(raw);
             RawRead(raw);
         }},
        {"tdUSBReadDataFromProgramMemory", "1 frame, 1 answer",
         [&] { Expect(tdUSBReadDataFromProgramMemory(loaderId, address, program, 61), TD_OK, "program read"); },
         [&] {
             RawWrite(rawBoot, programRead);
             RawRead(rawBoot);
         }},
    };

    std::printf("\n## Library cost without USB timing (%d calls each)\n\n", kChunks * kCallsPerChunk);
    PrintHeader({"operation", "reports", "library us/call (CPU)", "direct us/call (CPU)", "ratio"});
    for (const Row& row : rows) {
        const CpuPerCall cpu = MeasurePair(row.library, row.direct, all);
        PrintRow({std::string("`") + row.operation + "`", row.exchange, Fixed(cpu.library * 1e6, 2),
                  Fixed(cpu.direct * 1e6, 2), Fixed(cpu.library / cpu.direct, 2)});
    }

    platform::CloseDevice(raw);
    platform::CloseDevice(rawBoot);
    for (tdSimReader* r : all) tdSimReleaseReader(r);
    tdUSBScanDevices();
    tdSimSetTimeDivisor(1);
}

}  // namespace bench
