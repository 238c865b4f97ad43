// Key memory, page by page: reading one page and writing a run of pages, as
// uppercase hexadecimal text over the command channel.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/key_geometry.h"
#include "core/pages.h"
#include "protocol/hex_text.h"

namespace td {
namespace {

constexpr uint32_t kStaleReplyTimeoutMs = 100;
constexpr uint32_t kCommandReplyTimeoutMs = 1000;
constexpr uint32_t kPageTextTimeoutMs = 500;
// Page text reads beyond one per character: enough for the "OK" in front and
// a report with no text, and a bound however the reader behaves.
constexpr int32_t kSparePageTextReads = 4;

constexpr std::string_view kPageTextLead = "OK";

// The commands name the page size; the table knows no other sizes.
struct PageCommands {
    int32_t pageSize;
    const char* read;
    const char* write;
};
constexpr PageCommands kPageCommands[] = {
    {32, "lbs", "sbs"},
    {64, "les", "ses"},
};

const PageCommands* CommandsFor(int32_t pageSize) {
    for (const auto& commands : kPageCommands) {
        if (commands.pageSize == pageSize) return &commands;
    }
    return nullptr;
}

void EncodePageText(const uint8_t* page, int32_t pageSize, std::string& text) {
    text.resize(static_cast<size_t>(pageSize) * 2);
    EncodeHex(page, static_cast<size_t>(pageSize), text.data());
}

// Decodes a page text into `page` only when it is exactly 2 * pageSize
// hexadecimal digits; otherwise `page` is left untouched.
ErrorCode DecodePageText(std::string_view text, uint8_t* page, int32_t pageSize) {
    if (text.empty()) return TD_ERR_TIMEOUT;
    if (text.size() != static_cast<size_t>(pageSize) * 2) return TD_ERR_CORRUPT_DATA;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return HexDigitValue(c) >= 0; })) {
        return TD_ERR_CORRUPT_DATA;
    }
    DecodeHex(text, page);
    return TD_OK;
}

// The page text in a reply, without the "OK" in front of it.
std::string_view PageText(std::string_view reply) {
    if (reply.starts_with(kPageTextLead)) reply.remove_prefix(kPageTextLead.size());
    return reply;
}

// The read dialogue: the command, then the page index, then the page text.
ErrorCode ReadPage(PinnedReader& reader, const CallerContext& caller, const PageCommands& commands, int32_t page,
                   uint8_t* buffer) {
    Exchange exchange(reader, caller);
    // A short read first: only a watched connection found lost counts.
    if (exchange.Read(kStaleReplyTimeoutMs) == TD_ERR_EVENT_MODE) return TD_ERR_EVENT_MODE;

    ErrorCode code = exchange.Send(commands.read);
    if (code != TD_OK) return code;
    code = exchange.Read(kCommandReplyTimeoutMs);
    if (code != TD_OK) return code;
    if (exchange.ReplyContains("NOK")) return TD_ERR_READ;

    exchange.Send(ThreeDigits(page));  // a page number that did not go out shows as no page text
    exchange.ClearReply();

    code = exchange.Read(kPageTextTimeoutMs);
    if (code == TD_ERR_EVENT_MODE) return code;
    const size_t wanted = static_cast<size_t>(commands.pageSize) * 2;
    const int32_t maxReads = commands.pageSize * 2 + kSparePageTextReads;
    for (int32_t reads = 1; code == TD_OK && PageText(exchange.reply()).size() < wanted && reads < maxReads; ++reads) {
        code = exchange.Read(kPageTextTimeoutMs);
    }
    return DecodePageText(PageText(exchange.reply()), buffer, commands.pageSize);
}

// The write dialogue: the command, the page count, then exactly that many
// page texts in the order of the data.
ErrorCode WritePages(PinnedReader& reader, const CallerContext& caller, const PageCommands& commands, int32_t pageCount,
                     const uint8_t* data) {
    Exchange exchange(reader, caller);
    if (exchange.Send(commands.write) != TD_OK) return TD_ERR_TIMEOUT;
    bool failed = exchange.Read(kCommandReplyTimeoutMs) != TD_OK || exchange.ReplyContains("NOK");
    failed = exchange.Send(ThreeDigits(pageCount)) != TD_OK || failed;
    exchange.Read(kCommandReplyTimeoutMs);  // a refusal shows as "NOK"
    if (failed || exchange.ReplyContains("NOK")) return TD_ERR_TIMEOUT;

    std::string text;  // reused for every page
    for (int32_t index = 0; index < pageCount; ++index) {
        EncodePageText(data + static_cast<size_t>(index) * commands.pageSize, commands.pageSize, text);
        if (exchange.Send(text) != TD_OK) return TD_ERR_TIMEOUT;
        exchange.Read(kCommandReplyTimeoutMs);
        if (exchange.ReplyContains("NOK")) return TD_ERR_TIMEOUT;
    }
    return TD_OK;
}

}  // namespace
ErrorCode ReadKeyPage(PinnedReader& reader, const CallerContext& caller, RememberedKey& remembered, int32_t page,
                      uint8_t* buffer, int32_t size) {
    const int32_t pageCount = KeyPageCount(reader, caller, remembered);
    if (page < 0 || page >= pageCount) return TD_ERR_ILLEGAL_PAGE;
    const int32_t pageSize = KeyPageSize(reader, caller, remembered);
    if (size < pageSize) return TD_ERR_BUFFER_TOO_SMALL;
    const PageCommands* commands = CommandsFor(pageSize);
    if (commands == nullptr) return TD_ERR_WRONG_KEY_TYPE;
    return ReadPage(reader, caller, *commands, page, buffer);
}

ErrorCode WriteKeyPages(PinnedReader& reader, const CallerContext& caller, RememberedKey& remembered, int32_t pageCount,
                        const uint8_t* data, int32_t size) {
    if (caller.InDebugMode()) return TD_ERR_TIMEOUT;
    const int32_t pageSize = KeyPageSize(reader, caller, remembered);
    const PageCommands* commands = CommandsFor(pageSize);  // none for 0 or an error code
    if (commands == nullptr) return TD_ERR_WRONG_KEY_TYPE;
    if (size % pageSize != 0) return TD_ERR_WRONG_PAGE_SIZE;
    const int32_t keyPages = KeyPageCount(reader, caller, remembered);
    if (pageCount <= 0 || pageCount > keyPages) return TD_ERR_WRONG_PAGE_COUNT;
    if (static_cast<int64_t>(pageCount) * pageSize > size) return TD_ERR_TOO_FEW_DATA;
    return WritePages(reader, caller, *commands, pageCount, data);
}

}  // namespace td
