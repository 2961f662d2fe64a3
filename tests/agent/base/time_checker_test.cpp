/*
 * These tests check the agent's time differences in two layers. The first calls the pure
 * calculation with hand-made inputs for each row of a table, so no clock or agent state takes
 * part. The second sets the fixture's clock, the persisted days, the pause, the last transition
 * and the last idle decision, then calls the function that gathers those values itself. A mode
 * number selects which two dates are compared, and the sign of the result matters.
 */
#include "agent/base/time_checker.h"

#include "agent/base/logout_thread.h"
#include "agent/base/os_version.h"
#include "agent/base/power_state.h"
#include "agent/base/program_launch.h"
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

constexpr std::int64_t kSecond = kFileTimePerSecond;
constexpr std::int64_t kDay = kFileTimePerDay;


// ---------------------------------------------------------------------------
// Dates

TEST(TimeDifference, measures_field_by_field_across_month_and_year_ends) {
  // A row sets just the dates its mode needs. The rest stay at their defaults, which the unset
  // persisted day row uses on purpose: its result is 0, not a huge span.
  struct Case {
    const char* what;
    int mode;
    zlv::TimeCheckInputs in;
    std::int64_t expected;
  };
  // Modes 0 and 1 count whole days. From 28 February 2024 to 1 March 2024 is two days because of
  // the 29th, and the 9 o'clock in now adds nothing. Mode 7 takes now from the given date, mode 8
  // the given date from now: 22:00 to 06:30 next morning is 8 * 3600 + 1800 seconds. Mode 5 goes
  // negative once the pause is over.
  const std::vector<Case> cases = {
      {.what = "day close, persisted day is today", .mode = 0,
       .in = {.now = MakeTime(2026, 3, 2, 17, 45, 9), .currentDay = MakeTime(2026, 3, 2)}, .expected = 0},
      {.what = "day close across a year end", .mode = 0,
       .in = {.now = MakeTime(2026, 1, 1, 0, 0, 1), .currentDay = MakeTime(2025, 12, 31)}, .expected = kDay},
      {.what = "day close across a leap day", .mode = 0,
       .in = {.now = MakeTime(2024, 3, 1, 9), .currentDay = MakeTime(2024, 2, 28)}, .expected = 2 * kDay},
      {.what = "days between persisted days across a month end", .mode = 1,
       .in = {.currentDay = MakeTime(2026, 5, 1), .lastClosedDay = MakeTime(2026, 4, 30)}, .expected = kDay},
      {.what = "datagram age", .mode = 3,
       .in = {.now = MakeTime(2026, 3, 2, 8, 0, 5), .given = MakeTime(2026, 3, 2, 7, 59, 58)}, .expected = 7 * kSecond},
      {.what = "since the last transition across midnight", .mode = 4,
       .in = {.now = MakeTime(2026, 3, 1, 0, 0, 30), .lastTransition = MakeTime(2026, 2, 28, 23, 59, 30)},
       .expected = 60 * kSecond},
      {.what = "pause still running", .mode = 5,
       .in = {.now = MakeTime(2026, 12, 31, 23, 0), .pauseEnd = MakeTime(2027, 1, 1, 2, 0)},
       .expected = 3 * 3600 * kSecond},
      {.what = "pause already over", .mode = 5,
       .in = {.now = MakeTime(2026, 3, 2, 10, 0, 1), .pauseEnd = MakeTime(2026, 3, 2, 10)}, .expected = -kSecond},
      {.what = "since the last idle decision", .mode = 6,
       .in = {.now = MakeTime(2026, 3, 2, 10, 1), .lastIdleDecision = MakeTime(2026, 3, 2, 10)},
       .expected = 60 * kSecond},
      {.what = "job ahead", .mode = 7,
       .in = {.now = MakeTime(2026, 3, 31, 22), .given = MakeTime(2026, 4, 1, 6, 30)},
       .expected = (8 * 3600 + 1800) * kSecond},
      {.what = "job behind", .mode = 8,
       .in = {.now = MakeTime(2026, 3, 2, 6, 31), .given = MakeTime(2026, 3, 2, 6, 30)}, .expected = 60 * kSecond},
      {.what = "unset persisted day", .mode = 0, .in = {.now = MakeTime(2026, 3, 2)}, .expected = 0},
      {.what = "invalid given date", .mode = 8,
       .in = {.now = MakeTime(2026, 3, 2), .given = MakeTime(2026, 2, 30)}, .expected = 0},
      {.what = "mode 2 is not a mode", .mode = 2,
       .in = {.now = MakeTime(2026, 3, 2), .given = MakeTime(2026, 3, 1)}, .expected = 0},
  };
  for (const auto& c : cases) EXPECT_EQ(zlv::TimeDifference(c.mode, c.in), c.expected) << c.what;
}

TEST_F(AgentServices, time_checker_reads_the_agent_clock_and_held_state) {
  clock_.SetLocalTime(MakeTime(2026, 3, 2, 8, 0, 0));
  clock_.Advance(std::chrono::milliseconds(750));  // milliseconds count as 0
  // These dates are written day, month, year. February 2026 has 28 days, so the 28th lies two days
  // before 2 March for mode 0, and one day after the 27th for mode 1.
  zlv::SetPersistedTotals({.CurrentDay = {28, 2, 2026}, .LastClosedDay = {27, 2, 2026}});
  zlv::PauseState pause;
  pause.PauseEnd = MakeTime(2026, 3, 2, 9, 0, 0);
  zlv::SetPause(pause);
  zlv::ThePowerControlState().LastTransition.Set(MakeTime(2026, 3, 2, 7, 59, 0));
  zlv::SetLastIdleDecision(MakeTime(2026, 3, 2, 7, 58, 0));

  std::int64_t out = 0;
  // The difference comes back twice, as the return value and through out.
  EXPECT_EQ(zlv::ZLVTimeCheckerFunction(0, out), 2 * kDay);
  EXPECT_EQ(out, 2 * kDay);
  EXPECT_EQ(zlv::ZLVTimeCheckerFunction(1, out), kDay);
  EXPECT_EQ(zlv::ZLVTimeCheckerFunction(4, out), 60 * kSecond);
  // From 08:00 to 09:00 is exactly 3600 seconds; counting the 750 milliseconds would make it less.
  EXPECT_EQ(zlv::ZLVTimeCheckerFunction(5, out), 3600 * kSecond);
  EXPECT_EQ(zlv::ZLVTimeCheckerFunction(6, out), 120 * kSecond);
  // Mode 7 has no held state to read, so its date is passed in.
  EXPECT_EQ(zlv::ZLVTimeCheckerFunction(7, out, MakeTime(2026, 3, 2, 8, 0, 10)), 10 * kSecond);
  EXPECT_EQ(out, 10 * kSecond);
}

}  // namespace
