// Fault switches: a counter per failing step of a facility. A test sets the
// counter to N and the next N calls of that step fail as the platform call
// would; production leaves every counter at 0.
#pragma once

#include <atomic>

namespace platform {

// True when the switch fires for this call; each firing uses up one count.
inline bool TakeFault(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

}  // namespace platform
