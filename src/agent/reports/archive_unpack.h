// Unpacking a downloaded update archive: its signed manifest is checked
// first, then only the files the manifest lists are unpacked, each hashed as
// it is written and compared with the digest the manifest gives for its path.
//
// An update archive holds at its root the manifest kUpdateManifest and the
// manifest's detached signature kUpdateManifestSignature (made with the
// publisher's key, checked against conf\UpdatePublisherKey.pem), then the
// files the manifest lists and, if it likes, the folders that hold them. The
// manifest is UTF-8 text, one line per file, each ending in LF:
//
//     <SHA-256 of the file, 64 lower-case hex digits><two spaces><path>
//
// where the path is the entry's name as it stands in the archive: parts
// separated by "/", none empty, "." or "..", no "\", ":" or control
// character. No path is listed twice, or in another case than another path
// or its folders (the install folder is matched without regard to case).
// The signature thus binds every path to its content: a signed file offered
// under another name is no file the manifest lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::string_view kUpdateManifest = "UpdateManifest.sha256";
inline constexpr std::string_view kUpdateManifestSignature = "UpdateManifest.sha256.sig";
// The most of the manifest and of its signature read into memory: a line is
// some 100 bytes and an update lists tens of files; the largest signature of
// the key types checked (RSA of 8,192 bits) is 1 KiB.
inline constexpr std::uint64_t kLongestManifest = 1 << 20;
inline constexpr std::uint64_t kLongestManifestSignature = 16 << 10;
// The most an update may unpack to, when the disk has room for more: the
// suite's programs together are some tens of MB.
inline constexpr std::uint64_t kUpdateUnpackedBound = std::uint64_t{256} << 20;

// ---------------------------------------------------------------------------
// Records

struct ManifestEntry {
  std::string path;  // as it stands in the archive
  platform::Sha256Digest digest{};
};

struct ManifestParse {
  bool ok = false;
  std::vector<ManifestEntry> entries;  // in the manifest's order; empty when refused
  std::size_t line = 0;                // the line refused, from 1; 0 when ok
  std::string error;                   // what is wrong with it
};

struct UpdateUnpack {
  bool ok = false;
  std::vector<std::string> files;  // the manifest's paths, unpacked and checked
  std::uint64_t bytes = 0;         // bytes written, counted as they came
  std::string error;               // why the update is refused, naming the file
};

// ---------------------------------------------------------------------------
// Functions

// Reads the manifest's text strictly (the form above). Refused whole, at the
// first line at fault, when a line is not of that form, a path is not, a
// path names the manifest or its signature, is listed twice, differs from
// another path or its folders only by case or is a file where another path
// has a folder; and when the text is empty or its last line has no LF.
ManifestParse ParseUpdateManifest(std::string_view text);

// The bound on what an update may download and unpack into `folder`: the
// smaller of kUpdateUnpackedBound and what the free space there allows for
// this process. The install then copies `bin` (its size counted) with the
// unpacked files over it while the unpacked files still stand, so an update
// of U bytes needs 2U + the size of bin: the bound is half of what is left
// of the free space after bin's copy (0 when bin's copy alone does not fit).
// The stated bound alone when the free space cannot be found.
std::uint64_t UpdateUnpackBound(const std::filesystem::path& folder, const std::filesystem::path& bin = {});

// The bytes of the regular files under `folder` (links not followed); 0 when
// it cannot be read.
std::uint64_t FolderBytes(const std::filesystem::path& folder);

// Unpacks the update archive at `archivePath` into the empty folder
// `destination` (Windows or host paths), writing at most `bound` bytes,
// after checking the manifest's signature against the PEM key
// `publisherKey`. Refused, before anything is written, when the archive
// cannot be read, the folder is no empty folder, the manifest or its
// signature is missing, larger than its bound or not valid, an entry's name
// is in the archive twice, an entry is neither the manifest, its signature,
// a listed file nor a folder of one, a listed file is not in the archive, or
// the listed files state more than `bound` bytes; and while unpacking, as
// soon as a file yields more than it stated or its digest does not match.
// A refused update may leave files in `destination`: the caller removes the
// folder. Memory holds the manifest and one piece (platform::kArchivePiece)
// of a file at a time.
UpdateUnpack Unzip2Folder(std::u16string_view archivePath, std::u16string_view destination,
                          const std::filesystem::path& publisherKey, std::uint64_t bound);

}  // namespace zlv
