// The reader model on the virtual bus, and the tdSimReader* functions.
//
// A reader owns one bus device at a time; re-enumerating unplugs it and
// plugs a new one. Devices that were replaced are kept (unplugged) until the
// reader is released, so a send racing with a re-enumeration never touches a
// freed handle. The bus may still be running a device's handler when the
// reader is released, so the handler's context is a token that it looks up
// among the live readers, keeping the reader alive while the call lasts.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/immortal.h"
#include "support/no_throw.h"
#include "reader_model.h"
#include "tallidor_usb_sim.h"

using td::CallWithoutThrowing;

// The locks nest one way: enumerationLock, then the model's own lock or deviceLock, and deviceLock
// innermost, since the model calls the port's send while holding its lock. Code that calls into
// the model while holding deviceLock would close a cycle and could deadlock.
struct tdSimReader {
    // Written once, before the first device is plugged, and only read afterwards, so it needs no
    // lock.
    uintptr_t token = 0;    // the devices' handler context
    std::mutex deviceLock;  // guards the two fields below; held across every send
    tdSimDevice* device = nullptr;
    std::vector<tdSimDevice*> replaced;
    std::mutex enumerationLock;  // one re-enumeration at a time; guards `released`
    bool released = false;       // no device is plugged for it any more
    // Declared last so that it is destroyed first: its deleter joins the worker, and a late reply
    // may still be going through SendToDevice, which needs deviceLock and device to exist.
    td::sim::ReaderModelPtr model;
};

