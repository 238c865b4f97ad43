/*
 * Turns a decoded request into calls on a reader's session and packs what comes back into the
 * matching reply message. RunOnSession finds which alternative the request holds, makes the
 * session call for it, and returns a reply with the result code and, on TD_OK, the data read.
 * FailedReply builds a reply of the same form from a code alone, without a session, and
 * RunOnSession falls back on it for requests it does not serve. CallOf, TypeOf and ValueOf only
 * look into the request. Nothing is remembered between calls: a remembered key comes in with the
 * request and goes back in the reply.
 */
#include "reader_calls.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "support/wipe.h"

namespace tallidord {

using namespace td::wire;
using td::CallerContext;
using td::ReaderSession;

namespace {

// False for the message types that have no `call` to point at. A new type without that member must
// be excluded here too, or CallOf will not compile.
template <class Request>
constexpr bool kHasCall = !std::is_same_v<Request, Hello> && !std::is_same_v<Request, PlainRequest> &&
                          !std::is_same_v<Request, SimOrderRequest>;

// What the bytes of a write point at: never null, as the exports' checks
// have let no null pointer through to the session.
const uint8_t* DataOf(const std::vector<uint8_t>& data) {
    // Static, so that its address stays valid after the return; data() of an empty vector may be
    // null.
    static const uint8_t kNone = 0;
    return data.empty() ? &kNone : data.data();
}

// Ends at the first NUL or after `most` bytes, whichever comes first, so a buffer filled to the
// brim without a terminator is not read past `most`.
std::string TextOf(const char* text, size_t most) {
    return {text, strnlen(text, most)};
}

// The sign is tested before the cast: -1 as a size_t would be huge and be cut to `most`, giving a
// full buffer instead of an empty one. With `most` 256, a wanted 300 gives 256 bytes, and 0 or -1
// gives none.
std::vector<uint8_t> BytesOf(const uint8_t* bytes, int32_t wanted, size_t most) {
    const size_t count = wanted <= 0 ? 0 : std::min(static_cast<size_t>(wanted), most);
    return {bytes, bytes + count};
}

DaemonMessage RunReaderRequest(const ReaderRequest& request, ReaderSession& session, const CallerContext& caller) {
    const MessageType reply = ReplyTo(request.type);
    switch (request.type) {
        case MessageType::DeactivateTimeout:
            return ResultReply{reply, session.DeactivateTimeout(caller)};
        case MessageType::SetSoftwareUpdateFlag:
            return ResultReply{reply, session.SetSoftwareUpdateFlag(caller)};
        case MessageType::ResetReader:
            return ResultReply{reply, session.ResetReader(caller)};
        case MessageType::ReadFirmwareVersion: {
            // Zeroed and one longer than the version, so that a terminator is left even when all
            // its characters are used.
            std::array<char, td::kFirmwareVersionChars + 1> version{};
            const int32_t code = session.ReadFirmwareVersion(caller, version.data());
            return TextReply{reply, code, code == TD_OK ? TextOf(version.data(), td::kFirmwareVersionChars) : ""};
        }
        case MessageType::ReadSerialNumber: {
            // The buffer has the size for the session, the text the limit of the wire; the second
            // must not exceed the first, as TextOf may read that far.
            std::array<char, td::kSerialBufferMin> serial{};
            const int32_t code = session.ReadSerialNumber(caller, serial.data());
            return TextReply{reply, code, code == TD_OK ? TextOf(serial.data(), kSerialTextBytes) : ""};
        }
        case MessageType::ReadBootloaderVersion: {
            std::array<char, td::kBootloaderVersionChars + 1> version{};
            const int32_t code = session.ReadBootloaderVersion(caller, version.data());
            return TextReply{reply, code, code == TD_OK ? TextOf(version.data(), td::kBootloaderVersionChars) : ""};
        }
        case MessageType::ReadEeprom: {
            std::array<uint8_t, td::kEepromBytes> image{};
            const int32_t code = session.ReadEeprom(caller, image.data());
            return BytesReply{
                reply, code, code == TD_OK ? std::vector<uint8_t>(image.begin(), image.end()) : std::vector<uint8_t>{}};
        }
        default:
            return ResultReply{reply, TD_ERR_NOT_IMPLEMENTED};
    }
}

// The session works on a copy of the remembered key, and the reply carries that copy whatever the
// code, so a change made to it reaches the client even with a failure.
DaemonMessage RunKeyRequest(const KeyRequest& request, ReaderSession& session, const CallerContext& caller) {
    td::RememberedKey remembered = request.remembered;
    switch (request.type) {
        case MessageType::QueryKey: {
            KeyIdentity identity{};
            const int32_t code = session.QueryKey(caller, remembered, identity);
            return QueryKeyReply{code, remembered, identity};
        }
        case MessageType::KeyPageSize: {
            // The size travels in the field where FailedReply puts its error code; the client
            // tells them apart by the value.
            const int32_t size = session.KeyPageSize(caller, remembered);
            return KeyResultReply{ReplyTo(request.type), size, remembered};
        }
        // Takes whatever is not named above, so a further type of KeyRequest needs its own case or
        // it would be run as a page count.
        default: {
            const int32_t count = session.KeyPageCount(caller, remembered);
            return KeyResultReply{ReplyTo(request.type), count, remembered};
        }
    }
}

DaemonMessage RunDeleteEeprom(const DeleteEepromRequest& request, ReaderSession& session, const CallerContext& caller) {
    // The session wants a terminated text: a copy that lives on this stack
    // only as long as the call.
    std::array<char, kMaxPasswordBytes + 1> password{};
    const std::string_view given = request.Password();
    // The copy checks no bound: the password may have at most kMaxPasswordBytes, which leaves the
    // last zero as its terminator.
    std::copy(given.begin(), given.end(), password.begin());
    const int32_t code = session.DeleteEeprom(caller, password.data());
    // Done whatever the code was, and over the whole array, not just the password's length.
    td::WipeSecret(password.data(), password.size());
    return ResultReply{ReplyTo(MessageType::DeleteEeprom), code};
}

}  // namespace

// The pointer leads into `request` itself, so it is valid only as long as that request lives and
// is not assigned anew. Null means the request has no call part.
const ReaderCall* CallOf(const Request& request) {
    return std::visit(
        [](const auto& message) -> const ReaderCall* {
            // Must be `if constexpr`: with a plain `if`, `message.call` would be compiled for the
            // types that lack it as well.
            if constexpr (kHasCall<std::decay_t<decltype(message)>>) {
                return &message.call;
            } else {
                return nullptr;
            }
        },
        request);
}

// A C++ type that stands for one message gives a fixed answer; one shared by several messages
// carries its own `type`. A new alternative of Request needs a branch here, since no value is
// returned after the last one.
MessageType TypeOf(const Request& request) {
    return std::visit(
        [](const auto& message) -> MessageType {
            using Message = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<Message, Hello>) return MessageType::Hello;
            if constexpr (std::is_same_v<Message, ReadKeyPageRequest>) return MessageType::ReadKeyPage;
            if constexpr (std::is_same_v<Message, WriteKeyPagesRequest>) return MessageType::WriteKeyPages;
            if constexpr (std::is_same_v<Message, EventModeRequest>) return MessageType::SetEventMode;
            if constexpr (std::is_same_v<Message, WriteEepromRequest>) return MessageType::WriteEeprom;
            if constexpr (std::is_same_v<Message, DeleteEepromRequest>) return MessageType::DeleteEeprom;
            if constexpr (std::is_same_v<Message, ProgramAddressRequest>) return MessageType::DeleteProgramMemory;
            if constexpr (std::is_same_v<Message, WriteProgramRequest>) return MessageType::WriteProgramMemory;
            if constexpr (std::is_same_v<Message, ReadProgramRequest>) return MessageType::ReadProgramMemory;
            if constexpr (std::is_same_v<Message, SimOrderRequest>) return MessageType::SimOrder;
            if constexpr (std::is_same_v<Message, PlainRequest> || std::is_same_v<Message, ReaderRequest> ||
                          std::is_same_v<Message, KeyRequest> || std::is_same_v<Message, ValueRequest>) {
                return message.type;
            }
        },
        request);
}

