// A folder as it stood, and the folder put back so: a harness that starts a
// program again from the same files (its first start gave up ports another
// program held) undoes what the first start wrote.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

class FolderSnapshot {
 public:
  // Notes every entry of `folder` and the content of its regular files.
  // Entries named in `kept` (names at the top of the folder) are never
  // looked at: a file another process maps stays as it is.
  explicit FolderSnapshot(std::filesystem::path folder, std::vector<std::string> kept = {});

  // Puts the folder back as it stood: what was made since is removed, a
  // file changed or removed since gets its old content back, a folder
  // removed since is made again. Sockets and other special files that stood
  // there stay if they still do (they cannot be made again). False when an
  // entry could not be put back.
  bool Restore() const;

 private:
  enum class Kind { kFolder, kFile, kOther };
  struct Entry {
    Kind kind = Kind::kOther;
    std::string bytes;  // of a file
  };
  // Calls `visit` with the path, the path within the folder and the kind
  // of every entry but the kept ones, parents before what they hold; a
  // folder for which it answers false is not entered. False when the
  // folder could not be read.
  bool VisitEntries(const std::function<bool(const std::filesystem::path&, const std::filesystem::path&,
                                             const std::filesystem::file_status&)>& visit) const;

  std::filesystem::path folder_;
  std::vector<std::string> kept_;
  std::map<std::filesystem::path, Entry> entries_;  // by path within the folder, parents first
};

}  // namespace testing_support
