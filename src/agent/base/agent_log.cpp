#include "agent/base/agent_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "agent/base/agent_events.h"
#include "agent/base/console_peer.h"
#include "agent/base/day_files.h"
#include "agent/base/power_state.h"
#include "agent/base/worker_slots.h"
#include "common/install_path.h"
#include "platform/file_replace.h"
#include "platform/owned_files.h"

namespace zlv {
namespace {

// The audit line's command field ("Command:" and the text) is cut to this
// many bytes before it is right-aligned in 40 columns.
constexpr std::size_t kAuditCommandFieldBytes = 99;
// Lines of the retention list are kept up to this many characters.
constexpr std::size_t kTrackerLineChars = 49;
// A date in a day-file name: month, day, year.
constexpr std::size_t kDateDigits = 8;

// Texts from requests and session programs become audit lines: a control
// character among them (a line end above all) would let a sender forge a
// line, so each is written as a blank.
std::u16string WithoutControlCharacters(std::u16string_view text) {
  std::u16string clean(text);
  for (char16_t& c : clean)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) c = u' ';
  return clean;
}

std::string CutTo(std::string_view text, std::size_t maxBytes) {
  std::string buffer(maxBytes + 1, '\0');
  buffer.resize(platform::BoundedCopy(buffer.data(), buffer.size(), text));
  return buffer;
}

bool IsDayFileDate(std::string_view date) {
  if (date.size() != kDateDigits) return false;
  for (char c : date)
    if (c < '0' || c > '9') return false;
  return true;
}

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

void OpenDayFile(LogFile& file, const std::filesystem::path& path) {
  file.Close();
  if (!file.OpenAppend(path)) {
    const int error = errno;
    LogError("OpenFiles\tCode:%d", error);
  }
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

// The retention list as read: at most kRetainedDays lines, each cut to
// kTrackerLineChars; `more` tells that further lines were left unread.
struct TrackerList {
  std::vector<std::string> dates;
  bool more = false;
};

TrackerList ReadTracker() {
  TrackerList list;
  std::ifstream in(FileTrackerPath(), std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (list.dates.size() == kRetainedDays) {
      list.more = true;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    list.dates.push_back(CutTo(line, kTrackerLineChars));
  }
  return list;
}

// Writes the list whole through a temporary file, so a failed write leaves
// the old list in place. Dates are separated by line ends, none at the end.
bool RewriteTracker(const std::vector<std::string>& dates) {
  std::string text;  // as the log's text mode stores it
  for (std::size_t i = 0; i < dates.size(); ++i) {
    if (i > 0) text.append("\r\n");
    text.append(dates[i]);
  }
  return platform::ReplaceFileWhole(FileTrackerPath(), text, 0644).ok();
}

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
  for (const char c : text) {
    if (c == '\n') stored.push_back('\r');
    stored.push_back(c);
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

namespace {

// Appends `value` as "%0<width>d" writes it: zero-padded to `width` digits,
// more when it has more.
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

}  // namespace

// Both are written for every console exchange and event line: directly, as
// "%02d%02d%04d" and "%04d/%02d/%02d %02d:%02d:%02d" would write them.
std::string DayFileDate(const platform::LocalTime& t) {
  std::string out;
  out.reserve(8);
  AppendPadded(out, t.month, 2);
  AppendPadded(out, t.day, 2);
  AppendPadded(out, t.year, 4);
  return out;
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

std::filesystem::path AgentLogPath() { return InstallFile("logs\\ZLVAgentlogs.txt"); }
std::filesystem::path AgentLogCopyPath() { return InstallFile("logs\\copy_ZLVAgentlogs.txt"); }
std::filesystem::path AuditFilePath(std::string_view date) {
  return InstallFile("logs\\ZLVAuditlogs" + std::string(date) + ".txt");
}
std::filesystem::path EventsFilePath(std::string_view date) {
  return InstallFile("dat\\ZLVEvents" + std::string(date) + ".txt");
}
std::filesystem::path MonitoringFilePath(std::string_view date) {
  return InstallFile("dat\\ZLVMonitoring" + std::string(date) + ".txt");
}
std::filesystem::path FileTrackerPath() { return InstallFile("dat\\FileTracker.txt"); }

void Intiliazelogs(int mode) {
  try {
    std::lock_guard lock(LogLock());
    LogFileSet& files = TheLogFiles();
    if (mode == 1) {
      RotateAgentLog();
      files.LogFiles[kAgentLogFile].OpenAppend(AgentLogPath());
      files.AgentLogRotateAt = kAgentLogRotateBytes;
      files.Closed = false;
    }
    if (files.Closed) return;
    const std::string today = DayFileDate(AgentClock().Now());
    files.DayStamp = platform::Utf8ToUtf16(today);
    OpenDayFile(files.LogFiles[kAuditFile], AuditFilePath(today));
    OpenDayFile(files.LogFiles[kEventsFile], EventsFilePath(today));
    if (mode == 0) settime(kSettimeAgentStart);
  } catch (...) {
    std::fputs("File OPEN Exeption...\n", stdout);
  }
}

bool SwitchDayFilesIfNewDate(const platform::LocalTime& now) {
  std::lock_guard lock(LogLock());
  LogFileSet& files = TheLogFiles();
  // Before Intiliazelogs has named a day there is nothing to switch from.
  if (files.Closed || files.DayStamp.empty()) return false;
  if (files.DayStamp == platform::Utf8ToUtf16(DayFileDate(now))) return false;
  Intiliazelogs(0);
  DelFile();
  return true;
}

LogSink& AgentLogSink() {
  static AgentLogWriter writer;
  return writer;
}

void WriteAuditEntry(std::u16string_view text, int kind) {
  Guarded("#21\tCode:%s", [&] {
    const platform::LocalTime now = AgentClock().Now();
    const std::string stamp = EventStamp(now);
    std::lock_guard lock(LogLock());
    if (TheLogFiles().Closed) return;
    SwitchDayFilesIfNewDate(now);
    PowerControlState& power = ThePowerControlState();
    // The logoff clears the console user whether or not its line can be written.
    const std::u16string loggedOff = kind == 3 ? power.Users.TakeCurrentUser() : std::u16string();
    LogFile& audit = TheLogFiles().LogFiles[kAuditFile];
    if (!audit.IsOpen()) return;
    switch (kind) {
      case 1: {
        if (text.size() <= 1) return;
        const std::string command =
            CutTo("Command:" + platform::Utf16ToUtf8(WithoutControlCharacters(text)), kAuditCommandFieldBytes);
        // "%s  %40s  %s\n" of the stamp, the command and "Client:" with the
        // peer, put together directly (one line for every console exchange).
        const std::string peer = ConsolePeer().Get();
        const std::string_view commandText(command.c_str());  // as %s reads it: up to a NUL
        std::string line;
        line.reserve(stamp.size() + 2 + std::max<std::size_t>(40, commandText.size()) + 9 + peer.size() + 1);
        line.append(stamp.c_str()).append("  ");
        if (commandText.size() < 40) line.append(40 - commandText.size(), ' ');
        line.append(commandText).append("  Client:").append(peer.c_str()).push_back('\n');
        audit.Write(line);
        return;
      }
      case 2: {
        // The session link names the entry it registered; without a name
        // the entry at UserCount is taken.
        const std::u16string name =
            !text.empty() ? std::u16string(text) : power.Users.UserAt(power.Users.UserCount.load());
        if (name.size() <= 1) return;
        audit.Write(stamp + "\t LoginUserName:" + platform::Utf16ToUtf8(WithoutControlCharacters(name)) + "\n");
        return;
      }
      case 3:
        audit.Write(stamp + "\t LogOffUserName:" + platform::Utf16ToUtf8(WithoutControlCharacters(loggedOff)) +
                    "\n");
        return;
      default:
        return;
    }
  });
}

void DelFile() {
  Guarded("#19\tCode:%s", [] {
    std::lock_guard lock(LogLock());
    const std::string today = DayFileDate(AgentClock().Now());
    TrackerList list = ReadTracker();
    const bool endsWithToday = !list.dates.empty() && list.dates.back().find(today) != std::string::npos;
    if (list.dates.size() < kRetainedDays) {
      if (endsWithToday) return;
      LogFile out;
      if (!out.OpenAppend(FileTrackerPath())) return;
      out.Write(list.dates.empty() ? today : "\n" + today);
      return;
    }
    if (endsWithToday && !list.more) return;  // full, and today is already kept
    // Full: the oldest date goes and today comes in the same call, so the
    // day that begins now is kept in the list and deleted in its turn.
    const std::string oldest = list.dates.front().substr(0, kDateDigits);
    list.dates.erase(list.dates.begin());
    if (!endsWithToday) list.dates.push_back(today);
    if (RewriteTracker(list.dates)) RemovingOldDataFiles(oldest);
  });
}

void RemovingOldDataFiles(std::string_view date) {
  // The date comes from a file anyone with access to the folder can edit: only
  // eight digits may become part of a file name.
  if (!IsDayFileDate(date)) return;
  std::error_code ec;
  std::filesystem::remove(EventsFilePath(date), ec);
  std::filesystem::remove(AuditFilePath(date), ec);
  std::filesystem::remove(MonitoringFilePath(date), ec);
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
