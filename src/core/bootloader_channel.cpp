// The bootloader channel: one request frame written as one output report, one
// answer read through the command channel's read path.
#include "core/bootloader_channel.h"

#include <algorithm>
#include <array>

#include "core/channel.h"
#include "protocol/transfer_failures.h"

namespace td {
namespace {

constexpr uint8_t kReceivedReportId = 0x20;
constexpr uint32_t kVersionTimeoutMs = 2000;
constexpr int kVersionAnswerLength = 4;  // the echo and three characters

}  // namespace

ErrorCode SendFrame(PinnedReader& reader, const BootloaderFrame& request) {
    DeviceRecord& record = reader.record();
    if (StateOf(record) != TD_STATE_OPEN) return TD_ERR_NOT_CONNECTED;

    // A frame is one report; a device with shorter reports cannot carry it.
    const size_t length = static_cast<size_t>(std::max(record.outputReportLength, 0));
    if (length < kFrameLength || length > platform::kMaxReportLength) return TD_ERR_UNKNOWN;
    std::array<uint8_t, platform::kMaxReportLength> report;
    std::fill_n(report.begin(), length, uint8_t{0});
    std::copy(request.begin(), request.end(), report.begin());

    const platform::IoResult io = WriteRawReport(reader, report.data(), length);
    if (io == platform::IoResult::Done) return TD_OK;
    const FailureMeaning& meaning = MeaningOf(io);
    if (meaning.frameLeaves != TD_STATE_OPEN) DropConnection(record, meaning.frameLeaves);
    return meaning.frameCode;
}

ErrorCode ReceiveFrame(PinnedReader& reader, const CallerContext& caller, BootloaderFrame& answer, uint32_t timeoutMs) {
    // The answer's payload is gathered as reply text too, and dropped with
    // the exchange.
    Exchange exchange(reader, caller);
    ReceivedReport report;
    const ErrorCode code = exchange.Read(timeoutMs, &report);
    if (code != TD_OK) return code;
    report.bytes[0] = kReceivedReportId;
    if (static_cast<int8_t>(report.bytes[kFrameLengthByte]) > 0) {
        // Only what this report brought, never left-overs of an earlier one.
        std::copy_n(report.bytes.begin(), std::min(kFrameLength, report.length), answer.begin());
    }
    return TD_OK;
}

ErrorCode ExchangeFrames(PinnedReader& reader, const CallerContext& caller, const BootloaderFrame& request,
                         BootloaderFrame& answer, uint32_t timeoutMs) {
    ErrorCode code = SendFrame(reader, request);
    if (code == TD_OK) code = ReceiveFrame(reader, caller, answer, timeoutMs);
    return code;
}

ErrorCode ReadBootloaderVersion(PinnedReader& reader, const CallerContext& caller, char (&version)[3]) {
    const BootloaderFrame request = MakeRequest(TD_BL_VERSION, 0);
    BootloaderFrame answer{};
    const ErrorCode code = ExchangeFrames(reader, caller, request, answer, kVersionTimeoutMs);
    if (code != TD_OK) return code;
    if (answer[kFrameCommandByte] != TD_BL_VERSION || AnswerLength(answer) != kVersionAnswerLength) {
        return TD_ERR_READ;
    }
    std::copy_n(answer.begin() + kFrameSizeByte, sizeof version, version);
    return TD_OK;
}

}  // namespace td
