// The library through the reader daemon, against the same calls made
// directly: each call's time and processor time, many clients' calls on one
// reader and on one daemon, key events fanned out to many watchers, and what
// an idle client costs the daemon. The daemon (tallidord-bench-sim) and its
// readers run with the full-speed frame time, as this program's direct
// readers do; each client is a process of its own (tdusb_daemon_client).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <thread>

#include "bench_support.h"
#include "daemon_client_stamp.h"
#include "daemon_processes.h"

namespace bench {
namespace {

// Repeats of each measurement. Each round gets a row of its own in the tables rather than being
// averaged in, so the spread between rounds stays visible.
constexpr int kRounds = 3;
constexpr int32_t kDirectSerial = 101;

using Clients = std::vector<std::unique_ptr<ClientProcess>>;

// Nearest-rank percentile: the result is one of the measured values, with nothing interpolated.
// For 200 values and 0.5 the rank is ceil(100) = 100, so index 99, where Median would average
// indexes 99 and 100. The rank is held between 1 and the size, so a fraction of 0 gives the
// smallest value instead of wrapping below index 0. The vector is taken by value, so sorting
// leaves the caller's order alone.
double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::ceil(fraction * double(values.size())));
    return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

// The first three fields of /proc/loadavg are the 1, 5 and 15 minute averages; the fields after
// them are not read. If the file cannot be read, the result is just the two separating spaces.
std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Spreads clients over kClientUids consecutive user IDs and then wraps round, so clients whose
// indexes differ by a multiple of kClientUids run as the same user.
uid_t ClientUid(size_t index) {
    return kFirstClientUid + uid_t(index % kClientUids);
}

// One client's calls, as it reported them.
struct CallRun {
    std::vector<double> durationsUs;
    double cpuUs = 0;  // the client process's, over the calls
};

// Reads the answer of the client's "calls" mode: one line "done CALLS CPU_NS", then exactly CALLS
// lines with one duration each in ns. It blocks until the client has finished its calls. The
// client prints only after its last call, so this reading does not lengthen the durations. A first
// line of another shape ends the whole run.
CallRun TakeCallRun(ClientProcess& client) {
    std::string done = client.ReadLine();
    size_t calls = 0;
    long long cpuNs = 0;
    if (std::sscanf(done.c_str(), "done %zu %lld", &calls, &cpuNs) != 2) {
        std::fprintf(stderr, "daemon section: a client ended its calls with \"%s\"\n", done.c_str());
        std::exit(1);
    }
    CallRun run;
    // The client reports nanoseconds; both figures are kept in microseconds, so 2500000 becomes
    // 2500.
    run.cpuUs = double(cpuNs) / 1000.0;
    for (size_t i = 0; i < calls; ++i) run.durationsUs.push_back(std::atof(client.ReadLine().c_str()) / 1000.0);
    return run;
}

// Starts `count` clients and returns once all of them are ready. Readers are dealt out in turn by
// index: with 4 readers, clients 0, 4 and 8 get reader 0.
Clients StartClients(const DaemonProcess& daemon, size_t count, int readers,
                     const std::function<std::vector<std::string>(size_t index, size_t reader)>& arguments,
                     int stampFd = -1) {
    Clients clients;
    for (size_t i = 0; i < count; ++i) {
        clients.push_back(
            std::make_unique<ClientProcess>(daemon, ClientUid(i), arguments(i, i % size_t(readers)), stampFd));
    }
    // Waiting is a second loop so that the clients start up side by side; waiting inside the first
    // loop would make each start only after the one before was ready.
    for (auto& client : clients) client->WaitReady();
    return clients;
}

// --- One call's time and processor time ------------------------------------

struct Operation {
    const char* name;
    // Must be one of the names that Call in daemon_client.cpp compares with; for another name the
    // client exits with an error.
    const char* clientName;  // tdusb_daemon_client's
    // Reports that cross the bus in one call, both directions counted. RunCallTimes allows one
    // frame for each. The page read's 9 are four commands ("key" twice, "lbs", "005") and five
    // replies.
    int reports;
    double waitMs;  // the wait the operation prescribes
    long calls;
    std::function<int32_t(int32_t id)> call;
};

std::vector<Operation> Operations() {
    // The buffers are static because the returned lambdas outlive this function and capture
    // nothing. Every list returned shares them and each call overwrites them, so the operations
    // are meant to be called one at a time.
    static KeyIdentity identity;
    static uint8_t page[64];
    static char text[64];
    return {
        {"tdUSBSetLED", "led", 1, 0, 500, [](int32_t id) { return tdUSBSetLED(id, TD_LED_GREEN); }},
        {"tdUSBGetKeyID", "key", 2, 0, 500, [](int32_t id) { return tdUSBGetKeyID(id, &identity); }},
        {"tdUSBGetFirmwareVersion", "firmware", 2, 0, 500,
         [](int32_t id) { return tdUSBGetFirmwareVersion(id, text, 64); }},
        {"tdUSBReadPageFromKey", "page", 9, 100, 15, [](int32_t id) { return tdUSBReadPageFromKey(id, 5, page, 64); }},
    };
}

// One operation's figures in one round. MeasureDirect fills the direct ones and
// MeasureThroughDaemon the rest, both using the operation's index in Operations(), so the list's
// order must be the same at each call.
struct CallFigures {
    double directMs = 0, daemonMs = 0;
    double directCpuUs = 0, clientCpuUs = 0, daemonCpuUs = 0, daemonStatCpuUs = 0;
};

// The calls made in this process, on a reader of its own simulated bus.
void MeasureDirect(std::vector<CallFigures>& figures) {
    tdSimReader* reader = tdSimPlugReader(kDirectSerial);
    tdSimReaderPlaceKey(reader, "23", "0000012345AB", "7E");
    const int32_t id = ScanAndConnect(kDirectSerial);
    const auto operations = Operations();
    for (size_t i = 0; i < operations.size(); ++i) {
        std::vector<double> walls;
        // Read around the whole loop and divided by the number of calls afterwards. It counts
        // every thread of this process, so work done here for the simulated reader is part of the
        // direct figure.
        const double cpuStart = ProcessCpuSeconds();
        for (long n = 0; n < operations[i].calls; ++n) {
            const auto start = WallClock::now();
            Expect(operations[i].call(id), TD_OK, operations[i].name);
            walls.push_back(SecondsSince(start) * 1000.0);
        }
        figures[i].directCpuUs = (ProcessCpuSeconds() - cpuStart) * 1e6 / double(operations[i].calls);
        figures[i].directMs = Median(walls);
    }
    // The same serial number is plugged again later, and DeviceIdOf takes the first entry that
    // matches it, so the reader is released and the list scanned anew before the next use.
    tdSimReleaseReader(reader);
    tdUSBScanDevices();
}

// Uses one daemon for the round and a new client process for each operation, so the client's
// processor time belongs to that operation alone.
void MeasureThroughDaemon(std::vector<CallFigures>& figures) {
    DaemonProcess daemon({"--sim-readers", "1"});
    const auto operations = Operations();
    for (size_t i = 0; i < operations.size(); ++i) {
        const Operation& op = operations[i];
        // The limit of 600 s is far above what the calls take, so the count decides when the
        // client stops.
        ClientProcess client(daemon, ClientUid(0), {"calls", "0", op.clientName, std::to_string(op.calls), "600"});
        client.WaitReady();
        // Read after WaitReady and before Go: the client's start, scan and connection are already
        // over and stay out of the daemon's figure.
        const int64_t daemonCpuStart = daemon.ThreadsCpuNs(), daemonStatStart = daemon.StatCpuNs();
        client.Go();
        const CallRun run = TakeCallRun(client);
        const double calls = double(run.durationsUs.size());
        figures[i].daemonCpuUs = double(daemon.ThreadsCpuNs() - daemonCpuStart) / 1000.0 / calls;
        figures[i].daemonStatCpuUs = double(daemon.StatCpuNs() - daemonStatStart) / 1000.0 / calls;
        figures[i].clientCpuUs = run.cpuUs / calls;
        figures[i].daemonMs = Median(run.durationsUs) / 1000.0;
    }
}

// Direct and daemon measurements take turns within each round, so a slow change in the machine's
// speed touches both. Everything is measured before anything is printed, because the tables group
// rows by operation and then by round.
void RunCallTimes() {
    const auto operations = Operations();
    std::vector<std::vector<CallFigures>> rounds(kRounds, std::vector<CallFigures>(operations.size()));
    for (auto& round : rounds) {
        MeasureDirect(round);
        MeasureThroughDaemon(round);
    }
    std::printf("\n### One call through the daemon against the same call made directly\n\n");
    PrintHeader({"operation", "round", "floor ms", "direct ms", "daemon ms", "floor ratio direct", "floor ratio daemon",
                 "daemon / direct", "added us"});
    for (size_t i = 0; i < operations.size(); ++i) {
        // The least time the call could take: one frame per report plus the prescribed wait. For
        // the page read that is 9 frames + 100 ms; for the key read, 2 frames and no wait. A ratio
        // of 1 to this floor would mean no added time at all.
        const double floorMs = operations[i].reports * TD_SIM_FULL_SPEED_FRAME_US / 1000.0 + operations[i].waitMs;
        for (int r = 0; r < kRounds; ++r) {
            const CallFigures& f = rounds[size_t(r)][i];
            PrintRow({"`" + std::string(operations[i].name) + "`", std::to_string(r + 1), Fixed(floorMs, 1),
                      Fixed(f.directMs, 3), Fixed(f.daemonMs, 3), Fixed(f.directMs / floorMs, 3),
                      Fixed(f.daemonMs / floorMs, 3), Fixed(f.daemonMs / f.directMs, 3),
                      Fixed((f.daemonMs - f.directMs) * 1000.0, 0)});
        }
    }
    std::printf("\n### Processor time per call (us)\n\n");
    PrintHeader({"operation", "round", "direct (process)", "client (process)", "daemon (threads' run time)",
                 "daemon (/proc stat ticks)", "added: client + daemon - direct"});
    // The last column adds up the threads' run time, not the /proc stat figure. The latter counts
    // in whole clock ticks, which is coarse beside a single call, and is printed for comparison
    // only.
    for (size_t i = 0; i < operations.size(); ++i) {
        for (int r = 0; r < kRounds; ++r) {
            const CallFigures& f = rounds[size_t(r)][i];
            PrintRow({"`" + std::string(operations[i].name) + "`", std::to_string(r + 1), Fixed(f.directCpuUs, 1),
                      Fixed(f.clientCpuUs, 1), Fixed(f.daemonCpuUs, 1), Fixed(f.daemonStatCpuUs, 1),
                      Fixed(f.clientCpuUs + f.daemonCpuUs - f.directCpuUs, 1)});
        }
    }
}

// --- Many clients -------------------------------------------------------------

void RunManyClients() {
    constexpr double kSeconds = 5;
    struct Setup {
        size_t clients;
        int readers;
    };
    std::printf("\n### Many clients, each a process making `tdUSBGetKeyID` calls for %.0f s\n\n", kSeconds);
    PrintHeader({"clients / readers", "round", "calls/s in all", "floor calls/s", "ratio to floor",
                 "p50 per client (median, max) ms", "p99 per client (median, max) ms"});
    // 64 clients share one reader; 200 on 4 readers make 50 for each.
    for (const Setup setup : {Setup{64, 1}, Setup{200, 4}}) {
        for (int r = 0; r < kRounds; ++r) {
            DaemonProcess daemon({"--sim-readers", std::to_string(setup.readers)});
            // The count of 1000000 is there to be out of reach, so that the time limit ends the
            // calls. The client reserves room for the full count before it reports ready, 8 bytes
            // a call or 8000000 bytes, so raising the count raises that too.
            Clients clients = StartClients(daemon, setup.clients, setup.readers, [&](size_t, size_t reader) {
                return std::vector<std::string>{"calls", std::to_string(reader), "key", "1000000", Fixed(kSeconds, 1)};
            });
            for (auto& client : clients) client->Go();
            std::vector<double> p50s, p99s;
            double calls = 0, longest = 0;
            // Clients are read one after another. One whose turn has not come may wait with its
            // output, but its calls are timed by then.
            for (auto& client : clients) {
                const CallRun run = TakeCallRun(*client);
                calls += double(run.durationsUs.size());
                double sum = 0;
                for (const double d : run.durationsUs) sum += d;
                // A client calls back to back, so the sum of its durations is close to the time it
                // was busy. The sum is in us, hence 1e6 for seconds. The longest client's time
                // stands for the whole run when the rate is worked out.
                longest = std::max(longest, sum / 1e6);
                // Percentiles are taken per client and only then compared across clients, so a
                // client that is served badly shows up in the maximum instead of vanishing among
                // the others' calls.
                p50s.push_back(Percentile(run.durationsUs, 0.50) / 1000.0);
                p99s.push_back(Percentile(run.durationsUs, 0.99) / 1000.0);
            }
            const double perSecond = calls / longest;
            // A key read is two reports, so one reader can complete at most 1e6 / (2 x frame in
            // us) calls a second, and several readers that many times more.
            const double floorPerSecond = setup.readers * 1e6 / (2.0 * TD_SIM_FULL_SPEED_FRAME_US);
            PrintRow({std::to_string(setup.clients) + " / " + std::to_string(setup.readers), std::to_string(r + 1),
                      Fixed(perSecond, 0), Fixed(floorPerSecond, 0), Fixed(perSecond / floorPerSecond, 3),
                      Fixed(Median(p50s), 1) + ", " + Fixed(*std::max_element(p50s.begin(), p50s.end()), 1),
                      Fixed(Median(p99s), 1) + ", " + Fixed(*std::max_element(p99s.begin(), p99s.end()), 1)});
        }
    }
}

// --- Key events to many watchers --------------------------------------------

// Reads stamps until `expected` clients other than `skipped` have stamped;
// the latest stamp, or 0 when they did not come within 5 s.
int64_t LastStamp(int stampFd, size_t expected, int32_t skipped) {
    int64_t last = 0;
    for (size_t got = 0; got < expected;) {
        pollfd ready{stampFd, POLLIN, 0};
        // The wait of 5000 ms starts afresh for each stamp read, including those of the skipped
        // client.
        if (poll(&ready, 1, 5000) <= 0) return 0;
        KeyEventStamp stamp{};
        // One read takes one whole stamp: writes to a pipe no longer than PIPE_BUF are atomic, so
        // stamps from many watchers do not mix. A return of 0 means that no writer is left, and
        // counts as a failure.
        if (read(stampFd, &stamp, sizeof stamp) != sizeof stamp) return 0;
        // The skipped client's stamps are taken out of the pipe but not counted. With -1 nobody is
        // skipped, since client indexes start at 0.
        if (stamp.client == skipped) continue;
        last = std::max(last, stamp.monotonicNs);
        ++got;
    }
    return last;
}

struct EventFigures {
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    int lost = 0;
};

// Lost events are not among the latencies, so the percentiles describe delivered events only and
// need reading beside the lost count. With no latencies at all, the three times are 0.
EventFigures Summarise(const std::vector<double>& latenciesMs, int lost) {
    return {Percentile(latenciesMs, 0.5), Percentile(latenciesMs, 0.99),
            latenciesMs.empty() ? 0 : *std::max_element(latenciesMs.begin(), latenciesMs.end()), lost};
}

// `events` key events, taken off and put on in turn, each sent as a
// simulator order; from its sending to the last watcher's callback.
EventFigures TimeEvents(SimOrderLink& link, int stampFd, size_t watchers, int32_t skipped, int events) {
    std::vector<double> latencies;
    int lost = 0;
    for (int e = 0; e < events; ++e) {
        // Taken before the order is sent, so its way to the daemon is part of the latency. The
        // watchers stamp with CLOCK_MONOTONIC, which is common to all processes; the subtraction
        // below needs both times from that clock.
        const int64_t sent = MonotonicNs();
        // Even events remove the key and odd ones place it, so a series expects the key to be on
        // at its start. An even number of events puts it back: of 200, the last is number 199, a
        // Place, and a second series can follow on the same daemon.
        link.Send(e % 2 == 0 ? td::wire::SimOrder::Remove : td::wire::SimOrder::Place);
        const int64_t last = LastStamp(stampFd, watchers - (skipped >= 0 ? 1 : 0), skipped);
        // Replies are collected after the last stamp, so reading them is not part of this event's
        // latency.
        link.TakeReplies();
        if (last == 0) {
            ++lost;
        } else {
            latencies.push_back(double(last - sent) / 1e6);
        }
    }
    return Summarise(latencies, lost);
}

int64_t directEventNs = 0;
void TD_CALL StampDirectEvent(int32_t, KeyIdentity*) {
    directEventNs = MonotonicNs();
}
void TD_CALL NoEnd(int32_t) {}

// The same events on a reader of this process's simulated bus, watched here.
EventFigures TimeDirectEvents(int events) {
    tdSimReader* reader = tdSimPlugReader(kDirectSerial);
    tdSimReaderPlaceKey(reader, "23", "0000012345AB", "7E");
    const int32_t id = ScanAndConnect(kDirectSerial);
    Expect(tdUSBSetEventmode(id, 1, 1, StampDirectEvent, NoEnd), TD_OK, "event mode on");
    std::vector<double> latencies;
    int lost = 0;
    for (int e = 0; e < events; ++e) {
        // Zero means that no callback has come yet. The reset has to come before the key is moved,
        // or it could wipe out the new event's stamp.
        directEventNs = 0;
        const int64_t sent = MonotonicNs();
        if (e % 2 == 0) {
            tdSimReaderRemoveKey(reader);
        } else {
            tdSimReaderPlaceKey(reader, "23", "0000012345AB", "7E");
        }
        // Waits up to 5 s. The sleep of 50 us between looks does not enter the latency, because
        // the callback itself takes the time.
        const int64_t deadline = sent + 5000000000;
        while (directEventNs == 0 && MonotonicNs() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (directEventNs == 0) {
            ++lost;
        } else {
            latencies.push_back(double(directEventNs - sent) / 1e6);
        }
    }
    tdUSBSetEventmode(id, 0, 0, nullptr, nullptr);
    tdSimReleaseReader(reader);
    tdUSBScanDevices();
    return Summarise(latencies, lost);
}

void RunKeyEvents() {
    constexpr int kEvents = 200;
    constexpr size_t kWatchers = 100;
    std::printf(
        "\n### Key events: from the simulator order's sending to the last watcher's callback (ms, %d events)\n\n",
        kEvents);
    PrintHeader({"watchers", "round", "p50", "p99", "max", "events lost"});
    const auto row = [](const std::string& name, int round, const EventFigures& f) {
        PrintRow({name, std::to_string(round), Fixed(f.p50Ms, 3), Fixed(f.p99Ms, 3), Fixed(f.maxMs, 3),
                  std::to_string(f.lost)});
    };
    for (int r = 0; r < kRounds; ++r) {
        row("1, direct (this process, no daemon)", r + 1, TimeDirectEvents(kEvents));
        for (const size_t watchers : {size_t{1}, kWatchers}) {
            DaemonProcess daemon({"--sim-readers", "1"});
            int stamps[2];
            // Expect is used here for its message and exit: -1 stands for the failed call.
            if (pipe2(stamps, O_CLOEXEC) != 0) Expect(-1, TD_OK, "a pipe");
            Clients clients = StartClients(
                daemon, watchers, 1,
                [](size_t index, size_t) {
                    // Descriptor 3 is the number under which the client writes its stamps. The
                    // index is what LastStamp compares with `skipped`, so it has to match the
                    // client's place in `clients`.
                    return std::vector<std::string>{"watch", "0", "3", std::to_string(index)};
                },
                stamps[1]);
            // With this process's copy of the write end closed, the watchers hold the pipe open.
            // If they all end, LastStamp sees the end of the pipe at once instead of waiting out
            // its time limit.
            close(stamps[1]);
            SimOrderLink link(daemon);
            row(std::to_string(watchers), r + 1, TimeEvents(link, stamps[0], watchers, -1, kEvents));
            // Skipping the only watcher would leave 1 - 1 = 0 stamps to wait for; LastStamp would
            // return 0 and every event would count as lost.
            if (watchers == 1) continue;
            // One watcher stops reading: the others' events, meanwhile.
            kill(clients[0]->pid(), SIGSTOP);
            row(std::to_string(watchers) + ", one of them stopped (SIGSTOP)", r + 1,
                TimeEvents(link, stamps[0], watchers, 0, kEvents));
            // A stopped process cannot notice that its standard input has ended, which is how a
            // client is told to finish, so it is woken before the clients are cleared.
            kill(clients[0]->pid(), SIGCONT);
            clients.clear();
            close(stamps[0]);
        }
    }
}

// --- Idle clients -------------------------------------------------------------

void RunIdleClients() {
    constexpr size_t kClients = 200;
    constexpr int kReaders = 4;
    // The table heading below says "10 s" in plain text and has to be changed together with this
    // value.
    constexpr int kRestSeconds = 10;
    std::printf("\n### Idle clients: the daemon's memory and processor time (%zu clients on %d readers)\n\n", kClients,
                kReaders);
    PrintHeader({"round", "VmRSS, no clients (KiB)", "VmRSS, clients (KiB)", "per client (KiB)",
                 "CPU at rest over 10 s, threads' run time (us)", "CPU at rest, /proc stat ticks (us)"});
    for (int r = 0; r < kRounds; ++r) {
        DaemonProcess daemon({"--sim-readers", std::to_string(kReaders)});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long alone = daemon.ResidentKiB();
        Clients clients = StartClients(daemon, kClients, kReaders, [](size_t, size_t reader) {
            return std::vector<std::string>{"idle", std::to_string(reader)};
        });
        // Lets the work of 200 clients connecting die down, so that neither the memory reading nor
        // the processor time at rest includes it.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long with = daemon.ResidentKiB();
        const int64_t cpuStart = daemon.ThreadsCpuNs(), statStart = daemon.StatCpuNs();
        std::this_thread::sleep_for(std::chrono::seconds(kRestSeconds));
        // Totals over the whole rest period and for all clients together, unlike the memory
        // column, which is divided by the number of clients: 2000 KiB more with 200 clients prints
        // as 10.0.
        const int64_t cpu = daemon.ThreadsCpuNs() - cpuStart, stat = daemon.StatCpuNs() - statStart;
        PrintRow({std::to_string(r + 1), std::to_string(alone), std::to_string(with),
                  Fixed(double(with - alone) / double(kClients), 1), Fixed(double(cpu) / 1000.0, 1),
                  Fixed(double(stat) / 1000.0, 0)});
    }
}

}  // namespace

// Runs the section's four parts with real-time waits and the full-speed frame time on this
// process's bus, which the direct measurements need to be comparable with the daemon's. The load
// averages before and after show whether other work disturbed the run. The frame time is
// process-wide state, so it is set to 0 again at the end.
void RunDaemonBench() {
    tdSimSetTimeDivisor(1);
    tdSimSetFrameTime(nullptr, TD_SIM_FULL_SPEED_FRAME_US);
    std::printf("\n## Through the reader daemon (frame %d us)\n\nLoad average at the start: %s\n",
                TD_SIM_FULL_SPEED_FRAME_US, LoadAverage().c_str());
    RunCallTimes();
    RunManyClients();
    RunKeyEvents();
    RunIdleClients();
    std::printf("\nLoad average at the end: %s\n", LoadAverage().c_str());
    tdSimSetFrameTime(nullptr, 0);
}

}  // namespace bench
