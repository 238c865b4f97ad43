// --sim: the virtual readers the tool plugs on the simulator's bus before it
// scans, and the events it plays on them while `watch` runs.
//
// Each reader N (from 0) has the serial number 1001 + N and carries a key of
// the chosen family whose ID ends in the serial number, with a valid 1-Wire
// CRC, and whose memory reads "tdsim page NNN" at the start of every page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library_loader.h"
#include "sim_options.h"

namespace tdusb {

using tdcli::SimOptions;

// Plugs the readers; they are released when the value goes, their memories
// saved first (as asked) unless SaveSimMemories already did.
struct SimReaders {
    SimReaders(const SimApi& sim, const SimOptions& options);
    ~SimReaders();
    SimReaders(const SimReaders&) = delete;
    SimReaders& operator=(const SimReaders&) = delete;

    const SimApi& sim;
    SimOptions options;
    std::vector<tdSimReader*> readers;
    bool saved = false;
};

// Saves the first reader's memories as the options ask; a file that cannot
// be written fails with exit status 1.
void SaveSimMemories(SimReaders& readers);

// Puts the reader's key (back) on it, memory included; with --sim-key none,
// a key of the default family.
void PlaceSimKey(const SimReaders& readers, size_t index);

// Plugs one more virtual reader as the options have them: the next serial
// number, the key, the faults, the bootloader.
void PlugSimReader(SimReaders& readers);

enum class SimAction { RemoveKey, PlaceKey, Unplug, Plug };
struct SimEvent {
    std::chrono::milliseconds after;  // from the start of the timeline
    SimAction action;
};

// The timed events a schedule asks for, in the order of the schedule's options.
std::vector<SimEvent> SimEventsOf(const tdcli::SimSchedule& schedule);

// Plays the events, each at its time, on a thread of its own: the key and
// unplug events on the first reader, a plug event plugs one more reader.
// `played` is called on that thread after each event. What has not happened
// when the value goes is dropped. A program that changes the readers from
// another thread too gives `eventLock`, held while each event is played.
struct SimTimeline {
    SimTimeline(SimReaders& readers, std::vector<SimEvent> events, std::function<void(SimAction)> played,
                std::mutex* eventLock = nullptr);
    ~SimTimeline();
    SimTimeline(const SimTimeline&) = delete;
    SimTimeline& operator=(const SimTimeline&) = delete;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

}  // namespace tdusb
