/*
 * Turns messages into length-prefixed little-endian frames and back. To encode, a table of kinds
 * gives the variant alternative and bound for a message type, and an overload of Put writes the
 * fields through a Writer; decoding mirrors this with Get and a Cursor. On the receiving side
 * FrameReader first cuts the byte stream into frames, which the Decode functions then interpret.
 * Faults stick in Writer and Cursor, so the field code runs straight on and the outcome is judged
 * once, in Finish. Each Put and its Get must handle the same fields in the same order.
 */
#include "protocol/daemon_wire.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

#include "support/wipe.h"

// Texts count up to their terminator, so different leftovers behind it do not make two identities
// unequal.
bool operator==(const KeyIdentity& a, const KeyIdentity& b) {
    // The fields are arrays taken by reference, so sizeof gives the whole field and strncmp stays
    // inside it even when the terminator is missing.
    auto same = [](const auto& x, const auto& y) { return strncmp(x, y, sizeof x) == 0; };
    return a.keyPresent == b.keyPresent && same(a.status, b.status) && same(a.id, b.id) &&
           same(a.familyCode, b.familyCode) && same(a.crc, b.crc);
}

bool operator==(const DeviceListEntry& a, const DeviceListEntry& b) {
    auto same = [](const auto& x, const auto& y) { return strncmp(x, y, sizeof x) == 0; };
    const auto* aUnits = a.productString;
    const auto* bUnits = b.productString;
    const size_t units = std::size(a.productString);
    // The length is the position of the first zero unit, or the whole array when there is none.
    const size_t aLength = std::find(aUnits, aUnits + units, 0) - aUnits;
    const size_t bLength = std::find(bUnits, bUnits + units, 0) - bUnits;
    // The two lengths are compared before std::equal runs, so it reads no further in b's product
    // string than b's own text.
    return same(a.serialNumber, b.serialNumber) && a.connectionState == b.connectionState && a.reserved == b.reserved &&
           same(a.reservedText, b.reservedText) && a.vendorId == b.vendorId && a.productId == b.productId &&
           a.versionNumber == b.versionNumber && same(a.friendlyName, b.friendlyName) &&
           same(a.deviceDescription, b.deviceDescription) && aLength == bLength &&
           std::equal(aUnits, aUnits + aLength, bUnits) && a.deviceId == b.deviceId;
}

