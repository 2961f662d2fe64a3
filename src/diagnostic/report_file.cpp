#include "diagnostic/report_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "platform/text.h"
#include "platform/owned_files.h"

namespace zlv::diagnostic {

ReportFile::~ReportFile() { Close(); }

bool ReportFile::Open(const std::filesystem::path& path) {
  Close();
  // The user's desktop folder exists on a machine where the user has logged
  // on. Run as root, the report goes only where no other user can redirect it.
  if (path.has_parent_path() && !platform::MakeOwnedFolder(path.parent_path())) return false;
  fd_ = platform::OpenOwnedFile(path, O_APPEND, 0644);
  return fd_ >= 0;
}

void ReportFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ReportFile::Write(std::string_view text) {
  if (fd_ < 0) return;
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ReportFile::Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length > 0) {
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
    Write(text);
  }
  va_end(args);
}

}  // namespace zlv::diagnostic
