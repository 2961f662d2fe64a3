/*
 * Unpacks an update archive into an empty folder, writing no file until the archive has matched a
 * signed list of paths and digests. Unzip2Folder drives the work: it reads the manifest and its
 * signature into memory, verifies them, has ParseUpdateManifest turn the text into entries, and
 * has MismatchOf compare those with the archive in both directions. Only then are files extracted,
 * in manifest order, each hashed as it is written and compared with its listed digest. The first
 * failure ends the run with one error text. UpdateUnpackBound works out from the free disk space a
 * byte limit of the kind Unzip2Folder takes.
 */
#include "agent/reports/archive_unpack.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "platform/archive.h"
#include "platform/paths.h"
#include "platform/signature.h"
#include "platform/text.h"

namespace zlv {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestDigits = platform::kSha256Size * 2;
constexpr std::string_view kDigestGap = "  ";

// The length is checked before the loop, so both digits of every byte are in range. Two digits
// make one byte, high half first: "3f" gives 3 << 4 | 15 = 63.
std::optional<platform::Sha256Digest> ParseDigest(std::string_view hex) {
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case too: one spelling of each digest
  };
  if (hex.size() != kDigestDigits) return std::nullopt;
  platform::Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = value(hex[2 * i]);
    const int low = value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

// What is wrong with a listed path; none when it is a plain relative path.
std::optional<std::string> PathFault(std::string_view path) {
  // The empty case goes first because front() below needs at least one character.
  if (path.empty()) return "an empty path";
  if (path.front() == '/') return "an absolute path";
  for (const char c : path) {
    if (c == '\\') return "a \"\\\" in the path";
    if (c == ':') return "a \":\" in the path (a drive or stream name)";
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 letter would be
    // negative there and count as below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "a control character in the path";
  }
  std::size_t start = 0;
  for (;;) {
    // The last part has no slash after it, so find gives npos and min turns that into the path's
    // end. For "a/b" the parts end at 1 and 3. For "a/" the second part starts and ends at 2, is
    // empty, and the path is refused.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty()) return "an empty part in the path";
    if (part == "." || part == "..") return "a \".\" or \"..\" part in the path";
    if (end == path.size()) return std::nullopt;
    start = end + 1;
  }
}

// Serves only as a map key; the spelling as listed is kept beside it for comparison and for the
// error texts.
std::string Folded(std::string_view text) {
  std::string folded(text);
  std::transform(folded.begin(), folded.end(), folded.begin(), [](char c) { return platform::AsciiLower(c); });
  return folded;
}

// The names a manifest has taken, files and the folders that hold them, by
// their spelling without regard to case.
class TakenNames {
 public:
  // Why `name` cannot be taken as a file (or a folder); none once taken.
  std::optional<std::string> Take(std::string_view name, bool isFolder) {
    // try_emplace leaves an existing entry untouched, so later names are compared with the first
    // spelling taken. After the folder "bin", the folder "Bin" differs only by case, while a file
    // "Bin" is reported as both a file and a folder, since the kind is compared first.
    const auto [it, added] = taken_.try_emplace(Folded(name), Taken{std::string(name), isFolder});
    if (added) return std::nullopt;
    const Taken& other = it->second;
    if (other.isFolder != isFolder) return "\"" + std::string(name) + "\" is both a file and a folder";
    if (other.spelling != name) return "\"" + std::string(name) + "\" differs only by case from \"" + other.spelling + "\"";
    if (isFolder) return std::nullopt;  // one folder holds several files
    return "\"" + std::string(name) + "\" is listed twice";
  }

 private:
  struct Taken {
    std::string spelling;
    bool isFolder = false;
  };
  std::map<std::string, Taken> taken_;
};

// The folders of a path: "a", "a/b" for "a/b/c".
std::vector<std::string_view> FoldersOf(std::string_view path) {
  // The results are views into the path's characters, so the path must outlive them. A path
  // without a slash has no folders.
  std::vector<std::string_view> folders;
  for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1))
    folders.push_back(path.substr(0, at));
  return folders;
}

// The entry `name` read whole into memory, when it is no larger than `limit`.
std::optional<std::string> ReadSmallEntry(const platform::ArchiveReader& archive,
                                          const std::map<std::string_view, const platform::ArchiveEntry*>& entries,
                                          std::string_view name, std::uint64_t limit, std::string& error) {
  const auto found = entries.find(name);
  if (found == entries.end() || found->second->isFolder) {
    error = "no " + std::string(name) + " in the archive";
    return std::nullopt;
  }
  // The stated size is compared before reading starts, so an entry that states too much is never
  // gathered in memory.
  if (found->second->declaredSize > limit) {
    error = std::string(name) + ": larger than " + std::to_string(limit) + " bytes";
    return std::nullopt;
  }
  std::string text;
  const platform::EntryRead read = archive.Read(*found->second, found->second->declaredSize, [&](std::string_view piece) {
    text.append(piece);
    return true;
  });
  if (!read.ok) {
    error = std::string(name) + ": " + read.error;
    return std::nullopt;
  }
  return text;
}

