// Listings of the agent's own folders: the files or sub-folders of one
// folder (an unpacked update, the files under bin) and the file versions of
// the files listed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zlv {

// What one listing holds; entries past it are not listed.
inline constexpr std::size_t kFileListEntries = 20;
// A folder path longer than this is logged ("Directory path is too long");
// the listing goes on.
inline constexpr std::size_t kLongestListedFolder = 258;

inline constexpr int kListFiles = 0;
inline constexpr int kListFolders = 1;

// Names (without path) and, per name, its version text.
struct FileListTable {
  std::vector<std::u16string> names;
  std::vector<std::u16string> versions;  // same index as names; empty: no version
  std::size_t count() const { return names.size(); }
};

// Mode kListFiles: the files whose names hold none of ".bat", ".zip", ".ini",
// ".txt", ".doc", ".vbs" (exact case). Mode kListFolders: the sub-folders but
// "." , ".." and "_restore" (any case). Links are not followed. Entries in
// name order, case ignored (as the file system returns them); at most
// kFileListEntries. 1 when the folder was listed, 0 when it cannot be.
int FindUpdteDirectorytree(std::u16string_view folder, FileListTable& table, int mode);

// The version texts ("%d.%d.%d.%d" of the file's fixed version record) of
// the files of `table`, which lists the install folder's bin; a file
// without a record keeps an empty version.
void Fileversiongetter(FileListTable& table);

}  // namespace zlv
