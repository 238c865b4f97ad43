// The reader model: a virtual Tallidor reader, independent of any transport.
//
// The model takes the host's output reports one at a time (HandleOutputReport)
// and answers through the port it was made with, so one model can stand
// behind the simulated bus, a named pipe or a USB gadget's /dev/hidg0.
//
// Reports both ways are 65 bytes, the report ID byte included (a transport
// without report IDs strips or adds byte 0): byte 0 the report ID 0, byte 1
// the number of reports the text still occupies (this one included, counting
// down to 1), byte 2 the number of characters in this report (at most 62),
// the characters from byte 3, zero padding. A text command is complete with the report whose
// byte 1 is 1 or 0. While the reader runs its bootloader every report is one
// binary frame instead (byte 2 payload length, byte 3 command, byte 4 size,
// bytes 5-7 the address little-endian, data from byte 8; the answer echoes the
// command in byte 3 and carries its data from byte 4).
//
// Replies of the ordinary firmware, exactly:
//   "key"         "key present Family Code: 23 ID: 0000012345AB CRC: 7E" (the
//                 key's own texts) or, without a key,
//                 "key removed Family Code: 00 ID: 000000000000 CRC: 00";
//                 the same texts are sent unasked in event mode when a key is
//                 placed or removed
//   "evs" / "evl" "Eventmode on" / "Eventmode off"
//   "lbs" / "les" "OK" ("NOK": no key, or its pages are not 32 / 64 bytes);
//                 then the page index "%03d" -> the page as uppercase hex
//                 ("NOK": index out of range)
//   "sbs" / "ses" "OK" (as above); the count "%03d" -> "OK" ("NOK": 0 or more
//                 than the key has); then each page text -> "OK" ("NOK": wrong
//                 length or not uppercase hex), written to pages 0, 1, 2, ...
//   "gon" "ron" "off"  no reply
//   "ems" / "eml" "OK Config Mode on" / "OK Config Mode off"
//   "sto"         "Timeout OFF"
//   "ver"         the firmware version, by default "TD-FW 2.10 2026-11"
//   "ree"         the EEPROM as 128 uppercase hex characters, then "EOT"
//   "wee"         "OK"; then "001" -> "OK" (other texts "NOK"); then the
//                 128-character image -> "OK" ("NOK": wrong length or not hex)
//   "del"         "Delete EEPROM activated - send password"; then the
//                 password -> "OK" (EEPROM erased to 0xFF) or "error"
//   anything else no reply
// A dialogue step that waits for a number or hex text gives way to a command
// name: "key" sent instead of a page index starts a key query. Only the
// password step takes any text. The reply style (kStyle*) shapes every reply,
// event reports included. A new reader's EEPROM is zero but for the serial
// number; after the bootloader's reset, event mode and configuration mode are
// off and the time-out is active again.
//
// Bootloader frames: 0x06 version (3 characters, default "1.0"), 0x01 set
// update flag (request byte 8 = 0x6D: answer length 2, byte 4 = 0x6D; any
// other byte 8: length 1, the flag stays as it was), 0x03 read (up to
// 61 bytes), 0x04 write (up to 16 bytes), 0x05 erase (the 64-byte block that
// holds the address, to 0xFF), 0xEA reset (no answer; back to the ordinary
// firmware). Program memory spans 0x000000-0x007FFF and starts as 0xFF; a
// request outside it is answered with length 0. Unknown frames get no answer.
//
// Threads: every function may be called from any thread; the model guards
// its state with one lock and calls the port's send function under it (the
// send must not call back into the model). The port's reenumerate function is
// called without the lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace td::sim {

constexpr size_t kReportLength = 65;
constexpr size_t kEepromSize = 64;
constexpr size_t kProgramMemorySize = 0x8000;
constexpr size_t kEraseBlockSize = 64;
constexpr size_t kEepromSerialOffset = 32;  // low byte; the high byte follows

using SendFunction = std::function<void(const uint8_t* report, size_t length)>;

// Where the model's answers go.
struct ReaderPort {
    SendFunction send;                  // one 65-byte input report per call
    std::function<void()> reenumerate;  // the reader entered or left its bootloader; may be empty
};

