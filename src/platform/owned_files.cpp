#include "platform/owned_files.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>


namespace platform {
namespace {

// Links followed on the way down a folder's path (system links such as
// /var/run, or a checkout reached through a link) before the path is refused.
constexpr int kMaxLinksFollowed = 16;
// How often a bounded wait for another user's lock looks again.
constexpr std::chrono::milliseconds kForeignLockPoll{5};
// How often a lock file that others could open is replaced before giving up
// (another process may replace or create it at the same moment).
constexpr int kLockFileAttempts = 4;

bool RunsAsRoot() { return ::geteuid() == 0; }

// A descriptor closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool Fail(int error) {
  errno = error;
  return false;
}

std::filesystem::path Absolute(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.lexically_normal();
}

// Checks one folder of the walk (held open as `fd`). The last folder may
// belong to `owner`; any other must be root's. A folder that others can
// write passes only when it is sticky (no one may then rename or remove what
// is not theirs in it, as in /tmp), and as the last folder only when the
// caller writes there by replacing files whole (`shared`).
bool CheckFolder(int fd, bool last, uid_t owner, bool shared) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) return Fail(ENOTDIR);
  const bool ownerMatches = info.st_uid == 0 || (last && owner != kNoOwner && info.st_uid == owner);
  if (!ownerMatches) return Fail(EACCES);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  if ((info.st_mode & S_ISVTX) != 0 && (!last || shared)) return true;
  return Fail(EACCES);
}

// Opens the folder `name` in `parent` without following a link; makes it
// (with `mode`) when missing and `make` is set. `made` tells whether it did.
int OpenOrMakeFolder(int parent, const std::string& name, bool make, mode_t mode, bool& made) {
  made = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT || !make) return fd;
    if (::mkdirat(parent, name.c_str(), mode) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return -1;
    }
  }
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Walks `folder` from "/" down as root, making what is missing (when `make`)
// and checking every folder; a link on the way is followed by walking its
// target instead.
bool WalkAsRoot(const std::filesystem::path& folder, mode_t mode, uid_t owner, bool shared, bool make = true) {
  std::filesystem::path path = Absolute(folder);
  for (int links = 0; links <= kMaxLinksFollowed; ++links) {
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) {
      if (!part.empty()) parts.push_back(part.string());
    }
    Fd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) return false;
    if (parts.empty()) return CheckFolder(current.get(), true, owner, shared);
    std::filesystem::path walked = "/";
    bool restarted = false;
    for (std::size_t i = 0; i < parts.size() && !restarted; ++i) {
      const bool last = i + 1 == parts.size();
      walked /= parts[i];
      bool made = false;
      Fd next(OpenOrMakeFolder(current.get(), parts[i], make, last ? mode : 0755, made));
      if (next.get() < 0) {
        if (errno != ELOOP && errno != ENOTDIR) return false;
        // A link: its target, then the rest of the path, is walked anew, when
        // root made the link (in a sticky folder anyone may make one, and an
        // older machine folder may hold one that another user left).
        struct stat link {};
        if (::fstatat(current.get(), parts[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!S_ISLNK(link.st_mode)) return Fail(ENOTDIR);
        if (link.st_uid != 0) return Fail(ELOOP);
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(current.get(), parts[i].c_str(), target, sizeof target - 1);
        if (n < 0) return Fail(errno == EINVAL ? ENOTDIR : errno);
        target[n] = '\0';
        std::filesystem::path resolved = std::filesystem::path(target).is_absolute()
                                             ? std::filesystem::path(target)
                                             : walked.parent_path() / target;
        for (std::size_t j = i + 1; j < parts.size(); ++j) resolved /= parts[j];
        path = resolved.lexically_normal();
        restarted = true;
        break;
      }
      if (made && last) {
        if (owner != kNoOwner && ::fchown(next.get(), owner, static_cast<gid_t>(-1)) != 0) return false;
        if (::fchmod(next.get(), mode) != 0) return false;
      }
      if (!CheckFolder(next.get(), last, owner, shared)) return false;
      current.Reset(next.Release());
    }
    if (!restarted) return true;
  }
  return Fail(ELOOP);
}

// A program of another user than root makes its folders as it always may:
// what it writes is its own.
bool MakeFolderAsUser(const std::filesystem::path& folder, mode_t mode) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return false;
  if (std::filesystem::is_directory(folder, ec)) return true;
  return Fail(ec ? ec.value() : ENOTDIR);
}

// Makes `fd` blocking again (it was opened with O_NONBLOCK so as not to wait
// on a FIFO).
void MakeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Opens `file` with `flags`, never through a link and never waiting on a
// FIFO; -1 (errno set) unless it is a regular file, whose facts go to
// `info`. The descriptor is blocking again.
int OpenRegular(const std::filesystem::path& file, int flags, mode_t mode, struct stat& info) {
  Fd fd(::open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (fd.get() < 0) return -1;
  if (::fstat(fd.get(), &info) != 0) return -1;
  if (!S_ISREG(info.st_mode)) {
    errno = EACCES;
    return -1;
  }
  MakeBlocking(fd.get());
  return fd.Release();
}

}  // namespace

bool MakeOwnedFolder(const std::filesystem::path& folder, mode_t mode, uid_t owner) {
  if (RunsAsRoot()) return WalkAsRoot(folder, mode, owner, false);
  return MakeFolderAsUser(folder, mode);
}

