#include "agent/power/suspend_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/power/idle_sensors.h"
#include "agent/power/power_env.h"

namespace {

using namespace zlv;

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
