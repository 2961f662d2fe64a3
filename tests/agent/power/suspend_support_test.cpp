#include "agent/power/suspend_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/power/idle_sensors.h"
#include "agent/power/power_env.h"

namespace {

using namespace zlv;

// Every flag 0 (the record's own defaults describe a machine that can do both).
platform::SystemPowerCapabilities Cleared() {
  platform::SystemPowerCapabilities c;
  std::memset(static_cast<void*>(&c), 0, sizeof c);
  return c;
}

TEST(SuspendSupport, a_sleep_state_or_a_sleep_button_set_to_1_lets_the_machine_stand_by) {
  using Flag = std::uint8_t platform::SystemPowerCapabilities::*;
  struct Case {
    const char* name;
    Flag flag;  // nullptr: none set
    std::uint8_t value;
    bool standBy;
  };
  const std::vector<Case> cases = {
      {"nothing", nullptr, 0, false},
      {"S1", &platform::SystemPowerCapabilities::SystemS1, 1, true},
      {"S2", &platform::SystemPowerCapabilities::SystemS2, 1, true},
      {"S3", &platform::SystemPowerCapabilities::SystemS3, 1, true},
      {"a sleep button alone", &platform::SystemPowerCapabilities::SleepButtonPresent, 1, true},
      // A flag counts when it is 1, as the system information and battery replies read it.
      {"S3 of 2", &platform::SystemPowerCapabilities::SystemS3, 2, false},
      {"S4 (hibernation) alone", &platform::SystemPowerCapabilities::SystemS4, 1, false},
  };
  for (const Case& c : cases) {
    platform::SystemPowerCapabilities caps = Cleared();
    if (c.flag != nullptr) caps.*c.flag = c.value;
    EXPECT_EQ(CanStandBy(caps), c.standBy) << c.name;
  }
}

class MachineSuspendSupport : public testing_support::PowerTest {
 protected:
  MachineSuspendSupport() {
    TheIdleSensors().HibernationRoom = [this] {
      ++roomAsked;
      return room;
    };
  }
  ~MachineSuspendSupport() override { ResetIdleSensors(); }

  int roomAsked = 0;
  bool room = true;
};

TEST_F(MachineSuspendSupport, hibernation_needs_a_hibernation_file_and_then_room_on_drive_c) {
  struct Case {
    const char* name;
    bool readable;  // the capabilities can be read
    std::uint8_t hiberFile;
    bool room;
    Hibernation expected;
    int roomAsked;
    bool standBy;
  };
  const std::vector<Case> cases = {
      {"file and room", true, 1, true, Hibernation::kPossible, 1, true},
      {"file without room", true, 1, false, Hibernation::kNoRoom, 1, true},
      {"no file: room is not asked", true, 0, true, Hibernation::kNoHibernationFile, 0, true},
      // The record stays cleared: neither stand-by nor hibernation.
      {"capabilities that cannot be read", false, 1, true, Hibernation::kNoHibernationFile, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    power.capabilitiesOk = c.readable;
    power.capabilities = platform::SystemPowerCapabilities{};
    power.capabilities.HiberFilePresent = c.hiberFile;
    room = c.room;
    roomAsked = 0;
    const std::size_t callsBefore = power.Calls().size();
    EXPECT_EQ(MachineHibernation(), c.expected);
    EXPECT_EQ(roomAsked, c.roomAsked);
    // Hibernation is switched on before the capabilities are read, every time.
    const std::vector<std::string> calls = power.Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(callsBefore), calls.end()),
              (std::vector<std::string>{"command powercfg hibernate on", "capabilities"}));
    EXPECT_EQ(MachineCanStandBy(), c.standBy);
  }
}

}  // namespace
