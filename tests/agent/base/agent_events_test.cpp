/*
 * Checks that a stop-event wait times out on an injected clock without real delay, and that an
 * event slot keeps only its latest code until taken.
 */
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
  // Time may move only once the waiter is blocked; a wait begun after the advance would see none
  // of those 60s.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(60s);
  waiter.join();
  EXPECT_FALSE(stopped);
  // The clock is a local, so it must be uninstalled before it goes out of scope.
  zlv::SetAgentClock(nullptr);
}

TEST(EventSlot, a_second_code_replaces_the_first_and_take_empties_it) {
  using zlv::AgentEventCode;
  zlv::EventSlot slot;
  slot.Set(AgentEventCode::kHibernate, "InsufficientSpace for Hibernation");
  // Replaces the code alone; the text from the earlier Set stays.
  slot.SetCode(AgentEventCode::kDeviceSettingsChanged);
  EXPECT_EQ(slot.Get().EventCode, AgentEventCode::kDeviceSettingsChanged);
  EXPECT_EQ(slot.Get().EventText, "InsufficientSpace for Hibernation");
  const auto taken = slot.Take();
  EXPECT_EQ(taken.EventCode, AgentEventCode::kDeviceSettingsChanged);
  EXPECT_EQ(slot.Get().EventCode, AgentEventCode::kNone);
  EXPECT_TRUE(slot.Get().EventText.empty());
}

}  // namespace
