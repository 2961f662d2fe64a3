// What the session link's endpoint spends on each sender's owner before it
// reads a datagram: a budget of datagrams a second for every owner, so that
// one user's flood of datagrams, however well formed, costs the link little
// more than their receives and never delays another user's program.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/clock.h"

namespace zlv {

// The datagrams of one owner the link handles in one second of the agent's
// clock. A session program sends a heartbeat every few seconds, an idle
// report a minute and one answer to each command; a user with several
// sessions, or a program repeating a login until it is acknowledged, stays far
// below it. Beyond it the owner's datagrams are dropped unread until its next second.
inline constexpr int kLinkDatagramsPerOwnerPerSecond = 200;

// Datagrams handled for each owner in the current second of a clock. The
// second of an owner begins with its first datagram after the last one ended.
// Senders whose owner is unknown share one budget. Root's datagrams are not
// counted: root's programs may do anything on the machine already, and a
// flood of root's is nothing another user can start. Safe to call from
// several threads.
class LinkBudget {
 public:
  explicit LinkBudget(int perSecond = kLinkDatagramsPerOwnerPerSecond) : perSecond_(perSecond) {}

  // Spends one datagram of `owner` (none: unknown) at `clock`'s present:
  // true while the owner's second has budget left, false (nothing spent)
  // when it is used up.
  bool Spend(std::optional<std::uint32_t> owner, const platform::Clock& clock);
  // Every owner's budget whole again (a new endpoint, tests).
  void Clear();

 private:
  struct Second {
    std::uint64_t start = 0;  // tick count of its first datagram
    int spent = 0;
  };
  const int perSecond_;
  std::mutex mutex_;
  std::map<std::optional<std::uint32_t>, Second> seconds_;
};

}  // namespace zlv
