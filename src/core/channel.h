// The command channel: text commands in output reports, replies gathered
// from input reports. Every function works on the reader the call frame
// pinned and locked.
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

// One exchange with the reader: the commands it sends and the reply text it
// gathers, which it owns. Input is drained in one place only: each output
// report of a command first drops the input already waiting (the reports an
// earlier exchange left unread) and clears the reply, so a reply never holds
// anything from before its command.
//
// The caller's context (debug mode, monitor) acts on every report; an
// exchange outside any exported call (the scan's greeting) takes the
// record's own.
//
// The reply is gathered in the record's kept storage (DeviceRecord::
// replyStorage), so an exchange allocates nothing once the reader has given
// a reply that long; an exchange nested in another on the same reader (from
// a monitor callback) gathers its own.
class Exchange {
  public:
    Exchange(PinnedReader& reader, const CallerContext& caller);
    explicit Exchange(PinnedReader& reader) : Exchange(reader, ContextOf(reader.record())) {}
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sends `text` in as many output reports as it needs, each a command of
    // its own (drain, cleared reply, report). Every report buffer is wiped
    // once sent, so no command text (a password, say) stays behind in the
    // library's memory.
    ErrorCode Send(std::string_view text);

    // Reads one input report (at most `timeoutMs`) and appends its text to
    // the reply; the report itself (byte 0 replaced by a space) is given in
    // `report` when asked for.
    ErrorCode Read(uint32_t timeoutMs, ReceivedReport* report = nullptr);

    const std::string& reply() const { return reply_; }
    bool ReplyContains(std::string_view phrase) const { return reply_.find(phrase) != std::string::npos; }
    void ClearReply() { reply_.clear(); }

  private:
    ErrorCode SendOneReport(std::string_view text, size_t& sent);

    PinnedReader& reader_;
    CallerContext caller_;
    std::string reply_;
    bool holdsRecordStorage_ = false;  // reply_ is the record's storage, given back at the end
};

// Steps after a read came back: failures (the reader gone makes the record
// LOST), the monitor callback (shown the `received` bytes, no more), byte 0
// replaced by a space, the text appended to `text` by the length byte (cut to
// what the report holds), debug mode; monitor and debug mode are the
// caller's. Used by Exchange::Read and by the event thread, which reads into
// its own buffer.
ErrorCode CompleteRead(PinnedReader& reader, const CallerContext& caller, platform::IoResult io, uint8_t* report,
                       size_t received, std::string& text);

// CompleteRead's steps for a report that came, for a caller that has the
// reader to itself: its lock, or (the event thread) the report in hand while
// no exchange is on, with no monitor to call.
ErrorCode TakeReportText(DeviceRecord& record, const CallerContext& caller, uint8_t* report, size_t received,
                         std::string& text);

// Writes one report as it stands (the bootloader's frames): no drain, and the
// monitor is not called.
platform::IoResult WriteRawReport(PinnedReader& reader, const uint8_t* report, size_t length);

}  // namespace td
