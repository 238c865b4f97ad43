// tallidord-sim's readers: virtual ones on the simulated bus, set up by the
// simulator's options exactly as tdusb --sim sets them up (tdusb's own
// sim_setup, given the simulator's functions linked in), with the timed
// events counted from the daemon's start and the simulator orders of
// `tdusb daemon sim`.
#include <memory>
#include <mutex>
#include <optional>
#include <set>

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
        const auto events = tdusb::SimEventsOf(options.simSchedule);
        if (!events.empty()) {
            const auto played = [this, changed](tdusb::SimAction action) {
                if (action == tdusb::SimAction::Unplug) {
                    std::lock_guard lock(mutex_);
                    unplugged_.insert(0);  // the timeline unplugs the first reader
                }
                changed();
            };
            // Under the lock the orders take: both change the readers.
            timeline_ = std::make_unique<tdusb::SimTimeline>(readers_, events, played, &mutex_);
        }
    }

    bool Simulated() const override { return true; }

    int32_t Obey(const td::wire::SimOrderRequest& order, const std::string& devicePath) override {
        std::lock_guard lock(mutex_);
        try {
            if (order.order == td::wire::SimOrder::Plug) {
                tdusb::PlugSimReader(readers_);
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
    std::unique_ptr<tdusb::SimTimeline> timeline_;  // goes first: it plays on readers_
};

}  // namespace

void HandOverForSimulation(const DaemonOptions&, char**) {}

std::unique_ptr<VirtualReaders> StartVirtualReaders(const DaemonOptions& options, std::function<void()> changed) {
    return std::make_unique<SimulatedReaders>(options, std::move(changed));
}

}  // namespace tallidord
