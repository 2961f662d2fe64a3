// The user-session program's own log: one file per user in the public
// documents folder ("C:\Users\Public\Documents\<user>ZLVUserLog.txt"), where
// the agent's log collection finds every user's log by its stem.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/log.h"
#include "platform/clock.h"

namespace zlv::userinteract {

// A log bigger than this is begun anew at start-up.
inline constexpr std::uintmax_t kUserLogLimitBytes = 500'000;
// The path is formatted into a buffer of this many bytes (terminator included).
inline constexpr std::size_t kUserLogPathBytes = 100;

// The Windows path of the user's log for a Windows major version.
std::string UserLogWindowsPath(std::string_view userName, std::uint32_t majorVersion);

class UserLog final : public zlv::LogSink {
 public:
  explicit UserLog(platform::Clock& clock) : clock_(clock) {}
  ~UserLog() override { Close(); }

  // Opens (creating) the log at `file`, deleting it first when it is bigger
  // than the limit. A link in the file's place is neither followed nor
  // deleted: the open fails and the program runs without a log.
  bool Open(const std::filesystem::path& file);
  void Close();
  bool IsOpen() const;

  // Type 1: an "Error" line, 2: an "Infor" line; anything else, or a closed
  // log, writes nothing.
  void WriteLogLine(std::string_view text, int kind) override;

 private:
  platform::Clock& clock_;
  mutable std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace zlv::userinteract
