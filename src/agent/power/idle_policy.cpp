/*
 * Turns reported idle minutes into power actions. DecideIdle passes them to a handed-in decider or
 * to processmain, which lets one run through at a time into Decide. Decide first settles pause and
 * spacing, then gathers the scheme and policy, sends advance notices and lets RunActions climb the
 * ladder. The runs share ThePowerControlState, whose armed flags keep an action already taken from
 * being repeated in the same idle period.
 */
#include "agent/power/idle_policy.h"

#include <atomic>
#include <mutex>

#include "agent/base/agent_events.h"
#include "agent/base/day_files.h"
#include "agent/base/logout_thread.h"
#include "agent/base/power_state.h"
#include "agent/base/time_checker.h"
#include "agent/power/link_wire.h"
#include "agent/power/power_actions.h"
#include "agent/power/power_hooks.h"
#include "agent/power/session_sender.h"
#include "agent/power/suspend_support.h"
#include "agent/settings/settings_records.h"
#include "agent/settings/snooze_settings.h"
#include "common/log.h"

namespace zlv {
namespace {

std::atomic<IdleDecider*>& HandedInDecider() {
  static std::atomic<IdleDecider*> decider{nullptr};
  return decider;
}

std::mutex& ProcessMainMutex() {
  static std::mutex mutex;
  return mutex;
}

// What one run of the idle ladder decides from: the idle minutes reported,
// the active scheme and the active policy with its running applications.
struct IdleLadderInputs {
  // Unsigned, as ThresholdReached compares it.
  std::uint32_t idleMinutes = 0;
  std::optional<ReplyTo> replyTo;  // where its commands go (SendExtras::replyTo)
  std::unique_ptr<Powersettings> scheme;
  std::unique_ptr<Appctrlsettings> policy;