// Only the setting mode's value counts: SetSettingMode with 1 gives 1, but SetLed with 1 gives 0,
// like a request with no value at all.
int32_t ValueOf(const Request& request) {
    const auto* value = std::get_if<ValueRequest>(&request);
    return value != nullptr && value->type == MessageType::SetSettingMode ? value->value : 0;
}

// The reply has the form a successful call would have, with empty data, so the client can read it
// the same way. Key requests get their remembered key back unchanged.
DaemonMessage FailedReply(const Request& request, int32_t code) {
    const MessageType type = TypeOf(request);
    const MessageType reply = ReplyTo(type);
    if (const auto* key = std::get_if<KeyRequest>(&request)) {
        if (type == MessageType::QueryKey) return QueryKeyReply{code, key->remembered, {}};
        return KeyResultReply{reply, code, key->remembered};
    }
    if (const auto* read = std::get_if<ReadKeyPageRequest>(&request)) return KeyPageReply{code, read->remembered, {}};
    if (const auto* write = std::get_if<WriteKeyPagesRequest>(&request)) {
        return KeyResultReply{reply, code, write->remembered};
    }
    // Chosen by message type, not by C++ type, because one ReaderRequest may be answered with a
    // text, with bytes or with a bare code.
    switch (type) {
        case MessageType::Enumerate:
            return EnumerateReply{code, {}};
        case MessageType::Status:
            return StatusReply{code, {}, false, 0, {}, {}};
        case MessageType::ReadFirmwareVersion:
        case MessageType::ReadSerialNumber:
        case MessageType::ReadBootloaderVersion:
            return TextReply{reply, code, {}};
        case MessageType::ReadEeprom:
        case MessageType::ReadProgramMemory:
            return BytesReply{reply, code, {}};
        default:
            return ResultReply{reply, code};
    }
}

