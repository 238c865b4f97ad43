// The command channel: text commands in output reports, replies collected
// from input reports into the reader's reply text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "registry/device_record.h"
#include "tallidor_usb.h"

namespace td {

constexpr size_t kCharsPerReport = 62;
constexpr uint32_t kWriteTimeoutMs = 1000;

// Clears the reply text, drops waiting input and sends `text` in as many
// output reports as it needs.
ErrorCode SendCommand(int32_t deviceId, std::string_view text);
// Reads one input report (at most `timeoutMs`) and appends its text.
ErrorCode ReadReply(int32_t deviceId, uint32_t timeoutMs);
// Clears the reply text and throws away input that is already waiting.
void DiscardInput(int32_t deviceId);

// Steps after a read came back: failures (the reader gone makes the record
// LOST), the monitor callback, byte 0 replaced by a space, the text appended
// by the length byte (cut to what the report holds), debug mode. Used by
// ReadReply and by the event watcher, which reads into its own buffer.
// Caller holds exchangeLock.
ErrorCode CompleteRead(DeviceRecord& record, platform::IoResult io, uint8_t* report, size_t length);

// Writes one report as it stands (the bootloader's frames): the monitor is
// not called. Caller holds exchangeLock.
platform::IoResult WriteRawReport(DeviceRecord& record, const uint8_t* report, size_t length);

// The reader's reply text. Caller holds exchangeLock.
inline std::string& ReplyText(DeviceRecord& record) {
    return record.reply;
}
inline bool ReplyContains(const DeviceRecord& record, std::string_view phrase) {
    return record.reply.find(phrase) != std::string::npos;
}

}  // namespace td
