// The command channel: framing of text commands and collection of replies.
#include "transport/channel.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "frame/call_frame.h"
#include "frame/error_model.h"
#include "registry/registry.h"

namespace td {
namespace {

// Reports are built and drained in stack buffers; a reader's are 65 bytes.
constexpr size_t kMaxReportLength = 1024;
// Bounds the drain so a device that never stops sending cannot hold a call.
constexpr int kMaxDiscardedReports = 4096;

void ClearReplyOf(int32_t deviceId) {
    if (const auto record = LookupRecord(deviceId)) {
        ExchangeLock lock(*record);
        record->reply.clear();
    }
}

// The second lookup of a transfer: the record, or the code when it vanished.
std::shared_ptr<DeviceRecord> FetchForTransfer(int32_t deviceId, ErrorCode& code) {
    auto record = FindDeviceRecord(deviceId);
    code = record ? TD_OK : TD_ERR_DEVICE_NOT_FOUND;
    return record;
}

// A write or read that failed at once: the reader gone makes the record LOST.
ErrorCode TransferFailure(DeviceRecord& record, platform::IoResult io) {
    switch (io) {
        case platform::IoResult::TimedOut:
            return TD_ERR_TIMEOUT;
        case platform::IoResult::NotConnected:
            DropConnection(record, TD_STATE_LOST);
            return TD_ERR_DEVICE_NOT_FOUND;
        default:
            return TD_ERR_UNKNOWN;
    }
}

// Sends one report's worth of `text` (the first up to 62 characters).
ErrorCode SendOneReport(int32_t deviceId, std::string_view text, size_t& sent) {
    ClearReplyOf(deviceId);
    ErrorCode code = RequireOpenConnection(deviceId);
    if (code != TD_OK) return code;
    const auto record = FetchForTransfer(deviceId, code);
    if (!record) return StoreLastError(code);
    ExchangeLock lock(*record);
    if (StateOf(*record) != TD_STATE_OPEN) return StoreLastError(TD_ERR_NOT_CONNECTED);
    DiscardInput(deviceId);

    const size_t reportLength = static_cast<size_t>(record->outputReportLength);
    if (reportLength < 4 || reportLength > kMaxReportLength) return StoreLastError(TD_ERR_UNKNOWN);
    const size_t perReport = std::min(kCharsPerReport, reportLength - 3);
    const size_t length = text.size();
    const size_t chunk = std::min(length, perReport);

    std::array<uint8_t, kMaxReportLength> report{};
    report[1] = static_cast<uint8_t>(length / perReport + (length % perReport != 0 ? 1 : 0));
    report[2] = static_cast<uint8_t>(chunk);
    std::memcpy(&report[3], text.data(), chunk);

    if (const MonitorCallback monitor = record->monitor.load()) {
        monitor(report.data(), record->outputReportLength, 1);
    }
    if (record->debugMode.load() != 0) return StoreLastError(TD_ERR_TIMEOUT);
    if (record->handle == nullptr) return StoreLastError(TD_ERR_NOT_CONNECTED);

    const platform::IoResult io = platform::WriteReport(record->handle, report.data(), reportLength, kWriteTimeoutMs);
    if (io != platform::IoResult::Done) return StoreLastError(TransferFailure(*record, io));
    sent = chunk;
    return StoreLastError(TD_OK);
}

}  // namespace

ErrorCode SendCommand(int32_t deviceId, std::string_view text) {
    // Each report is sent as a command of its own: the rest of a long text
    // again starts with a drain and a cleared reply.
    do {
        size_t sent = 0;
        const ErrorCode code = SendOneReport(deviceId, text, sent);
        if (code != TD_OK) return code;
        text.remove_prefix(sent);
    } while (!text.empty());
    return TD_OK;
}

ErrorCode ReadReply(int32_t deviceId, uint32_t timeoutMs) {
    ErrorCode code = RequireOpenConnection(deviceId);
    if (code != TD_OK) return code;
    const auto record = FetchForTransfer(deviceId, code);
    if (!record) return StoreLastError(code);
    ExchangeLock lock(*record);
    const ConnectionState state = StateOf(*record);
    if (state != TD_STATE_OPEN || record->handle == nullptr) {
        const bool watched = state == TD_STATE_LOST && record->eventMode.load() == 1;
        return StoreLastError(watched ? TD_ERR_EVENT_MODE : TD_ERR_NOT_CONNECTED);
    }
    auto& buffer = record->readBuffer;
    buffer.resize(static_cast<size_t>(std::max(record->inputReportLength, 4)));
    std::fill_n(buffer.begin(), 4, uint8_t{0});
    size_t received = 0;
    const platform::IoResult io =
        platform::ReadReport(record->handle, buffer.data(), buffer.size(), received, timeoutMs, false);
    record->bytesRead = received;
    return StoreLastError(CompleteRead(*record, io, buffer.data(), received));
}

ErrorCode CompleteRead(DeviceRecord& record, platform::IoResult io, uint8_t* report, size_t received) {
    if (io != platform::IoResult::Done) return TransferFailure(record, io);
    if (const MonitorCallback monitor = record.monitor.load()) {
        monitor(report, record.inputReportLength, 0);
    }
    report[0] = 0x20;
    const int count = static_cast<int8_t>(report[2]);
    if (count <= 0) return TD_OK;
    // A length byte may claim more than the report holds: take what it holds.
    const size_t available = received > 3 ? received - 3 : 0;
    const size_t taken = std::min(static_cast<size_t>(count), available);
    record.reply.append(reinterpret_cast<const char*>(report + 3), taken);
    return record.debugMode.load() != 0 ? TD_ERR_TIMEOUT : TD_OK;
}

void DiscardInput(int32_t deviceId) {
    ClearReplyOf(deviceId);
    if (RequireOpenConnection(deviceId) != TD_OK) return;
    const auto record = FindDeviceRecord(deviceId);
    if (!record) {
        StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
        return;
    }
    ExchangeLock lock(*record);
    if (record->handle == nullptr) return;
    std::array<uint8_t, kMaxReportLength> scratch{};
    const size_t length = std::min(static_cast<size_t>(std::max(record->inputReportLength, 4)), kMaxReportLength);
    for (int dropped = 0; dropped < kMaxDiscardedReports; ++dropped) {
        if (!platform::TakeWaitingReport(record->handle, scratch.data(), length)) break;
    }
}

platform::IoResult WriteRawReport(DeviceRecord& record, const uint8_t* report, size_t length) {
    if (record.handle == nullptr) return platform::IoResult::NotConnected;
    return platform::WriteReport(record.handle, report, length, kWriteTimeoutMs);
}

}  // namespace td
