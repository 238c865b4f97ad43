// The wire format between the library and the daemon that owns the readers
// (docs/protocol.md): frames of explicit little-endian fields, one plain
// structure per message, the encoders, the frame reader that takes bytes as
// they come, and the decoders of both directions. Pure: no I/O, no locks, no
// clock; nothing here throws across its functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/reader_session.h"
#include "tallidor_usb.h"

// The public records equal as the wire carries them: the texts up to their
// terminators; the fillers and KeyIdentity::reserved are not carried. In the
// records' own (global) namespace, where std::optional's comparison finds them.
bool operator==(const KeyIdentity& a, const KeyIdentity& b);
bool operator==(const DeviceListEntry& a, const DeviceListEntry& b);

namespace td::wire {

// The protocol's version: a peer of another major is not talked to; minors
// are settled through the capability bits. 1.0 defines no capability: every
// bit is reserved, and a peer ignores the bits it does not know.
constexpr uint16_t kProtocolMajor = 1;
constexpr uint16_t kProtocolMinor = 0;
constexpr uint32_t kKnownCapabilities = 0;

// Where the daemon serves, unless told otherwise, and the system user it
// runs as: a client on the default socket talks only to a peer that is root
// or this user.
constexpr const char* kDefaultSocketPath = "/run/tallidor/tallidord.sock";
constexpr const char* kDaemonUserName = "tallidord";

// Times both sides keep to (the wire carries none of them).
constexpr uint32_t kHandshakeTimeoutMs = 500;   // the client's wait for the Welcome
constexpr uint32_t kWorkingIntervalMs = 200;    // a running request's keep-alive
constexpr uint32_t kSilentIntervalsToDead = 5;  // the client's rule: this many intervals without a frame
constexpr uint32_t kHolderQuietMs = 5000;       // a holder that sends nothing this long lets go

// The bounds of the format (the table in docs/protocol.md).
constexpr size_t kLengthFieldBytes = 4;  // the frame's u32 length
constexpr size_t kHeaderBytes = 8;       // type, flags, request id: the least a length counts
constexpr size_t kMaxVersionTextBytes = 32;
constexpr size_t kMaxDevicePathBytes = 512;
constexpr size_t kMaxReaders = 32;
constexpr size_t kMaxClients = 256;
constexpr size_t kMaxPasswordBytes = 255;
constexpr size_t kMaxPageBytes = 64;                      // the largest page of a known key family
constexpr size_t kMaxKeyDataBytes = kMaxPageBytes * 511;  // the largest key (family 37): 32,704 bytes
constexpr size_t kMaxProgramReadBytes = 61;               // what one bootloader answer carries
constexpr size_t kMaxMonitorReportBytes = 1024;           // the longest report the library holds
constexpr size_t kProgramAddressBytes = 3;
constexpr size_t kKeyFamilyBytes = sizeof(KeyIdentity::familyCode) - 1;
// The records' texts: each field's size less its terminator, but the two
// names, which fill their fields unterminated when 255 long.
constexpr size_t kSerialTextBytes = sizeof(DeviceListEntry::serialNumber) - 1;
constexpr size_t kReservedTextBytes = sizeof(DeviceListEntry::reservedText) - 1;
constexpr size_t kFriendlyNameBytes = sizeof(DeviceListEntry::friendlyName);
constexpr size_t kDeviceDescriptionBytes = sizeof(DeviceListEntry::deviceDescription);
constexpr size_t kProductStringUnits = sizeof(DeviceListEntry::productString) / 2 - 1;

// The sizes of the largest items, from the bounds above, and so the largest
// frames each side reads (the length field's value: header and payload).
constexpr size_t TextFieldBytes(size_t bound) {
    return 2 + bound;
}
constexpr size_t kIdentityBytes = 4 + TextFieldBytes(sizeof(KeyIdentity::status) - 1) +
                                  TextFieldBytes(sizeof(KeyIdentity::id) - 1) + 2 * TextFieldBytes(kKeyFamilyBytes);
constexpr size_t kReaderCallBytes = 4 + 1;
constexpr size_t kRememberedKeyBytes = 1 + kIdentityBytes;
constexpr size_t kReaderEntryBytes = 4 + TextFieldBytes(kMaxDevicePathBytes) + TextFieldBytes(kSerialTextBytes) + 4 +
                                     4 + TextFieldBytes(kReservedTextBytes) + 3 * 4 +
                                     TextFieldBytes(kFriendlyNameBytes) + TextFieldBytes(kDeviceDescriptionBytes) + 2 +
                                     2 * kProductStringUnits + 4;
constexpr size_t kStatusReaderBytes =
    4 + TextFieldBytes(kMaxDevicePathBytes) + TextFieldBytes(kSerialTextBytes) + 4 + 2 + 4;
constexpr size_t kStatusClientBytes = 3 * 4 + 2 + kMaxReaders * (4 + 1);
constexpr size_t kMaxRequestLength =  // the key-page write
    kHeaderBytes + kReaderCallBytes + kRememberedKeyBytes + 4 + 4 + 2 + kMaxKeyDataBytes;
constexpr size_t kMaxEnumerateLength = kHeaderBytes + 4 + 2 + kMaxReaders * kReaderEntryBytes;
constexpr size_t kMaxStatusLength = kHeaderBytes + 4 + TextFieldBytes(kMaxVersionTextBytes) + 1 + 2 + 2 +
                                    kMaxReaders * kStatusReaderBytes + 2 + kMaxClients * kStatusClientBytes;
constexpr size_t kMaxReplyLength = kMaxStatusLength > kMaxEnumerateLength ? kMaxStatusLength : kMaxEnumerateLength;
static_assert(kMaxRequestLength == 32767 && kMaxReplyLength == 63125, "docs/protocol.md states these figures");

// Message types. Requests (client to daemon) lie below 0x4000, each reply at
// its request's type with the top bit set; the daemon's own frames (for a
// running request, or unsolicited with request id 0) from 0x4000 on.
enum class MessageType : uint16_t {
    Hello = 0x0001,
    Enumerate = 0x0002,
    Status = 0x0003,
    Open = 0x0004,
    Close = 0x0005,
    SimOrder = 0x0006,
    QueryKey = 0x0010,
    KeyPageSize = 0x0011,
    KeyPageCount = 0x0012,
    ReadKeyPage = 0x0013,
    WriteKeyPages = 0x0014,
    SetEventMode = 0x0015,
    SetWatchOptions = 0x0016,
    SetLed = 0x0020,
    SetSettingMode = 0x0021,
    DeactivateTimeout = 0x0022,
    ReadFirmwareVersion = 0x0023,
    ReadSerialNumber = 0x0024,
    ReadEeprom = 0x0025,
    WriteEeprom = 0x0026,
    DeleteEeprom = 0x0027,
    ReadBootloaderVersion = 0x0030,
    SetSoftwareUpdateFlag = 0x0031,
    ResetReader = 0x0032,
    DeleteProgramMemory = 0x0033,
    WriteProgramMemory = 0x0034,
    ReadProgramMemory = 0x0035,

