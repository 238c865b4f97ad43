// The ordinary firmware of the reader model: one handler per text command,
// multi-step commands as dialogue steps.
#include <algorithm>
#include <cstring>

#include "model_internal.h"
#include "tallidor_usb.h"

namespace td::sim {
namespace {

// Turns one complete text into a list of replies. RunTextCommand looks the text up in a table and
// runs the handler found there, or passes the text to the step a former command left waiting. A
// multi-step handler stores a closure in the Dialogue and returns; that closure takes the next
// text and may store another one. Keys can change between two texts, so the steps that touch key
// memory check the key again.
const char kHexDigits[] = "0123456789ABCDEF";
constexpr size_t kMaxNumberDigits = 3;

Replies Say(std::string text) {
    return {{std::move(text)}};
}
Replies Ok() {
    return Say("OK");
}
Replies Nok() {
    return Say("NOK");
}

std::string ToHex(const uint8_t* data, size_t size) {
    std::string text;
    text.reserve(size * 2);
    for (size_t index = 0; index < size; ++index) {
        text.push_back(kHexDigits[data[index] >> 4]);
        text.push_back(kHexDigits[data[index] & 0x0F]);
    }
    return text;
}

int HexValue(char digit) {
    const char* found = std::strchr(kHexDigits, digit);
    // strchr also finds the terminating zero of the digit string, so '\0' has to be ruled out by
    // hand. Lowercase letters give -1.
    return (digit != '\0' && found) ? static_cast<int>(found - kHexDigits) : -1;
}

// Uppercase hex of exactly `size` bytes, as the host writes it.
std::optional<std::vector<uint8_t>> FromHex(const std::string& text, size_t size) {
    // The exact length keeps both index reads below inside the text. "4F" with size 1 gives 4 << 4
    // | 15 = 79.
    if (text.size() != size * 2) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(size);
    for (size_t index = 0; index < size; ++index) {
        const int high = HexValue(text[index * 2]);
        const int low = HexValue(text[index * 2 + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes[index] = static_cast<uint8_t>(high << 4 | low);
    }
    return bytes;
}

// A page index or count: one to three decimal digits.
std::optional<int32_t> ParseNumber(const std::string& text) {
    // The length limit keeps std::stoi in range, at most 999, and the empty test is needed because
    // all_of accepts an empty text. Leading zeros are fine: "007" is 7.
    if (text.empty() || text.size() > kMaxNumberDigits ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoi(text);
}

// The page size must match the command's, so a 32-byte command is refused on a key with 64-byte
// pages.
bool KeyHasPages(const ReaderState& state, int32_t pageSize) {
    return state.key && state.key->pageSize == pageSize && state.key->pageCount > 0;
}

using Handler = Replies (*)(ReaderState&, Dialogue&, int32_t parameter);

Replies AnswerKey(ReaderState& state, Dialogue&, int32_t) {
    Replies replies;
    if (state.replyStyle & kStyleEotBeforeKey) {
        replies.push_back({"EOT"});
    }
    replies.push_back({KeyReplyText(state)});
    return replies;
}

Replies SetEventMode(ReaderState& state, Dialogue&, int32_t on) {
    state.eventMode = on != 0;
    return Say(on ? "Eventmode on" : "Eventmode off");
}

Replies SetLed(ReaderState& state, Dialogue&, int32_t color) {
    state.ledState = color;
    // An empty list sends no report at all: the LED commands get no confirmation.
    return {};
}

Replies SetConfigMode(ReaderState& state, Dialogue&, int32_t on) {
    state.configMode = on != 0;
    return Say(on ? "OK Config Mode on" : "OK Config Mode off");
}

Replies DeactivateTimeout(ReaderState& state, Dialogue&, int32_t) {
    state.timeoutActive = false;
    return Say("Timeout OFF");
}

Replies AnswerVersion(ReaderState& state, Dialogue&, int32_t) {
    return Say(state.firmwareVersion);
}

Replies ReadEeprom(ReaderState& state, Dialogue&, int32_t) {
    // "EOT" belongs to the same text as the hex digits, so both share one report countdown.
    return {{ToHex(state.eeprom.data(), state.eeprom.size()) + "EOT", true}};
}

Replies SendPage(ReaderState& state, const std::string& text, int32_t pageSize) {
    const std::optional<int32_t> page = ParseNumber(text);
    // Pages count from 0: a key with 16 pages answers "015" and refuses "016".
    if (!page || !KeyHasPages(state, pageSize) || *page >= state.key->pageCount) {
        return Nok();
    }
    Replies replies;
    if (state.replyStyle & kStyleOkBeforePage) {
        replies.push_back({"OK"});
    }
    replies.push_back(
        {ToHex(state.key->memory.data() + static_cast<size_t>(*page * pageSize), static_cast<size_t>(pageSize)), true});
    return replies;
}

Replies StartPageRead(ReaderState& state, Dialogue& dialogue, int32_t pageSize) {
    if (!KeyHasPages(state, pageSize)) {
        return Nok();
    }
    // Captures the page size alone; the key is looked up when the page number arrives. The step
    // stores no successor, so reading another page takes the command again.
    dialogue.step = [pageSize](ReaderState& s, Dialogue&, const std::string& text) {
        return SendPage(s, text, pageSize);
    };
    return Ok();
}

// Waits for the text of page `page`, the page'th of `count`.
void ExpectPageText(Dialogue& dialogue, int32_t pageSize, int32_t page, int32_t count) {
    dialogue.step = [pageSize, page, count](ReaderState& state, Dialogue& next, const std::string& text) {
        const auto bytes = FromHex(text, static_cast<size_t>(pageSize));
        // The key may have been removed or swapped since the last page, so key and page are
        // checked for each text. A refusal stores no further step: the write ends, and pages
        // already copied stay written.
        if (!bytes || !KeyHasPages(state, pageSize) || page >= state.key->pageCount) {
            return Nok();
        }
        std::copy(bytes->begin(), bytes->end(), state.key->memory.begin() + page * pageSize);
        // With a count of 3, pages 0 and 1 each store a step for the next page, and page 2 stores
        // none, which ends the dialogue.
        if (page + 1 < count) {
            ExpectPageText(next, pageSize, page + 1, count);
        }
        return Ok();
    };
}

Replies StartPageWrite(ReaderState& state, Dialogue& dialogue, int32_t pageSize) {
    if (!KeyHasPages(state, pageSize)) {
        return Nok();
    }
    dialogue.step = [pageSize](ReaderState& s, Dialogue& next, const std::string& text) {
        const std::optional<int32_t> count = ParseNumber(text);
        // A count of 0 must be refused here, because ExpectPageText takes a text for page 0 before
        // it compares with the count.
        if (!count || *count == 0 || !KeyHasPages(s, pageSize) || *count > s.key->pageCount) {
            return Nok();
        }
        ExpectPageText(next, pageSize, 0, *count);
        return Ok();
    };
    return Ok();
}

Replies StartEepromWrite(ReaderState&, Dialogue& dialogue, int32_t) {
    dialogue.step = [](ReaderState&, Dialogue& next, const std::string& page) {
        // Compared as text, not as a number: "1" is refused. The whole EEPROM then arrives as one
        // hex text.
        if (page != "001") {
            return Nok();
        }
        next.step = [](ReaderState& s, Dialogue&, const std::string& text) {
            const auto image = FromHex(text, kEepromSize);
            if (!image) {
                return Nok();
            }
            std::copy(image->begin(), image->end(), s.eeprom.begin());
            return Ok();
        };
        return Ok();
    };
    return Ok();
}

Replies StartEepromErase(ReaderState&, Dialogue& dialogue, int32_t) {
    // Lets a password that equals a command name reach the step instead of running that command. A
    // wrong password also ends the dialogue, so another try starts with "del".
    dialogue.takesAnyText = true;
    dialogue.step = [](ReaderState& s, Dialogue&, const std::string& password) {
        if (password != s.erasePassword) {
            return Say("error");
        }
        // Covers the whole EEPROM, the serial number bytes included.
        s.eeprom.fill(0xFF);
        return Ok();
    };
    return Say("Delete EEPROM activated - send password");
}

// The parameter lets one handler serve several names: on or off, a page size or an LED colour.
struct Command {
    const char* name;
    Handler run;
    int32_t parameter;
};

const Command kCommands[] = {
    {"key", AnswerKey, 0},         {"evs", SetEventMode, 1},      {"evl", SetEventMode, 0},
    {"lbs", StartPageRead, 32},    {"les", StartPageRead, 64},    {"sbs", StartPageWrite, 32},
    {"ses", StartPageWrite, 64},   {"gon", SetLed, TD_LED_GREEN}, {"ron", SetLed, TD_LED_RED},
    {"off", SetLed, TD_LED_OFF},   {"ems", SetConfigMode, 1},     {"eml", SetConfigMode, 0},
    {"sto", DeactivateTimeout, 0}, {"ver", AnswerVersion, 0},     {"ree", ReadEeprom, 0},
    {"wee", StartEepromWrite, 0},  {"del", StartEepromErase, 0},
};

const Command* FindCommand(const std::string& text) {
    for (const Command& command : kCommands) {
        if (text == command.name) {
            return &command;
        }
    }
    return nullptr;
}

struct Geometry {
    const char* familyCode;
    int32_t pageSize;
    int32_t pageCount;
};

// Page size times page count gives the key's memory: 512, 32 and 32704 bytes.
const Geometry kGeometries[] = {{"23", 32, 16}, {"14", 32, 1}, {"37", 64, 511}};

}  // namespace

std::string KeyReplyText(const ReaderState& state) {
    if (!state.key) {
        return "key removed Family Code: 00 ID: 000000000000 CRC: 00";
    }
    return "key present Family Code: " + state.key->familyCode + " ID: " + state.key->id + " CRC: " + state.key->crc;
}

Key MakeKey(const std::string& familyCode, const std::string& id, const std::string& crc) {
    Key key;
    key.familyCode = familyCode.substr(0, 2);
    key.id = id.substr(0, 12);
    key.crc = crc.substr(0, 2);
    // A family code outside the table keeps the page size and count that Key starts with.
    for (const Geometry& geometry : kGeometries) {
        if (key.familyCode == geometry.familyCode) {
            key.pageSize = geometry.pageSize;
            key.pageCount = geometry.pageCount;
        }
    }
    // SendPage and ExpectPageText check only the page number before they index this memory, so its
    // size must stay pageSize * pageCount.
    key.memory.assign(static_cast<size_t>(key.pageSize * key.pageCount), 0);
    return key;
}

Replies RunTextCommand(ReaderState& state, Dialogue& dialogue, const std::string& text) {
    const Command* command = FindCommand(text);
    // A command name normally cancels a waiting dialogue and runs; other texts go to the step.
    if (dialogue.step && (dialogue.takesAnyText || !command)) {
        // The step is moved out and the dialogue cleared before the call, because the step may
        // store its successor in the same dialogue. Clearing afterwards would lose that successor,
        // and storing it over the running closure would destroy the closure during its own call.
        DialogueStep step = std::move(dialogue.step);
        dialogue = {};
        return step(state, dialogue, text);
    }
    dialogue = {};
    // An unknown text with no dialogue waiting gets no reply.
    return command ? command->run(state, dialogue, command->parameter) : Replies{};
}

}  // namespace td::sim
