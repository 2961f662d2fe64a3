// The console's way to the agent: one exchange on a channel. The session and
// the windows ask through this seam, so tests answer with a scripted agent.
// Safe to call from any thread: an exchange keeps nothing between calls.
#pragma once

#include <memory>
#include <string_view>

#include "console/client/agent_transport.h"

namespace zlv::console {

class ExchangeLink {
 public:
  virtual ~ExchangeLink() = default;
  // One exchange; `wakeFd` (an event's PollFd, or -1) ends the wait early
  // with kCancelled.
  virtual ExchangeResult Exchange(const AgentChannel& channel, std::u16string_view request, int wakeFd) = 0;
};

// Exchanges over loopback TCP with the agent at `address`, waiting on `clock`
// (the process's clock when null).
std::unique_ptr<ExchangeLink> CreateSocketLink(const AgentAddress& address, platform::Clock* clock = nullptr);

}  // namespace zlv::console
