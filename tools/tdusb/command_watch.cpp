// watch: event mode, one line per key put on or taken off, until Ctrl-C, a
// number of events, or the reader goes. Event mode is switched off on the way
// out.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "commands.h"

namespace tdusb {
namespace {

constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);

// The callbacks of event mode carry no context, so what they report goes
// through this one state; it outlives the library, whose event thread calls
// them.
struct WatchState {
    std::mutex mutex;
    std::condition_variable changed;
    bool json = false;
    int events = 0;
    bool gone = false;
};
WatchState watchState;
std::atomic<bool> stopRequested{false};

void OnStopSignal(int) {
    stopRequested = true;
}

std::string LocalTime(bool iso) {
    const auto now = std::chrono::system_clock::now();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    return iso ? fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}", local, millis)
               : fmt::format("{:%H:%M:%S}.{:03}", local, millis);
}

void TD_CALL OnKeyEvent(int32_t deviceId, KeyIdentity* identity) {
    std::lock_guard lock(watchState.mutex);
    if (watchState.json) {
        PrintJsonLine({{"time", LocalTime(true)},
                       {"reader", deviceId},
                       {"event", "key"},
                       {"status", FieldText(identity->status)},
                       {"keyPresent", identity->keyPresent == 1},
                       {"familyCode", FieldText(identity->familyCode)},
                       {"id", FieldText(identity->id)},
                       {"crc", FieldText(identity->crc)}});
    } else {
        fmt::print("{}  reader {}  {:<11}  family {}  ID {}  CRC {}\n", LocalTime(false), deviceId,
                   FieldText(identity->status), FieldText(identity->familyCode), FieldText(identity->id),
                   FieldText(identity->crc));
        std::fflush(stdout);
    }
    ++watchState.events;
    watchState.changed.notify_all();
}

void TD_CALL OnWatchEnd(int32_t) {
    std::lock_guard lock(watchState.mutex);
    watchState.gone = true;
    watchState.changed.notify_all();
}

struct WatchOptions {
    int32_t device = kNoDeviceChosen;
    int count = 0;
    double removeAfterMs = -1;
    double placeAfterMs = -1;
    double unplugAfterMs = -1;
};

std::vector<SimEvent> SimEvents(const WatchOptions& watch) {
    std::vector<SimEvent> events;
    auto add = [&](double ms, SimAction action) {
        if (ms >= 0) events.push_back({std::chrono::milliseconds(static_cast<int64_t>(ms)), action});
    };
    add(watch.removeAfterMs, SimAction::RemoveKey);
    add(watch.placeAfterMs, SimAction::PlaceKey);
    add(watch.unplugAfterMs, SimAction::Unplug);
    return events;
}

void RunWatch(const ToolOptions& options, const WatchOptions& watch) {
    const auto events = SimEvents(watch);
    if (!events.empty() && !options.sim)
        FailUsage("--sim-remove-after, --sim-place-after and --sim-unplug-after need --sim");
    OnReader(options, watch.device, [&](const Session& session, int32_t id) {
        watchState.json = options.json;
        stopRequested = false;
        std::signal(SIGINT, OnStopSignal);
        std::signal(SIGTERM, OnStopSignal);
        // The library names a key that is taken off after the last key it
        // saw on the reader, so it is shown the key that lies there now.
        KeyIdentity current{};
        session.api().getKeyID(id, &current);
        Check(session, session.api().setEventmode(id, 1, 1, &OnKeyEvent, &OnWatchEnd),
              fmt::format("switching event mode on for reader {}", id));
        if (!options.json) {
            fmt::print(stderr, "watching reader {}; Ctrl-C stops\n", id);
            std::fflush(stderr);  // Windows buffers a standard error that is not a console
        }

        bool gone = false;
        {
            std::unique_ptr<SimTimeline> timeline;
            if (!events.empty()) timeline = std::make_unique<SimTimeline>(*session.simReaders, events);
            std::unique_lock lock(watchState.mutex);
            while (!stopRequested && !watchState.gone && (watch.count == 0 || watchState.events < watch.count)) {
                watchState.changed.wait_for(lock, kStopCheckInterval);
            }
            gone = watchState.gone;
        }
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        if (gone) {
            if (options.json) {
                PrintJsonLine({{"time", LocalTime(true)}, {"reader", id}, {"event", "gone"}});
            } else {
                fmt::print("{}  reader {}  gone\n", LocalTime(false), id);
            }
            return;
        }
        Check(session, session.api().setEventmode(id, 0, 0, nullptr, nullptr),
              fmt::format("switching event mode off for reader {}", id));
    });
}

}  // namespace

void AddWatchCommand(CLI::App& tool, const ToolOptions& options, Commands& commands) {
    auto watch = std::make_shared<WatchOptions>();
    CLI::App* command = tool.add_subcommand(
        "watch", "Report every key put on or taken off a reader, one line each, until Ctrl-C or the reader goes");
    AddDeviceOption(*command, watch->device);
    command->add_option("-n,--count", watch->count, "Stop after N key events")->check(CLI::PositiveNumber);
    auto duration =
        CLI::AsNumberWithUnit(std::map<std::string, double>{{"ms", 1}, {"s", 1000}},
                              static_cast<CLI::AsNumberWithUnit::Options>(CLI::AsNumberWithUnit::CASE_INSENSITIVE |
                                                                          CLI::AsNumberWithUnit::UNIT_REQUIRED));
    duration.description("");
    const std::string group = "Simulator (with --sim; DURATION as 500ms or 2s, from the start of watching)";
    for (const auto& [name, target, description] : {
             std::tuple{"--sim-remove-after", &watch->removeAfterMs, "Take the key off the virtual reader"},
             std::tuple{"--sim-place-after", &watch->placeAfterMs, "Put the key (back) on the virtual reader"},
             std::tuple{"--sim-unplug-after", &watch->unplugAfterMs, "Unplug the virtual reader"},
         }) {
        command->add_option(name, *target, description)->transform(duration)->type_name("DURATION")->group(group);
    }
    commands.push_back({command, [&options, watch] { RunWatch(options, *watch); }});
}

}  // namespace tdusb
