// The library's version text and file path, from the block the processes share.
#pragma once

#include <cstdint>

namespace td {

struct SharedState;

// Copy the text, produced on its first use, as a bounded "%s" of at most
// `size` bytes (more than 0) into `buffer`: TD_OK, or TD_ERR_BUFFER_TOO_SMALL
// when it was cut short.
int32_t CopyLibraryVersion(char* buffer, int32_t size);
int32_t CopyLibraryPath(char* buffer, int32_t size);

// Writes the texts that `from` holds into `to` where `to` has none yet: read
// and written as the calls above read and write them, so a text that is still
// being written in either is never taken half. `from` must see no other use
// of this process while it is copied.
void KeepLibraryTexts(SharedState& from, SharedState& to);

}  // namespace td
