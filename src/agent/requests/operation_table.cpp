#include "agent/requests/operation_table.h"

#include "agent/base/agent_log.h"
#include "agent/base/audit_file.h"
#include "agent/base/day_files.h"
#include "agent/base/logout_thread.h"
#include "agent/base/power_state.h"
#include "agent/base/status_replies.h"
#include "agent/requests/battery_reply.h"
#include "agent/requests/connection_lines.h"
#include "agent/requests/device_requests.h"
#include "agent/requests/events_reply.h"
#include "agent/requests/info_requests.h"
#include "agent/requests/inventory_requests.h"
#include "agent/requests/maintenance_requests.h"
#include "agent/requests/perfmon_requests.h"
#include "agent/requests/power_cal_requests.h"
#include "agent/requests/power_requests.h"
#include "agent/requests/proxy_requests.h"
#include "agent/requests/reply_send.h"
#include "agent/requests/request_server_state.h"
#include "agent/requests/served_peers.h"
#include "agent/requests/settings_requests.h"
#include "agent/requests/snooze_requests.h"
#include "agent/settings/device_settings.h"
#include "agent/settings/perfmon_settings.h"
#include "agent/settings/settings_records.h"
#include "agent/settings/snooze_settings.h"
#include "common/log.h"
#include "common/request_frame.h"
#include "common/xmlutils.h"
#include "platform/text.h"

