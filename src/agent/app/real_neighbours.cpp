#include "agent/app/real_neighbours.h"

#include "agent/accounting/day_close.h"
#include "agent/accounting/energy_counters.h"
#include "agent/accounting/power_model.h"
#include "agent/devices/device_control.h"
#include "agent/power/after_logout.h"
#include "agent/power/pause.h"
#include "agent/power/power_actions.h"
#include "agent/power/power_hooks.h"
#include "agent/power/power_settings.h"
#include "agent/power/user_link.h"
#include "agent/reports/maker_reports.h"
#include "agent/reports/software_upload.h"
#include "agent/reports/update_folders.h"
#include "agent/requests/event_dispatch.h"
#include "agent/requests/power_requests.h"
#include "agent/requests/proxy_requests.h"
#include "agent/requests/request_server.h"
#include "agent/schedule/scheduler_thread.h"
#include "agent/settings/device_settings.h"
#include "agent/settings/power_cal_settings.h"
#include "agent/settings/snooze_settings.h"
#include "platform/installed_packages.h"

namespace zlv {

AgentNeighbours RealNeighbours() {
  AgentNeighbours n;
  // The power control: capabilities, the machine's power settings, the work
  // around a suspend or shutdown, the pause and after-logout threads.
  n.ZLVPowercapbilities = ZLVPowercapbilities;
  n.SetActScheme = SetActScheme;
  n.BeforeShutdownEventSetting = BeforeShutdownEventSetting;
  n.BeforeHibernateAndStandByEventSetting = BeforeHibernateAndStandByEventSetting;
  n.SettingWorkingbrightness = SettingWorkingbrightness;
  n.PauseTimeExpire = PauseTimeExpire;
  n.AfterLogoutIdletimeThreadTracking = AfterLogoutIdletimeThreadTracking;

  // The session link: the UDP endpoint and the command sender.
  n.IdletimeTracking = IdletimeTracking;
  n.sendtouser = sendtouser;
  // The job scheduler (worker slot 2).
  n.SchedulerTracking = SchedulerTracking;
  n.sendtouserWithBrightness = sendtouserWithBrightness;

  n.LoadSnoozeSettings = LoadSnoozeSettings;
  n.LoadProxySettings = LoadProxySettings;
  // The overload with the power model's own family tables.
  n.RefreshPowerCalSettings = [](bool batteriesPresent) { RefreshPowerCalSettings(batteriesPresent); };
  n.LoadDeviceSettings = LoadDeviceSettingsWithStore;

  n.ClearEnergyCounters = ClearEnergyCounters;
  n.RunEnergySampling = RunEnergySampling;
  n.GettingEstimatedPowerInformation = GettingEstimatedPowerInformation;
  n.SavingsReportDue = [] { return TheEnergyState().SavingsReportDue.load() == 1; };
  n.ClearSavingsReportDue = [] { TheEnergyState().SavingsReportDue = 0; };
  n.SendPowerSavingsData = [] { return SendPowerSavingsData(*LiveProxySettings().Copy()); };
  n.FindUpdteDirectorytree = [](std::u16string_view folder) {
    FileListTable table;
    FindUpdteDirectorytree(folder, table, kListFolders);
    return table.names;
  };
  n.Eventsendingthread = Eventsendingthread;
  return n;
}

void ResetNeighbours() { Neighbours() = RealNeighbours(); }

void InstallRealHooks() {
  InstallDeviceControl();
  // The power actions and the scheduler close and open the request server
  // around a suspend.
  ThePowerActionHooks().SetServerEnabled = SetServerEnabled;
  // The screen lock answers the console's LockScreen request itself.
  ThePowerActionHooks().ReplyToConsole = ReplyToConsoleRequest;
  // The routines the session link, the scheduler and the console's requests call.
  PowerHooks& power = ThePowerHooks();
  power.screensaver = screensaver;
  // The scheduler's own suspend, on the power actions' machine power.
  power.SetSuspendState = [](bool hibernate, std::uint32_t& error) {
    platform::PowerManager& manager = ThePowerActionHooks().Manager();
    const bool suspended = manager.SetSuspendState(hibernate, false, false);
    if (!suspended) error = manager.LastError();
    return suspended;
  };
  // The console's pause and resume requests.
  power.StartPause = StartPause;
  power.ResumePause = ResumePause;
  power.ControlExternalevents = [](platform::ConsoleControlEvent event) {
    return ControlExternalevents(static_cast<int>(event)) != 0;
  };
  // The installed programs an inventory lists: the machine's own packages,
  // taken into the emulated registry once.
  platform::SeedUninstallKey();
  TheInstalledAppHooks().SendInstalledApplication = [](const InstalledAppTable& scan, InstalledAppTable& stored) {
    return SendInstalledApplication(scan, stored, *LiveProxySettings().Copy());
  };
}

}  // namespace zlv
