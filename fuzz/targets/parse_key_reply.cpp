// The key-reply parser on arbitrary text, on both of its paths: into the
// reader's key cache (the key query) and into an identity of its own (the
// event watcher), so that a cached key meets every later text.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_reader.h"
#include "keys/key_identity.h"

namespace {

void CheckIdentity(const KeyIdentity& identity) {
    fuzz::Require(identity.keyPresent == 0 || identity.keyPresent == 1, "parse: keyPresent is 0 or 1");
    fuzz::Require(fuzz::Terminated(identity.status) && fuzz::Terminated(identity.id) &&
                      fuzz::Terminated(identity.familyCode) && fuzz::Terminated(identity.crc),
                  "parse: every text terminated in its field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput none(nullptr, 0);
    fuzz::FuzzReader reader(none);
    // Two texts: the input split at its first zero byte.
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find('\0');
    const std::string first = all.substr(0, cut);
    const std::string second = cut == std::string::npos ? std::string() : all.substr(cut + 1);

    auto identity = std::make_unique<KeyIdentity>();
    fuzz::Require(td::ParseKeyReply(first.c_str(), reader.id(), identity.get()) == TD_OK, "parse: TD_OK");
    CheckIdentity(*identity);
    auto event = std::make_unique<KeyIdentity>();
    fuzz::Require(td::ParseKeyReply(second.c_str(), reader.id(), event.get()) == TD_OK, "parse: TD_OK again");
    CheckIdentity(*event);
    fuzz::Require(td::ParseKeyReply(first.c_str(), reader.id(), nullptr) == TD_ERR_NULL_POINTER,
                  "parse: a null identity");
    return 0;
}
