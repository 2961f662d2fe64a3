#include "agent/schedule/scheduler_actions.h"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/agent_log.h"
#include "agent/base/audit_file.h"
#include "agent/base/core_state.h"
#include "agent/base/day_files.h"
#include "agent/base/machine_power.h"
#include "agent/base/power_state.h"
#include "agent/base/program_launch.h"
#include "agent/machine/system_info.h"
#include "agent/power/activity_guards.h"
#include "agent/power/console_server.h"
#include "agent/power/power_actions.h"
#include "agent/power/power_gate.h"
#include "agent/power/power_hooks.h"
#include "agent/power/scheme_change.h"
#include "agent/power/session_sender.h"
#include "agent/power/suspend_support.h"
#include "agent/power/link/user_link.h"
#include "agent/schedule/scheduler_jobs.h"
#include "agent/schedule/scheduler_tasks.h"
#include "agent/settings/settings_records.h"
#include "common/log.h"
#include "common/name_validator.h"
#include "platform/text.h"

namespace zlv {
namespace {

constexpr const char* kCatch = "#18\tCode:%s";

enum class PowerOff { kHibernate, kStandby, kShutdown, kRestart };

struct PowerOffWords {
  std::u16string_view name;
  const char* sensorLine;               // the hold-back line of an application rule
  platform::WideField<256> AppRule::*rule;  // the rule's entry for this action; none for a restart
  const char* transferLine;
  const char* refusalLine;
  int command;
};

const PowerOffWords kWords[] = {
    {u"Hibernate", "InfoS:HibernateDisabled due to Sensor : %s", &AppRule::Hibernate,
     "Scheduler: %s, Hibernation failed", "Scheduler: %s, Hibernation failed", HibernateCommand},
    {u"Standby", "InfoS:StandbyDisabled due to Sensor : %s", &AppRule::Standby, "Scheduler: %s, Standby failed",
     "Scheduler: %s, StandBy failed", StandbyCommand},
    {u"Shutdown", "InfoS:ShutdownDisabled due to Sensor : %s", &AppRule::Shutdown, "Scheduler: %s, Shutdown failed",
     "Scheduler: %s, Shutdown failed", ShutdownCommand},
    {u"Restart", nullptr, nullptr, "Scheduler: %s Restart failed", "Scheduler: %s, Restart failed", RestartCommand},
};

std::string U8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

// The active policy with the running flags of its applications.
std::unique_ptr<Appctrlsettings> ScannedPolicy() {
  auto policy = Settings().ActivePolicy.Copy();
  policy->AppRunning.fill(0);
  const auto count = static_cast<std::size_t>(std::clamp<std::int32_t>(policy->AppCount, 0, kMaxApps));
  std::vector<std::u16string_view> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) names.push_back(policy->Apps[i].Application_Name.view());
  Checkingwhichprocessrunning(kScanPolicyApplications, names, std::span<std::int32_t>(policy->AppRunning.data(), count));
  return policy;
}

// The suspend of a hibernate or stand-by: 1 done, 0 failed.
int Suspend(bool hibernate) {
  platform::Clock& clock = AgentClock();
  const std::int64_t before = platform::ToFileTime(clock.Now());
  const PowerCallResult suspend = SuspendMachine(hibernate, false, false);
  int result = 0;
  if (suspend.ok) {
    result = 1;
  } else {
    // The session program asks the system itself; once it has acknowledged,
    // the suspend counts as done, so it is not asked again every minute.
    const int acknowledged =
        SendToUser(hibernate ? SessionHibernateCommand : SessionStandbyCommand, kSendToConsoleUser).result;
    LogError("ErrorN0:225\tCode:%d", static_cast<int>(suspend.error));
    clock.Sleep(kSessionSuspendWait);
    result = acknowledged != 0 ? 1 : 0;
  }
  const std::int64_t elapsed = platform::ToFileTime(clock.Now()) - before;
  if (elapsed > 0 && elapsed < kShortestSuspend.count() * platform::kFileTimePerSecond) {
    const char* text = hibernate ? "Hibrnate Failure:Check your hardware" : "StandBy Failure:Check your hardware";
    TheEventSlot().SetText(text);
    WriteLogLine(text, kLogError);
    SendToUser(ResetIdleCommand, kSendToConsoleUser);
  }
  // A failed or instant suspend brings no "Resume" word: the machine is
  // awake and the request server must take connections again.
  ThePowerControlState().SystemAwake = 1;
  SetConsoleServerEnabled(true);
  return result;
}

void CloseSuspendType(PowerOff kind) {
  TheCoreState().EventsFrozen = 0;
  const int level = kind == PowerOff::kHibernate ? kPowerStateHibernate : kPowerStateStandby;
  if (ThePowerControlState().PowerState == level) settime(kSettimePowerLevelEnd);
}

// The lines of the idle record before a shutdown or restart.
void RecordPowerOffInEvents() {
  settime(kSettimePowerLevelEnd);
  EndIdlePhase();
}

int PowerOffOfKind(PowerOff kind, const PowerOffWords& words, std::u16string_view appsensor,
                   const Appctrlsettings& policy) {
  // Whether this machine can do it at all.
  if (kind == PowerOff::kHibernate) {
    if (!MachineHasHibernationFile()) {
      WriteLogLine("Scheduler:Hibernation Not Support by System", kLogError);
      PostEventCode(AgentEventCode::kHibernate, "Hibernation Not Support by System");
      return 1;
    }
    int room = 0;
    Checksufficentspace(room);
    if (room == 0) {
      WriteLogLine("Scheduler:InsufficientSpace for Hibernation", kLogError);
      PostEventCode(AgentEventCode::kHibernate, "InsufficientSpace for Hibernation");
      return 1;
    }
  } else if (kind == PowerOff::kStandby && !MachineCanStandBy()) {
    WriteLogLine("Scheduler:Standby Not Support by System", kLogError);
    PostEventCode(AgentEventCode::kStandBy, "StandBy Not Support by System");
    return 1;
  }
  if (kind == PowerOff::kRestart) WriteAuditEntry(words.name, 1);

  // An application of the policy that holds this action back.
  if (words.rule != nullptr && platform::EqualsNoCase(appsensor, u"Yes")) {
    const auto count = static_cast<std::size_t>(std::clamp<std::int32_t>(policy.AppCount, 0, kMaxApps));
    for (std::size_t i = 0; i < count; ++i) {
      const AppRule& app = policy.Apps[i];
      if (policy.AppRunning[i] == 1 && platform::EqualsNoCase(app.Rule_Status.view(), u"Enabled") &&
          platform::EqualsNoCase((app.*words.rule).view(), u"NO")) {
        LogInfo(words.sensorLine, U8(app.Application_Name.view()).c_str());
        return 0;
      }
    }
  }

  // A copy or download in progress.
  platform::WideField<255> reason;
  if (CheckDiskNetworkActivity(reason, kTransferCheckPaced) != 1) {
    LogError(words.transferLine, U8(reason.view()).c_str());
    return 0;
  }

  // The user's answer.
  const SendOutcome answer = SendToUser(words.command, kSendToConsoleUser, {.checkActivities = 1, .adminNotice = 0});
  if (answer.refused) {
    if (answer.RefusedWithReason()) LogError(words.refusalLine, answer.refusal.c_str());
    return 0;
  }

  switch (kind) {
    case PowerOff::kHibernate:
      BeforeHibernateAndStandByEventSetting(kRequestedHibernate, 0);
      WriteLogLine("System goes to Hibernate by Scheduler Action", kLogInfo);
      return Suspend(true);
    case PowerOff::kStandby:
      BeforeHibernateAndStandByEventSetting(kRequestedStandby, 0);
      WriteLogLine("System goes to Standby by Scheduler Action", kLogInfo);
      return Suspend(false);
    case PowerOff::kShutdown:
      RecordPowerOffInEvents();
      WriteLogLine("System goes to Shutdown by Scheduler Action", kLogInfo);
      shutdownsys(kShutdownMachine, kShutdownByIdlePolicy);
      return 1;
    case PowerOff::kRestart:
      RecordPowerOffInEvents();
      WriteLogLine("System goes to Restart by Scheduler Action", kLogInfo);
      shutdownsys(kRestartMachine, kShutdownByIdlePolicy);
      return 1;
  }
  return 0;
}

}  // namespace

