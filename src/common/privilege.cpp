/*
 * Decides whether the process's effective user counts as machine administrator and records a yes
 * in a process-wide flag. Test counters can make each step fail, and exceptions end in Guarded's
 * catch-all line.
 */
#include "common/privilege.h"
#include "platform/fault_switch.h"

#include <stdexcept>
#include <unistd.h>

#include "common/log.h"
#include "platform/errors.h"
#include "platform/session.h"

namespace zlv {
namespace {

std::atomic<bool> g_shutdownEnabled{false};

}  // namespace

void AdjustingPrivilagesToProcess() {
  Guarded("#11\tCode:%s", [] {
    PrivilegeFaults& faults = PrivilegeFaultSwitches();
    if (platform::TakeFault(faults.raise)) throw std::runtime_error("privilege");
    if (platform::TakeFault(faults.openToken)) {
      LogError("ErrorN0:49\tCode:%d", static_cast<int>(platform::kErrorAccessDenied));
      return;
    }
    // A counter is used up only when its step is reached: with `lookup` and `notHeld` both at 1,
    // the first call logs 250 and the second logs 251.
    if (platform::TakeFault(faults.lookup)) {
      LogError("ErrorN0:250\tCode:%d", static_cast<int>(platform::kErrorNoSuchPrivilege));
    } else if (!platform::TakeFault(faults.notHeld) && platform::IsMachineAdministrator(static_cast<std::uint32_t>(::geteuid()))) {
      // Later failing calls leave this set; only ResetPrivilegeState clears it.
      g_shutdownEnabled = true;
    } else {
      LogError("ErrorN0:251\tCode:%d", static_cast<int>(platform::kErrorNotAllAssigned));
    }
    // Runs after a failed lookup too, so one call can log two lines, and a failure here does not
    // undo the flag.
    if (platform::TakeFault(faults.closeToken))
      LogError("ErrorN0:252\tCode:%d", static_cast<int>(platform::kErrorInvalidHandle));
  });
}

bool ShutdownPrivilegeEnabled() { return g_shutdownEnabled.load(); }

void PrivilegeFaults::Clear() {
  openToken = 0;
  lookup = 0;
  closeToken = 0;
  notHeld = 0;
  raise = 0;
}

PrivilegeFaults& PrivilegeFaultSwitches() {
  static PrivilegeFaults faults;
  return faults;
}

void ResetPrivilegeState() {
  g_shutdownEnabled = false;
  PrivilegeFaultSwitches().Clear();
}

}  // namespace zlv
