// The agent's three text files and the lock that guards them: the agent log
// (logs\ZLVAgentlogs.txt, one line per error or piece of information), the
// audit file of the day (logs\ZLVAuditlogs<date>.txt, one line per console
// command, login and logoff) and the events file of the day
// (dat\ZLVEvents<date>.txt, written by day_files). Also the retention list
// dat\FileTracker.txt that keeps at most 32 dates of day files.
// Dates in file names are "%02d%02d%04d": month, day, year.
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
// The retention list keeps this many dates; the day files of an older date
// are deleted.
inline constexpr std::size_t kRetainedDays = 32;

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

// "%02d%02d%04d" (month, day, year), the date of day-file names.
std::string DayFileDate(const platform::LocalTime& t);
// "%04d/%02d/%02d %02d:%02d:%02d", the stamp of event and audit lines.
std::string EventStamp(const platform::LocalTime& t);

std::filesystem::path AgentLogPath();
std::filesystem::path AgentLogCopyPath();
std::filesystem::path AuditFilePath(std::string_view date);
std::filesystem::path EventsFilePath(std::string_view date);
std::filesystem::path MonitoringFilePath(std::string_view date);
std::filesystem::path FileTrackerPath();

// Mode 1 (start-up): rotates (above kAgentLogRotateBytes) and opens the
// agent log, then opens today's day files. Mode 0 (day switch): closes and reopens the day files for today, then
// writes the start tags (settime kind 4). A day file that cannot be opened is
// logged "OpenFiles\tCode:%d" and stays closed. Mode 0 after CloseLogFiles
// does nothing.
void Intiliazelogs(int mode);

// When the date of `now` differs from DayStamp: Intiliazelogs mode 0 and
// DelFile. Nothing before Intiliazelogs has set DayStamp or after
// CloseLogFiles. Takes LogLock. True when the day files were switched.
bool SwitchDayFilesIfNewDate(const platform::LocalTime& now);

// The agent's log writer: "Error ..." (kind 1) and "Infor ..." (kind 2)
// lines with the local time; nothing for other kinds or while the agent log
// is not open. Before a line, a log grown above kAgentLogRotateBytes is
// moved aside and begun anew, under LogLock, so every line lands whole in
// one of the two files. Start-up installs it with SetLogSink before
// Intiliazelogs.
LogSink& AgentLogSink();

// One audit line: kind 1 a console command (`text`, more than one character,
// with the console peer), kind 2 the login of the user `text` (empty: the
// user at UserCount), kind 3
// the logoff of CurrentUser (which is then cleared). Other kinds write nothing.
// Control characters of the names and texts are written as blanks.
void WriteAuditEntry(std::u16string_view text, int kind);

// Adds today to the retention list; when the list is full, drops its oldest
// date, deletes that date's day files and adds today. An unreadable list
// counts as empty; one that cannot be written is skipped.
void DelFile();

// Deletes the events, audit and monitoring files of `date` (eight digits,
// month, day, year). Missing files are ignored; any other text deletes nothing.
void RemovingOldDataFiles(std::string_view date);

// The end of the orderly stop: closes the agent log, the audit file and the
// events file, in this order. Later writers do nothing.
void CloseLogFiles();
// Closes every file and forgets the day (tests, and a simulated restart).
void ResetLogFiles();

}  // namespace zlv
