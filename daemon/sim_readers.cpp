// tallidord-sim's readers: virtual ones on the simulated bus, set up by the
// simulator's options exactly as tdusb --sim sets them up (tdusb's own
// sim_setup, given the simulator's functions linked in), with the timed
// events counted from the daemon's start and the simulator orders of
// `tdusb daemon sim`, and the storm of --sim-storm-every.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "diagnostics.h"
#include "linked_sim_api.h"
#include "sim_setup.h"
#include "tool_error.h"
#include "virtual_readers.h"

namespace tallidord {
namespace {

class SimulatedReaders final : public VirtualReaders {
  public:
    SimulatedReaders(const DaemonOptions& options, std::function<void()> changed) : readers_(api_, options.simOptions) {
        for (size_t i = 0; i < readers_.readers.size(); ++i) NotePlugged(i);
        const auto events = tdusb::SimEventsOf(options.simSchedule);
        if (!events.empty()) {
            const auto played = [this, changed](tdusb::SimAction action) {
                {
                    // The timeline's key and unplug events are the first reader's.
                    std::lock_guard lock(mutex_);
                    switch (action) {
                        case tdusb::SimAction::Unplug:
                            unplugged_.insert(0);
                            break;
                        case tdusb::SimAction::RemoveKey:
                            withKey_.erase(0);
                            break;
                        case tdusb::SimAction::PlaceKey:
                            withKey_.insert(0);
                            break;
                        case tdusb::SimAction::Plug:
                            NotePlugged();
                            break;
                    }
                }
                changed();
            };
            // Under the lock the orders take: both change the readers.
            timeline_ = std::make_unique<tdusb::SimTimeline>(readers_, events, played, &mutex_);
        }
        if (options.simStorm.everyMs >= 0) storm_ = std::thread([this, storm = options.simStorm] { Storm(storm); });
    }

    ~SimulatedReaders() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stormWake_.notify_all();
        if (storm_.joinable()) storm_.join();
    }

    bool Simulated() const override { return true; }

    int32_t Obey(const td::wire::SimOrderRequest& order, const std::string& devicePath) override {
        std::lock_guard lock(mutex_);
        try {
            if (order.order == td::wire::SimOrder::Plug) {
                tdusb::PlugSimReader(readers_);
                NotePlugged();
                return TD_OK;
            }
            const auto index = Find(devicePath);
            if (!index) return TD_ERR_DEVICE_NOT_FOUND;
            tdSimReader* reader = readers_.readers[*index];
            switch (order.order) {
                case td::wire::SimOrder::Place:
                    if (!order.keyFamily.empty() && !tdcli::CheckSimKeyFamily(order.keyFamily).empty()) {
                        return TD_ERR_WRONG_KEY_TYPE;
                    }
                    Place(*index, order.keyFamily);
                    break;
                case td::wire::SimOrder::Remove:
                    api_.removeKey(reader);
                    withKey_.erase(*index);
                    break;
                case td::wire::SimOrder::Unplug:
                    api_.unplugReader(reader);
                    unplugged_.insert(*index);
                    break;
                case td::wire::SimOrder::Plug:
                    break;
            }
            return TD_OK;
        } catch (const tdusb::ToolError&) {
            Diagnose(Level::Failures, "a simulator order failed: the simulator could not plug a virtual reader");
            return TD_ERR_UNKNOWN;
        }
    }

  private:
    // The storm's moves, one reader after the other at even steps, each at
    // its time from the start (a late one played at once, none skipped), so
    // that a run of it makes exactly moves x readers key events.
    void Storm(tallidord::SimStorm storm) {
        std::unique_lock lock(mutex_);
        const size_t readers = readers_.readers.size();  // those plugged at the start
        if (readers == 0) return;
        const auto step = std::chrono::duration<double, std::milli>(storm.everyMs / static_cast<double>(readers));
        const auto first = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(storm.afterMs);
        const uint64_t last = storm.moves == 0 ? UINT64_MAX : static_cast<uint64_t>(storm.moves) * readers;
        for (uint64_t move = 0; move < last; ++move) {
            const auto due = first + std::chrono::duration_cast<std::chrono::steady_clock::duration>(step * move);
            if (stormWake_.wait_until(lock, due, [this] { return stopping_; })) return;
            const size_t index = move % readers;
            if (unplugged_.count(index) != 0) continue;
            if (withKey_.count(index) != 0) {
                api_.removeKey(readers_.readers[index]);
                withKey_.erase(index);
            } else {
                Place(index, {});
            }
        }
        Diagnose(Level::Information, "sim: the storm's %llu key moves made", static_cast<unsigned long long>(last));
    }

    // A reader just plugged (the last, unless `index` names one) has the key of --sim-key.
    void NotePlugged(std::optional<size_t> index = std::nullopt) {
        if (readers_.options.keyFamily != "none") withKey_.insert(index.value_or(readers_.readers.size() - 1));
    }

    // The reader at the path, or with none given the first one still plugged in.
    std::optional<size_t> Find(const std::string& devicePath) const {
        for (size_t i = 0; i < readers_.readers.size(); ++i) {
            if (unplugged_.count(i) != 0) continue;
            const char* path = tdSimDevicePath(tdSimReaderDevice(readers_.readers[i]));
            if (devicePath.empty() ? path != nullptr : (path != nullptr && devicePath == path)) return i;
        }
        return std::nullopt;
    }

    // A key of `family` (empty: the daemon's own), as --sim-key would have put it on.
    void Place(size_t index, const std::string& family) {
        withKey_.insert(index);
        if (family.empty() || family == "none") {
            tdusb::PlaceSimKey(readers_, index);
            return;
        }
        const std::string own = readers_.options.keyFamily;
        readers_.options.keyFamily = family;
        tdusb::PlaceSimKey(readers_, index);
        readers_.options.keyFamily = own;
    }

    tdusb::SimApi api_ = LinkedSimApi();
    std::mutex mutex_;
    tdusb::SimReaders readers_;
    // Readers unplugged by an order or a timed event: the simulator keeps
    // their device paths, but no order may act on them any more.
    std::set<size_t> unplugged_;
    std::set<size_t> withKey_;  // the readers with a key on, as the orders and the storm left them
    bool stopping_ = false;
    std::condition_variable stormWake_;
    std::thread storm_;                             // joined in the destructor, before readers_ goes
    std::unique_ptr<tdusb::SimTimeline> timeline_;  // goes first: it plays on readers_
};

}  // namespace

void HandOverForSimulation(const DaemonOptions&, char**) {}

std::unique_ptr<VirtualReaders> StartVirtualReaders(const DaemonOptions& options, std::function<void()> changed) {
    return std::make_unique<SimulatedReaders>(options, std::move(changed));
}

}  // namespace tallidord