    Working = 0x4001,
    Monitor = 0x4002,
    KeyEvent = 0x4010,
    WatchEnded = 0x4011,
    ReaderGone = 0x4012,
    Unsupported = 0x7FFF,
};
constexpr uint16_t kReplyBit = 0x8000;
constexpr MessageType ReplyTo(MessageType request) {
    return static_cast<MessageType>(static_cast<uint16_t>(request) | kReplyBit);
}

// Why bytes are not a frame or a frame is not a message.
enum class WireError : uint8_t {
    None,
    LengthTooShort,  // the length counts less than the header
    TooLong,         // the length is over the reading side's bound
    BadFlags,        // a flag bit is set
    Truncated,       // the payload ends inside a field, or the bytes end inside a frame
    TrailingBytes,   // the payload goes on after its last field
    BadTextLength,   // a text's length is over its bound
    BadText,         // a text holds a zero byte
    CountOverBound,  // an array's count is over its bound
    BadValue,        // a field holds a value its type does not define
    UnknownType,     // not a message of this direction
};
std::string_view WireErrorName(WireError error);

// One frame as read: its header's fields and its payload.
struct Frame {
    uint16_t type = 0;
    uint32_t requestId = 0;
    std::vector<uint8_t> payload;
};

// Takes a stream's bytes as they come and gives its frames one by one,
// refusing a length over `maxLength` (kMaxRequestLength in the daemon,
// kMaxReplyLength in the client) before it holds a byte of the payload, and a
// frame with a flag set before its payload. It holds at most one frame.
class FrameReader {
  public:
    enum class Status : uint8_t { NeedMore, FrameReady, Failed };
    struct Step {
        Status status;
        size_t consumed;  // of the input given: up to the end of a frame, or all of it
    };