// The request holds one alternative at a time, so at most one of these tests succeeds and their
// order does not matter.
DaemonMessage RunOnSession(const Request& request, ReaderSession& session, const CallerContext& caller) {
    if (const auto* plain = std::get_if<ReaderRequest>(&request)) return RunReaderRequest(*plain, session, caller);
    if (const auto* key = std::get_if<KeyRequest>(&request)) return RunKeyRequest(*key, session, caller);
    if (const auto* read = std::get_if<ReadKeyPageRequest>(&request)) {
        td::RememberedKey remembered = read->remembered;
        std::array<uint8_t, kMaxPageBytes> page{};
        // Cut to the buffer, so that the session is never told of more room than `page` has. A
        // negative size passes through unchanged for the session to judge, and BytesOf would make
        // no bytes of it.
        const int32_t size = std::min(read->size, static_cast<int32_t>(page.size()));
        const int32_t code = session.ReadKeyPage(caller, remembered, read->page, page.data(), size);
        return KeyPageReply{code, remembered,
                            code == TD_OK ? BytesOf(page.data(), size, page.size()) : std::vector<uint8_t>{}};
    }
    if (const auto* write = std::get_if<WriteKeyPagesRequest>(&request)) {
        td::RememberedKey remembered = write->remembered;
        const int32_t code =
            session.WriteKeyPages(caller, remembered, write->pageCount, DataOf(write->data), write->size);
        return KeyResultReply{ReplyTo(MessageType::WriteKeyPages), code, remembered};
    }
    if (const auto* value = std::get_if<ValueRequest>(&request)) {
        // Any type but SetLed is taken as the setting mode, where every value except 0 means on: 2
        // becomes true.
        const int32_t code = value->type == MessageType::SetLed ? session.SetLed(caller, value->value)
                                                                : session.SetSettingMode(caller, value->value != 0);
        return ResultReply{ReplyTo(value->type), code};
    }
    if (const auto* write = std::get_if<WriteEepromRequest>(&request)) {
        return ResultReply{ReplyTo(MessageType::WriteEeprom), session.WriteEeprom(caller, write->data.data())};
    }
    if (const auto* erase = std::get_if<DeleteEepromRequest>(&request)) return RunDeleteEeprom(*erase, session, caller);
    if (const auto* erase = std::get_if<ProgramAddressRequest>(&request)) {
        return ResultReply{ReplyTo(MessageType::DeleteProgramMemory),
                           session.DeleteProgramMemory(caller, erase->address.data())};
    }
    if (const auto* write = std::get_if<WriteProgramRequest>(&request)) {
        return ResultReply{ReplyTo(MessageType::WriteProgramMemory),
                           session.WriteProgramMemory(caller, write->address.data(), DataOf(write->data), write->size)};
    }
    if (const auto* read = std::get_if<ReadProgramRequest>(&request)) {
        std::array<uint8_t, kMaxProgramReadBytes> bytes{};
        const int32_t code = session.ReadProgramMemory(caller, read->address.data(), bytes.data(), read->count);
        return BytesReply{ReplyTo(MessageType::ReadProgramMemory), code,
                          code == TD_OK ? BytesOf(bytes.data(), read->count, bytes.size()) : std::vector<uint8_t>{}};
    }
    // Reached by the alternatives not tested above, such as EventModeRequest and SimOrderRequest,
    // which are no single session call here. The answer still has its type's form: Enumerate gets
    // an EnumerateReply with an empty list.
    return FailedReply(request, TD_ERR_NOT_IMPLEMENTED);
}

}  // namespace tallidord
