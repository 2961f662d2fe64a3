#include "agent/requests/operation_table.h"

#include "agent/base/agent_log.h"
#include "agent/base/console_peer.h"
#include "agent/base/day_files.h"
#include "agent/base/logout_thread.h"
#include "agent/base/power_state.h"
#include "agent/base/status_replies.h"
#include "agent/requests/battery_reply.h"
#include "agent/requests/device_requests.h"
#include "agent/requests/events_reply.h"
#include "agent/requests/info_requests.h"
#include "agent/requests/perfmon_requests.h"
#include "agent/requests/power_cal_requests.h"
#include "agent/requests/proxy_requests.h"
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

using Rule = AuditRule;

// The settings flows of the agent core take the request and its text.
template <std::u16string (*Flow)(const ConsoleRequest&, std::u16string_view)>
std::u16string FlowOf(OperationCall& call) {
  return Flow(call.request, call.requestXml);
}

// The host settings name the request port and the servers the agent talks
// to: only an administrator of the machine may change them.
std::u16string ApplyHostSettingsOfAdministrator(OperationCall& call) {
  if (!PeerIsAdministrator(call.connection)) {
    call.refused = true;
    return FailureReply(kReasonAuthentication, call.request);
  }
  return HandleApplyHostSettings(call.request, call.requestXml);
}

// A job that names programs makes the agent start them: only root or an
// administrator may send one.
std::u16string ApplySchedulerSettingsChecked(OperationCall& call) {
  return HandleApplySchedulerSettings(
      call.request, call.requestXml, [&] { return PeerIsAdministrator(call.connection); }, call.refused);
}

// Index order is the protocol: a name's place is its index.
const std::array<OperationEntry, kOperationCount> kTable = {{
    {"GetSystemDetails", HandleGetSystemDetails, Rule::kOperation},
    {"GetCurrentpowersettings", FlowOf<HandleGetCurrentpowersettings>, Rule::kWithActiveScheme},
    {"Hibernate", NotWiredYet, Rule::kByOperation},
    {"Standby", NotWiredYet, Rule::kByOperation},
    {"Shutdown", NotWiredYet, Rule::kByOperation},
    {"GetPowerSchemes", FlowOf<HandleGetPowerSchemes>, Rule::kOperation},
    {"QueryPowerScheme", FlowOf<HandleQueryPowerScheme>, Rule::kWithParameterOnSuccess},
    {"Logoff", NotWiredYet, Rule::kByOperation},
    {"GetBatteryInfo", FlowOf<HandleGetBatteryInfo>, Rule::kOperation},
    {"GetCurrentApplicationControl", FlowOf<HandleGetCurrentApplicationControl>, Rule::kOperation},
    {"GetPolicies", FlowOf<HandleGetPolicies>, Rule::kOperation},
    {"GetSystemstatus", HandleGetSystemstatus, Rule::kOperation},
    {"GetCurrenthostsettings", FlowOf<HandleGetCurrenthostsettings>, Rule::kOperation},
    {"ReStart", NotWiredYet, Rule::kByOperation},
    {"GetZLVEvents", FlowOf<HandleGetZLVEvents>, Rule::kOperation},
    {"PauseStatus", NotWiredYet, Rule::kOperation},
    {"LockScreen", NotWiredYet, Rule::kOperation},
    {"GetCurrentProxySettings", FlowOf<HandleGetCurrentProxySettings>, Rule::kOperation},
    {"ApplyProxySettings", NotWiredYet, Rule::kOperation},
    {"GetInstalledApplications", NotWiredYet, Rule::kOperation},
    {"ApplyPowerConsumptionData", NotWiredYet, Rule::kOperation},
    {"GetAutoPowerConsumptionData", FlowOf<HandleGetAutoPowerConsumptionData>, Rule::kOperation},
    {"GetManualPowerConsumptionData", FlowOf<HandleGetManualPowerConsumptionData>, Rule::kOperation},
    {"GetCurrentPowerConsumptionData", FlowOf<HandleGetCurrentPowerConsumptionData>, Rule::kOperation},
    {"GetDiscoveryinfo", HandleGetDiscoveryinfo, Rule::kOperation},
    {"GetZelvaneSavingsTillDate", HandleGetZelvaneSavingsTillDate, Rule::kOperation},
    {"GetCurrentDeviceSettings", FlowOf<HandleGetCurrentDeviceSettings>, Rule::kOperation},
    {"ConnectedPrinters", FlowOf<HandleConnectedPrinters>, Rule::kOperation},
    {"GetPatchDetails", NotWiredYet, Rule::kOperation},
    {"QueryPolicy", FlowOf<HandleQueryPolicy>, Rule::kWithParameterOnSuccess},
    {"GetCurrentSchedulerSettings", FlowOf<HandleGetCurrentSchedulerSettings>, Rule::kOperation},
    {"GetNodeIDInfo", HandleGetNodeIDInfo, Rule::kOperation},
    {"GetPerfmonSettings", FlowOf<HandleGetPerfmonSettings>, Rule::kOperation},
    {"GetSnoozeSettings", FlowOf<HandleGetSnoozeSettings>, Rule::kOperation},
    {"FetchAgentLogs", NotWiredYet, Rule::kOperation},
    {"ApplyPowerScheme", FlowOf<HandleApplyPowerScheme>, Rule::kWithAppliedScheme},
    {"ApplyPowerSettings", FlowOf<HandleApplyPowerSettings>, Rule::kWithDetailsNameOnSuccess},
    {"CreateScheme", FlowOf<HandleCreateScheme>, Rule::kWithDetailsNameOnSuccess},
    {"ApplyHostSettings", ApplyHostSettingsOfAdministrator, Rule::kOperation},
    {"Pause", NotWiredYet, Rule::kOperation},
    {"Resume", NotWiredYet, Rule::kOperation},
    {"DeleteScheme", FlowOf<HandleDeleteScheme>, Rule::kWithParameterOnSuccess},
    {"SetPolicySettings", FlowOf<HandleSetPolicySettings>, Rule::kOperation},
    {"CreatePolicy", FlowOf<HandleCreatePolicy>, Rule::kWithDetailsNameOnSuccess},
    {"DeletePolicy", FlowOf<HandleDeletePolicy>, Rule::kWithParameterOnSuccess},
    {"CheckForUpdates", NotWiredYet, Rule::kByOperation},
    {"ApplyDeviceSettings", NotWiredYet, Rule::kOperation},
    {"ApplySchedulerSettings", ApplySchedulerSettingsChecked, Rule::kOperation},
    {"UpdateLocation", NotWiredYet, Rule::kOperation},
    {"ApplyPerfMonSettings", NotWiredYet, Rule::kOperation},
    {"ApplySnoozeSettings", NotWiredYet, Rule::kOperation},
    {"WakeUPNodes", NotWiredYet, Rule::kOperation},
}};

