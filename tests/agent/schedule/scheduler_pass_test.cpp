/*
 * Feeds EvaluatePass one job at chosen times and compares, in order, what the pass asks for. The
 * effects are lambdas that write into the fixture's list, which Pass clears first and returns,
 * while the run state is kept from pass to pass; that state is what makes a step run once, be
 * retried, be armed again or be snoozed. The order of the passes in a test therefore matters, and
 * assigning an empty state starts over. The time is an argument, so no clock is involved, and the
 * user's answers to a notice are plain arrays that both the test and the pass write.
 */
#include "agent/schedule/scheduler_pass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "platform/text.h"
#include "support/fake_clock.h"

namespace {

using namespace zlv;
using testing_support::MakeTime;

// 2026-12-14 is a Monday.
constexpr int kYear = 2026;
constexpr int kMonth = 12;
constexpr int kMonday = 14;

platform::LocalTime Mon(int hour, int minute) { return MakeTime(kYear, kMonth, kMonday, hour, minute); }
platform::LocalTime Tue(int hour, int minute) { return MakeTime(kYear, kMonth, kMonday + 1, hour, minute); }

// One job and a recorder of what the passes ask for.
class SchedulerPass : public ::testing::Test {
 protected:
  SchedulerPass() {
    jobs.JobCount = 1;
    jobs.EnabledFlag[0] = u"YES";
    jobs.Name[0] = u"Evening";
    // The result fields are read when the effect is called, so a test can let a step fail in one
    // pass and succeed in the next by assigning the field in between.
    fx.ChangePowerScheme = [this](std::u16string_view scheme) {
      Record("scheme " + platform::Utf16ToUtf8(scheme));
      return schemeResult;
    };
    fx.PowerOff = [this](std::u16string_view type, std::u16string_view) {
      Record("poweroff " + platform::Utf16ToUtf8(type));
      return powerOffResult;
    };
    fx.StartProgram = [this](std::u16string_view path, std::u16string_view) {
      Record("start " + platform::Utf16ToUtf8(path));
    };
    fx.SendNotice = [this](std::string_view text, int minutes) {
      // The text is kept apart from the steps, which show just the minutes; otherwise every
      // comparison would have to repeat the whole message.
      notices.push_back(std::string(text));
      Record("notice " + std::to_string(minutes));
    };
    fx.DeleteSnoozeTask = [this](std::size_t job) { Record("delete snooze task " + std::to_string(job)); };
    fx.CreateSnoozeTask = [this](std::size_t job, const platform::LocalTime& t) {
      Record(platform::FormatC("snooze task %d at %04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(job), t.year,
                               t.month, t.day, t.hour, t.minute, t.second));
    };
    fx.SnoozeChosen = [this](std::size_t job) { return chosen[job]; };
    // The pass writes through to the same arrays the test sets, which is how a new notice can
    // clear an old answer.
    fx.SetSnoozeChosen = [this](std::size_t job, int v) { chosen[job] = v; };
    fx.SnoozeDeclined = [this](std::size_t job) { return declined[job]; };
    fx.SetSnoozeDeclined = [this](std::size_t job, int v) { declined[job] = v; };
    // Kept out of the list of steps, so a test that cares about the end of a notice has to look at
    // this list itself.
    fx.EndNotice = [this](std::size_t job) { endedNotices.push_back(job); };
    fx.Log = [this](std::string_view text, int kind) {
      Record(std::string(kind == kLogError ? "error " : "info ") + std::string(text));
    };
  }

