/*
 * Puts new content under an existing name by renaming, for single files and for whole folders. The
 * streamed replace does the file work: it opens a uniquely named sibling, lets the caller's
 * callback write into it, flushes and closes it, and only then renames it over the target; the
 * whole-file call wraps it with a one-write callback. The folder replace exchanges two names, or
 * moves the old folder aside, and deletes the old tree last. Both consult process-wide fault
 * switches and report the failing step with its errno.
 */
#include "platform/file_replace.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <unistd.h>

#include "platform/fault_switch.h"

namespace platform {
namespace {

constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomChars = 6;
// Tries at new names when a name is taken; a hundred collisions in a row
// mean something else is wrong.
constexpr int kNameAttempts = 100;

std::string RandomPart() {
  unsigned char raw[kRandomChars];
  if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
    // No entropy at hand yet: a counter and the clock still differ per call.
    static std::atomic<unsigned long long> counter{0};
    unsigned long long mix = counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL ^
                             static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                             static_cast<unsigned long long>(::getpid());
    // Takes the low byte, then rotates by eight bits, so the six characters come from six
    // different bytes of the mix.
    for (unsigned char& c : raw) {
      c = static_cast<unsigned char>(mix);
      mix = (mix >> 8) | (mix << 56);
    }
  }
  std::string part;
  // The remainder picks the character: byte 200 gives 200 % 62 = 14, the letter O.
  for (const unsigned char c : raw) part.push_back(kTempAlphabet[c % kTempAlphabet.size()]);
  return part;
}

// write(2) may take only part of the bytes, so the view shrinks by what was taken until it is
// empty. An empty view succeeds without a call. On false, errno holds the reason.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// An error of 0 would read as success in ReplaceResult::ok(), so it becomes EIO.
ReplaceResult Failed(ReplaceStep step, int error) { return ReplaceResult{error != 0 ? error : EIO, step}; }

// Flushes the folder, so that the rename in it is on disk. File systems that
// cannot flush a folder refuse it; the file is replaced either way.
void SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

FileReplaceFaultSwitches& FileReplaceFaults() {
  static FileReplaceFaultSwitches switches;
  return switches;
}

// For "a.txt.tmp.Ab3xY9" the last infix is at 5 and the six characters after it are all in the
// alphabet, so it matches. A name that starts with its last infix has no target name before it and
// is refused.
bool IsReplaceTempName(std::string_view fileName) {
  const std::size_t at = fileName.rfind(kReplaceTempInfix);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view random = fileName.substr(at + kReplaceTempInfix.size());
  return random.size() == kRandomChars && random.find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

ReplaceResult ReplaceFileStreamed(const std::filesystem::path& target,
                                  const std::function<bool(const ReplaceWriter& write)>& fill, mode_t mode,
                                  uid_t owner) {
  if (target.filename().empty()) return Failed(ReplaceStep::kCreate, EISDIR);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  FileReplaceFaultSwitches& faults = FileReplaceFaults();
  if (TakeFault(faults.create)) return Failed(ReplaceStep::kCreate, EIO);

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    // Kept in the target's own folder, because rename(2) does not work across file systems.
    temp = folder / (target.filename().string() + std::string(kReplaceTempInfix) + RandomPart());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a taken name is worth another try; other errors would meet the next name too.
    if (fd < 0 && errno != EEXIST) return Failed(ReplaceStep::kCreate, errno);
  }
  if (fd < 0) return Failed(ReplaceStep::kCreate, EEXIST);

  // From here on every failure removes the temporary file.
  auto abandon = [&](ReplaceStep step, int error) {
    // Once the descriptor has been closed fd is -1, so a failed rename does not close it a second
    // time.
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Failed(step, error);
  };

  // The first write error sticks: later pieces are refused, and the replace fails even if `fill`
  // ignores the false it got and returns true.
  int writeError = 0;
  const ReplaceWriter write = [&](std::string_view bytes) {
    if (writeError != 0) return false;
    if (TakeFault(faults.write)) {
      writeError = EIO;
      return false;
    }
    if (!WriteAll(fd, bytes)) {
      writeError = errno != 0 ? errno : EIO;
      return false;
    }
    return true;
  };
  const bool filled = fill(write);
  if (writeError != 0) return abandon(ReplaceStep::kWrite, writeError);
  if (!filled) return abandon(ReplaceStep::kWrite, ECANCELED);
  // An id of -1 leaves that owner or group unchanged.
  if (owner != static_cast<uid_t>(-1) && ::fchown(fd, owner, static_cast<gid_t>(-1)) != 0)
    return abandon(ReplaceStep::kWrite, errno);

  if (TakeFault(faults.sync)) return abandon(ReplaceStep::kSync, EIO);
  // Must come before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (::fsync(fd) != 0) return abandon(ReplaceStep::kSync, errno);
  const int closed = ::close(fd);
  // Cleared before the result is looked at: Linux releases the descriptor even when close reports
  // an error.
  fd = -1;
  if (closed != 0) return abandon(ReplaceStep::kSync, errno);

  if (TakeFault(faults.rename)) return abandon(ReplaceStep::kRename, EIO);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(ReplaceStep::kRename, errno);
  SyncFolder(folder);
  return {};
}

ReplaceResult ReplaceFileWhole(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                               uid_t owner) {
  return ReplaceFileStreamed(target, [bytes](const ReplaceWriter& write) { return write(bytes); }, mode, owner);
}

ReplaceResult ReplaceFolderWhole(const std::filesystem::path& target, const std::filesystem::path& replacement) {
  if (TakeFault(FileReplaceFaults().rename)) return Failed(ReplaceStep::kRename, EIO);
  std::error_code ignored;
  if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // `replacement` now names the old folder.
    SyncFolder(target.parent_path());
    std::filesystem::remove_all(replacement, ignored);
    return {};
  }
  // These errors mean the exchange is not supported here; others are real failures and end the
  // call with both folders untouched.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Failed(ReplaceStep::kRename, errno);
  // No exchange on this file system: the old folder steps aside first.
  std::filesystem::path aside;
  for (int attempt = 0; attempt < kNameAttempts && aside.empty(); ++attempt) {
    std::filesystem::path candidate = target;
    candidate += std::string(kReplaceTempInfix) + RandomPart();
    if (!std::filesystem::exists(candidate, ignored)) aside = candidate;
  }
  if (aside.empty()) return Failed(ReplaceStep::kRename, EEXIST);
  if (::rename(target.c_str(), aside.c_str()) != 0) return Failed(ReplaceStep::kRename, errno);
  if (::rename(replacement.c_str(), target.c_str()) != 0) {
    // Saved first, since putting the old folder back may overwrite errno.
    const int error = errno;
    ::rename(aside.c_str(), target.c_str());
    return Failed(ReplaceStep::kRename, error);
  }
  SyncFolder(target.parent_path());
  std::filesystem::remove_all(aside, ignored);
  return {};
}

}  // namespace platform
