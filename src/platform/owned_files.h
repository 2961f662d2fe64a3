// Folders, files and locks that a program writes where programs of other
// users live too (the machine folder, the install folder, a user's desktop).
//
// A program running as root never follows a link, creates, changes or waits
// on a lock in a place that another user can write or hold:
// - every folder it writes in is checked from the top of the file system
//   down: each is a real folder of root's (or of the one user whose own files
//   it holds) that no other user can write (a sticky folder such as /tmp may
//   stand above it, and a shared one may be written by replacing files whole);
// - a file is opened for writing without following a link, without waiting
//   on a FIFO, and only when it is a regular file with no second name;
// - a lock file is 0600, so no other user can open it, let alone hold it; a
//   lock that another user owns (that user's own hive) is waited on for a
//   bounded time only.
// A program of any other user keeps its own files as it likes: for it the
// checks of folders are left out (what it writes is its own), and files are
// still opened without following links.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

// How long a program waits for a lock that another user owns before it gives
// up, in real time: that user's own programs hold it for one
// read-modify-write of a small file, a matter of milliseconds.
inline constexpr std::chrono::milliseconds kForeignLockWait{3'000};

// The user id that may own what this process writes besides itself: none.
inline constexpr uid_t kNoOwner = static_cast<uid_t>(-1);

// Makes `folder` and its missing parents (mode 0755, less the umask) and, as
// root, checks the whole path as above. `owner`, when given, is the user the
// last folder belongs to: a folder made for that user's own files is given to
// them (with `mode`), and may be theirs. False, with errno set (EACCES for a
// folder that fails the check, ELOOP for a link another user placed), when it
// cannot be made or fails the check.
bool MakeOwnedFolder(const std::filesystem::path& folder, mode_t mode = 0755, uid_t owner = kNoOwner);

// Checks, without making anything, that `folder` passes MakeOwnedFolder's
// check as root (from "/" down: real folders of root's that no other user
// can write, links on the way made by root), and so does every folder below
// it, with every link below it root's. False with errno set (ENOENT, EACCES,
// ELOOP, ENOTDIR) otherwise. For a folder a program running as root trusts
// whole, such as the install folder.
bool CheckOwnedFolder(const std::filesystem::path& folder);

// As MakeOwnedFolder, for a folder that all users may share (the public
// documents): it may be writable by all when it is sticky. The caller writes
// there only by replacing files whole (ReplaceFileWhole makes its temporary
// file afresh and renames it, never following a link).
bool MakeSharedFolder(const std::filesystem::path& folder);

// Opens `file` for writing with `flags` (O_APPEND, O_TRUNC, O_EXCL may be
// added), creating it with `mode` when missing, never through a link or
// onto a FIFO. -1 with errno set (ELOOP, ENXIO, EMLINK, EACCES) unless it is
// a regular file with one name; a new file is given to `owner` when that is
// set. The folder is not checked: MakeOwnedFolder does that.
int OpenOwnedFile(const std::filesystem::path& file, int flags, mode_t mode, uid_t owner = kNoOwner);

// As OpenOwnedFile, for a program of any user that writes its own file in a
// folder that other users may write too (the public documents): -1 with
// errno set as OpenOwnedFile sets it, or EPERM when the file belongs to
// another user than this process's (a file planted under the name). A file
// that is refused is neither written, truncated nor changed.
int OpenOwnFile(const std::filesystem::path& file, int flags, mode_t mode);

// Opens `file` for reading, never through a link or onto a FIFO: -1 with
// errno set unless it is a regular file.
int OpenRegularFile(const std::filesystem::path& file);

// The whole content of a regular file read through OpenRegularFile; none
// (errno set) when it cannot be opened or read, when it holds more than
// `maxBytes` (EFBIG: a file that another user could fill is never read
// without a bound), or when `owner` is given and the file belongs to neither
// root nor `owner` (a file in a folder that others could write). `read`,
// when given, gets the status of the file that was read, as it was opened.
std::optional<std::string> ReadRegularFile(const std::filesystem::path& file, std::size_t maxBytes,
                                           uid_t owner = kNoOwner, struct stat* read = nullptr);

// An exclusive flock on a lock file, held for the object's life. The file is
// made 0600 (given to `owner` when set) in a folder made by MakeOwnedFolder;
// a lock file that others could open (older machine folders made them 0666)
// is replaced by a private one. A lock file owned by another user (root
// taking a user's lock) is waited on for at most kForeignLockWait; any other
// is waited on until it is free, or for at most `ownWait` when that is given.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file, uid_t owner = kNoOwner,
                    std::optional<std::chrono::milliseconds> ownWait = std::nullopt);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Why it is not held: EACCES (the folder or file fails the check, or this
  // user may not open it), EWOULDBLOCK (another user held it past the wait),
  // or the errno of the failed call.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// True when some process holds a lock on the regular file `file` (a look
// that holds it for a moment only: a taker that waits a little, as FileLock
// with `ownWait`, is never refused by it). False when the file is missing.
bool LockFileHeld(const std::filesystem::path& file);

}  // namespace platform
