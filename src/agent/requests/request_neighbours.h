// What the request service asks of pieces of the agent that are built
// elsewhere: the command channel to the session program, the power
// preparations and settings of the power control, and the energy counters of
// the accounting. Each hook is optional: an empty one does nothing (and
// sendtouser answers 0, "not acknowledged"), so the request service runs
// before those pieces exist. Start-up installs the real routines, before the
// request service's threads run.
//
// Applying a scheme to Windows goes through TheSettingsHooks().ApplySchemeToWindows
// (settings_records.h), the one seam the settings requests already use.
#pragma once

#include <functional>

namespace zlv {

struct RequestNeighbours {
  // sendtouser(command, mode): sends one command to the session program;
  // nonzero when it acknowledged (7 shutdown, 21 reset idle reporting, ...).
  std::function<int(int command, int mode)> sendtouser;
  // SetActScheme mode 0: restores the machine's own power settings, saved
  // before the agent first took over.
  std::function<void()> RestoreMachinePowerSettings;
  // The work before a power-off (power-off script, events-file tags,
  // ActiveScheme.xml).
  std::function<void()> BeforeShutdownEventSetting;
  // The work before a suspend: kind 0 hibernate, 1 stand-by; suspend 0 does
  // the events-file and state work only (the machine suspends by itself).
  std::function<void(int kind, int suspend)> BeforeHibernateAndStandByEventSetting;
  // Makes the session program apply the working brightness again.
  std::function<void()> SettingWorkingbrightness;

  // Adds the energy of the last two power samples to the day's counters
  // (each sample stands for 0.0834 hours).
  std::function<void()> BookLastPowerSamples;
  // The day roll-over; flag 1 also saves the running day's counters to
  // conf\ZLVSaving.txt.
  std::function<void(int flag)> GettingEstimatedPowerInformation;
  // Sets the four power samples to 0.
  std::function<void()> ClearPowerSamples;
};

RequestNeighbours& TheRequestNeighbours();
// Every hook back to empty.
void ResetRequestNeighbours();

// The calls the request service makes, each doing nothing without its hook.
int SendToUser(int command, int mode);
void RestoreMachinePowerSettings();

}  // namespace zlv
