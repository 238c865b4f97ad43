// Readers in parallel: 1, 2, 4 and 8 readers with full-speed USB timing, one
// thread each, the key query in a loop; throughput against one reader.
#include <atomic>
#include <thread>

#include "bench_support.h"

namespace bench {
namespace {

constexpr double kSeconds = 3.0;

// Key queries per second over all readers.
double Throughput(int readers) {
    std::vector<tdSimReader*> plugged;
    std::vector<int32_t> ids;
    // Serial numbers start at 300 in every round, which works because the round before released
    // its readers and scanned again.
    for (int i = 0; i < readers; ++i) {
        plugged.push_back(tdSimPlugReader(300 + i));
        tdSimReaderPlaceKey(plugged.back(), "23", "0000012345AB", "7E");
    }
    for (int i = 0; i < readers; ++i) ids.push_back(ScanAndConnect(300 + i));

    // The threads wait for go, so that creating them is not measured and they begin together.
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> threads;
    for (int32_t id : ids) {
        threads.emplace_back([&, id] {
            KeyIdentity identity{};
            while (!go.load()) std::this_thread::yield();
            // Counted locally and added once at the end; a shared counter in the loop would make
            // the threads contend.
            long mine = 0;
            while (!stop.load()) {
                Expect(tdUSBGetKeyID(id, &identity), TD_OK, "key query");
                ++mine;
            }
            calls.fetch_add(mine);
        });
    }
    const auto start = WallClock::now();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    stop.store(true);
    for (auto& thread : threads) thread.join();
    // Taken after the joins: calls still running at stop are counted, and so is the time they
    // took.
    const double elapsed = SecondsSince(start);
    for (tdSimReader* reader : plugged) tdSimReleaseReader(reader);
    tdUSBScanDevices();
    return double(calls.load()) / elapsed;
}

}  // namespace

void RunParallelBench() {
    tdSimSetTimeDivisor(1);
    tdSimSetFrameTime(nullptr, TD_SIM_FULL_SPEED_FRAME_US);
    std::printf("\n## Readers in parallel (frame %d us, tdUSBGetKeyID in a loop, %.0f s each)\n\n",
                TD_SIM_FULL_SPEED_FRAME_US, kSeconds);
    PrintHeader({"readers", "calls/s", "relative to one reader", "goal (0.9 x N)"});
    double one = 0;
    // One reader has to come first, since the other rows divide by its result. If one makes 100
    // calls/s and four make 380, the row shows 3.80 against a goal of 3.6.
    for (int readers : {1, 2, 4, 8}) {
        const double throughput = Throughput(readers);
        if (readers == 1) one = throughput;
        PrintRow({std::to_string(readers), Fixed(throughput, 1), Fixed(throughput / one, 2), Fixed(0.9 * readers, 1)});
    }
    tdSimSetFrameTime(nullptr, 0);
}

}  // namespace bench
