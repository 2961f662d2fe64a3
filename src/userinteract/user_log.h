// The user-session program's own log: one file per user in the public
// documents folder ("C:\Users\Public\Documents\<user>ZLVUserLog.txt"), where
// the agent's log collection finds every user's log by its stem.
//
// Every user may write in that folder, so whatever lies at the log's name may
// have been put there by another user: a FIFO (an open would wait on it for
// ever), a link, a hard link or a file of theirs that all may write. The log
// is only ever this user's own regular file with one name; anything else is
// left as it is, and the program logs under a name of its own beside it
// ("<user>ZLVUserLog-<uid>.txt", which the log collection finds as the same
// user's log) or, when that name is taken too, nowhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/log.h"
#include "platform/clock.h"

namespace zlv::userinteract {

// A log bigger than this is begun anew at start-up.
inline constexpr std::uintmax_t kUserLogLimitBytes = 500'000;
// The path is formatted into a buffer of this many bytes (terminator included).
inline constexpr std::size_t kUserLogPathBytes = 100;

// The Windows path of the user's log for a Windows major version.
std::string UserLogWindowsPath(std::string_view userName, std::uint32_t majorVersion);

// The name of its own under which the program logs when the log's name is
// taken by something it may not use: in the same folder, the same name with
// "-<uid>" before ".txt" ("aliceZLVUserLog-1000.txt").
std::filesystem::path OwnUserLogFile(const std::filesystem::path& file, uid_t uid);

class UserLog final : public zlv::LogSink {
 public:
  explicit UserLog(platform::Clock& clock) : clock_(clock) {}
  ~UserLog() override { Close(); }

  // Opens (creating) the log at `file`, begun anew when it is bigger than
  // the limit. Never waits: when `file` is not this user's own regular file
  // with one name, the log is OwnUserLogFile(file) instead, on the same
  // terms, and says so once on standard error and in itself; false (the
  // program runs without a log, said once on standard error) when neither
  // can be used. What lies at a name that is not used is left untouched.
  bool Open(const std::filesystem::path& file);
  void Close();
  bool IsOpen() const;
  // The file the log writes; empty while none is open.
  std::filesystem::path file() const;

  // Type 1: an "Error" line, 2: an "Infor" line; anything else, or a closed
  // log, writes nothing.
  void WriteLogLine(std::string_view text, int kind) override;

 private:
  // The line of `text` for its kind; empty for a kind that writes nothing.
  std::string FormatLine(std::string_view text, int kind) const;
  // Writes one formatted line while the log is open; the caller holds mutex_.
  void WriteLocked(const std::string& line);

  platform::Clock& clock_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::filesystem::path file_;
};

}  // namespace zlv::userinteract
