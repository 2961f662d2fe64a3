// The day files: their names by date ("%02d%02d%04d": month, day, year),
// their opening and switch to a new date, the retention list
// dat\FileTracker.txt that keeps at most 32 dates of them, and the events file
// of the day: one tagged line per change of the machine's power and idle
// state ("\nIstime # 2026/03/02 08:00:00"), from which the energy accounting
// computes the day's consumption and savings. The events file starts with an
// empty line and never ends with a line end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "agent/base/core_state.h"
#include "platform/clock.h"

namespace zlv {

// The events settime records; the number is the caller's kind.
inline constexpr int kSettimeDimStart = 0;             // the idle policy dims the display
inline constexpr int kSettimePowerLevelEnd = 1;        // the power level in effect ends
inline constexpr int kSettimeMonitorOffStart = 2;      // the idle policy turns the monitor off
inline constexpr int kSettimeIdleStandbyStart = 3;     // idle stand-by
inline constexpr int kSettimeAgentStart = 4;           // the agent starts, or a new day file begins
inline constexpr int kSettimeHibernate = 5;            // hibernate
inline constexpr int kSettimeIdleShutdown = 6;         // shutdown after the idle shutdown has fired
inline constexpr int kSettimeStandby = 7;              // stand-by
inline constexpr int kSettimeIdleHibernateStart = 8;   // idle hibernate
inline constexpr int kSettimeIdleStart = 9;            // the user has been idle for a minute
inline constexpr int kSettimeActivity = 10;            // user activity or a resume
inline constexpr int kSettimeShutdown = 11;            // any other shutdown

// The retention list keeps this many dates; the day files of an older date
// are deleted.
inline constexpr std::size_t kRetainedDays = 32;

// Ending an idle stand-by or hibernate, or a stand-by or hibernate, waits
// this long with LogLock held, so that the machine has settled before any
// other line is written.
inline constexpr std::chrono::milliseconds kResumeSettleWait{10'000};
// The monitor-on broadcast gives up on a window that does not answer within this.
inline constexpr std::chrono::milliseconds kMonitorOnBroadcastTimeout{1'000};

// Calls the day-file writers make into other pieces of the agent. Each
// default does nothing (or asks the machine's display); tests install fakes.
// Change them only while no agent thread runs.
struct DayFileHooks {
  // Sets `bootTime` to now minus the machine's uptime (the larger of the tick
  // count and `uptimeMs`) and `bootedToday` to 1 when the machine was started
  // today; never sets it to 0. Default: leaves both.
  std::function<void(BootTimeRecord& bootTime, std::uint64_t uptimeMs, std::int32_t& bootedToday)>
      FindingUptime;
  // Puts the two flags into the active scheme's Shutdownevntflag and
  // PowerCalcflag and writes ActiveScheme.xml. Default: nothing.
  std::function<void(std::int32_t shutdownEventFlag, std::int32_t powerCalcFlag)> StoreActscheme;
  // Hibernatetime minus StandBytime of the active scheme, in minutes. Default: 0.
  std::function<std::int32_t()> HibernateMinusStandby;
  // One information line per running scheduled task. Default: nothing.
  std::function<void()> LogRunningSchedulerTasks;
  // True when a present monitor is in power state D0. Default: the display
  // of the machine (false when its monitors cannot be listed).
  std::function<bool()> MonitorIsOn;
  // The system command that turns the monitor on. Default: the display of the machine.
  std::function<void(std::chrono::milliseconds timeout)> BroadcastMonitorOn;
};

DayFileHooks& TheDayFileHooks();
// Puts every hook back to its default.
void ResetDayFileHooks();

// "%02d%02d%04d" (month, day, year), the date of day-file names.
std::string DayFileDate(const platform::LocalTime& t);
std::filesystem::path AuditFilePath(std::string_view date);
std::filesystem::path EventsFilePath(std::string_view date);
std::filesystem::path MonitoringFilePath(std::string_view date);
std::filesystem::path FileTrackerPath();

// Mode 1 (start-up): rotates (above kAgentLogRotateBytes) and opens the
// agent log, then opens today's day files. Mode 0 (day switch): closes and reopens the day files for today, then
// writes the start tags (settime(kSettimeAgentStart)). A day file that cannot be opened is
// logged "OpenFiles\tCode:%d" and stays closed. Mode 0 after CloseLogFiles
// does nothing.
void Intiliazelogs(int mode);

// When the date of `now` differs from DayStamp: Intiliazelogs mode 0 and
// DelFile. Nothing before Intiliazelogs has set DayStamp or after
// CloseLogFiles. Takes LogLock. True when the day files were switched.
bool SwitchDayFilesIfNewDate(const platform::LocalTime& now);

// Adds today to the retention list; when the list is full, drops its oldest
// date, deletes that date's day files and adds today. An unreadable list
// counts as empty; one that cannot be written is skipped.
void DelFile();

// Deletes the events, audit and monitoring files of `date` (eight digits,
// month, day, year). Missing files are ignored; any other text deletes nothing.
void RemovingOldDataFiles(std::string_view date);

// Records one event of `kind` (kSettime...) in the events file, under
// LogLock, switching the day files first when the date has changed. Writes
// nothing (and sets no event code) while the events file is not open or
// EventsFrozen is 1. Unknown kinds write nothing.
void settime(int kind);

// Ends the power level in effect: writes its end line and sets PowerState to
// kPowerStateNormal. Its caller holds LogLock.
void IdleEndTag();

// The first start tags of a run mark the active scheme (its
// Shutdownevntflag and PowerCalcflag, through the StoreActscheme hook). They
// are written under LogLock, and the scheme's writers log while they hold
// their own lock, so the mark waits until LogLock is let go: this stores a
// mark that waits, and does nothing otherwise. Called without LogLock held
// (after the start tags at start-up, at each pass of the main loop and at the
// orderly stop).
void StorePendingStartFlags();
// Drops a mark of the start tags that still waits. The shutdown record
// (BeforeShutdownEventSetting) writes the scheme's shutdown flag itself, and
// a mark stored after it would overwrite that flag.
void DropPendingStartFlags();

// Re-arms every idle action (the user is active again) and ends the power
// level in effect in the events file (settime(kSettimePowerLevelEnd)).
void ResetIdleActions();

// The user is back, or the machine's state changes under the idle phase:
// while IdleState is kIdleStatePhaseRunning, writes the activity line (settime
// kSettimeActivity, which ends the power level in effect first) and sets
// IdleState back to kIdleStateUserActive. Nothing while no idle phase runs.
void EndIdlePhase();

}  // namespace zlv
