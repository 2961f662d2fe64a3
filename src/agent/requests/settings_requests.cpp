#include "agent/requests/settings_requests.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/status_replies.h"
#include "agent/power/machine_power_settings.h"
#include "agent/power/power_settings.h"
#include "agent/power/scheme_change.h"
#include "agent/requests/request_connection.h"
#include "agent/schedule/scheduler_jobs.h"
#include "agent/settings/active_scheme.h"
#include "agent/settings/settings_records.h"
#include "common/install_path.h"
#include "common/name_validator.h"
#include "common/xmlutils.h"
#include "platform/file_replace.h"
#include "platform/host_files.h"

namespace zlv {
namespace {

constexpr std::u16string_view kReasonSchemeExists = u"PowerSchemeName Already Exist.";
constexpr std::u16string_view kReasonSchemeCount = u"PowerScheme Count Exceeded.";
constexpr std::u16string_view kReasonPolicyExists = u"PolicyName Already Exist.";
constexpr std::u16string_view kReasonPolicyCount = u"Policy Count Exceeded.";
constexpr std::u16string_view kReasonActiveScheme = u"Active Scheme Cannot be Deleted.";
constexpr std::u16string_view kReasonActivePolicy = u"Active Policy Cannot be Deleted.";
// A change whose file or list could not be written: nothing was changed.
constexpr std::u16string_view kReasonUnableToSave = u"Unable to save";

void SignalSchemeChanged() {
  PostEventCode(AgentEventCode::kSchemeApplied);
}

// Names that become task names are plain file names; a Monthly job's days
// lie within 1..31.
bool JobsAcceptable(const SchedulerSettings& jobs) {
  for (std::size_t j = 0; j < JobsInRecord(jobs); ++j) {
    if (JobHasPowerOnTask(jobs, j) && !IsPlainFileName(jobs.Name[j].view())) return false;
    if (KindOfJob(jobs, j) == JobKind::kMonthly && !MonthlyDaysValid(jobs, j)) return false;
  }
  return true;
}

// Some job names a program for the agent to start.
bool NamesPrograms(const SchedulerSettings& jobs) {
  for (std::size_t j = 0; j < JobsInRecord(jobs); ++j)
    for (std::size_t p = 0; p < ProgramsOfJob(jobs, j); ++p)
      if (!jobs.Path[j][p].empty()) return true;
  return false;
}

// The name a `details` record gives itself (its first child), as sent: the
// record's own field may have cut it.
std::u16string SentRecordName(std::u16string_view requestXml) {
  XmlDoc doc;
  if (!LoadXmlText(doc, requestXml).parsed()) return {};
  const auto nodes = SelectNodes(doc, "//details/*");
  if (!nodes || nodes->empty()) return {};
  return NodeText16(nodes->first().node());
}

// The shipped empty policy, which every shipped scheme names: no request
// creates or replaces it.
constexpr std::u16string_view kEmptyPolicyName = u"(None)";

// Whether a record's name may become a file and a list entry: the whole name
// as sent, not cut by the record, accepted by the name check, and not the
// empty policy's.
bool NameMayBeStored(std::u16string_view held, std::u16string_view requestXml) {
  return held == SentRecordName(requestXml) && IsAcceptedSettingsName(held, NameUse::kWrite) &&
         !platform::EqualsNoCase(held, kEmptyPolicyName);
}

// A file about to be written for a name that is not listed yet, kept so that
// a failed listing can put it back as it was.
class FileBefore {
 public:
  explicit FileBefore(std::optional<std::filesystem::path> path) : path_(std::move(path)) {
    if (path_) bytes_ = platform::ReadHostFile(*path_);
  }
  void Restore() const {
    if (!path_) return;
    if (bytes_) {
      platform::ReplaceFileWhole(*path_, *bytes_);
    } else {
      std::error_code ec;
      std::filesystem::remove(*path_, ec);
    }
  }

