// The agent's live settings records, the start-up steps that load them, and
// the hooks through which a settings change reaches subsystems that act on
// it. Each record is swapped whole (LiveRecord): the request thread builds
// the new value aside while the idle, scheduler and event threads keep
// reading the old one.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/settings/active_scheme.h"
#include "agent/settings/name_lists.h"
#include "agent/settings/policy_files.h"
#include "agent/settings/scheduler_file.h"
#include "agent/settings/scheme_files.h"
#include "common/host_settings.h"
#include "common/live_record.h"
#include "platform/text.h"

namespace zlv {

struct AgentSettings {
  // The active power scheme, with the active-scheme file's values.
  LiveRecord<Powersettings> ActiveScheme;
  // The name the active-scheme file holds; ApplyPowerScheme compares with it.
  LiveRecord<platform::WideField<256>> ActiveSchemeName;
  // The policy of the active scheme.
  LiveRecord<Appctrlsettings> ActivePolicy;
  LiveRecord<SchedulerSettings> Jobs;
  LiveRecord<NameList> PowerSchemeNames;
  LiveRecord<NameList> ASPolicyNames;
  // The host settings are LiveHostsettings() (common/host_settings.h).
};

AgentSettings& Settings();
// True when `name` is the active-scheme file's name (ActiveSchemeName),
// without regard to case.
bool IsActiveSchemeName(std::u16string_view name);
// Clears every record above and the host settings (tests, simulated restarts).
void ResetSettings();

// Serialises every change of the active scheme, its name and
// ActiveScheme.xml: a writer holds it from the copy it takes to the file it
// saves, so no writer's field (LocalIP, PowerCalcflag, Shutdownevntflag) is
// undone by another's older copy, and the file ends with the value swapped in
// last. Readers need not take it: each record is swapped whole. Re-entrant, so
// a hook called under it may change the scheme too. Nothing that waits for the
// session program (a link exchange) runs under it: requests and the link take
// it too.
[[nodiscard]] std::unique_lock<std::recursive_mutex> LockActiveSchemeChanges();
// The same lock when no other thread holds it; otherwise a lock that owns
// nothing (owns_lock() false). Never waits. For checks that a routine which
// may wait (a session program's answer) runs with the lock free.
[[nodiscard]] std::unique_lock<std::recursive_mutex> TryLockActiveSchemeChanges();

// Changes fields of the active scheme in one step under that lock, swaps the
// result in and saves it to ActiveScheme.xml. False when the file could not
// be written (the live scheme holds the change all the same).
bool UpdateActiveScheme(const std::function<void(Powersettings&)>& change);

// What a settings change asks of subsystems built elsewhere. Each hook is
// optional: an empty one does nothing.
// Installed at start-up, before the request thread runs.
struct SettingsHooks {
  // Deletes the wake-up tasks of the jobs about to be replaced.
  std::function<void(const SchedulerSettings&)> DeleteJobTasks;
  // Starts the scheduler thread when `start` and none runs, then tells a
  // running one that the jobs changed (SchedulerChangedEvent), in one step
  // with the ending loop's last look at its jobs; it logs its own failure.
  std::function<void(bool start)> StartOrWakeScheduler;
};
SettingsHooks& TheSettingsHooks();
void ResetSettingsHooks();

// ---------------------------------------------------------------------------
// Start-up steps, in the order start-up runs them.

// Reads the active-scheme file and keeps its name as ActiveSchemeName.
ActiveSchemeState LoadActiveSchemeState(std::string_view machineIp);
// Clears the active scheme, puts the machine's address into LocalIP and the
// active-scheme file's PowerCalcFlag into PowerCalcflag (so that a later
// write of the active-scheme file keeps the user's choice of power figures),
// then reads the scheme that ActiveSchemeName names.
void LoadActiveScheme(std::u16string_view machineIp, std::int32_t powerCalcFlag);
// Clears the host settings, reads conf\hconfig.xml and makes the public copy.
void LoadHostSettings(unsigned windowsMajor);
// Clears the active policy and reads the one the active scheme names.
void LoadActivePolicy();
// Clears the jobs and reads conf\Scheduler.xml; returns the number of jobs.
std::int32_t LoadSchedulerSettings();
// Clears both name lists and reads them.
void LoadNameLists();

// Replaces the live jobs by `jobs`: saves them to conf\Scheduler.xml first,
// then deletes the wake-up tasks of the jobs they replace, loads the live
// jobs from the file and starts or wakes the scheduler (the hooks above).
// False when the file could not be saved: then nothing has changed.
bool ReplaceJobs(const SchedulerSettings& jobs);

// Clears one name list and reads it again from its file.
void ReloadNameList(int kind);

}  // namespace zlv
