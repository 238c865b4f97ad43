// The holder rule: the operations that change a reader for every client
// make the calling client the reader's holder, and while it holds the reader
// the other clients' calls on it are answered TD_ERR_BUSY. A pure decision,
// so that its table is tested on its own; the handler keeps the state.
#pragma once

#include <cstdint>

#include "protocol/daemon_wire.h"

namespace tallidord {

enum class OperationClass : uint8_t {
    Ordinary,   // reads, the key, the LED: held up by another's hold, takes none
    TakesHold,  // setting mode on, EEPROM write and erase, the update flag, bootloader erase and write
    EndsHold,   // setting mode off, the reset: the end of the sequence
};
// The class of a request (`value`: SetSettingMode's on or off).
OperationClass ClassOf(td::wire::MessageType type, int32_t value);

enum class HolderState : uint8_t {
    None,        // nobody holds the reader
    Caller,      // the calling client holds it
    Other,       // another client holds it and sent something within kHolderQuietMs
    OtherQuiet,  // another client held it and has been quiet for kHolderQuietMs: it let go
};

enum class HolderChange : uint8_t { Keep, CallerHolds, Released };

struct HolderDecision {
    bool busy;  // the call is answered TD_ERR_BUSY and not run
    HolderChange change;
    bool operator==(const HolderDecision&) const = default;
};

constexpr HolderDecision DecideHolder(OperationClass operation, HolderState holder) {
    if (holder == HolderState::Other) return {true, HolderChange::Keep};
    switch (operation) {
        case OperationClass::TakesHold:
            return {false, HolderChange::CallerHolds};
        case OperationClass::EndsHold:
            return {false, HolderChange::Released};
        case OperationClass::Ordinary:
            break;
    }
    // A quiet holder's hold is gone whatever the caller does.
    return {false, holder == HolderState::OtherQuiet ? HolderChange::Released : HolderChange::Keep};
}

// Whether the reader's holder, last heard from `quietMs` ago, still holds it.
constexpr bool HolderStillHolds(uint64_t quietMs) {
    return quietMs < td::wire::kHolderQuietMs;
}

}  // namespace tallidord
