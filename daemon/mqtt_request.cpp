/*
 * Checks a request's JSON payload into an MqttRequest, and writes an MqttAnswer as the JSON that
 * goes back. ParseMqttRequest looks at the size, then the JSON, then the command and then that
 * command's fields, and stops at the first thing wrong. What it returns then is a ready
 * MqttAnswer, so a refusal takes the same way out through AnswerPayload as the result of a request
 * that ran. The functions share no mutable state and need no order of calls; ResponseTopicAllowed
 * works on the topic alone.
 */
#include "mqtt_request.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/error_model.h"

namespace tallidord {
namespace {

using Json = nlohmann::ordered_json;

// The colours as tdusb led names them.
constexpr std::array<std::pair<std::string_view, int32_t>, 3> kColors{
    {{"green", TD_LED_GREEN}, {"red", TD_LED_RED}, {"off", TD_LED_OFF}}};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two digits make a byte, in either case: "4f" gives 4 << 4 | 15 = 0x4F. An odd length or a
// character that is no digit gives nullopt; empty text gives an empty vector, which the caller has
// to refuse itself.
std::optional<std::vector<uint8_t>> FromHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
    constexpr const char* kDigits = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// Stops at the first zero byte or at the end of the array, so a field filled to its last
// character, with no terminator, is not read past.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    size_t length = 0;
    while (length < N && field[length] != '\0') ++length;
    return {field, length};
}

// The page a request names: present, an integer, within range.
std::optional<int32_t> PageOf(const Json& request) {
    const auto page = request.find("page");
    if (page == request.end() || !page->is_number_integer()) return std::nullopt;
    // 7.0 is not an integer to the JSON library and was refused above. An unsigned number too
    // large for int64_t turns negative here (18446744073709551615 becomes -1), so the range check
    // refuses it as well.
    const int64_t value = page->get<int64_t>();
    if (value < 0 || value > kMqttPageMost) return std::nullopt;
    return static_cast<int32_t>(value);
}

// Only the fields of the command may stand in its request.
bool OnlyFields(const Json& request, std::initializer_list<std::string_view> fields) {
    // "command" is accepted for every command, so callers list just the other fields; an empty
    // list means the command stands alone.
    for (const auto& [name, value] : request.items()) {
        bool known = name == "command";
        for (const std::string_view field : fields) known = known || name == field;
        if (!known) return false;
    }
    return true;
}

ParsedRequest Refused(int32_t code, std::string why) {
    return {std::nullopt, Refusal(code, std::move(why))};
}

ParsedRequest Accepted(MqttRequest request) {
    return {std::move(request), {}};
}

}  // namespace

// Leaves the other fields at their defaults, so AnswerPayload writes just the result, its name and
// the reason.
MqttAnswer Refusal(int32_t code, std::string why) {
    MqttAnswer answer;
    answer.result = code;
    answer.error = std::move(why);
    return answer;
}

