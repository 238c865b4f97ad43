// The key query and the geometry drawn from it, against any answer.
#include <cstring>
#include <memory>

#include "fuzz_reader.h"

namespace {

// Require aborts on a missing terminator, so the string built from status afterwards cannot run
// past its field. The last check goes one way: KEY_PRESENT with keyPresent 0 passes.
void CheckIdentity(const KeyIdentity& identity) {
    fuzz::Require(identity.keyPresent == 0 || identity.keyPresent == 1, "key: keyPresent is 0 or 1");
    fuzz::Require(fuzz::Terminated(identity.status) && fuzz::Terminated(identity.id) &&
                      fuzz::Terminated(identity.familyCode) && fuzz::Terminated(identity.crc),
                  "key: every text terminated in its field");
    const std::string status = identity.status;
    fuzz::Require(status.empty() || status == "KEY_PRESENT" || status == "KEY_REMOVED", "key: status text");
    fuzz::Require(identity.keyPresent == 0 || status == "KEY_PRESENT", "key: present only with KEY_PRESENT");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    fuzz::FuzzReader reader(input);
    auto identity = std::make_unique<KeyIdentity>();
    // The non-zero fill exposes fields the query leaves untouched: they would have no terminator,
    // and keyPresent would be neither 0 nor 1. This holds after a failure too, since the identity
    // is checked whatever the code.
    std::memset(identity.get(), 0x5A, sizeof(KeyIdentity));
    const int32_t code = tdUSBGetKeyID(reader.id(), identity.get());
    fuzz::RequireCode(code, "key: known result code");
    CheckIdentity(*identity);

    const int32_t pageSize = tdUSBGetKeyPageSize(reader.id());
    fuzz::Require(pageSize == 0 || pageSize == 32 || pageSize == 64 || pageSize == TD_ERR_NO_KEY,
                  "page size: 0, 32, 64 or no key");
    // Unlike the page size, the count may not be an error code; the two values are not compared
    // with each other.
    const int32_t pages = tdUSBGetNrOfPages(reader.id());
    fuzz::Require(pages == 0 || pages == 1 || pages == 16 || pages == 511, "page count: 0, 1, 16 or 511");
    return 0;
}