  // Dereferences the policy, which stays null until Decide fills it just before RunActions.
  bool RuleBlocks(IdleAction action) const { return ApplicationBlocks(*policy, action); }
};

// The notices before hibernate, stand-by and shutdown, in this order, each
// with its own text. The notice minutes go with the run's first notice
// alone: a second one in the same run (two of the thresholds are equal)
// carries none and is shown for the minimum of one minute, while its text
// still names the minutes.
void SendNotices(const IdleLadderInputs& run) {
  const std::unique_ptr<SnoozePwrSettings> snooze = LiveSnoozeSettings().Copy();
  const std::int32_t m = snooze->SnoozeNotifiTimeoutForIdlePwrAction;
  std::int32_t shownFor = m;
  const platform::LocalTime now = AgentClock().Now();
  const std::pair<IdleAction, std::int32_t> actions[] = {{IdleAction::kHibernate, run.scheme->Hibernatetime},
                                                         {IdleAction::kStandby, run.scheme->StandBytime},
                                                         {IdleAction::kShutdown, run.scheme->Shutdowntime}};
  for (const auto& [action, threshold] : actions) {
    const std::int64_t minutes = run.idleMinutes;
    // Exact equality gives a notice at one minute value only: with a threshold of 30 and 5 notice
    // minutes it goes out at 25, not at 24 or 26. The 64-bit subtraction keeps a negative
    // difference from wrapping.
    if (threshold == 0 || minutes != static_cast<std::int64_t>(threshold) - m) continue;
    // Notice minutes equal to or above the threshold would put the notice at minute 0 or earlier,
    // so none is sent.
    if (!platform::EqualsNoCase(snooze->SnoozeForIdlePwrAction.view(), u"Yes") || m >= threshold) continue;
    SendToUser(NoticeCommand, kSendAsReply,
               {.noticeMinutes = shownFor, .noticeText = IdleNoticeText(action, now, m), .replyTo = run.replyTo});
    shownFor = 0;
  }
}

// The actions whose thresholds the idle minutes reached, in the ladder's
// order (dim, monitor off, lock, logoff, stand-by, hibernate, shutdown);
// false when the run ends without recording its decision (a suspend or a
// shutdown took over).
bool RunActions(IdleLadderInputs& run) {
  PowerControlState& s = ThePowerControlState();
  LogoutFlags& logout = Logout();
  const Powersettings& sc = *run.scheme;
  auto& armed = s.IdleActionArmed;
  const std::uint32_t n = run.idleMinutes;

  if (sc.Dimtime != 0 && ThresholdReached(n, sc.Dimtime) && armed[kIdleDim] == 1 &&
      logout.LogoutThreadRunning == 0 && !run.RuleBlocks(IdleAction::kDim)) {
    // The running power level is closed before the dim period opens; the monitor step below keeps
    // the same order.
    settime(kSettimePowerLevelEnd);
    settime(kSettimeDimStart);
    SendToUser(DimCommand, kSendAsReply, {.replyTo = run.replyTo});
    armed[kIdleDim] = 0;
    s.PowerState = kPowerStateDimmed;
  }
  if (armed[kIdleMonitorOff] == 1 && sc.Monitortime != 0 && ThresholdReached(n, sc.Monitortime) &&
      !run.RuleBlocks(IdleAction::kMonitorOff)) {
    settime(kSettimePowerLevelEnd);
    settime(kSettimeMonitorOffStart);
    // The command needs a user's session, so it is left out during the after-logout phase; the
    // broadcast below is made either way.
    if (logout.LogoutThreadRunning == 0) SendToUser(MonitorOffCommand, kSendAsReply, {.replyTo = run.replyTo});
    BroadcastMonitorOff();
    armed[kIdleMonitorOff] = 0;
    s.PowerState = kPowerStateMonitorOff;
  }
  if (sc.LockScreentime != 0 &&
      ThresholdReached(n, static_cast<std::int32_t>(static_cast<std::int64_t>(sc.LockScreentime) + sc.Monitortime)) &&
      armed[kIdleLock] == 1 && !run.RuleBlocks(IdleAction::kLock)) {
    // True also when the step above has just turned the monitor off in this same run.
    if (armed[kIdleMonitorOff] == 0) {
      ZLVScreenLock(kLockAndMonitorOff);
      if (MonitorIsOn()) {
        BroadcastMonitorOff();
        SendToUser(MonitorOffCommand, kSendToConsoleUser);
      }
    } else {
      ZLVScreenLock(kLockOnly);
    }
  }
  // The checks stop at the first one that fails, so the transfer check, placed last, is asked only
  // when nothing else prevents the logoff.
  if (ThresholdReached(n, sc.Logofftime) && sc.Logofftime != 0 && logout.LogoutThreadRunning == 0 &&
      !ProcessorLoadBlocks(sc, "InfoS:LogoutDisabled  due to CPU Load") && !run.RuleBlocks(IdleAction::kLogoff) &&
      !TransferBlocks(sc, "LogoutDisabled due to Download/copy")) {
    const SendOutcome answer =
        SendToUser(LogoffCommand, kSendAsReply, {.checkActivities = 1, .adminNotice = 0, .replyTo = run.replyTo});
    if (answer.refused) {
      if (answer.RefusedWithReason()) LogInfo("LogoutDisabled due to Download/copy");
    } else {
      // In this mode the after-logout thread adds Logofftime to its own minutes, so the idle count
      // carries on: with a logoff time of 20, its minute 3 is reported as 23.
      InitiateLogoutThread(kLogoutCountFromLogoffTime);
    }
  }
  // The flag chooses the branch: "no" allows stand-by and hibernate, "yes" allows shutdown, and
  // other text allows none of the three.
  const bool sleeps = platform::EqualsNoCase(sc.Shutdownflag.view(), u"no");
  if (sc.StandBytime != 0 && ThresholdReached(n, sc.StandBytime) && armed[kIdleStandby] == 1 && sleeps) {
    if (MachineCanStandBy() && !run.RuleBlocks(IdleAction::kStandby)) {
      checkingstanhib(kStanhibStandby, run.replyTo);
      // If StandbyFailed is set, the run goes on and may still hibernate when that threshold is
      // reached too.
      if (s.StandbyFailed == 0) return false;
    }
  }
  if (ThresholdReached(n, sc.Hibernatetime) && armed[kIdleHibernate] == 1 && sc.Hibernatetime != 0 && sleeps) {
    // Room on drive C: is asked only of a machine with a hibernation file.
    if (MachineHasHibernationFile() && HibernationRoom() && !run.RuleBlocks(IdleAction::kHibernate)) {
      checkingstanhib(kStanhibHibernate, run.replyTo);
      return false;
    }
  }
  if (ThresholdReached(n, sc.Shutdowntime) && sc.Shutdowntime != 0 && armed[kIdleShutdown] == 1 &&
      platform::EqualsNoCase(sc.Shutdownflag.view(), u"yes") &&
      !ProcessorLoadBlocks(sc, "InfoS:ShutdownDisabled  due to CPU Load") && !run.RuleBlocks(IdleAction::kShutdown) &&
      !PrinterBlocks(sc, "InfoS:ShutdownDisabled  due to Printer") &&
      !TransferBlocks(sc, "ShutdownDisabled due to Download/copy")) {
    const SendOutcome answer =
        SendToUser(ShutdownCommand, kSendAsReply, {.checkActivities = 1, .adminNotice = 0, .replyTo = run.replyTo});
    if (!answer.refused) {
      // Disarmed before the shutdown starts, so a later run does not ask for it again. A refusal
      // leaves it armed, and the next due run tries again.
      armed[kIdleShutdown] = 0;
      settime(kSettimePowerLevelEnd);
      shutdownsys(kShutdownMachine, kShutdownByIdlePolicy);
      return false;
    }
    if (answer.RefusedWithReason()) LogInfo("ShutdownDisabled due to Download/copy");
  }
  return true;
}

// A coarse gate in front of the policy lookup. True does not mean that an action will run:
// RunActions still checks for 0, the armed flags and the blocking rules, and adds the monitor time
// to the lock time.
bool AnyThresholdReached(std::uint32_t n, const Powersettings& sc) {
  for (std::int32_t t : {sc.Dimtime, sc.Monitortime, sc.Hibernatetime, sc.StandBytime, sc.Logofftime, sc.Shutdowntime,
                         sc.LockScreentime})
    if (ThresholdReached(n, t)) return true;
  return false;
}

void Decide(std::int64_t minutes, const std::optional<ReplyTo>& replyTo) {
  PowerControlState& s = ThePowerControlState();
  std::int64_t difference = 0;
  // Pause.
  ZLVTimeCheckerFunction(kTimeCheckUntilPauseEnd, difference);
  // A positive difference means the pause still runs. The first run after its end flips NotPaused
  // back and logs the resume once.
  if (difference > 0) {
    s.NotPaused = 0;
  } else if (s.NotPaused == 0) {
    s.NotPaused = 1;
    LogInfo("ZelvaneResumed");
  }
  // Due.
  const platform::LocalTime last = LastIdleDecision();
  ZLVTimeCheckerFunction(kTimeCheckSinceIdleDecision, difference);
  // The difference is in 100 ns units: 600,000,000 of them divide down to 60 seconds.
  const bool due = IdleDecisionDue(last, difference / platform::kFileTimePerSecond);
  if (s.NotPaused != 1 || !due) {
    SendToUser(TrackingPausedCommand, kSendAsReply, {.replyTo = replyTo});
    // A report turned away is recorded as well, so the spacing counts from it and not from the
    // last full decision.
    SetLastIdleDecision(AgentClock().Now());
    return;
  }
  // The monitor stays off once it was turned off in this idle period.
  if (s.IdleActionArmed[kIdleMonitorOff] == 0 && MonitorIsOn()) {
    BroadcastMonitorOff();
    SendToUser(MonitorOffCommand, kSendToConsoleUser);
  }
  std::int32_t active = kIdleStateUserActive;
  // Only the run that moves the state on from user active starts the idle period; later runs find
  // another state and leave its start time alone.
  if (s.IdleState.compare_exchange_strong(active, kIdleStatePhaseRunning)) settime(kSettimeIdleStart);

  IdleLadderInputs run;
  // processmain lets only 1 or more through, so no negative value wraps to a huge count here.
  run.idleMinutes = static_cast<std::uint32_t>(minutes);
  run.replyTo = replyTo;
  run.scheme = Settings().ActiveScheme.Copy();
  if (AnyThresholdReached(run.idleMinutes, *run.scheme)) {
    SendNotices(run);
    run.policy = PolicyWithRunningApplications();
    // Returning here skips the record below, so after a suspend or shutdown the spacing still
    // counts from the earlier decision.
    if (!RunActions(run)) return;
  }
  SetLastIdleDecision(AgentClock().Now());
}

}  // namespace

bool ThresholdReached(std::uint32_t minutes, std::int32_t threshold) {
  // A threshold of 0 is reached at every minute, so callers that take 0 as switched off must test
  // for it themselves. A negative one becomes a huge unsigned number: -1 turns into 4,294,967,295.
  return static_cast<std::uint32_t>(threshold) <= minutes;
}

bool IdleDecisionDue(const platform::LocalTime& lastDecision, std::int64_t secondsSince) {
  // A zero year or day marks that no decision has been recorded yet; the run is then due whatever
  // secondsSince holds.
  if (lastDecision.year == 0 || lastDecision.day == 0) return true;
  return secondsSince >= kIdleDecisionSpacing.count();
}

std::string IdleNoticeText(IdleAction action, const platform::LocalTime& now, std::int32_t minutes) {
  // Any action other than hibernate and stand-by reads "Shutdown". A stand-by notice at 09:05:07
  // with 5 minutes says "09:05:07, System will StandBy in 5 minutes".
  const char* verb = action == IdleAction::kHibernate ? "Hibernate" : action == IdleAction::kStandby ? "StandBy" : "Shutdown";
  return platform::FormatC("Current Time is : %02d:%02d:%02d, System will %s in %d minutes,\nPress OK to Cancel.|",
                           now.hour, now.minute, now.second, verb, minutes);
}

void processmain(std::int64_t minutes, const std::optional<ReplyTo>& replyTo) {
  if (minutes < 1) return;
  // Held for the whole run, including its waits, so a second caller blocks until the first is
  // done. The mutex is not recursive: nothing called from Decide may come back through processmain
  // on the same thread.
  std::lock_guard lock(ProcessMainMutex());
  Guarded("#114\tCode:%s", [&] { Decide(minutes, replyTo); });
}

void SetIdleDecider(IdleDecider* decider) { HandedInDecider() = decider; }

void DecideIdle(std::int64_t minutes, const std::optional<ReplyTo>& replyTo) {
  // A handed-in decider gets the minutes unfiltered; the test for less than 1 and the lock belong
  // to processmain.
  if (IdleDecider* decider = HandedInDecider().load())
    decider->Decide(minutes, replyTo);
  else
    processmain(minutes, replyTo);
}

}  // namespace zlv
