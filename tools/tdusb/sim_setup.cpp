#include "sim_setup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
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

constexpr std::array<std::pair<const char*, int32_t>, 7> kFaults{{
    {"no-answer", TD_SIM_FAULT_NO_ANSWER},
    {"nok", TD_SIM_FAULT_NOK},
    {"cut-short", TD_SIM_FAULT_CUT_SHORT},
    {"late", TD_SIM_FAULT_LATE},
    {"wrong-echo", TD_SIM_FAULT_WRONG_ECHO},
    {"wrong-length", TD_SIM_FAULT_WRONG_LENGTH},
    {"garbage", TD_SIM_FAULT_GARBAGE},
}};
// The commands a fault can be set on, with the fault kinds that change their
// replies: garbage changes only hexadecimal text (a page, the EEPROM image)
// and bootloader data; the echo and length faults only bootloader answers;
// the reset is not answered at all.
constexpr uint32_t FaultBit(int32_t code) {
    return 1u << code;
}
constexpr uint32_t kTextFaults = FaultBit(TD_SIM_FAULT_NO_ANSWER) | FaultBit(TD_SIM_FAULT_NOK) |
                                 FaultBit(TD_SIM_FAULT_CUT_SHORT) | FaultBit(TD_SIM_FAULT_LATE);
constexpr uint32_t kHexTextFaults = kTextFaults | FaultBit(TD_SIM_FAULT_GARBAGE);
constexpr uint32_t kFrameFaults = FaultBit(TD_SIM_FAULT_NO_ANSWER) | FaultBit(TD_SIM_FAULT_CUT_SHORT) |
                                  FaultBit(TD_SIM_FAULT_LATE) | FaultBit(TD_SIM_FAULT_WRONG_ECHO) |
                                  FaultBit(TD_SIM_FAULT_WRONG_LENGTH) | FaultBit(TD_SIM_FAULT_GARBAGE);
constexpr const char* kTextReply = "its reply is plain text (no-answer, nok, cut-short and late apply)";
constexpr const char* kHexReply = "its reply is hexadecimal text (no-answer, nok, cut-short, late and garbage apply)";
constexpr const char* kFrameReply =
    "it is a bootloader command (no-answer, cut-short, late, wrong-echo, "
    "wrong-length and garbage apply)";

struct SimTrigger {
    const char* text;  // "NNN": a page number, as a page read sends it
    uint32_t faults;
    const char* explanation;
};
constexpr std::array<SimTrigger, 25> kTriggers{{
    {"*", kHexTextFaults | kFrameFaults, ""},
    {"key", kTextFaults, kTextReply},
    {"evs", kTextFaults, kTextReply},
    {"evl", kTextFaults, kTextReply},
    {"lbs", kTextFaults, "the page itself is the reply to its number (NNN, e.g. 003)"},
    {"les", kTextFaults, "the page itself is the reply to its number (NNN, e.g. 003)"},
    {"NNN", kHexTextFaults, kHexReply},
    {"sbs", kTextFaults, kTextReply},
    {"ses", kTextFaults, kTextReply},
    {"ems", kTextFaults, kTextReply},
    {"eml", kTextFaults, kTextReply},
    {"sto", kTextFaults, kTextReply},
    {"ver", kTextFaults, kTextReply},
    {"ree", kHexTextFaults, kHexReply},
    {"wee", kTextFaults, kTextReply},
    {"del", kTextFaults, kTextReply},
    {"gon", 0, "the LED commands are not answered"},
    {"ron", 0, "the LED commands are not answered"},
    {"off", 0, "the LED commands are not answered"},
    {"#01", kFrameFaults, kFrameReply},
    {"#03", kFrameFaults, kFrameReply},
    {"#04", kFrameFaults, kFrameReply},
    {"#05", kFrameFaults, kFrameReply},
    {"#06", kFrameFaults, kFrameReply},
    {"#EA", 0, "the reset is not answered"},
}};

