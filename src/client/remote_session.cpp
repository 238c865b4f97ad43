// Each operation of the seam as one request to the daemon.
#include "client/remote_session.h"

#include <algorithm>
#include <cstring>

#include "core/diagnostics.h"
#include "protocol/key_reply.h"

namespace td::client {
namespace {

using wire::MessageType;

// The caller's first min(size, bound) bytes: all that an operation the
// daemon's checks let pass reads of them.
std::vector<uint8_t> LeadingBytes(const uint8_t* data, int32_t size, size_t bound) {
    // Null data or a size of zero or less gives an empty vector. The requests carry the caller's
    // own size beside these bytes, so an odd size still reaches the daemon as it was given.
    if (data == nullptr || size <= 0) return {};
    return {data, data + std::min(static_cast<size_t>(size), bound)};
}

// How many of the held bytes may be copied into a buffer of `room` bytes: 128 held and room for 64
// give 64. Zero or negative room gives 0; without that test, -1 cast to size_t would become a huge
// bound and let the copy run past the buffer.
size_t Fitting(size_t held, int32_t room) {
    return room <= 0 ? 0 : std::min(held, static_cast<size_t>(room));
}

// A code with which the daemon says its reader is gone.
bool SaysReaderGone(int32_t code) {
    // Run tests each reply's result with this, to decide whether the process's own record of the
    // reader must be marked as well.
    return code == TD_ERR_DEVICE_NOT_FOUND || code == TD_ERR_NOT_CONNECTED;
}

// The version texts fill their buffers unterminated, as the core gives them.
void CopyVersionText(char* to, const std::string& text, size_t chars) {
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(to, text.data(), std::min(text.size(), chars));
}

// Lets Run treat every reply type alike: a type used with Run must have a `result` member that
// converts to int32_t.
template <typename Reply>
int32_t ResultOf(const Reply& reply) {
    return reply.result;
}

}  // namespace

// Built anew for each request, so the reader key is the one the record holds at that moment. Only
// whether a monitor is set goes into the request; the callback itself stays in this process and is
// handed to readers_.Call by Run.
wire::ReaderCall RemoteSession::CallOf(const CallerContext& caller) {
    return {record().daemonReaderKey.load(), caller.InDebugMode(), caller.Monitor() != nullptr};
}

// An empty optional means that no usable reply came, and `code` then says why. A reply that
// reports a failed operation is still returned, so callers can take over what else it carries;
// they must look at `code`, not at the optional, to learn whether the operation succeeded.
template <typename Reply>
std::optional<Reply> RemoteSession::Run(const wire::Request& request, const CallerContext& caller, int32_t& code) {
    wire::DaemonMessage message;
    code = readers_.Call(request, message, caller.Monitor());
    if (code != TD_OK) return std::nullopt;
    // `reply` points into the local `message`, which is why the content is moved out at the end
    // instead of being referred to.
    auto* reply = std::get_if<Reply>(&message);
    if (reply == nullptr) {
        Diagnose(DiagnosticLevel::Failures, "device %d: the reader daemon answered with a message of another kind",
                 record().deviceId);
        code = TD_ERR_UNKNOWN;
        return std::nullopt;
    }
    code = ResultOf(*reply);
    // Only a code the daemon itself sent gets this far: a failed call or a reply of another kind
    // returns above and leaves the record unmarked.
    if (SaysReaderGone(code)) readers_.MarkGone(record());
    return std::move(*reply);
}

// For operations whose reply holds nothing but a result: the optional is dropped, since `code` is
// set on every path through Run.
ErrorCode RemoteSession::RunForResult(const wire::Request& request, const CallerContext& caller) {
    int32_t code = TD_OK;
    Run<wire::ResultReply>(request, caller, code);
    return code;
}

ErrorCode RemoteSession::QueryKey(const CallerContext& caller, RememberedKey& remembered, KeyIdentity& identity) {
    int32_t code = TD_OK;
    const auto reply =
        Run<wire::QueryKeyReply>(wire::KeyRequest{MessageType::QueryKey, CallOf(caller), remembered}, caller, code);
    // The remembered key travels to the daemon and back, so the next call starts from what this
    // one left. It is taken over even when the result is an error; without a reply, neither it nor
    // `identity` changes.
    if (reply) {
        remembered = reply->remembered;
        CopyIdentity(reply->identity, identity);
    }
    return code;
}

// The return value is the reply's result as it came, or Run's own code when there was no usable
// reply.
int32_t RemoteSession::KeyPageSize(const CallerContext& caller, RememberedKey& remembered) {
    int32_t code = TD_OK;
    const auto reply =
        Run<wire::KeyResultReply>(wire::KeyRequest{MessageType::KeyPageSize, CallOf(caller), remembered}, caller, code);
    if (reply) remembered = reply->remembered;
    return code;
}

int32_t RemoteSession::KeyPageCount(const CallerContext& caller, RememberedKey& remembered) {
    int32_t code = TD_OK;
    const auto reply = Run<wire::KeyResultReply>(
        wire::KeyRequest{MessageType::KeyPageCount, CallOf(caller), remembered}, caller, code);
    if (reply) remembered = reply->remembered;
    return code;
}

ErrorCode RemoteSession::ReadKeyPage(const CallerContext& caller, RememberedKey& remembered, int32_t page,
                                     uint8_t* buffer, int32_t size) {
    int32_t code = TD_OK;
    const auto reply =
        Run<wire::KeyPageReply>(wire::ReadKeyPageRequest{CallOf(caller), remembered, page, size}, caller, code);
    if (reply) {
        remembered = reply->remembered;
        // Bounded by both the reply and the caller's size, so a longer page cannot overrun the
        // buffer, and a shorter one leaves the rest of it as it was.
        std::memcpy(buffer, reply->page.data(), Fitting(reply->page.size(), size));
    }
    return code;
}

ErrorCode RemoteSession::WriteKeyPages(const CallerContext& caller, RememberedKey& remembered, int32_t pageCount,
                                       const uint8_t* data, int32_t size) {
    int32_t code = TD_OK;
    const auto reply =
        Run<wire::KeyResultReply>(wire::WriteKeyPagesRequest{CallOf(caller), remembered, pageCount, size,
                                                             LeadingBytes(data, size, wire::kMaxKeyDataBytes)},
                                  caller, code);
    if (reply) remembered = reply->remembered;
    return code;
}

// The one operation here that does not go through Run: it passes the pin itself, not just the
// record, and both callbacks to the shared DaemonReaders object.
ErrorCode RemoteSession::SetEventMode(const CallerContext& caller, bool enable, bool startThread,
                                      KeyEventCallback keyCallback, EventEndCallback endCallback) {
    return readers_.SetEventMode(pinned_, caller, enable, startThread, keyCallback, endCallback);
}

ErrorCode RemoteSession::SetLed(const CallerContext& caller, int32_t color) {
    return RunForResult(wire::ValueRequest{MessageType::SetLed, CallOf(caller), color}, caller);
}

ErrorCode RemoteSession::SetSettingMode(const CallerContext& caller, bool on) {
    // ValueRequest carries a number, as for the LED color, so the switch is sent as 1 or 0.
    return RunForResult(wire::ValueRequest{MessageType::SetSettingMode, CallOf(caller), on ? 1 : 0}, caller);
}

ErrorCode RemoteSession::DeactivateTimeout(const CallerContext& caller) {
    return RunForResult(wire::ReaderRequest{MessageType::DeactivateTimeout, CallOf(caller)}, caller);
}

// Without a reply `text` keeps its value; the callers pass an empty string, so they then have
// nothing to copy.
ErrorCode RemoteSession::ReadText(MessageType type, const CallerContext& caller, std::string& text) {
    int32_t code = TD_OK;
    auto reply = Run<wire::TextReply>(wire::ReaderRequest{type, CallOf(caller)}, caller, code);
    if (reply) text = std::move(reply->text);
    return code;
}

ErrorCode RemoteSession::ReadFirmwareVersion(const CallerContext& caller, char* version) {
    std::string text;
    const ErrorCode code = ReadText(MessageType::ReadFirmwareVersion, caller, text);
    // Runs after a failure too: an empty text copies no bytes, and a text shorter than the bound
    // leaves the rest of the caller's buffer untouched.
    CopyVersionText(version, text, kFirmwareVersionChars);
    return code;
}

ErrorCode RemoteSession::ReadSerialNumber(const CallerContext& caller, char* serial) {
    std::string text;
    const ErrorCode code = ReadText(MessageType::ReadSerialNumber, caller, text);
    DeviceRecord& reader = record();
    if (code == TD_OK) {
        const MutexLock lock(reader.entryMutex);
        // Clearing first removes the tail of a longer earlier number: "1234" over "12345678" must
        // not leave "5678" behind. Copying at most one byte less than the field keeps the last
        // byte zero.
        std::memset(reader.entry.serialNumber, 0, sizeof reader.entry.serialNumber);
        std::memcpy(reader.entry.serialNumber, text.data(),
                    std::min(text.size(), sizeof reader.entry.serialNumber - 1));
    }
    // A null `serial` is allowed and only refreshes the record. After a failed read the caller
    // gets the number the entry already held, together with the error code.
    if (serial != nullptr) {
        // The entry's text and zeros behind it, as for a reader of this process's own.
        const DeviceListEntry entry = EntryOf(reader);
        // strncpy fills all kSerialBufferMin bytes however short the number is, so the caller's
        // buffer must have at least that many.
        std::strncpy(serial, entry.serialNumber, kSerialBufferMin);
    }
    return code;
}

ErrorCode RemoteSession::ReadEeprom(const CallerContext& caller, uint8_t* data) {
    int32_t code = TD_OK;
    const auto reply =
        Run<wire::BytesReply>(wire::ReaderRequest{MessageType::ReadEeprom, CallOf(caller)}, caller, code);
    if (reply) std::memcpy(data, reply->bytes.data(), std::min(reply->bytes.size(), kEepromBytes));
    return code;
}

ErrorCode RemoteSession::WriteEeprom(const CallerContext& caller, const uint8_t* data) {
    wire::WriteEepromRequest request{CallOf(caller), {}};
    // Reads exactly kEepromBytes whatever the content, so `data` must point to that many bytes.
    std::memcpy(request.data.data(), data, kEepromBytes);
    return RunForResult(request, caller);
}

// No reader takes a password longer than the wire carries: such a one is
// refused here, before anything is sent.
ErrorCode RemoteSession::DeleteEeprom(const CallerContext& caller, const char* password) {
    wire::DeleteEepromRequest request;
    request.call = CallOf(caller);
    if (!request.SetPassword(password)) return TD_ERR_WRONG_PASSWORD;
    return RunForResult(request, caller);
}

ErrorCode RemoteSession::ReadBootloaderVersion(const CallerContext& caller, char* version) {
    std::string text;
    const ErrorCode code = ReadText(MessageType::ReadBootloaderVersion, caller, text);
    CopyVersionText(version, text, kBootloaderVersionChars);
    return code;
}

ErrorCode RemoteSession::SetSoftwareUpdateFlag(const CallerContext& caller) {
    return RunForResult(wire::ReaderRequest{MessageType::SetSoftwareUpdateFlag, CallOf(caller)}, caller);
}

ErrorCode RemoteSession::ResetReader(const CallerContext& caller) {
    return RunForResult(wire::ReaderRequest{MessageType::ResetReader, CallOf(caller)}, caller);
}

namespace {

// Copies the address by value into the request; the caller's pointer must have
// kProgramAddressBytes readable bytes.
std::array<uint8_t, wire::kProgramAddressBytes> AddressOf(const uint8_t* address) {
    std::array<uint8_t, wire::kProgramAddressBytes> bytes{};
    std::memcpy(bytes.data(), address, bytes.size());
    return bytes;
}

}  // namespace

ErrorCode RemoteSession::DeleteProgramMemory(const CallerContext& caller, const uint8_t* address) {
    return RunForResult(wire::ProgramAddressRequest{CallOf(caller), AddressOf(address)}, caller);
}

ErrorCode RemoteSession::WriteProgramMemory(const CallerContext& caller, const uint8_t* address, const uint8_t* data,
                                            int32_t size) {
    // The size is sent uncut while the data stops at kMaxWriteBytes, so a larger size arrives with
    // fewer bytes than it names.
    return RunForResult(wire::WriteProgramRequest{CallOf(caller), AddressOf(address), size,
                                                  LeadingBytes(data, size, static_cast<size_t>(kMaxWriteBytes))},
                        caller);
}

ErrorCode RemoteSession::ReadProgramMemory(const CallerContext& caller, const uint8_t* address, uint8_t* buffer,
                                           int32_t count) {
    int32_t code = TD_OK;
    const auto reply =
        Run<wire::BytesReply>(wire::ReadProgramRequest{CallOf(caller), AddressOf(address), count}, caller, code);
    if (reply) std::memcpy(buffer, reply->bytes.data(), Fitting(reply->bytes.size(), count));
    return code;
}

}  // namespace td::client
