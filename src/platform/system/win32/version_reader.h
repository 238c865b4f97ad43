// Reads strings of a file's version resource.
#pragma once

namespace td::platform {

// Reads the "FileVersion" string (or, with `product`, "ProductVersion") of
// the version resource of the file at `path` into `out`: at most `size`
// bytes, the rest of them zero-filled, no terminator when the text fills
// them. The first language and code page of the resource's translation table
// name the string table; without a table 0x0000/0x04E2 is assumed. A missing
// "FileVersion" falls back to "ProductVersion".
// False for a null or empty argument (nothing written), a resource that
// cannot be read, or a string that is not there; true with an empty `out`
// for a file without a version resource.
bool ReadVersionString(char* out, unsigned size, const char* path, bool product);

}  // namespace td::platform
