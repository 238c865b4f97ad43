// Key memory, page by page.
#pragma once

#include <cstdint>

#include "core/device_record.h"

namespace td {

// Reads page `page` of the key into `buffer` (`size` bytes, zeroed by the
// caller). TD_ERR_ILLEGAL_PAGE for a page the key lacks.
ErrorCode ReadKeyPage(PinnedReader& reader, const CallerContext& caller, RememberedKey& remembered, int32_t page,
                      uint8_t* buffer, int32_t size);

// Writes `pageCount` pages from `data` (`size` bytes). The checks run in this
// order, so a call that breaks several rules gets the code of the first;
// nothing is sent before they pass.
ErrorCode WriteKeyPages(PinnedReader& reader, const CallerContext& caller, RememberedKey& remembered, int32_t pageCount,
                        const uint8_t* data, int32_t size);

}  // namespace td
