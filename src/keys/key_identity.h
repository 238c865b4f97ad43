// Key identities: the parser of the reader's key replies and the emptiness
// test, shared by the key query and the event watcher.
#pragma once

#include <cstdint>

#include "tallidor_usb.h"

namespace td {

// Reads a key reply (a state word and the labelled family code, ID and CRC)
// into `identity`, keeping the reader's key cache up to date. Clears the
// reader's reply text when it has read one. Takes the reader's exchange lock.
ErrorCode ParseKeyReply(const char* text, int32_t deviceId, KeyIdentity* identity);

// True for a null pointer or an identity whose four texts are all empty;
// keyPresent is not looked at.
bool IsKeyIdentityEmpty(const KeyIdentity* identity);

}  // namespace td
