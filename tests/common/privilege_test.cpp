/*
 * Checks that AdjustingPrivilagesToProcess enables the shutdown privilege silently when all goes
 * well, and logs one error line for the step that fails. The result is kept in state shared by the
 * process, so each run starts with ResetPrivilegeState.
 */
#include "common/privilege.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

using testing_support::CapturingLog;
using testing_support::TestMachine;

TEST(AdjustingPrivilagesToProcess, enables_the_privilege_for_an_administrator_without_a_line) {
  TestMachine machine;  // created by the user running the test, who administers it
  zlv::ResetPrivilegeState();
  CapturingLog log;
  zlv::AdjustingPrivilagesToProcess();
  EXPECT_TRUE(zlv::ShutdownPrivilegeEnabled());
  EXPECT_EQ(log.size(), 0u);
}

TEST(AdjustingPrivilagesToProcess, logs_each_failing_step) {
  struct Case {
    // A pointer to the switch of one step, so that a single loop can arm a different fault for
    // each case.
    std::atomic<int> zlv::PrivilegeFaults::*fault;
    std::vector<std::string> lines;
    // True only for closeToken: by the time closing fails, the privilege has already been enabled.
    bool enabled;
  };
  const std::vector<Case> cases = {
      {.fault = &zlv::PrivilegeFaults::openToken, .lines = {"ErrorN0:49\tCode:5"}, .enabled = false},
      {.fault = &zlv::PrivilegeFaults::lookup, .lines = {"ErrorN0:250\tCode:1313"}, .enabled = false},
      {.fault = &zlv::PrivilegeFaults::notHeld, .lines = {"ErrorN0:251\tCode:1300"}, .enabled = false},
      {.fault = &zlv::PrivilegeFaults::closeToken, .lines = {"ErrorN0:252\tCode:6"}, .enabled = true},
      {.fault = &zlv::PrivilegeFaults::raise, .lines = {"#11\tCode:catch"}, .enabled = false},
  };
  TestMachine machine;
  for (const auto& c : cases) {
    zlv::ResetPrivilegeState();
    zlv::PrivilegeFaultSwitches().*c.fault = 1;
    CapturingLog log;
    zlv::AdjustingPrivilagesToProcess();
    std::vector<std::string> lines;
    for (const auto& [kind, text] : log.Lines()) {
      EXPECT_EQ(kind, zlv::kLogError);
      lines.push_back(text);
    }
    // Compares the whole list, so a second line following from the first failure would also be
    // caught.
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(zlv::ShutdownPrivilegeEnabled(), c.enabled) << c.lines[0];
  }
  zlv::ResetPrivilegeState();
}

}  // namespace
