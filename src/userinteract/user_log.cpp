#include "userinteract/user_log.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text.h"

namespace zlv::userinteract {

std::string UserLogWindowsPath(std::string_view userName, std::uint32_t majorVersion) {
  const std::string user(userName);
  std::string path = majorVersion >= 6
                         ? "C:\\Users\\Public\\Documents\\" + user + "ZLVUserLog.txt"
                         : "C:\\Documents and Settings\\" + user + "\\" + user + "ZLVUserLog.txt";
  if (path.size() > kUserLogPathBytes - 1) path.resize(kUserLogPathBytes - 1);  // cut, as its buffer does
  return path;
}

bool UserLog::Open(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) return true;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The public folder is shared by every user: a name that is a link there
  // may point at anyone's file, so it is never followed.
  const int existing = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (existing >= 0) {
    struct stat info {};
    if (::fstat(existing, &info) != 0) {
      std::printf("%s", errno == EBADF ? "Bad file descriptor.\n" : "Invalid argument to _fstat.\n");
    } else if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > kUserLogLimitBytes) {
      ::unlink(file.c_str());
    }
    ::close(existing);
  }
  fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

void UserLog::Close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UserLog::IsOpen() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

void UserLog::WriteLogLine(std::string_view text, int kind) {
  if (kind != kLogError && kind != kLogInfo) return;
  const platform::LocalTime now = clock_.Now();
  // Text mode on the platform writes each line end as CR LF.
  const std::string line = platform::FormatC("%s %04d/%02d/%02d  %02d:%02d:%02d\t", kind == kLogError ? "Error" : "Infor",
                                             now.year, now.month, now.day, now.hour, now.minute, now.second) +
                           std::string(text) + "\r\n";
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  if (::write(fd_, line.data(), line.size()) < 0) {
    // A line that cannot be written is dropped, as the log's stream would drop it.
  }
}

}  // namespace zlv::userinteract
