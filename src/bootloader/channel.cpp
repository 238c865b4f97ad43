// The bootloader channel: one request frame written as one output report, one
// answer read through the command channel's read path.
#include "bootloader/channel.h"

#include <algorithm>
#include <vector>

#include "frame/call_frame.h"
#include "frame/error_model.h"
#include "registry/registry.h"
#include "transport/channel.h"

namespace td {
namespace {

constexpr uint8_t kSingleReport = 0x01;
constexpr uint8_t kReceivedReportId = 0x20;

// The frame's checks and second lookup, as each transfer runs them.
std::shared_ptr<DeviceRecord> RecordForTransfer(int32_t deviceId, ErrorCode& code) {
    code = RequireOpenConnection(deviceId);
    if (code != TD_OK) return nullptr;
    auto record = FindDeviceRecord(deviceId);
    if (!record) code = StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
    return record;
}

}  // namespace

BootloaderFrame MakeRequest(uint8_t command, uint8_t payloadLength) {
    BootloaderFrame request{};
    request[1] = kSingleReport;
    request[kFrameLengthByte] = payloadLength;
    request[kFrameCommandByte] = command;
    return request;
}

ErrorCode SendFrame(int32_t deviceId, const BootloaderFrame& request) {
    ErrorCode code = TD_OK;
    const auto record = RecordForTransfer(deviceId, code);
    if (!record) return code;
    ExchangeLock lock(*record);
    if (StateOf(*record) != TD_STATE_OPEN) return StoreLastError(TD_ERR_NOT_CONNECTED);

    // A frame is one report; a device with shorter reports cannot carry it.
    const size_t length = static_cast<size_t>(std::max(record->outputReportLength, 0));
    if (length < kFrameLength) return StoreLastError(TD_ERR_UNKNOWN);
    std::vector<uint8_t> report(length, 0);
    std::copy(request.begin(), request.end(), report.begin());

    switch (WriteRawReport(*record, report.data(), length)) {
        case platform::IoResult::Done:
            return StoreLastError(TD_OK);
        case platform::IoResult::TimedOut:
            return StoreLastError(TD_ERR_TIMEOUT);
        case platform::IoResult::NotConnected:
            DropConnection(*record, TD_STATE_LOST);
            break;
        default:
            DropConnection(*record, TD_STATE_CLOSED);
            break;
    }
    // The write failed at once: the connection is gone, and so is the request.
    return StoreLastError(TD_ERR_NOT_CONNECTED);
}

ErrorCode ReceiveFrame(int32_t deviceId, BootloaderFrame& answer, uint32_t timeoutMs) {
    ErrorCode code = TD_OK;
    const auto record = RecordForTransfer(deviceId, code);
    if (!record) return code;
    ExchangeLock lock(*record);
    code = ReadReply(deviceId, timeoutMs);
    if (code != TD_OK) return code;

    std::vector<uint8_t>& report = record->readBuffer;
    report[0] = kReceivedReportId;
    if (static_cast<int8_t>(report[kFrameLengthByte]) > 0) {
        // Only what this report brought, never left-overs of an earlier one.
        const size_t received = std::min({kFrameLength, record->bytesRead, report.size()});
        std::copy_n(report.begin(), received, answer.begin());
    }
    return TD_OK;
}

ErrorCode ExchangeFrames(DeviceRecord& record, const BootloaderFrame& request, BootloaderFrame& answer,
                         uint32_t timeoutMs) {
    ErrorCode code = SendFrame(record.deviceId, request);
    if (code == TD_OK) code = ReceiveFrame(record.deviceId, answer, timeoutMs);
    // The answer's payload was collected into the reply text as well; like
    // every exchange, this one ends with the text cleared.
    ReplyText(record).clear();
    return code;
}

}  // namespace td
