#include "agent/power/link_budget.h"

#include <chrono>

namespace zlv {

bool LinkBudget::Spend(std::optional<std::uint32_t> owner, const platform::Clock& clock) {
  if (owner && *owner == 0) return true;
  const std::uint64_t now = clock.TickCount64();
  constexpr auto kSecond = static_cast<std::uint64_t>(std::chrono::milliseconds(std::chrono::seconds(1)).count());
  std::lock_guard lock(mutex_);
  // One entry per user of the machine, and one for the unknown: no bound needed.
  Second& second = seconds_[owner];
  if (second.spent == 0 || now - second.start >= kSecond) second = Second{now, 0};
  if (second.spent >= perSecond_) return false;
  ++second.spent;
  return true;
}

void LinkBudget::Clear() {
  std::lock_guard lock(mutex_);
  seconds_.clear();
}

}  // namespace zlv