  // Days count from 0 for Sunday. Slot 0 of the row holds the kind of job, so day d sits in slot d
  // + 1: Monday, day 1, goes to slot 2. Days set by an earlier call stay set.
  void Weekly(const std::vector<int>& days, std::u16string_view start) {
    jobs.Frequency[0][0] = u"Weekly";
    for (int d : days) jobs.Frequency[0][d + 1] = u"YES";
    jobs.StartTime[0] = start;
  }
  // The lead is how many minutes before the power-off the notice goes out, the timeout how many
  // minutes a snooze moves the power-off.
  void Snooze(int lead, int timeout) {
    snooze.SnoozeForSchedulerPwrAction = u"Yes";
    snooze.SnoozeNotifiTimeoutForSchedulerPwrAction = lead;
    snooze.SnoozeTimeout = timeout;
  }
  // The count becomes p + 1, so programs have to be added in rising order from 0; adding program 0
  // after program 1 would cut the count back to 1.
  void Program(std::size_t p, std::u16string_view path, std::u16string_view delay, std::u16string_view end) {
    jobs.Path[0][p] = path;
    jobs.RunTaskTexts[0][p][kRunRDelay] = delay;
    jobs.RunTaskTexts[0][p][kRunREndTime] = end;
    jobs.RunTaskCount[0] = static_cast<std::int32_t>(p + 1);
  }

  // One pass at `now`; returns what it asked for.
  std::vector<std::string> Pass(const platform::LocalTime& now, std::int64_t idle = 0) {
    // Cleared here and not by the tests, so a result never contains the steps of an earlier pass.
    // Effects that a test does not compare are dropped at the next call.
    done.clear();
    const PassInputs in{jobs, snooze, now, idle};
    EvaluatePass(in, state, fx);
    return done;
  }
  void Record(std::string what) { done.push_back(std::move(what)); }

