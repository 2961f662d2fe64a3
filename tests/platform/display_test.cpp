/*
 * Tests the monitor list of a simulated machine, whose states are read from a text file in the
 * machine folder, one name a line. The fixture gives its tests a new machine and a new display
 * object; a test that needs a particular list writes the file first, then compares what the
 * display reads back. The on and off broadcasts are checked twice, by the journal entry and by the
 * states a later read returns.
 */
#include "platform/display.h"

#include <gtest/gtest.h>

#include "platform/journal.h"
#include "support/test_env.h"

namespace {

using platform::DevicePowerState;

class Display : public ::testing::Test {
 protected:
  // The switch lives outside the fixture, so it is cleared here, even after a test that stopped at
  // an ASSERT, to keep its failure out of the next test.
  ~Display() override { platform::DisplayFaultSwitches().failEnumeration = false; }
  // Members are built in declaration order, so the machine exists before CreateDisplay runs and
  // outlives the display.
  testing_support::TestMachine machine_;
  std::unique_ptr<platform::Display> display_ = platform::CreateDisplay();
};

// The names the monitor list and the device store both keep.
TEST(DevicePowerStateNames, each_state_reads_back_from_its_name_in_any_case) {
  struct Case {
    DevicePowerState state;
    const char* name;
  };
  const Case cases[] = {
      {DevicePowerState::kD0, "D0"},
      {DevicePowerState::kD1, "D1"},
      {DevicePowerState::kD2, "D2"},
      {DevicePowerState::kD3, "D3"},
      {DevicePowerState::kUnspecified, "Unspecified"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(platform::DevicePowerStateName(c.state), c.name);
    EXPECT_EQ(platform::ParseDevicePowerState(c.name), c.state) << c.name;
  }
  EXPECT_EQ(platform::ParseDevicePowerState("d3"), DevicePowerState::kD3);
  // Apart from case the match is exact: "D0 " with its trailing space is not D0. An unknown name
  // gives the same value as the real name "Unspecified", so the result alone cannot tell them
  // apart.
  for (const char* other : {"", "D4", "D0 ", "on"})
    EXPECT_EQ(platform::ParseDevicePowerState(other), DevicePowerState::kUnspecified) << other;
}

TEST_F(Display, a_new_machine_has_one_monitor_that_is_on) {
  std::vector<DevicePowerState> states;
  ASSERT_TRUE(display_->MonitorPowerStates(states));
  EXPECT_EQ(states, std::vector<DevicePowerState>{DevicePowerState::kD0});
}

TEST_F(Display, reads_every_monitor_of_the_machine_folder) {
  // Four lines give three entries: the carriage return is dropped and the blank line skipped, but
  // the unknown D9 still counts as a monitor.
  testing_support::WriteFileBytes(machine_.machine() / "display" / "monitors", "D3\r\nd0\n\nD9\n");
  std::vector<DevicePowerState> states;
  ASSERT_TRUE(display_->MonitorPowerStates(states));
  EXPECT_EQ(states, (std::vector<DevicePowerState>{DevicePowerState::kD3, DevicePowerState::kD0,
                                                   DevicePowerState::kUnspecified}));
}

TEST_F(Display, an_empty_list_means_no_monitor_is_present) {
  testing_support::WriteFileBytes(machine_.machine() / "display" / "monitors", "");
  // Starts with one entry, so that an empty result proves the call clears the vector rather than
  // adding to it.
  std::vector<DevicePowerState> states{DevicePowerState::kD0};
  ASSERT_TRUE(display_->MonitorPowerStates(states));
  EXPECT_TRUE(states.empty());
}

TEST_F(Display, the_monitor_on_broadcast_is_journalled_and_turns_every_monitor_on) {
  testing_support::WriteFileBytes(machine_.machine() / "display" / "monitors", "D3\nD2\n");
  display_->BroadcastMonitorOn(std::chrono::milliseconds(1000));
  EXPECT_EQ(platform::ReadJournal(), std::vector<std::string>{"display: broadcast monitor on (timeout 1000 ms)"});
  std::vector<DevicePowerState> states;
  ASSERT_TRUE(display_->MonitorPowerStates(states));
  EXPECT_EQ(states, (std::vector<DevicePowerState>{DevicePowerState::kD0, DevicePowerState::kD0}));
}

TEST_F(Display, the_monitor_off_broadcast_is_journalled_and_turns_every_monitor_off) {
  testing_support::WriteFileBytes(machine_.machine() / "display" / "monitors", "D0\nD0\n");
  display_->BroadcastMonitorOff(std::chrono::milliseconds(1000));
  EXPECT_EQ(platform::ReadJournal(), std::vector<std::string>{"display: broadcast monitor off (timeout 1000 ms)"});
  std::vector<DevicePowerState> states;
  ASSERT_TRUE(display_->MonitorPowerStates(states));
  EXPECT_EQ(states, (std::vector<DevicePowerState>{DevicePowerState::kD3, DevicePowerState::kD3}));
}

TEST_F(Display, a_failing_enumeration_reports_failure) {
  platform::DisplayFaultSwitches().failEnumeration = true;
  std::vector<DevicePowerState> states{DevicePowerState::kD0};
  // A failure must empty the vector too, so that no stale state is left in it.
  EXPECT_FALSE(display_->MonitorPowerStates(states));
  EXPECT_TRUE(states.empty());
}

}  // namespace
