// The daemon's wire format: every message through its encoder, the frame
// reader and its decoder and back; malformed frames and the error each gives;
// the bound of every length, at the bound and one over.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "protocol/daemon_wire.h"

namespace {

using namespace td::wire;
using td::kBootloaderVersionChars;
using td::kEepromBytes;
using td::kFirmwareVersionChars;
using td::kMaxWriteBytes;
using Bytes = std::vector<uint8_t>;

// Value initialization zeroes the record and snprintf cuts each text to its field and terminates
// it, so the bytes behind a short text stay zero. Texts given here must fit, or they are silently
// shortened.
KeyIdentity Identity(int32_t present, const char* status, const char* id, const char* family, const char* crc) {
    KeyIdentity identity{};
    identity.keyPresent = present;
    std::snprintf(identity.status, sizeof identity.status, "%s", status);
    std::snprintf(identity.id, sizeof identity.id, "%s", id);
    std::snprintf(identity.familyCode, sizeof identity.familyCode, "%s", family);
    std::snprintf(identity.crc, sizeof identity.crc, "%s", crc);
    return identity;
}
const KeyIdentity kKey = Identity(1, "KEY_PRESENT", "0000012345AB", "23", "7E");

DeviceListEntry Entry(int32_t deviceId) {
    DeviceListEntry entry{};
    std::snprintf(entry.serialNumber, sizeof entry.serialNumber, "4660");
    entry.connectionState = TD_STATE_OPEN;
    entry.vendorId = 0x04D8;
    entry.productId = 0xFE2B;
    entry.versionNumber = 0x0210;
    std::memset(entry.friendlyName, 'F', sizeof entry.friendlyName);  // full: unterminated
    std::snprintf(entry.deviceDescription, sizeof entry.deviceDescription, "HID-compliant device");
    // The text is ten units, nine for "Tallidor " and one for the accented letter. sizeof adds the
    // terminator, so 22 bytes are copied. The zero-unit case in the malformed frames relies on
    // this length of ten.
    const char16_t product[] = u"Tallidor \u00e9";
    std::memcpy(entry.productString, product, sizeof product);
    entry.deviceId = deviceId;
    return entry;
}

ReaderCall Call(uint32_t key, bool debug = false, bool monitor = false) {
    return {key, debug, monitor};
}

// A refused password is reported with EXPECT, since the ASSERT macros can't be used in a function
// that returns a value.
DeleteEepromRequest Erase(std::string_view password) {
    DeleteEepromRequest request;
    request.call = Call(3);
    EXPECT_TRUE(request.SetPassword(password));
    return request;
}

// Holds at least one request for each type that DecodeRequest knows. The round-trip test compares
// the two sets, so a new request type needs an entry here.
std::vector<Request> EveryRequest() {
    WriteEepromRequest eeprom{Call(1)};
    // Neighbouring bytes differ, so a shifted or swapped byte in the image shows up in the
    // comparison.
    for (size_t i = 0; i < eeprom.data.size(); ++i) eeprom.data[i] = static_cast<uint8_t>(i);
    // Optional parts appear both present and absent: remembered keys with and without a value, an
    // order with an empty text, and a key write with page size -3 and no data, which has to travel
    // unchanged.
    return {
        Hello{1, 7, 0xFFFF0000, 4242},
        PlainRequest{MessageType::Enumerate},
        PlainRequest{MessageType::Status},
        ReaderRequest{MessageType::Open, Call(1)},
        ReaderRequest{MessageType::Close, Call(1)},
        SimOrderRequest{SimOrder::Place, 0, "37"},
        SimOrderRequest{SimOrder::Unplug, 2, ""},
        KeyRequest{MessageType::QueryKey, Call(1, true, true), std::nullopt},
        KeyRequest{MessageType::KeyPageSize, Call(1), kKey},
        KeyRequest{MessageType::KeyPageCount, Call(1), kKey},
        ReadKeyPageRequest{Call(1, false, true), kKey, 5, 64},
        WriteKeyPagesRequest{Call(1), kKey, 2, 64, Bytes(64, 0xA5)},
        WriteKeyPagesRequest{Call(1), std::nullopt, 1, -3, {}},
        EventModeRequest{Call(1), true, true},
        ReaderRequest{MessageType::SetWatchOptions, Call(1, false, true)},
        ValueRequest{MessageType::SetLed, Call(1), TD_LED_RED},
        ValueRequest{MessageType::SetSettingMode, Call(1), 1},
        ReaderRequest{MessageType::DeactivateTimeout, Call(1)},
        ReaderRequest{MessageType::ReadFirmwareVersion, Call(1)},
        ReaderRequest{MessageType::ReadSerialNumber, Call(1)},
        ReaderRequest{MessageType::ReadEeprom, Call(1)},
        eeprom,
        Erase("tdsim-erase"),
        ReaderRequest{MessageType::ReadBootloaderVersion, Call(1)},
        ReaderRequest{MessageType::SetSoftwareUpdateFlag, Call(1)},
        ReaderRequest{MessageType::ResetReader, Call(1)},
        ProgramAddressRequest{Call(1), {0x40, 0x00, 0x00}},
        WriteProgramRequest{Call(1), {0x40, 0x01, 0x00}, 16, Bytes(16, 0x5A)},
        WriteProgramRequest{Call(1), {0, 0, 0}, 99, Bytes(kMaxWriteBytes, 1)},
        ReadProgramRequest{Call(1), {0x40, 0x00, 0x00}, 61},
    };
}

// One reader and two clients, the second without readers. The malformed-frame test depends on this
// shape: the second client's three numbers and its zero count take the last 14 bytes, so the byte
// before them is the first client's role set.
StatusReply Status() {
    return {TD_OK,
            "2.3.7",
            true,
            3,
            {{7, "sim:hid#1", "4660", TD_STATE_OPEN, 2, 11}},
            {{11, 100, 1000, {{7, kRoleOpen | kRoleWatching | kRoleHolder}}}, {12, 101, 1000, {}}}};
}

// The counterpart of EveryRequest for the other direction. It must cover each type that
// DecodeDaemonMessage knows, including frames that answer no request, such as KeyEvent and
// ReaderGone.
std::vector<DaemonMessage> EveryDaemonMessage() {
    return {
        Welcome{1, 0, 0, "2.3.7"},
        EnumerateReply{TD_OK, {{7, "sim:hid#1", Entry(1)}, {8, "/dev/hidraw3", Entry(2)}}},
        Status(),
        ResultReply{ReplyTo(MessageType::Open), TD_ERR_CANNOT_CONNECT},
        ResultReply{ReplyTo(MessageType::Close), TD_OK},
        ResultReply{ReplyTo(MessageType::SimOrder), TD_ERR_NOT_IMPLEMENTED},
        QueryKeyReply{TD_OK, kKey, kKey},
        KeyResultReply{ReplyTo(MessageType::KeyPageSize), 32, kKey},
        KeyResultReply{ReplyTo(MessageType::KeyPageCount), 16, std::nullopt},
        KeyPageReply{TD_OK, kKey, Bytes(32, 0x11)},
        KeyResultReply{ReplyTo(MessageType::WriteKeyPages), TD_ERR_BUSY, kKey},
        ResultReply{ReplyTo(MessageType::SetEventMode), TD_OK},
        ResultReply{ReplyTo(MessageType::SetWatchOptions), TD_OK},
        ResultReply{ReplyTo(MessageType::SetLed), TD_ERR_ILLEGAL_COLOR},
        ResultReply{ReplyTo(MessageType::SetSettingMode), TD_ERR_BUSY},
        ResultReply{ReplyTo(MessageType::DeactivateTimeout), TD_OK},
        TextReply{ReplyTo(MessageType::ReadFirmwareVersion), TD_OK, "TD-FW 2.10 "},
        TextReply{ReplyTo(MessageType::ReadSerialNumber), TD_OK, "4660"},
        BytesReply{ReplyTo(MessageType::ReadEeprom), TD_OK, Bytes(kEepromBytes, 0xEE)},
        ResultReply{ReplyTo(MessageType::WriteEeprom), TD_OK},
        ResultReply{ReplyTo(MessageType::DeleteEeprom), TD_ERR_WRONG_PASSWORD},
        TextReply{ReplyTo(MessageType::ReadBootloaderVersion), TD_OK, "1.0"},
        ResultReply{ReplyTo(MessageType::SetSoftwareUpdateFlag), TD_OK},
        ResultReply{ReplyTo(MessageType::ResetReader), TD_OK},
        ResultReply{ReplyTo(MessageType::DeleteProgramMemory), TD_OK},
        ResultReply{ReplyTo(MessageType::WriteProgramMemory), TD_ERR_WRITE},
        BytesReply{ReplyTo(MessageType::ReadProgramMemory), TD_ERR_READ, {}},
        Working{},
        MonitorReport{true, Bytes(65, 0x00)},
        KeyEvent{7, 1, kKey},
        WatchEnded{7, WatchEndReason::DaemonStopping},
        ReaderGone{7},
        Unsupported{0x0099},
    };
}

// Every frame that `bytes` holds, fed in pieces of `piece` bytes (0: at once).
struct Read {
    std::vector<Frame> frames;
    WireError error = WireError::None;
};
// The outer loop cuts the bytes into pieces as a socket might deliver them, and one FrameReader
// carries its state from piece to piece. Frames completed before a fault stay in the result next
// to the error.
Read ReadFrames(const Bytes& bytes, size_t maxLength, size_t piece = 0) {
    FrameReader reader(maxLength);
    Read result;
    std::span<const uint8_t> rest(bytes);
    while (!rest.empty()) {
        std::span<const uint8_t> input = piece == 0 ? rest : rest.first(std::min(piece, rest.size()));
        // A piece can hold the end of one frame and the start of the next, and Read stops at a
        // frame's end, so what it left is offered again. The loop ends only because each step
        // consumes something or fails.
        while (!input.empty()) {
            Frame frame;
            const FrameReader::Step step = reader.Read(input, frame);
            EXPECT_LE(step.consumed, input.size());
            input = input.subspan(step.consumed);
            // `rest` moves along with `input`, so once the piece is used up it points at the start
            // of the next one.
            rest = rest.subspan(step.consumed);
            if (step.status == FrameReader::Status::FrameReady) result.frames.push_back(std::move(frame));
            if (step.status == FrameReader::Status::Failed) {
                result.error = reader.error();
                return result;
            }
        }
    }
    // Input that stops inside a frame gives Truncated here; input that stops at a frame's end
    // gives None.
    result.error = reader.AtEnd();
    return result;
}

// Builds a frame by hand, without the encoder, so the tests can send what the encoder refuses to
// produce.
Bytes FrameBytes(uint16_t type, uint16_t flags, uint32_t id, const Bytes& payload) {
    Bytes out;
    auto put = [&out](uint32_t value, int bytes) {
        // The low byte goes first: type 0x8002 becomes the bytes 02 80.
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    // The length counts the header after it and the payload, but not its own four bytes. With the
    // type, flags and request ID following, the payload starts at byte 12.
    put(static_cast<uint32_t>(kHeaderBytes + payload.size()), 4);
    put(type, 2);
    put(flags, 2);
    put(id, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes Concatenated(const std::vector<Bytes>& frames) {
    Bytes all;
    for (const Bytes& frame : frames) all.insert(all.end(), frame.begin(), frame.end());
    return all;
}

// Round trips in both directions: byte by byte, then everything in one chunk.
template <class Message, class EncodeFn, class DecodeFn>
void ExpectRoundTrips(const std::vector<Message>& messages, size_t maxLength, EncodeFn encode, DecodeFn decode) {
    std::vector<Bytes> encoded;
    for (size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        // Numbering from 100 gives each message its own request ID, so a frame that is lost or out
        // of order shows in the checks below.
        const Bytes bytes = encode(static_cast<uint32_t>(100 + i), messages[i]);
        ASSERT_FALSE(bytes.empty());
        encoded.push_back(bytes);
        // Single bytes make the reader stop and resume at every position inside the frame.
        const Read read = ReadFrames(bytes, maxLength, 1);
        ASSERT_EQ(read.error, WireError::None);
        ASSERT_EQ(read.frames.size(), 1u);
        // Decoding takes the frame by non-const reference and may change it, as with the erase
        // password, so it works on a copy.
        Frame frame = read.frames[0];
        EXPECT_EQ(frame.requestId, 100 + i);
        Message decoded;
        ASSERT_EQ(decode(frame, decoded), WireError::None);
        EXPECT_TRUE(decoded == messages[i]);
        EXPECT_EQ(encode(static_cast<uint32_t>(100 + i), decoded), bytes);  // one encoding per message
    }
    // With all frames in one chunk, the reader has to find each boundary itself, and nothing of
    // one frame may leak into the next.
    const Read all = ReadFrames(Concatenated(encoded), maxLength);
    ASSERT_EQ(all.error, WireError::None);
    ASSERT_EQ(all.frames.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(all.frames[i].requestId, 100 + i);
}

// The types a decoder knows: those whose empty frame is not UnknownType.
template <class Message, class DecodeFn>
std::set<uint16_t> KnownTypes(DecodeFn decode) {
    std::set<uint16_t> types;
    // The counter is wider than the type on purpose: a uint16_t would wrap from 0xFFFF to 0 and
    // the loop would never end.
    for (uint32_t type = 0; type <= 0xFFFF; ++type) {
        Frame frame{static_cast<uint16_t>(type), 0, {}};
        Message message;
        // An empty payload is enough to tell the two apart: a known type may fail for its missing
        // fields, but only an unknown one gives UnknownType.
        if (decode(frame, message) != WireError::UnknownType) types.insert(static_cast<uint16_t>(type));
    }
    return types;
}

template <class Message>
std::set<uint16_t> TypesOf(const std::vector<Bytes>& frames) {
    std::set<uint16_t> types;
    // The type follows the four length bytes, low byte first: 04 80 at bytes 4 and 5 reads as
    // 0x8004. Each frame must therefore be a real one, not the empty result of a refused encoding.
    for (const Bytes& frame : frames) types.insert(static_cast<uint16_t>(frame[4] | frame[5] << 8));
    return types;
}

// These four wrappers give both directions the same call shape, so the templates above serve
// requests and daemon messages alike.
auto encodeRequest = [](uint32_t id, const Request& m) { return EncodeRequest(id, m); };
auto decodeRequest = [](Frame& f, Request& m) { return DecodeRequest(f, m); };
auto encodeDaemon = [](uint32_t id, const DaemonMessage& m) { return EncodeDaemonMessage(id, m); };
auto decodeDaemon = [](Frame& f, DaemonMessage& m) { return DecodeDaemonMessage(f, m); };

TEST(DaemonWireTest, EveryRequestSurvivesItsRoundTrip) {
    const std::vector<Request> requests = EveryRequest();
    ExpectRoundTrips(requests, kMaxRequestLength, encodeRequest, decodeRequest);
    // A failed ASSERT in the helper leaves only the helper, so the test has to stop itself before
    // it goes on with incomplete results.
    if (HasFatalFailure()) return;
    std::vector<Bytes> frames;
    for (const Request& request : requests) frames.push_back(EncodeRequest(1, request));
    // Equality works both ways: it fails for a type the decoder knows but the list lacks, and for
    // one in the list that the decoder rejects.
    EXPECT_EQ(TypesOf<Request>(frames), KnownTypes<Request>(decodeRequest));
    // Requests stay below 0x4000, which keeps them apart from the daemon's unprompted frames, such
    // as 0x4010, and from replies with the top bit set.
    for (uint16_t type : KnownTypes<Request>(decodeRequest)) EXPECT_LT(type, 0x4000);
}

TEST(DaemonWireTest, EveryReplyAndDaemonFrameSurvivesItsRoundTrip) {
    const std::vector<DaemonMessage> messages = EveryDaemonMessage();
    ExpectRoundTrips(messages, kMaxReplyLength, encodeDaemon, decodeDaemon);
    if (HasFatalFailure()) return;
    std::vector<Bytes> frames;
    for (const DaemonMessage& message : messages) frames.push_back(EncodeDaemonMessage(1, message));
    const std::set<uint16_t> known = KnownTypes<DaemonMessage>(decodeDaemon);
    EXPECT_EQ(TypesOf<DaemonMessage>(frames), known);
    // Every request has its reply, at its type with the top bit set.
    for (uint16_t type : KnownTypes<Request>(decodeRequest)) EXPECT_TRUE(known.count(type | kReplyBit)) << type;
}

TEST(DaemonWireTest, AStructureEncodesOnlyTheTypesItCarries) {
    // The encoder's refusal is an empty byte vector. Each structure here is paired with a type
    // whose frame has other fields: Open, for example, carries a reader call that PlainRequest has
    // no room for.
    EXPECT_TRUE(EncodeRequest(1, PlainRequest{MessageType::Open}).empty());
    EXPECT_TRUE(EncodeRequest(1, ReaderRequest{MessageType::SetLed, Call(1)}).empty());
    EXPECT_TRUE(EncodeDaemonMessage(1, ResultReply{ReplyTo(MessageType::QueryKey), TD_OK}).empty());
    EXPECT_TRUE(EncodeDaemonMessage(1, TextReply{ReplyTo(MessageType::ReadEeprom), TD_OK, ""}).empty());
}

TEST(DaemonWireTest, MalformedFramesGiveTheirErrors) {
    // Serves as the well-formed base for several cases. Its payload is five bytes: the reader key
    // at 12 to 15 and the call options at 16.
    const Bytes open = EncodeRequest(5, ReaderRequest{MessageType::Open, Call(9)});
    auto patched = [](Bytes bytes, size_t at, uint8_t value) {
        bytes.at(at) = value;
        return bytes;
    };
    // The length goes down together with the payload, so the frame reader still sees a whole frame
    // and the fault surfaces in the decoder. Changing the low byte alone suffices, as the length
    // here is 13 and becomes 12.
    auto dropLast = [](Bytes bytes) {
        bytes.pop_back();
        bytes[0] = static_cast<uint8_t>(bytes[0] - 1);
        return bytes;
    };
    // After the five-byte call come the remembered-key flag, the page, the size and a two-byte
    // data count. The patches below count on this: callAt + 10 is the size's low byte, and callAt
    // + 15 is the count's high byte, turning 32 into 0x8020.
    const Bytes keyPages = EncodeRequest(1, WriteKeyPagesRequest{Call(1), std::nullopt, 1, 32, Bytes(32, 1)});
    // The password's first character sits at callAt + 7, behind the five-byte call and a two-byte
    // text length.
    const Bytes erase = EncodeRequest(1, Erase("pw"));
    const Bytes status = EncodeDaemonMessage(1, Status());
    const size_t callAt = 12;  // the payload's first byte
    struct Case {
        const char* what;
        Bytes bytes;
        // Chooses both the length bound for the frame reader and the decoder that gets the frame.
        bool toDaemon;
        WireError expected;
    };
    // Each case carries a single fault, so the expected error doesn't depend on which check comes
    // first. Length, flag and stream faults come from the frame reader, the others from a decoder.
    // Bytes 6 and 7 of a frame are its flags.
    const Case cases[] = {
        {"length under the header", {7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, true, WireError::LengthTooShort},
        {"length over the request bound, refused before the payload", {0x00, 0x80, 0, 0}, true, WireError::TooLong},
        {"length over the reply bound", {0x96, 0xF6, 0, 0}, false, WireError::TooLong},
        {"a low flag bit", patched(open, 6, 1), true, WireError::BadFlags},
        {"the top flag bit", patched(open, 7, 0x80), false, WireError::BadFlags},
        {"a stream that ends inside a frame", Bytes(open.begin(), open.end() - 1), true, WireError::Truncated},
        {"a payload that ends inside a field", dropLast(open), true, WireError::Truncated},
        {"a payload longer than its fields", FrameBytes(0x0002, 0, 1, {0}), true, WireError::TrailingBytes},
        {"a text over its bound", FrameBytes(0x0027, 0, 1, {3, 0, 0, 0, 0, 0, 1}), true, WireError::BadTextLength},
        {"a zero byte in a text", patched(erase, callAt + 7, 0), true, WireError::BadText},
        // A record's field read after the fault: left empty, nothing copied.
        {"a key status over its bound", FrameBytes(0x4010, 0, 0, {7, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 12, 0}), false,
         WireError::BadTextLength},
        {"a byte count over its bound", patched(keyPages, callAt + 5 + 1 + 8 + 1, 0x80), true,
         WireError::CountOverBound},
        {"bytes that are not the size's", patched(keyPages, callAt + 5 + 1 + 4, 33), true, WireError::BadValue},
        {"an unknown call option", patched(open, callAt + 4, 0x04), true, WireError::BadValue},
        {"a remembered-key flag of 2", patched(keyPages, callAt + 5, 2), true, WireError::BadValue},
        {"an unknown simulator order", FrameBytes(0x0006, 0, 1, {5, 0, 0, 0, 0, 0, 0}), true, WireError::BadValue},
        {"an unknown watch end", FrameBytes(0x4011, 0, 0, {7, 0, 0, 0, 0}), false, WireError::BadValue},
        {"a monitor direction of 2", FrameBytes(0x4002, 0, 1, {2, 0, 0}), false, WireError::BadValue},
        {"an unknown role", patched(status, status.size() - 15, 0x08), false, WireError::BadValue},
        {"a reader count over its bound", FrameBytes(0x8002, 0, 1, {0, 0, 0, 0, 33, 0}), false,
         WireError::CountOverBound},
        {"a zero unit in the product string",
         [] {
             Bytes bytes = EncodeDaemonMessage(1, EnumerateReply{TD_OK, {{7, "p", Entry(1)}}});
             // With one reader in the reply, its record ends the frame. The offset is therefore 4
             // + 20 = 24 bytes from the end, where the ten-unit text begins.
             const size_t firstUnit = bytes.size() - 4 - 2 * 10;  // "Tallidor \u00e9", then the device ID
             // A unit is zero only if both of its bytes are, so both are cleared. The text's
             // length still says ten, which puts the zero inside the text.
             bytes[firstUnit] = 0;
             bytes[firstUnit + 1] = 0;
             return bytes;
         }(),
         false, WireError::BadText},
        {"a type the daemon does not know", FrameBytes(0x0007, 0, 1, {}), true, WireError::UnknownType},
        {"a reply sent to the daemon", FrameBytes(0x8004, 0, 1, {0, 0, 0, 0}), true, WireError::UnknownType},
        {"a request sent to the client", FrameBytes(0x0004, 0, 1, {0, 0, 0, 0, 0}), false, WireError::UnknownType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Read read = ReadFrames(c.bytes, c.toDaemon ? kMaxRequestLength : kMaxReplyLength);
        WireError error = read.error;
        // The frame is copied because the decoders may change it, while `read` is const.
        for (Frame frame : read.frames) {
            // The first error counts: a fault found by the frame reader is kept, and no later
            // frame may replace it.
            if (error != WireError::None) break;
            if (c.toDaemon) {
                Request request;
                error = DecodeRequest(frame, request);
            } else {
                DaemonMessage message;
                error = DecodeDaemonMessage(frame, message);
            }
        }
        // Comparing names instead of enum values makes a failure readable in the test output.
        EXPECT_EQ(WireErrorName(error), WireErrorName(c.expected));
    }
}

TEST(DaemonWireTest, TheReaderSplitsChunksAtFrameEndsAndStopsAtAFault) {
    const Bytes a = EncodeRequest(1, PlainRequest{MessageType::Status});
    const Bytes b = EncodeRequest(2, KeyRequest{MessageType::QueryKey, Call(1), kKey});
    // Two whole frames and the first six bytes of a third: its four length bytes and its two type
    // bytes.
    Bytes chunk = Concatenated({a, b, Bytes(b.begin(), b.begin() + 6)});
    FrameReader reader(kMaxRequestLength);
    Frame frame;
    FrameReader::Step step = reader.Read(chunk, frame);
    EXPECT_EQ(step.status, FrameReader::Status::FrameReady);
    // The reader takes only the first frame from the chunk. The caller passes the remainder again,
    // starting at the consumed count.
    EXPECT_EQ(step.consumed, a.size());
    step = reader.Read(std::span<const uint8_t>(chunk).subspan(a.size()), frame);
    EXPECT_EQ(step.status, FrameReader::Status::FrameReady);
    EXPECT_EQ(frame.requestId, 2u);
    step = reader.Read(std::span<const uint8_t>(chunk).subspan(a.size() + b.size()), frame);
    EXPECT_EQ(step.status, FrameReader::Status::NeedMore);
    // An unfinished frame is consumed completely and kept inside the reader, so the next call must
    // pass only new bytes.
    EXPECT_EQ(step.consumed, 6u);
    EXPECT_EQ(reader.AtEnd(), WireError::Truncated);
    // The length and the type are in; a flag bit set next fails the stream for good.
    const Bytes badFlags = {1, 0, 0};
    // A single byte, the low half of the flags, is enough to fail; the reader doesn't wait for the
    // field to be complete.
    step = reader.Read(std::span<const uint8_t>(badFlags).first(1), frame);
    EXPECT_EQ(step.status, FrameReader::Status::Failed);
    // `b` is a well-formed frame, yet it fails too. After a fault the position in the stream is
    // lost, so a reader stays failed and a new one is needed.
    EXPECT_EQ(reader.Read(b, frame).status, FrameReader::Status::Failed);
}

// Each bound of the format: a message at it goes through, one past it is
// not encoded, and the same bytes sent anyway are refused.
TEST(DaemonWireTest, EveryLengthHasItsBound) {
    struct Case {
        const char* what;
        // `extra` is added to the bound: 0 builds the largest message allowed, 1 the smallest one
        // that is too long.
        std::function<DaemonMessage(size_t extra)> make;
    };
    auto text = [](size_t length) { return std::string(length, 'x'); };
    const Case replies[] = {
        {"daemon version",
         [&](size_t e) {
             return DaemonMessage(Welcome{1, 0, 0, text(kMaxVersionTextBytes + e)});
         }},
        {"firmware version",
         [&](size_t e) {
             return DaemonMessage(
                 TextReply{ReplyTo(MessageType::ReadFirmwareVersion), 0, text(kFirmwareVersionChars + e)});
         }},
        {"serial number",
         [&](size_t e) {
             return DaemonMessage(TextReply{ReplyTo(MessageType::ReadSerialNumber), 0, text(kSerialTextBytes + e)});
         }},
        {"bootloader version",
         [&](size_t e) {
             return DaemonMessage(
                 TextReply{ReplyTo(MessageType::ReadBootloaderVersion), 0, text(kBootloaderVersionChars + e)});
         }},
        {"EEPROM image",
         [&](size_t e) {
             return DaemonMessage(BytesReply{ReplyTo(MessageType::ReadEeprom), 0, Bytes(kEepromBytes + e)});
         }},
        {"program memory read",
         [&](size_t e) {
             return DaemonMessage(
                 BytesReply{ReplyTo(MessageType::ReadProgramMemory), 0, Bytes(kMaxProgramReadBytes + e)});
         }},
        {"key page",
         [&](size_t e) {
             return DaemonMessage(KeyPageReply{0, kKey, Bytes(kMaxPageBytes + e)});
         }},
        {"monitor report",
         [&](size_t e) {
             return DaemonMessage(MonitorReport{false, Bytes(kMaxMonitorReportBytes + e)});
         }},
        {"device path",
         [&](size_t e) {
             return DaemonMessage(EnumerateReply{0, {{1, text(kMaxDevicePathBytes + e), Entry(1)}}});
         }},
        {"readers",
         [&](size_t e) {
             return DaemonMessage(EnumerateReply{0, std::vector<ReaderEntry>(kMaxReaders + e)});
         }},
        {"status clients",
         [&](size_t e) {
             StatusReply status;
             status.clients.resize(kMaxClients + e);
             return DaemonMessage(status);
         }},
        {"a client's readers",
         [&](size_t e) {
             StatusReply status;
             status.clients.push_back({1, 2, 3, std::vector<ClientReader>(kMaxReaders + e)});
             return DaemonMessage(status);
         }},
    };
    for (const Case& c : replies) {
        SCOPED_TRACE(c.what);
        const Bytes atBound = EncodeDaemonMessage(1, c.make(0));
        const Read read = ReadFrames(atBound, kMaxReplyLength);
        // Checked fatally because frames[0] is read next, and a refused encoding would leave no
        // frames at all.
        ASSERT_EQ(read.frames.size(), 1u);
        DaemonMessage decoded;
        EXPECT_EQ(DecodeDaemonMessage(read.frames[0], decoded), WireError::None);
        // One past the bound, the encoder refuses the whole message with an empty result instead
        // of shortening the text or list.
        EXPECT_TRUE(EncodeDaemonMessage(1, c.make(1)).empty());
    }

    // The records' texts, each at its bound (the names fill their fields).
    KeyIdentity full{};
    // Filling the record with letters leaves no terminator anywhere. The presence value is
    // overwritten by this too and has to be set again afterwards.
    std::memset(&full, 'k', sizeof full);
    full.keyPresent = 1;
    // A terminator in each text's last place leaves the longest allowed texts: 11, 12, 2 and 2
    // characters.
    full.status[11] = full.id[12] = full.familyCode[2] = full.crc[2] = 0;
    DeviceListEntry entry{};
    // The friendly name and the device description stay full and unterminated, which the format
    // allows. The serial number, the reserved text and the product string must end with a zero, so
    // theirs are put back below.
    std::memset(&entry, 'e', sizeof entry);
    entry.serialNumber[kSerialTextBytes] = entry.reservedText[kReservedTextBytes] = 0;
    for (auto& unit : entry.productString) unit = u'\u00e9';
    entry.productString[kProductStringUnits] = 0;
    const DaemonMessage fullRecords = EnumerateReply{0, {{1, "p", entry}}};
    const Read read = ReadFrames(EncodeDaemonMessage(1, fullRecords), kMaxReplyLength);
    ASSERT_EQ(read.frames.size(), 1u);
    DaemonMessage decoded;
    ASSERT_EQ(DecodeDaemonMessage(read.frames[0], decoded), WireError::None);
    EXPECT_TRUE(decoded == fullRecords);
    EXPECT_FALSE(EncodeDaemonMessage(1, KeyEvent{1, 1, full}).empty());
    full.crc[2] = 'k';  // unterminated: over its bound
    EXPECT_TRUE(EncodeDaemonMessage(1, KeyEvent{1, 1, full}).empty());
    // With its terminator overwritten, the product string runs one unit past its bound, and the
    // whole reply is refused because of that one record.
    entry.productString[kProductStringUnits] = u'x';
    EXPECT_TRUE(EncodeDaemonMessage(1, EnumerateReply{0, {{1, "p", entry}}}).empty());

    // The requests' own bounds.
    DeleteEepromRequest erase;
    EXPECT_TRUE(erase.SetPassword(text(kMaxPasswordBytes)));
    EXPECT_FALSE(EncodeRequest(1, erase).empty());
    EXPECT_FALSE(erase.SetPassword(text(kMaxPasswordBytes + 1)));
    // A refused password leaves the request empty. The longest allowed one set just before is
    // gone, so it can't be sent by mistake.
    EXPECT_EQ(erase.Password(), "");
    // The bound applies to the data and not to the size field: a size one too large still encodes
    // with kMaxKeyDataBytes bytes, but not with one byte more.
    const int32_t overKey = static_cast<int32_t>(kMaxKeyDataBytes) + 1;
    EXPECT_FALSE(EncodeRequest(1, WriteKeyPagesRequest{Call(1), {}, 1, overKey, Bytes(kMaxKeyDataBytes)}).empty());
    EXPECT_TRUE(EncodeRequest(1, WriteKeyPagesRequest{Call(1), {}, 1, overKey, Bytes(kMaxKeyDataBytes + 1)}).empty());
    // A size of 16 with only 15 bytes is refused, although both are well within bounds.
    EXPECT_TRUE(EncodeRequest(1, WriteProgramRequest{Call(1), {}, 16, Bytes(15)}).empty());
    // Three characters are one too many for this text; the two of "37" in EveryRequest go through.
    EXPECT_TRUE(EncodeRequest(1, SimOrderRequest{SimOrder::Place, 0, "123"}).empty());
}

// The largest frames are as long as the bounds the readers keep, exactly.
TEST(DaemonWireTest, TheLargestFramesFillTheFrameBounds) {
    // Each text has its full length of 11, 12, 2 and 2 characters, because a shorter one would
    // leave the frame below its bound.
    const KeyIdentity key = Identity(1, "KEY_PRESENT", "0123456789AB", "37", "C9");
    const Bytes request = EncodeRequest(
        1, WriteKeyPagesRequest{Call(1), key, 511, static_cast<int32_t>(kMaxKeyDataBytes), Bytes(kMaxKeyDataBytes)});
    // The bound is compared with the length field's value, which leaves out the field itself, so
    // its bytes are added here.
    EXPECT_EQ(request.size(), kLengthFieldBytes + kMaxRequestLength);
    EXPECT_EQ(ReadFrames(request, kMaxRequestLength).frames.size(), 1u);
    // Lowering the reader's bound by one refuses the same frame, which shows that the limit is
    // exact and inclusive.
    EXPECT_EQ(ReadFrames(request, kMaxRequestLength - 1).error, WireError::TooLong);

    DeviceListEntry entry{};
    std::memset(&entry, 'e', sizeof entry);
    entry.serialNumber[kSerialTextBytes] = entry.reservedText[kReservedTextBytes] = 0;
    for (auto& unit : entry.productString) unit = u'e';
    entry.productString[kProductStringUnits] = 0;
    const std::string path(kMaxDevicePathBytes, 'p');
    // Each reader has the longest path and a full record, so the reply is as long as an
    // enumeration can be.
    const Bytes enumerate =
        EncodeDaemonMessage(1, EnumerateReply{0, std::vector<ReaderEntry>(kMaxReaders, {1, path, entry})});
    // Enumeration has a bound of its own, since the largest reply of all is the status built
    // below.
    EXPECT_EQ(enumerate.size(), kLengthFieldBytes + kMaxEnumerateLength);

    StatusReply status{0, std::string(kMaxVersionTextBytes, 'v'), true, 256, {}, {}};
    status.readers.assign(kMaxReaders, {1, path, std::string(kSerialTextBytes, 's'), 2, 3, 4});
    // The maximum number of clients, each with the maximum number of readers, makes this list the
    // product of both limits. Raising either one therefore lengthens the largest frame.
    status.clients.assign(kMaxClients, {1, 2, 3, std::vector<ClientReader>(kMaxReaders, {1, kRoleOpen})});
    const Bytes largest = EncodeDaemonMessage(1, status);
    // kMaxReplyLength has to equal this size exactly. A smaller value would make clients refuse a
    // full status, and a larger one would let the reader accept frames longer than any message.
    EXPECT_EQ(largest.size(), kLengthFieldBytes + kMaxReplyLength);
    const Read read = ReadFrames(largest, kMaxReplyLength);
    ASSERT_EQ(read.frames.size(), 1u);
    DaemonMessage decoded;
    ASSERT_EQ(DecodeDaemonMessage(read.frames[0], decoded), WireError::None);
    EXPECT_TRUE(decoded == DaemonMessage(status));
}

TEST(DaemonWireTest, TheDaemonsDecoderWipesTheErasePassword) {
    // Not const, because decoding has to be able to overwrite the frame's payload.
    Read read = ReadFrames(EncodeRequest(1, Erase("secret-pw")), kMaxRequestLength);
    ASSERT_EQ(read.frames.size(), 1u);
    Frame& frame = read.frames[0];
    Request request;
    ASSERT_EQ(DecodeRequest(frame, request), WireError::None);
    // The request has its own copy of the password, so it stays usable after the frame is wiped.
    EXPECT_EQ(std::get<DeleteEepromRequest>(request).Password(), "secret-pw");
    // The whole payload is zero, not only the password's bytes. The comparison takes its length
    // from the payload, so it checks the content and not the size.
    EXPECT_EQ(frame.payload, Bytes(frame.payload.size(), 0));
}

}  // namespace
