// The key query, shared by the key and geometry operations and the event
// watcher.
#pragma once

#include <cstdint>

#include "core/device_record.h"
#include "tallidor_usb.h"

namespace td {

// The key query: sends "key" (up to five attempts) and parses the reply into
// the caller's remembered key, which it gives in `identity`. The result is
// that of the last step that ran.
ErrorCode QueryKey(PinnedReader& reader, const CallerContext& caller, RememberedKey& remembered, KeyIdentity& identity);

}  // namespace td
