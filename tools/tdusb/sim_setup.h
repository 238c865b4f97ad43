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

namespace tdusb {

struct SimOptions {
    int readers = 1;
    std::string keyFamily = "23";  // "none": no key on the readers
    bool bootloader = false;
    std::vector<std::string> faults;  // "TRIGGER=KIND"
    int timeDivisor = 1;
    // Where the first reader's key memory and program memory are saved, raw,
    // when the readers go (so a script can see what a command did to them).
    std::string saveKeyPath;
    std::string saveProgramPath;
};

// Empty for two uppercase hexadecimal digits or "none", else what is wrong.
std::string CheckSimKeyFamily(const std::string& family);
// The fault names of --sim-fault, for its check and its help.
std::vector<std::string> SimFaultNames();
// Empty when `fault` reads TRIGGER=KIND with a trigger the reader model
// knows and a kind that changes its replies, else what is wrong.
std::string CheckSimFault(const std::string& fault);
// For a fault on '*': the answered triggers whose replies its kind does not
// change, and why; empty for any other fault, and for a kind that changes
// them all.
std::string SimFaultNote(const std::string& fault);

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

// Plays the events, each at its time, on a thread of its own: the key and
// unplug events on the first reader, a plug event plugs one more reader.
// `played` is called on that thread after each event. What has not happened
// when the value goes is dropped.
struct SimTimeline {
    SimTimeline(SimReaders& readers, std::vector<SimEvent> events, std::function<void(SimAction)> played);
    ~SimTimeline();
    SimTimeline(const SimTimeline&) = delete;
    SimTimeline& operator=(const SimTimeline&) = delete;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

}  // namespace tdusb
