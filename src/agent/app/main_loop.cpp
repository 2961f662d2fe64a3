#include "agent/app/main_loop.h"

#include <mutex>

#include "agent/accounting/day_close.h"
#include "agent/accounting/energy_counters.h"
#include "agent/app/agent_stop.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/agent_log.h"
#include "agent/base/core_state.h"
#include "agent/base/day_files.h"
#include "agent/base/held_commands.h"
#include "agent/base/logout_thread.h"
#include "agent/base/os_version.h"
#include "agent/base/power_state.h"
#include "agent/base/program_launch.h"
#include "agent/machine/machine_identity.h"
#include "agent/reports/maker_reports.h"
#include "agent/settings/proxy_record.h"
#include "common/install_path.h"
#include "common/log.h"

namespace zlv {
namespace {

void ScanSuitePrograms() {
  ScanFlags().ServiceRunning = 0;
  ScanFlags().SessionProgramRunning = 0;
  Checkingwhichprocessrunning(kScanSuitePrograms);
}

// The real routines, as a fresh process has them.
LoopWork RealLoopWork() {
  LoopWork work;
  work.RunEnergySampling = RunEnergySampling;
  work.GettingEstimatedPowerInformation = GettingEstimatedPowerInformation;
  work.SendPowerSavingsData = [] { return SendPowerSavingsData(*LiveProxySettings().Copy()); };
  return work;
}

}  // namespace

PassWork CountPass(LoopCounters& c) {
  PassWork work;
  if (c.fivePass == kFiveMinutePasses) {
    c.fivePass = 0;
    work.fiveMinute = true;
  }
  if (c.tenPass == kTenMinutePasses) {
    c.tenPass = 0;
    work.tenMinute = true;
  }
  ++c.fivePass;
  ++c.tenPass;
  return work;
}

std::uint64_t AdvanceUptime(std::uint64_t uptimeMs, std::uint32_t tick) {
  std::uint64_t wraps = uptimeMs >> 32;
  if (tick < static_cast<std::uint32_t>(uptimeMs)) ++wraps;
  return (wraps << 32) | tick;
}

bool CanStartSessionProgram(std::u16string_view osName, std::uint32_t major, std::uint32_t minor) {
  if (osName.find(u"2000") != std::u16string_view::npos) return false;
  return IsXpOrLater(major, minor);
}

LoopWork& TheLoopWork() {
  static LoopWork work = RealLoopWork();
  return work;
}

void ResetLoopWork() { TheLoopWork() = RealLoopWork(); }

bool FiveMinuteWork() {
  // The sampling keeps its own turn of the two samples of a pair.
  TheLoopWork().RunEnergySampling();

  CoreState& core = TheCoreState();
  core.UptimeMs = AdvanceUptime(core.UptimeMs, AgentClock().TickCount());

  // Debug mode runs without the service and the user-session program.
  const FrameState& frame = TheFrameState();
  if (frame.DebugFlag != 0) return true;

  ScanSuitePrograms();
  if (ScanFlags().ServiceRunning == 0) {
    ServiceGoneExit();
    return false;
  }

  LogoutFlags& logout = Logout();
  if (ScanFlags().SessionProgramRunning == 0 && logout.UserActive == 1) {
    LogInfo("UserInteract is not Running");
    const platform::OsVersionInfo& version = frame.OsVersion;
    if (CanStartSessionProgram(TheMachineDetails().OsCaption.view(), version.majorVersion, version.minorVersion)) {
      // The path is formed in a buffer of 256 wide characters, as the start expects.
      const platform::WideField<256> path(platform::Utf8ToUtf16(InstallPath()) + std::u16string(kSessionProgramFile));
      LaunchInUserSession(path.view(), u"");
    }
  }

  if (logout.LogoutThreadRunning == 0 && ThePowerControlState().RemoteDesktopSession == 0) {
    platform::WideField<256> user;
    Findusername(user);
    if (user.empty()) InitiateLogoutThread(kLogoutCountFromZero);
  }
  return true;
}

void TenMinuteWork() {
  const LoopWork& work = TheLoopWork();
  if (ThePowerControlState().SystemAwake == 1) work.GettingEstimatedPowerInformation(1);

  {
    // While a power action is in effect its day files stay open; the next
    // ten-minute work tries again (settime and the audit writer switch the
    // files themselves when they write meanwhile).
    std::lock_guard lock(LogLock());
    if (ThePowerControlState().PowerState == kPowerStateNormal && SwitchDayFilesIfNewDate(AgentClock().Now()))
      work.GettingEstimatedPowerInformation(0);
  }

  // A report that failed stays due and is sent again at the next ten-minute work.
  if (TheEnergyState().SavingsReportDue.load() == 1) {
    const int sent = work.SendPowerSavingsData();
    if (sent != 0) TheEnergyState().SavingsReportDue = 0;
  }
}

LoopEnd RunMainLoop() {
  LoopCounters counters;
  for (;;) {
    // A StopEvent that could not be created fails the wait: the stop follows at once.
    if (!TheFrameState().EventCreated[0]) return LoopEnd::kStopped;
    if (Events().StopEvent.Wait(kMainLoopWait)) return LoopEnd::kStopped;
    // Start tags that a day switch wrote on any thread mark the scheme here,
    // where no lock is held.
    StorePendingStartFlags();
    // Another user's commands counted in a window that has ended reach the
    // audit file now, whether or not a later line comes.
    WriteEndedHeldCommands();
    const PassWork work = CountPass(counters);
    if (work.fiveMinute && !FiveMinuteWork()) return LoopEnd::kExited;
    if (work.tenMinute) TenMinuteWork();
  }
}

}  // namespace zlv
