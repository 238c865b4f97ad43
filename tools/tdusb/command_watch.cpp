// watch: event mode on every attached reader (or the one chosen), one line
// per key put on or taken off, tagged with its reader, until Ctrl-C or
// SIGTERM, a number of events, the last reader going (with --wait it goes
// on, and takes on readers that arrive), or the end of the simulator's
// schedule. Event mode is switched off on every reader still watched, on
// every way out.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "commands.h"
#include "reader_arrivals.h"
#include "safe_text.h"

namespace tdusb {
namespace {

constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);
// After the simulator's last scheduled event, the time its key event takes
// to arrive before watch ends.
constexpr auto kScheduleGrace = std::chrono::milliseconds(500);
// The longest a scan for arriving readers waits for the record of a reader
// that went to be removed.
constexpr auto kGoneRecordWait = std::chrono::seconds(2);
constexpr auto kNoScanDue = std::chrono::steady_clock::time_point::max();

// The callbacks of event mode carry no context, so what they report goes
// through this one state; it outlives the library, whose event threads call
// them.
struct WatchState {
    std::mutex mutex;
    std::condition_variable changed;
    bool json = false;
    int events = 0;
    std::set<int32_t> watching;  // readers in event mode that have not gone
    std::set<int32_t> gone;      // readers that went, not yet forgotten by watch --wait
};
WatchState watchState;
std::atomic<bool> stopRequested{false};

void OnStopSignal(int) {
    stopRequested = true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

int64_t SecondsAsIfUtc(const std::tm& time) {
    return DaysFromCivil(time.tm_year + 1900, static_cast<unsigned>(time.tm_mon + 1),
                         static_cast<unsigned>(time.tm_mday)) *
               86400 +
           time.tm_hour * 3600 + time.tm_min * 60 + time.tm_sec;
}

// Local time: "2026-12-24T11:30:00.123+01:00" (ISO 8601 with the offset) or
// "11:30:00.123" for the text lines.
std::string LocalTime(bool iso) {
    const auto now = std::chrono::system_clock::now();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    std::tm utc{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
    gmtime_s(&utc, &seconds);
#else
    localtime_r(&seconds, &local);
    gmtime_r(&seconds, &utc);
#endif
    if (!iso) return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
    const int64_t offsetMinutes = (SecondsAsIfUtc(local) - SecondsAsIfUtc(utc)) / 60;
    const int64_t absolute = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis, offsetMinutes < 0 ? '-' : '+',
                       absolute / 60, absolute % 60);
}

// One line for a key: `event` is "current" for the key found at the start,
// "key" for a key put on or taken off. Called with the state's mutex held.
void PrintKeyLine(const char* event, int32_t deviceId, const KeyIdentity& identity) {
    if (watchState.json) {
        PrintJsonLine({{"time", LocalTime(true)},
                       {"reader", deviceId},
                       {"event", event},
                       {"status", FieldText(identity.status)},
                       {"keyPresent", identity.keyPresent == 1},
                       {"familyCode", FieldText(identity.familyCode)},
                       {"id", FieldText(identity.id)},
                       {"crc", FieldText(identity.crc)}});
        return;
    }
    const bool current = std::string_view(event) == "current";
    if (current && identity.keyPresent != 1) {
        fmt::print("{}  reader {}  no key on it\n", LocalTime(false), deviceId);
    } else {
        fmt::print("{}  reader {}  {:<11}  family {}  ID {}  CRC {}\n", LocalTime(false), deviceId,
                   current ? "on it" : tdcli::Escaped(FieldText(identity.status)),
                   tdcli::Escaped(FieldText(identity.familyCode)), tdcli::Escaped(FieldText(identity.id)),
                   tdcli::Escaped(FieldText(identity.crc)));
    }
    std::fflush(stdout);
}

void TD_CALL OnKeyEvent(int32_t deviceId, KeyIdentity* identity) {
    std::lock_guard lock(watchState.mutex);
    PrintKeyLine("key", deviceId, *identity);
    ++watchState.events;
    watchState.changed.notify_all();
}

void TD_CALL OnWatchEnd(int32_t deviceId) {
    std::lock_guard lock(watchState.mutex);
    if (watchState.json) {
        PrintJsonLine({{"time", LocalTime(true)}, {"reader", deviceId}, {"event", "gone"}});
    } else {
        fmt::print("{}  reader {}  gone\n", LocalTime(false), deviceId);
        std::fflush(stdout);
    }
    watchState.watching.erase(deviceId);
    watchState.gone.insert(deviceId);
    watchState.changed.notify_all();
}

struct WatchOptions {
    int32_t device = kNoDeviceChosen;
    int count = 0;
    bool wait = false;  // go on when the last reader goes, and take on readers that arrive
    tdcli::SimSchedule schedule;
};

// Switches event mode off on every reader still watched and puts the
// signals back, however watch ends. Never called with the state's mutex
// held: switching off waits for the reader's event thread, whose callbacks
// take it.
struct EventModeGuard {
    const Session& session;
    ~EventModeGuard() {
        std::set<int32_t> readers;
        {
            std::lock_guard lock(watchState.mutex);
            readers.swap(watchState.watching);
        }
        for (int32_t id : readers) session.api().setEventmode(id, 0, 0, nullptr, nullptr);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
};

// The readers watch has taken on, by device ID: the ones it watches, with
// their connections, which stay open until event mode is off, and the ones
// it passed over.
struct WatchedReaders {
    std::map<int32_t, std::unique_ptr<ReaderConnection>> connections;
    std::set<int32_t> seen;
};

// Connects to the reader, checks that it runs its firmware, shows the key on
// it and switches event mode on. A reader that cannot be watched is passed
// over, and said so on standard error, when `mayPass`; otherwise the failure
// is thrown.
bool StartWatching(const Session& session, WatchedReaders& readers, int32_t id, bool mayPass) {
    readers.seen.insert(id);
    bool shown = false;
    try {
        auto connection = std::make_unique<ReaderConnection>(session, id);
        RequireMode(session, id, ReaderMode::Firmware);
        // The library names a key that is taken off after the last key it
        // saw on the reader, so it is shown the key there now.
        KeyIdentity current{};
        Check(session, session.api().getKeyID(id, &current), fmt::format("reading the key on reader {}", id));
        readers.connections[id] = std::move(connection);
        {
            std::lock_guard lock(watchState.mutex);
            PrintKeyLine("current", id, current);
            watchState.watching.insert(id);
        }
        shown = true;
        Check(session, session.api().setEventmode(id, 1, 1, &OnKeyEvent, &OnWatchEnd),
              fmt::format("switching event mode on for reader {}", id));
        return true;
    } catch (const ToolError& error) {
        if (shown) {
            std::lock_guard lock(watchState.mutex);
            watchState.watching.erase(id);
        }
        if (!mayPass) throw;
        fmt::print(stderr, "tdusb: {}; it is not watched\n", tdcli::Escaped(error.what()));
        std::fflush(stderr);
        return false;
    }
}

std::vector<int32_t> ReadersToWatch(const Session& session, int32_t requested, bool wait) {
    if (requested != kNoDeviceChosen) return {ChooseReader(session, requested)};
    std::vector<int32_t> ids;
    for (const DeviceListEntry& entry : ListReaders(session)) ids.push_back(entry.deviceId);
    if (ids.empty() && !wait) ChooseReader(session, kNoDeviceChosen);  // fails, saying why there is none
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Forgets the readers that went once their records are gone, so that a
// reader arriving later under the same device ID is taken on. False while
// one is still being removed (its event thread does so right after saying
// it went): a scan now could give that ID to no new reader.
bool ForgetReadersGone(const Session& session, WatchedReaders& readers) {
    std::set<int32_t> gone;
    {
        std::lock_guard lock(watchState.mutex);
        gone.swap(watchState.gone);
    }
    std::set<int32_t> stillThere;
    for (int32_t id : gone) {
        if (session.api().doesDeviceExist(id) == TD_OK) {
            stillThere.insert(id);
            continue;
        }
        readers.connections.erase(id);
        readers.seen.erase(id);
    }
    std::lock_guard lock(watchState.mutex);
    watchState.gone.insert(stillThere.begin(), stillThere.end());
    return stillThere.empty();
}

// Scans again and takes on the readers it finds that watch has not seen.
// Readers passed over that are no longer listed are forgotten too.
void TakeOnArrivals(const Session& session, WatchedReaders& readers, bool json) {
    Check(session, session.api().scanDevices(), "scanning for readers");
    std::set<int32_t> listed;
    for (const DeviceListEntry& entry : ListReaders(session)) listed.insert(entry.deviceId);
    for (auto id = readers.seen.begin(); id != readers.seen.end();) {
        if (listed.count(*id) != 0) {
            ++id;
            continue;
        }
        readers.connections.erase(*id);
        id = readers.seen.erase(id);
    }
    for (int32_t id : listed) {
        if (readers.seen.count(id) != 0 || !StartWatching(session, readers, id, true) || json) continue;
        fmt::print(stderr, "reader {} arrived; watching it\n", id);
        std::fflush(stderr);
    }
}

void RunWatch(const ToolOptions& options, const WatchOptions& watch) {
    const auto events = SimEventsOf(watch.schedule);
    if (!events.empty() && !options.sim) {
        FailUsage("--sim-remove-after, --sim-place-after, --sim-unplug-after and --sim-plug-after need --sim");
    }
    const int32_t requested = watch.device != kNoDeviceChosen ? watch.device : options.deviceId;
    if (watch.wait && requested != kNoDeviceChosen) {
        FailUsage("--wait watches every reader, and those that arrive; it does not go with -d");
    }
    if (watch.schedule.plugAfterMs >= 0 && !watch.wait) {
        FailUsage("--sim-plug-after needs --wait: without it watch takes on no reader that arrives");
    }
    if (const std::string wrong = tdcli::CheckSimSchedule(options.simOptions, watch.schedule); !wrong.empty()) {
        FailUsage(wrong);
    }
    // Set up before the first scan, so no reader that arrives after it is
    // missed. The simulated bus has no device nodes: there, a reader plugged
    // by --sim-plug-after starts the scan.
    std::unique_ptr<ReaderArrivals> arrivals;
    if (watch.wait && !options.sim) arrivals = std::make_unique<ReaderArrivals>();
    WithSession(options, [&](const Session& session) {
        const auto candidates = ReadersToWatch(session, requested, watch.wait);
        {
            std::lock_guard lock(watchState.mutex);
            watchState.json = options.json;
            watchState.events = 0;
        }
        stopRequested = false;
        std::signal(SIGINT, OnStopSignal);
        std::signal(SIGTERM, OnStopSignal);
        WatchedReaders readers;
        const EventModeGuard guard{session};
        std::vector<int32_t> ids;
        for (size_t i = 0; i < candidates.size(); ++i) {
            // Watching every reader passes over one that cannot be watched
            // (in its bootloader, say), as long as another can be, or more
            // may arrive.
            const bool noneLeft = ids.empty() && i + 1 == candidates.size();
            const bool mayPass = requested == kNoDeviceChosen && (watch.wait || !noneLeft);
            if (StartWatching(session, readers, candidates[i], mayPass)) ids.push_back(candidates[i]);
        }
        if (!options.json) {
            const std::string more = watch.wait ? " and waiting for more" : "";
            if (ids.empty()) {
                fmt::print(stderr, "waiting for readers; Ctrl-C stops\n");
            } else {
                fmt::print(stderr, "watching reader{} {}{}; Ctrl-C stops\n", ids.size() == 1 ? "" : "s",
                           fmt::join(ids, ", "), more);
            }
            std::fflush(stderr);  // Windows buffers a standard error that is not a console
        }

        // With a schedule nothing happens on the virtual readers after its
        // last event, so watch ends then; a reader it plugs is given the
        // same time once it is taken on.
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> scheduleEnd;
        if (!events.empty()) {
            auto last = std::max_element(events.begin(), events.end(),
                                         [](const SimEvent& a, const SimEvent& b) { return a.after < b.after; });
            scheduleEnd = start + last->after + kScheduleGrace;
        }
        bool scheduleDone = false;
        std::atomic<bool> plugged{false};
        // When readers may have arrived: the time by which the scan is made,
        // even if a reader that went is still being removed.
        auto scanDue = kNoScanDue;
        {
            std::unique_ptr<SimTimeline> timeline;
            if (!events.empty()) {
                timeline = std::make_unique<SimTimeline>(*session.simReaders, events, [&plugged](SimAction action) {
                    if (action != SimAction::Plug) return;
                    plugged = true;
                    watchState.changed.notify_all();
                });
            }
            std::unique_lock lock(watchState.mutex);
            while (!stopRequested && (watch.wait || !watchState.watching.empty()) &&
                   (watch.count == 0 || watchState.events < watch.count)) {
                if (scheduleEnd && std::chrono::steady_clock::now() >= *scheduleEnd) {
                    scheduleDone = true;
                    break;
                }
                watchState.changed.wait_for(lock, kStopCheckInterval);
                if (!watch.wait) continue;
                const auto now = std::chrono::steady_clock::now();
                if (scanDue == kNoScanDue && (plugged.exchange(false) || (arrivals && arrivals->Changed()))) {
                    scanDue = now + kGoneRecordWait;
                }
                if (scanDue == kNoScanDue) continue;
                lock.unlock();
                if (ForgetReadersGone(session, readers) || now >= scanDue) {
                    TakeOnArrivals(session, readers, options.json);
                    scanDue = kNoScanDue;
                    if (scheduleEnd) {
                        scheduleEnd = std::max(*scheduleEnd, std::chrono::steady_clock::now() + kScheduleGrace);
                    }
                }
                lock.lock();
            }
        }
        if (scheduleDone && !options.json) fmt::print(stderr, "the simulator's schedule has played; watch ends\n");
    });
}

}  // namespace

void AddWatchCommand(CLI::App& tool, const ToolOptions& options, Commands& commands) {
    auto watch = std::make_shared<WatchOptions>();
    CLI::App* command = tool.add_subcommand(
        "watch",
        "Report every key put on or taken off the readers, one line each, until Ctrl-C or the last reader goes");
    command
        ->add_option("-d,--device", watch->device, "Watch only the reader with this device ID; default: every reader")
        ->check(IntRange(0))
        ->type_name("ID");
    command->add_option("-n,--count", watch->count, "Stop after N key events")->check(IntRange(1))->type_name("N");
    command->add_flag("--wait", watch->wait,
                      "Go on when the last reader goes, and watch readers that arrive (Linux: scanned for when a "
                      "hidraw node in /dev changes; Windows: every second; --sim: when --sim-plug-after plugs one)");
    const std::string group =
        "Simulator (with --sim; DURATION as 500ms or 2s, counted from the line 'watching ...', when event mode is on, "
        "about a second after the first line; watch ends half a second after the last)";
    const tdcli::SimScheduleOptions schedule = tdcli::AddSimScheduleOptions(*command, watch->schedule, group);
    schedule.plugAfter->description(schedule.plugAfter->get_description() + " (needs --wait)");
    commands.push_back({command, [&options, watch] { RunWatch(options, *watch); }});
}

}  // namespace tdusb
