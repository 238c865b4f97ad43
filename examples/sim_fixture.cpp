// sim_fixture: lets an unchanged host program run against the simulator.
// Linked into the program together with TallidorUSBSim instead of
// TallidorUSB, it plugs a virtual reader before main() starts:
//
//   c++ quickstart.c sim_fixture.cpp -o quickstart-sim -lTallidorUSBSim
//
// The reader (serial number 4711) has a key of family "23" whose 16 pages
// of 32 bytes hold their own page number in every byte. While the program
// watches the reader in event mode, the key is taken off and put back twice.
// With EXAMPLE_READER_IN_BOOTLOADER defined the reader runs its bootloader.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tallidor_usb_sim.h"

namespace {

constexpr int32_t kSerialNumber = 4711;
constexpr int32_t kPageSize = 32;
constexpr int32_t kPageCount = 16;

// Moves the key while the reader is in event mode, as a person would.
void MoveKeyInEventMode(tdSimReader* reader, const std::atomic<bool>& stop) {
    using namespace std::chrono_literals;
    while (!stop && tdSimReaderEventMode(reader) == 0) std::this_thread::sleep_for(10ms);
    // Switching event mode on returns 1000 ms (100 ms at this divisor) after
    // "evs": the first move comes well after that, so the program has said
    // that it is watching before the first event arrives.
    std::this_thread::sleep_for(300ms);
    for (int round = 0; round < 2 && !stop; ++round) {
        std::this_thread::sleep_for(100ms);
        tdSimReaderRemoveKey(reader);
        std::this_thread::sleep_for(100ms);
        tdSimReaderPlaceKey(reader, "23", "5A0000001267", "3C");
    }
}

struct SimulatedReader {
    tdSimReader* reader = nullptr;
    std::atomic<bool> stop{false};
    std::thread keyMover;

    SimulatedReader() {
        tdSimSetTimeDivisor(10);  // the library's waits and time-outs run ten times faster
        reader = tdSimPlugReader(kSerialNumber);
        tdSimReaderPlaceKey(reader, "23", "5A0000001267", "3C");
        std::vector<uint8_t> memory(kPageSize * kPageCount);
        for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i / kPageSize);
        tdSimReaderSetKeyMemory(reader, memory.data(), static_cast<int32_t>(memory.size()));
#ifdef EXAMPLE_READER_IN_BOOTLOADER
        tdSimReaderEnterBootloader(reader);
#endif
        keyMover = std::thread(MoveKeyInEventMode, reader, std::cref(stop));
    }
    ~SimulatedReader() {
        stop = true;
        keyMover.join();
        tdSimReleaseReader(reader);
    }
};

SimulatedReader simulatedReader;

}  // namespace
