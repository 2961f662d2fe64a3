/*
 * Keeps one process-wide set of fault counters, created on first use, and turns a pending `raise`
 * count into a thrown std::runtime_error.
 */
#include "agent/base/utility_faults.h"

#include <stdexcept>

#include "platform/fault_switch.h"

namespace zlv {

void UtilityFaults::Clear() {
  versionRead = 0;
  loadLibrary = 0;
  freeLibrary = 0;
  openToken = 0;
  raise = 0;
}

UtilityFaults& UtilityFaultSwitches() {
  static UtilityFaults faults;
  return faults;
}

void MaybeRaiseUtilityFault() {
  if (platform::TakeFault(UtilityFaultSwitches().raise)) throw std::runtime_error("fault switch");
}

}  // namespace zlv
