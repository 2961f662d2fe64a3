/*
 * Runs the OS identity queries against an emulated Windows, in the AgentServices fixture with its
 * captured log. A test either writes an OsIdentity for the query to read back or sets a switch in
 * UtilityFaultSwitches to make one step fail. GetNativeOsBits still answers with a number then,
 * and the log line tells which step went wrong.
 */
#include "agent/base/os_version.h"

#include "agent/base/logout_thread.h"
#include "agent/base/power_state.h"
#include "agent/base/program_launch.h"
#include "agent/base/time_checker.h"
#include "agent/base/utility_faults.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

#include "agent/base/agent_events.h"
#include "agent/base/agent_identity.h"
#include "agent/base/agent_services_env.h"
#include "platform/process.h"
#include "platform/session.h"
#include "support/fake_clock.h"
#include "support/fake_process_list.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::CapturingLog;
using testing_support::FakeClock;
using testing_support::FakeProcessTable;
using testing_support::MakeTime;
using testing_support::TestMachine;
using testing_support::AgentServices;

// ---------------------------------------------------------------------------
// OS identity

TEST_F(AgentServices, native_bits_come_from_the_emulated_windows) {
  struct Case {
    std::uint32_t major, minor;
    int nativeBits;
    int expected;
  };
  const std::vector<Case> cases = {
      {.major = 10, .minor = 0, .nativeBits = 64, .expected = 64},
      {.major = 10, .minor = 0, .nativeBits = 32, .expected = 32},
      {.major = 6, .minor = 1, .nativeBits = 64, .expected = 64},
      {.major = 5, .minor = 2, .nativeBits = 64, .expected = 64},  // XP x64 asks for the native view
      {.major = 5, .minor = 1, .nativeBits = 32, .expected = 32},
      {.major = 5, .minor = 0, .nativeBits = 64, .expected = 32},  // Windows 2000: the agent's own view
      {.major = 4, .minor = 0, .nativeBits = 64, .expected = 32},
      {.major = 10, .minor = 0, .nativeBits = 16, .expected = 0},  // neither x86, x64 nor Itanium
  };
  for (const auto& c : cases) {
    OsIdentity id;
    id.version.majorVersion = c.major;
    id.version.minorVersion = c.minor;
    id.nativeBits = c.nativeBits;
    ASSERT_TRUE(WriteOsIdentity(id));
    EXPECT_EQ(zlv::GetNativeOsBits(), c.expected) << c.major << "." << c.minor << " " << c.nativeBits;
  }
  // The 16-bit row gives 0 without a log line: an unknown processor is an answer, not a failed
  // step.
  EXPECT_EQ(log_.size(), 0u);
}

TEST_F(AgentServices, native_bits_log_each_failing_step) {
  struct Case {
    std::atomic<int> zlv::UtilityFaults::*fault;
    std::string line;
    int expected;
  };
  // Failing to read the version or to load the library falls back to 32. A failed free comes when
  // the answer is already known, so 64 stands, while a raised exception gives 0.
  const std::vector<Case> cases = {
      {.fault = &zlv::UtilityFaults::versionRead, .line = "ErrorNo:78\tCode:87", .expected = 32},
      {.fault = &zlv::UtilityFaults::loadLibrary, .line = "ErrorN0:2\tCode:126", .expected = 32},
      {.fault = &zlv::UtilityFaults::freeLibrary, .line = "ErrorN0:21\tCode:6", .expected = 64},
      {.fault = &zlv::UtilityFaults::raise, .line = "#C1\tCode:catch", .expected = 0},
  };
  for (const auto& c : cases) {
    log_.Clear();
    // No row switches its fault off again, yet each expects exactly one log line, so a switch set
    // to 1 must fail just one call.
    zlv::UtilityFaultSwitches().*c.fault = 1;
    EXPECT_EQ(zlv::GetNativeOsBits(), c.expected) << c.line;
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(AgentServices, version_record_is_the_emulated_one) {
  OsIdentity id;
  id.version.majorVersion = 5;
  id.version.minorVersion = 1;
  id.version.csdVersion = "Service Pack 3";
  ASSERT_TRUE(WriteOsIdentity(id));
  OsVersionInfo info;
  ASSERT_TRUE(zlv::GetOsVersionInfo(info));
  EXPECT_EQ(info.majorVersion, 5u);
  EXPECT_EQ(info.minorVersion, 1u);
  EXPECT_EQ(info.csdVersion, "Service Pack 3");
  zlv::UtilityFaultSwitches().versionRead = 1;
  OsVersionInfo untouched;
  // A marker value: if a failed read wrote to the caller's record, 77 would be gone.
  untouched.majorVersion = 77;
  EXPECT_FALSE(zlv::GetOsVersionInfo(untouched));
  EXPECT_EQ(untouched.majorVersion, 77u);
}

}  // namespace