ParsedRequest ParseMqttRequest(std::string_view payload) {
    // Checked before parsing, so that an oversized payload costs no parse; exactly 65536 bytes
    // still pass.
    if (payload.size() > kMqttRequestBytesMost) {
        return Refused(TD_ERR_WRONG_DATA_SIZE,
                       "the request is over " + std::to_string(kMqttRequestBytesMost) + " bytes");
    }
    // With exceptions turned off, malformed JSON comes back as a discarded value, tested on the
    // next line, instead of being thrown.
    const Json request = Json::parse(payload, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return Refused(TD_ERR_CORRUPT_DATA, "not a JSON object");
    const auto command = request.find("command");
    if (command == request.end() || !command->is_string()) {
        return Refused(TD_ERR_CORRUPT_DATA, "no command, or a command that is not a string");
    }
    const std::string& name = command->get_ref<const std::string&>();
    MqttRequest parsed;
    if (name == "key") {
        if (!OnlyFields(request, {})) return Refused(TD_ERR_CORRUPT_DATA, "key takes no other field");
        parsed.command = MqttCommand::Key;
        return Accepted(parsed);
    }
    if (name == "read") {
        parsed.command = MqttCommand::Read;
        if (!OnlyFields(request, {"page", "all"})) return Refused(TD_ERR_CORRUPT_DATA, "read takes page or all");
        const auto all = request.find("all");
        if (all != request.end()) {
            // "all": false is refused too, rather than taken as absent, and so is "all" beside a
            // page: a read names its pages in one way.
            if (!all->is_boolean() || !all->get<bool>() || request.contains("page")) {
                return Refused(TD_ERR_CORRUPT_DATA, "read takes either \"all\": true or a page");
            }
            parsed.all = true;
            return Accepted(parsed);
        }
        const auto page = PageOf(request);
        // A page that is missing, not an integer or out of range gets this one code, since PageOf
        // does not tell the cases apart.
        if (!page) return Refused(TD_ERR_ILLEGAL_PAGE, "read needs a page from 0 to " + std::to_string(kMqttPageMost));
        parsed.page = *page;
        return Accepted(parsed);
    }
    if (name == "write") {
        parsed.command = MqttCommand::Write;
        if (!OnlyFields(request, {"page", "data"})) return Refused(TD_ERR_CORRUPT_DATA, "write takes page and data");
        const auto page = PageOf(request);
        if (!page) return Refused(TD_ERR_ILLEGAL_PAGE, "write needs a page from 0 to " + std::to_string(kMqttPageMost));
        const auto data = request.find("data");
        if (data == request.end() || !data->is_string()) {
            return Refused(TD_ERR_CORRUPT_DATA, "write needs data, a string of hexadecimal digits");
        }
        auto bytes = FromHex(data->get_ref<const std::string&>());
        // Covers odd length, a bad digit and the empty string. The key's page size is not known
        // here, so whole bytes are checked, not whole pages.
        if (!bytes || bytes->empty()) {
            return Refused(TD_ERR_WRONG_DATA_SIZE, "write needs data of whole bytes in hexadecimal digits");
        }
        parsed.page = *page;
        parsed.data = std::move(*bytes);
        return Accepted(parsed);
    }
    if (name == "led") {
        parsed.command = MqttCommand::Led;
        const auto color = request.find("color");
        if (!OnlyFields(request, {"color"}) || color == request.end() || !color->is_string()) {
            return Refused(TD_ERR_CORRUPT_DATA, "led needs a color: green, red or off");
        }
        for (const auto& [colorName, value] : kColors) {
            if (color->get_ref<const std::string&>() == colorName) {
                parsed.color = value;
                return Accepted(parsed);
            }
        }
        return Refused(TD_ERR_CORRUPT_DATA, "led needs a color: green, red or off");
    }
    return Refused(TD_ERR_NOT_IMPLEMENTED, "unknown command (key, read, write and led are known)");
}

std::string AnswerPayload(const MqttAnswer& answer) {
    const char* name = td::ErrorName(answer.result);
    // The ordered JSON type keeps fields as they are added, so result and name come first. A code
    // without a name still gets a text.
    Json json{{"result", answer.result}, {"name", name != nullptr ? name : "TD_ERR_UNKNOWN"}};
    if (!answer.error.empty()) json["error"] = answer.error;
    if (answer.key) {
        json["key"] = {{"status", FieldText(answer.key->status)},
                       {"keyPresent", answer.key->keyPresent == 1},
                       {"familyCode", FieldText(answer.key->familyCode)},
                       {"id", FieldText(answer.key->id)},
                       {"crc", FieldText(answer.key->crc)}};
    }
    if (answer.pageSize > 0) {
        json["pageSize"] = answer.pageSize;
        json["pageCount"] = answer.pageCount;
    }
    // firstPage goes with the data: an answer that read nothing carries neither.
    if (!answer.data.empty()) {
        json["firstPage"] = answer.firstPage;
        json["data"] = ToHex(answer.data);
    }
    if (answer.pagesWritten > 0) json["pagesWritten"] = answer.pagesWritten;
    // Whatever a reader sent is shown escaped, never as raw bytes.
    return json.dump(-1, ' ', true, Json::error_handler_t::replace);
}

bool ResponseTopicAllowed(std::string_view topic, std::string_view allowedPrefix) {
    // The prefix by itself is not enough: with a prefix of 22 bytes a topic needs at least 23.
    if (topic.size() <= allowedPrefix.size() || topic.size() > kMqttResponseTopicBytesMost) return false;
    if (topic.substr(0, allowedPrefix.size()) != allowedPrefix) return false;
    // The explicit length of 3 keeps the zero byte in the set; built from the literal alone, the
    // view would end before it.
    return topic.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos;
}

}  // namespace tallidord
