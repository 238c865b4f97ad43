// The reader's own 64-byte EEPROM: read whole, written whole, erased. The
// content travels as 128 uppercase hexadecimal characters, two per byte.
#include <array>
#include <cstring>
#include <string_view>

#include "core/channel.h"
#include "core/diagnostics.h"
#include "core/eeprom.h"
#include "protocol/hex_text.h"

namespace td {
namespace {

constexpr size_t kEepromChars = 2 * kEepromBytes;
constexpr uint32_t kEepromReadTimeoutMs = 500;
constexpr uint32_t kReplyTimeoutMs = 1000;
// The image needs three reports; a reader that never falls silent cannot
// hold the read longer than this many time-outs.
constexpr int kMaxEepromReads = 16;

// Decodes the first 128 characters of `text` into 64 bytes. Returns false,
// leaving `data` untouched, when the text is shorter or holds a character
// that is not a hexadecimal digit.
bool DecodeImage(std::string_view text, uint8_t* data) {
    return text.size() >= kEepromChars && DecodeHex(text.substr(0, kEepromChars), data);
}

std::array<char, kEepromChars> EncodeImage(const uint8_t* data) {
    std::array<char, kEepromChars> text{};
    EncodeHex(data, kEepromBytes, text.data());
    return text;
}

// "OK" confirms a step, but "NOK" anywhere is the reader's refusal, though it
// holds the letters OK as well.
bool Confirmed(const Exchange& exchange) {
    return exchange.ReplyContains("OK") && !exchange.ReplyContains("NOK");
}

// One command and its first reply: the channel's code, TD_OK when both went.
ErrorCode CommandAndReply(Exchange& exchange, std::string_view command) {
    const ErrorCode code = exchange.Send(command);
    return code != TD_OK ? code : exchange.Read(kReplyTimeoutMs);
}

}  // namespace

ErrorCode ReadEeprom(PinnedReader& reader, const CallerContext& caller, uint8_t* data) {
    Exchange exchange(reader, caller);
    const ErrorCode sent = exchange.Send("ree");
    if (sent != TD_OK) return sent;
    // The reader sends the image and "EOT", then falls silent; the first read
    // that fails ends the collection.
    for (int reads = 0; reads < kMaxEepromReads; ++reads) {
        if (exchange.Read(kEepromReadTimeoutMs) != TD_OK) break;
    }
    const std::string_view reply = exchange.reply();
    if (reply.empty()) return TD_ERR_TIMEOUT;
    // The image ends where the reader's end marker starts; its letters E, O
    // and T must not pass for image text.
    return DecodeImage(reply.substr(0, reply.find("EOT")), data) ? TD_OK : TD_ERR_CORRUPT_DATA;
}

// "wee", the page number "001", then the image; each step must be confirmed.
ErrorCode WriteEeprom(PinnedReader& reader, const CallerContext& caller, const uint8_t* data) {
    Exchange exchange(reader, caller);
    ErrorCode code = CommandAndReply(exchange, "wee");
    if (code != TD_OK) return code;
    if (exchange.ReplyContains("NOK")) return TD_ERR_TIMEOUT;

    code = CommandAndReply(exchange, "001");
    if (code != TD_OK) return code;
    if (!Confirmed(exchange)) return TD_ERR_ILLEGAL_PAGE;

    const auto text = EncodeImage(data);
    const ErrorCode sent = exchange.Send(std::string_view(text.data(), text.size()));
    code = exchange.Read(kReplyTimeoutMs);
    if (code != TD_OK) return code;
    if (!Confirmed(exchange)) return TD_ERR_WRITE;
    return sent;
}

// "del", then the caller's password; the reader alone judges it. The
// password goes out through the send and is not copied or kept here.
ErrorCode DeleteEeprom(PinnedReader& reader, const CallerContext& caller, const char* password) {
    Exchange exchange(reader, caller);
    ErrorCode code = CommandAndReply(exchange, "del");
    if (code != TD_OK) return code;
    if (!exchange.ReplyContains("Delete EEPROM activated - send password")) return TD_ERR_TIMEOUT;

    const MaskedReports masked;  // the trace shows the password's report masked
    code = exchange.Send(password);
    if (code != TD_OK) return code;
    // The reader's verdict may come in the first or the second reply; the
    // reads' own results do not matter, only the text they gathered.
    exchange.Read(kReplyTimeoutMs);
    if (exchange.ReplyContains("error")) return TD_ERR_WRONG_PASSWORD;
    exchange.Read(kReplyTimeoutMs);
    return Confirmed(exchange) ? TD_OK : TD_ERR_UNKNOWN;
}

}  // namespace td
