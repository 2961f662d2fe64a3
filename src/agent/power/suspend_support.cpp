#include "agent/power/suspend_support.h"

#include "agent/base/machine_power.h"
#include "agent/power/idle_sensors.h"

namespace zlv {

bool MachineCanStandBy() { return CanStandBy(ClearedPowerCapabilities()); }

Hibernation MachineHibernation() {
  if (ClearedPowerCapabilities().HiberFilePresent != 1) return Hibernation::kNoHibernationFile;
  if (!HibernationRoom()) return Hibernation::kNoRoom;
  return Hibernation::kPossible;
}

}  // namespace zlv
