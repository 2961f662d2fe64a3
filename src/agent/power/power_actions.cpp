#include "agent/power/power_actions.h"

#include <algorithm>

#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/core_state.h"
#include "agent/base/day_files.h"
#include "agent/base/logout_thread.h"
#include "agent/base/machine_power.h"
#include "agent/base/power_state.h"
#include "agent/machine/machine_identity.h"
#include "agent/power/console_server.h"
#include "agent/power/idle_sensors.h"
#include "agent/power/link_state.h"
#include "agent/power/link_wire.h"
#include "agent/power/machine_power_settings.h"
#include "agent/power/power_gate.h"
#include "agent/power/power_hooks.h"
#include "agent/power/power_settings.h"
#include "agent/power/session_sender.h"
#include "agent/power/suspend_support.h"
#include "agent/settings/settings_records.h"
#include "common/install_path.h"
#include "common/log.h"
#include "common/privilege.h"
#include "platform/text.h"

namespace zlv {
namespace {

// The brightness refresh first moves the working level by this much, so the
// session program sees a change before the working level comes again.
constexpr std::int32_t kBrightnessStep = 5;

bool IsWord(std::u16string_view text, std::u16string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    if (lower(text[i]) != lower(word[i])) return false;
  }
  return true;
}

Powersettings ActiveScheme() { return *Settings().ActiveScheme.Copy(); }

void SetServer(bool enabled) { SetConsoleServerEnabled(enabled); }

// The next heartbeat or input report of the session program restores the
// working brightness.
void MarkBrightness() { TheLinkState().BrightnessRestorePending = 1; }

// EventText: the slot's text, beside the code that settime leaves.
void SetEventText(std::string_view text) { TheEventSlot().SetText(text); }

// After an idle suspend attempt, when the machine has resumed: awake again,
// the idle actions re-armed, the brightness and the scheme applied again.
void AfterIdleSuspend(const std::optional<ReplyTo>& replyTo) {
  PowerControlState& power = ThePowerControlState();
  TheCoreState().EventsFrozen = 0;
  power.SystemAwake = 1;
  SetServer(true);
  ResetIdleActions();
  Logout().AfterLogoutMinute = 1;
  EndIdlePhase();
  SettingWorkingbrightness(replyTo);
  ActSchemeOnMachine(kSchemeApply);
  power.SuspendByAgent = 0;
}

// The idle suspend's bookkeeping before the suspend: the power level in
// effect ends, the request server closes, and the start line is written.
void BeginIdleSuspend(int startKind, std::int32_t powerState, std::size_t armedFlag) {
  PowerControlState& power = ThePowerControlState();
  // The totals survive a suspend that never comes back.
  SaveTotalsIfLoaded();
  settime(kSettimePowerLevelEnd);
  power.SystemAwake = 0;
  SetServer(false);
  MarkBrightness();
  if (Logout().LogoutThreadRunning == 1) Logout().LogoutStartMode = kLogoutCountFromZero;
  power.SuspendByAgent = 1;
  settime(startKind);
  power.PowerState = powerState;
  power.IdleActionArmed[armedFlag] = 0;
}

// The guards of checkingstanhib; true when the action may go on.
bool GuardsAllow(int kind, const Powersettings& scheme, const std::optional<ReplyTo>& replyTo) {
  if (PrinterBlocks(scheme, "InfoS:Standby/HibernateDisabled  due to Printer") ||
      ProcessorLoadBlocks(scheme, "InfoS:Standby/HibernateDisabled  due to CPU Load") ||
      TransferBlocks(scheme, "Standby/HibernateDisabled  due to Download/copy"))
    return false;
  const PowerControlState& power = ThePowerControlState();
  const SendExtras flags{.checkActivities = 1, .adminNotice = 0, .replyTo = replyTo};
  SendOutcome answer;  // nothing sent: nobody refused
  if (Logout().LogoutThreadRunning == 0) {
    if (kind == kStanhibStandby && power.StandbyFailed == 0)
      answer = SendToUser(StandbyCommand, kSendAsReply, flags);
    if (kind == kStanhibHibernate && power.HibernateFailed == 0)
      answer = SendToUser(HibernateCommand, kSendAsReply, flags);
  }
  // A refusal without a reason lets the suspend go on.
  if (answer.RefusedWithReason()) {
    LogInfo("Standby/HibernateDisabled  due to Download/copy");
    return false;
  }
  return true;
}

// Before an idle stand-by: the time at which it turns into hibernation, when
// it should (room for it, a hibernation file, no application holding it back).
// Both questions are asked, room on drive C: first, whatever the answers.
void PlanHibernateAfterStandby(const Powersettings& scheme) {
  ThePowerActionState().HibernateAt.reset();
  const bool room = HibernationRoom();
  const bool hibernationFile = MachineHasHibernationFile();
  if (!room || !hibernationFile || scheme.Hibernatetime == 0) return;
  if (ApplicationBlocks(*PolicyWithRunningApplications(), IdleAction::kHibernate)) return;
  // A hibernate time not above the stand-by time would give a time in the past.
  const auto seconds = HibernateAfterStandbySeconds(scheme);
  if (!seconds) return;
  ThePowerActionState().HibernateAt = HibernateAtAfter(AgentClock().Now(), *seconds / 60);
  Settinghibernatetime(scheme);
}

// SetSuspendState (not forced, wake events allowed), returning once the
// machine has resumed. When the call is refused the session program is asked
// to suspend the machine instead and `refusedLine` is logged with the system
// error; false then.
bool SuspendOrHandOver(bool hibernate, const char* refusedLine) {
  const PowerCallResult suspend = SuspendMachine(hibernate, false, false);
  if (suspend.ok) return true;
  const auto error = static_cast<int>(suspend.error);
  SendToUser(hibernate ? SessionHibernateCommand : SessionStandbyCommand, kSendToConsoleUser);
  LogError(refusedLine, error);
  return false;
}

// The suspend and its check: SuspendOrHandOver, then, after a refused call,
// `sessionWait` for the session program to suspend the machine. A suspend
// that returned within kSuspendFailureSpan did not happen: the failure text
// of its kind goes to the event slot and the log, and the session program
// resets its idle reporting. True when the suspend failed so.
bool SuspendAndCheck(bool hibernate, const char* refusedLine, std::chrono::milliseconds sessionWait) {
  const std::uint64_t before = AgentClock().TickCount64();
  if (!SuspendOrHandOver(hibernate, refusedLine) && sessionWait.count() > 0) AgentClock().Sleep(sessionWait);
  if (!SuspendFailed(before, AgentClock().TickCount64())) return false;
  const std::string_view text = hibernate ? kHibernateFailureText : kStandbyFailureText;
  SetEventText(text);
  LogError("%s", std::string(text).c_str());
  SendToUser(ResetIdleCommand, kSendToConsoleUser);
  return true;
}

void IdleStandby(const Powersettings& scheme) {
  PlanHibernateAfterStandby(scheme);
  BeginIdleSuspend(kSettimeIdleStandbyStart, kPowerStateIdleStandby, kIdleStandby);
  const bool failed = SuspendAndCheck(false, "ErrorN0:56\tCode:%d", std::chrono::milliseconds(0));
  ThePowerControlState().StandbyFailed = failed ? 1 : 0;
  // The resume came at the time set for hibernation: the machine's own timer
  // woke it to hibernate, so the agent hibernates it.
  if (const auto at = ThePowerActionState().HibernateAt; at && InHibernateWindow(*at, AgentClock().Now()))
    SuspendOrHandOver(true, "ErrorN0:58\tCode:%d");
  SetServer(true);
}

void IdleHibernate() {
  BeginIdleSuspend(kSettimeIdleHibernateStart, kPowerStateIdleHibernate, kIdleHibernate);
  const bool failed = SuspendAndCheck(true, "ErrorN0:58\tCode:%d", std::chrono::milliseconds(0));
  ThePowerControlState().HibernateFailed = failed ? 1 : 0;
  SetServer(true);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure parts

bool SuspendFailed(std::uint64_t ticksBefore, std::uint64_t ticksAfter) {
  if (ticksAfter < ticksBefore) return true;  // the count cannot go back: no suspend happened
  return ticksAfter - ticksBefore < static_cast<std::uint64_t>(kSuspendFailureSpan.count());
}

platform::LocalTime HibernateAtAfter(const platform::LocalTime& now, std::int64_t minutes) {
  platform::LocalTime at =
      platform::FromFileTime(platform::ToFileTime(now) + minutes * 60 * platform::kFileTimePerSecond);
  return at;
}

bool InHibernateWindow(const platform::LocalTime& hibernateAt, const platform::LocalTime& now) {
  // Whole seconds, cut toward zero.
  const std::int64_t seconds =
      (platform::ToFileTime(now) - platform::ToFileTime(hibernateAt)) / platform::kFileTimePerSecond;
  return seconds >= kHibernateWindowBefore && seconds <= kHibernateWindowAfter;
}

std::pair<std::int32_t, std::int32_t> BrightnessSteps(std::int32_t working) {
  // The step goes out as the datagram's three-digit level: below 0 it would
  // read "-0n", which the session program cannot take for a command.
  if (working == 0) return {kBrightnessStep, working};
  return {std::max(working - kBrightnessStep, 0), working};
}

// ---------------------------------------------------------------------------
// Surroundings

PowerActionState& ThePowerActionState() {
  static PowerActionState state;
  return state;
}

void ResetPowerActionState() { ThePowerActionState().HibernateAt.reset(); }

// ---------------------------------------------------------------------------
// Routines

void checkingstanhib(int kind, const std::optional<ReplyTo>& replyTo) {
  TraceScope trace("checkingstanhib");
  Guarded("#13\tCode:%s", [&] {
    // The idle minutes this was decided on ended with the other transition;
    // the next idle report decides afresh.
    const PowerTransition transition;
    if (transition.waited()) return;
    SetEventText("");
    const Powersettings scheme = ActiveScheme();
    const bool allowed = GuardsAllow(kind, scheme, replyTo);
    PowerControlState& power = ThePowerControlState();
    bool attempted = false;
    if (kind == kStanhibStandby && allowed && power.StandbyFailed == 0) {
      IdleStandby(scheme);
      attempted = true;
    } else if (kind == kStanhibHibernate && allowed && power.HibernateFailed == 0) {
      IdleHibernate();
      attempted = true;
    }
    if (attempted) AfterIdleSuspend(replyTo);
  });
}

void BeforeHibernateAndStandByEventSetting(int kind, int suspend) {
  TraceScope trace("BeforeHibernateAndStandByEventSetting");
  Guarded("#12\tCode:%s", [&] {
    // Only a suspend of the agent's own is gated: one that the service
    // reports is already under way. The console's request goes on after a
    // transition it waited for, checked again below.
    std::optional<PowerTransition> transition;
    if (suspend == 1) transition.emplace();
    SetEventText("");
    PowerControlState& power = ThePowerControlState();
    // A requested suspend already recorded changes nothing.
    if (power.SystemAwake != 1 || power.PowerState == kPowerStateStandby ||
        power.PowerState == kPowerStateHibernate)
      return;
    power.SystemAwake = 0;
    SaveTotalsIfLoaded();
    settime(kSettimePowerLevelEnd);
    EndIdlePhase();
    MarkBrightness();
    ResetIdleActions();
    SetServer(false);
    const Powersettings scheme = ActiveScheme();
    if (IsWord(scheme.PPasswordprotected.view(), u"YES")) power.IdleActionArmed[kIdleLock] = 0;
    const bool hibernate = kind == kRequestedHibernate;
    settime(hibernate ? kSettimeHibernate : kSettimeStandby);
    power.PowerState = hibernate ? kPowerStateHibernate : kPowerStateStandby;
    if (suspend != 1) return;

    // After a refused call the session program suspends the machine meanwhile.
    SuspendAndCheck(hibernate, "ErrorN0:225\tCode:%d", kSessionSuspendWait);
  });
}

void shutdownsys(int kind, int origin) {
  TraceScope trace("shutdownsys");
  Guarded("#11\tCode:%s", [&] {
    const PowerTransition transition;
    if (transition.waited() && origin != kShutdownByConsole) {
      // Decided on idle minutes that a suspend has since ended: the idle
      // policy decides again, with its shutdown armed as after any resume.
      ThePowerControlState().IdleActionArmed[kIdleShutdown] = 1;
      return;
    }
    AdjustingPrivilagesToProcess();
    BeforeShutdownEventSetting();
    if (kind == kShutdownMachine) {
      if (const PowerCallResult exit = ExitMachine(platform::ExitKind::kShutdown, true, kShutdownReason); !exit.ok)
        LogError("ErrorN0:51\tCode:%d", static_cast<int>(exit.error));
    } else if (kind == kRestartMachine) {
      if (const PowerCallResult exit = ExitMachine(platform::ExitKind::kReboot, true, kShutdownReason); !exit.ok)
        LogError("ErrorN0:52\tCode:%d", static_cast<int>(exit.error));
    }
  });
}

void BeforeShutdownEventSetting() {
  TraceScope trace("BeforeShutdownEventSetting");
  Guarded("#10\tCode:%s", [] {
    PowerControlState& power = ThePowerControlState();
    // Only the first caller that finds the shutdown armed does the work.
    std::int32_t armed = kShutdownArmed;
    if (!power.ShutdownState.compare_exchange_strong(armed, kShutdownRecorded)) return;
    // The shutdown flag written below is the next start's: a mark of this
    // start's tags that still waits must not overwrite it.
    DropPendingStartFlags();
    const Powersettings scheme = ActiveScheme();
    if (IsWord(scheme.RunScriptBeforePowerOff.view(), u"yes")) {
      AgentPowerManager().ShellOpenHidden(InstallFile(kPowerOffScript));
      AgentClock().Sleep(kPowerOffScriptWait);
    }
    std::int32_t shutdownEventFlag = 0;
    if (power.IdleActionArmed[kIdleShutdown] != 1) {
      shutdownEventFlag = 1;
      settime(kSettimeIdleShutdown);
    } else {
      EndIdlePhase();
      settime(kSettimeShutdown);
    }
    const std::string last(TheFrameState().LastLocalIP.Get().view());
    const std::string address =
        !last.empty() && last != "127.0.0.1" ? last : std::string(TheMachineDetails().IpAddress.view());
    const std::int32_t powerCalc = TheCoreState().PowerCalcFlag;
    UpdateActiveScheme([&](Powersettings& s) {
      s.Shutdownevntflag = shutdownEventFlag;
      s.PowerCalcflag = powerCalc;
      s.LocalIP = platform::Utf8ToUtf16(address);
    });
    SaveTotalsIfLoaded();
  });
}

bool ZLVScreenLock(int kind) {
  TraceScope trace("ZLVScreenLock");
  return Guarded("#14\tCode:%s", false, [&] {
    if (Logout().LogoutThreadRunning != 0) return false;
    const int acknowledged =
        SendToUser(kind == kLockAndMonitorOff ? LockAndMonitorOffCommand : LockCommand, kSendToConsoleUser).result;
    if (acknowledged != 1) return false;
    ThePowerControlState().IdleActionArmed[kIdleLock] = 0;
    return true;
  });
}

namespace {

// The brightness refresh's two commands (the lowered, then the working
// brightness) with `extras`: true when both were answered.
bool SendBrightnessSteps(SendExtras extras) {
  return Guarded("#15\tCode:%s", false, [&] {
    const auto [lowered, working] = BrightnessSteps(ActiveScheme().Wbrightvalue);
    // The lowered value goes with the datagram only: the shared scheme
    // record is never changed for it.
    extras.workingBrightness = lowered;
    const int first = SendToUser(BrightnessCommand, kSendAsReply, extras).result;
    AgentClock().Sleep(kBrightnessStepPause);
    extras.workingBrightness = working;
    const int second = SendToUser(BrightnessCommand, kSendAsReply, extras).result;
    return first == 1 && second == 1;
  });
}

}  // namespace

void SettingWorkingbrightness(const std::optional<ReplyTo>& replyTo) {
  TraceScope trace("SettingWorkingbrightness");
  SendBrightnessSteps({.replyTo = replyTo});
}

bool SendLoginBrightness(const ReplyTo& login) {
  TraceScope trace("SettingWorkingbrightness");
  return SendBrightnessSteps({.replyTo = login, .forLoginNotYetConfirmed = true});
}

}  // namespace zlv
