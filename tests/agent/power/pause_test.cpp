/*
 * Exercises the pause of power actions, first as plain calculations and then with a live expiry
 * worker driven by a fake clock. Starting a pause clears NotPaused, writes the end and duration to
 * var15 and leaves a worker waiting for the end; expiry or a resume sets NotPaused again and
 * empties var15. The clock stands at 08:00 on 2 March 2026 until a test steps it. A step is valid
 * once the worker is blocked on the clock, and results may be read once the worker has left its
 * slot.
 */
#include "agent/power/pause.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/base/agent_identity.h"
#include "agent/base/power_state.h"
#include "agent/base/worker_slots.h"
#include "common/install_path.h"
#include "platform/registry.h"
#include "power_env.h"
#include "support/deadline.h"
#include "support/fake_clock.h"

namespace {

using testing_support::MakeTime;
using testing_support::PowerTest;

// ---------------------------------------------------------------------------
// Pure parts

TEST(PauseRules, a_pause_across_the_year_end_rolls_into_the_next_year) {
  const zlv::PausePlan plan = zlv::PlanPause(MakeTime(2026, 12, 31, 22, 30, 15), u"2");
  EXPECT_EQ(plan.end.year, 2027);
  EXPECT_EQ(plan.end.month, 1);
  EXPECT_EQ(plan.end.day, 1);
  EXPECT_EQ(plan.end.hour, 0);
  EXPECT_EQ(plan.end.minute, 30);
  EXPECT_EQ(plan.end.second, 15);
  // Two blanks between date and time, one before the duration as given.
  EXPECT_EQ(plan.var15, "2027/01/01  00:30:15 2");
}

TEST(PauseRules, the_hours_are_the_leading_number_cut_to_16_bits_and_never_negative) {
  struct Case {
    std::u16string duration;
    std::uint16_t hours;
  };
  // 70000 does not fit 16 bits and keeps its remainder, 70000 - 65536 = 4464, while -3 becomes 0
  // instead of wrapping to 65533.
  const std::vector<Case> cases = {
      {u"2", 2}, {u" 5", 5}, {u"12abc", 12}, {u"abc", 0}, {u"", 0}, {u"-3", 0}, {u"70000", 4464}, {u"65535", 65535},
  };
  for (const Case& c : cases) EXPECT_EQ(zlv::PauseHours(c.duration), c.hours) << platform::Utf16ToUtf8(c.duration);
}

TEST(PauseRules, a_long_pause_is_waited_in_64_bit_milliseconds) {
  // 700 hours: more milliseconds than a signed 32-bit number holds.
  EXPECT_EQ(zlv::PauseWait(700 * 3600), std::chrono::milliseconds(2'520'000'000LL));
  // With no time left, or an end already passed, the wait is a named constant instead of a zero or
  // negative length; one second is the smallest remainder that is waited as it is.
  EXPECT_EQ(zlv::PauseWait(0), zlv::kNoPauseWait);
  EXPECT_EQ(zlv::PauseWait(-40), zlv::kNoPauseWait);
  EXPECT_EQ(zlv::PauseWait(1), std::chrono::milliseconds(1000));
}

TEST(PauseRules, minutes_to_midnight_count_whole_minutes_to_the_last_second) {
  EXPECT_EQ(zlv::MinutesToMidnightAt(MakeTime(2026, 3, 2, 23, 0, 0)), 60);
  EXPECT_EQ(zlv::MinutesToMidnightAt(MakeTime(2026, 3, 2, 23, 59, 0)), 1);
  // Half a second before midnight gives 0, so a started minute is dropped and not rounded up to 1.
  platform::LocalTime late = MakeTime(2026, 3, 2, 23, 59, 59);
  late.milliseconds = 500;
  EXPECT_EQ(zlv::MinutesToMidnightAt(late), 0);
}

// ---------------------------------------------------------------------------
// The pause and its expiry

class Pause : public PowerTest {
 protected:
  Pause() {
    OpenLogs();
    platform::RegKey key;
    platform::RegCreateKey(platform::Hive::kLocalMachine, zlv::kProductKey, platform::RegAccess::kAll, key);
  }
  // Runs before the members of PowerTest are destroyed, so a worker still waiting is stopped while
  // the fake clock it waits on exists.
  ~Pause() override {
    zlv::Events().StopEvent.Set();
    EXPECT_TRUE(zlv::WaitForAllWorkersToExit(std::chrono::seconds(10)));
  }
  std::string Var15() const {
    platform::RegKey key;
    platform::RegOpenKey(platform::Hive::kLocalMachine, zlv::kProductKey, platform::RegAccess::kRead, key);
    // The start value keeps a var15 that was not read apart from the empty string that an ended
    // pause leaves.
    std::string text = "<none>";
    platform::RegQueryStringA(key, "var15", text, 256);
    return text;
  }
  // Steps the clock once the expiry thread waits.
  void Advance(std::chrono::seconds step) {
    // A failed ASSERT leaves this helper and not the calling test, which then runs on with the
    // clock unmoved.
    ASSERT_TRUE(clock.fake.WaitForBlocked(1));
    clock.fake.Advance(step);
  }
  void WaitForExpiryEnd() {
    // The worker finishes on its own thread after the clock step, so its end is polled for; the
    // check below is what reports a worker that is still running.
    testing_support::Eventually([] { return !zlv::WorkerRunning(zlv::kSlotPauseExpiry); });
    EXPECT_FALSE(zlv::WorkerRunning(zlv::kSlotPauseExpiry));
  }
};

TEST_F(Pause, a_pause_that_runs_out_resumes_and_empties_var15) {
  ASSERT_TRUE(zlv::StartPause(u"1"));
  EXPECT_EQ(zlv::ThePowerControlState().NotPaused, 0);
  EXPECT_EQ(Var15(), "2026/03/02  09:00:00 1");
  EXPECT_EQ(zlv::CurrentPause().PauseHours.str(), u"1");
  Advance(std::chrono::minutes(59));
  EXPECT_EQ(zlv::ThePowerControlState().NotPaused, 0);
  Advance(std::chrono::minutes(1));
  WaitForExpiryEnd();
  EXPECT_EQ(zlv::ThePowerControlState().NotPaused, 1);
  EXPECT_EQ(Var15(), "");
  EXPECT_TRUE(LogHas("ZelvanePaused"));
  EXPECT_TRUE(LogHas("ZelvaneResumed"));
  EXPECT_TRUE(LogHas("InfoSs:Pause"));
  EXPECT_EQ(zlv::CurrentPause().PauseEnd.hour, 9);
}

TEST_F(Pause, a_second_pause_is_not_ended_by_the_first_ones_expiry) {
  ASSERT_TRUE(zlv::StartPause(u"1"));
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  ASSERT_TRUE(zlv::StartPause(u"3"));
  EXPECT_FALSE(zlv::Events().PauseEndEvent.IsSet());
  // This step reaches 09:00, the first end. The second pause runs from 08:00 for three hours, so
  // two more hours are needed to reach 11:00.
  Advance(std::chrono::hours(1));
  // The first pause's end has passed: the second still runs.
  EXPECT_EQ(zlv::ThePowerControlState().NotPaused, 0);
  EXPECT_EQ(Var15(), "2026/03/02  11:00:00 3");
  Advance(std::chrono::hours(2));
  WaitForExpiryEnd();
  EXPECT_EQ(zlv::ThePowerControlState().NotPaused, 1);
}

// EndPauseOf is called directly in place of a late worker. The clock is not stepped here, so no
// pause runs out by itself between the checks.
TEST_F(Pause, an_expiry_ends_only_the_pause_it_was_started_for) {
  ASSERT_TRUE(zlv::StartPause(u"1"));
  const std::uint64_t first = zlv::PauseGeneration();
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  ASSERT_TRUE(zlv::StartPause(u"3"));
  const std::uint64_t second = zlv::PauseGeneration();
  EXPECT_NE(first, second);
  // The first pause's expiry, however late it comes, ends nothing.
  EXPECT_EQ(zlv::EndPauseOf(first), std::nullopt);
  EXPECT_EQ(zlv::ThePowerControlState().NotPaused, 0);
  EXPECT_EQ(Var15(), "2026/03/02  11:00:00 3");
  EXPECT_EQ(zlv::CurrentPause().PauseEnd.hour, 11);
  // A resume ends the second; its own expiry then ends nothing again, not
  // even a pause that comes after it.
  zlv::ResumePause();
  EXPECT_EQ(zlv::ThePowerControlState().NotPaused, 1);
  ASSERT_TRUE(zlv::StartPause(u"2"));
  EXPECT_EQ(zlv::EndPauseOf(second), std::nullopt);
  EXPECT_EQ(zlv::ThePowerControlState().NotPaused, 0);
  EXPECT_EQ(Var15(), "2026/03/02  10:00:00 2");
  // The pause's own expiry ends it, and says that a pause was running.
  EXPECT_EQ(zlv::EndPauseOf(zlv::PauseGeneration()), std::optional<bool>(true));
  EXPECT_EQ(zlv::ThePowerControlState().NotPaused, 1);
  EXPECT_EQ(Var15(), "");
}

TEST_F(Pause, a_resume_ends_the_pause_at_once) {
  ASSERT_TRUE(zlv::StartPause(u"4"));
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  zlv::ResumePause();
  WaitForExpiryEnd();
  EXPECT_EQ(zlv::ThePowerControlState().NotPaused, 1);
  EXPECT_EQ(Var15(), "");
  // The planned end was 12:00; the resume moves PauseEnd to the current time, 08:00.
  EXPECT_EQ(zlv::CurrentPause().PauseEnd.hour, 8);
}

TEST_F(Pause, a_pause_that_survived_a_restart_runs_for_the_rest_of_its_time) {
  zlv::PauseState pause;
  // The remaining time comes from the stored end and not from the duration: 08:00 to 09:00 is one
  // hour although PauseHours says 2, so two steps of 30 minutes finish it.
  pause.PauseEnd = MakeTime(2026, 3, 2, 9, 0, 0);
  pause.PauseHours = u"2";
  zlv::SetPause(pause);
  ASSERT_EQ(zlv::StartWorker(zlv::kSlotPauseExpiry, zlv::PauseTimeExpire), 0);
  Advance(std::chrono::minutes(30));
  EXPECT_EQ(zlv::ThePowerControlState().NotPaused, 0);
  Advance(std::chrono::minutes(30));
  WaitForExpiryEnd();
  EXPECT_EQ(zlv::ThePowerControlState().NotPaused, 1);
}

TEST_F(Pause, no_pause_or_a_duration_that_is_no_number_ends_at_once) {
  // A text without a leading number counts as 0 hours, so the end equals the start. The worker
  // still blocks on the clock once, and one second releases it.
  ASSERT_TRUE(zlv::StartPause(u"soon"));
  Advance(std::chrono::seconds(1));
  WaitForExpiryEnd();
  EXPECT_EQ(zlv::ThePowerControlState().NotPaused, 1);
}

}  // namespace
