// ZIP archives: unpacking one into a folder, as the update request unpacks a
// downloaded archive into the install folder's "bin".
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace platform {

struct UnzipResult {
  bool ok = false;
  std::size_t files = 0;  // files written
  std::string error;      // why it failed, for tests and debug output
};

// Unpacks every entry of `archive` into the existing folder `destination`,
// replacing files of the same names (each written to a temporary file, then
// renamed). Entry names may use "/" or "\". An archive that is missing,
// unreadable or empty, a destination that is not a folder, or an entry name
// that is absolute, names a drive (":") or climbs out with ".." fails; names
// are all checked before anything is written.
UnzipResult UnzipToFolder(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace platform