namespace zlv {
namespace {

// The settings flows of the agent core take the request and its text.
template <std::u16string (*Flow)(const ConsoleRequest&, std::u16string_view)>
std::u16string FlowOf(OperationCall& call) {
  return Flow(call.request, call.requestXml);
}

// A policy record without a name or without an application is answered as
// read but not stored, and a create that stores nothing writes no audit line.
std::u16string CreatePolicyAudited(OperationCall& call) {
  bool stored = false;
  std::u16string reply = HandleCreatePolicy(call.request, call.requestXml, stored);
  call.storedNothing = !stored;
  return reply;
}

// The table's right lets the machine's users change the jobs; a job that
// names programs makes the agent start them, so it needs root or an
// administrator (checked by the handler only for such jobs).
std::u16string ApplySchedulerSettingsChecked(OperationCall& call) {
  return HandleApplySchedulerSettings(
      call.request, call.requestXml, [&] { return PeerHasRight(call.peer, Right::kAdministrator); },
      call.refused);
}

// Index order is the protocol: a name's place is its index.
const std::array<OperationEntry, kOperationCount> kTable = {{
    {"GetSystemDetails", HandleGetSystemDetails, AuditRule::kOperation, Right::kAnyLocal},
    {"GetCurrentpowersettings", FlowOf<HandleGetCurrentpowersettings>, AuditRule::kWithActiveScheme, Right::kAnyLocal},
    {"Hibernate", HandleHibernate, AuditRule::kByOperation, Right::kMachineUser},
    {"Standby", HandleStandby, AuditRule::kByOperation, Right::kMachineUser},
    {"Shutdown", HandleShutdown, AuditRule::kByOperation, Right::kMachineUser},
    {"GetPowerSchemes", FlowOf<HandleGetPowerSchemes>, AuditRule::kOperation, Right::kAnyLocal},
    {"QueryPowerScheme", FlowOf<HandleQueryPowerScheme>, AuditRule::kWithParameterOnSuccess, Right::kAnyLocal},
    {"Logoff", HandleLogoff, AuditRule::kByOperation, Right::kMachineUser},
    {"GetBatteryInfo", FlowOf<HandleGetBatteryInfo>, AuditRule::kOperation, Right::kAnyLocal},
    {"GetCurrentApplicationControl", FlowOf<HandleGetCurrentApplicationControl>, AuditRule::kOperation,
     Right::kAnyLocal},
    {"GetPolicies", FlowOf<HandleGetPolicies>, AuditRule::kOperation, Right::kAnyLocal},
    {"GetSystemstatus", HandleGetSystemstatus, AuditRule::kOperation, Right::kAnyLocal},
    {"GetCurrenthostsettings", FlowOf<HandleGetCurrenthostsettings>, AuditRule::kOperation, Right::kAnyLocal},
    {"ReStart", HandleReStart, AuditRule::kByOperation, Right::kMachineUser},
    {"GetZLVEvents", FlowOf<HandleGetZLVEvents>, AuditRule::kOperation, Right::kAnyLocal},
    {"PauseStatus", HandlePauseStatus, AuditRule::kOperation, Right::kAnyLocal},
    {"LockScreen", HandleLockScreen, AuditRule::kOperation, Right::kMachineUser},
    {"GetCurrentProxySettings", FlowOf<HandleGetCurrentProxySettings>, AuditRule::kOperation, Right::kAnyLocal},
    {"ApplyProxySettings", FlowOf<HandleApplyProxySettings>, AuditRule::kOperation, Right::kMachineUser},
    {"GetInstalledApplications", HandleGetInstalledApplicationsFirst, AuditRule::kOperation, Right::kMachineUser},
    {"ApplyPowerConsumptionData", FlowOf<HandleApplyPowerConsumptionData>, AuditRule::kOperation, Right::kMachineUser},
    {"GetAutoPowerConsumptionData", FlowOf<HandleGetAutoPowerConsumptionData>, AuditRule::kOperation, Right::kAnyLocal},
    {"GetManualPowerConsumptionData", FlowOf<HandleGetManualPowerConsumptionData>, AuditRule::kOperation,
     Right::kAnyLocal},
    {"GetCurrentPowerConsumptionData", FlowOf<HandleGetCurrentPowerConsumptionData>, AuditRule::kOperation,
     Right::kAnyLocal},
    {"GetDiscoveryinfo", HandleGetDiscoveryinfo, AuditRule::kOperation, Right::kAnyLocal},
    {"GetZelvaneSavingsTillDate", HandleGetZelvaneSavingsTillDate, AuditRule::kOperation, Right::kAnyLocal},
    {"GetCurrentDeviceSettings", FlowOf<HandleGetCurrentDeviceSettings>, AuditRule::kOperation, Right::kAnyLocal},
    {"ConnectedPrinters", FlowOf<HandleConnectedPrinters>, AuditRule::kOperation, Right::kAnyLocal},
    {"GetPatchDetails", HandleGetPatchDetails, AuditRule::kOperation, Right::kAnyLocal},
    {"QueryPolicy", FlowOf<HandleQueryPolicy>, AuditRule::kWithParameterOnSuccess, Right::kAnyLocal},
    {"GetCurrentSchedulerSettings", FlowOf<HandleGetCurrentSchedulerSettings>, AuditRule::kOperation, Right::kAnyLocal},
    {"GetNodeIDInfo", HandleGetNodeIDInfo, AuditRule::kOperation, Right::kAnyLocal},
    {"GetPerfmonSettings", FlowOf<HandleGetPerfmonSettings>, AuditRule::kOperation, Right::kAnyLocal},
    {"GetSnoozeSettings", FlowOf<HandleGetSnoozeSettings>, AuditRule::kOperation, Right::kAnyLocal},
    {"FetchAgentLogs", HandleFetchAgentLogs, AuditRule::kOperation, Right::kMachineUser},
    {"ApplyPowerScheme", FlowOf<HandleApplyPowerScheme>, AuditRule::kWithAppliedScheme, Right::kMachineUser},
    {"ApplyPowerSettings", FlowOf<HandleApplyPowerSettings>, AuditRule::kWithDetailsNameOnSuccess, Right::kMachineUser},
    {"CreateScheme", FlowOf<HandleCreateScheme>, AuditRule::kWithDetailsNameOnSuccess, Right::kMachineUser},
    {"ApplyHostSettings", FlowOf<HandleApplyHostSettings>, AuditRule::kOperation, Right::kAdministrator},
    {"Pause", HandlePause, AuditRule::kOperation, Right::kMachineUser},
    {"Resume", HandleResume, AuditRule::kOperation, Right::kMachineUser},
    {"DeleteScheme", FlowOf<HandleDeleteScheme>, AuditRule::kWithParameterOnSuccess, Right::kMachineUser},
    {"SetPolicySettings", FlowOf<HandleSetPolicySettings>, AuditRule::kOperation, Right::kMachineUser},
    {"CreatePolicy", CreatePolicyAudited, AuditRule::kWithDetailsNameOnSuccess, Right::kMachineUser},
    {"DeletePolicy", FlowOf<HandleDeletePolicy>, AuditRule::kWithParameterOnSuccess, Right::kMachineUser},
    {"CheckForUpdates", HandleCheckForUpdates, AuditRule::kByOperation, Right::kAdministrator},
    {"ApplyDeviceSettings", FlowOf<HandleApplyDeviceSettings>, AuditRule::kOperation, Right::kMachineUser},
    {"ApplySchedulerSettings", ApplySchedulerSettingsChecked, AuditRule::kOperation, Right::kMachineUser},
    {"UpdateLocation", HandleUpdateLocation, AuditRule::kOperation, Right::kMachineUser},
    {"ApplyPerfMonSettings", FlowOf<HandleApplyPerfMonSettings>, AuditRule::kOperation, Right::kMachineUser},
    {"ApplySnoozeSettings", FlowOf<HandleApplySnoozeSettings>, AuditRule::kOperation, Right::kMachineUser},
    {"WakeUPNodes", FlowOf<HandleWakeUPNodes>, AuditRule::kOperation, Right::kMachineUser},
}};

// Table names are ASCII.
bool NameMatches(std::string_view tableName, std::u16string_view name) {
  if (tableName.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (platform::AsciiLower(static_cast<char16_t>(tableName[i])) != platform::AsciiLower(name[i])) return false;
  }
  return true;
}

// The first child of the request's `details`: the name of a scheme or policy record.
std::u16string DetailsName(std::u16string_view requestXml) {
  XmlDoc doc;
  if (!LoadXmlText(doc, requestXml).parsed()) return {};
  const auto nodes = SelectNodes(doc, "//details/*");
  if (!nodes || nodes->empty()) return {};
  return NodeText16(nodes->first().node());
}

std::u16string Joined(std::u16string_view operation, std::u16string_view name) {
  std::u16string text(operation);
  text.push_back(u':');
  text.append(name);
  return text;
}

// Whether a reply this large can travel at all: 8 digits state its length.
bool Frameable(std::u16string_view reply) { return reply.size() <= (kMaxFrameBytes - kFrameOverheadBytes) / 2; }

void WriteAuditLine(const OperationEntry& entry, const OperationCall& call, std::u16string_view reply,
                    bool schemeWasActive) {
  const std::u16string_view operation = call.request.operation.view();
  switch (entry.audit) {
    case AuditRule::kOperation:
      WriteAuditCommand(operation, call.peer);
      return;
    case AuditRule::kWithActiveScheme: {
      const std::u16string active =
          Settings().ActiveScheme.Read([](const Powersettings& s) { return s.PowerScheme.str(); });
      WriteAuditCommand(Joined(operation, active), call.peer);
      return;
    }
    case AuditRule::kWithParameterOnSuccess:
      if (IsSuccessReply(reply)) WriteAuditCommand(Joined(operation, call.request.Parameter.view()), call.peer);
      return;
    case AuditRule::kWithAppliedScheme:
      if (!schemeWasActive && IsSuccessReply(reply))
        WriteAuditCommand(Joined(operation, call.request.Parameter.view()), call.peer);
      return;
    case AuditRule::kWithDetailsNameOnSuccess:
      if (IsSuccessReply(reply)) WriteAuditCommand(Joined(operation, DetailsName(call.requestXml)), call.peer);
      return;
    case AuditRule::kByOperation:
      return;
  }
}

}  // namespace

const std::array<OperationEntry, kOperationCount>& OperationTable() { return kTable; }

bool PeerHasRight(const RequestPeer& peer, Right right) {
  switch (right) {
    case Right::kAnyLocal:
      return true;
    case Right::kAdministrator:
      return peer.Administrator();
    case Right::kMachineUser:
      // The person at the machine too: the user of the active console session.
      return peer.HasAnyRight();
  }
  return false;
}

bool IsSuccessReply(std::u16string_view reply) {
  return reply.find(u"<status>Success</status>") != std::u16string_view::npos;
}

void RecordConsoleActivity() {
  ResetIdleActions();
  Logout().UserActive = 1;
  EndIdlePhase();
}

int LookupOperation(std::u16string_view name) {
  return Guarded("#105\tCode:%s", -1, [&] {
    int index = -1;
    for (std::size_t i = 0; i < kTable.size() && index < 0; ++i) {
      if (NameMatches(kTable[i].name, name)) index = static_cast<int>(i);
    }
    return index;
  });
}

void RecordActivityOfOperation(int index, const RequestPeer& peer) {
  Guarded("#105\tCode:%s", [&] {
    if (index < 0 || index == kGetBatteryInfoIndex || index == kPauseStatusIndex) return;
    if (IsServedPeer(peer.address()) && peer.RootOrConsoleUser()) RecordConsoleActivity();
  });
}

void RunRequest(OperationCall& call) {
  const int index = LookupOperation(call.request.operation.view());
  if (index < 0) {
    // An answer to a refused power action that came when none waits for it
    // (after the wait ran out) is dropped.
    if (IsLateConfirmation(call.request.operation.view())) {
      if (FirstConnectionLine(ConnectionLine::kLateConfirmation, call.peer.user(), 0, kLogInfo))
        LogInfo("Confirmation answer dropped: no power action waits for it");
      return;
    }
    ZLVsenddata(FailureReply(kReasonMismatch, call.request), call.connection.socket);
    return;
  }
  const OperationEntry& entry = kTable[static_cast<std::size_t>(index)];
  if (!PeerHasRight(call.peer, entry.right)) {
    // Refused before anything is read or changed: no audit line, and no
    // console activity (a refused request must not end the user's idle spell).
    LogRefusedRequest(entry.name, call.peer.user());
    ZLVsenddata(FailureReply(kReasonAuthentication, call.request), call.connection.socket);
    return;
  }
  RecordActivityOfOperation(index, call.peer);
  const bool schemeWasActive =
      entry.audit == AuditRule::kWithAppliedScheme && IsActiveSchemeName(call.request.Parameter.view());
  std::u16string reply = entry.handler(call);
  // A reply is never an empty frame, nor one whose length cannot be stated.
  if (!call.answered && (reply.empty() || !Frameable(reply))) reply = FailureReply(kReasonMismatch, call.request);
  // The reply, then the close, then the audit line: a console's exchange is
  // over when the close reaches it, and the line's write to disk is not part
  // of its wait. The next operation runs only after this one has returned,
  // so every reader of the audit file in the agent finds the line.
  if (!call.answered) {
    ZLVsenddata(reply, call.connection.socket);
    CloseServedConnection(call.connection.socket);
  }
  if (!call.refused && !call.storedNothing) WriteAuditLine(entry, call, reply, schemeWasActive);
}

}  // namespace zlv
