// ZIP archives: reading one entry by entry through a fixed buffer (the
// update unpacker checks each entry and extracts it itself), and packing a
// folder (the log upload). Nothing here holds a whole entry in memory: the
// unpacked size of an archive is not known before it is unpacked (an
// entry's stated size may lie), so every read counts the bytes that
// actually come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------
// Constants

// What a read holds of an entry at a time: the memory of unpacking and of
// hashing what is unpacked, whatever the entry's size.
inline constexpr std::size_t kArchivePiece = 64 * 1024;

// ---------------------------------------------------------------------------
// Records

struct ArchiveEntry {
  std::uint64_t index = 0;
  std::string name;                // as it stands in the archive (UTF-8)
  bool isFolder = false;           // the name ends in "/" or "\"
  std::uint64_t declaredSize = 0;  // the unpacked size the archive states; it may lie
};

struct EntryRead {
  bool ok = false;
  std::uint64_t bytes = 0;  // bytes passed on: never more than the read's limit
  bool overLimit = false;   // the entry yielded more than the limit
  std::string error;        // why it failed, for the log
};

// Takes the next piece of an entry; false stops the read.
using EntrySink = std::function<bool(std::string_view piece)>;

// An archive opened for reading. One thread at a time.
class ArchiveReader {
 public:
  // None when the file is missing, unreadable or no ZIP archive (why in `error`).
  static std::unique_ptr<ArchiveReader> Open(const std::filesystem::path& archive, std::string& error);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Every entry, in the archive's order.
  const std::vector<ArchiveEntry>& Entries() const { return entries_; }

  // Passes the unpacked bytes of `entry` to `sink`, kArchivePiece at most at
  // a time. Fails when the entry cannot be read or is damaged, when the sink
  // refuses a piece, or as soon as the entry yields more than `limit` bytes
  // (overLimit): no byte beyond the limit reaches the sink.
  EntryRead Read(const ArchiveEntry& entry, std::uint64_t limit, const EntrySink& sink) const;

  // Writes `entry` as the new file `target` (runnable; no file or link may
  // stand there: an archive is unpacked into a fresh folder), showing each
  // piece to `observe` (when given) before it is written. Fails as Read
  // does, or when the file cannot be made or written; on failure no file is
  // left at `target`.
  EntryRead ExtractNew(const ArchiveEntry& entry, const std::filesystem::path& target, std::uint64_t limit,
                       const EntrySink& observe = {}) const;

 private:
  struct Handle;
  explicit ArchiveReader(std::unique_ptr<Handle> handle, std::vector<ArchiveEntry> entries);
  std::unique_ptr<Handle> handle_;
  std::vector<ArchiveEntry> entries_;
};

struct ZipResult {
  bool ok = false;
  std::size_t files = 0;  // files packed
  std::string error;
};

// ---------------------------------------------------------------------------
// Functions

// Packs the tree of `folder` into a new archive at `archive` (an old file
// there is replaced), entry names relative to the folder's parent and
// starting with the folder's own name ("host/logs/a.txt"), "/"-separated.
// Only regular files and folders are packed; symbolic links and other
// special files are passed over without being followed. Returns when the
// archive is complete on disk; on failure no archive is left.
ZipResult ZipFolder(const std::filesystem::path& folder, const std::filesystem::path& archive);

}  // namespace platform