 private:
  std::optional<std::filesystem::path> path_;
  std::optional<std::string> bytes_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Host settings

std::u16string HandleGetCurrenthostsettings(const ConsoleRequest& request, std::u16string_view) {
  const auto host = LiveHostsettings().Copy();
  std::u16string reply;
  CreateHostsettXml(*host, kModeRequest, reply, request);
  return ReplyOrMismatch(std::move(reply), request);
}

std::u16string HandleApplyHostSettings(const ConsoleRequest& request, std::u16string_view requestXml) {
  auto host = LiveHostsettings().Copy();
  std::u16string reply;
  if (xmlhostparsesettings(requestXml, reply, *host, kModeRequest, request) != ReadOutcome::kRead)
    return ReplyOrMismatch(std::move(reply), request);
  if (!HostSettingsComplete(*host)) return FailureReply(kReasonNotFullFilled, request);
  std::u16string unused;
  if (!CreateHostsettXml(*host, kModeFile, unused, request)) return FailureReply(kReasonUnableToSave, request);
  LiveHostsettings().Replace(std::move(host));
  return reply;
}

// ---------------------------------------------------------------------------
// Power schemes

std::u16string HandleGetCurrentpowersettings(const ConsoleRequest& request, std::u16string_view) {
  const auto scheme = Settings().ActiveScheme.Copy();
  std::u16string reply;
  CreatePowerSchemeXml(*scheme, kModeRequest, reply, request);
  return ReplyOrMismatch(std::move(reply), request);
}

std::u16string HandleQueryPowerScheme(const ConsoleRequest& request, std::u16string_view) {
  const std::u16string_view name = request.Parameter.view();
  const bool listed = Settings().PowerSchemeNames.Read([&](const NameList& l) { return ListHolds(l, name); });
  if (!IsAcceptedSettingsName(name, NameUse::kRead) || !listed) return FailureReply(kReasonMismatch, request);
  auto scheme = std::make_unique<Powersettings>();
  std::u16string reply;
  if (xmlparsesettings(u"", reply, *scheme, kModeFile, name, request) != ReadOutcome::kRead)
    return ReplyOrMismatch(std::move(reply), request);
  std::u16string data;
  CreatePowerSchemeXml(*scheme, kModeRequest, data, request);
  return ReplyOrMismatch(std::move(data), request);
}

std::u16string HandleGetPowerSchemes(const ConsoleRequest& request, std::u16string_view) {
  const auto names = Settings().PowerSchemeNames.Copy();
  return ReplyOrMismatch(NameListReply(*names, kSchemeNames, request), request);
}

std::u16string HandleApplyPowerScheme(const ConsoleRequest& request, std::u16string_view) {
  const std::u16string_view name = request.Parameter.view();
  if (!IsAcceptedSettingsName(name, NameUse::kRead)) return FailureReply(kReasonMismatch, request);
  if (IsActiveSchemeName(name)) return SuccessReply(request);

  // Read aside: a failed read leaves the active scheme as it was.
  auto scheme = Settings().ActiveScheme.Copy();
  std::u16string reply;
  if (xmlparsesettings(u"", reply, *scheme, kModeFile, name, request) != ReadOutcome::kRead)
    return ReplyOrMismatch(std::move(reply), request);
  // A scheme that cannot be recorded is not applied. The session program's
  // commands go out from the event dispatch thread (kSchemeApplied).
  if (MakeSchemeActive(*scheme, SchemeRecording::kAlways, SchemeCommands::kPostToDispatch) ==
      SchemeChangeOutcome::kNotRecorded)
    return FailureReply(kReasonUnableToSave, request);
  return reply;
}

std::u16string HandleApplyPowerSettings(const ConsoleRequest& request, std::u16string_view requestXml) {
  const auto lock = LockActiveSchemeChanges();
  auto scheme = Settings().ActiveScheme.Copy();
  std::u16string reply;
  if (xmlparsesettings(requestXml, reply, *scheme, kModeRequest, u"", request) != ReadOutcome::kRead)
    return ReplyOrMismatch(std::move(reply), request);
  if (!SchemeComplete(*scheme)) return FailureReply(kReasonNotFullFilled, request);
  // Only a listed scheme is changed here: a file for a new name would be one
  // that no list names and the console can never delete (CreateScheme makes
  // new schemes).
  const bool listed = Settings().PowerSchemeNames.Read(
      [&](const NameList& l) { return ListHolds(l, scheme->PowerScheme.view()); });
  if (!listed || !NameMayBeStored(scheme->PowerScheme.view(), requestXml))
    return FailureReply(kReasonMismatch, request);

  // A scheme that becomes active is recorded in the active-scheme file
  // before its own file is written, so a failure leaves both as they were.
  const bool becomesActive = !IsActiveSchemeName(scheme->PowerScheme.view());
  const std::optional<std::string> activeBefore = platform::ReadHostFile(InstallFile(kActiveSchemeFilePath));
  if (becomesActive && !StoreActscheme(*scheme)) return FailureReply(kReasonUnableToSave, request);
  std::u16string unused;
  if (!CreatePowerSchemeXml(*scheme, kModeFile, unused, request)) {
    if (becomesActive && activeBefore) platform::ReplaceFileWhole(InstallFile(kActiveSchemeFilePath), *activeBefore);
    return FailureReply(kReasonUnableToSave, request);
  }
  Settings().ActiveScheme.Replace(*scheme);
  LoadActivePolicy();
  if (becomesActive) Settings().ActiveSchemeName.Replace(platform::WideField<256>(scheme->PowerScheme.view()));
  SignalSchemeChanged();
  TheMachinePowerSettings().SetActScheme(*scheme, TheFrameState().Windows2000Mode, kSchemeApply);
  return reply;
}

std::u16string HandleCreateScheme(const ConsoleRequest& request, std::u16string_view requestXml) {
  auto scheme = std::make_unique<Powersettings>();
  std::u16string reply;
  if (xmlparsesettings(requestXml, reply, *scheme, kModeRequest, u"", request) != ReadOutcome::kRead)
    return ReplyOrMismatch(std::move(reply), request);
  const std::u16string_view name = scheme->PowerScheme.view();
  // A name longer than a scheme holds is refused, never stored cut.
  if (!name.empty() && name != SentRecordName(requestXml)) return FailureReply(kReasonMismatch, request);
  const auto names = Settings().PowerSchemeNames.Copy();
  if (ListHolds(*names, name)) return FailureReply(kReasonSchemeExists, request);
  if (names->NameCount > kMaxNamesBeforeCreate) return FailureReply(kReasonSchemeCount, request);
  if (!SchemeComplete(*scheme)) return FailureReply(kReasonNotFullFilled, request);
  if (!NameMayBeStored(name, requestXml)) return FailureReply(kReasonMismatch, request);

  // The file first, then the list: a crash between the two leaves a file that
  // no list names, never a listed name without its file.
  const FileBefore before(SchemeFilePath(name, NameUse::kWrite));
  std::u16string unused;
  if (!CreatePowerSchemeXml(*scheme, kModeFile, unused, request)) return FailureReply(kReasonUnableToSave, request);
  if (!AppendNameToFile(*names, kSchemeNames, name)) {
    before.Restore();
    return FailureReply(kReasonUnableToSave, request);
  }
  ReloadNameList(kSchemeNames);
  return reply;
}

std::u16string HandleDeleteScheme(const ConsoleRequest& request, std::u16string_view) {
  const std::u16string_view name = request.Parameter.view();
  const bool active =
      Settings().ActiveScheme.Read([&](const Powersettings& s) { return platform::EqualsNoCase(s.PowerScheme.view(), name); });
  if (active) return FailureReply(kReasonActiveScheme, request);
  const auto names = Settings().PowerSchemeNames.Copy();
  if (!IsAcceptedSettingsName(name, NameUse::kDelete) || !ListHolds(*names, name))
    return FailureReply(kReasonMismatch, request);
  if (!RemoveNameFromFile(*names, kSchemeNames, name)) return FailureReply(kReasonUnableToSave, request);
  ReloadNameList(kSchemeNames);
  return SuccessReply(request);
}

// ---------------------------------------------------------------------------
// Application policies

std::u16string HandleGetCurrentApplicationControl(const ConsoleRequest& request, std::u16string_view) {
  const auto policy = Settings().ActivePolicy.Copy();
  std::u16string reply;
  CreateAppsettings(*policy, kModeRequest, reply, request);
  return ReplyOrMismatch(std::move(reply), request);
}

std::u16string HandleQueryPolicy(const ConsoleRequest& request, std::u16string_view) {
  const std::u16string_view name = request.Parameter.view();
  auto scheme = std::make_unique<Powersettings>();
  // The name travels in a scheme's policy field; one that does not fit would
  // be cut and reach another file.
  const bool fits = name.size() <= decltype(scheme->Appsensorname)::kMaxLength;
  const bool emptyPolicy = platform::EqualsNoCase(name, u"none") || platform::EqualsNoCase(name, u"(None)");
  const bool listed = Settings().ASPolicyNames.Read([&](const NameList& l) { return ListHolds(l, name); });
  if (!fits || !(emptyPolicy || (listed && IsAcceptedSettingsName(name, NameUse::kRead))))
    return FailureReply(kReasonMismatch, request);
  scheme->Appsensorname = name;
  auto policy = std::make_unique<Appctrlsettings>();
  std::u16string reply;
  if (xmlappparse(u"", reply, *policy, kModeFile, *scheme, request) != ReadOutcome::kRead)
    return ReplyOrMismatch(std::move(reply), request);
  std::u16string data;
  CreateAppsettings(*policy, kModeRequest, data, request);
  return ReplyOrMismatch(std::move(data), request);
}

std::u16string HandleGetPolicies(const ConsoleRequest& request, std::u16string_view) {
  ReloadNameList(kPolicyNames);
  const auto names = Settings().ASPolicyNames.Copy();
  return ReplyOrMismatch(NameListReply(*names, kPolicyNames, request), request);
}

std::u16string HandleSetPolicySettings(const ConsoleRequest& request, std::u16string_view requestXml) {
  auto policy = std::make_unique<Appctrlsettings>();
  std::u16string reply;
  if (xmlappparse(requestXml, reply, *policy, kModeRequest, Powersettings{}, request) != ReadOutcome::kRead)
    return ReplyOrMismatch(std::move(reply), request);
  // A policy without a name or without applications is not stored; the
  // reader's success reply is answered all the same.
  if (policy->PolicyName.empty() || policy->AppCount < 1) return reply;
  // Only a listed policy is changed here: a file for a new name would be one
  // that no list names and the console can never delete (CreatePolicy makes
  // new policies).
  const bool listed = Settings().ASPolicyNames.Read(
      [&](const NameList& l) { return ListHolds(l, policy->PolicyName.view()); });
  if (!listed || !NameMayBeStored(policy->PolicyName.view(), requestXml))
    return FailureReply(kReasonMismatch, request);
  std::u16string unused;
  if (!CreateAppsettings(*policy, kModeFile, unused, request)) return FailureReply(kReasonUnableToSave, request);
  return reply;
}

std::u16string HandleCreatePolicy(const ConsoleRequest& request, std::u16string_view requestXml) {
  bool stored = false;
  return HandleCreatePolicy(request, requestXml, stored);
}

std::u16string HandleCreatePolicy(const ConsoleRequest& request, std::u16string_view requestXml, bool& stored) {
  stored = false;
  auto policy = std::make_unique<Appctrlsettings>();
  std::u16string reply;
  if (xmlappparse(requestXml, reply, *policy, kModeRequest, Powersettings{}, request) != ReadOutcome::kRead)
    return ReplyOrMismatch(std::move(reply), request);
  const std::u16string_view name = policy->PolicyName.view();
  // A name longer than a policy name may be is refused, never stored cut.
  if (name.size() > kMaxSettingsNameUnits || (!name.empty() && name != SentRecordName(requestXml)))
    return FailureReply(kReasonMismatch, request);
  const auto names = Settings().ASPolicyNames.Copy();
  if (ListHolds(*names, name)) return FailureReply(kReasonPolicyExists, request);
  if (names->NameCount > kMaxNamesBeforeCreate) return FailureReply(kReasonPolicyCount, request);
  if (name.empty() || policy->AppCount < 1) return reply;
  if (!NameMayBeStored(name, requestXml)) return FailureReply(kReasonMismatch, request);

  // The file first, then the list (as CreateScheme).
  const FileBefore before(PolicyFilePath(name, NameUse::kWrite));
  std::u16string unused;
  if (!CreateAppsettings(*policy, kModeFile, unused, request)) return FailureReply(kReasonUnableToSave, request);
  if (!AppendNameToFile(*names, kPolicyNames, name)) {
    before.Restore();
    return FailureReply(kReasonUnableToSave, request);
  }
  ReloadNameList(kPolicyNames);
  stored = true;
  return reply;
}

std::u16string HandleDeletePolicy(const ConsoleRequest& request, std::u16string_view) {
  const std::u16string_view name = request.Parameter.view();
  const bool active = Settings().ActiveScheme.Read(
      [&](const Powersettings& s) { return platform::EqualsNoCase(s.Appsensorname.view(), name); });
  if (active) return FailureReply(kReasonActivePolicy, request);
  const auto names = Settings().ASPolicyNames.Copy();
  if (!IsAcceptedSettingsName(name, NameUse::kDelete) || !ListHolds(*names, name))
    return FailureReply(kReasonMismatch, request);
  if (!RemoveNameFromFile(*names, kPolicyNames, name)) return FailureReply(kReasonUnableToSave, request);
  ReloadNameList(kPolicyNames);
  return SuccessReply(request);
}

// ---------------------------------------------------------------------------
// Scheduled jobs

std::u16string HandleGetCurrentSchedulerSettings(const ConsoleRequest& request, std::u16string_view) {
  const auto jobs = Settings().Jobs.Copy();
  std::u16string reply;
  CreateSchedulerSettings(*jobs, kModeRequest, reply, request);
  return ReplyOrMismatch(std::move(reply), request);
}

std::u16string HandleApplySchedulerSettings(const ConsoleRequest& request, std::u16string_view requestXml) {
  bool refused = false;
  return HandleApplySchedulerSettings(request, requestXml, [] { return false; }, refused);
}

std::u16string HandleApplySchedulerSettings(const ConsoleRequest& request, std::u16string_view requestXml,
                                            const std::function<bool()>& peerIsAdministrator, bool& refused) {
  auto jobs = std::make_unique<SchedulerSettings>();
  std::u16string reply;
  if (XMLSchedulerParse(requestXml, reply, *jobs, kModeRequest, request) != ReadOutcome::kRead)
    return FailureReply(kReasonNotFullFilled, request);
  if (!JobsAcceptable(*jobs)) return FailureReply(kReasonNotFullFilled, request);
  if (NamesPrograms(*jobs) && !peerIsAdministrator()) {
    refused = true;
    return FailureReply(kReasonAuthentication, request);
  }

  if (!ReplaceJobs(*jobs)) return FailureReply(kReasonUnableToSave, request);
  return reply;
}

}  // namespace zlv