bool IsPageNumber(const std::string& text) {
    return text.size() == 3 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A late reply comes this long after its command: longer than any wait of
// the library, so the command times out.
constexpr int32_t kLateFaultDelayMs = 4000;
constexpr size_t kSimProgramMemorySize = 0x8000;  // the reader model's program memory

// The fault code of a kind's name, or 0 for an unknown name.
int32_t FaultCode(const std::string& kind) {
    const auto known = std::find_if(kFaults.begin(), kFaults.end(), [&](const auto& f) { return kind == f.first; });
    return known == kFaults.end() ? TD_SIM_FAULT_NONE : known->second;
}

// The CRC of a 1-Wire ROM code (polynomial x^8 + x^5 + x^4 + 1, bits in from
// the least significant end), over the family code and the six ID bytes.
uint8_t OneWireCrc(uint8_t family, uint64_t serial) {
    uint8_t crc = 0;
    auto add = [&](uint8_t byte) {
        for (int bit = 0; bit < 8; ++bit) {
            const bool mix = ((crc ^ byte) & 1) != 0;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            byte >>= 1;
        }
    };
    add(family);
    for (int i = 0; i < 6; ++i) add(static_cast<uint8_t>(serial >> (8 * i)));
    return crc;
}

// The reader model's page sizes: "37" keys have 64-byte pages, the others 32.
int32_t SimPageSize(const std::string& family) {
    return family == "37" ? 64 : 32;
}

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
    readers.saved = true;
    tdSimReader* reader = readers.readers.front();
    if (!readers.options.saveKeyPath.empty()) {
        uint8_t probe = 0;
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

std::vector<std::string> SimFaultNames() {
    std::vector<std::string> names;
    for (const auto& [name, kind] : kFaults) names.emplace_back(name);
    return names;
}

std::string CheckSimKeyFamily(const std::string& family) {
    const bool hex = family.size() == 2 && std::all_of(family.begin(), family.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                     });
    return hex || family == "none" ? std::string() : "a family code is two uppercase hexadecimal digits, or 'none'";
}

std::string CheckSimFault(const std::string& fault) {
    const size_t equals = fault.find('=');
    if (equals == std::string::npos || equals == 0) return "a fault is TRIGGER=KIND, for example '#03=garbage'";
    const std::string trigger = fault.substr(0, equals);
    const std::string kind = fault.substr(equals + 1);
    const int32_t code = FaultCode(kind);
    if (code == TD_SIM_FAULT_NONE) {
        return fmt::format("unknown fault kind '{}' (known: {})", Escaped(kind), fmt::join(SimFaultNames(), ", "));
    }
    const auto known = std::find_if(kTriggers.begin(), kTriggers.end(), [&](const SimTrigger& t) {
        return trigger == t.text || (t.text[0] == 'N' && IsPageNumber(trigger));
    });
    if (known == kTriggers.end()) {
        std::vector<std::string> names;
        for (const SimTrigger& t : kTriggers) names.emplace_back(t.text);
        return fmt::format("the virtual reader has no command '{}' (triggers: {})", Escaped(trigger),
                           fmt::join(names, ", "));
    }
    if ((known->faults & FaultBit(code)) == 0) {
        return fmt::format("a {} fault does not change the replies to '{}': {}", kind, Escaped(trigger),
                           known->explanation);
    }
    return {};
}

std::string SimFaultNote(const std::string& fault) {
    const size_t equals = fault.find('=');
    if (fault.substr(0, equals) != "*") return {};
    const std::string kind = fault.substr(equals + 1);
    const uint32_t bit = FaultBit(FaultCode(kind));
    // The answered triggers the kind leaves alone, grouped by the reason, in
    // the table's order.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const SimTrigger& trigger : kTriggers) {
        if (std::string_view(trigger.text) == "*" || trigger.faults == 0 || (trigger.faults & bit) != 0) continue;
        auto group =
            std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == trigger.explanation; });
        if (group == groups.end()) group = groups.insert(groups.end(), {trigger.explanation, {}});
        group->second.emplace_back(trigger.text);
    }
    if (groups.empty()) return {};
    std::vector<std::string> parts;
    for (const auto& [explanation, triggers] : groups) {
        parts.push_back(fmt::format("{}: {}", fmt::join(triggers, ", "), explanation));
    }
    return fmt::format("a {} fault on '*' does not change the replies to every command: {}", kind,
                       fmt::join(parts, "; "));
}

