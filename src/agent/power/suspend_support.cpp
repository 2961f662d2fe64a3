/*
 * Answers two suspend questions, each from its own new capability read, keeping nothing between
 * calls.
 */
#include "agent/power/suspend_support.h"

#include "agent/base/machine_power.h"

namespace zlv {

bool MachineCanStandBy() { return CanStandBy(ClearedPowerCapabilities()); }

bool MachineHasHibernationFile() { return ClearedPowerCapabilities().HiberFilePresent == 1; }

}  // namespace zlv
