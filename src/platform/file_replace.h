// Replacing a file whole: readers in this or another process see the old
// content or the new one, never a part, and a failed replace leaves the old
// file as it was.
//
// The new content goes to a temporary file of its own in the target's folder,
// named "<name>.tmp.XXXXXX" (six random letters or digits), created with
// O_EXCL so that no two calls share one and no link placed at that name is
// followed. The file is written whole and flushed to disk, renamed over the
// target, and the folder is flushed so the rename survives a crash. On every
// failure the temporary file is removed.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string_view>
#include <sys/types.h>

namespace platform {

// What stands between a target's name and the random part of its temporary
// file's name; a file whose name is "<name>.tmp." and six letters or digits
// is a leftover of a replace that never finished.
inline constexpr std::string_view kReplaceTempInfix = ".tmp.";

enum class ReplaceStep { kNone, kCreate, kWrite, kSync, kRename };

struct ReplaceResult {
  int error = 0;  // errno of the step that failed; 0 when the file was replaced
  ReplaceStep failedStep = ReplaceStep::kNone;

  bool ok() const { return error == 0; }
  explicit operator bool() const { return ok(); }
};

// Writes `bytes` as the whole new content of `target`. A new file gets
// `mode` less the process's umask, as open(2) gives it. A program running as
// root may give the new file to `owner` (a user's own file); it is theirs
// before it takes the target's name.
ReplaceResult ReplaceFileWhole(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0666,
                               uid_t owner = static_cast<uid_t>(-1));

// Passes each piece of the new content to the temporary file, in order;
// false when it could not be written.
using ReplaceWriter = std::function<bool(std::string_view bytes)>;

// As ReplaceFileWhole, the content produced by `fill` piece by piece. When
// `fill` returns false the replace is abandoned (ECANCELED, step kWrite,
// unless a write failed first, whose errno is given).
ReplaceResult ReplaceFileStreamed(const std::filesystem::path& target,
                                  const std::function<bool(const ReplaceWriter& write)>& fill, mode_t mode = 0666,
                                  uid_t owner = static_cast<uid_t>(-1));

// Puts the folder `replacement` in the place of the folder `target` in one
// step where the file system can (both names exchanged at once, so a reader
// finds the old folder or the new one, never none), else by two renames with
// the old folder put back when the second fails. The old content is then
// removed. Both must be on one file system. On failure (errno given, step
// kRename) `target` is as it was and `replacement` is left to the caller.
ReplaceResult ReplaceFolderWhole(const std::filesystem::path& target, const std::filesystem::path& replacement);

// True when `fileName` has the form of a temporary file of a replace
// ("<name>.tmp.XXXXXX").
bool IsReplaceTempName(std::string_view fileName);

// Each switch makes the next calls fail at that step with EIO, as the
// system call would.
struct FileReplaceFaultSwitches {
  std::atomic<int> create{0};
  std::atomic<int> write{0};
  std::atomic<int> sync{0};
  std::atomic<int> rename{0};
};
FileReplaceFaultSwitches& FileReplaceFaults();

}  // namespace platform
