#include "agent/power/suspend_support.h"

#include "agent/base/machine_power.h"
#include "agent/power/idle_sensors.h"

namespace zlv {

bool CanStandBy(const platform::SystemPowerCapabilities& capabilities) {
  return capabilities.SystemS1 == 1 || capabilities.SystemS2 == 1 || capabilities.SystemS3 == 1 ||
         capabilities.SleepButtonPresent == 1;
}

bool MachineCanStandBy() { return CanStandBy(ClearedPowerCapabilities()); }

Hibernation MachineHibernation() {
  if (ClearedPowerCapabilities().HiberFilePresent != 1) return Hibernation::kNoHibernationFile;
  if (!HibernationRoom()) return Hibernation::kNoRoom;
  return Hibernation::kPossible;
}

}  // namespace zlv