int ChangePowerSchemeByScheduler(std::u16string_view name) {
  return Guarded(kCatch, 0, [&] {
    if (IsActiveSchemeName(name)) {
      LogInfo("Power Scheme is Already Applied : %s", U8(name).c_str());
      return 1;
    }
    // Read aside: a scheme that does not read, or cannot be recorded as the
    // active one, leaves the active one in force and is taken again at the
    // next pass.
    auto scheme = Settings().ActiveScheme.Copy();
    std::u16string status;
    const bool read = IsAcceptedSettingsName(name, NameUse::kRead) &&
                      xmlparsesettings(u"", status, *scheme, kModeFile, name, ConsoleRequest{}) == ReadOutcome::kRead;
    // The working brightness and the screen saver go out on this thread once
    // the scheme is recorded and the lock is let go.
    if (!read || MakeSchemeActive(*scheme, SchemeRecording::kAlways, SchemeCommands::kSendNow) ==
                     SchemeChangeOutcome::kNotRecorded) {
      LogError("Power Scheme Applied failed by Scheduler : %s", U8(name).c_str());
      return 0;
    }
    std::u16string audit(name);
    audit += u':';
    audit += scheme->PowerScheme.view();
    WriteAuditEntry(audit, 1);
    LogInfo("Power Scheme Changed by Scheduler : %s", U8(name).c_str());
    return 1;
  });
}

