// Unpacking an update archive into a folder.
#pragma once

#include <string_view>

namespace zlv {

// Unpacks the archive into the existing folder (Windows or host paths).
// False when the archive is missing or empty, the folder does not exist, or
// an entry name is absolute or climbs out of the folder.
bool Unzip2Folder(std::u16string_view archivePath, std::u16string_view destination);

}  // namespace zlv
