// Windows system services of the platform layer that tests reach directly.
#pragma once

#include <string>

namespace td::platform {

// The name of the file mapping that holds the shared block of the library
// file at `modulePath`: one name per file (volume and file index), whatever
// path the file was loaded by. Empty when the file cannot be examined.
std::string SharedBlockName(const std::wstring& modulePath);

}  // namespace td::platform