int PowerOffActionByScheduler(std::u16string_view type, std::u16string_view appsensor) {
  return Guarded(kCatch, 0, [&] {
    // Held from the checks to the clean-up after the resume. A pass that had
    // to wait for another suspend or shutdown tries again at the next pass,
    // on a machine that has just resumed.
    const PowerTransition transition;
    if (transition.waited()) return 0;
    TheEventSlot().SetText("");
    const auto policy = ScannedPolicy();
    for (std::size_t i = 0; i < std::size(kWords); ++i) {
      if (!platform::EqualsNoCase(type, kWords[i].name)) continue;
      const auto kind = static_cast<PowerOff>(i);
      const int result = PowerOffOfKind(kind, kWords[i], appsensor, *policy);
      if (kind == PowerOff::kHibernate || kind == PowerOff::kStandby) CloseSuspendType(kind);
      return result;
    }
    return 0;
  });
}

void SchedulerPowerOnFunction(const SchedulerSettings& jobs) {
  Guarded(kCatch, [&] {
    const bool v2 = UsesTaskScheduler2(TheFrameState().OsVersion.majorVersion);
    const platform::LocalTime today = AgentClock().Now();
    for (std::size_t j = 0; j < JobsInRecord(jobs); ++j) {
      if (!JobHasPowerOnTask(jobs, j)) continue;
      const int n = static_cast<int>(j) + 1;
      const std::u16string_view name = jobs.Name[j].view();
      int result = 0;
      if (IsPlainFileName(name)) {
        result = v2 ? AddPowerOntoTaskSchedulerForVista(jobs, j, name,
                                                        platform::Utf8ToUtf16(platform::FormatC(kPowerOnTriggerIdFormat, n)),
                                                        today)
                    : AddPowerOntoTaskScheduler(jobs, j, name, today);
      }
      if (result != 0)
        LogInfo("Create PowerOnTask of ZelvaneSchedulerTask_%d Successfully.", n);
      else
        LogError("Failed Create PowerOnTask of ZelvaneSchedulerTask_%d", n);
    }
  });
}

}  // namespace zlv