// Why an archive of these entries does not hold what the manifest says: an
// entry that is neither the manifest, its signature, a listed file nor a
// folder of one, or a listed file it does not hold.
std::optional<std::string> MismatchOf(const std::vector<platform::ArchiveEntry>& entries,
                                      const std::map<std::string_view, const platform::ArchiveEntry*>& byName,
                                      const std::vector<ManifestEntry>& listed) {
  // Both sets hold views into the listed paths, which stay unchanged for the whole call.
  std::set<std::string_view> files;
  std::set<std::string_view> folders;
  for (const ManifestEntry& entry : listed) {
    files.insert(entry.path);
    for (const std::string_view folder : FoldersOf(entry.path)) folders.insert(folder);
  }
  for (const platform::ArchiveEntry& entry : entries) {
    const std::string_view name = entry.name;
    if (name == kUpdateManifest || name == kUpdateManifestSignature) continue;
    // A folder entry's name ends in a slash but FoldersOf yields names without one, so "bin/" is
    // looked up as "bin". A folder that holds no listed file is therefore refused, even when it is
    // empty.
    const bool known = entry.isFolder ? name.back() == '/' && folders.contains(name.substr(0, name.size() - 1))
                                      : files.contains(name);
    if (!known) return entry.name + ": not in the manifest";
  }
  // The loop above finds what the archive has too much; this one finds what it lacks.
  for (const ManifestEntry& entry : listed) {
    const auto found = byName.find(entry.path);
    if (found == byName.end() || found->second->isFolder) return entry.path + ": in the manifest, not in the archive";
  }
  return std::nullopt;
}

}  // namespace

// All or nothing: a refusal drops the entries read so far and gives the line, counted from 1, and
// the reason. The line order of the text becomes the order of the entries.
ManifestParse ParseUpdateManifest(std::string_view text) {
  ManifestParse parse;
  const auto refuse = [&](std::size_t line, std::string why) {
    parse.entries.clear();
    parse.line = line;
    parse.error = std::move(why);
    return parse;
  };
  if (text.empty()) return refuse(1, "no files listed");
  TakenNames taken;
  std::size_t lineNumber = 0;
  for (std::size_t start = 0; start < text.size();) {
    ++lineNumber;
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return refuse(lineNumber, "the last line does not end in LF");
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // A line needs at least 64 + 2 + 1 = 67 characters. The size test comes first so that substr
    // stays in range; a blank line fails here too.
    if (line.size() <= kDigestDigits + kDigestGap.size() ||
        line.substr(kDigestDigits, kDigestGap.size()) != kDigestGap)
      return refuse(lineNumber, "not a digest, two spaces and a path");
    ManifestEntry entry;
    const auto digest = ParseDigest(line.substr(0, kDigestDigits));
    if (!digest) return refuse(lineNumber, "the digest is not 64 lower-case hex digits");
    entry.digest = *digest;
    entry.path = std::string(line.substr(kDigestDigits + kDigestGap.size()));
    // This also refuses lines ending in CR LF, since the CR remains at the end of the path as a
    // control character.
    if (const auto fault = PathFault(entry.path)) return refuse(lineNumber, *fault);
    if (platform::EqualsNoCase(entry.path, kUpdateManifest) ||
        platform::EqualsNoCase(entry.path, kUpdateManifestSignature))
      return refuse(lineNumber, "the manifest lists itself or its signature");
    // Folders are taken before the file, so a clash shows in either order: "a/b" then "a", or "a"
    // then "a/b". The views point into entry.path, so the entry may be moved into the list only
    // after this loop.
    for (const std::string_view folder : FoldersOf(entry.path))
      if (const auto clash = taken.Take(folder, true)) return refuse(lineNumber, *clash);
    if (const auto clash = taken.Take(entry.path, false)) return refuse(lineNumber, *clash);
    parse.entries.push_back(std::move(entry));
  }
  parse.ok = true;
  return parse;
}

// Adds up the regular files at every depth. A folder that cannot be opened gives 0, an error while
// walking ends the count with the sum so far, and a file whose size cannot be read adds nothing.
std::uint64_t FolderBytes(const fs::path& folder) {
  std::uint64_t bytes = 0;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, error), end;
  for (; !error && it != end; it.increment(error)) {
    std::error_code entryError;
    // is_regular_file follows links, so a link to a file needs the second test to be left out.
    if (!it->is_regular_file(entryError) || it->is_symlink(entryError)) continue;
    const std::uintmax_t size = it->file_size(entryError);
    if (!entryError) bytes += size;
  }
  return bytes;
}