SimReaders::SimReaders(const SimApi& sim, const SimOptions& options) : sim(sim), options(options) {
    for (const std::string& fault : options.faults) {
        if (const std::string note = SimFaultNote(fault); !note.empty()) fmt::print(stderr, "tdusb: {}\n", note);
    }
    sim.setTimeDivisor(options.timeDivisor);
    for (int i = 0; i < options.readers; ++i) PlugSimReader(*this);
}

void PlugSimReader(SimReaders& readers) {
    const SimApi& sim = readers.sim;
    const SimOptions& options = readers.options;
    tdSimReader* reader = sim.plugReader(kFirstSerialNumber + static_cast<int32_t>(readers.readers.size()));
    if (reader == nullptr) FailReader("the simulator could not plug a virtual reader");
    readers.readers.push_back(reader);
    if (options.keyFamily != "none") PlaceSimKey(readers, readers.readers.size() - 1);
    for (const std::string& fault : options.faults) {
        const size_t equals = fault.find('=');
        sim.setFault(reader, fault.substr(0, equals).c_str(), FaultCode(fault.substr(equals + 1)), -1,
                     kLateFaultDelayMs);
    }
    if (options.bootloader) sim.enterBootloader(reader);
}

SimReaders::~SimReaders() {
    try {
        if (!saved) SaveSimMemories(*this);
    } catch (const ToolError& error) {
        fmt::print(stderr, "tdusb: {}\n", Escaped(error.what()));
    }
    for (tdSimReader* reader : readers) sim.releaseReader(reader);
}

void PlaceSimKey(const SimReaders& readers, size_t index) {
    const std::string family = readers.options.keyFamily == "none" ? kDefaultKeyFamily : readers.options.keyFamily;
    tdSimReader* reader = readers.readers.at(index);
    const uint64_t serial = kKeySerialBase + kFirstSerialNumber + index;
    const auto familyByte = static_cast<uint8_t>(std::stoul(family, nullptr, 16));
    const std::string id = fmt::format("{:012X}", serial);
    const std::string crc = fmt::format("{:02X}", OneWireCrc(familyByte, serial));
    readers.sim.placeKey(reader, family.c_str(), id.c_str(), crc.c_str());

    uint8_t probe = 0;
    const int32_t size = readers.sim.getKeyMemory(reader, &probe, 0);
    if (size <= 0) return;
    const auto memory = RecognisableMemory(static_cast<size_t>(size), SimPageSize(family));
    readers.sim.setKeyMemory(reader, memory.data(), size);
}

SimTimeline::SimTimeline(SimReaders& readers, std::vector<SimEvent> events, std::function<void(SimAction)> played) {
    std::sort(events.begin(), events.end(), [](const SimEvent& a, const SimEvent& b) { return a.after < b.after; });
    const auto start = std::chrono::steady_clock::now();
    thread = std::thread([this, &readers, events = std::move(events), start, played = std::move(played)] {
        for (const SimEvent& event : events) {
            std::unique_lock lock(mutex);
            if (wake.wait_until(lock, start + event.after, [this] { return stopping; })) return;
            lock.unlock();
            try {
                PlayEvent(readers, event.action);
            } catch (const ToolError& error) {
                fmt::print(stderr, "tdusb: {}\n", Escaped(error.what()));
                continue;
            }
            played(event.action);
        }
    });
}

SimTimeline::~SimTimeline() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

}  // namespace tdusb
