// The agent's three text files and the lock that guards them: the agent log
// (logs\ZLVAgentlogs.txt, one line per error or piece of information), the
// audit file of the day (logs\ZLVAuditlogs<date>.txt, audit_file.h) and the
// events file of the day (dat\ZLVEvents<date>.txt). The day files' names,
// their switch to a new date and their retention are day_files'.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/log.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace zlv {

// The agent log is moved aside (to logs\copy_ZLVAgentlogs.txt, replacing an
// older copy) and begun anew once it holds more than this many bytes: at
// start-up, and before a line while the agent runs. A log of exactly this
// size is kept. The two files together hold at most about twice this.
inline constexpr std::uintmax_t kAgentLogRotateBytes = 500'000;

// Indexes into LogFiles.
inline constexpr std::size_t kAgentLogFile = 0;
inline constexpr std::size_t kAuditFile = 1;
inline constexpr std::size_t kEventsFile = 2;

// Writes `text` to the open file `fd` in text mode as on Windows: every "\n"
// is stored as "\r\n". False when not all of it could be written.
bool WriteTextMode(int fd, std::string_view text);

// One text file open for appending. Text mode as on Windows: every "\n"
// written is stored as "\r\n". Each Write goes to the file at once (no
// buffer to flush); on a file that is not open it does nothing. The file's
// size is kept as it grows (its size at the open and the bytes written
// since), so a writer can watch it without asking the file system.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile() { Close(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens (creating) `path` for appending. False, with errno set, when it cannot.
  bool OpenAppend(const std::filesystem::path& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  void Write(std::string_view text);
  // The file's size in bytes as this object knows it; 0 while not open.
  std::uintmax_t Size() const { return size_; }

 private:
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

struct LogFileSet {
  // [0] the agent log, [1] the audit file of the day, [2] the events file of the day.
  std::array<LogFile, 3> LogFiles;
  // "%02d%02d%04d" (month, day, year) of the open day files.
  platform::WideField<10> DayStamp;
  // Set when the orderly stop has closed the files: from then on no writer
  // opens or writes any of them.
  bool Closed = false;
  // The agent log's size at which the writer next moves it aside: above
  // kAgentLogRotateBytes; further on after a move that failed, so a copy
  // that cannot be made is tried again once per kAgentLogRotateBytes
  // written rather than before every line.
  std::uintmax_t AgentLogRotateAt = kAgentLogRotateBytes;
};

// The re-entrant lock that guards the log files, DayStamp, the day switch and
// the day close. The owning thread may enter it again.
platform::ReentrantLock& LogLock();
// The agent's files. Read or change them only while holding LogLock.
LogFileSet& TheLogFiles();

// "%04d/%02d/%02d %02d:%02d:%02d", the stamp of event and audit lines.
std::string EventStamp(const platform::LocalTime& t);

std::filesystem::path AgentLogPath();
std::filesystem::path AgentLogCopyPath();

// Appends `value` as "%0<width>d" writes it: zero-padded to `width` digits,
// more when it has more.
void AppendPadded(std::string& out, unsigned value, int width);

// Moves the agent log aside when it holds more than kAgentLogRotateBytes,
// then opens it for appending (staying closed when it cannot be opened), and
// lets the files be opened again after CloseLogFiles. Takes LogLock.
void OpenAgentLog();

// The agent's log writer: "Error ..." (kind 1) and "Infor ..." (kind 2)
// lines with the local time; nothing for other kinds or while the agent log
// is not open. Before a line, a log grown above kAgentLogRotateBytes is
// moved aside and begun anew, under LogLock, so every line lands whole in
// one of the two files. Start-up installs it with SetLogSink before
// Intiliazelogs.
LogSink& AgentLogSink();

// The end of the orderly stop: closes the agent log, the audit file and the
// events file, in this order. Later writers do nothing.
void CloseLogFiles();
// Closes every file and forgets the day (tests, and a simulated restart).
void ResetLogFiles();

}  // namespace zlv
