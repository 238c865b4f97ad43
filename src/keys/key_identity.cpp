// The identity of the key on a reader: the key query and the parser of the
// reader's key replies.
#include "keys/key_identity.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "frame/call_frame.h"
#include "frame/error_model.h"
#include "registry/registry.h"
#include "transport/channel.h"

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

constexpr int kKeyQueryAttempts = 5;
constexpr uint32_t kKeyReplyTimeoutMs = 1000;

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

// `from` is a copy because it may be `to` itself (the key query parses into
// the cache).
void CopyKeyTexts(const KeyIdentity from, KeyIdentity& to) {
    std::memcpy(to.id, from.id, sizeof to.id);
    std::memcpy(to.familyCode, from.familyCode, sizeof to.familyCode);
    std::memcpy(to.crc, from.crc, sizeof to.crc);
}

// The five fields a caller receives; the fill byte stays the caller's.
void CopyIdentity(const KeyIdentity& from, KeyIdentity& to) {
    to.keyPresent = from.keyPresent;
    std::memcpy(to.status, from.status, sizeof to.status);
    CopyKeyTexts(from, to);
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

// The cache remembers the last key seen on the reader, so that a reply with
// the all-zero ID can still name the key that went; that reply then reports
// the cached key as not present and leaves the cache as it is.
void RememberKey(DeviceRecord& record, KeyIdentity& identity) {
    const bool noKey = FieldText(identity.id) == kNoKeyId;
    if (noKey && record.keyCache && !IsKeyIdentityEmpty(&*record.keyCache)) {
        CopyKeyTexts(*record.keyCache, identity);
        identity.keyPresent = 0;
        return;
    }
    if (!record.keyCache) record.keyCache.emplace();
    CopyKeyTexts(identity, *record.keyCache);
    record.keyCache->keyPresent = 1;
}

// One read of the reply to "key"; a report holding "EOT" is not the reply,
// and the read after it stands in its place.
ErrorCode ReadKeyReply(int32_t deviceId, DeviceRecord& record) {
    ErrorCode code = ReadReply(deviceId, kKeyReplyTimeoutMs);
    if (ReplyContains(record, "EOT")) {
        ReplyText(record).clear();
        code = ReadReply(deviceId, kKeyReplyTimeoutMs);
    }
    return code;
}

}  // namespace

bool IsKeyIdentityEmpty(const KeyIdentity* identity) {
    return identity == nullptr || (identity->status[0] == '\0' && identity->crc[0] == '\0' &&
                                   identity->familyCode[0] == '\0' && identity->id[0] == '\0');
}

// A caller that passes the reader's key cache as `identity` holds the
// reader's exchange lock.
ErrorCode ParseKeyReply(const char* text, int32_t deviceId, KeyIdentity* identity) {
    // A private copy: the text may be the reply text, which is cleared below.
    const std::string reply = text != nullptr ? text : "";
    if (identity != nullptr) EmptyIdentity(*identity);
    const ErrorCode code = RequireOpenConnection(deviceId);
    if (code != TD_OK) return code;
    const auto record = FindDeviceRecord(deviceId);
    if (!record) return TD_ERR_DEVICE_NOT_FOUND;
    if (identity == nullptr) return TD_ERR_NULL_POINTER;
    if (reply.empty()) return TD_OK;

    ExchangeLock lock(*record);
    const std::string_view view(reply);
    size_t position = 0;
    bool stateWord = true;
    if (const size_t found = view.find(kKeyPresentWord); found != std::string_view::npos) {
        SetField(identity->status, kStatusPresent);
        identity->keyPresent = 1;
        position = found + kKeyPresentWord.size();
    } else if (view.find(kKeyRemovedWord) != std::string_view::npos) {
        // The message names the key that went, as the cache remembers it.
        SetField(identity->status, kStatusRemoved);
        identity->keyPresent = 0;
        if (record->keyCache) CopyKeyTexts(*record->keyCache, *identity);
        ReplyText(*record).clear();
        return TD_OK;
    } else {
        stateWord = false;
    }

    ReadLabelled(view, kFamilyCodeLabel, position, identity->familyCode);
    ReadLabelled(view, kIdLabel, position, identity->id);
    ReadLabelled(view, kCrcLabel, position, identity->crc);

    const bool completeId = FieldText(identity->id).size() == kIdLength;
    if (!stateWord && completeId) {
        const bool noKey = FieldText(identity->id) == kNoKeyId;
        SetField(identity->status, noKey ? kStatusRemoved : kStatusPresent);
        identity->keyPresent = noKey ? 0 : 1;
    }
    // With a complete ID the status is always set by now.
    if (completeId) RememberKey(*record, *identity);
    ReplyText(*record).clear();
    return TD_OK;
}

}  // namespace td

using namespace td;

extern "C" TD_API int32_t TD_CALL tdUSBGetKeyID(int32_t deviceId, KeyIdentity* identity) {
    return RunExport([&]() -> int32_t {
        if (identity == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        DeviceRecord& record = *frame.record;

        if (!record.keyCache) record.keyCache.emplace();
        KeyIdentity& cache = *record.keyCache;
        cache.keyPresent = 0;
        identity->keyPresent = 0;

        // Each attempt sends a fresh "key"; the result is that of the last
        // step that ran.
        ErrorCode result = TD_OK;
        for (int attempt = 0; attempt < kKeyQueryAttempts; ++attempt) {
            DiscardInput(deviceId);
            ReplyText(record).clear();
            result = SendCommand(deviceId, "key");
            if (result == TD_ERR_NOT_CONNECTED) return StoreLastError(result);
            if (result != TD_OK) continue;
            result = ReadKeyReply(deviceId, record);
            if (result != TD_OK) continue;
            result = ParseKeyReply(ReplyText(record).c_str(), deviceId, &cache);
            if (result == TD_OK) break;
        }
        CopyIdentity(cache, *identity);
        return StoreLastError(result);
    });
}
