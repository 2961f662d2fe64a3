// The routines of the agent's other subsystems that start-up, the main loop
// and the stop call, gathered in one place. The table is declared here, below
// everything that calls it; the real routines are wired in by the top of the
// agent (app/real_neighbours.h), the request service's two workers by
// InstallRequestService (requests/request_server.h). Tests replace hooks
// with fakes or leave them empty: an empty hook's call does nothing (and
// logs nothing), and an empty thread routine leaves its worker slot empty.
//
// Install the hooks before AgentMain runs (or, in tests, before the step that
// calls them) and change them only while no agent thread runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

namespace zlv {

// The scheme record of the settings files; hooks only pass it on.
struct Powersettings;

struct AgentNeighbours {
  // ---------------------------------------------------------------------------
  // Worker thread routines, each started by start-up in its worker slot.
  // None takes an argument; each must end when StopEvent is set (or, for the
  // event dispatch, when EventCodeEvent is set after it).

  std::function<void()> CheckingStopSvc;        // slot 0: the service pipe listener
  std::function<void()> CheckingSocketRequest;  // slot 1: the console request server
  // Slot 2: the job scheduler. Started when jobs exist; clears
  // SchedulerThreadStarted when it ends.
  std::function<void()> SchedulerTracking;
  std::function<void()> IdletimeTracking;  // slot 4: the UDP endpoint of the session programs (user_link.h)
  // Slot 5: the end of a console pause; ends at once when no pause runs.
  std::function<void()> PauseTimeExpire;
  // Slot 6: idle handling while nobody is logged on, started through
  // InitiateLogoutThread.
  std::function<void()> AfterLogoutIdletimeThreadTracking;
  std::function<void()> Eventsendingthread;  // slot 7: the event dispatch

  // ---------------------------------------------------------------------------
  // Power control

  // At start-up, after the previous run's state: fills the cleared record
  // with the machine's power capabilities. Default: ZLVPowercapbilities (power_actions.h).
  std::function<void(platform::SystemPowerCapabilities&)> ZLVPowercapbilities;
  // Mode 1 (at start-up, when no saved copy exists) saves the machine's own
  // power settings to conf\schemes\MachineDefaultsettings.txt; mode 2 (at
  // start-up once the active scheme is read, and a scheme change by request)
  // applies `scheme` to Windows; mode 0 (a stop by signal)
  // restores the machine's own settings. Default: SetActScheme (power_settings.h).
  std::function<void(const Powersettings& scheme, std::int32_t windows2000Mode, int mode)> SetActScheme;
  // sendtouser: sends one command to the session program (7 shutdown, 21
  // reset idle reporting, ...), mode 2 to the console user's; nonzero when it
  // acknowledged. Default: the session link's sendtouser (user_link.h).
  std::function<int(int command, int mode)> sendtouser;
  // sendtouser for the brightness command (4) with the brightness to send in
  // place of the active scheme's Wbrightvalue, so that a caller that needs
  // another value never changes the shared scheme record. The session link
  // installs it beside sendtouser. Default: sendtouserWithBrightness
  // (user_link.h); empty, SettingWorkingbrightness sends the plain command.
  std::function<int(int command, int mode, std::int32_t brightness)> sendtouserWithBrightness;
  // The work before a power-off: the power-off script, the events-file tags,
  // ActiveScheme.xml. Default: BeforeShutdownEventSetting (power_actions.h).
  std::function<void()> BeforeShutdownEventSetting;
  // The work before a suspend: kind 0 hibernate, 1 stand-by; suspend 0 does
  // the events-file and state work only (the machine suspends by itself).
  // Default: BeforeHibernateAndStandByEventSetting (power_actions.h).
  std::function<void(int kind, int suspend)> BeforeHibernateAndStandByEventSetting;
  // Makes the session program apply the working brightness again. Default:
  // SettingWorkingbrightness (power_actions.h).
  std::function<void()> SettingWorkingbrightness;

  // ---------------------------------------------------------------------------
  // Settings files of other pieces, read at start-up after the host
  // settings, the active policy and the scheduled jobs

  // Clears the live snooze settings and reads conf\SnoozeSettings.xml.
  // Default: LoadSnoozeSettings (snooze_settings.h).
  std::function<void()> LoadSnoozeSettings;
  // After the name lists: clears the live proxy settings, reads conf\ProxyConfig.xml and
  // moves the password between the file and "var12". Default:
  // LoadProxySettings (proxy_requests.h).
  std::function<void()> LoadProxySettings;
  // After the proxy settings: the power figures, with whether system batteries are present.
  // Default: RefreshPowerCalSettings with the power model (power_cal_settings.h).
  std::function<void(bool batteriesPresent)> RefreshPowerCalSettings;
  // Last of the settings files: clears the live device control settings and reads
  // conf\DeviceControl.xml. Default: LoadDeviceSettings (device_settings.h).
  std::function<void()> LoadDeviceSettings;

  // ---------------------------------------------------------------------------
  // Energy accounting (defaults: energy_counters.h and day_close.h)

  // At start-up, before a finished day is closed: sets the four power samples and the day's consumed and saved
  // energy to 0. Default: ClearEnergyCounters.
  std::function<void()> ClearEnergyCounters;
  // Five-minute work: samples the power now and, at every second sample,
  // books the pair into the day's energy. Default: RunEnergySampling.
  std::function<void()> RunEnergySampling;
  // Closes a finished day; with flag 1 also saves the running day's energy
  // to conf\ZLVSaving.txt (start-up and the day switch: 0; ten-minute work: 1).
  // Default: GettingEstimatedPowerInformation.
  std::function<void(int flag)> GettingEstimatedPowerInformation;
  // True after a day was closed, until a savings report is accepted; and
  // its clearing. Default: SavingsReportDue of TheEnergyState().
  std::function<bool()> SavingsReportDue;
  std::function<void()> ClearSavingsReportDue;
  // Posts the closed day's savings report; 1 when it was accepted, 0
  // otherwise. Default: 0.
  std::function<int()> SendPowerSavingsData;
  // At start-up, for the leftover update folders: the names of the sub-folders of `folder` but ".", ".." and
  // "_restore" (FindUpdteDirectorytree mode 1), in listing order. Default: none.
  std::function<std::vector<std::u16string>(std::u16string_view folder)> FindUpdteDirectorytree;
};

// The machine's power capabilities through ZLVPowercapbilities into a cleared
// record; without that hook, the emulated machine's record as os.xml gives it.
platform::SystemPowerCapabilities ReadPowerCapabilitiesThroughNeighbours();

// The one table of the process. Empty until the top of the agent installs the
// real routines (ResetNeighbours in app/real_neighbours.h); an empty hook does
// nothing.
AgentNeighbours& Neighbours();

}  // namespace zlv
