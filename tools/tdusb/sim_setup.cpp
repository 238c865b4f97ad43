/*
 * Drives virtual readers through SimApi: plugging them, giving them keys with patterned memory,
 * playing timed events and saving memories to files. SimReaders lists the readers in the order
 * plugged, and the index in that list gives both a reader's serial number and its key's ID, so
 * this code keeps an entry even after an unplug event. PlugSimReader calls PlaceSimKey for a new
 * reader unless no key is wanted; SimTimeline calls both later from its own thread. That thread
 * refers to the SimReaders, which must therefore outlive the timeline.
 */
#include "sim_setup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "data_files.h"
#include "safe_text.h"
#include "tool_error.h"

namespace tdusb {
namespace {

constexpr int32_t kFirstSerialNumber = 1001;
constexpr const char* kDefaultKeyFamily = "23";
constexpr uint64_t kKeySerialBase = 0x5A0000000000;

// A late reply comes this long after its command: longer than any wait of
// the library, so the command times out.
constexpr int32_t kLateFaultDelayMs = 4000;
constexpr size_t kSimProgramMemorySize = 0x8000;  // the reader model's program memory

// The CRC of a 1-Wire ROM code (polynomial x^8 + x^5 + x^4 + 1, bits in from
// the least significant end), over the family code and the six ID bytes.
uint8_t OneWireCrc(uint8_t family, uint64_t serial) {
    uint8_t crc = 0;
    auto add = [&](uint8_t byte) {
        for (int bit = 0; bit < 8; ++bit) {
            // The low bits are compared before either value shifts. From a CRC of 0, byte 0x01
            // gives 0x8C after its first bit and 0x5E after its eighth.
            const bool mix = ((crc ^ byte) & 1) != 0;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            byte >>= 1;
        }
    };
    add(family);
    // The ID goes in lowest byte first, the reverse of the order in which PlaceSimKey prints it.
    for (int i = 0; i < 6; ++i) add(static_cast<uint8_t>(serial >> (8 * i)));
    return crc;
}

// The reader model's page sizes: "37" keys have 64-byte pages, the others 32.
int32_t SimPageSize(const std::string& family) {
    return family == "37" ? 64 : 32;
}

// Each page starts with a 14-character label such as "tdsim page 001"; the rest is page * 16 + i
// cut to a byte, so byte 14 of page 1 is 0x1E. The filler repeats every 16 pages, and only the
// label tells page 16 from page 0. A size that is no multiple of the page size just cuts the last
// page short.
std::vector<uint8_t> RecognisableMemory(size_t size, int32_t pageSize) {
    std::vector<uint8_t> memory(size);
    for (size_t page = 0; page * pageSize < size; ++page) {
        const std::string label = fmt::format("tdsim page {:03}", page);
        for (int32_t i = 0; i < pageSize && page * pageSize + i < size; ++i) {
            memory[page * pageSize + i] = i < static_cast<int32_t>(label.size()) ? static_cast<uint8_t>(label[i])
                                                                                 : static_cast<uint8_t>(page * 16 + i);
        }
    }
    return memory;
}

void PlayEvent(SimReaders& readers, SimAction action) {
    switch (action) {
        case SimAction::RemoveKey:
            readers.sim.removeKey(readers.readers.front());
            break;
        case SimAction::PlaceKey:
            // The key comes back with fresh patterned memory; what was written to it before is
            // overwritten.
            PlaceSimKey(readers, 0);
            break;
        case SimAction::Unplug:
            readers.sim.unplugReader(readers.readers.front());
            break;
        case SimAction::Plug:
            PlugSimReader(readers);
            break;
    }
}

}  // namespace

void SaveSimMemories(SimReaders& readers) {
    // Set before any write, so that a write that fails here is not tried again by ~SimReaders.
    readers.saved = true;
    // Needs at least one reader in the list, since front() of an empty vector is undefined.
    tdSimReader* reader = readers.readers.front();
    if (!readers.options.saveKeyPath.empty()) {
        uint8_t probe = 0;
        // A call with length 0 asks for the size. A negative answer becomes 0, and WriteData then
        // gets an empty vector.
        std::vector<uint8_t> memory(static_cast<size_t>(std::max(readers.sim.getKeyMemory(reader, &probe, 0), 0)));
        if (!memory.empty()) readers.sim.getKeyMemory(reader, memory.data(), static_cast<int32_t>(memory.size()));
        WriteData(readers.options.saveKeyPath, memory, DataFormat::Binary, 0);
    }
    if (!readers.options.saveProgramPath.empty()) {
        std::vector<uint8_t> memory(kSimProgramMemorySize);
        readers.sim.getProgramMemory(reader, 0, memory.data(), static_cast<int32_t>(memory.size()));
        WriteData(readers.options.saveProgramPath, memory, DataFormat::Binary, 0);
    }
}

SimReaders::SimReaders(const SimApi& sim, const SimOptions& options) : sim(sim), options(options) {
    // The notes are printed here and not in PlugSimReader, which runs once per reader and would
    // repeat them.
    for (const std::string& fault : options.faults) {
        if (const std::string note = tdcli::SimFaultNote(fault); !note.empty()) fmt::print(stderr, "tdusb: {}\n", note);
    }
    sim.setTimeDivisor(options.timeDivisor);
    for (int i = 0; i < options.readers; ++i) PlugSimReader(*this);
}

void PlugSimReader(SimReaders& readers) {
    const SimApi& sim = readers.sim;
    const SimOptions& options = readers.options;
    // The list's size before push_back is the new reader's index: the first gets 1001, the second
    // 1002.
    tdSimReader* reader = sim.plugReader(kFirstSerialNumber + static_cast<int32_t>(readers.readers.size()));
    if (reader == nullptr) FailReader("the simulator could not plug a virtual reader");
    readers.readers.push_back(reader);
    if (options.keyFamily != "none") PlaceSimKey(readers, readers.readers.size() - 1);
    for (const std::string& fault : options.faults) {
        // Splits at the first '=': the part before it names the fault for setFault, the part after
        // it goes to SimFaultCode.
        const size_t equals = fault.find('=');
        sim.setFault(reader, fault.substr(0, equals).c_str(), tdcli::SimFaultCode(fault.substr(equals + 1)), -1,
                     kLateFaultDelayMs);
    }
    if (options.bootloader) sim.enterBootloader(reader);
}

SimReaders::~SimReaders() {
    // An exception leaving a destructor would end the program, so the error is printed and the
    // readers are still released.
    try {
        if (!saved) SaveSimMemories(*this);
    } catch (const ToolError& error) {
        fmt::print(stderr, "tdusb: {}\n", tdcli::Escaped(error.what()));
    }
    for (tdSimReader* reader : readers) sim.releaseReader(reader);
}

void PlaceSimKey(const SimReaders& readers, size_t index) {
    const std::string family = readers.options.keyFamily == "none" ? kDefaultKeyFamily : readers.options.keyFamily;
    tdSimReader* reader = readers.readers.at(index);
    const uint64_t serial = kKeySerialBase + kFirstSerialNumber + index;
    const auto familyByte = static_cast<uint8_t>(std::stoul(family, nullptr, 16));
    // Twelve hex digits: 1001 is 0x3E9, so the first reader's key has the ID 5A00000003E9.
    const std::string id = fmt::format("{:012X}", serial);
    const std::string crc = fmt::format("{:02X}", OneWireCrc(familyByte, serial));
    readers.sim.placeKey(reader, family.c_str(), id.c_str(), crc.c_str());

    uint8_t probe = 0;
    // The size is asked only after placeKey because it depends on the key now on the reader.
    const int32_t size = readers.sim.getKeyMemory(reader, &probe, 0);
    if (size <= 0) return;
    const auto memory = RecognisableMemory(static_cast<size_t>(size), SimPageSize(family));
    readers.sim.setKeyMemory(reader, memory.data(), size);
}

std::vector<SimEvent> SimEventsOf(const tdcli::SimSchedule& schedule) {
    std::vector<SimEvent> events;
    auto add = [&](double ms, SimAction action) {
        // A negative time means the event was not asked for; 0 plays it at once. Fractions are cut
        // off, so 1.9 becomes 1 ms.
        if (ms >= 0) events.push_back({std::chrono::milliseconds(static_cast<int64_t>(ms)), action});
    };
    add(schedule.removeAfterMs, SimAction::RemoveKey);
    add(schedule.placeAfterMs, SimAction::PlaceKey);
    add(schedule.unplugAfterMs, SimAction::Unplug);
    add(schedule.plugAfterMs, SimAction::Plug);
    return events;
}

SimTimeline::SimTimeline(SimReaders& readers, std::vector<SimEvent> events, std::function<void(SimAction)> played,
                         std::mutex* eventLock) {
    // The thread waits for the events one after another, so an event at 200 ms listed behind one
    // at 500 ms would play late without the sort.
    std::sort(events.begin(), events.end(), [](const SimEvent& a, const SimEvent& b) { return a.after < b.after; });
    // Every deadline counts from this one moment, so time spent playing an event does not push
    // back the later ones.
    const auto start = std::chrono::steady_clock::now();
    thread = std::thread([this, &readers, events = std::move(events), start, played = std::move(played), eventLock] {
        for (const SimEvent& event : events) {
            std::unique_lock lock(mutex);
            // True only when stopping is set, which also wins over an event already due; false
            // means the time has come.
            if (wake.wait_until(lock, start + event.after, [this] { return stopping; })) return;
            // Released before playing, so that the destructor can set stopping meanwhile.
            lock.unlock();
            try {
                std::unique_lock<std::mutex> held;
                // Held for PlayEvent only: it is released at the end of the try block, so `played`
                // may take the same lock.
                if (eventLock != nullptr) held = std::unique_lock(*eventLock);
                PlayEvent(readers, event.action);
            } catch (const ToolError& error) {
                fmt::print(stderr, "tdusb: {}\n", tdcli::Escaped(error.what()));
                // A failed event is not reported to `played`, but the later ones still get their
                // turn.
                continue;
            }
            played(event.action);
        }
    });
}

SimTimeline::~SimTimeline() {
    {
        // Setting the flag under the mutex keeps the thread from missing the wake-up between
        // testing stopping and going to sleep.
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    // Waits for an event in progress, its `played` call included. The destroying thread must
    // therefore not hold eventLock, or both would wait forever.
    thread.join();
}

}  // namespace tdusb
