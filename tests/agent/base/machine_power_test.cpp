/*
 * Covers the calls that suspend the machine, shut it down or read its power capabilities, and the
 * rule that decides from those capabilities whether it can stand by. Each call returns a
 * PowerCallResult that pairs success with an error code. With no manager set the calls reach the
 * emulated machine, steered by ScriptSuspend and the fault switches; with one set through
 * SetAgentPowerManager they go to that object. The agent holds clock and manager by pointer, so
 * both must be reset before the test's objects die.
 */
#include "agent/base/machine_power.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/agent_events.h"
#include "platform/journal.h"
#include "support/stepping_clock.h"
#include "support/test_env.h"

namespace {

using namespace zlv;

// Every flag 0 (the record's own defaults describe a machine that can do both).
platform::SystemPowerCapabilities Cleared() {
  platform::SystemPowerCapabilities c;
  // The cast to void* marks the overwriting of a type with default member values as intended;
  // without it GCC may warn.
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
    // The .* operator binds looser than the dot, so this reads as caps.*(c.flag) and sets the one
    // field the row names.
    if (c.flag != nullptr) caps.*c.flag = c.value;
    EXPECT_EQ(CanStandBy(caps), c.standBy) << c.name;
  }
}

// The machine folder's power on a stepping agent clock, with no manager handed in.
class MachinePower : public ::testing::Test {
 protected:
  MachinePower() { SetAgentClock(&clock_); }
  // This body runs before the members are destroyed, so the agent lets go of clock_ while it still
  // exists. Clearing the switches keeps a leftover fault out of the next test.
  ~MachinePower() override {
    SetAgentClock(nullptr);
    platform::PowerFaultSwitches().Clear();
  }

  testing_support::TestMachine machine_;
  testing_support::SteppingClock clock_;
};

TEST_F(MachinePower, each_call_answers_with_its_own_outcome_and_error) {
  struct Case {
    const char* name;
    // Returns void because ASSERT_TRUE leaves its function with a plain return. It leaves only the
    // lambda, so a failed arrangement is reported and the row still goes on to its call.
    std::function<void()> arrange;
    std::function<PowerCallResult()> call;
    PowerCallResult expected;
    std::chrono::seconds slept{0};  // on the agent's clock
    std::optional<bool> found;      // whether the library has the function (capabilities)
  };
  platform::SystemPowerCapabilities read = Cleared();
  bool found = false;
  const auto readCapabilities = [&] { return ReadMachinePowerCapabilities(read, found); };
  const auto standBy = [] { return SuspendMachine(false, false, false); };
  // Run in this order: a call that succeeds right after one that failed has no error.
  const std::vector<Case> cases = {
      {"a stand-by the machine refuses", [] { ASSERT_TRUE(platform::ScriptSuspend("fail")); }, standBy,
       {false, platform::kPowerErrorGenFailure}},
      {"a stand-by of 120 s", [] { ASSERT_TRUE(platform::ScriptSuspend("120")); }, standBy, {true, 0},
       std::chrono::seconds(120)},
      {"a refused shutdown", [] { platform::PowerFaultSwitches().exitWindows = 1; },
       [] { return ExitMachine(platform::ExitKind::kShutdown, true, 0); }, {false, platform::kPowerErrorGenFailure}},
      {"capabilities the library lacks", [] { platform::PowerFaultSwitches().capabilitiesMissing = 1; },
       readCapabilities, {false, platform::kPowerErrorProcNotFound}, {}, false},
      {"unreadable capabilities", [] { platform::PowerFaultSwitches().capabilities = 1; }, readCapabilities,
       {false, platform::kPowerErrorGenFailure}, {}, true},
      {"capabilities read", [] {}, readCapabilities, {true, 0}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last row arranges nothing and expects success right after a row that set a fault, which
    // holds only if a switch of 1 is used up by one call.
    c.arrange();
    const std::uint64_t before = clock_.TickCount64();
    EXPECT_EQ(c.call(), c.expected);
    // Time asleep must show on the agent's clock: the 120 s stand-by moves it by 120 * 1000 =
    // 120000 ms, and rows without a slept value must not move it.
    EXPECT_EQ(clock_.TickCount64() - before, static_cast<std::uint64_t>(c.slept.count() * 1000));
    if (c.found) {
      EXPECT_EQ(found, *c.found);
    }
  }
  const std::vector<std::string> journal = platform::ReadJournal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "power: stand-by failed"), journal.end());
}

// A handed-in manager answers every call, with the error it gives.
class RefusingPowerManager final : public platform::PowerManager {
 public:
  bool GetPwrCapabilities(platform::SystemPowerCapabilities&, bool& found) override {
    // Set before refusing, so the caller sees a function that exists but fails, not one the
    // library lacks.
    found = true;
    return Refuse("capabilities");
  }
  bool SetSuspendState(bool, bool, bool) override { return Refuse("suspend"); }
  bool ExitWindows(platform::ExitKind, bool, std::uint32_t) override { return Refuse("exit"); }
  int RunCommandLine(std::string_view) override { return 0; }
  bool ShellOpenHidden(const std::filesystem::path&) override { return Refuse("open"); }
  bool SetScreenSaverActive(bool) override { return Refuse("screen saver"); }
  std::uint32_t LastError() const override { return kError; }

  static constexpr std::uint32_t kError = 5;
  std::vector<std::string> calls;

 private:
  bool Refuse(const char* call) {
    calls.emplace_back(call);
    return false;
  }
};

TEST(MachinePowerHandedIn, every_call_goes_to_the_handed_in_manager_with_its_error) {
  testing_support::TestMachine machine;
  RefusingPowerManager power;
  SetAgentPowerManager(&power);
  platform::SystemPowerCapabilities read = Cleared();
  bool found = false;
  EXPECT_EQ(SuspendMachine(true, false, false), (PowerCallResult{false, RefusingPowerManager::kError}));
  EXPECT_EQ(ExitMachine(platform::ExitKind::kReboot, true, 0), (PowerCallResult{false, RefusingPowerManager::kError}));
  EXPECT_EQ(ReadMachinePowerCapabilities(read, found), (PowerCallResult{false, RefusingPowerManager::kError}));
  // The manager is a local, so the agent must drop it before the test returns. The checks above
  // are EXPECT, not ASSERT, so a failed one cannot skip this line.
  SetAgentPowerManager(nullptr);
  EXPECT_EQ(power.calls, (std::vector<std::string>{"suspend", "exit", "capabilities"}));
  EXPECT_TRUE(platform::ReadJournal().empty()) << "the machine was not asked";
}

}  // namespace
