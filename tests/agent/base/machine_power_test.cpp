#include "agent/base/machine_power.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace zlv;

// Every flag 0 (the record's own defaults describe a machine that can do both).
platform::SystemPowerCapabilities Cleared() {
  platform::SystemPowerCapabilities c;
  std::memset(static_cast<void*>(&c), 0, sizeof c);
  return c;
}

TEST(CanStandBy, a_sleep_state_or_a_sleep_button_set_to_1_lets_the_machine_stand_by) {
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

}  // namespace
