#include "agent/app/real_neighbours.h"

#include "agent/accounting/day_close.h"
#include "agent/accounting/energy_counters.h"
#include "agent/accounting/power_model.h"
#include "agent/devices/device_control.h"
#include "agent/power/after_logout.h"
#include "agent/power/pause.h"
#include "agent/power/power_actions.h"
#include "agent/power/power_settings.h"
#include "agent/requests/proxy_requests.h"
#include "agent/requests/request_server.h"
#include "agent/settings/device_settings.h"
#include "agent/settings/power_cal_settings.h"
#include "agent/settings/snooze_settings.h"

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
  return n;
}

void ResetNeighbours() { Neighbours() = RealNeighbours(); }

void InstallRealHooks() {
  InstallDeviceControl();
  // The power actions close the request server around a suspend.
  ThePowerActionHooks().SetServerEnabled = SetServerEnabled;
}

}  // namespace zlv
