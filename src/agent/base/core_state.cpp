/*
 * Keeps one CoreState, built on first use; a reset stores its fields one by one, not as a single
 * step.
 */
#include "agent/base/core_state.h"

namespace zlv {

CoreState& TheCoreState() {
  static CoreState state;
  return state;
}

void ResetCoreState() {
  CoreState& s = TheCoreState();
  s.ShutdownEventFlag = 0;
  s.PowerCalcFlag = 0;
  s.EventsFrozen = 0;
  s.IdleSince.Set({});
  s.BootTime.Set({});
  s.BootedToday = 0;
  s.UptimeMs = 0;
}

}  // namespace zlv