namespace {

constexpr int32_t kVendorId = 0x04D8;
constexpr int32_t kProductId = 0xFE2B;
constexpr int32_t kVersionNumber = 0x0100;
constexpr int32_t kMaxSerialNumber = 0xFFFF;

// Readers from plug to release, by token. Tokens are never reused, so a late
// handler call of a released reader's device finds nothing. Never destroyed:
// a handler may run while the process ends.
struct LiveReaders {
    // A leaf lock: it covers only the map operations and is let go before any call into the bus or
    // a model, so a handler can look up its token at any time.
    std::mutex lock;
    // Incremented before use, so the first token is 1 and a null context matches no reader.
    uintptr_t lastToken = 0;
    std::map<uintptr_t, std::shared_ptr<tdSimReader>> readers;
};

LiveReaders& Live() {
    return td::Immortal<LiveReaders>();
}

// Returns a copy of the share made under the lock. A release that comes right after can remove the
// map entry but cannot destroy the reader while the caller still holds the result.
std::shared_ptr<tdSimReader> FindLive(uintptr_t token) {
    LiveReaders& live = Live();
    std::lock_guard<std::mutex> hold(live.lock);
    const auto found = live.readers.find(token);
    return found == live.readers.end() ? nullptr : found->second;
}

// Takes the reader out of the live readers; null if it is not there.
std::shared_ptr<tdSimReader> TakeLive(uintptr_t token) {
    LiveReaders& live = Live();
    std::lock_guard<std::mutex> hold(live.lock);
    const auto found = live.readers.find(token);
    if (found == live.readers.end()) {
        return nullptr;
    }
    // Moved out rather than destroyed in the map: dropping the last share joins the model's
    // worker, and that must not happen while the live lock is held.
    std::shared_ptr<tdSimReader> taken = std::move(found->second);
    live.readers.erase(found);
    return taken;
}

// Runs on whichever thread the bus delivers reports on. The context is a number, not a pointer,
// and must not be dereferenced; a token that is no longer live makes the report vanish silently.
void TD_CALL OnOutputReport(void* context, tdSimDevice*, const uint8_t* report, int32_t length) {
    if (!report || length <= 0) {
        return;
    }
    CallWithoutThrowing([&] {
        // The share lives until the end of the if statement. When the reader is released during
        // the call, this is the last share, and the reader is then destroyed on this thread.
        if (const std::shared_ptr<tdSimReader> reader = FindLive(reinterpret_cast<uintptr_t>(context))) {
            HandleOutputReport(*reader->model, report, static_cast<size_t>(length));
        }
    });
}

// Call it without deviceLock. Both modes use the same IDs and report lengths, so the product
// string is the only thing here that tells a bootloader device from an ordinary one. The result
// may be null, and the callers deal with that.
tdSimDevice* PlugFor(tdSimReader* reader, bool inBootloader) {
    tdSimDeviceInfo info{};
    info.vendorId = kVendorId;
    info.productId = kProductId;
    info.versionNumber = kVersionNumber;
    info.inputReportLength = static_cast<int32_t>(td::sim::kReportLength);
    info.outputReportLength = static_cast<int32_t>(td::sim::kReportLength);
    info.friendlyName = "Tallidor Reader";
    info.deviceDescription = "USB Input Device";
    info.productString = inBootloader ? "Tallidor Bootloader" : "Tallidor Reader";
    return tdSimPlugDevice(&info, OnOutputReport, reinterpret_cast<void*>(reader->token));
}

// The model's send function, called under the model's lock. Holding deviceLock across the send
// makes Reenumerate and the release wait for it before they take the handle away. While no device
// is set, as between unplugging and plugging again, the report is dropped.
void SendToDevice(tdSimReader* reader, const uint8_t* report, size_t length) {
    std::lock_guard<std::mutex> hold(reader->deviceLock);
    if (reader->device) {
        tdSimSendInput(reader->device, report, static_cast<int32_t>(length));
    }
}

// Bus calls run without the device lock, so a handler that the bus may be
// running at the same time is never blocked by this reader's locks.
void Reenumerate(tdSimReader* reader) {
    std::lock_guard<std::mutex> serialize(reader->enumerationLock);
    // Checked under enumerationLock, which the release also takes to set it. Either this run
    // finishes first and the release collects its new device, or it sees the flag and plugs
    // nothing.
    if (reader->released) {
        return;
    }
    bool inBootloader = false;
    // The mode is read here instead of being passed in, so when two switches come close together
    // the run that gets the lock last plugs the device for the mode then in force.
    WithState(*reader->model, [&](td::sim::ReaderState& state) { inBootloader = state.inBootloader; });
    tdSimDevice* old = nullptr;
    {
        std::lock_guard<std::mutex> hold(reader->deviceLock);
        // Clearing the field first stops new sends to the old device. The handle is kept in
        // `replaced` because callers may still hold it from tdSimReaderDevice.
        old = std::exchange(reader->device, nullptr);
        if (old) {
            reader->replaced.push_back(old);
        }
    }
    if (old) {
        tdSimUnplugDevice(old);
    }
    tdSimDevice* fresh = PlugFor(reader, inBootloader);
    std::lock_guard<std::mutex> hold(reader->deviceLock);
    // If plugging failed this stores null: answers are dropped until a later re-enumeration plugs
    // a device.
    reader->device = fresh;
}

// Runs `use` on the reader's state; a NULL reader is left alone. `use`
// becomes a std::function inside the guard, as making one may allocate.
template <class Use>
void WithReader(tdSimReader* reader, Use&& use) {
    if (reader) {
        CallWithoutThrowing([&] { WithState(*reader->model, use); });
    }
}

// Copies `text` into a C buffer, terminated and cut to size.
int32_t CopyText(const std::string& text, char* out, int32_t size) {
    if (out && size > 0) {
        const size_t count = std::min(text.size(), static_cast<size_t>(size - 1));
        std::memcpy(out, text.data(), count);
        out[count] = '\0';
    }
    return static_cast<int32_t>(text.size());
}

}  // namespace

