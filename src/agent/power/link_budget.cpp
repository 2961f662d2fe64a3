#include "agent/power/link_budget.h"

#include <cctype>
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

std::int32_t LeadingKind(std::string_view datagram) {
  std::size_t p = 0;
  while (p < datagram.size() && std::isspace(static_cast<unsigned char>(datagram[p])) != 0) ++p;
  const std::size_t start = p;
  bool negative = false;
  if (p < datagram.size() && (datagram[p] == '+' || datagram[p] == '-')) {
    negative = datagram[p] == '-';
    ++p;
  }
  std::int32_t kind = 0;
  while (p < datagram.size() && p - start < 4 && datagram[p] >= '0' && datagram[p] <= '9')
    kind = kind * 10 + (datagram[p++] - '0');
  return negative ? -kind : kind;
}

}  // namespace zlv
