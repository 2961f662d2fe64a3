/*
 * Checks the two machine-capability questions, hibernation file and stand-by, against a faked
 * power environment. Each table row sets the fake's capabilities, asks both questions, then
 * compares the answers and the calls those questions added to the fake's log. The fixture's
 * idle-sensor hook counts requests for hibernation room, and that count must still be zero after
 * the last row.
 */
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
      return true;
    };
  }
  // The hook captures this fixture, so it is reset here; left in place, a later call would
  // increment a destroyed counter.
  ~MachineSuspendSupport() override { ResetIdleSensors(); }

  int roomAsked = 0;
};

TEST_F(MachineSuspendSupport, each_question_reads_the_capabilities_anew_and_none_asks_for_room) {
  struct Case {
    const char* name;
    bool readable;  // the capabilities can be read
    std::uint8_t hiberFile;
    std::uint8_t sleepState;
    bool hibernationFile;
    bool standBy;
  };
  // The flag of 2 expects false, so a plain nonzero test for the hibernation file would fail that
  // row.
  const std::vector<Case> cases = {
      {"a hibernation file and S3", true, 1, 1, true, true},
      {"neither", true, 0, 0, false, false},
      {"a hibernation file of 2", true, 2, 1, false, true},
      // The record stays cleared: neither stand-by nor a hibernation file.
      {"capabilities that cannot be read", false, 1, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    power.capabilitiesOk = c.readable;
    power.capabilities = platform::SystemPowerCapabilities{};
    power.capabilities.HiberFilePresent = c.hiberFile;
    power.capabilities.SystemS3 = c.sleepState;
    // With the other sleep fields at zero, S3 alone decides the stand-by answer.
    power.capabilities.SystemS1 = power.capabilities.SystemS2 = power.capabilities.SleepButtonPresent = 0;
    // The call log grows across rows, so only entries past this count belong to the current one.
    const std::size_t callsBefore = power.Calls().size();
    EXPECT_EQ(MachineHasHibernationFile(), c.hibernationFile);
    EXPECT_EQ(MachineCanStandBy(), c.standBy);
    // Hibernation is switched on before the capabilities are read, every time.
    const std::vector<std::string> calls = power.Calls();
    // Two questions must add four entries; an answer kept from the first would leave only two.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(callsBefore), calls.end()),
              (std::vector<std::string>{"command powercfg hibernate on", "capabilities",
                                        "command powercfg hibernate on", "capabilities"}));
  }
  // Room on drive C: is each caller's own question.
  EXPECT_EQ(roomAsked, 0);
}

}  // namespace
