// Small services the agent's threads share: the OS version and bitness of
// the emulated Windows, unpacking an archive, the scan of the running
// processes, the difference between two dates, the start of the after-logout
// idle thread, and two ways of starting a program (hidden in the agent's own
// session, and in the active console user's session).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "platform/clock.h"
#include "platform/machine.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// Modes of Checkingwhichprocessrunning.
inline constexpr int kScanPolicyApplications = 0;  // AppRunning flags of a policy's applications
inline constexpr int kScanSuitePrograms = 1;       // ServiceRunning, SessionProgramRunning
inline constexpr int kScanAgentInstances = 2;      // AgentInstances
inline constexpr int kScanSessionShell = 4;        // TokenSourceProcess

// Start modes of InitiateLogoutThread.
inline constexpr int kLogoutCountFromLogoffTime = 0;  // the idle policy, after it logged the user off
inline constexpr int kLogoutCountFromZero = 1;        // every other caller

// The pause after a start in the user's session before its handles are closed.
inline constexpr std::chrono::milliseconds kUserSessionLaunchPause{1000};

// ---------------------------------------------------------------------------
// Records (process-wide; flags are written without a lock by design: each
// caller clears the flags of its own mode before it scans)

struct ProcessScanFlags {
  std::atomic<std::int32_t> ServiceRunning{0};         // mode 1: "ZelvaneService.exe" runs
  std::atomic<std::int32_t> SessionProgramRunning{0};  // mode 1: "ZelvaneUserInteract.exe" runs
  std::atomic<std::int32_t> AgentInstances{0};         // mode 2: agents counted, this one included
  std::atomic<std::uint32_t> TokenSourceProcess{0};    // mode 4: the console session's shell; 0 none
};
ProcessScanFlags& ScanFlags();

// The after-logout idle thread (AfterLogoutIdletimeThreadTracking of the
// power control) reads LogoutStartMode and UserActive, clears
// LogoutThreadRunning when it finds a console user and LogoutThreadStarted
// when it ends.
struct LogoutFlags {
  std::atomic<std::int32_t> LogoutThreadStarted{0};  // 1 from the thread's start until it ends
  std::atomic<std::int32_t> LogoutThreadRunning{0};  // 1 while an after-logout phase runs
  std::atomic<std::int32_t> LogoutStartMode{0};      // kLogoutCountFromLogoffTime or kLogoutCountFromZero
  std::atomic<std::int32_t> UserActive{0};           // 1 when a user has been active since that phase
};
LogoutFlags& Logout();

// The moment of the idle policy's last decision, which
// ZLVTimeCheckerFunction mode 6 measures from. (Mode 4 measures from the end
// of the last stand-by or hibernate phase: PowerControlState::LastTransition,
// which the events file's end tags set.)
platform::LocalTime LastIdleDecision();
void SetLastIdleDecision(const platform::LocalTime& moment);

// Starts AfterLogoutIdletimeThreadTracking as worker slot 6; the power
// control installs it. Returns 0, or the platform's error number when the
// thread could not be created.
using LogoutThreadStarter = std::function<long()>;
void SetLogoutThreadStarter(LogoutThreadStarter starter);

// Back to the state of a fresh process (tests): flags, moments, starter, faults.
void ResetUtilityState();

// Fault switches (tests): each counter makes that many of the next uses of
// the step fail.
struct UtilityFaults {
  std::atomic<int> versionRead{0};   // the OS version cannot be read (87)
  std::atomic<int> loadLibrary{0};   // "Kernel32.dll" does not load (126)
  std::atomic<int> freeLibrary{0};   // it cannot be freed (6)
  std::atomic<int> openToken{0};     // the session shell's token cannot be opened (5)
  std::atomic<int> raise{0};         // the routine throws (its catch line)
  void Clear();
};
UtilityFaults& UtilityFaultSwitches();

// ---------------------------------------------------------------------------
// OS identity

// The version record of the emulated Windows (<machine>/os.xml). False when
// it cannot be read; `info` is then left as it was.
bool GetOsVersionInfo(platform::OsVersionInfo& info);
// 32 or 64, the bitness of the emulated Windows; 0 for another processor.
// Before Windows XP (and when the version cannot be read) the agent's own
// view is taken, which is always 32. Logs "ErrorNo:78\tCode:%d",
// "ErrorN0:2\tCode:%d", "ErrorN0:21\tCode:%d"; "#C1\tCode:%s" and 0 on an exception.
int GetNativeOsBits();

// ---------------------------------------------------------------------------
// Archive

// Unpacks the archive into the existing folder (Windows or host paths).
// False when the archive is missing or empty, the folder does not exist, or
// an entry name is absolute or climbs out of the folder.
bool Unzip2Folder(std::u16string_view archivePath, std::u16string_view destination);

// ---------------------------------------------------------------------------
// Processes

// Scans the running processes and sets the flags of `mode` (names compared
// without regard to case). Mode 0 sets appRunning[i] to 1 for each of
// `appNames` that runs (the first min(sizes) names; pass the first AppCount
// policy applications). Mode 4 takes the first "explorer.exe" of the active
// console session's user. "#101\tCode:%s" on an exception.
void Checkingwhichprocessrunning(int mode, std::span<const std::u16string_view> appNames = {},
                                 std::span<std::int32_t> appRunning = {});

// Starts the after-logout idle thread unless it runs: sets UserActive to 0,
// LogoutThreadRunning to 1 and LogoutStartMode, then the starter; its
// failure logs "ErrorNo:69\tCode:%d". Without a starter only the flags change.
void InitiateLogoutThread(int startMode);

// Starts the program in the active console session as the user of its
// session shell, with the user's environment; nothing when no shell runs.
// Logs "ErrorN0:2", "ErrorN0:21", "ErrorN0:L1", "ErrorN0:L4" ("\tCode:%d");
// "#1031\tCode:%s" on an exception. Waits kUserSessionLaunchPause on the
// agent's clock after the start.
void LaunchInUserSession(std::u16string_view path, std::u16string_view commandLine);

// Starts the program hidden with the command line as given and does not wait.
// 1 when it started; else "ErrorNo:2\tCode:%d" and 0 ("##$8\tCode:%s" on an exception).
int InvokeProcess(std::u16string_view path, std::u16string_view commandLine);

// ---------------------------------------------------------------------------
// Dates

// What ZLVTimeCheckerFunction measures between, taken field by field.
struct TimeCheckInputs {
  platform::LocalTime now;
  platform::LocalTime currentDay;      // PersistedTotals.CurrentDay at 00:00:00
  platform::LocalTime lastClosedDay;   // PersistedTotals.LastClosedDay at 00:00:00
  platform::LocalTime lastTransition;
  platform::LocalTime pauseEnd;
  platform::LocalTime lastIdleDecision;
  platform::LocalTime given;
};

// B minus A in 100-ns units for `mode` (milliseconds and day of week
// ignored): 0 today 00:00 - current day; 1 current day - last closed day;
// 3 now - given; 4 now - LastTransition; 5 PauseEnd - now; 6 now -
// LastIdleDecision; 7 given - now; 8 now - given. Another mode, or a date
// that is not a valid time (an unset day), gives 0.
std::int64_t TimeDifference(int mode, const TimeCheckInputs& inputs);

// TimeDifference over the agent's clock and held state; also stored in `difference`.
std::int64_t ZLVTimeCheckerFunction(int mode, std::int64_t& difference, const platform::LocalTime& given = {});

}  // namespace zlv
