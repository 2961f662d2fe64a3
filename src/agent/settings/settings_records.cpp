/*
 * Owns the process-wide live settings records and moves data between them and their files. Loaders
 * that parse a file build a fresh record, let the parser fill it and then replace the live one
 * whole, so readers do not meet a half-filled record. They build on one another: the active
 * scheme's name comes first, then the scheme it names, then the policy read for that scheme.
 */
#include "agent/settings/settings_records.h"

#include <memory>

namespace zlv {

AgentSettings& Settings() {
  static AgentSettings settings;
  return settings;
}

bool IsActiveSchemeName(std::u16string_view name) {
  return Settings().ActiveSchemeName.Read([&](const auto& active) { return platform::EqualsNoCase(active.view(), name); });
}

void ResetSettings() {
  AgentSettings& s = Settings();
  s.ActiveScheme.Clear();
  s.ActiveSchemeName.Clear();
  s.ActivePolicy.Clear();
  s.Jobs.Clear();
  s.PowerSchemeNames.Clear();
  s.ASPolicyNames.Clear();
  LiveHostsettings().Clear();
}

namespace {
// Recursive, so a thread already holding the lock can call UpdateActiveScheme without blocking
// itself.
std::recursive_mutex& ActiveSchemeWriters() {
  static std::recursive_mutex writers;
  return writers;
}
}  // namespace

std::unique_lock<std::recursive_mutex> LockActiveSchemeChanges() { return std::unique_lock(ActiveSchemeWriters()); }

// The returned lock may not own the mutex; callers must test it before relying on exclusion.
std::unique_lock<std::recursive_mutex> TryLockActiveSchemeChanges() {
  return std::unique_lock(ActiveSchemeWriters(), std::try_to_lock);
}

// Holds the lock across copy, change, replace and store, so two updates can't overwrite each
// other's fields. The result reports the store alone; the live record has been replaced by then.
bool UpdateActiveScheme(const std::function<void(Powersettings&)>& change) {
  const auto lock = LockActiveSchemeChanges();
  auto scheme = Settings().ActiveScheme.Copy();
  change(*scheme);
  Settings().ActiveScheme.Replace(*scheme);
  return StoreActscheme(*scheme);
}

SettingsHooks& TheSettingsHooks() {
  static SettingsHooks hooks;
  return hooks;
}

void ResetSettingsHooks() { TheSettingsHooks() = SettingsHooks{}; }

ActiveSchemeState LoadActiveSchemeState(std::string_view machineIp) {
  ActiveSchemeState state = ReadActiveSchemeState(machineIp);
  Settings().ActiveSchemeName.Replace(platform::WideField<256>(state.ActiveSchemeName));
  return state;
}

void LoadActiveScheme(std::u16string_view machineIp, std::int32_t powerCalcFlag) {
  auto scheme = std::make_unique<Powersettings>();
  // These two are not children of a scheme file, so the read below leaves them alone and they must
  // be set here.
  scheme->LocalIP = machineIp;
  scheme->PowerCalcflag = powerCalcFlag;
  const auto name = Settings().ActiveSchemeName.Copy();
  std::u16string reply;
  xmlparsesettings(u"", reply, *scheme, kModeFile, name->view(), ConsoleRequest{});
  Settings().ActiveScheme.Replace(std::move(scheme));
}

void LoadHostSettings(unsigned windowsMajor) {
  auto host = std::make_unique<Hostsettings>();
  std::u16string reply;
  xmlhostparsesettings(u"", reply, *host, kModeFile, ConsoleRequest{});
  LiveHostsettings().Replace(std::move(host));
  CopyHostSettingsToPublic(windowsMajor);  // a failed copy is not reported
}

void LoadActivePolicy() {
  auto policy = std::make_unique<Appctrlsettings>();
  const auto scheme = Settings().ActiveScheme.Copy();
  std::u16string reply;
  xmlappparse(u"", reply, *policy, kModeFile, *scheme, ConsoleRequest{});
  Settings().ActivePolicy.Replace(std::move(policy));
}

std::int32_t LoadSchedulerSettings() {
  auto jobs = std::make_unique<SchedulerSettings>();
  std::u16string reply;
  XMLSchedulerParse(u"", reply, *jobs, kModeFile, ConsoleRequest{});
  // Taken before the move, after which `jobs` is null.
  const std::int32_t count = jobs->JobCount;
  Settings().Jobs.Replace(std::move(jobs));
  return count;
}

// Goes in a fixed order: save, delete the old tasks, reload, then signal the scheduler. The tasks
// are removed by the record as it stood before the reload.
bool ReplaceJobs(const SchedulerSettings& jobs) {
  const SettingsHooks& hooks = TheSettingsHooks();
  const auto current = Settings().Jobs.Copy();
  // Saved before the old jobs' tasks go: a failed save changes nothing.
  std::u16string unused;
  if (!CreateSchedulerSettings(jobs, kModeFile, unused, ConsoleRequest{})) return false;
  if (current->JobCount > 0 && hooks.DeleteJobTasks) hooks.DeleteJobTasks(*current);
  // The live jobs are what the file now holds.
  const std::int32_t count = LoadSchedulerSettings();
  // The hook is told whether jobs remain: saving zero jobs passes false.
  if (hooks.StartOrWakeScheduler) hooks.StartOrWakeScheduler(count > 0);
  return true;
}

// A kind other than kPolicyNames replaces the scheme list.
void ReloadNameList(int kind) {
  auto list = std::make_unique<NameList>();
  xmlPowerschOrAppparse(kind, *list);
  (kind == kPolicyNames ? Settings().ASPolicyNames : Settings().PowerSchemeNames).Replace(std::move(list));
}

void LoadNameLists() {
  ReloadNameList(kSchemeNames);
  ReloadNameList(kPolicyNames);
}

}  // namespace zlv
