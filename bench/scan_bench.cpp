// Scans with 1, 10 and 100 readers already known (no device I/O), the
// library's memory per reader, and the steady state of a long run.
#include <unistd.h>

#include <fstream>

#include "bench_support.h"

namespace bench {
namespace {

constexpr int kScans = 50;

size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

void RunScanBench() {
    tdSimSetTimeDivisor(1);
    tdSimSetFrameTime(nullptr, 0);
    std::printf("\n## Scan with known readers, memory per reader\n\n");
    PrintHeader({"known readers", "tdUSBScanDevices us (median)", "library heap per reader, bytes"});
    for (int count : {1, 10, 100}) {
        std::vector<tdSimReader*> readers;
        for (int i = 0; i < count; ++i) readers.push_back(tdSimPlugReader(1000 + i));
        tdUSBScanDevices();
        Expect(tdUSBGetNumberOfDevices(), count, "readers registered");
        std::vector<double> times;
        for (int i = 0; i < kScans; ++i) {
            const auto start = WallClock::now();
            tdUSBScanDevices();
            times.push_back(SecondsSince(start) * 1e6);
        }
        // The records' share of the heap: registered, then removed while the
        // reader models stay (unplugged) in memory.
        const size_t registered = HeapInUse();
        for (tdSimReader* reader : readers) tdSimUnplugReader(reader);
        tdUSBScanDevices();
        Expect(tdUSBGetNumberOfDevices(), 0, "records removed");
        const size_t removed = HeapInUse();
        for (tdSimReader* reader : readers) tdSimReleaseReader(reader);
        PrintRow({std::to_string(count), Fixed(Median(times), 1),
                  std::to_string((static_cast<long>(registered) - static_cast<long>(removed)) / count)});
    }
}

void RunSteadyStateBench() {
    // Waits the operations prescribe last nanoseconds; the reader answers at once.
    tdSimSetTimeDivisor(1000000);
    tdSimSetFrameTime(nullptr, 0);
    tdSimReader* reader = tdSimPlugReader(500);
    tdSimReaderPlaceKey(reader, "23", "0000012345AB", "7E");
    const int32_t id = ScanAndConnect(500);
    KeyIdentity identity{};
    uint8_t buffer[64];
    char text[64];
    // A mix of exchanges, one call each, round and round.
    const std::function<int32_t()> calls[] = {
        [&] { return tdUSBGetKeyID(id, &identity); },
        [&] { return tdUSBReadPageFromKey(id, 3, buffer, 64); },
        [&] { return tdUSBGetSerialNumber(id, text, 64); },
        [&] { return tdUSBGetFirmwareVersion(id, text, 64); },
        [&] { return tdUSBReadDataFromEEPROM(id, buffer, 64); },
    };
    std::printf("\n## Steady state (key query, page read, serial number, firmware version, EEPROM read in turn)\n\n");
    PrintHeader({"exchanges", "heap in use, bytes", "resident, bytes"});
    long done = 0;
    for (long mark : {1000L, 10000L, 100000L}) {
        while (done < mark) {
            Expect(calls[done % 5](), TD_OK, "exchange");
            if (++done % 1000 == 0) tdSimReaderClearLog(reader);  // the model's log, not the library's memory
        }
        PrintRow({std::to_string(mark), std::to_string(HeapInUse()), std::to_string(ResidentBytes())});
    }
    tdSimReleaseReader(reader);
    tdUSBScanDevices();
    tdSimSetTimeDivisor(1);
}

}  // namespace bench
