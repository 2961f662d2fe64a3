#include "agent/requests/event_dispatch.h"

#include <memory>
#include <mutex>

#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/audit_file.h"
#include "agent/machine/machine_identity.h"
#include "agent/power/link_wire.h"
#include "agent/power/power_settings.h"
#include "agent/power/scheme_change.h"
#include "agent/power/session_sender.h"
#include "agent/reports/console_pulls.h"
#include "agent/reports/event_reports.h"
#include "agent/reports/log_upload.h"
#include "agent/requests/proxy_requests.h"
#include "agent/settings/active_scheme.h"
#include "agent/settings/device_settings.h"
#include "agent/settings/name_lists.h"
#include "agent/settings/policy_files.h"
#include "agent/settings/scheduler_file.h"
#include "agent/settings/scheme_files.h"
#include "agent/settings/settings_records.h"
#include "common/host_settings.h"
#include "common/log.h"
#include "common/name_validator.h"
#include "common/settings_file.h"
#include "platform/text.h"

namespace zlv {
namespace {

constexpr const char* kSchemePullFailed = "Power Scheme Pulling Failed from Server.";

std::mutex g_requestedMutex;
platform::WideField<256> g_requestedScheme;

void RunDevices(const DispatchRoutines& routines) {
  const auto previous = TheDeviceSettings().Previous();
  const auto current = TheDeviceSettings().Current();
  if (const auto command = RegistryToolsCommand(previous->RegistryEdit.view(), current->RegistryEdit.view());
      command && routines.SendToUser)
    routines.SendToUser(*command, kSendToConsoleUser);
  if (routines.RunDeviceControl) routines.RunDeviceControl();
}

// Adds `name` to a name list and its file when it is new and the list has room.
void ListName(LiveRecord<NameList>& live, int kind, std::u16string_view name) {
  const auto list = live.Copy();
  if (ListHolds(*list, name) || list->NameCount >= static_cast<std::int32_t>(kNameSlots)) return;
  if (!AppendNameToFile(*list, kind, name)) return;
  auto fresh = std::make_unique<NameList>();
  xmlPowerschOrAppparse(kind, *fresh);
  live.Replace(std::move(fresh));
}

}  // namespace

DispatchAction ActionForCode(int code) {
  switch (code) {
    case 1:
      return {DispatchWork::kReport, u"Resumed"};
    case 2:
      return {DispatchWork::kReport, u"ServiceStopped"};
    case 3:
      return {DispatchWork::kReport, u"ZelvanePaused"};
    case 4:
      return {DispatchWork::kReport, u"StandBy"};
    case 5:
      return {DispatchWork::kReport, u"SystemUp"};
    case 6:
      return {DispatchWork::kReport, u"ServiceStarted"};
    case 7:
      return {DispatchWork::kReport, u"Hibernate"};
    case 8:
      return {DispatchWork::kReport, u"Shutdown"};
    case 9:
      return {DispatchWork::kReport, u"Login"};
    case 10:
      return {DispatchWork::kReport, u"Logoff"};
    case 11:
      return {DispatchWork::kReport, u"ZelvaneResumed"};
    case kEventRestart:
      return {DispatchWork::kReport, u"Restart"};
    case 14:
      return {DispatchWork::kReport, u"IpChanged"};
    case kEventBrightness:
      return {DispatchWork::kBrightness, {}};
    case 17:
      return {DispatchWork::kReport, u"PowerSchemeChanged"};
    case kEventDevices:
      return {DispatchWork::kDevices, {}};
    case kEventSchemePull:
      return {DispatchWork::kSchemePull, {}};
    case 20:
      return {DispatchWork::kReport, u"NodeActive"};
    case 21:
      return {DispatchWork::kReport, u"ResumedFromStandby"};
    case kEventLogUpload:
      return {DispatchWork::kLogUpload, {}};
    case kEventSchedulerPull:
      return {DispatchWork::kSchedulerPull, {}};
    default:
      return {};
  }
}

std::optional<int> RegistryToolsCommand(std::u16string_view previous, std::u16string_view current) {
  if (platform::EqualsNoCase(previous, current)) return std::nullopt;
  if (platform::EqualsNoCase(current, u"NO")) return EnableRegistryToolsCommand;
  if (platform::EqualsNoCase(current, u"YES")) return DisableRegistryToolsCommand;
  return std::nullopt;
}

DispatchRoutines& TheDispatchRoutines() {
  static DispatchRoutines routines = RealDispatchRoutines();
  return routines;
}

DispatchRoutines RealDispatchRoutines() {
  DispatchRoutines r;
  r.Report = [](std::u16string_view event, std::string_view text) {
    SendEventToMonitoring(event, *LiveProxySettings().Copy(), text);
  };
  r.SendToUser = [](int command, int mode) { return SendToUser(command, mode); };
  // After the brightness command: the screen saver as the active scheme says.
  r.Screensaver = [] { screensaver(*Settings().ActiveScheme.Copy()); };
  r.RunDeviceControl = [] {
    if (const auto& run = TheDeviceSettingsHooks().RunDeviceControl)
      run();
    else
      TheDeviceSettings().TakeChange();  // no device control: the change is consumed, nothing switched
  };
  r.SendAgentLogs = [] {
    const auto consoleHost = LiveHostsettings().Copy()->ConsoleHost;
    return SendAgentLogsToConsole(consoleHost.view(), CurrentHost().HostName.view());
  };
  r.PullScheme = RunSchemePull;
  r.PullScheduler = RunSchedulerPull;
  return r;
}

platform::WideField<256> RequestedSchemeName() {
  std::lock_guard lock(g_requestedMutex);
  return g_requestedScheme;
}

void SetRequestedSchemeName(std::u16string_view name) {
  std::lock_guard lock(g_requestedMutex);
  g_requestedScheme = name;
}

void ResetEventDispatch() {
  TheDispatchRoutines() = RealDispatchRoutines();
  SetRequestedSchemeName(u"");
  ResetPendingReports();
}

void HandleEventCode(int code, std::string_view eventText) {
  const DispatchRoutines& r = TheDispatchRoutines();
  const DispatchAction action = ActionForCode(code);
  switch (action.work) {
    case DispatchWork::kDrop:
      return;
    case DispatchWork::kReport:
      if (r.Report) r.Report(action.event, eventText);
      // Nothing posts code 12 today; should a code come in meanwhile, it is kept.
      if (code == kEventRestart && TheEventSlot().Get().EventCode == 0) TheEventSlot().SetCode(kRestartMarker);
      return;
    case DispatchWork::kBrightness:
      if (r.SendToUser) r.SendToUser(BrightnessCommand, kSendToConsoleUser);
      if (r.Screensaver) r.Screensaver();
      return;
    case DispatchWork::kDevices:
      RunDevices(r);
      return;
    case DispatchWork::kSchemePull:
      if (r.PullScheme) r.PullScheme();
      return;
    case DispatchWork::kLogUpload:
      if (!r.SendAgentLogs || r.SendAgentLogs() == 0) LogError("Log file uploading failed");
      return;
    case DispatchWork::kSchedulerPull:
      if (r.PullScheduler) r.PullScheduler();
      return;
  }
}

void DispatchOnce() {
  Events().EventCodeEvent.Reset();
  const EventSlot::Value taken = TheEventSlot().Take();
  HandleEventCode(taken.EventCode, taken.EventText);
  // A device change whose code a later code replaced is still applied.
  if (taken.EventCode != kEventDevices && TheDeviceSettings().ChangePending()) HandleEventCode(kEventDevices, {});
}

void Eventsendingthread() {
  TraceScope trace("Eventsendingthread", TraceScope::Style::kSpacedColon);
  WriteLogLine("InfoS:Event", kLogInfo);
  const bool ended = Guarded("#18\tCode:%s", false, [] {
    AgentEvents& events = Events();
    for (;;) {
      // A stop sets EventCodeEvent before StopEvent: the code in the slot is
      // handled, then the thread ends.
      platform::WaitAny({&events.EventCodeEvent, &events.StopEvent}, platform::kInfinite);
      if (events.EventCodeEvent.IsSet()) {
        DispatchOnce();
        continue;
      }
      if (events.StopEvent.IsSet()) return true;
    }
  });
  if (ended) WriteLogLine("InfoSs:Event", kLogInfo);
}

void RunSchemePull() {
  const ConsoleRequest request{};
  const platform::WideField<256> requested = RequestedSchemeName();
  PulledScheme documents;
  if (SendEventToGetPowerSchemeDetails(requested.view(), *LiveProxySettings().Copy(), documents) == 0) {
    // The live scheme stays the active one.
    LogError("%s", kSchemePullFailed);
    return;
  }
  auto scheme = std::make_unique<Powersettings>();
  std::u16string reply;
  // A name from a server becomes a file name: it must pass the name check.
  if (xmlparsesettings(documents.scheme, reply, *scheme, kModeRequest, u"", request) != ReadOutcome::kRead ||
      !SchemeComplete(*scheme) || !IsAcceptedSettingsName(scheme->PowerScheme.view(), NameUse::kWrite)) {
    LogError("%s", kSchemePullFailed);
    return;
  }
  const std::u16string name(scheme->PowerScheme.view());
  // The file first, then the list: a crash in between leaves a file that no
  // list names, never a listed name without its file.
  std::u16string unused;
  if (!CreatePowerSchemeXml(*scheme, kModeFile, unused, request)) {
    LogError("%s", kSchemePullFailed);
    return;
  }
  ListName(Settings().PowerSchemeNames, kSchemeNames, name);

  auto policy = std::make_unique<Appctrlsettings>();
  const bool policyRead =
      xmlappparse(documents.policy, reply, *policy, kModeRequest, *scheme, request) == ReadOutcome::kRead &&
      IsAcceptedSettingsName(policy->PolicyName.view(), NameUse::kWrite);
  if (!policyRead) {
    scheme->Appsensorname = u"(None)";
    *policy = Appctrlsettings{};
    xmlappparse(u"", reply, *policy, kModeFile, *scheme, request);
  } else if (!platform::EqualsNoCase(scheme->Appsensorname.view(), u"none") &&
             !platform::EqualsNoCase(scheme->Appsensorname.view(), u"(None)")) {
    if (CreateAppsettings(*policy, kModeFile, unused, request))
      ListName(Settings().ASPolicyNames, kPolicyNames, policy->PolicyName.view());
  }

  // The active-scheme file, the name and its audit line only when the name
  // changes; a scheme that cannot be recorded is not applied. Code 16 follows
  // for the working brightness and the screen saver.
  const auto audit = [&] { WriteAuditEntry(u"ApplyPowerScheme:" + name, 1); };
  if (MakeSchemeActive(*scheme, SchemeRecording::kWhenNameChanges, SchemeCommands::kPostToDispatch, std::move(policy),
                       audit) == SchemeChangeOutcome::kNotRecorded)
    LogError("%s", kSchemePullFailed);
}

void RunSchedulerPull() {
  const ConsoleRequest request{};
  std::u16string document;
  if (SendEventToGetSchedulerDetails(*LiveProxySettings().Copy(), document) == 0) return;
  auto jobs = std::make_unique<SchedulerSettings>();
  std::u16string reply;
  if (XMLSchedulerParse(document, reply, *jobs, kModeRequest, request) != ReadOutcome::kRead) {
    LoadSchedulerSettings();
    return;
  }
  const SettingsHooks& hooks = TheSettingsHooks();
  const auto current = Settings().Jobs.Copy();
  if (current->JobCount > 0 && hooks.DeleteJobTasks) hooks.DeleteJobTasks(*current);
  std::u16string unused;
  CreateSchedulerSettings(*jobs, kModeFile, unused, request);
  const std::int32_t count = LoadSchedulerSettings();
  if (hooks.StartOrWakeScheduler) hooks.StartOrWakeScheduler(count > 0);
}

}  // namespace zlv
