/*
 * Appends time-stamped lines to one log file shared by the whole process. The formatted helpers
 * and the error reporter all end in WriteLogLine, which takes its time from the service clock and
 * writes under the mutex that also guards opening and closing. Rotation works on the path alone,
 * without that mutex, so it belongs before OpenServiceLog: an open handle would go on writing to
 * the removed file.
 */
#include "service/service_log.h"

#include <cstdarg>
#include <fcntl.h>
#include <unistd.h>
#include <mutex>
#include <string>

#include "common/log.h"
#include "platform/owned_files.h"
#include "platform/paths.h"
#include "platform/services.h"
#include "platform/text.h"
#include "service/service_clock.h"

namespace zlv::service {
namespace {

// `file` is null exactly while no log is open, and is read or changed only with `mutex` held.
struct ServiceLogState {
  std::mutex mutex;  // keeps the lines of the three threads whole
  std::FILE* file = nullptr;
};

ServiceLogState& TheLog() {
  static ServiceLogState state;
  return state;
}

std::filesystem::path LogPath(std::string_view installPath, std::string_view relative) {
  if (installPath.empty()) return platform::HostPath(relative);
  return platform::HostPath(installPath, relative);
}

void WriteFormatted(int kind, const char* format, va_list args) {
  // Longer text is cut to 1023 bytes; WriteLogLine adds the line end afterwards, so a cut line
  // still ends properly.
  char buffer[1024];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  WriteLogLine(buffer, kind);
}

}  // namespace

void RotateServiceLog(std::string_view installPath) {
  const std::filesystem::path log = LogPath(installPath, kServiceLogFile);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(log, ec);
  // A log of exactly 500000 bytes stays, one of 500001 is moved. `ec` also covers a log that does
  // not exist yet.
  if (ec || size <= kServiceLogLimitBytes) return;
  const std::filesystem::path backup = LogPath(installPath, kServiceLogBackup);
  // copy_file refuses an existing target by default, so the older backup must go first.
  std::filesystem::remove(backup, ec);
  std::filesystem::copy_file(log, backup, ec);
  // The log goes only after a successful copy; otherwise its lines would be lost.
  if (!ec) std::filesystem::remove(log, ec);
}

bool OpenServiceLog(std::string_view installPath) {
  const std::filesystem::path log = LogPath(installPath, kServiceLogFile);
  if (!platform::MakeOwnedFolder(log.parent_path())) return false;
  ServiceLogState& state = TheLog();
  std::lock_guard lock(state.mutex);
  // The old file is given up before the new one is tried, so a failed open leaves no log open.
  if (state.file != nullptr) std::fclose(state.file);
  state.file = nullptr;
  const int fd = platform::OpenOwnedFile(log, O_APPEND, 0644);
  if (fd < 0) return false;
  state.file = ::fdopen(fd, "a");
  // fdopen takes over the descriptor only when it succeeds; otherwise it would leak without this
  // close.
  if (state.file == nullptr) ::close(fd);
  return state.file != nullptr;
}

void CloseServiceLog() {
  ServiceLogState& state = TheLog();
  std::lock_guard lock(state.mutex);
  if (state.file != nullptr) std::fclose(state.file);
  state.file = nullptr;
}

bool ServiceLogOpen() {
  ServiceLogState& state = TheLog();
  std::lock_guard lock(state.mutex);
  return state.file != nullptr;
}

void WriteLogLine(std::string_view text, int kind) {
  const char* word = kind == kLogError ? "Error" : kind == kLogInfo ? "Infor" : nullptr;
  if (word == nullptr) return;
  const platform::LocalTime t = ServiceClock().Now();
  std::string line = platform::FormatC("%s %04d/%02d/%02d  %02d:%02d:%02d\t", word, t.year, t.month, t.day, t.hour,
                                       t.minute, t.second);
  line.append(text).append("\r\n");
  ServiceLogState& state = TheLog();
  std::lock_guard lock(state.mutex);
  if (state.file == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), state.file);
  std::fflush(state.file);
}

void ServiceLogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(kLogError, format, args);
  va_end(args);
}

void ServiceLogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(kLogInfo, format, args);
  va_end(args);
}

void ReportServiceError(std::string_view function, long error) {
  if (platform::RegisterEventSource(kServiceEventSource) != platform::kErrorSuccess) return;
  // The text is held to 80 characters, as the event's buffer.
  std::string text = platform::FormatC("%.*s failed with %ld", static_cast<int>(function.size()), function.data(),
                                       error);
  if (text.size() > 79) text.resize(79);
  WriteLogLine(text, kLogError);
  platform::EventRecord event;
  event.source = std::string(kServiceEventSource);
  event.type = platform::kEventLogError;
  event.eventId = kServiceErrorEventId;
  event.strings = {std::string(kServiceEventSource), text};
  platform::ReportEvent(event);
}

}  // namespace zlv::service
