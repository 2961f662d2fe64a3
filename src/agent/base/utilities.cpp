/*
 * Services shared by the agent's threads: reading the emulated OS identity, unpacking archives,
 * scanning processes, starting programs and measuring time differences. Their state sits in one
 * process-wide record, with atomics for the flags and a mutex for the idle moment and the thread
 * starter. The process scan answers through flags rather than a return value, so a caller clears
 * the flags of its mode first, as LaunchInUserSession does before it reads the shell's pid. Fault
 * counters force the failure paths of chosen steps, and Guarded turns an exception inside a
 * wrapped routine into that routine's own log line.
 */
#include "agent/base/utilities.h"
#include "platform/fault_switch.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "agent/base/agent_events.h"
#include "agent/base/agent_identity.h"
#include "agent/base/os_version.h"
#include "agent/base/power_state.h"
#include "common/log.h"
#include "common/xmlutils.h"
#include "platform/archive.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/text.h"

namespace zlv {
namespace {

// The platform's error numbers of the emulated library and token steps.
constexpr long kModuleNotFound = 126;

constexpr std::u16string_view kSessionProgram = u"ZelvaneUserInteract.exe";
constexpr std::u16string_view kServiceProgram = u"ZelvaneService.exe";
constexpr std::u16string_view kAgentProgram = u"ZelvaneAgentSe.exe";
constexpr std::u16string_view kSessionShell = u"explorer.exe";


// The scan and logout flags are atomics used without the mutex, so each flag is consistent by
// itself but a group of them is not.
struct UtilityState {
  ProcessScanFlags scan;
  LogoutFlags logout;
  std::mutex mutex;  // guards the records below
  platform::LocalTime lastIdleDecision;
  LogoutThreadStarter starter;
};

UtilityState& State() {
  static UtilityState state;
  return state;
}

// Called as the first step inside a Guarded body, so the exception ends in that routine's catch
// line before any work is done.
void MaybeRaise() {
  if (platform::TakeFault(UtilityFaultSwitches().raise)) throw std::runtime_error("fault switch");
}

bool IsValidTime(const platform::LocalTime& t) {
  // The platform's file times cover the years 1601 to 30827.
  if (t.year < 1601 || t.year > 30827) return false;
  return platform::IsCalendarDate(t.year, t.month, t.day) && t.hour < 24 && t.minute < 60 && t.second < 60;
}

platform::LocalTime Midnight(platform::LocalTime t) {
  t.hour = t.minute = t.second = 0;
  return t;
}

// The casts come first but the test uses the original numbers: month 65537 would be cut to 1 and
// pass as January, so the whole result is cleared instead.
platform::LocalTime DayAtMidnight(const DayDate& day) {
  platform::LocalTime t;
  t.year = static_cast<std::uint16_t>(day.year);
  t.month = static_cast<std::uint16_t>(day.month);
  t.day = static_cast<std::uint16_t>(day.day);
  // Out-of-range numbers must not pass as a valid date after the cut to 16 bits.
  if (day.year < 0 || day.year > 0xFFFF || day.month < 0 || day.month > 12 || day.day < 0 || day.day > 31) t = {};
  return t;
}

// B minus A, milliseconds counted as 0; 0 when either is not a valid time.
std::int64_t Difference(platform::LocalTime b, platform::LocalTime a) {
  // Either moment being unset gives 0, the same answer as two equal moments.
  if (!IsValidTime(a) || !IsValidTime(b)) return 0;
  a.milliseconds = 0;
  b.milliseconds = 0;
  return platform::ToFileTime(b) - platform::ToFileTime(a);
}

// The entry of a running process, if it still runs.
std::optional<platform::ProcessEntry> FindProcess(std::uint32_t pid) {
  for (auto& entry : platform::MachineProcesses().List())
    if (entry.pid == pid) return entry;
  return std::nullopt;
}

}  // namespace

ProcessScanFlags& ScanFlags() { return State().scan; }
LogoutFlags& Logout() { return State().logout; }

platform::LocalTime LastIdleDecision() {
  std::lock_guard lock(State().mutex);
  return State().lastIdleDecision;
}

void SetLastIdleDecision(const platform::LocalTime& moment) {
  std::lock_guard lock(State().mutex);
  State().lastIdleDecision = moment;
}

void SetLogoutThreadStarter(LogoutThreadStarter starter) {
  std::lock_guard lock(State().mutex);
  State().starter = std::move(starter);
}

// The flags are cleared one after another and outside the mutex, so no other thread should be
// using them meanwhile. Clearing LogoutThreadStarted does not stop a thread that is already
// running.
void ResetUtilityState() {
  UtilityState& state = State();
  state.scan.ServiceRunning = 0;
  state.scan.SessionProgramRunning = 0;
  state.scan.AgentInstances = 0;
  state.scan.TokenSourceProcess = 0;
  state.logout.LogoutThreadStarted = 0;
  state.logout.LogoutThreadRunning = 0;
  state.logout.LogoutStartMode = 0;
  state.logout.UserActive = 0;
  {
    std::lock_guard lock(state.mutex);
    state.lastIdleDecision = {};
    state.starter = nullptr;
  }
  UtilityFaultSwitches().Clear();
}

void UtilityFaults::Clear() {
  versionRead = 0;
  loadLibrary = 0;
  freeLibrary = 0;
  openToken = 0;
  raise = 0;
}

UtilityFaults& UtilityFaultSwitches() {
  static UtilityFaults faults;
  return faults;
}

// ---------------------------------------------------------------------------
// OS identity

bool GetOsVersionInfo(platform::OsVersionInfo& info) {
  if (platform::TakeFault(UtilityFaultSwitches().versionRead)) return false;
  info = platform::ReadOsIdentity().version;
  return true;
}

int GetNativeOsBits() {
  return Guarded("#C1\tCode:%s", 0, [] {
    MaybeRaise();
    platform::OsVersionInfo version;
    // Zeros rank below XP, so a failed read is logged and then falls through to the 32-bit answer.
    version.majorVersion = 0;
    version.minorVersion = 0;
    if (!GetOsVersionInfo(version)) LogError("ErrorNo:78\tCode:%d", static_cast<int>(platform::kErrorInvalidParameter));
    // Before XP the agent reads its own (32-bit) system view.
    const bool xpOrLater = IsXpOrLater(version.majorVersion, version.minorVersion);
    // The system view: cleared, so an architecture that was never read is x86.
    int nativeBits = 32;
    if (xpOrLater) {
      if (platform::TakeFault(UtilityFaultSwitches().loadLibrary)) {
        LogError("ErrorN0:2\tCode:%d", static_cast<int>(kModuleNotFound));
      } else {
        // Read before the simulated library release, so a failing release is logged but does not
        // change the answer.
        nativeBits = platform::ReadOsIdentity().nativeBits;
        if (platform::TakeFault(UtilityFaultSwitches().freeLibrary))
          LogError("ErrorN0:21\tCode:%d", static_cast<int>(platform::kErrorInvalidHandle));
      }
    }
    return nativeBits == 32 || nativeBits == 64 ? nativeBits : 0;
  });
}

// ---------------------------------------------------------------------------
// Archive

bool Unzip2Folder(std::u16string_view archivePath, std::u16string_view destination) {
  const platform::UnzipResult result = platform::UnzipToFolder(platform::HostPath(platform::Utf16ToUtf8(archivePath)),
                                                               platform::HostPath(platform::Utf16ToUtf8(destination)));
  // The reason goes to the debug output only; the caller just learns that it failed.
  if (!result.ok) DebugPrint("Unzip2Folder: %s\n", result.error.c_str());
  return result.ok;
}

// ---------------------------------------------------------------------------
// Processes

void Checkingwhichprocessrunning(int mode, std::span<const std::u16string_view> appNames,
                                 std::span<std::int32_t> appRunning) {
  Guarded("#101\tCode:%s", [&] {
    MaybeRaise();
    ProcessScanFlags& flags = ScanFlags();
    // Stays empty when there is no active console session, and then no process can match as the
    // shell.
    std::optional<std::uint32_t> shellUser;
    if (mode == kScanSessionShell) {
      const platform::ConsoleSession session = platform::ActiveConsoleSession();
      if (session.sessionId != platform::kNoConsoleSession) shellUser = session.uid;
    }
    // The shorter span sets the limit, so neither is indexed past its end.
    const std::size_t apps = std::min(appNames.size(), appRunning.size());
    for (const platform::ProcessEntry& process : platform::MachineProcesses().List()) {
      const std::u16string name = platform::Utf8ToUtf16(process.imageName);
      if (mode == kScanPolicyApplications) {
        // Runs through all names without stopping, so a name listed twice sets both entries.
        // Entries are only ever set to 1 here, so the caller must zero them beforehand.
        for (std::size_t i = 0; i < apps; ++i)
          if (platform::EqualsNoCase(appNames[i], name)) appRunning[i] = 1;
      } else if (mode == kScanSuitePrograms) {
        // The suite's programs count on this machine only, not on another
        // machine folder of the host.
        if (!platform::OnThisMachine(process)) continue;
        if (platform::EqualsNoCase(name, kSessionProgram))
          flags.SessionProgramRunning = 1;
        else if (platform::EqualsNoCase(name, kServiceProgram))
          flags.ServiceRunning = 1;
        // Both found, so the rest of the list cannot add anything. Flags left at 1 by an earlier
        // scan would also end the loop here, which is why they must be cleared first.
        if (flags.SessionProgramRunning == 1 && flags.ServiceRunning == 1) break;
      } else if (mode == kScanAgentInstances) {
        // The increment stands last, so only a matching process on this machine is counted. The
        // scan stops at 2: starting from 0 with three agents running it still reports 2, enough to
        // show that another instance exists.
        if (platform::EqualsNoCase(name, kAgentProgram) && platform::OnThisMachine(process) &&
            ++flags.AgentInstances >= 2)
          break;
      } else if (mode == kScanSessionShell) {
        // The shell of the active console session, not of any session.
        if (platform::EqualsNoCase(name, kSessionShell) && shellUser && process.uid == *shellUser) {
          // Written only on a match; without one the flag keeps its earlier value.
          flags.TokenSourceProcess = process.pid;
          break;
        }
      }
    }
  });
}

void InitiateLogoutThread(int startMode) {
  TraceScope trace("InitiateLogoutThread", TraceScope::Style::kSpacedColon);
  LogoutFlags& flags = Logout();
  // Test and set in one step, so two callers never start two threads.
  std::int32_t idle = 0;
  // The loser of the race returns before touching the other flags, so it cannot change the start
  // mode of the thread already started.
  if (!flags.LogoutThreadStarted.compare_exchange_strong(idle, 1)) return;
  // These are set before the starter is called, because the new thread reads them and may run at
  // once.
  flags.UserActive = 0;
  flags.LogoutThreadRunning = 1;
  flags.LogoutStartMode = startMode;
  // Copied out so that the starter runs without the mutex; a starter that used this state's locked
  // functions would otherwise deadlock.
  LogoutThreadStarter starter;
  {
    std::lock_guard lock(State().mutex);
    starter = State().starter;
  }
  if (!starter) {
    // Releases the claim so that a later call can try again; LogoutThreadRunning and
    // LogoutStartMode keep the values just set.
    flags.LogoutThreadStarted = 0;  // no thread runs
    return;
  }
  if (const long error = starter(); error != platform::kErrorSuccess) {
    LogError("ErrorNo:69\tCode:%d", static_cast<int>(error));
    // As without a starter, a failed start gives the claim back, so the next call makes a new
    // attempt.
    flags.LogoutThreadStarted = 0;
  }
}

void LaunchInUserSession(std::u16string_view path, std::u16string_view commandLine) {
  Guarded("#1031\tCode:%s", [&] {
    MaybeRaise();
    // The active console session (only logged on this platform: the start
    // runs as the session shell's user whatever the number).
    if (platform::TakeFault(UtilityFaultSwitches().loadLibrary)) {
      LogError("ErrorN0:2\tCode:%d", static_cast<int>(kModuleNotFound));
    } else {
      platform::ActiveConsoleSession();
      if (platform::TakeFault(UtilityFaultSwitches().freeLibrary))
        LogError("ErrorN0:21\tCode:%d", static_cast<int>(platform::kErrorInvalidHandle));
    }

    // The scan leaves the pid alone when it finds no shell, so without this reset a pid from an
    // earlier launch would be taken for the current shell.
    ScanFlags().TokenSourceProcess = 0;
    Checkingwhichprocessrunning(kScanSessionShell);
    const std::uint32_t shellPid = ScanFlags().TokenSourceProcess;
    if (shellPid == 0) return;
    // The scan hands over only a pid; the user to start as comes from this second lookup.
    const std::optional<platform::ProcessEntry> shell = FindProcess(shellPid);
    if (!shell) return;  // it ended meanwhile: nothing to take the user from

    long error = platform::kErrorSuccess;
    if (platform::TakeFault(UtilityFaultSwitches().openToken)) {
      LogError("ErrorN0:L1\tCode:%d", static_cast<int>(platform::kErrorAccessDenied));
      error = platform::kErrorInvalidHandle;  // the duplicate and the start fail in turn
    } else {
      std::uint32_t pid = 0;
      platform::StartRequest request;
      request.program = platform::Utf16ToUtf8(path);
      request.commandLine = std::u16string(commandLine);
      request.asUser = shell->uid;
      error = platform::MachineProcesses().Start(request, pid);
    }
    if (error != platform::kErrorSuccess) LogError("ErrorN0:L4\tCode:%d", static_cast<int>(error));
    // The pause follows a failed start too; only the early returns for a missing shell and an
    // exception skip it.
    AgentClock().Sleep(kUserSessionLaunchPause);
  });
}

// Unlike LaunchInUserSession, no user is set in the request and no pause follows. A result of 1
// means the program was started, not that it finished or succeeded.
int InvokeProcess(std::u16string_view path, std::u16string_view commandLine) {
  return Guarded("##$8\tCode:%s", 0, [&] {
    MaybeRaise();
    platform::StartRequest request;
    request.program = platform::Utf16ToUtf8(path);
    request.commandLine = std::u16string(commandLine);
    std::uint32_t pid = 0;
    if (const long error = platform::MachineProcesses().Start(request, pid); error != platform::kErrorSuccess) {
      LogError("ErrorNo:2\tCode:%d", static_cast<int>(error));
      return 0;
    }
    return 1;
  });
}

// ---------------------------------------------------------------------------
// Dates

std::int64_t TimeDifference(int mode, const TimeCheckInputs& in) {
  switch (mode) {
    case 0:
      return Difference(Midnight(in.now), Midnight(in.currentDay));
    case 1:
      return Difference(Midnight(in.currentDay), Midnight(in.lastClosedDay));
    case 3:
      return Difference(in.now, in.given);
    case 4:
      return Difference(in.now, in.lastTransition);
    case 5:
      return Difference(in.pauseEnd, in.now);
    case 6:
      return Difference(in.now, in.lastIdleDecision);
    case 7:
      return Difference(in.given, in.now);
    case 8:
      return Difference(in.now, in.given);
    // Mode 2 has no case and lands here as well.
    default:
      return 0;
  }
}

// Fills every moment whatever the mode, then lets TimeDifference choose. The moments are read one
// after another, not as one snapshot, so another thread may change one between two reads.
std::int64_t ZLVTimeCheckerFunction(int mode, std::int64_t& difference, const platform::LocalTime& given) {
  const PersistedTotals totals = CurrentPersistedTotals();
  TimeCheckInputs inputs;
  inputs.now = AgentClock().Now();
  inputs.currentDay = DayAtMidnight(totals.CurrentDay);
  inputs.lastClosedDay = DayAtMidnight(totals.LastClosedDay);
  inputs.lastTransition = ThePowerControlState().LastTransition.Get();
  inputs.pauseEnd = CurrentPause().PauseEnd;
  inputs.lastIdleDecision = LastIdleDecision();
  inputs.given = given;
  difference = TimeDifference(mode, inputs);
  return difference;
}

}  // namespace zlv