extern "C" {

TD_API tdSimReader* TD_CALL tdSimPlugReader(int32_t serialNumber) {
    // The serial number is held in 16 bits: 65535 is accepted, while 65536 would wrap to 0 in the
    // cast below and is refused instead.
    if (serialNumber < 0 || serialNumber > kMaxSerialNumber) {
        return nullptr;
    }
    return CallWithoutThrowing<tdSimReader*>(nullptr, [&]() -> tdSimReader* {
        auto owned = std::make_shared<tdSimReader>();
        tdSimReader* reader = owned.get();
        td::sim::ReaderPort port;
        // Both functions capture the plain pointer. A shared_ptr would make the reader own itself
        // through its model and port, and it would never be freed. The plain pointer stays valid
        // because the reader owns the model.
        port.send = [reader](const uint8_t* report, size_t length) { SendToDevice(reader, report, length); };
        port.reenumerate = [reader] { Reenumerate(reader); };
        reader->model = td::sim::MakeReaderModel(std::move(port), static_cast<uint16_t>(serialNumber));
        {
            LiveReaders& live = Live();
            std::lock_guard<std::mutex> hold(live.lock);
            // Registered before the device is plugged, as the host may send a report at once and
            // the handler must find the reader. The block ends the live lock before the bus is
            // called.
            reader->token = ++live.lastToken;
            live.readers.emplace(reader->token, std::move(owned));
        }
        tdSimDevice* device = PlugFor(reader, false);
        if (!device) {
            // The map holds the reader's share by now, so dropping the returned one ends the
            // reader; `reader` must not be used after this.
            TakeLive(reader->token);  // a reader without its device is no reader
            return nullptr;
        }
        std::lock_guard<std::mutex> hold(reader->deviceLock);
        reader->device = device;
        return reader;
    });
}

// The handle changes with each re-enumeration and is null while one is under way. An older handle
// stays allocated until the reader is released, but belongs to an unplugged device.
TD_API tdSimDevice* TD_CALL tdSimReaderDevice(tdSimReader* reader) {
    if (!reader) {
        return nullptr;
    }
    return CallWithoutThrowing<tdSimDevice*>(nullptr, [&] {
        std::lock_guard<std::mutex> hold(reader->deviceLock);
        return reader->device;
    });
}

// Only the device goes: the reader stays live, with its state and logs readable, and keeps the
// handle for the release. A later switch to or from the bootloader still plugs a new device.
TD_API void TD_CALL tdSimUnplugReader(tdSimReader* reader) {
    if (tdSimDevice* device = tdSimReaderDevice(reader)) {
        tdSimUnplugDevice(device);
    }
}

TD_API void TD_CALL tdSimReleaseReader(tdSimReader* reader) {
    if (!reader) {
        return;
    }
    CallWithoutThrowing([&] {
        // The last share may be a handler's, still running.
        const std::shared_ptr<tdSimReader> owned = TakeLive(reader->token);
        if (!owned) {
            return;
        }
        std::vector<tdSimDevice*> devices;
        {
            // Waits for a re-enumeration in progress, so that its new device is in `device` when
            // the handles are collected. The order, enumerationLock before deviceLock, is the same
            // as in Reenumerate.
            std::lock_guard<std::mutex> serialize(reader->enumerationLock);
            reader->released = true;
            std::lock_guard<std::mutex> hold(reader->deviceLock);
            devices = std::move(reader->replaced);
            if (reader->device) {
                devices.push_back(std::exchange(reader->device, nullptr));
            }
        }
        // Released with both locks free, so a handler that is still running can take them, find
        // the reader released or without a device, and finish. `owned` outlives this loop, so this
        // call's share is dropped only after the devices are gone.
        for (tdSimDevice* device : devices) {
            tdSimReleaseDevice(device);
        }
    });  // the model's deleter joins its worker when the last share goes
}

TD_API int32_t TD_CALL tdSimReaderCommandCount(tdSimReader* reader) {
    int32_t count = 0;
    WithReader(reader, [&](td::sim::ReaderState& state) { count = static_cast<int32_t>(state.commandLog.size()); });
    return count;
}

// Gives -1 for a NULL reader or an index outside the log, otherwise the text's full length as
// CopyText reports it, so an empty logged text gives 0 and not -1.
TD_API int32_t TD_CALL tdSimReaderCommandText(tdSimReader* reader, int32_t index, char* text, int32_t size) {
    int32_t length = -1;
    WithReader(reader, [&](td::sim::ReaderState& state) {
        if (index >= 0 && static_cast<size_t>(index) < state.commandLog.size()) {
            length = CopyText(state.commandLog[static_cast<size_t>(index)], text, size);
        }
    });
    return length;
}

TD_API int32_t TD_CALL tdSimReaderOutputReportCount(tdSimReader* reader) {
    int32_t count = 0;
    WithReader(reader, [&](td::sim::ReaderState& state) { count = static_cast<int32_t>(state.reportLog.size()); });
    return count;
}

// Copies at most `size` bytes but returns the logged length: a 65-byte report read with size 8
// fills 8 bytes and returns 65. A null buffer only asks for the length.
TD_API int32_t TD_CALL tdSimReaderOutputReport(tdSimReader* reader, int32_t index, uint8_t* report, int32_t size) {
    int32_t length = -1;
    WithReader(reader, [&](td::sim::ReaderState& state) {
        if (index < 0 || static_cast<size_t>(index) >= state.reportLog.size()) {
            return;
        }
        const std::vector<uint8_t>& logged = state.reportLog[static_cast<size_t>(index)];
        if (report && size > 0) {
            std::copy_n(logged.begin(), std::min(logged.size(), static_cast<size_t>(size)), report);
        }
        length = static_cast<int32_t>(logged.size());
    });
    return length;
}

// Both logs are emptied under one hold of the lock, so no report can be logged between the two.
// Indexes and counts obtained earlier no longer apply.
TD_API void TD_CALL tdSimReaderClearLog(tdSimReader* reader) {
    WithReader(reader, [](td::sim::ReaderState& state) {
        state.commandLog.clear();
        state.reportLog.clear();
    });
}

TD_API void TD_CALL tdSimReaderSetSerialNumber(tdSimReader* reader, int32_t serialNumber) {
    if (serialNumber < 0 || serialNumber > kMaxSerialNumber) {
        return;
    }
    WithReader(reader, [&](td::sim::ReaderState& state) {
        td::sim::SetSerialNumber(state, static_cast<uint16_t>(serialNumber));
    });
}

// The buffer must have room for 64 bytes, as there is no size to check against. The copy is made
// under the model's lock, so it never mixes two states of the EEPROM.
TD_API void TD_CALL tdSimReaderGetEeprom(tdSimReader* reader, uint8_t* image64) {
    if (image64) {
        WithReader(reader,
                   [&](td::sim::ReaderState& state) { std::copy(state.eeprom.begin(), state.eeprom.end(), image64); });
    }
}

// Replaces all 64 bytes, the serial number at offsets 32 and 33 included. To keep a certain serial
// number, put it in the image or set it after this call.
TD_API void TD_CALL tdSimReaderSetEeprom(tdSimReader* reader, const uint8_t* image64) {
    if (image64) {
        WithReader(reader, [&](td::sim::ReaderState& state) {
            std::copy_n(image64, state.eeprom.size(), state.eeprom.begin());
        });
    }
}

TD_API void TD_CALL tdSimReaderSetErasePassword(tdSimReader* reader, const char* password) {
    if (password) {
        WithReader(reader, [&](td::sim::ReaderState& state) { state.erasePassword = password; });
    }
}

TD_API void TD_CALL tdSimReaderPlaceKey(tdSimReader* reader, const char* familyCode, const char* id, const char* crc) {
    if (reader) {
        CallWithoutThrowing([&] {
            // Goes through PlaceKey instead of assigning state.key, because only that path sends
            // the event report. Null texts count as empty, and the family sizes the memory: "23"
            // gives 16 * 32 = 512 zero bytes.
            PlaceKey(*reader->model, td::sim::MakeKey(familyCode ? familyCode : "", id ? id : "", crc ? crc : ""));
        });
    }
}

TD_API void TD_CALL tdSimReaderRemoveKey(tdSimReader* reader) {
    if (reader) {
        CallWithoutThrowing([&] { RemoveKey(*reader->model); });
    }
}

// A result of 0 means a NULL reader, no key, or a key whose family has no memory. Otherwise it is
// the whole memory size however much was copied, so a first call with null data tells how large a
// buffer to use.
TD_API int32_t TD_CALL tdSimReaderGetKeyMemory(tdSimReader* reader, uint8_t* data, int32_t size) {
    int32_t memorySize = 0;
    WithReader(reader, [&](td::sim::ReaderState& state) {
        if (!state.key) {
            return;
        }
        const std::vector<uint8_t>& memory = state.key->memory;
        if (data && size > 0) {
            std::copy_n(memory.begin(), std::min(memory.size(), static_cast<size_t>(size)), data);
        }
        memorySize = static_cast<int32_t>(memory.size());
    });
    return memorySize;
}

// Writes from the start of the memory and never resizes it. 40 bytes for a "14" key, which has 32,
// write 32 and return 32; shorter data leaves the remaining bytes as they were.
TD_API int32_t TD_CALL tdSimReaderSetKeyMemory(tdSimReader* reader, const uint8_t* data, int32_t size) {
    int32_t set = 0;
    if (!data || size <= 0) {
        return 0;
    }
    WithReader(reader, [&](td::sim::ReaderState& state) {
        if (state.key) {
            std::vector<uint8_t>& memory = state.key->memory;
            const size_t count = std::min(memory.size(), static_cast<size_t>(size));
            std::copy_n(data, count, memory.begin());
            set = static_cast<int32_t>(count);
        }
    });
    return set;
}

TD_API int32_t TD_CALL tdSimReaderLedState(tdSimReader* reader) {
    // The same -1 stands for a NULL reader and for a reader that has had no LED command yet.
    int32_t led = -1;
    WithReader(reader, [&](td::sim::ReaderState& state) { led = state.ledState; });
    return led;
}

TD_API int32_t TD_CALL tdSimReaderConfigMode(tdSimReader* reader) {
    int32_t on = 0;
    WithReader(reader, [&](td::sim::ReaderState& state) { on = state.configMode ? 1 : 0; });
    return on;
}

TD_API int32_t TD_CALL tdSimReaderTimeoutActive(tdSimReader* reader) {
    // A NULL reader reads as 0 here, although a new reader starts with the time-out active.
    int32_t active = 0;
    WithReader(reader, [&](td::sim::ReaderState& state) { active = state.timeoutActive ? 1 : 0; });
    return active;
}

TD_API int32_t TD_CALL tdSimReaderEventMode(tdSimReader* reader) {
    int32_t on = 0;
    WithReader(reader, [&](td::sim::ReaderState& state) { on = state.eventMode ? 1 : 0; });
    return on;
}

TD_API void TD_CALL tdSimReaderSetFirmwareVersion(tdSimReader* reader, const char* version) {
    if (version) {
        WithReader(reader, [&](td::sim::ReaderState& state) { state.firmwareVersion = version; });
    }
}

TD_API void TD_CALL tdSimReaderEnterBootloader(tdSimReader* reader) {
    if (reader) {
        // Must be called without any of this file's locks held: the model calls back into
        // Reenumerate, which takes them. A reader already in its bootloader keeps its device.
        CallWithoutThrowing([&] { EnterBootloader(*reader->model); });
    }
}

TD_API int32_t TD_CALL tdSimReaderInBootloader(tdSimReader* reader) {
    int32_t in = 0;
    WithReader(reader, [&](td::sim::ReaderState& state) { in = state.inBootloader ? 1 : 0; });
    return in;
}

TD_API void TD_CALL tdSimReaderSetBootloaderVersion(tdSimReader* reader, const char* version3) {
    if (version3) {
        // Cut to the 3 characters a version frame carries, so "1.10" becomes "1.1". A shorter text
        // is stored as it is, without padding.
        WithReader(reader,
                   [&](td::sim::ReaderState& state) { state.bootloaderVersion = std::string(version3).substr(0, 3); });
    }
}

TD_API int32_t TD_CALL tdSimReaderUpdateFlag(tdSimReader* reader) {
    int32_t flag = 0;
    WithReader(reader, [&](td::sim::ReaderState& state) { flag = state.updateFlag ? 1 : 0; });
    return flag;
}

TD_API int32_t TD_CALL tdSimReaderGetProgramMemory(tdSimReader* reader, int32_t address, uint8_t* data, int32_t size) {
    // The address must lie inside the memory, which also keeps the subtraction below from wrapping
    // around. The size may reach past the end and is cut there.
    if (!data || size < 0 || address < 0 || static_cast<size_t>(address) >= td::sim::kProgramMemorySize) {
        return -1;
    }
    int32_t copied = -1;
    WithReader(reader, [&](td::sim::ReaderState& state) {
        // At address 0x7FF0 with size 64, 0x8000 - 0x7FF0 leaves 16 bytes to copy, and 16 is
        // returned.
        const size_t count = std::min(static_cast<size_t>(size), td::sim::kProgramMemorySize - address);
        std::copy_n(state.programMemory.begin() + address, count, data);
        copied = static_cast<int32_t>(count);
    });
    return copied;
}

TD_API int32_t TD_CALL tdSimReaderSetProgramMemory(tdSimReader* reader, int32_t address, const uint8_t* data,
                                                   int32_t size) {
    if (!data || size < 0 || address < 0 || static_cast<size_t>(address) >= td::sim::kProgramMemorySize) {
        return -1;
    }
    // Stays -1 for a NULL reader, which differs from the 0 that a size of 0 returns.
    int32_t copied = -1;
    WithReader(reader, [&](td::sim::ReaderState& state) {
        const size_t count = std::min(static_cast<size_t>(size), td::sim::kProgramMemorySize - address);
        // Writes directly, with neither the bootloader's 16-byte limit nor an erase beforehand,
        // and works in either mode.
        std::copy_n(data, count, state.programMemory.begin() + address);
        copied = static_cast<int32_t>(count);
    });
    return copied;
}

TD_API void TD_CALL tdSimReaderSetReplyStyle(tdSimReader* reader, int32_t flags) {
    // The flags replace the earlier ones as a whole, so pass all that should apply; 0 returns to
    // plain replies.
    WithReader(reader, [&](td::sim::ReaderState& state) { state.replyStyle = flags; });
}

TD_API void TD_CALL tdSimReaderSetFault(tdSimReader* reader, const char* trigger, int32_t fault, int32_t times,
                                        int32_t delayMs) {
    // The range check comes before the cast, which relies on the TD_SIM_FAULT_* numbers matching
    // FaultKind. Only the none fault may come without a trigger, as it clears every fault whatever
    // the trigger is.
    if (!reader || fault < TD_SIM_FAULT_NONE || fault > TD_SIM_FAULT_GARBAGE ||
        (fault != TD_SIM_FAULT_NONE && !trigger)) {
        return;
    }
    CallWithoutThrowing([&] {
        // `times` passes through unchanged because -1 and 0 have meanings of their own, lasting
        // and clearing. A negative delay becomes 0.
        SetFault(*reader->model,
                 {trigger ? trigger : "", static_cast<td::sim::FaultKind>(fault), times, std::max(delayMs, 0)});
    });
}

}  // extern "C"