// A key on the reader. Memory is sized by the family (see MakeKey).
struct Key {
    std::string familyCode;  // at most 2 characters
    std::string id;          // at most 12 characters
    std::string crc;         // at most 2 characters
    int32_t pageSize = 0;    // 0: no usable memory
    int32_t pageCount = 0;
    std::vector<uint8_t> memory;  // pageSize * pageCount bytes, zero when new
};

// "23" 16 x 32 bytes, "14" 1 x 32, "37" 511 x 64, any other family none.
// Texts longer than their fields are cut (2, 12, 2 characters).
Key MakeKey(const std::string& familyCode, const std::string& id, const std::string& crc);

enum class FaultKind : int32_t {
    None = 0,
    NoAnswer = 1,     // nothing is sent
    Nok = 2,          // "NOK" instead of the reply; the command has no effect and ends its dialogue
                      // (bootloader: an answer of length 0)
    CutShort = 3,     // the reply loses its second half
    Late = 4,         // the reply comes delayMs later, from the model's worker; the delay is real
                      // time, not divided by the bus's time divisor: callers pass it scaled
    WrongEcho = 5,    // bootloader only: byte 3 is not the command
    WrongLength = 6,  // bootloader only: byte 2 one too large
    Garbage = 7,      // hex text gets a 'G' in its middle; bootloader: the data bytes inverted
};

// A fault changes the replies to the commands matching `trigger`: an exact
// command text (a dialogue step's text too, "001"), "#xx" (two uppercase hex
// digits) for a bootloader command, "*" for every text and frame that no exact
// trigger matches. Each matching command uses one of `times`, whether or not
// it has a reply; -1 lasts until cleared. WrongEcho and WrongLength leave text
// replies alone, Garbage leaves replies without hex text alone.
struct Fault {
    std::string trigger;
    FaultKind kind = FaultKind::None;
    int32_t times = 0;
    int32_t delayMs = 0;
};

// Reply style flags.
enum : int32_t {
    kStyleSplit = 1,         // every reply in reports of 7 characters
    kStyleEotBeforeKey = 2,  // "key" answered behind a report holding "EOT"
    kStyleOkBeforePage = 4,  // a page text behind a report holding "OK"
};

// What tests and the host can see and change. Reached through WithState.
struct ReaderState {
    std::array<uint8_t, kEepromSize> eeprom{};
    std::string erasePassword = "tdsim-erase";
    std::string firmwareVersion = "TD-FW 2.10 2026-11";
    std::optional<Key> key;
    int32_t ledState = -1;  // TD_LED_* after "gon" / "ron" / "off"
    bool configMode = false;
    bool timeoutActive = true;
    bool eventMode = false;
    int32_t replyStyle = 0;

    bool inBootloader = false;
    std::string bootloaderVersion = "1.0";  // 3 characters
    bool updateFlag = false;
    std::vector<uint8_t> programMemory = std::vector<uint8_t>(kProgramMemorySize, 0xFF);

    std::vector<std::string> commandLog;          // complete texts; frames as "#xx"
    std::vector<std::vector<uint8_t>> reportLog;  // every output report as received
    std::vector<Fault> faults;
};

void SetSerialNumber(ReaderState& state, uint16_t serialNumber);

struct ReaderModel;
struct ReaderModelDeleter {
    void operator()(ReaderModel* model) const;  // stops and joins the worker; late replies are dropped
};
using ReaderModelPtr = std::unique_ptr<ReaderModel, ReaderModelDeleter>;

ReaderModelPtr MakeReaderModel(ReaderPort port, uint16_t serialNumber);

// One output report from the host (the report ID byte included).
void HandleOutputReport(ReaderModel& model, const uint8_t* report, size_t length);

// Runs `use` on the state under the model's lock. It must not call the model.
void WithState(ReaderModel& model, const std::function<void(ReaderState&)>& use);

// Placing replaces any key. In event mode (and out of the bootloader) both
// send the "key" reply unasked; removing sends nothing when no key was there.
void PlaceKey(ReaderModel& model, Key key);
void RemoveKey(ReaderModel& model);

// Switches to the bootloader and calls the port's reenumerate (unless it is
// there already). A reset frame switches back the same way.
void EnterBootloader(ReaderModel& model);

// Replaces the fault of the same trigger. Times 0 clears that trigger's
// fault; FaultKind::None clears every fault.
void SetFault(ReaderModel& model, Fault fault);

}  // namespace td::sim