bool CheckOwnedFolder(const std::filesystem::path& folder) {
  if (!WalkAsRoot(folder, 0755, kNoOwner, false, false)) return false;
  // Below it, every folder must pass too, and every link be root's: no
  // other user could then place a link in the middle of a path under it.
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::none, ec), end;
  if (ec) return Fail(ec.value());
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(ec.value());
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;  // gone meanwhile
    if (S_ISLNK(info.st_mode) && info.st_uid != 0) return Fail(ELOOP);
    if (!S_ISDIR(info.st_mode)) continue;
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Fail(EACCES);
  }
  return true;
}

bool MakeSharedFolder(const std::filesystem::path& folder) {
  if (RunsAsRoot()) return WalkAsRoot(folder, 0755, kNoOwner, true);
  return MakeFolderAsUser(folder, 0755);
}

int OpenOwnedFile(const std::filesystem::path& file, int flags, mode_t mode, uid_t owner) {
  // O_TRUNC would empty a file before it is checked; it is applied after.
  const bool truncate = (flags & O_TRUNC) != 0;
  flags &= ~(O_TRUNC | O_ACCMODE);
  struct stat info {};
  Fd fd(OpenRegular(file, O_WRONLY | O_CREAT | flags, mode, info));
  if (fd.get() < 0) return -1;
  // A second name is a hard link that another user may have made to a file
  // of ours elsewhere.
  if (info.st_nlink != 1) {
    errno = EMLINK;
    return -1;
  }
  if (owner != kNoOwner && RunsAsRoot() && info.st_uid != owner &&
      ::fchown(fd.get(), owner, static_cast<gid_t>(-1)) != 0)
    return -1;
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return -1;
  return fd.Release();
}

int OpenOwnFile(const std::filesystem::path& file, int flags, mode_t mode) {
  // The owner is looked at before anything is emptied.
  const bool truncate = (flags & O_TRUNC) != 0;
  Fd fd(OpenOwnedFile(file, flags & ~O_TRUNC, mode));
  if (fd.get() < 0) return -1;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return -1;
  if (info.st_uid != ::geteuid()) {
    errno = EPERM;
    return -1;
  }
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return -1;
  return fd.Release();
}

int OpenRegularFile(const std::filesystem::path& file) {
  struct stat info {};
  return OpenRegular(file, O_RDONLY, 0, info);
}

std::optional<std::string> ReadRegularFile(const std::filesystem::path& file, std::size_t maxBytes, uid_t owner,
                                           struct stat* read) {
  Fd fd(OpenRegularFile(file));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  if (read != nullptr) *read = info;
  if (owner != kNoOwner && info.st_uid != 0 && info.st_uid != owner) {
    errno = EACCES;
    return std::nullopt;
  }
  // The size is looked at first and the read is bounded too: the file may
  // grow while it is read.
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    errno = EFBIG;
    return std::nullopt;
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    if (static_cast<std::size_t>(n) > maxBytes - content.size()) {
      errno = EFBIG;
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

FileLock::FileLock(const std::filesystem::path& file, uid_t owner, std::optional<std::chrono::milliseconds> ownWait) {
  const uid_t self = ::geteuid();
  Fd fd;
  struct stat info {};
  for (int attempt = 0; attempt < kLockFileAttempts; ++attempt) {
    fd.Reset(OpenOwnedFile(file, 0, 0600, owner));
    if (fd.get() < 0) {
      error_ = errno;
      return;
    }
    if (::fstat(fd.get(), &info) != 0) {
      error_ = errno;
      return;
    }
    const bool ownerMatches = info.st_uid == self || (owner != kNoOwner && info.st_uid == owner);
    if (ownerMatches && (info.st_mode & 077) == 0) break;
    // Others could open this one and hold it: a private one takes its place.
    // Unlinking does not follow a link, and the new file is made afresh.
    fd.Reset();
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      error_ = EACCES;
      return;
    }
    fd.Reset(OpenOwnedFile(file, O_EXCL, 0600, owner));
    if (fd.get() >= 0) {
      if (::fstat(fd.get(), &info) != 0) {
        error_ = errno;
        return;
      }
      break;
    }
    if (errno != EEXIST) {
      error_ = errno;
      return;
    }
  }
  if (fd.get() < 0) {
    error_ = EACCES;
    return;
  }
  if (info.st_uid == self && !ownWait) {
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        return;
      }
    }
  } else {
    // Another user's lock (their programs may hold it as long as they like),
    // or one of ours that the caller waits for only so long.
    // The bound is real time, not the platform clock's: the holder is
    // another program, which lets go after milliseconds of real work
    // whatever this process's clock shows. A scaled clock would shrink the
    // bound to nothing, and a test's held or fake clock, which stands still
    // until the test moves it, would turn this bounded wait into a hang.
    const auto deadline = std::chrono::steady_clock::now() + (info.st_uid == self ? *ownWait : kForeignLockWait);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        error_ = errno;
        return;
      }
      std::this_thread::sleep_for(kForeignLockPoll);
    }
  }
  fd_ = fd.Release();
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

bool LockFileHeld(const std::filesystem::path& file) {
  Fd fd(OpenRegularFile(file));
  if (fd.get() < 0) return false;
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
  return false;  // closing the descriptor lets it go at once
}

}  // namespace platform
