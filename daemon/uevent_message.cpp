/*
 * Decides from the bytes alone whether a datagram announces a hidraw node: the text is cut at its
 * NULs, the header split at '@', and the fields checked and then held against the header. One
 * mismatch drops the whole message. The sender is judged separately, so a caller needs both
 * answers before it acts.
 */
#include "uevent_message.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tallidord {
namespace {

constexpr std::string_view kHidraw = "hidraw";

std::optional<HidrawAction> ActionNamed(std::string_view action) {
    if (action == "add") return HidrawAction::Added;
    if (action == "remove") return HidrawAction::Removed;
    return std::nullopt;
}

}  // namespace

std::optional<HidrawAction> ParseHidrawUevent(std::span<const uint8_t> message) {
    if (message.empty() || message.size() > kMaxUeventBytes || message.back() != 0) return std::nullopt;
    // The last NUL is left off, or the split would end with an empty part, which has no '=' and
    // would refuse the message.
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size() - 1);
    // Every part ends at a NUL; the last one's NUL is the message's last byte.
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t end = text.find('\0', start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (parts.size() > kMaxUeventFields + 1) return std::nullopt;  // the header and the fields
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const std::string_view header = parts.front();
    const size_t at = header.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view headerAction = header.substr(0, at);
    const std::string_view headerPath = header.substr(at + 1);

    std::optional<std::string_view> action, path, subsystem;
    std::vector<std::string_view> keys;
    for (size_t i = 1; i < parts.size(); ++i) {
        const size_t equals = parts[i].find('=');
        if (equals == std::string_view::npos || equals == 0) return std::nullopt;
        const std::string_view key = parts[i].substr(0, equals);
        const std::string_view value = parts[i].substr(equals + 1);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::nullopt;
        keys.push_back(key);
        if (key == "ACTION") action = value;
        if (key == "DEVPATH") path = value;
        if (key == "SUBSYSTEM") subsystem = value;
    }
    // A field that never came is an empty optional, which equals no value, so a missing ACTION,
    // DEVPATH or SUBSYSTEM refuses the message too.
    if (action != headerAction || path != headerPath || subsystem != kHidraw) return std::nullopt;
    // Other actions on a hidraw node, such as "change", give nothing.
    return ActionNamed(headerAction);
}

bool FromKernel(const UeventSender& sender) {
    // Without credentials uid is empty, which does not equal 0, so the sender is refused.
    return sender.netlink && sender.portId == 0 && sender.uid == uid_t{0};
}

}  // namespace tallidord
