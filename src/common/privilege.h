// The shutdown privilege of the running process. On this platform there is
// no token to adjust: the privilege is held by a process whose user
// administers the emulated machine (platform::IsMachineAdministrator), and
// enabling it is recorded for the power actions to check.
#pragma once

#include <atomic>

namespace zlv {

// Enables the shutdown privilege. Logs "ErrorN0:49\tCode:%d" when the token
// cannot be opened, "ErrorN0:250\tCode:%d" when the privilege cannot be looked
// up (nothing adjusted), "ErrorN0:251\tCode:%d" when it is not held (1300),
// "ErrorN0:252\tCode:%d" when the token cannot be closed; "#11\tCode:%s" on an
// exception.
void AdjustingPrivilagesToProcess();

// True once AdjustingPrivilagesToProcess enabled the privilege (tests).
bool ShutdownPrivilegeEnabled();

// Fault switches (tests): each counter makes that many of the next calls of
// the step fail. `raise` throws inside the routine.
struct PrivilegeFaults {
  std::atomic<int> openToken{0};   // fails with 5
  std::atomic<int> lookup{0};      // fails with 1313
  std::atomic<int> closeToken{0};  // fails with 6
  std::atomic<int> notHeld{0};     // the user counts as no administrator
  std::atomic<int> raise{0};
  void Clear();
};
PrivilegeFaults& PrivilegeFaultSwitches();
// Back to the state of a fresh process (tests).
void ResetPrivilegeState();

}  // namespace zlv