// With a bin folder, the bound leaves room for a copy of it and for a second copy of what is
// unpacked. With 10 GB free and 2 GB in bin it is (10 - 2) / 2 = 4 GB, or kUpdateUnpackedBound if
// that is smaller.
std::uint64_t UpdateUnpackBound(const fs::path& folder, const fs::path& bin) {
  std::error_code error;
  const fs::space_info space = fs::space(folder, error);
  if (error) return kUpdateUnpackedBound;
  const std::uint64_t binCopy = bin.empty() ? 0 : FolderBytes(bin);
  if (bin.empty()) return std::min<std::uint64_t>(kUpdateUnpackedBound, space.available);
  // Without this test the unsigned subtraction below would wrap to a huge number. A bound of 0
  // admits only files that state no bytes.
  if (space.available <= binCopy) return 0;
  return std::min<std::uint64_t>(kUpdateUnpackedBound, (space.available - binCopy) / 2);
}

// The result is ok only when every listed file was written and matched its digest. Nothing is
// removed here on failure: files holds the paths finished before it, and the file that failed is
// not among them.
UpdateUnpack Unzip2Folder(std::u16string_view archivePath, std::u16string_view destination,
                          const fs::path& publisherKey, std::uint64_t bound) {
  UpdateUnpack result;
  const fs::path folder = platform::HostPath(platform::Utf16ToUtf8(destination));
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || !fs::is_empty(folder, ec)) {
    result.error = "the destination is no empty folder";
    return result;
  }
  const std::unique_ptr<platform::ArchiveReader> archive =
      platform::ArchiveReader::Open(platform::HostPath(platform::Utf16ToUtf8(archivePath)), result.error);
  if (!archive) return result;

  // The entries by name: a name twice would leave which one lands to chance.
  std::map<std::string_view, const platform::ArchiveEntry*> byName;
  // The map's keys and pointers refer to the archive's own entries, so the archive must stay open
  // as long as the map is used.
  for (const platform::ArchiveEntry& entry : archive->Entries()) {
    if (!byName.emplace(entry.name, &entry).second) {
      result.error = entry.name + ": in the archive twice";
      return result;
    }
  }

  // Nothing the manifest says counts before its signature is checked.
  const auto manifest = ReadSmallEntry(*archive, byName, kUpdateManifest, kLongestManifest, result.error);
  if (!manifest) return result;
  const auto signature =
      ReadSmallEntry(*archive, byName, kUpdateManifestSignature, kLongestManifestSignature, result.error);
  if (!signature) return result;
  // The signature covers the manifest's exact bytes, and the same text in memory is parsed next,
  // so what was verified is what is used.
  if (const platform::SignatureCheck check = platform::VerifySignature(*manifest, *signature, publisherKey);
      !check.valid) {
    result.error = std::string(kUpdateManifest) + ": " + check.error;
    return result;
  }
  const ManifestParse listed = ParseUpdateManifest(*manifest);
  if (!listed.ok) {
    result.error = std::string(kUpdateManifest) + " line " + std::to_string(listed.line) + ": " + listed.error;
    return result;
  }
  // Once this passes, each listed path is known to name a file in byName, which the at() calls
  // below rely on.
  if (const auto mismatch = MismatchOf(archive->Entries(), byName, listed.entries)) {
    result.error = *mismatch;
    return result;
  }

  // The sizes the files state, before anything is written (each taken at
  // most just past the bound, so that no sum wraps).
  std::uint64_t stated = 0;
  // With a bound of 100, files stating 60 and 5000 bytes add 60 + 101 = 161, which is still over
  // the bound.
  for (const ManifestEntry& entry : listed.entries) stated += std::min(byName.at(entry.path)->declaredSize, bound + 1);
  if (stated > bound) {
    result.error = "the files state more than the bound of " + std::to_string(bound) + " bytes";
    return result;
  }

  for (const ManifestEntry& entry : listed.entries) {
    const platform::ArchiveEntry& file = *byName.at(entry.path);
    const fs::path target = folder / fs::path(entry.path);
    fs::create_directories(target.parent_path(), ec);
    platform::Sha256Stream hash;
    // A file that yields more than it stated is stopped there; the stated
    // sizes fit the bound, so the bytes written do too.
    const std::uint64_t limit = std::min(file.declaredSize, bound - result.bytes);
    // The hash is fed the pieces as they are extracted, so the file need not be read again to
    // check it.
    const platform::EntryRead read =
        archive->ExtractNew(file, target, limit, [&](std::string_view piece) { return hash.Update(piece); });
    // Counted before the failure check, so the total includes the bytes of a file that failed
    // partway.
    result.bytes += read.bytes;
    if (!read.ok) {
      result.error = entry.path + ": " +
                     (read.overLimit ? "holds more than the " + std::to_string(limit) + " bytes it states" : read.error);
      return result;
    }
    if (hash.Final() != entry.digest) {
      result.error = entry.path + ": its digest does not match the manifest";
      return result;
    }
    result.files.push_back(entry.path);
  }
  result.ok = true;
  return result;
}

}  // namespace zlv