    explicit FrameReader(size_t maxLength) : maxLength_(maxLength) {}
    // Reads from `input` until a frame is complete (moved into `frame`), the
    // input is used up, or the bytes are found bad (Failed for good: error()).
    Step Read(std::span<const uint8_t> input, Frame& frame);
    WireError error() const { return error_; }
    // Truncated when the stream ended inside a frame.
    WireError AtEnd() const;

  private:
    size_t maxLength_;
    std::array<uint8_t, kLengthFieldBytes + kHeaderBytes> header_{};
    size_t headerHeld_ = 0;
    std::vector<uint8_t> payload_;  // reserved once to the frame's payload, never grown beyond it
    size_t payloadSize_ = 0;
    WireError error_ = WireError::None;
};

// The reader a request names, and the calling process's settings that act on
// its reports (the CallerContext, as the call began).
struct ReaderCall {
    uint32_t readerKey = 0;
    bool debugMode = false;
    bool monitor = false;  // the daemon sends the call's reports as Monitor frames before the reply
    bool operator==(const ReaderCall&) const = default;
};
constexpr uint8_t kCallDebugMode = 0x01;
constexpr uint8_t kCallMonitor = 0x02;

// Requests, parsed by the daemon.
struct Hello {
    uint16_t major = kProtocolMajor;
    uint16_t minor = kProtocolMinor;
    uint32_t capabilities = 0;
    uint32_t pid = 0;
    bool operator==(const Hello&) const = default;
};
struct PlainRequest {  // Enumerate, Status
    MessageType type = MessageType::Enumerate;
    bool operator==(const PlainRequest&) const = default;
};
// Open, Close, SetWatchOptions (the call's settings become the watch's),
// DeactivateTimeout, ReadFirmwareVersion, ReadSerialNumber, ReadEeprom,
// ReadBootloaderVersion, SetSoftwareUpdateFlag, ResetReader.
struct ReaderRequest {
    MessageType type = MessageType::Open;
    ReaderCall call;
    bool operator==(const ReaderRequest&) const = default;
};
struct KeyRequest {  // QueryKey, KeyPageSize, KeyPageCount
    MessageType type = MessageType::QueryKey;
    ReaderCall call;
    RememberedKey remembered;
    bool operator==(const KeyRequest&) const = default;
};
struct ReadKeyPageRequest {
    ReaderCall call;
    RememberedKey remembered;
    int32_t page = 0;
    int32_t size = 0;  // the caller's buffer size, as given
    bool operator==(const ReadKeyPageRequest&) const = default;
};
// `data` holds the caller's first min(size, kMaxKeyDataBytes) bytes (none
// for a size of 0 or less): all that a write the checks let pass reads.
struct WriteKeyPagesRequest {
    ReaderCall call;
    RememberedKey remembered;
    int32_t pageCount = 0;
    int32_t size = 0;
    std::vector<uint8_t> data;
    bool operator==(const WriteKeyPagesRequest&) const = default;
};
struct EventModeRequest {
    ReaderCall call;
    bool enable = false;
    bool watch = false;  // the daemon sends this client the reader's key events
    bool operator==(const EventModeRequest&) const = default;
};
struct ValueRequest {  // SetLed (the colour), SetSettingMode (0 or 1)
    MessageType type = MessageType::SetLed;
    ReaderCall call;
    int32_t value = 0;
    bool operator==(const ValueRequest&) const = default;
};
struct WriteEepromRequest {
    ReaderCall call;
    std::array<uint8_t, kEepromBytes> data{};
    bool operator==(const WriteEepromRequest&) const = default;
};
// The one message that carries the EEPROM password: held in place (never in
// a buffer that grows) and wiped when the request is destroyed or assigned.
struct DeleteEepromRequest {
    ReaderCall call;

