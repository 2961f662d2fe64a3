#include "agent/core/agent_neighbours.h"

#include "agent/accounting/day_close.h"
#include "agent/accounting/energy_counters.h"
#include "agent/core/device_settings.h"
#include "agent/core/power_cal_settings.h"
#include "agent/core/proxy_requests.h"
#include "agent/core/snooze_settings.h"
#include "agent/power/user_link.h"

namespace zlv {
namespace {

AgentNeighbours Defaults() {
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
  n.LoadDeviceSettings = LoadDeviceSettings;

  n.ClearEnergyCounters = ClearEnergyCounters;
  n.RunEnergySampling = RunEnergySampling;
  n.GettingEstimatedPowerInformation = GettingEstimatedPowerInformation;
  n.SavingsReportDue = [] { return TheEnergyState().SavingsReportDue.load() == 1; };
  n.ClearSavingsReportDue = [] { TheEnergyState().SavingsReportDue = 0; };
  return n;
}

}  // namespace

AgentNeighbours& Neighbours() {
  static AgentNeighbours neighbours = Defaults();
  return neighbours;
}

void ResetNeighbours() { Neighbours() = Defaults(); }

}  // namespace zlv
