/*
 * Keeps a folder's tree in memory, file contents included, and later puts the folder back to that
 * state. The constructor and Restore walk the tree through the same VisitEntries, so both leave
 * out the same kept names. Restore first removes what is new or has changed its kind, then makes
 * missing folders and files again.
 */
#include "support/folder_snapshot.h"

#include <algorithm>
#include <system_error>

#include "support/test_env.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Both tests must agree, so passing false twice matches an entry that is neither a folder nor a
// regular file, such as a symbolic link.
bool OfKind(const fs::file_status& status, bool folder, bool file) {
  return fs::is_directory(status) == folder && fs::is_regular_file(status) == file;
}

}  // namespace

FolderSnapshot::FolderSnapshot(fs::path folder, std::vector<std::string> kept)
    : folder_(std::move(folder)), kept_(std::move(kept)) {
  VisitEntries([&](const fs::path& path, const fs::path& relative, const fs::file_status& status) {
    Entry entry;
    if (fs::is_directory(status)) {
      entry.kind = Kind::kFolder;
    } else if (fs::is_regular_file(status)) {
      entry.kind = Kind::kFile;
      entry.bytes = ReadFileBytes(path);
    }
    entries_.emplace(relative, std::move(entry));
    return true;
  });
}

bool FolderSnapshot::VisitEntries(
    const std::function<bool(const fs::path&, const fs::path&, const fs::file_status&)>& visit) const {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(folder_);
    std::error_code gone;  // an entry removed meanwhile has no kind
    // The link itself is looked at, not its target, so a link to a folder does not count as a
    // folder and is not entered.
    const fs::file_status status = it->symlink_status(gone);
    // Only the first part of the relative path is compared: keeping "logs" spares the top-level
    // "logs" and all below it, but not "data/logs".
    const bool kept = std::find(kept_.begin(), kept_.end(), relative.begin()->string()) != kept_.end();
    // A kept folder, or one whose visit answers false, is not entered.
    if ((kept || !visit(it->path(), relative, status)) && fs::is_directory(status)) it.disable_recursion_pending();
  }
  return !ec;
}

bool FolderSnapshot::Restore() const {
  // What was made since, or changed its kind: removed (a folder with what it holds).
  std::vector<fs::path> made;
  // Paths are only collected here and removed after the walk, so the iterator never runs over a
  // tree that is changing under it. Answering false for a new folder keeps its contents off the
  // list, as they go with the folder.
  const bool read = VisitEntries([&](const fs::path& path, const fs::path& relative, const fs::file_status& status) {
    const auto stood = entries_.find(relative);
    const bool same = stood != entries_.end() &&
                      (stood->second.kind == Kind::kFolder ? OfKind(status, true, false)
                       : stood->second.kind == Kind::kFile ? OfKind(status, false, true)
                                                           : OfKind(status, false, false));
    if (!same) made.push_back(path);
    return same;
  });
  // If the walk failed, the list may be incomplete, so nothing is removed or written.
  if (!read) return false;
  bool restored = true;
  std::error_code ec;
  for (const fs::path& path : made) {
    fs::remove_all(path, ec);
    // One failure makes the result false, but the loop goes on to restore as much as it can.
    restored = restored && !ec;
  }
  // What stood: folders made again (parents come first), files given their
  // content back where it differs.
  for (const auto& [relative, entry] : entries_) {
    const fs::path path = folder_ / relative;
    if (entry.kind == Kind::kFolder) {
      fs::create_directories(path, ec);
      // Comparing first leaves an unchanged file unwritten, so its modification time stays. A
      // rewritten file is read back to confirm it.
      restored = restored && !ec;
    } else if (entry.kind == Kind::kFile && (!fs::exists(path, ec) || ReadFileBytes(path) != entry.bytes)) {
      WriteFileBytes(path, entry.bytes);
      restored = restored && ReadFileBytes(path) == entry.bytes;
    }
  }
  return restored;
}

}  // namespace testing_support
