#include "agent/app/real_neighbours.h"

#include "agent/accounting/day_close.h"
#include "agent/accounting/energy_counters.h"
#include "agent/accounting/power_model.h"
#include "agent/devices/device_control.h"
#include "agent/power/user_link.h"
#include "agent/reports/maker_reports.h"
#include "agent/reports/software_upload.h"
#include "agent/reports/update_folders.h"
#include "agent/requests/event_dispatch.h"
#include "agent/requests/proxy_requests.h"
#include "agent/settings/device_settings.h"
#include "agent/settings/power_cal_settings.h"
#include "agent/settings/snooze_settings.h"
#include "platform/installed_packages.h"

namespace zlv {

AgentNeighbours RealNeighbours() {
  AgentNeighbours n;
  // Until the power control reads them itself, the emulated machine's record.
  n.ZLVPowercapbilities = [](platform::SystemPowerCapabilities& capabilities) {
    capabilities = platform::ReadOsIdentity().power;
  };

  // The session link: the UDP endpoint and the command sender.
  n.IdletimeTracking = IdletimeTracking;
  n.sendtouser = sendtouser;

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
  // The installed programs an inventory lists: the machine's own packages,
  // taken into the emulated registry once.
  platform::SeedUninstallKey();
  TheInstalledAppHooks().SendInstalledApplication = [](const InstalledAppTable& scan, InstalledAppTable& stored) {
    return SendInstalledApplication(scan, stored, *LiveProxySettings().Copy());
  };
}

}  // namespace zlv
