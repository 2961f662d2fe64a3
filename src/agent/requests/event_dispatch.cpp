#include "agent/requests/event_dispatch.h"

#include <algorithm>
#include <iterator>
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

// Adds `name` to a name list and its file when it is new and the list has room.
void ListName(LiveRecord<NameList>& live, int kind, std::u16string_view name) {
  const auto list = live.Copy();
  if (ListHolds(*list, name) || list->NameCount >= static_cast<std::int32_t>(kNameSlots)) return;
  if (!AppendNameToFile(*list, kind, name)) return;
  auto fresh = std::make_unique<NameList>();
  xmlPowerschOrAppparse(kind, *fresh);
  live.Replace(std::move(fresh));
}

// ---------------------------------------------------------------------------
// The work of each code

// Reports the event `name` to the enterprise console or the monitoring
// server; the result is not looked at.
void ReportEvent(std::u16string_view name, std::string_view eventText) {
  SendEventToMonitoring(name, *LiveProxySettings().Copy(), eventText);
}

// The report, then the restart marker in the slot, unless a code came in
// meanwhile. Nothing in the agent posts kRestart.
void ReportRestart(std::u16string_view name, std::string_view eventText) {
  ReportEvent(name, eventText);
  if (TheEventSlot().Get().EventCode == AgentEventCode::kNone) TheEventSlot().SetCode(AgentEventCode::kRestartMarker);
}

// The working brightness of the new active scheme, then its screen saver.
void ApplyBrightnessAndScreensaver(std::u16string_view, std::string_view) {
  SendToUser(BrightnessCommand, kSendToConsoleUser);
  screensaver(*Settings().ActiveScheme.Copy());
}

// The registry-editing command the change asks for, then the device control.
void ApplyDeviceSettings(std::u16string_view, std::string_view) {
  const auto previous = TheDeviceSettings().Previous();
  const auto current = TheDeviceSettings().Current();
  if (const auto command = RegistryToolsCommand(previous->RegistryEdit.view(), current->RegistryEdit.view()))
    SendToUser(*command, kSendToConsoleUser);
  if (const auto& run = TheDeviceSettingsHooks().RunDeviceControl)
    run();
  else
    TheDeviceSettings().TakeChange();  // no device control: the change is consumed, nothing switched
}

// Nothing in the agent posts kSchemePull or kSchedulerPull: the pulls run
// only should one ever come.
void PullScheme(std::u16string_view, std::string_view) { RunSchemePull(); }

void UploadAgentLogs(std::u16string_view, std::string_view) {
  const auto consoleHost = LiveHostsettings().Copy()->ConsoleHost;
  if (SendAgentLogsToConsole(consoleHost.view(), CurrentHost().HostName.view()) == 0)
    LogError("Log file uploading failed");
}

void PullScheduler(std::u16string_view, std::string_view) { RunSchedulerPull(); }

// Each code, the event name it reports (empty for codes with work of their
// own) and its work. Codes missing here are dropped. Of these only kStandBy,
// kSystemUp, kHibernate, kShutdown, kSchemeApplied, kDeviceSettingsChanged and
// kLogUpload have posters in the agent (agent_events.h marks the others).
struct EventEntry {
  AgentEventCode code;
  std::u16string_view name;
  void (*work)(std::u16string_view name, std::string_view eventText);
};

constexpr EventEntry kEventTable[] = {
    {AgentEventCode::kResumed, u"Resumed", ReportEvent},
    {AgentEventCode::kServiceStopped, u"ServiceStopped", ReportEvent},
    {AgentEventCode::kPaused, u"ZelvanePaused", ReportEvent},
    {AgentEventCode::kStandBy, u"StandBy", ReportEvent},
    {AgentEventCode::kSystemUp, u"SystemUp", ReportEvent},
    {AgentEventCode::kServiceStarted, u"ServiceStarted", ReportEvent},
    {AgentEventCode::kHibernate, u"Hibernate", ReportEvent},
    {AgentEventCode::kShutdown, u"Shutdown", ReportEvent},
    {AgentEventCode::kLogin, u"Login", ReportEvent},
    {AgentEventCode::kLogoff, u"Logoff", ReportEvent},
    {AgentEventCode::kPauseEnded, u"ZelvaneResumed", ReportEvent},
    {AgentEventCode::kRestart, u"Restart", ReportRestart},
    {AgentEventCode::kIpChanged, u"IpChanged", ReportEvent},
    {AgentEventCode::kSchemeApplied, {}, ApplyBrightnessAndScreensaver},
    {AgentEventCode::kPowerSchemeChanged, u"PowerSchemeChanged", ReportEvent},
    {AgentEventCode::kDeviceSettingsChanged, {}, ApplyDeviceSettings},
    {AgentEventCode::kSchemePull, {}, PullScheme},
    {AgentEventCode::kNodeActive, u"NodeActive", ReportEvent},
    {AgentEventCode::kResumedFromStandby, u"ResumedFromStandby", ReportEvent},
    {AgentEventCode::kLogUpload, {}, UploadAgentLogs},
    {AgentEventCode::kSchedulerPull, {}, PullScheduler},
};

}  // namespace

std::optional<int> RegistryToolsCommand(std::u16string_view previous, std::u16string_view current) {
  if (platform::EqualsNoCase(previous, current)) return std::nullopt;
  if (platform::EqualsNoCase(current, u"NO")) return EnableRegistryToolsCommand;
  if (platform::EqualsNoCase(current, u"YES")) return DisableRegistryToolsCommand;
  return std::nullopt;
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
  SetRequestedSchemeName(u"");
  ResetPendingReports();
}

void HandleEventCode(AgentEventCode code, std::string_view eventText) {
  const auto entry = std::find_if(std::begin(kEventTable), std::end(kEventTable),
                                  [code](const EventEntry& e) { return e.code == code; });
  if (entry != std::end(kEventTable)) entry->work(entry->name, eventText);
}

void DispatchOnce() {
  Events().EventCodeEvent.Reset();
  const EventSlot::Value taken = TheEventSlot().Take();
  HandleEventCode(taken.EventCode, taken.EventText);
  // A device change whose code a later code replaced is still applied.
  if (taken.EventCode != AgentEventCode::kDeviceSettingsChanged && TheDeviceSettings().ChangePending())
    HandleEventCode(AgentEventCode::kDeviceSettingsChanged, {});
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
  // changes; a scheme that cannot be recorded is not applied. kSchemeApplied
  // follows for the working brightness and the screen saver.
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
  ReplaceJobs(*jobs);
}

}  // namespace zlv
