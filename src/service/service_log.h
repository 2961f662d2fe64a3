// The service's log "logs\ZLVServicelogs.txt" under the install folder: its
// rotation at start, its lines, and the error events the service reports to
// the machine's event log. The service installs no process log sink
// (common/log.h), so the failure lines of the shared routines it calls are
// dropped; only the service's own lines reach this file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace zlv::service {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::string_view kServiceLogFile = "logs\\ZLVServicelogs.txt";
// The backup copy a rotated log moves to; not the agent's "logs\copy_ZLVAgentlogs.txt".
inline constexpr std::string_view kServiceLogBackup = "logs\\copy_ZLVServicelogs.txt";
// A log above this size is moved to the backup copy at the next start.
inline constexpr std::uintmax_t kServiceLogLimitBytes = 500'000;
// The event the service reports for a failed platform call.
inline constexpr std::uint32_t kServiceErrorEventId = 0xC0020001;
inline constexpr std::string_view kServiceEventSource = "ZELVANE";

// ---------------------------------------------------------------------------
// Functions

// Moves a log of more than kServiceLogLimitBytes under `installPath` to the
// backup copy (replacing an older one). A log whose size cannot be read is
// left alone.
void RotateServiceLog(std::string_view installPath);

// Opens the log under `installPath` for appending, creating it; false when
// it cannot. An empty path names "logs\ZLVServicelogs.txt" under the current
// folder. Closes a log opened before.
bool OpenServiceLog(std::string_view installPath);
void CloseServiceLog();
bool ServiceLogOpen();

// Kind 1 "Error yyyy/mm/dd  hh:mm:ss\t<text>", kind 2 "Infor ...", each line
// written whole and flushed; other kinds, or no open log, write nothing.
void WriteLogLine(std::string_view text, int kind);
void ServiceLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ServiceLogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "<function> failed with <error>" as an error line and an error event of
// source "ZELVANE" (id 0xC0020001, strings "ZELVANE" and the text). Nothing
// when the event source cannot be registered.
void ReportServiceError(std::string_view function, long error);

}  // namespace zlv::service
