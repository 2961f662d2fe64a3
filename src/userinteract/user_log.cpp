#include "userinteract/user_log.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/owned_files.h"
#include "platform/text.h"

namespace zlv::userinteract {

std::string UserLogWindowsPath(std::string_view userName, std::uint32_t majorVersion) {
  const std::string user(userName);
  std::string path = majorVersion >= platform::kVistaMajor
                         ? "C:\\Users\\Public\\Documents\\" + user + "ZLVUserLog.txt"
                         : "C:\\Documents and Settings\\" + user + "\\" + user + "ZLVUserLog.txt";
  if (path.size() > kUserLogPathBytes - 1) path.resize(kUserLogPathBytes - 1);  // cut, as its buffer does
  return path;
}

namespace {

// Why the file at `file` is not taken as the log, for the line that says so:
// what lies there, looked at without following a link, or else the error of
// the open.
std::string Refusal(const std::filesystem::path& file, int error) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) return "it is a link";
    if (S_ISFIFO(info.st_mode)) return "it is a FIFO";
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    if (info.st_uid != ::geteuid()) return "it belongs to another user";
    if (info.st_nlink != 1) return "it has a second name";
  }
  return std::error_code(error, std::generic_category()).message();
}

// Opens the log at `file` for appending when it is this user's own regular
// file with one name: made afresh (O_EXCL) when the name is free, else taken
// only as this user's own. Neither follows a link nor waits on a FIFO; -1
// with errno set otherwise.
int OpenOwnLog(const std::filesystem::path& file) {
  const int fd = platform::OpenOwnFile(file, O_APPEND | O_EXCL, 0644);
  if (fd >= 0 || errno != EEXIST) return fd;
  return platform::OpenOwnFile(file, O_APPEND, 0644);
}

// Readies an open log of this user's: no other user may add lines to it, and
// one bigger than the limit is begun anew. Both act on the file that was
// checked, through its descriptor, never on whatever the name holds by now.
void PrepareOwnLog(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // A log that cannot be sized is kept whatever its size.
    std::printf("%s", errno == EBADF ? "Bad file descriptor.\n" : "Invalid argument to _fstat.\n");
    return;
  }
  constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
  if ((info.st_mode & kOthersWrite) != 0) ::fchmod(fd, info.st_mode & 07777 & ~kOthersWrite);
  if (static_cast<std::uintmax_t>(info.st_size) > kUserLogLimitBytes && ::ftruncate(fd, 0) != 0) {
    // A log that cannot be emptied is written on as it is.
  }
}

}  // namespace

std::filesystem::path OwnUserLogFile(const std::filesystem::path& file, uid_t uid) {
  std::string name = file.filename().string();
  const std::string suffix = "-" + std::to_string(uid);
  if (name.ends_with(".txt")) {
    name.insert(name.size() - 4, suffix);
  } else {
    name += suffix + ".txt";
  }
  return file.parent_path() / name;
}

bool UserLog::Open(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) return true;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (const int fd = OpenOwnLog(file); fd >= 0) {
    PrepareOwnLog(fd);
    fd_ = fd;
    file_ = file;
    return true;
  }
  const std::string why = Refusal(file, errno);
  const std::filesystem::path own = OwnUserLogFile(file, ::geteuid());
  std::string line = "User log " + file.string() + " is not used (" + why + ")";
  if (const int fd = OpenOwnLog(own); fd >= 0) {
    PrepareOwnLog(fd);
    fd_ = fd;
    file_ = own;
    line += ": logging to " + own.string();
  } else {
    const std::string ownWhy = Refusal(own, errno);
    line += ", nor " + own.string() + " (" + ownWhy + "): running without a log";
  }
  // Said once, where a person running the program sees it and in the log
  // that is read later.
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  WriteLocked(FormatLine(line, kLogError));
  return fd_ >= 0;
}

void UserLog::Close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  file_.clear();
}

bool UserLog::IsOpen() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

std::filesystem::path UserLog::file() const {
  std::lock_guard lock(mutex_);
  return file_;
}

void UserLog::WriteLogLine(std::string_view text, int kind) {
  const std::string line = FormatLine(text, kind);
  if (line.empty()) return;
  std::lock_guard lock(mutex_);
  WriteLocked(line);
}

std::string UserLog::FormatLine(std::string_view text, int kind) const {
  if (kind != kLogError && kind != kLogInfo) return {};
  const platform::LocalTime now = clock_.Now();
  // Text mode on the platform writes each line end as CR LF.
  return platform::FormatC("%s %04d/%02d/%02d  %02d:%02d:%02d\t", kind == kLogError ? "Error" : "Infor", now.year,
                           now.month, now.day, now.hour, now.minute, now.second) +
         std::string(text) + "\r\n";
}

void UserLog::WriteLocked(const std::string& line) {
  if (fd_ < 0) return;
  if (::write(fd_, line.data(), line.size()) < 0) {
    // A line that cannot be written is dropped, as the log's stream would drop it.
  }
}

}  // namespace zlv::userinteract