    DeleteEepromRequest() = default;
    DeleteEepromRequest(const DeleteEepromRequest&) = default;
    DeleteEepromRequest& operator=(const DeleteEepromRequest&) = default;  // overwrites every byte of the old
    ~DeleteEepromRequest();
    // False, and nothing kept, for a password over kMaxPasswordBytes.
    bool SetPassword(std::string_view password);
    std::string_view Password() const { return {password_.data(), passwordLength_}; }
    bool operator==(const DeleteEepromRequest& other) const {
        return call == other.call && Password() == other.Password();
    }

  private:
    std::array<char, kMaxPasswordBytes> password_{};
    size_t passwordLength_ = 0;
};
struct ProgramAddressRequest {  // DeleteProgramMemory
    ReaderCall call;
    std::array<uint8_t, kProgramAddressBytes> address{};
    bool operator==(const ProgramAddressRequest&) const = default;
};
// `data` holds the caller's first min(size, kMaxWriteBytes) bytes (none for
// a size of 0 or less).
struct WriteProgramRequest {
    ReaderCall call;
    std::array<uint8_t, kProgramAddressBytes> address{};
    int32_t size = 0;
    std::vector<uint8_t> data;
    bool operator==(const WriteProgramRequest&) const = default;
};
struct ReadProgramRequest {
    ReaderCall call;
    std::array<uint8_t, kProgramAddressBytes> address{};
    int32_t count = 0;
    bool operator==(const ReadProgramRequest&) const = default;
};
enum class SimOrder : uint8_t { Place = 1, Remove = 2, Unplug = 3, Plug = 4 };
struct SimOrderRequest {
    SimOrder order = SimOrder::Place;
    uint32_t readerKey = 0;  // 0: the daemon's first virtual reader
    std::string keyFamily;   // Place: the family to put on; empty: the daemon's own
    bool operator==(const SimOrderRequest&) const = default;
};

using Request = std::variant<Hello, PlainRequest, ReaderRequest, KeyRequest, ReadKeyPageRequest, WriteKeyPagesRequest,
                             EventModeRequest, ValueRequest, WriteEepromRequest, DeleteEepromRequest,
                             ProgramAddressRequest, WriteProgramRequest, ReadProgramRequest, SimOrderRequest>;

// Replies and the daemon's own frames, parsed by the client.
struct Welcome {
    uint16_t major = kProtocolMajor;
    uint16_t minor = kProtocolMinor;
    uint32_t capabilities = 0;  // those both sides have
    std::string daemonVersion;
    bool operator==(const Welcome&) const = default;
};
// The reply of Open, Close, SimOrder, SetEventMode, SetWatchOptions, SetLed,
// SetSettingMode, DeactivateTimeout, WriteEeprom, DeleteEeprom,
// SetSoftwareUpdateFlag, ResetReader, DeleteProgramMemory, WriteProgramMemory.
struct ResultReply {
    MessageType type = ReplyTo(MessageType::Open);
    int32_t result = TD_OK;
    bool operator==(const ResultReply&) const = default;
};
struct KeyResultReply {  // KeyPageSize and KeyPageCount (the value), WriteKeyPages (the code)
    MessageType type = ReplyTo(MessageType::KeyPageSize);
    int32_t result = TD_OK;
    RememberedKey remembered;
    bool operator==(const KeyResultReply&) const = default;
};
struct QueryKeyReply {
    int32_t result = TD_OK;
    RememberedKey remembered;
    KeyIdentity identity{};
    bool operator==(const QueryKeyReply&) const = default;
};
struct KeyPageReply {
    int32_t result = TD_OK;
    RememberedKey remembered;
    std::vector<uint8_t> page;  // at most kMaxPageBytes
    bool operator==(const KeyPageReply&) const = default;
};
// ReadFirmwareVersion (at most kFirmwareVersionChars), ReadSerialNumber
// (kSerialTextBytes), ReadBootloaderVersion (kBootloaderVersionChars).
struct TextReply {
    MessageType type = ReplyTo(MessageType::ReadFirmwareVersion);
    int32_t result = TD_OK;
    std::string text;
    bool operator==(const TextReply&) const = default;
};
// ReadEeprom (at most kEepromBytes), ReadProgramMemory (kMaxProgramReadBytes).
struct BytesReply {
    MessageType type = ReplyTo(MessageType::ReadEeprom);
    int32_t result = TD_OK;
    std::vector<uint8_t> bytes;
    bool operator==(const BytesReply&) const = default;
};
struct ReaderEntry {
    uint32_t readerKey = 0;  // the daemon's name for the reader while it stays attached
    std::string devicePath;
    DeviceListEntry entry{};  // as the daemon's own list has it (its deviceId is the daemon's)
    bool operator==(const ReaderEntry&) const = default;
};
struct EnumerateReply {
    int32_t result = TD_OK;
    std::vector<ReaderEntry> readers;
    bool operator==(const EnumerateReply&) const = default;
};
struct StatusReader {
    uint32_t readerKey = 0;
    std::string devicePath;
    std::string serialNumber;
    int32_t connectionState = TD_STATE_CLOSED;
    uint16_t watchers = 0;      // clients of every user
    uint32_t holderClient = 0;  // 0: none
    bool operator==(const StatusReader&) const = default;
};
constexpr uint8_t kRoleOpen = 0x01;
constexpr uint8_t kRoleWatching = 0x02;
constexpr uint8_t kRoleHolder = 0x04;
struct ClientReader {
    uint32_t readerKey = 0;
    uint8_t roles = 0;  // kRole bits
    bool operator==(const ClientReader&) const = default;
};
struct StatusClient {
    uint32_t clientId = 0;
    uint32_t pid = 0;
    uint32_t uid = 0;
    std::vector<ClientReader> readers;
    bool operator==(const StatusClient&) const = default;
};
struct StatusReply {
    int32_t result = TD_OK;
    std::string daemonVersion;
    bool simulated = false;  // virtual readers: the daemon takes simulator orders
    uint16_t clientsInAll = 0;
    std::vector<StatusReader> readers;
    std::vector<StatusClient> clients;  // the asking user's own (root's: all)
    bool operator==(const StatusReply&) const = default;
};
struct Working {
    bool operator==(const Working&) const = default;
};
struct MonitorReport {
    bool sent = false;  // the callback's direction: 1 sent to the reader, 0 read from it
    std::vector<uint8_t> report;
    bool operator==(const MonitorReport&) const = default;
};
struct KeyEvent {
    uint32_t readerKey = 0;
    uint32_t sequence = 0;  // per reader, from 1, one more for each event
    KeyIdentity identity{};
    bool operator==(const KeyEvent&) const = default;
};
enum class WatchEndReason : uint8_t { ReaderGone = 1, DaemonStopping = 2, EventModeLeft = 3 };
struct WatchEnded {
    uint32_t readerKey = 0;
    WatchEndReason reason = WatchEndReason::ReaderGone;
    bool operator==(const WatchEnded&) const = default;
};
struct ReaderGone {
    uint32_t readerKey = 0;
    bool operator==(const ReaderGone&) const = default;
};
struct Unsupported {
    uint16_t unknownType = 0;
    bool operator==(const Unsupported&) const = default;
};

using DaemonMessage =
    std::variant<Welcome, ResultReply, KeyResultReply, QueryKeyReply, KeyPageReply, TextReply, BytesReply,
                 EnumerateReply, StatusReply, Working, MonitorReport, KeyEvent, WatchEnded, ReaderGone, Unsupported>;

// The whole frame of a message, or nothing when the structure breaks a bound
// of the format or its type is not one its structure carries. A frame of a
// DeleteEepromRequest holds the password: its sender wipes it once sent.
std::vector<uint8_t> EncodeRequest(uint32_t requestId, const Request& request);
std::vector<uint8_t> EncodeDaemonMessage(uint32_t requestId, const DaemonMessage& message);

// The message a frame holds. The daemon's decoder wipes the payload of an
// erase request once read; UnknownType is answered with Unsupported.
WireError DecodeRequest(Frame& frame, Request& request);
WireError DecodeDaemonMessage(const Frame& frame, DaemonMessage& message);

}  // namespace td::wire