// Table names are ASCII.
bool NameMatches(std::string_view tableName, std::u16string_view name) {
  if (tableName.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (platform::AsciiLower(static_cast<char16_t>(tableName[i])) != platform::AsciiLower(name[i])) return false;
  }
  return true;
}

bool ActiveSchemeIs(std::u16string_view name) {
  return Settings().ActiveSchemeName.Read(
      [&](const auto& active) { return platform::EqualsNoCase(active.view(), name); });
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
    case Rule::kOperation:
      WriteAuditEntry(operation, 1);
      return;
    case Rule::kWithActiveScheme: {
      const std::u16string active =
          Settings().ActiveScheme.Read([](const Powersettings& s) { return s.PowerScheme.str(); });
      WriteAuditEntry(Joined(operation, active), 1);
      return;
    }
    case Rule::kWithParameterOnSuccess:
      if (IsSuccessReply(reply)) WriteAuditEntry(Joined(operation, call.request.Parameter.view()), 1);
      return;
    case Rule::kWithAppliedScheme:
      if (!schemeWasActive && IsSuccessReply(reply))
        WriteAuditEntry(Joined(operation, call.request.Parameter.view()), 1);
      return;
    case Rule::kWithDetailsNameOnSuccess:
      if (IsSuccessReply(reply)) WriteAuditEntry(Joined(operation, DetailsName(call.requestXml)), 1);
      return;
    case Rule::kByOperation:
      return;
  }
}

}  // namespace

const std::array<OperationEntry, kOperationCount>& OperationTable() { return kTable; }

std::u16string NotWiredYet(OperationCall& call) { return FailureReply(kReasonMismatch, call.request); }

bool IsSuccessReply(std::u16string_view reply) {
  return reply.find(u"<status>Success</status>") != std::u16string_view::npos;
}

void RecordConsoleActivity() {
  ResetIdleActions();
  Logout().UserActive = 1;
  PowerControlState& power = ThePowerControlState();
  if (power.IdleState == 2) {
    settime(kSettimeActivity);
    power.IdleState = 1;
  }
}

int LookupOperation(std::u16string_view name) {
  return Guarded("#105\tCode:%s", -1, [&] {
    int index = -1;
    for (std::size_t i = 0; i < kTable.size() && index < 0; ++i) {
      if (NameMatches(kTable[i].name, name)) index = static_cast<int>(i);
    }
    if (index < 0 || index == kGetBatteryInfoIndex || index == kPauseStatusIndex) return index;
    if (IsServedPeer(ConsolePeer().Get())) RecordConsoleActivity();
    return index;
  });
}

void RunRequest(OperationCall& call) {
  const int index = LookupOperation(call.request.operation.view());
  if (index < 0) {
    ZLVsenddata(FailureReply(kReasonMismatch, call.request), call.connection.socket);
    return;
  }
  const OperationEntry& entry = kTable[static_cast<std::size_t>(index)];
  const bool schemeWasActive = entry.audit == Rule::kWithAppliedScheme && ActiveSchemeIs(call.request.Parameter.view());
  std::u16string reply = entry.handler(call);
  if (!call.answered) {
    // A reply is never an empty frame, nor one whose length cannot be stated.
    if (reply.empty() || !Frameable(reply)) reply = FailureReply(kReasonMismatch, call.request);
    ZLVsenddata(reply, call.connection.socket);
  }
  if (entry.handler == NotWiredYet || call.refused) return;
  WriteAuditLine(entry, call, reply, schemeWasActive);
}

}  // namespace zlv
