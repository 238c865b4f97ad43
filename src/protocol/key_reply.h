// The parser of the reader's key replies and the tests on key identities.
#pragma once

#include <optional>
#include <string_view>

#include "tallidor_usb.h"

namespace td {

// What a key reply says, and what the reader's remembered key becomes.
struct ParsedKeyReply {
    KeyIdentity identity{};
    std::optional<KeyIdentity> rememberedKey;
};

// Reads a key reply (a state word and the labelled family code, ID and CRC).
// The remembered key is the last key the reader named: a reply with the
// all-zero ID, or "key removed", names that key as the one that went.
ParsedKeyReply ParseKeyReply(std::string_view reply, const std::optional<KeyIdentity>& rememberedKey);

// The key query's reading of a reply: parsed into the remembered key itself,
// which starts empty. "key removed" then names no key, and an all-zero ID
// finds the identity just read remembered: its texts as read, not present.
KeyIdentity ParseKeyReplyIntoRememberedKey(std::string_view reply);

// True when the identity's ID is the all-zero ID, which means no key is there.
bool NamesNoKey(const KeyIdentity& identity);

// True for a null pointer or an identity whose four texts are all empty;
// keyPresent is not looked at.
bool IsKeyIdentityEmpty(const KeyIdentity* identity);

// Copies the five fields a caller receives; the fill byte stays the caller's.
void CopyIdentity(const KeyIdentity& from, KeyIdentity& to);

}  // namespace td
