// Producing the library's version text and path in the shared block.
#pragma once

namespace td {

// Produces the version text from the library's own file; false when the
// module is unknown or its file cannot be named.
bool InitLibraryVersion(const void* module);
// Fills whichever of the two texts is still empty (first process only).
void ProduceLibraryTexts(const void* module);

}  // namespace td
