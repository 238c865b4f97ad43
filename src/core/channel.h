// The command channel: text commands in output reports, replies collected
// from input reports into the reader's reply text. Every function works on
// the reader the call frame pinned and locked.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/device_record.h"
#include "tallidor_usb.h"

namespace td {

constexpr size_t kCharsPerReport = 62;
constexpr uint32_t kWriteTimeoutMs = 1000;
// One input report as it arrived (byte 0 the report ID), in a buffer of the
// longest report the library holds; a reader's are 65 bytes.
struct ReceivedReport {
    std::array<uint8_t, platform::kMaxReportLength> bytes;
    size_t length = 0;
};

// Clears the reply text, drops waiting input and sends `text` in as many
// output reports as it needs. Every report buffer is wiped once sent, so no
// command text (a password, say) stays behind in the library's memory.
ErrorCode SendCommand(PinnedReader& reader, std::string_view text);

// Reads one input report (at most `timeoutMs`) and appends its text to the
// reply text; the report itself (byte 0 replaced by a space) is given in
// `report` when asked for.
ErrorCode ReadReply(PinnedReader& reader, uint32_t timeoutMs, ReceivedReport* report = nullptr);

// Clears the reply text and throws away input that is already waiting.
void DiscardInput(PinnedReader& reader);

// Steps after a read came back: failures (the reader gone makes the record
// LOST), the monitor callback (shown the `received` bytes, no more), byte 0
// replaced by a space, the text appended by the length byte (cut to what the
// report holds), debug mode. Used by ReadReply and by the event watcher,
// which reads into its own buffer.
ErrorCode CompleteRead(PinnedReader& reader, platform::IoResult io, uint8_t* report, size_t received);

// Writes one report as it stands (the bootloader's frames): the monitor is
// not called.
platform::IoResult WriteRawReport(PinnedReader& reader, const uint8_t* report, size_t length);

inline bool ReplyContains(const DeviceRecord& record, std::string_view phrase) {
    return record.reply.find(phrase) != std::string::npos;
}

}  // namespace td
