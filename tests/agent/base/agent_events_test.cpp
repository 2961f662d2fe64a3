#include "agent/base/agent_events.h"

#include <gtest/gtest.h>
#include <thread>

#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(AgentEvents, run_on_the_installed_clock) {
  testing_support::FakeClock clock;
  zlv::SetAgentClock(&clock);
  bool stopped = true;
  std::thread waiter([&] { stopped = zlv::Events().StopEvent.Wait(60s); });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(60s);
  waiter.join();
  EXPECT_FALSE(stopped);
  zlv::SetAgentClock(nullptr);
}

TEST(EventSlot, a_second_code_replaces_the_first_and_take_empties_it) {
  zlv::EventSlot slot;
  slot.Set(7, "InsufficientSpace for Hibernation");
  slot.SetCode(18);
  EXPECT_EQ(slot.Get().EventCode, 18);
  EXPECT_EQ(slot.Get().EventText, "InsufficientSpace for Hibernation");
  const auto taken = slot.Take();
  EXPECT_EQ(taken.EventCode, 18);
  EXPECT_EQ(slot.Get().EventCode, 0);
  EXPECT_TRUE(slot.Get().EventText.empty());
}

}  // namespace
