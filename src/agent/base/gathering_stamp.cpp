/*
 * Judges a gathering's age by agent clock ticks.
 */
#include "agent/base/gathering_stamp.h"

#include "agent/base/agent_events.h"

namespace zlv {

bool GatheringStamp::Within(std::chrono::milliseconds reuse) const {
  const std::uint64_t now = AgentClock().TickCount64();
  // Comparing first keeps the unsigned difference from wrapping; marked at 1000 with reuse 500,
  // 1499 passes and 1500 fails.
  return at_ && now >= *at_ && now - *at_ < static_cast<std::uint64_t>(reuse.count());
}

void GatheringStamp::Mark() { at_ = AgentClock().TickCount64(); }

}  // namespace zlv
