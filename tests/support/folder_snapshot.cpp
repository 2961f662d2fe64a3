#include "support/folder_snapshot.h"

#include <algorithm>
#include <system_error>

#include "support/test_env.h"

namespace testing_support {

namespace fs = std::filesystem;

FolderSnapshot::FolderSnapshot(fs::path folder, std::vector<std::string> kept)
    : folder_(std::move(folder)), kept_(std::move(kept)) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(folder_);
    if (Kept(relative)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    Entry entry;
    const fs::file_status status = it->symlink_status(ec);
    if (fs::is_directory(status)) {
      entry.kind = Kind::kFolder;
    } else if (fs::is_regular_file(status)) {
      entry.kind = Kind::kFile;
      entry.bytes = ReadFileBytes(it->path());
    }
    entries_.emplace(relative, std::move(entry));
  }
}

bool FolderSnapshot::Kept(const fs::path& relative) const {
  const std::string top = relative.begin()->string();
  return std::find(kept_.begin(), kept_.end(), top) != kept_.end();
}

bool FolderSnapshot::Restore() const {
  std::error_code ec;
  // What was made since, or changed its kind: removed (a folder with what it holds).
  std::vector<fs::path> made;
  for (auto it = fs::recursive_directory_iterator(folder_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(folder_);
    if (Kept(relative)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    const auto stood = entries_.find(relative);
    const fs::file_status status = it->symlink_status(ec);
    const bool sameKind = stood != entries_.end() &&
                          (stood->second.kind == Kind::kFolder   ? fs::is_directory(status)
                           : stood->second.kind == Kind::kFile ? fs::is_regular_file(status)
                                                                 : !fs::is_directory(status) && !fs::is_regular_file(status));
    if (!sameKind) {
      made.push_back(it->path());
      if (fs::is_directory(status)) it.disable_recursion_pending();
    }
  }
  if (ec) return false;
  bool restored = true;
  for (const fs::path& path : made) {
    fs::remove_all(path, ec);
    restored = restored && !ec;
  }
  // What stood: folders made again (parents come first), files given their
  // content back where it differs.
  for (const auto& [relative, entry] : entries_) {
    const fs::path path = folder_ / relative;
    if (entry.kind == Kind::kFolder) {
      fs::create_directories(path, ec);
      restored = restored && !ec;
    } else if (entry.kind == Kind::kFile && (!fs::exists(path, ec) || ReadFileBytes(path) != entry.bytes)) {
      WriteFileBytes(path, entry.bytes);
      restored = restored && ReadFileBytes(path) == entry.bytes;
    }
  }
  return restored;
}

}  // namespace testing_support
