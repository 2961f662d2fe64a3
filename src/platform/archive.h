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

struct ZipResult {
  bool ok = false;
  std::size_t files = 0;  // files packed
  std::string error;
};

// Packs the tree of `folder` into a new archive at `archive` (an old file
// there is replaced), entry names relative to the folder's parent and
// starting with the folder's own name ("host/logs/a.txt"), "/"-separated.
// Only regular files and folders are packed; symbolic links and other
// special files are passed over without being followed. Returns when the
// archive is complete on disk; on failure no archive is left.
ZipResult ZipFolder(const std::filesystem::path& folder, const std::filesystem::path& archive);

}  // namespace platform
