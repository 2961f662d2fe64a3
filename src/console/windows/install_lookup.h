// The console's lookup of the install folder, in its own order: the
// "InstallPath" of the product key under HKEY_LOCAL_MACHINE (an empty value
// lets the environment decide), else ZELVANE_HOME, else the value under
// HKEY_USERS ".DEFAULT".
#pragma once

#include <string>

namespace zlv::console {

// True when an install path was found; it is then in `destination` as 8-bit
// text, unchanged. A registry value must fit 255 bytes with its terminator
// (126 UTF-16 units) and 255 bytes as 8-bit text; ZELVANE_HOME must fit 100
// bytes with its terminator; a longer one counts as not found.
bool getenvname(std::string& destination);

}  // namespace zlv::console
