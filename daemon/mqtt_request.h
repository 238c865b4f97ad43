// The requests a requester sends the daemon over MQTT (docs/fleet.md) and
// the answers it gets: the JSON read and checked, the answer written, and
// the response topics the daemon answers on. Pure, so that its tables are
// tested on their own; the publisher takes the messages, the protocol
// handler runs the requests (mqtt_commands.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallidor_usb.h"

namespace tallidord {

// A request's payload over this many bytes is answered with an error, unread.
inline constexpr size_t kMqttRequestBytesMost = 64 * 1024;
// The highest page a request may name (the largest key has 511).
inline constexpr int32_t kMqttPageMost = 510;
// A response topic over this many bytes is refused.
inline constexpr size_t kMqttResponseTopicBytesMost = 512;

enum class MqttCommand : uint8_t { Key, Read, Write, Led };

struct MqttRequest {
    MqttCommand command = MqttCommand::Key;
    int32_t page = 0;           // read (without `all`) and write: the first page
    bool all = false;           // read: every page of the key
    std::vector<uint8_t> data;  // write: whole pages from `page` on
    int32_t color = TD_LED_OFF;
};

// What became of a request: its code, and what it read.
struct MqttAnswer {
    int32_t result = TD_OK;
    std::string error;               // why it was refused before it ran, or empty
    std::optional<KeyIdentity> key;  // key: the key on the reader
    int32_t pageSize = 0;            // read and write, once the key was asked
    int32_t pageCount = 0;
    int32_t firstPage = 0;
    std::vector<uint8_t> data;  // read: the pages from firstPage on
    int32_t pagesWritten = 0;
};

// The request in `payload`, or the answer that refuses it (bad JSON, an
// unknown command, a field missing or of the wrong type, a page out of
// range, data that is not hexadecimal).
struct ParsedRequest {
    std::optional<MqttRequest> request;
    MqttAnswer refusal;
};
ParsedRequest ParseMqttRequest(std::string_view payload);

// A refusal before the request ran: its code and why.
MqttAnswer Refusal(int32_t code, std::string why);

// The answer's JSON (docs/json/mqtt-response.schema.json).
std::string AnswerPayload(const MqttAnswer& answer);

// Whether the daemon answers on `topic`: a topic under `allowedPrefix`
// (tallidor/<site>/<host>/response/), with something after it, no wildcard
// and no zero byte, within kMqttResponseTopicBytesMost.
bool ResponseTopicAllowed(std::string_view topic, std::string_view allowedPrefix);

}  // namespace tallidord
