// The command channel: framing of text commands and collection of replies.
#include "core/channel.h"

#include <algorithm>
#include <cstring>

#include "core/diagnostics.h"
#include "core/reader_input.h"
#include "protocol/transfer_failures.h"
#include "support/wipe.h"

namespace td {
namespace {

// Bounds the drain so a device that never stops sending cannot hold a call.
constexpr int kMaxDiscardedReports = 4096;

// A write or read that failed at once: the reader gone makes the record LOST.
ErrorCode CommandFailure(DeviceRecord& record, platform::IoResult io) {
    const FailureMeaning& meaning = MeaningOf(io);
    if (meaning.commandLosesReader) DropConnection(record, TD_STATE_LOST);
    return meaning.commandCode;
}

size_t InputLength(const DeviceRecord& record) {
    return std::min(static_cast<size_t>(std::max(record.inputReportLength, 4)), platform::kMaxReportLength);
}

}  // namespace

Exchange::Exchange(PinnedReader& reader, const CallerContext& caller) : reader_(reader), caller_(caller) {
    DeviceRecord& record = reader.record();
    if (record.replyStorageInUse) return;
    record.replyStorageInUse = true;
    holdsRecordStorage_ = true;
    reply_.swap(record.replyStorage);
}

Exchange::~Exchange() {
    if (!holdsRecordStorage_) return;
    DeviceRecord& record = reader_.record();
    reply_.clear();
    record.replyStorage.swap(reply_);
    record.replyStorageInUse = false;
}

// Sends one report's worth of `text` (the first up to 62 characters).
ErrorCode Exchange::SendOneReport(std::string_view text, size_t& sent) {
    DeviceRecord& record = reader_.record();
    reply_.clear();
    if (StateOf(record) != TD_STATE_OPEN) return TD_ERR_NOT_CONNECTED;
    DropWaitingInput(record.input, record.handle, InputLength(record), kMaxDiscardedReports, record.deviceId);

    const size_t reportLength = static_cast<size_t>(record.outputReportLength);
    if (reportLength < 4 || reportLength > platform::kMaxReportLength) return TD_ERR_UNKNOWN;
    const size_t perReport = std::min(kCharsPerReport, reportLength - 3);
    const size_t length = text.size();
    const size_t chunk = std::min(length, perReport);

    std::array<uint8_t, platform::kMaxReportLength> report;
    std::fill_n(report.begin(), reportLength, uint8_t{0});
    report[1] = static_cast<uint8_t>(length / perReport + (length % perReport != 0 ? 1 : 0));
    report[2] = static_cast<uint8_t>(chunk);
    std::memcpy(&report[3], text.data(), chunk);

    ErrorCode code = TD_OK;
    if (const MonitorCallback monitor = caller_.Monitor()) monitor(report.data(), record.outputReportLength, 1);
    if (caller_.InDebugMode()) {
        code = TD_ERR_TIMEOUT;
    } else if (record.handle == nullptr) {  // the monitor callback may have disconnected
        code = TD_ERR_NOT_CONNECTED;
    } else {
        TraceReport(record.deviceId, TraceDirection::Out, report.data(), reportLength);
        const platform::IoResult io =
            platform::WriteReport(record.handle, report.data(), reportLength, kWriteTimeoutMs);
        if (io != platform::IoResult::Done) code = CommandFailure(record, io);
    }
    WipeSecret(report.data() + 3, chunk);  // the rest of the report holds nothing but zeros
    if (code == TD_OK) sent = chunk;
    return code;
}

ErrorCode Exchange::Send(std::string_view text) {
    // Each report is sent as a command of its own: the rest of a long text
    // again starts with a drain and a cleared reply.
    do {
        size_t sent = 0;
        const ErrorCode code = SendOneReport(text, sent);
        if (code != TD_OK) return code;
        text.remove_prefix(sent);
    } while (!text.empty());
    return TD_OK;
}

ErrorCode Exchange::Read(uint32_t timeoutMs, ReceivedReport* report) {
    DeviceRecord& record = reader_.record();
    const ConnectionState state = StateOf(record);
    if (state != TD_STATE_OPEN || record.handle == nullptr) {
        const bool watched = state == TD_STATE_LOST && record.eventMode.load() == 1;
        return watched ? TD_ERR_EVENT_MODE : TD_ERR_NOT_CONNECTED;
    }
    ReceivedReport local;
    ReceivedReport& received = report != nullptr ? *report : local;
    std::fill_n(received.bytes.begin(), 4, uint8_t{0});
    const platform::IoResult io =
        ReadInput(record.input, record.handle, received.bytes.data(), InputLength(record), received.length, timeoutMs);
    return CompleteRead(reader_, caller_, io, received.bytes.data(), received.length, reply_);
}

ErrorCode CompleteRead(PinnedReader& reader, const CallerContext& caller, platform::IoResult io, uint8_t* report,
                       size_t received, std::string& text) {
    if (io != platform::IoResult::Done) return CommandFailure(reader.record(), io);
    return TakeReportText(reader.record(), caller, report, received, text);
}

ErrorCode TakeReportText(DeviceRecord& record, const CallerContext& caller, uint8_t* report, size_t received,
                         std::string& text) {
    TraceReport(record.deviceId, TraceDirection::In, report, received);
    // The buffer may hold less than a whole report, and what lies behind the
    // bytes received is not the report's.
    if (const MonitorCallback monitor = caller.Monitor()) monitor(report, static_cast<int32_t>(received), 0);
    report[0] = 0x20;
    // The length byte is read as a signed count: above 127 means no text.
    const int count = static_cast<int8_t>(report[2]);  // NOLINT(bugprone-signed-char-misuse)
    if (count <= 0) return TD_OK;
    // A length byte may claim more than the report holds: take what it holds.
    const size_t available = received > 3 ? received - 3 : 0;
    const size_t taken = std::min(static_cast<size_t>(count), available);
    text.append(reinterpret_cast<const char*>(report + 3), taken);
    return caller.InDebugMode() ? TD_ERR_TIMEOUT : TD_OK;
}

platform::IoResult WriteRawReport(PinnedReader& reader, const uint8_t* report, size_t length) {
    DeviceRecord& record = reader.record();
    if (record.handle == nullptr) return platform::IoResult::NotConnected;
    TraceReport(record.deviceId, TraceDirection::Out, report, length);
    return platform::WriteReport(record.handle, report, length, kWriteTimeoutMs);
}

}  // namespace td
