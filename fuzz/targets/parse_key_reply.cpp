// The key-reply parser on arbitrary text: the first text with nothing
// remembered, then a second text with what the first left remembered, so
// that a remembered key meets every later text.
#include <cstdint>
#include <string>

#include "fuzz_reader.h"
#include "protocol/key_reply.h"

namespace {

using fuzz::Require;
using fuzz::Terminated;

void CheckIdentity(const KeyIdentity& identity) {
    Require(identity.keyPresent == 0 || identity.keyPresent == 1, "parse: keyPresent is 0 or 1");
    Require(Terminated(identity.status) && Terminated(identity.id) && Terminated(identity.familyCode) &&
                Terminated(identity.crc),
            "parse: every text terminated in its field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Two texts: the input split at its first zero byte.
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find('\0');
    const std::string first = all.substr(0, cut);
    const std::string second = cut == std::string::npos ? std::string() : all.substr(cut + 1);

    const td::ParsedKeyReply parsed = td::ParseKeyReply(first, std::nullopt);
    CheckIdentity(parsed.identity);
    if (parsed.rememberedKey) CheckIdentity(*parsed.rememberedKey);
    const td::ParsedKeyReply again = td::ParseKeyReply(second, parsed.rememberedKey);
    CheckIdentity(again.identity);
    if (again.rememberedKey) CheckIdentity(*again.rememberedKey);
    return 0;
}
