// Ports remembered for a while each: the rounds of lookups remember ports
// found slow, crowded, alone or shared until a time of their own, and at
// most a bound of each, so that what another user's senders make them learn
// stays bounded. The one whose time ends first is forgotten first.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <variant>

namespace platform {

// `Value` is what is kept beside each port's time (none by default).
template <class Value = std::monostate>
class ExpiringPorts {
 public:
  explicit ExpiringPorts(std::size_t atMost) : atMost_(atMost) {}

  // `port`'s value, whatever its time; nullptr when it is not remembered.
  const Value* Find(std::uint16_t port) const {
    const auto it = ports_.find(port);
    return it == ports_.end() ? nullptr : &it->second.value;
  }
  // `port`'s value while its time has not ended at `now`; a port whose time
  // has ended is forgotten, and nullptr.
  const Value* Live(std::uint16_t port, std::chrono::nanoseconds now) {
    const auto it = ports_.find(port);
    if (it == ports_.end()) return nullptr;
    if (now < it->second.until) return &it->second.value;
    ports_.erase(it);
    return nullptr;
  }
  // Remembers `port` until `until`, its value kept when it was remembered
  // already (else the default), and returns the value to set. A new port
  // takes the place of the one whose time ends first once atMost are kept.
  Value& Remember(std::uint16_t port, std::chrono::nanoseconds until) {
    if (ports_.size() >= atMost_ && !ports_.contains(port))
      ports_.erase(std::min_element(ports_.begin(), ports_.end(),
                                    [](const auto& a, const auto& b) { return a.second.until < b.second.until; }));
    Entry& entry = ports_[port];
    entry.until = until;
    return entry.value;
  }
  // Forgets `port` when its time has ended at `now`.
  void ForgetEnded(std::uint16_t port, std::chrono::nanoseconds now) {
    if (const auto it = ports_.find(port); it != ports_.end() && now >= it->second.until) ports_.erase(it);
  }
  void Forget(std::uint16_t port) { ports_.erase(port); }
  bool empty() const { return ports_.empty(); }
  std::size_t size() const { return ports_.size(); }

 private:
  struct Entry {
    std::chrono::nanoseconds until{0};
    Value value{};
  };
  std::map<std::uint16_t, Entry> ports_;
  std::size_t atMost_;
};

}  // namespace platform
