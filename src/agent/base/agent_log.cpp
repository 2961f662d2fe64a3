#include "agent/base/agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "agent/base/agent_events.h"
#include "agent/base/worker_slots.h"
#include "common/install_path.h"
#include "platform/owned_files.h"

namespace zlv {
namespace {

// Moves the agent log to its copy's name, replacing an older copy, in one
// rename: the log's lines are all in the copy, or (the move failed, say a
// folder stands at the copy's name) all still in the log.
bool MoveAgentLogAside() {
  return ::rename(AgentLogPath().c_str(), AgentLogCopyPath().c_str()) == 0;
}

// Rotation at start-up.
void RotateAgentLog() {
  const std::filesystem::path log = AgentLogPath();
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  const int error = errno;
  ::close(fd);
  if (!sized) {
    std::fputs(error == EBADF ? "Bad file descriptor.\n" : "Invalid argument to _fstat.\n", stdout);
    return;
  }
  if (static_cast<std::uintmax_t>(st.st_size) <= kAgentLogRotateBytes) return;
  MoveAgentLogAside();
}

// Rotation while the agent runs, before a line, with LogLock held: the log
// as the writer counted it has grown above the bound. The open log is moved
// aside and a new one opened; when the move fails the lines go on into the
// log as it is, and the move is tried again a bound's worth of lines later.
void RotateRunningAgentLog(LogFileSet& files) {
  LogFile& log = files.LogFiles[kAgentLogFile];
  if (log.Size() <= files.AgentLogRotateAt) return;
  if (!MoveAgentLogAside()) {
    files.AgentLogRotateAt = log.Size() + kAgentLogRotateBytes;
    return;
  }
  files.AgentLogRotateAt = kAgentLogRotateBytes;
  // Lines written before the move are in the copy; from here on they go to
  // the new log. Should it not open, the agent log is closed, as when it
  // could not be opened at start-up.
  if (!log.OpenAppend(AgentLogPath())) log.Close();
}

class AgentLogWriter final : public LogSink {
 public:
  void WriteLogLine(std::string_view text, int kind) override {
    const char* word = kind == kLogError ? "Error" : kind == kLogInfo ? "Infor" : nullptr;
    if (word == nullptr) return;
    std::lock_guard lock(LogLock());
    // A worker the stop has let go writes nothing more, as if it had been ended.
    if (StoppedByForce()) return;
    LogFileSet& files = TheLogFiles();
    LogFile& log = files.LogFiles[kAgentLogFile];
    if (files.Closed || !log.IsOpen()) return;
    RotateRunningAgentLog(files);
    if (!log.IsOpen()) return;
    const platform::LocalTime t = AgentClock().Now();
    std::string line = platform::FormatC("%s %04d/%02d/%02d  %02d:%02d:%02d\t", word, t.year, t.month, t.day,
                                         t.hour, t.minute, t.second);
    line.append(text).push_back('\n');
    log.Write(line);
  }
};

}  // namespace

// ---------------------------------------------------------------------------

bool LogFile::OpenAppend(const std::filesystem::path& path) {
  Close();
  fd_ = platform::OpenOwnedFile(path, O_APPEND, 0644);
  if (fd_ < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  return true;
}

void LogFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

namespace {

// What WriteTextMode stores for `text`: one more byte for each line end.
std::size_t StoredBytes(std::string_view text) {
  return text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

bool WriteTextMode(int fd, std::string_view text) {
  std::string stored;
  stored.reserve(text.size() + 16);
  // Piece by piece between line ends: a line usually has one, at its end.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    stored.append(text.substr(at, end - at));
    if (end < text.size()) stored.append("\r\n");
    at = end + 1;
  }
  const char* at = stored.data();
  std::size_t left = stored.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void LogFile::Write(std::string_view text) {
  if (fd_ < 0) return;
  // Counted whole even when a write fails part way: the size only decides
  // when the log is moved aside, and sooner is no harm.
  WriteTextMode(fd_, text);
  size_ += StoredBytes(text);
}

platform::ReentrantLock& LogLock() {
  static platform::ReentrantLock lock;
  return lock;
}

LogFileSet& TheLogFiles() {
  static LogFileSet files;
  return files;
}

void AppendPadded(std::string& out, unsigned value, int width) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

std::string EventStamp(const platform::LocalTime& t) {
  std::string out;
  out.reserve(19);
  AppendPadded(out, t.year, 4);
  out.push_back('/');
  AppendPadded(out, t.month, 2);
  out.push_back('/');
  AppendPadded(out, t.day, 2);
  out.push_back(' ');
  AppendPadded(out, t.hour, 2);
  out.push_back(':');
  AppendPadded(out, t.minute, 2);
  out.push_back(':');
  AppendPadded(out, t.second, 2);
  return out;
}

void OpenAgentLog() {
  std::lock_guard lock(LogLock());
  LogFileSet& files = TheLogFiles();
  RotateAgentLog();
  files.LogFiles[kAgentLogFile].OpenAppend(AgentLogPath());
  files.AgentLogRotateAt = kAgentLogRotateBytes;
  files.Closed = false;
}

LogSink& AgentLogSink() {
  static AgentLogWriter writer;
  return writer;
}

void CloseLogFiles() {
  std::lock_guard lock(LogLock());
  LogFileSet& files = TheLogFiles();
  files.Closed = true;
  for (LogFile& file : files.LogFiles) file.Close();
}

void ResetLogFiles() {
  std::lock_guard lock(LogLock());
  LogFileSet& files = TheLogFiles();
  for (LogFile& file : files.LogFiles) file.Close();
  files.DayStamp.clear();
  files.Closed = false;
  files.AgentLogRotateAt = kAgentLogRotateBytes;
}

}  // namespace zlv
