// The identity of the key on a reader: the key query.
#include "core/key_identity.h"
#include "protocol/key_reply.h"

#include "core/channel.h"

namespace td {
namespace {

constexpr int kKeyQueryAttempts = 5;
constexpr uint32_t kKeyReplyTimeoutMs = 1000;

// One read of the reply to "key"; a report holding "EOT" is not the reply,
// and the read after it stands in its place.
ErrorCode ReadKeyReply(Exchange& exchange) {
    ErrorCode code = exchange.Read(kKeyReplyTimeoutMs);
    if (exchange.ReplyContains("EOT")) {
        exchange.ClearReply();
        code = exchange.Read(kKeyReplyTimeoutMs);
    }
    return code;
}

}  // namespace

ErrorCode QueryKey(PinnedReader& reader, const CallerContext& caller, RememberedKey& remembered,
                   KeyIdentity& identity) {
    if (!remembered) remembered.emplace();
    remembered->keyPresent = 0;
    identity.keyPresent = 0;

    // Each attempt sends a fresh "key"; the result is that of the last step
    // that ran. The reply is parsed into the remembered key itself, so a
    // reply without a complete ID leaves it as the reply says.
    ErrorCode result = TD_OK;
    Exchange exchange(reader, caller);
    for (int attempt = 0; attempt < kKeyQueryAttempts; ++attempt) {
        result = exchange.Send("key");
        if (result == TD_ERR_NOT_CONNECTED) return result;  // the caller's identity keeps its texts
        if (result != TD_OK) continue;
        result = ReadKeyReply(exchange);
        if (result != TD_OK) continue;
        remembered = ParseKeyReplyIntoRememberedKey(exchange.reply());
        break;
    }
    CopyIdentity(*remembered, identity);
    return result;
}

}  // namespace td