namespace td::wire {

namespace {

using Bytes = std::vector<uint8_t>;

// The alternative's index of `T` in `Variant`.
template <class T, class Variant>
struct IndexIn;
// Finds the position at compile time by comparing T with each type of the variant: the second of
// three types gives the matches false, true, false and so the value 1.
template <class T, class... Types>
struct IndexIn<T, std::variant<Types...>> {
    static constexpr size_t value = [] {
        constexpr bool matches[] = {std::is_same_v<T, Types>...};
        for (size_t i = 0; i < sizeof...(Types); ++i) {
            if (matches[i]) return i;
        }
        // A type that is not in the variant gives the number of types, which is no valid index.
        return sizeof...(Types);
    }();
};
template <class T>
constexpr size_t kRequestIndex = IndexIn<T, Request>::value;
template <class T>
constexpr size_t kDaemonIndex = IndexIn<T, DaemonMessage>::value;

// Every message type: which structure carries it and the bound of its one
// bounded text or byte array (0 where the structure has its own bounds).
struct MessageKind {
    MessageType type;
    // The index within Request or DaemonMessage, depending on the table. Encode checks the message
    // against it and Decode creates the alternative it names.
    size_t alternative;
    size_t bound;
};

// Several types share one structure, which then names its type in a member of its own. A type
// without a row here can be neither encoded (the result is empty) nor decoded (UnknownType).
constexpr MessageKind kRequestKinds[] = {
    {MessageType::Hello, kRequestIndex<Hello>, 0},
    {MessageType::Enumerate, kRequestIndex<PlainRequest>, 0},
    {MessageType::Status, kRequestIndex<PlainRequest>, 0},
    {MessageType::Open, kRequestIndex<ReaderRequest>, 0},
    {MessageType::Close, kRequestIndex<ReaderRequest>, 0},
    {MessageType::SimOrder, kRequestIndex<SimOrderRequest>, 0},
    {MessageType::QueryKey, kRequestIndex<KeyRequest>, 0},
    {MessageType::KeyPageSize, kRequestIndex<KeyRequest>, 0},
    {MessageType::KeyPageCount, kRequestIndex<KeyRequest>, 0},
    {MessageType::ReadKeyPage, kRequestIndex<ReadKeyPageRequest>, 0},
    {MessageType::WriteKeyPages, kRequestIndex<WriteKeyPagesRequest>, kMaxKeyDataBytes},
    {MessageType::SetEventMode, kRequestIndex<EventModeRequest>, 0},
    {MessageType::SetWatchOptions, kRequestIndex<ReaderRequest>, 0},
    {MessageType::SetLed, kRequestIndex<ValueRequest>, 0},
    {MessageType::SetSettingMode, kRequestIndex<ValueRequest>, 0},
    {MessageType::DeactivateTimeout, kRequestIndex<ReaderRequest>, 0},
    {MessageType::ReadFirmwareVersion, kRequestIndex<ReaderRequest>, 0},
    {MessageType::ReadSerialNumber, kRequestIndex<ReaderRequest>, 0},
    {MessageType::ReadEeprom, kRequestIndex<ReaderRequest>, 0},
    {MessageType::WriteEeprom, kRequestIndex<WriteEepromRequest>, 0},
    {MessageType::DeleteEeprom, kRequestIndex<DeleteEepromRequest>, kMaxPasswordBytes},
    {MessageType::ReadBootloaderVersion, kRequestIndex<ReaderRequest>, 0},
    {MessageType::SetSoftwareUpdateFlag, kRequestIndex<ReaderRequest>, 0},
    {MessageType::ResetReader, kRequestIndex<ReaderRequest>, 0},
    {MessageType::DeleteProgramMemory, kRequestIndex<ProgramAddressRequest>, 0},
    {MessageType::WriteProgramMemory, kRequestIndex<WriteProgramRequest>, kMaxWriteBytes},
    {MessageType::ReadProgramMemory, kRequestIndex<ReadProgramRequest>, 0},
};

// TextReply and BytesReply serve several types with different limits, which is why the bound
// belongs to the row and not to the structure.
constexpr MessageKind kDaemonKinds[] = {
    {ReplyTo(MessageType::Hello), kDaemonIndex<Welcome>, kMaxVersionTextBytes},
    {ReplyTo(MessageType::Enumerate), kDaemonIndex<EnumerateReply>, 0},
    {ReplyTo(MessageType::Status), kDaemonIndex<StatusReply>, 0},
    {ReplyTo(MessageType::Open), kDaemonIndex<ResultReply>, 0},
    {ReplyTo(MessageType::Close), kDaemonIndex<ResultReply>, 0},
    {ReplyTo(MessageType::SimOrder), kDaemonIndex<ResultReply>, 0},
    {ReplyTo(MessageType::QueryKey), kDaemonIndex<QueryKeyReply>, 0},
    {ReplyTo(MessageType::KeyPageSize), kDaemonIndex<KeyResultReply>, 0},
    {ReplyTo(MessageType::KeyPageCount), kDaemonIndex<KeyResultReply>, 0},
    {ReplyTo(MessageType::ReadKeyPage), kDaemonIndex<KeyPageReply>, kMaxPageBytes},
    {ReplyTo(MessageType::WriteKeyPages), kDaemonIndex<KeyResultReply>, 0},
    {ReplyTo(MessageType::SetEventMode), kDaemonIndex<ResultReply>, 0},
    {ReplyTo(MessageType::SetWatchOptions), kDaemonIndex<ResultReply>, 0},
    {ReplyTo(MessageType::SetLed), kDaemonIndex<ResultReply>, 0},
    {ReplyTo(MessageType::SetSettingMode), kDaemonIndex<ResultReply>, 0},
    {ReplyTo(MessageType::DeactivateTimeout), kDaemonIndex<ResultReply>, 0},
    {ReplyTo(MessageType::ReadFirmwareVersion), kDaemonIndex<TextReply>, kFirmwareVersionChars},
    {ReplyTo(MessageType::ReadSerialNumber), kDaemonIndex<TextReply>, kSerialTextBytes},
    {ReplyTo(MessageType::ReadEeprom), kDaemonIndex<BytesReply>, kEepromBytes},
    {ReplyTo(MessageType::WriteEeprom), kDaemonIndex<ResultReply>, 0},
    {ReplyTo(MessageType::DeleteEeprom), kDaemonIndex<ResultReply>, 0},
    {ReplyTo(MessageType::ReadBootloaderVersion), kDaemonIndex<TextReply>, kBootloaderVersionChars},
    {ReplyTo(MessageType::SetSoftwareUpdateFlag), kDaemonIndex<ResultReply>, 0},
    {ReplyTo(MessageType::ResetReader), kDaemonIndex<ResultReply>, 0},
    {ReplyTo(MessageType::DeleteProgramMemory), kDaemonIndex<ResultReply>, 0},
    {ReplyTo(MessageType::WriteProgramMemory), kDaemonIndex<ResultReply>, 0},
    {ReplyTo(MessageType::ReadProgramMemory), kDaemonIndex<BytesReply>, kMaxProgramReadBytes},
    {MessageType::Working, kDaemonIndex<Working>, 0},
    {MessageType::Monitor, kDaemonIndex<MonitorReport>, kMaxMonitorReportBytes},
    {MessageType::KeyEvent, kDaemonIndex<KeyEvent>, 0},
    {MessageType::WatchEnded, kDaemonIndex<WatchEnded>, 0},
    {MessageType::ReaderGone, kDaemonIndex<ReaderGone>, 0},
    {MessageType::Unsupported, kDaemonIndex<Unsupported>, 0},
};

// Compares plain numbers because the type of a received frame may match no enumerator. The pointer
// returned leads into the constant table, so it stays valid.
template <size_t N>
const MessageKind* FindKind(const MessageKind (&kinds)[N], uint16_t type) {
    for (const MessageKind& kind : kinds) {
        if (static_cast<uint16_t>(kind.type) == type) return &kind;
    }
    return nullptr;
}

// The type of a structure that carries one type only; the others name theirs.
template <class T>
constexpr MessageType kTypeOf = MessageType::Unsupported;
// A structure with neither a `type` member nor a specialisation falls back to Unsupported; Encode
// then finds no row, or one for another alternative, and returns an empty frame.
template <>
constexpr MessageType kTypeOf<Hello> = MessageType::Hello;
template <>
constexpr MessageType kTypeOf<ReadKeyPageRequest> = MessageType::ReadKeyPage;
template <>
constexpr MessageType kTypeOf<WriteKeyPagesRequest> = MessageType::WriteKeyPages;
template <>
constexpr MessageType kTypeOf<EventModeRequest> = MessageType::SetEventMode;
template <>
constexpr MessageType kTypeOf<WriteEepromRequest> = MessageType::WriteEeprom;
template <>
constexpr MessageType kTypeOf<DeleteEepromRequest> = MessageType::DeleteEeprom;
template <>
constexpr MessageType kTypeOf<ProgramAddressRequest> = MessageType::DeleteProgramMemory;
template <>
constexpr MessageType kTypeOf<WriteProgramRequest> = MessageType::WriteProgramMemory;
template <>
constexpr MessageType kTypeOf<ReadProgramRequest> = MessageType::ReadProgramMemory;
template <>
constexpr MessageType kTypeOf<SimOrderRequest> = MessageType::SimOrder;
template <>
constexpr MessageType kTypeOf<Welcome> = ReplyTo(MessageType::Hello);
template <>
constexpr MessageType kTypeOf<QueryKeyReply> = ReplyTo(MessageType::QueryKey);
template <>
constexpr MessageType kTypeOf<KeyPageReply> = ReplyTo(MessageType::ReadKeyPage);
template <>
constexpr MessageType kTypeOf<EnumerateReply> = ReplyTo(MessageType::Enumerate);
template <>
constexpr MessageType kTypeOf<StatusReply> = ReplyTo(MessageType::Status);
template <>
constexpr MessageType kTypeOf<Working> = MessageType::Working;
template <>
constexpr MessageType kTypeOf<MonitorReport> = MessageType::Monitor;
template <>
constexpr MessageType kTypeOf<KeyEvent> = MessageType::KeyEvent;
template <>
constexpr MessageType kTypeOf<WatchEnded> = MessageType::WatchEnded;
template <>
constexpr MessageType kTypeOf<ReaderGone> = MessageType::ReaderGone;
template <>
constexpr MessageType kTypeOf<Unsupported> = MessageType::Unsupported;

template <class T>
MessageType TypeOf(const T& message) {
    // Decided at compile time: a structure with a `type` member speaks for itself, any other is
    // looked up in kTypeOf.
    if constexpr (requires { message.type; }) {
        return message.type;
    } else {
        return kTypeOf<T>;
    }
}

// Writes little-endian fields after the frame's header and fills its length
// in at the end; a field over its bound spoils the whole frame.
class Writer {
  public:
    // Lays out the header: bytes 0-3 length, 4-5 type, 6-7 flags (zero), 8-11 request ID.
    // FrameReader reads the same offsets, so the two must change together.
    Writer(MessageType type, uint32_t requestId, size_t reserve) {
        out_.reserve(kLengthFieldBytes + kHeaderBytes + reserve);
        // A placeholder; the length is known only in Finish.
        U32(0);
        U16(static_cast<uint16_t>(type));
        U16(0);
        U32(requestId);
    }
    void U8(uint8_t value) { out_.push_back(value); }
    // Low byte first: 0x1234 goes out as 34 12.
    void U16(uint16_t value) {
        for (int shift = 0; shift < 16; shift += 8) out_.push_back(static_cast<uint8_t>(value >> shift));
    }
    void U32(uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<uint8_t>(value >> shift));
    }
    void I32(int32_t value) { U32(static_cast<uint32_t>(value)); }
    void Flag(bool value) { U8(value ? 1 : 0); }
    // Returns whether the items may follow. Because it reports the sticky state, an earlier fault
    // stops them too, even if this count is within its bound.
    bool Count(size_t count, size_t bound) {
        if (count > bound) failed_ = true;
        // The clamp only keeps the cast in range; a count over its bound has already spoiled the
        // frame.
        U16(static_cast<uint16_t>(std::min<size_t>(count, UINT16_MAX)));
        return !failed_;
    }
    void Raw(const uint8_t* data, size_t size) { out_.insert(out_.end(), data, data + size); }
    void Text(std::string_view text, size_t bound) {
        // Refused here because Cursor::Text rejects a zero byte at the other end.
        if (std::find(text.begin(), text.end(), '\0') != text.end()) failed_ = true;
        if (Count(text.size(), bound)) Raw(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    // A record's text field: up to its terminator, the whole field when unterminated.
    template <size_t N>
    void Field(const char (&field)[N], size_t bound) {
        // An unterminated field is N characters long, so with a bound of N - 1 it spoils the frame
        // instead of being cut.
        Text(std::string_view(field, std::find(field, field + N, '\0') - field), bound);
    }
    void ByteArray(const Bytes& bytes, size_t bound) {
        if (Count(bytes.size(), bound)) Raw(bytes.data(), bytes.size());
    }
    void Fail() { failed_ = true; }

    Bytes Finish() {
        // An empty result stands for failure; a good frame has at least its header.
        if (failed_) return {};
        // The length field does not count itself: a 5-byte payload makes 17 bytes in all and a
        // length of 13.
        const auto length = static_cast<uint32_t>(out_.size() - kLengthFieldBytes);
        for (size_t i = 0; i < kLengthFieldBytes; ++i) out_[i] = static_cast<uint8_t>(length >> (8 * i));
        // Hands over the buffer itself without copying it, which leaves the Writer spent: Finish
        // is called once, as the last step.
        return std::move(out_);
    }

  private:
    Bytes out_;
    bool failed_ = false;
};

// Reads fields from a payload; the first fault sticks and every later read
// gives zeros.
class Cursor {
  public:
    // Keeps a view, not a copy: the payload must outlive the Cursor and each text it returns.
    explicit Cursor(std::span<const uint8_t> payload) : payload_(payload) {}

    uint8_t U8() {
        const uint8_t* bytes = Take(1);
        return bytes != nullptr ? bytes[0] : 0;
    }
    uint16_t U16() {
        const uint8_t* bytes = Take(2);
        return bytes != nullptr ? static_cast<uint16_t>(bytes[0] | bytes[1] << 8) : 0;
    }
    uint32_t U32() {
        const uint8_t* bytes = Take(4);
        if (bytes == nullptr) return 0;
        // Each byte is widened first; as a plain int, a top byte of 0x80 or more would be shifted
        // into the sign bit.
        return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    bool Flag() {
        const uint8_t value = U8();
        // Only 0 and 1 are accepted, so a flag has a single valid encoding.
        if (value > 1) Fail(WireError::BadValue);
        return value == 1;
    }
    size_t Count(size_t bound) {
        const uint16_t count = U16();
        if (count > bound) Fail(WireError::CountOverBound);
        // Gives 0 after any fault, so callers can resize and loop by the result without checking:
        // a count of 500 against a bound of 64 allocates nothing.
        return ok() ? count : 0;
    }
    void Raw(uint8_t* into, size_t size) {
        // After a fault the target keeps its former contents.
        if (const uint8_t* bytes = Take(size)) std::memcpy(into, bytes, size);
    }
    // The text returned points into the payload, so whoever keeps it has to copy it. It is empty
    // after any fault.
    std::string_view Text(size_t bound) {
        const uint16_t length = U16();
        if (length > bound) Fail(WireError::BadTextLength);
        const uint8_t* bytes = ok() ? Take(length) : nullptr;
        if (bytes == nullptr) return {};
        const std::string_view text(reinterpret_cast<const char*>(bytes), length);
        if (text.find('\0') != std::string_view::npos) Fail(WireError::BadText);
        return ok() ? text : std::string_view();
    }
    // Into a record's field, zero-filled behind the text.
    template <size_t N>
    void Field(char (&field)[N], size_t bound) {
        const std::string_view text = Text(bound);
        std::fill_n(field, N, '\0');
        // The copy is not checked against N: the bound passed in must not exceed the field's size,
        // and must be smaller for the text to end in a zero.
        std::copy(text.begin(), text.end(), field);
    }
    void ByteArray(Bytes& bytes, size_t bound) {
        const size_t count = Count(bound);
        // On a fault `bytes` is left as it was; Decode passes in a newly made message, where it is
        // empty.
        if (const uint8_t* data = ok() ? Take(count) : nullptr) bytes.assign(data, data + count);
    }

    void Fail(WireError error) {
        // The first fault is kept, since later ones may merely follow from it.
        if (error_ == WireError::None) error_ = error;
    }
    bool ok() const { return error_ == WireError::None; }
    WireError Finish() {
        // A payload longer than its structure is a fault as well, so both ends must agree on the
        // exact layout.
        if (ok() && at_ != payload_.size()) Fail(WireError::TrailingBytes);
        return error_;
    }

  private:
    const uint8_t* Take(size_t size) {
        if (!ok()) return nullptr;
        // Compares with what is left instead of adding to at_, which could overflow for a large
        // size. With 10 bytes and at_ at 8, a request for 4 finds 2 left and fails. at_ never
        // passes the end, so the difference cannot wrap.
        if (payload_.size() - at_ < size) {
            Fail(WireError::Truncated);
            return nullptr;
        }
        const uint8_t* bytes = payload_.data() + at_;
        at_ += size;
        return bytes;
    }

    std::span<const uint8_t> payload_;
    size_t at_ = 0;
    WireError error_ = WireError::None;
};

// The items every structure is made of, both ways.
void Put(Writer& out, const ReaderCall& call) {
    out.U32(call.readerKey);
    // Both options share one byte, a bit each.
    out.U8(static_cast<uint8_t>((call.debugMode ? kCallDebugMode : 0) | (call.monitor ? kCallMonitor : 0)));
}
void Get(Cursor& in, ReaderCall& call) {
    call.readerKey = in.U32();
    const uint8_t options = in.U8();
    // Unknown bits are refused, not ignored, so a new option needs its bit added here before a
    // frame may carry it.
    if ((options & ~(kCallDebugMode | kCallMonitor)) != 0) in.Fail(WireError::BadValue);
    call.debugMode = (options & kCallDebugMode) != 0;
    call.monitor = (options & kCallMonitor) != 0;
}

void Put(Writer& out, const KeyIdentity& identity) {
    out.I32(identity.keyPresent);
    // One less than the field, so the receiver has room for the terminator.
    out.Field(identity.status, sizeof identity.status - 1);
    out.Field(identity.id, sizeof identity.id - 1);
    out.Field(identity.familyCode, kKeyFamilyBytes);
    out.Field(identity.crc, sizeof identity.crc - 1);
}
void Get(Cursor& in, KeyIdentity& identity) {
    // Clears whatever an earlier use left behind, so fields not reached after a fault are blank.
    identity = KeyIdentity{};
    identity.keyPresent = in.I32();
    in.Field(identity.status, sizeof identity.status - 1);
    in.Field(identity.id, sizeof identity.id - 1);
    in.Field(identity.familyCode, kKeyFamilyBytes);
    in.Field(identity.crc, sizeof identity.crc - 1);
}

void Put(Writer& out, const RememberedKey& remembered) {
    // One flag byte, followed by the identity only when there is one.
    out.Flag(remembered.has_value());
    if (remembered) Put(out, *remembered);
}
void Get(Cursor& in, RememberedKey& remembered) {
    remembered.reset();
    if (in.Flag()) Get(in, remembered.emplace());
}

void Put(Writer& out, const DeviceListEntry& entry) {
    out.Field(entry.serialNumber, kSerialTextBytes);
    out.I32(entry.connectionState);
    out.I32(entry.reserved);
    out.Field(entry.reservedText, kReservedTextBytes);
    out.I32(entry.vendorId);
    out.I32(entry.productId);
    out.I32(entry.versionNumber);
    out.Field(entry.friendlyName, kFriendlyNameBytes);
    out.Field(entry.deviceDescription, kDeviceDescriptionBytes);
    const auto* units = entry.productString;
    // Sent as a count of units without the terminator: "TD" becomes 02 00 54 00 44 00.
    const size_t count = std::find(units, units + std::size(entry.productString), 0) - units;
    if (out.Count(count, kProductStringUnits)) {
        for (size_t i = 0; i < count; ++i) out.U16(units[i]);
    }
    out.I32(entry.deviceId);
}
void Get(Cursor& in, DeviceListEntry& entry) {
    entry = DeviceListEntry{};
    in.Field(entry.serialNumber, kSerialTextBytes);
    entry.connectionState = in.I32();
    entry.reserved = in.I32();
    in.Field(entry.reservedText, kReservedTextBytes);
    entry.vendorId = in.I32();
    entry.productId = in.I32();
    entry.versionNumber = in.I32();
    in.Field(entry.friendlyName, kFriendlyNameBytes);
    in.Field(entry.deviceDescription, kDeviceDescriptionBytes);
    const size_t count = in.Count(kProductStringUnits);
    for (size_t i = 0; i < count; ++i) {
        entry.productString[i] = in.U16();
        // A zero unit would end the text early when the entry is compared or sent on. A truncated
        // read also yields 0 here, but then the earlier fault is the one kept.
        if (entry.productString[i] == 0) in.Fail(WireError::BadText);
    }
    entry.deviceId = in.I32();
}

// No count is sent: N is part of the type, so both ends know it.
template <size_t N>
void Put(Writer& out, const std::array<uint8_t, N>& bytes) {
    out.Raw(bytes.data(), N);
}
template <size_t N>
void Get(Cursor& in, std::array<uint8_t, N>& bytes) {
    in.Raw(bytes.data(), N);
}

// A declared size and the bytes sent of it: min(size, bound), none below 1.
size_t SentOfSize(int32_t size, size_t bound) {
    // With a bound of 64, a size of 10 gives 10, 100 gives 64 and -5 gives 0. The test for 0 or
    // less must come first, as a negative size would turn into a huge one in the cast.
    return size <= 0 ? 0 : std::min(static_cast<size_t>(size), bound);
}

// The payloads, one pair per structure. `bound` is the kind's.
void Put(Writer& out, const Hello& m, size_t) {
    out.U16(m.major);
    out.U16(m.minor);
    out.U32(m.capabilities);
    out.U32(m.pid);
}
void Get(Cursor& in, Hello& m, size_t) {
    m.major = in.U16();
    m.minor = in.U16();
    m.capabilities = in.U32();
    m.pid = in.U32();
}

// Nothing is sent, and since Get takes nothing, any payload byte ends as TrailingBytes.
void Put(Writer&, const PlainRequest&, size_t) {}
void Get(Cursor&, PlainRequest&, size_t) {}

void Put(Writer& out, const ReaderRequest& m, size_t) {
    Put(out, m.call);
}
void Get(Cursor& in, ReaderRequest& m, size_t) {
    Get(in, m.call);
}

void Put(Writer& out, const KeyRequest& m, size_t) {
    Put(out, m.call);
    Put(out, m.remembered);
}
void Get(Cursor& in, KeyRequest& m, size_t) {
    Get(in, m.call);
    Get(in, m.remembered);
}

void Put(Writer& out, const ReadKeyPageRequest& m, size_t) {
    Put(out, m.call);
    Put(out, m.remembered);
    out.I32(m.page);
    out.I32(m.size);
}
void Get(Cursor& in, ReadKeyPageRequest& m, size_t) {
    Get(in, m.call);
    Get(in, m.remembered);
    m.page = in.I32();
    m.size = in.I32();
}

// WriteKeyPagesRequest and WriteProgramRequest: the size, then its bytes.
void PutSized(Writer& out, int32_t size, const Bytes& data, size_t bound) {
    // The declared size goes out unchanged even if it is negative or over the bound; only the data
    // is limited. With a bound of 64, a size of 100 must come with exactly 64 bytes.
    if (data.size() != SentOfSize(size, bound)) out.Fail();
    out.I32(size);
    out.ByteArray(data, bound);
}
void GetSized(Cursor& in, int32_t& size, Bytes& data, size_t bound) {
    size = in.I32();
    in.ByteArray(data, bound);
    // Holds the receiver to the rule PutSized follows, so a decoded message has as many bytes as
    // SentOfSize gives for its size.
    if (in.ok() && data.size() != SentOfSize(size, bound)) in.Fail(WireError::BadValue);
}

void Put(Writer& out, const WriteKeyPagesRequest& m, size_t bound) {
    Put(out, m.call);
    Put(out, m.remembered);
    // The page count travels as given; it is not checked against the size here.
    out.I32(m.pageCount);
    PutSized(out, m.size, m.data, bound);
}
void Get(Cursor& in, WriteKeyPagesRequest& m, size_t bound) {
    Get(in, m.call);
    Get(in, m.remembered);
    m.pageCount = in.I32();
    GetSized(in, m.size, m.data, bound);
}

void Put(Writer& out, const EventModeRequest& m, size_t) {
    Put(out, m.call);
    out.Flag(m.enable);
    out.Flag(m.watch);
}
void Get(Cursor& in, EventModeRequest& m, size_t) {
    Get(in, m.call);
    m.enable = in.Flag();
    m.watch = in.Flag();
}

void Put(Writer& out, const ValueRequest& m, size_t) {
    Put(out, m.call);
    out.I32(m.value);
}
void Get(Cursor& in, ValueRequest& m, size_t) {
    Get(in, m.call);
    m.value = in.I32();
}

void Put(Writer& out, const WriteEepromRequest& m, size_t) {
    Put(out, m.call);
    // A fixed-length array, so it goes out without a count.
    Put(out, m.data);
}
void Get(Cursor& in, WriteEepromRequest& m, size_t) {
    Get(in, m.call);
    Get(in, m.data);
}

void Put(Writer& out, const DeleteEepromRequest& m, size_t bound) {
    Put(out, m.call);
    out.Text(m.Password(), bound);
}
void Get(Cursor& in, DeleteEepromRequest& m, size_t bound) {
    Get(in, m.call);
    // The text is a view of the payload; SetPassword copies it into the request, which must happen
    // before DecodeRequest wipes that payload.
    m.SetPassword(in.Text(bound));
}

void Put(Writer& out, const ProgramAddressRequest& m, size_t) {
    Put(out, m.call);
    Put(out, m.address);
}
void Get(Cursor& in, ProgramAddressRequest& m, size_t) {
    Get(in, m.call);
    Get(in, m.address);
}

void Put(Writer& out, const WriteProgramRequest& m, size_t bound) {
    Put(out, m.call);
    Put(out, m.address);
    PutSized(out, m.size, m.data, bound);
}
void Get(Cursor& in, WriteProgramRequest& m, size_t bound) {
    Get(in, m.call);
    Get(in, m.address);
    GetSized(in, m.size, m.data, bound);
}

void Put(Writer& out, const ReadProgramRequest& m, size_t) {
    Put(out, m.call);
    Put(out, m.address);
    out.I32(m.count);
}
void Get(Cursor& in, ReadProgramRequest& m, size_t) {
    Get(in, m.call);
    Get(in, m.address);
    m.count = in.I32();
}

// The orders that may cross the wire, 1 to 4. Put and Get both ask here, so a new order must widen
// this range.
bool IsSimOrder(uint8_t order) {
    return order >= 1 && order <= 4;
}
void Put(Writer& out, const SimOrderRequest& m, size_t) {
    if (!IsSimOrder(static_cast<uint8_t>(m.order))) out.Fail();
    out.U8(static_cast<uint8_t>(m.order));
    // Only the key, not a whole ReaderCall: this request carries no options byte.
    out.U32(m.readerKey);
    out.Text(m.keyFamily, kKeyFamilyBytes);
}
void Get(Cursor& in, SimOrderRequest& m, size_t) {
    const uint8_t order = in.U8();
    if (!IsSimOrder(order)) in.Fail(WireError::BadValue);
    // Stored even when out of range; the fault makes Decode return an error, and the message must
    // not be used then.
    m.order = static_cast<SimOrder>(order);
    m.readerKey = in.U32();
    m.keyFamily = in.Text(kKeyFamilyBytes);
}

void Put(Writer& out, const Welcome& m, size_t bound) {
    out.U16(m.major);
    out.U16(m.minor);
    out.U32(m.capabilities);
    out.Text(m.daemonVersion, bound);
}
void Get(Cursor& in, Welcome& m, size_t bound) {
    m.major = in.U16();
    m.minor = in.U16();
    m.capabilities = in.U32();
    m.daemonVersion = in.Text(bound);
}

void Put(Writer& out, const ResultReply& m, size_t) {
    out.I32(m.result);
}
void Get(Cursor& in, ResultReply& m, size_t) {
    m.result = in.I32();
}

void Put(Writer& out, const KeyResultReply& m, size_t) {
    out.I32(m.result);
    // KeyRequest carries the same field in the other direction.
    Put(out, m.remembered);
}
void Get(Cursor& in, KeyResultReply& m, size_t) {
    m.result = in.I32();
    Get(in, m.remembered);
}

void Put(Writer& out, const QueryKeyReply& m, size_t) {
    out.I32(m.result);
    Put(out, m.remembered);
    // Unlike the remembered key before it, the identity is sent in every case, whatever the
    // result.
    Put(out, m.identity);
}
void Get(Cursor& in, QueryKeyReply& m, size_t) {
    m.result = in.I32();
    Get(in, m.remembered);
    Get(in, m.identity);
}

void Put(Writer& out, const KeyPageReply& m, size_t bound) {
    out.I32(m.result);
    Put(out, m.remembered);
    out.ByteArray(m.page, bound);
}
void Get(Cursor& in, KeyPageReply& m, size_t bound) {
    m.result = in.I32();
    Get(in, m.remembered);
    in.ByteArray(m.page, bound);
}

void Put(Writer& out, const TextReply& m, size_t bound) {
    out.I32(m.result);
    out.Text(m.text, bound);
}
void Get(Cursor& in, TextReply& m, size_t bound) {
    m.result = in.I32();
    m.text = in.Text(bound);
}

void Put(Writer& out, const BytesReply& m, size_t bound) {
    out.I32(m.result);
    out.ByteArray(m.bytes, bound);
}
void Get(Cursor& in, BytesReply& m, size_t bound) {
    m.result = in.I32();
    in.ByteArray(m.bytes, bound);
}

void Put(Writer& out, const EnumerateReply& m, size_t) {
    out.I32(m.result);
    // A count over the bound has already spoiled the frame, so leaving early loses nothing: Finish
    // discards what was written.
    if (!out.Count(m.readers.size(), kMaxReaders)) return;
    for (const ReaderEntry& reader : m.readers) {
        out.U32(reader.readerKey);
        out.Text(reader.devicePath, kMaxDevicePathBytes);
        Put(out, reader.entry);
    }
}
void Get(Cursor& in, EnumerateReply& m, size_t) {
    m.result = in.I32();
    // Count is bounded, so a frame cannot make this allocate more than kMaxReaders entries. A
    // fault inside the loop does not end it; the remaining entries read as blank and Finish
    // reports the first fault.
    m.readers.resize(in.Count(kMaxReaders));
    for (ReaderEntry& reader : m.readers) {
        reader.readerKey = in.U32();
        reader.devicePath = in.Text(kMaxDevicePathBytes);
        Get(in, reader.entry);
    }
}

// Put and Get both refuse a role bit outside this mask, so a new role has to be added here too.
constexpr uint8_t kKnownRoles = kRoleOpen | kRoleWatching | kRoleHolder;
void Put(Writer& out, const StatusReply& m, size_t) {
    out.I32(m.result);
    out.Text(m.daemonVersion, kMaxVersionTextBytes);
    out.Flag(m.simulated);
    // A number of its own, sent apart from the client list, whose count comes later and is bounded
    // by kMaxClients.
    out.U16(m.clientsInAll);
    if (!out.Count(m.readers.size(), kMaxReaders)) return;
    for (const StatusReader& reader : m.readers) {
        out.U32(reader.readerKey);
        out.Text(reader.devicePath, kMaxDevicePathBytes);
        out.Text(reader.serialNumber, kSerialTextBytes);
        out.I32(reader.connectionState);
        out.U16(reader.watchers);
        out.U32(reader.holderClient);
    }
    if (!out.Count(m.clients.size(), kMaxClients)) return;
    for (const StatusClient& client : m.clients) {
        out.U32(client.clientId);
        out.U32(client.pid);
        out.U32(client.uid);
        // Each client has its own bounded list nested in the frame. Returning from inside the loop
        // is enough, because the failed count discards the whole frame.
        if (!out.Count(client.readers.size(), kMaxReaders)) return;
        for (const ClientReader& reader : client.readers) {
            if ((reader.roles & ~kKnownRoles) != 0) out.Fail();
            out.U32(reader.readerKey);
            out.U8(reader.roles);
        }
    }
}
void Get(Cursor& in, StatusReply& m, size_t) {
    m.result = in.I32();
    m.daemonVersion = in.Text(kMaxVersionTextBytes);
    m.simulated = in.Flag();
    m.clientsInAll = in.U16();
    m.readers.resize(in.Count(kMaxReaders));
    for (StatusReader& reader : m.readers) {
        reader.readerKey = in.U32();
        reader.devicePath = in.Text(kMaxDevicePathBytes);
        reader.serialNumber = in.Text(kSerialTextBytes);
        reader.connectionState = in.I32();
        reader.watchers = in.U16();
        reader.holderClient = in.U32();
    }
    m.clients.resize(in.Count(kMaxClients));
    for (StatusClient& client : m.clients) {
        client.clientId = in.U32();
        client.pid = in.U32();
        client.uid = in.U32();
        // After a fault Count gives 0, so the clients still to come get empty lists.
        client.readers.resize(in.Count(kMaxReaders));
        for (ClientReader& reader : client.readers) {
            reader.readerKey = in.U32();
            reader.roles = in.U8();
            if ((reader.roles & ~kKnownRoles) != 0) in.Fail(WireError::BadValue);
        }
    }
}

// The type in the header is the whole message.
void Put(Writer&, const Working&, size_t) {}
void Get(Cursor&, Working&, size_t) {}

void Put(Writer& out, const MonitorReport& m, size_t bound) {
    out.Flag(m.sent);
    out.ByteArray(m.report, bound);
}
void Get(Cursor& in, MonitorReport& m, size_t bound) {
    m.sent = in.Flag();
    in.ByteArray(m.report, bound);
}

void Put(Writer& out, const KeyEvent& m, size_t) {
    out.U32(m.readerKey);
    out.U32(m.sequence);
    Put(out, m.identity);
}
void Get(Cursor& in, KeyEvent& m, size_t) {
    m.readerKey = in.U32();
    m.sequence = in.U32();
    Get(in, m.identity);
}

// 0 is no reason, so the zero that a truncated read yields is refused as well.
bool IsWatchEndReason(uint8_t reason) {
    return reason >= 1 && reason <= 3;
}
void Put(Writer& out, const WatchEnded& m, size_t) {
    if (!IsWatchEndReason(static_cast<uint8_t>(m.reason))) out.Fail();
    out.U32(m.readerKey);
    out.U8(static_cast<uint8_t>(m.reason));
}
void Get(Cursor& in, WatchEnded& m, size_t) {
    m.readerKey = in.U32();
    const uint8_t reason = in.U8();
    if (!IsWatchEndReason(reason)) in.Fail(WireError::BadValue);
    m.reason = static_cast<WatchEndReason>(reason);
}

void Put(Writer& out, const ReaderGone& m, size_t) {
    out.U32(m.readerKey);
}
void Get(Cursor& in, ReaderGone& m, size_t) {
    m.readerKey = in.U32();
}

void Put(Writer& out, const Unsupported& m, size_t) {
    // Sent as a bare number, since by its nature it need not match a MessageType.
    out.U16(m.unknownType);
}
void Get(Cursor& in, Unsupported& m, size_t) {
    m.unknownType = in.U16();
}

template <class Variant, size_t N>
Bytes Encode(uint32_t requestId, const Variant& message, const MessageKind (&kinds)[N]) {
    return std::visit(
        [&](const auto& alternative) -> Bytes {
            const MessageType type = TypeOf(alternative);
            const MessageKind* kind = FindKind(kinds, static_cast<uint16_t>(type));
            // Catches a shared structure whose `type` belongs to another one: a ReaderRequest
            // marked SetLed finds a row that wants a ValueRequest, and nothing is encoded.
            if (kind == nullptr || kind->alternative != message.index()) return {};
            // The erase request's frame is written in place, never moved by growth.
            const size_t reserve = type == MessageType::DeleteEeprom ? kReaderCallBytes + 2 + kMaxPasswordBytes : 0;
            // For the erase request the reserve adds up the call, the two length bytes and the
            // longest password, so no reallocation leaves a copy of the password in freed memory.
            // Other frames grow as needed.
            Writer out(type, requestId, reserve);
            Put(out, alternative, kind->bound);
            return out.Finish();
        },
        message);
}

// Makes `message` hold its alternative `index` (value-initialised).
template <class Variant, size_t... I>
void Emplace(Variant& message, size_t index, std::index_sequence<I...>) {
    using Make = void (*)(Variant&);
    // emplace needs its index at compile time, so the table holds one function per alternative and
    // the run-time index picks among them. The index is not checked: it must come from a kinds
    // table built for the same variant.
    constexpr Make kMakes[] = {[](Variant& m) { m.template emplace<I>(); }...};
    kMakes[index](message);
}

template <class Variant, size_t N>
WireError Decode(const Frame& frame, Variant& message, const MessageKind (&kinds)[N]) {
    const MessageKind* kind = FindKind(kinds, frame.type);
    // An unknown type leaves `message` as it was; any later fault leaves it holding the new
    // alternative, perhaps only partly filled.
    if (kind == nullptr) return WireError::UnknownType;
    Emplace(message, kind->alternative, std::make_index_sequence<std::variant_size_v<Variant>>());
    Cursor in(frame.payload);
    std::visit(
        [&](auto& alternative) {
            // Structures shared by several types cannot tell from their fields which one was
            // meant, so the type is copied in from the row.
            if constexpr (requires { alternative.type; }) alternative.type = kind->type;
            Get(in, alternative, kind->bound);
        },
        message);
    return in.Finish();
}

// The bytes 78 56 34 12 give 0x12345678.
uint32_t ReadLittleEndian32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::string_view WireErrorName(WireError error) {
    switch (error) {
        case WireError::None:
            return "none";
        case WireError::LengthTooShort:
            return "length shorter than the header";
        case WireError::TooLong:
            return "length over the bound";
        case WireError::BadFlags:
            return "flags set";
        case WireError::Truncated:
            return "truncated";
        case WireError::TrailingBytes:
            return "trailing bytes";
        case WireError::BadTextLength:
            return "text over its bound";
        case WireError::BadText:
            return "zero byte in a text";
        case WireError::CountOverBound:
            return "count over its bound";
        case WireError::BadValue:
            return "value out of range";
        case WireError::UnknownType:
            return "unknown message type";
    }
    // Reached only by a value that is none of the enumerators.
    return "unknown error";
}

DeleteEepromRequest::~DeleteEepromRequest() {
    // Wipes the whole buffer, not just the length in use.
    WipeSecret(password_.data(), password_.size());
}

bool DeleteEepromRequest::SetPassword(std::string_view password) {
    // The old password goes first, so a shorter one leaves no tail of it, and one that is too long
    // leaves the request with none. For the same reason `password` must not point into this
    // request's own buffer.
    WipeSecret(password_.data(), password_.size());
    passwordLength_ = 0;
    if (password.size() > password_.size()) return false;
    std::copy(password.begin(), password.end(), password_.begin());
    passwordLength_ = password.size();
    return true;
}

// Takes at most one frame from the input and reports how many bytes it used; the caller passes the
// rest in again. State is kept between calls, so a frame may arrive in pieces of any size. `frame`
// is written only when FrameReady is returned.
FrameReader::Step FrameReader::Read(std::span<const uint8_t> input, Frame& frame) {
    // A fault is final: the start of the next frame can no longer be found, so nothing more is
    // consumed.
    if (error_ != WireError::None) return {Status::Failed, 0};
    size_t used = 0;
    if (headerHeld_ < header_.size()) {
        const size_t take = std::min(header_.size() - headerHeld_, input.size());
        std::copy_n(input.begin(), take, header_.begin() + static_cast<ptrdiff_t>(headerHeld_));
        headerHeld_ += take;
        used += take;
        // The length is judged as soon as it is in, each flag byte as soon as it is.
        if (headerHeld_ >= kLengthFieldBytes) {
            const uint32_t length = ReadLittleEndian32(header_.data());
            if (length < kHeaderBytes) error_ = WireError::LengthTooShort;
            if (length > maxLength_) error_ = WireError::TooLong;
            // A length of 13 leaves 5 payload bytes. For one below the header size the subtraction
            // wraps, but the error set above returns before the value is used.
            payloadSize_ = length - kHeaderBytes;
        }
        const bool flagSet = (headerHeld_ > 6 && header_[6] != 0) || (headerHeld_ > 7 && header_[7] != 0);
        if (error_ == WireError::None && flagSet) error_ = WireError::BadFlags;
        if (error_ != WireError::None) return {Status::Failed, used};
        if (headerHeld_ < header_.size()) return {Status::NeedMore, used};
        // Comes after the length check, so the memory reserved is limited by maxLength_.
        payload_.reserve(payloadSize_);
    }
    // With an empty payload this takes 0 bytes and the frame is ready as soon as its header is
    // complete.
    const size_t take = std::min(payloadSize_ - payload_.size(), input.size() - used);
    payload_.insert(payload_.end(), input.begin() + static_cast<ptrdiff_t>(used),
                    input.begin() + static_cast<ptrdiff_t>(used + take));
    used += take;
    if (payload_.size() < payloadSize_) return {Status::NeedMore, used};

    frame.type = static_cast<uint16_t>(header_[4] | header_[5] << 8);
    frame.requestId = ReadLittleEndian32(&header_[8]);
    frame.payload = std::move(payload_);
    // A moved-from vector has no guaranteed contents, and the next frame counts its progress by
    // payload_.size(), so it must start out empty.
    payload_ = Bytes();
    headerHeld_ = 0;
    payloadSize_ = 0;
    return {Status::FrameReady, used};
}

WireError FrameReader::AtEnd() const {
    if (error_ != WireError::None) return error_;
    // headerHeld_ returns to 0 only when a frame is handed out, so an end in the middle of the
    // payload counts as truncated too.
    return headerHeld_ > 0 ? WireError::Truncated : WireError::None;
}

// Empty when the request breaks a bound or its type does not fit its structure; the caller must
// check before sending.
std::vector<uint8_t> EncodeRequest(uint32_t requestId, const Request& request) {
    return Encode(requestId, request, kRequestKinds);
}

std::vector<uint8_t> EncodeDaemonMessage(uint32_t requestId, const DaemonMessage& message) {
    return Encode(requestId, message, kDaemonKinds);
}

WireError DecodeRequest(Frame& frame, Request& request) {
    const WireError error = Decode(frame, request, kRequestKinds);
    // The payload of an erase request holds the password in clear, so it is wiped whether or not
    // decoding succeeded. This is why the frame is not const, and why it must not be decoded a
    // second time.
    if (frame.type == static_cast<uint16_t>(MessageType::DeleteEeprom)) {
        WipeSecret(frame.payload.data(), frame.payload.size());
    }
    return error;
}

WireError DecodeDaemonMessage(const Frame& frame, DaemonMessage& message) {
    return Decode(frame, message, kDaemonKinds);
}

}  // namespace td::wire