  SchedulerSettings jobs;
  SnoozePwrSettings snooze;
  // What the job has already done, carried over between passes. Replacing it with an empty one
  // makes the next pass the first.
  SchedulerRunState state{};
  SchedulerEffects fx;
  int schemeResult = 1;
  int powerOffResult = 1;
  std::array<int, kMaxJobs> chosen{};
  std::array<int, kMaxJobs> declined{};
  std::vector<std::string> done;
  std::vector<std::string> notices;
  std::vector<std::size_t> endedNotices;  // the jobs whose notice is no longer awaited
};

using Steps = std::vector<std::string>;

// The worked example: Monday to Friday at 18:00:00, a scheme, a stand-by, no
// programs, no snooze.
TEST_F(SchedulerPass, weekly_at_18_00_runs_on_monday_at_18_00_and_again_on_tuesday_at_18_01) {
  Weekly({1, 2, 3, 4, 5}, u"18:00:00");
  jobs.ApplyScheme[0] = u"Night";
  jobs.PowerOffType[0] = u"Standby";
  struct Step {
    platform::LocalTime at;
    Steps expected;
  };
  const std::vector<Step> steps = {
      {Mon(9, 0), {}},
      {Mon(17, 59), {}},
      {Mon(18, 0), {"scheme Night", "poweroff Standby"}},
      {Mon(18, 1), {}},
      {Mon(18, 2), {}},
      {Mon(23, 59), {}},
      {Tue(17, 59), {}},
      // The minute before 18:00 lies in another hour: the re-arm is in 18:00 itself.
      {Tue(18, 0), {}},
      {Tue(18, 1), {"scheme Night", "poweroff Standby"}},
      {Tue(18, 2), {}},
      {Tue(18, 3), {}},
  };
  // The rows share one state and have to run in this order. Monday's run marks the job as done, so
  // Monday 18:01 stays empty; Tuesday 18:00 only arms it again, and 18:01 is still close enough to
  // the start to run it.
  for (const Step& s : steps) EXPECT_EQ(Pass(s.at), s.expected) << s.at.hour << ":" << s.at.minute;
}

TEST_F(SchedulerPass, a_start_at_minute_30_is_rearmed_at_29_and_falls_due_at_30) {
  Weekly({1, 2}, u"18:30:00");
  jobs.ApplyScheme[0] = u"Night";
  jobs.PowerOffType[0] = u"Standby";
  // The power-off fails at first while the scheme succeeds, which shows that each step is
  // remembered on its own: at 20:00 the power-off is repeated without the scheme.
  powerOffResult = 0;
  EXPECT_EQ(Pass(Mon(18, 30)), (Steps{"scheme Night", "poweroff Standby"}));
  EXPECT_EQ(Pass(Mon(20, 0)), (Steps{"poweroff Standby"}));  // retried whatever the time
  powerOffResult = 1;
  EXPECT_EQ(Pass(Mon(20, 1)), (Steps{"poweroff Standby"}));
  EXPECT_EQ(Pass(Mon(20, 2)), (Steps{}));
  EXPECT_EQ(Pass(Tue(18, 29)), (Steps{}));
  // The minute before 18:30 lies in the same hour, so the job was armed again at 18:29 and is on
  // time today, unlike a start on the full hour.
  EXPECT_EQ(Pass(Tue(18, 30)), (Steps{"scheme Night", "poweroff Standby"}));
}

TEST_F(SchedulerPass, a_start_at_minute_59_is_due_in_the_59_pass_only) {
  Weekly({1}, u"18:59:00");
  jobs.ApplyScheme[0] = u"Night";
  Program(0, u"C:\\tools\\report.exe", u"", u"");
  EXPECT_EQ(Pass(Mon(19, 0)), (Steps{}));  // a pass that missed 18:59 does not catch up
  // Starts over, so the run at 18:59 does not depend on the pass at 19:00 that came before it.
  state = {};
  EXPECT_EQ(Pass(Mon(18, 59)), (Steps{"scheme Night", "start C:\\tools\\report.exe",
                                      "info Running this task C:\\tools\\report.exe by Scheduler"}));
  EXPECT_EQ(Pass(Mon(19, 0)), (Steps{}));
}

TEST_F(SchedulerPass, a_power_off_at_minute_58_is_due_in_the_58_and_59_passes_only) {
  Weekly({1}, u"18:58:00");
  jobs.PowerOffType[0] = u"Shutdown";
  EXPECT_EQ(Pass(Mon(19, 0)), (Steps{}));
  state = {};
  // One minute late is still in time at 18:59, but 19:00 is not: the window after the start does
  // not reach into the next hour.
  EXPECT_EQ(Pass(Mon(18, 59)), (Steps{"poweroff Shutdown"}));
}

TEST_F(SchedulerPass, without_snooze_the_power_off_waits_for_the_idle_time) {
  Weekly({1}, u"18:00:00");
  jobs.PowerOffType[0] = u"Standby";
  jobs.idlefor[0] = u"30";
  // The message names the required 30 minutes, not the idle time reached, so it is the same for 10
  // and for 29 minutes.
  const std::string held = "info Scheduler Poweroff Failed. System has not been idle for 30 minutes.";
  EXPECT_EQ(Pass(Mon(18, 0), 10), (Steps{held}));
  EXPECT_EQ(Pass(Mon(18, 20), 29), (Steps{held}));
  // Exactly 30 minutes are enough. The power-off is still waiting 21 minutes after its start time,
  // because being held back leaves it pending; after it has run, 31 idle minutes bring nothing
  // more.
  EXPECT_EQ(Pass(Mon(18, 21), 30), (Steps{"poweroff Standby"}));
  EXPECT_EQ(Pass(Mon(18, 22), 31), (Steps{}));
}

TEST_F(SchedulerPass, the_notice_goes_out_once_lead_minutes_before_and_borrows_the_hour) {
  struct Case {
    std::u16string start;
    int lead;
    platform::LocalTime first;  // the first pass of the notice window
  };
  // For 18:05 and a lead of 10 the minutes give 5 - 10 = -5, so an hour is borrowed: 17:55. At
  // 00:05 the same step goes back to 23:55 of the day before.
  const Case cases[] = {
      {u"18:05:00", 10, Mon(17, 55)},
      {u"18:00:00", 10, Mon(17, 50)},
      {u"00:05:00", 10, MakeTime(kYear, kMonth, kMonday - 1, 23, 55)},  // the borrowed hour lies before midnight
  };
  for (const Case& c : cases) {
    // Emptying the jobs also removes what the constructor set, so the count and the flag are given
    // again, this time in small letters, which must work as well.
    jobs = {};
    state = {};
    notices.clear();
    jobs.JobCount = 1;
    jobs.EnabledFlag[0] = u"yes";
    // Both days are needed: the third case sends its notice on Sunday for a start on Monday.
    Weekly({0, 1}, c.start);
    jobs.Frequency[0][0] = u"weekly";
    jobs.PowerOffType[0] = u"Hibernate";
    Snooze(c.lead, 15);
    const platform::LocalTime before = AddMinutes(c.first, -1);
    EXPECT_EQ(Pass(before), (Steps{}));
    EXPECT_EQ(Pass(c.first), (Steps{"notice 10"}));
    // The window is still open in the next two minutes, but the notice has been sent and must not
    // be repeated.
    EXPECT_EQ(Pass(AddMinutes(c.first, 1)), (Steps{}));
    EXPECT_EQ(Pass(AddMinutes(c.first, 2)), (Steps{}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], platform::FormatC("Current Time is : %02d:%02d:00, System will Hibernate in 10 minutes,\n"
                                            "Click 'Yes' to Snooze for 15 minutes.||00",
                                            c.first.hour, c.first.minute));
  }
}

TEST_F(SchedulerPass, a_snooze_moves_the_power_off_and_its_wake_up_task) {
  Weekly({1}, u"18:50:00");
  jobs.PowerOffType[0] = u"Standby";
  Snooze(10, 15);
  EXPECT_EQ(Pass(Mon(18, 40)), (Steps{"notice 10"}));
  // The answer is given after the notice, since sending a notice clears what was there before.
  // Nothing happens until the power-off is due at 18:50, when 50 + 15 = 65 minutes become 19:05.
  chosen[0] = 1;  // the user snoozes
  EXPECT_EQ(Pass(Mon(18, 41)), (Steps{}));
  EXPECT_TRUE(endedNotices.empty());
  EXPECT_EQ(Pass(Mon(18, 50)), (Steps{"info Scheduler Standby is Snoozed, So Power off Scheduled at 19:05:00",
                                      "snooze task 0 at 2026-12-14 19:05:00"}));
  EXPECT_EQ(endedNotices, std::vector<std::size_t>{0});  // snoozed: the notice is answered for good
  EXPECT_EQ(Pass(Mon(18, 55)), (Steps{"notice 10"}));  // the notice comes again, lead minutes before
  declined[0] = 1;  // this time the user says no
  EXPECT_EQ(Pass(Mon(19, 4)), (Steps{}));
  // The wake-up task is removed once the power-off has been asked for, as it has served its
  // purpose. The decline changes nothing about the time: 19:04 was still too early.
  EXPECT_EQ(Pass(Mon(19, 5)), (Steps{"poweroff Standby", "delete snooze task 0"}));
  EXPECT_EQ(endedNotices, (std::vector<std::size_t>{0, 0}));  // carried out: a late answer counts no more
}

TEST_F(SchedulerPass, a_snooze_that_lands_on_minute_60_moves_to_the_next_hour) {
  Weekly({1}, u"18:45:00");
  jobs.PowerOffType[0] = u"Standby";
  Snooze(10, 15);
  // Run for its notice alone. It has to come before the answer is set, or the notice would wipe
  // that answer out.
  Pass(Mon(18, 35));
  chosen[0] = 1;
  // 45 + 15 gives exactly 60, the edge at which the minute has to become 0 and the hour 19; a time
  // of 18:60 would be no use to the wake-up task.
  EXPECT_EQ(Pass(Mon(18, 45)), (Steps{"info Scheduler Standby is Snoozed, So Power off Scheduled at 19:00:00",
                                      "snooze task 0 at 2026-12-14 19:00:00"}));
}

TEST_F(SchedulerPass, a_snooze_past_midnight_rolls_over_to_the_next_day) {
  Weekly({1}, u"23:50:00");  // Monday only
  jobs.PowerOffType[0] = u"Shutdown";
  Snooze(10, 15);
  Pass(Mon(23, 40));
  chosen[0] = 1;
  // 23:50 and 15 minutes pass midnight, so the hour returns to 0 and the date of the task moves on
  // to the 15th.
  EXPECT_EQ(Pass(Mon(23, 50)), (Steps{"info Scheduler Shutdown is Snoozed, So Power off Scheduled at 00:05:00",
                                      "snooze task 0 at 2026-12-15 00:05:00"}));
  EXPECT_EQ(Pass(Mon(23, 55)), (Steps{"notice 10"}));
  declined[0] = 1;
  EXPECT_EQ(Pass(Tue(0, 4)), (Steps{}));
  // The job is chosen for Monday only, yet the power-off runs on Tuesday: a snoozed power-off goes
  // by its new time and not by the days of the job.
  EXPECT_EQ(Pass(Tue(0, 5)), (Steps{"poweroff Shutdown", "delete snooze task 0"}));
  EXPECT_EQ(Pass(Tue(0, 6)), (Steps{}));
}

TEST_F(SchedulerPass, a_declined_notice_does_not_rearm_a_power_off_already_carried_out) {
  Weekly({1}, u"18:00:00");
  jobs.PowerOffType[0] = u"Standby";
  Snooze(5, 15);
  EXPECT_EQ(Pass(Mon(17, 55)), (Steps{"notice 5"}));
  declined[0] = 1;
  EXPECT_EQ(Pass(Mon(18, 0)), (Steps{"poweroff Standby"}));
  // The decline is still set and 18:01 is still close to the start, so only the memory of the
  // finished power-off prevents a second one.
  EXPECT_EQ(Pass(Mon(18, 1)), (Steps{}));
  EXPECT_EQ(Pass(Mon(18, 2)), (Steps{}));
}

TEST_F(SchedulerPass, a_notice_left_unanswered_is_reported_after_the_power_off_minute) {
  Weekly({1}, u"18:00:00");
  jobs.PowerOffType[0] = u"Standby";
  Snooze(5, 15);
  // An answer left over from before the first notice; it must not count as a snooze of this one.
  chosen[0] = 1;
  Pass(Mon(17, 55));  // the notice clears the old answer
  EXPECT_EQ(chosen[0], 0);
  chosen[0] = 1;
  Pass(Mon(18, 0));  // snoozed to 18:15
  Pass(Mon(18, 10));  // notice again
  // The second notice went out at 18:10 for 18:15 and got neither answer. One minute past that
  // time the pass logs an error and asks for no power-off.
  EXPECT_EQ(Pass(Mon(18, 16)), (Steps{"error Scheduler Powered Off Snooze option failed."}));
}

TEST_F(SchedulerPass, programs_with_an_end_time_start_again_after_their_delay_until_the_end) {
  Weekly({1}, u"09:00:00");
  Program(0, u"C:\\a.exe", u"30", u"10:00:00");
  Program(1, u"C:\\b.exe", u"", u"");  // no end time: the first start only
  const auto startA = [] { return Steps{"start C:\\a.exe", "info Running this task C:\\a.exe by Scheduler"}; };
  // Programs start in the order of their index, each followed by its own log line. From here on
  // only the first comes back, because the second has no end time.
  EXPECT_EQ(Pass(Mon(9, 0)), (Steps{"start C:\\a.exe", "info Running this task C:\\a.exe by Scheduler",
                                    "start C:\\b.exe", "info Running this task C:\\b.exe by Scheduler"}));
  EXPECT_EQ(Pass(Mon(9, 29)), (Steps{}));
  EXPECT_EQ(Pass(Mon(9, 30)), startA());
  EXPECT_EQ(Pass(Mon(9, 59)), (Steps{}));
  // Another 30 minutes have passed since 09:30, so the delay alone would allow a start; the end
  // time forbids it, as it must lie after the present minute.
  EXPECT_EQ(Pass(Mon(10, 0)), (Steps{}));  // the end is not after now
}

TEST_F(SchedulerPass, a_late_first_pass_counts_a_programs_delay_from_the_start) {
  Weekly({1}, u"09:00:00");
  Program(0, u"C:\\a.exe", u"45", u"12:00:00");
  // No pass ran at 09:00, so the delay is measured from the planned start: 30 minutes are less
  // than 45, and at 09:45 the delay is reached.
  EXPECT_EQ(Pass(Mon(9, 30)), (Steps{}));  // 30 minutes since 09:00
  EXPECT_EQ(Pass(Mon(9, 45)), (Steps{"start C:\\a.exe", "info Running this task C:\\a.exe by Scheduler"}));
}

TEST_F(SchedulerPass, an_ast_job_runs_its_steps_once_and_its_programs_across_midnight) {
  jobs.Frequency[0][0] = u"AST";
  jobs.StartDate[0] = u"2026-12-14";
  jobs.EndDate[0] = u"2026-12-15";
  jobs.StartTime[0] = u"23:00:00";
  jobs.ApplyScheme[0] = u"Night";
  Program(0, u"C:\\a.exe", u"30", u"01:00:00");
  const Steps startA = {"start C:\\a.exe", "info Running this task C:\\a.exe by Scheduler"};
  EXPECT_EQ(Pass(Mon(22, 59)), (Steps{}));
  Steps first = {"scheme Night"};
  // The scheme comes before the programs, and it appears in this first pass alone; later passes
  // repeat the program by itself.
  first.insert(first.end(), startA.begin(), startA.end());
  EXPECT_EQ(Pass(Mon(23, 0)), first);
  EXPECT_EQ(Pass(Mon(23, 15)), (Steps{}));
  EXPECT_EQ(Pass(Mon(23, 30)), startA);
  // The delay is measured across the change of day: from 23:30 to 00:00 is 30 minutes. The end at
  // 01:00 belongs to the 15th, so it is not taken as already past on the evening of the 14th.
  EXPECT_EQ(Pass(Tue(0, 0)), startA);
  EXPECT_EQ(Pass(Tue(0, 30)), startA);
  EXPECT_EQ(Pass(Tue(1, 0)), (Steps{}));
  // The next day at the start time: an AST job is not re-armed.
  EXPECT_EQ(Pass(Tue(23, 0)), (Steps{}));
}

TEST_F(SchedulerPass, a_monthly_range_ends_on_the_last_day_of_a_short_month) {
  jobs.Frequency[0][0] = u"Monthly";
  // Slots 1 to 12 are the months, January first; slot 0 keeps the kind of job.
  for (int m = 1; m <= 12; ++m) jobs.Frequency[0][m] = u"YES";
  jobs.StartDate[0] = u"01";
  jobs.EndDate[0] = u"31";
  jobs.StartTime[0] = u"10:00:00";
  // With a delay of 0 a program may start at once, so whether a pass starts it depends on the
  // range alone.
  Program(0, u"C:\\a.exe", u"0", u"12:00:00");
  struct Case {
    platform::LocalTime at;
    bool started;
  };
  // The range closes at 12:00 on its last day, so 13:00 tells that day from the one before. April
  // has no 31st: at 13:00 the 30th is over, while the 29th still starts the program.
  const Case cases[] = {
      {MakeTime(2028, 2, 29, 13, 0), false},  // February of a year divisible by 4 ends on the 29th
      {MakeTime(2028, 2, 28, 13, 0), true},
      {MakeTime(2027, 2, 28, 13, 0), false},
      {MakeTime(2027, 4, 30, 13, 0), false},
      {MakeTime(2027, 4, 29, 13, 0), true},
      {MakeTime(2027, 3, 30, 13, 0), true},
      {MakeTime(2027, 3, 31, 11, 0), true},
  };
  for (const Case& c : cases) {
    // Each row is a first pass of its own; a start remembered from a different year would spoil
    // the next row.
    state = {};
    EXPECT_EQ(!Pass(c.at).empty(), c.started) << c.at.year << "-" << c.at.month << "-" << c.at.day;
  }
}

TEST_F(SchedulerPass, a_monthly_job_acts_only_from_its_start_day_to_its_end_day_of_a_chosen_month) {
  jobs.Frequency[0][0] = u"Monthly";
  jobs.Frequency[0][12] = u"YES";
  jobs.StartDate[0] = u"10";
  jobs.EndDate[0] = u"12";
  jobs.StartTime[0] = u"08:00:00";
  jobs.ApplyScheme[0] = u"Night";
  // All five days are tried at the start time itself, 08:00. The 11th and 12th apply the scheme;
  // the 9th, 10th and 13th do not.
  for (const auto& [day, applied] : std::vector<std::pair<int, bool>>{{9, false}, {10, false}, {11, true}, {12, true}, {13, false}}) {
    state = {};
    EXPECT_EQ(Pass(MakeTime(2026, 12, day, 8, 0)) == Steps{"scheme Night"}, applied) << day;
  }
  state = {};
  EXPECT_EQ(Pass(MakeTime(2026, 11, 11, 8, 0)), (Steps{}));  // November is not chosen
}

TEST_F(SchedulerPass, jobs_of_another_kind_or_disabled_do_nothing) {
  Weekly({1}, u"18:00:00");
  jobs.ApplyScheme[0] = u"Night";
  jobs.Frequency[0][0] = u"Daily";
  EXPECT_EQ(Pass(Mon(18, 0)), (Steps{}));
  jobs.Frequency[0][0] = u"WEEKLY";
  jobs.EnabledFlag[0] = u"NO";
  EXPECT_EQ(Pass(Mon(18, 0)), (Steps{}));
  jobs.EnabledFlag[0] = u"Yes";
  // The passes before this one had the same time, so an ignored or disabled job must not have been
  // marked as done. The words for kind and flag match in any case.
  EXPECT_EQ(Pass(Mon(18, 0)), (Steps{"scheme Night"}));
}

TEST_F(SchedulerPass, a_failed_scheme_is_tried_again_at_every_pass) {
  Weekly({1}, u"18:00:00");
  jobs.ApplyScheme[0] = u"Night";
  schemeResult = 0;
  EXPECT_EQ(Pass(Mon(18, 0)), (Steps{"scheme Night"}));
  // Two hours after the start the scheme is still owed, so the retry is not bound to the minutes
  // around the start. It ends with the first success.
  EXPECT_EQ(Pass(Mon(20, 0)), (Steps{"scheme Night"}));
  schemeResult = 1;
  EXPECT_EQ(Pass(Mon(21, 0)), (Steps{"scheme Night"}));
  EXPECT_EQ(Pass(Mon(22, 0)), (Steps{}));
}

TEST_F(SchedulerPass, the_schedule_time_difference_is_now_minus_the_time_to_the_second) {
  std::int64_t difference = 0;
  // The unit is a ten-millionth of a second: 30 minutes are 1,800 seconds or 18,000,000,000 units.
  // The value is both returned and written to the first argument.
  EXPECT_EQ(ZLVTimeCheckerFunction_Schedule(difference, Mon(9, 0), Mon(9, 30)), 30LL * 60 * 10'000'000);
  EXPECT_EQ(difference, 30LL * 60 * 10'000'000);
  // The present, Monday 23:00, lies an hour before the given time, so the difference is negative;
  // it has to be signed and must take the date into account.
  EXPECT_LT(ZLVTimeCheckerFunction_Schedule(difference, Tue(0, 0), Mon(23, 0)), 0);
}

}  // namespace
