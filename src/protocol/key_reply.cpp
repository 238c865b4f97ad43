// The parser of the reader's key replies and the tests on key identities.
#include "protocol/key_reply.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace td {
namespace {

constexpr std::string_view kKeyPresentWord = "key present";
constexpr std::string_view kKeyRemovedWord = "key removed";
constexpr std::string_view kFamilyCodeLabel = "Family Code: ";
constexpr std::string_view kIdLabel = "ID: ";
constexpr std::string_view kCrcLabel = "CRC: ";
constexpr std::string_view kNoKeyId = "000000000000";
constexpr std::string_view kStatusPresent = "KEY_PRESENT";
constexpr std::string_view kStatusRemoved = "KEY_REMOVED";
constexpr size_t kIdLength = kNoKeyId.size();

// Writes at most N - 1 characters and fills the rest of the field with NULs.
template <size_t N>
void SetField(char (&field)[N], std::string_view value) {
    const size_t length = std::min(value.size(), N - 1);
    std::copy_n(value.data(), length, field);  // an empty view may have no data pointer
    std::memset(field + length, 0, N - length);
}

template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
    return {field, static_cast<size_t>(std::find(field, field + N, '\0') - field)};
}

void EmptyIdentity(KeyIdentity& identity) {
    identity.keyPresent = 0;
    SetField(identity.status, {});
    SetField(identity.id, {});
    SetField(identity.familyCode, {});
    SetField(identity.crc, {});
}

void CopyKeyTexts(const KeyIdentity& from, KeyIdentity& to) {
    std::memcpy(to.id, from.id, sizeof to.id);
    std::memcpy(to.familyCode, from.familyCode, sizeof to.familyCode);
    std::memcpy(to.crc, from.crc, sizeof to.crc);
}

// Reads the value behind `label`, looked for from `position`, as far as the
// text goes. A label found moves the position to just after it.
template <size_t N>
void ReadLabelled(std::string_view text, std::string_view label, size_t& position, char (&field)[N]) {
    const size_t found = text.find(label, position);
    if (found == std::string_view::npos) return;
    position = found + label.size();
    SetField(field, text.substr(position, N - 1));
}

// The remembered key lets a reply with the all-zero ID still name the key
// that went: that reply reports the remembered key as not present and
// leaves it remembered. Any other complete ID becomes the remembered key
// (its status is never written here).
void RememberKey(ParsedKeyReply& parsed) {
    KeyIdentity& identity = parsed.identity;
    auto& remembered = parsed.rememberedKey;
    const bool noKey = NamesNoKey(identity);
    if (noKey && remembered && !IsKeyIdentityEmpty(&*remembered)) {
        CopyKeyTexts(*remembered, identity);
        identity.keyPresent = 0;
        return;
    }
    if (!remembered) remembered.emplace();
    CopyKeyTexts(identity, *remembered);
    remembered->keyPresent = 1;
}

}  // namespace

// The five fields a caller receives; the fill byte stays the caller's.
void CopyIdentity(const KeyIdentity& from, KeyIdentity& to) {
    to.keyPresent = from.keyPresent;
    std::memcpy(to.status, from.status, sizeof to.status);
    CopyKeyTexts(from, to);
}

bool IsKeyIdentityEmpty(const KeyIdentity* identity) {
    return identity == nullptr || (identity->status[0] == '\0' && identity->crc[0] == '\0' &&
                                   identity->familyCode[0] == '\0' && identity->id[0] == '\0');
}

bool NamesNoKey(const KeyIdentity& identity) {
    return FieldText(identity.id) == kNoKeyId;
}

ParsedKeyReply ParseKeyReply(std::string_view reply, const std::optional<KeyIdentity>& rememberedKey) {
    ParsedKeyReply parsed;
    parsed.rememberedKey = rememberedKey;
    KeyIdentity& identity = parsed.identity;
    EmptyIdentity(identity);
    if (reply.empty()) return parsed;

    size_t position = 0;
    bool stateWord = true;
    if (const size_t found = reply.find(kKeyPresentWord); found != std::string_view::npos) {
        SetField(identity.status, kStatusPresent);
        identity.keyPresent = 1;
        position = found + kKeyPresentWord.size();
    } else if (reply.find(kKeyRemovedWord) != std::string_view::npos) {
        // The message names the key that went, as it is remembered.
        SetField(identity.status, kStatusRemoved);
        identity.keyPresent = 0;
        if (rememberedKey) CopyKeyTexts(*rememberedKey, identity);
        return parsed;
    } else {
        stateWord = false;
    }

    ReadLabelled(reply, kFamilyCodeLabel, position, identity.familyCode);
    ReadLabelled(reply, kIdLabel, position, identity.id);
    ReadLabelled(reply, kCrcLabel, position, identity.crc);

    const bool completeId = FieldText(identity.id).size() == kIdLength;
    if (!stateWord && completeId) {
        const bool noKey = NamesNoKey(identity);
        SetField(identity.status, noKey ? kStatusRemoved : kStatusPresent);
        identity.keyPresent = noKey ? 0 : 1;
    }
    // With a complete ID the status is always set by now.
    if (completeId) RememberKey(parsed);
    return parsed;
}

KeyIdentity ParseKeyReplyIntoRememberedKey(std::string_view reply) {
    ParsedKeyReply parsed = ParseKeyReply(reply, std::nullopt);
    // A key was remembered only from a complete ID with a state; at the
    // all-zero ID that remembered key is the identity itself, never empty.
    if (parsed.rememberedKey && NamesNoKey(parsed.identity)) parsed.identity.keyPresent = 0;
    return parsed.identity;
}

}  // namespace td
