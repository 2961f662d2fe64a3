/*
 * Checks how scheduler jobs and snoozed wake-ups become operating system tasks through both the
 * 2.0 and the 1.0 task interfaces. The fixture fills in four sample jobs, a test registers them on
 * an emulated machine, and Read fetches a stored task so that its fields can be compared. Failures
 * are provoked through fault switches, one step at a time, and recognised by the return value, the
 * log line and whether the task exists. The switches and the frame state are shared by the whole
 * process, so the fixture's destructor has to reset them.
 */
#include "agent/schedule/scheduler_tasks.h"

#include <gtest/gtest.h>

#include "agent/base/agent_frame.h"
#include "common/install_path.h"
#include "platform/tasks.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using platform::TaskDefinition;
using platform::TaskStep;
using platform::TriggerKind;
using testing_support::CapturingLog;
using testing_support::MakeTime;
using testing_support::TestMachine;

// Handed to the functions as the current day, so the expected dates do not depend on the real
// clock. The 14th lies after the monthly job's 5th to 9th and before the one-time job's 20th.
const platform::LocalTime kToday = MakeTime(2026, 12, 14, 9, 0);  // a Monday

// gtest builds a new fixture for each test, so a test may change jobs without affecting the next
// one.
class SchedulerTasks : public ::testing::Test {
 protected:
  SchedulerTasks() {
    jobs.JobCount = 4;
    for (std::size_t j = 0; j < 4; ++j) {
      jobs.EnabledFlag[j] = u"YES";
      jobs.ApplyScheme[j] = u"Night";
      jobs.StartTime[j] = u"18:00:00";
    }
    jobs.Name[0] = u"Once";
    // Column 0 of Frequency holds the kind of job. The other columns are YES flags whose meaning
    // follows from it: weekdays for a weekly job, months for a monthly one. Spelling varies on
    // purpose between the jobs, as case must not matter.
    jobs.Frequency[0][0] = u"AST";
    jobs.StartDate[0] = u"2026-12-20";
    jobs.StartTime[0] = u"07:30:00";
    jobs.Name[1] = u"Weekdays";
    jobs.Frequency[1][0] = u"weekly";
    jobs.Frequency[1][2] = u"Yes";  // Monday
    jobs.Frequency[1][4] = u"YES";  // Wednesday
    jobs.Name[2] = u"Monthly";
    jobs.Frequency[2][0] = u"Monthly";
    jobs.Frequency[2][1] = u"YES";   // January
    jobs.Frequency[2][12] = u"YES";  // December
    // For a monthly job the two dates are bare days of the month, unlike the full date of job 0.
    jobs.StartDate[2] = u"05";
    jobs.EndDate[2] = u"09";
    jobs.Name[3] = u"Every day";
    jobs.Frequency[3][0] = u"Weekly";  // no day chosen
  }
  // This also runs when an ASSERT leaves a test body early, for instance in a fault loop with a
  // switch still on.
  ~SchedulerTasks() override {
    platform::TaskFaultSwitches().Clear();
    ResetFrameState();
  }

  // The check is not fatal: if the task cannot be read, the failure is recorded under its name and
  // the caller still gets a task object back.
  static TaskDefinition Read(std::string_view name) {
    TaskDefinition task;
    EXPECT_EQ(platform::ReadTask(name, task), 0) << name;
    return task;
  }
  // Nothing is put between the two parts, so the install path has to end in a backslash.
  static std::string ActionPath() { return InstallPath() + "bin\\Schedule.bat"; }

  TestMachine machine_;
  CapturingLog log_;
  SchedulerSettings jobs;
};

TEST_F(SchedulerTasks, the_2_0_power_on_task_of_each_kind) {
  for (std::size_t j = 0; j < 4; ++j) {
    // Trigger ids count from 1 while jobs count from 0, so job 0 gets the id ending in _1.
    const std::u16string id = u"ZelvaneSchedulerTriggeredID_" + platform::Utf8ToUtf16(std::to_string(j + 1));
    ASSERT_EQ(AddPowerOntoTaskSchedulerForVista(jobs, j, jobs.Name[j].view(), id, kToday), 1) << j;
  }
  // A successful registration must log nothing; the fault tests below rely on this when they
  // expect exactly one line.
  EXPECT_EQ(log_.size(), 0u);

  const TaskDefinition once = Read("Once");
  EXPECT_EQ(once.shape, platform::TaskShape::kV2);
  EXPECT_EQ(once.author, "Morvath");
  EXPECT_TRUE(once.wakeToRun);
  EXPECT_TRUE(once.parallelInstances);
  EXPECT_TRUE(once.disallowStartIfOnBatteries);
  EXPECT_EQ(once.priority, 2);
  EXPECT_FALSE(once.hidden);
  EXPECT_EQ(once.actionPath, ActionPath());
  EXPECT_EQ(once.account, "SYSTEM");
  EXPECT_EQ(once.logon, platform::TaskLogon::kServiceAccount);
  ASSERT_EQ(once.triggers.size(), 1u);
  EXPECT_EQ(once.triggers[0].kind, TriggerKind::kTime);
  EXPECT_EQ(once.triggers[0].id, "ZelvaneSchedulerTriggeredID_1");
  // StartDate and StartTime are joined with a T into one boundary text.
  EXPECT_EQ(once.triggers[0].startBoundary, "2026-12-20T07:30:00");

  const TaskDefinition weekly = Read("Weekdays");
  ASSERT_EQ(weekly.triggers.size(), 1u);
  EXPECT_EQ(weekly.triggers[0].kind, TriggerKind::kWeekly);
  EXPECT_EQ(weekly.triggers[0].startBoundary, "2026-12-14T18:00:00");  // today, also when the time has passed
  EXPECT_EQ(weekly.triggers[0].weeksInterval, 1);
  // Column c of a weekly job sets bit c - 1: column 2 (Monday) gives 0x02 and column 4 (Wednesday)
  // gives 0x08.
  EXPECT_EQ(weekly.triggers[0].daysOfWeek, 0x02 | 0x08);
  // Without a chosen day the mask is not 0, which would name no day at all, but has all its bits
  // set.
  EXPECT_EQ(Read("Every day").triggers[0].daysOfWeek, 0xFFFF);

  const TaskDefinition monthly = Read("Monthly");
  ASSERT_EQ(monthly.triggers.size(), 1u);
  EXPECT_EQ(monthly.triggers[0].kind, TriggerKind::kMonthly);
  // The start is the StartDate day within the current month, even though the 5th is already nine
  // days past on the 14th.
  EXPECT_EQ(monthly.triggers[0].startBoundary, "2026-12-05T18:00:00");
  // Month m sets bit m - 1: January gives 0x001 and December 0x800, together 0x801.
  EXPECT_EQ(monthly.triggers[0].months, 0x801);
  // Day d sets bit d - 1, so days 5 to 9 fill bits 4 to 8: 0x10 + 0x20 + 0x40 + 0x80 + 0x100 =
  // 0x1F0.
  EXPECT_EQ(monthly.triggers[0].daysOfMonth, 0x1F0u);  // the 5th to the 9th
}

TEST_F(SchedulerTasks, the_1_0_power_on_task_of_each_kind) {
  // The same jobs go through 1.0, except job 3, the weekly one without a chosen day.
  for (std::size_t j = 0; j < 3; ++j)
    ASSERT_EQ(AddPowerOntoTaskScheduler(jobs, j, jobs.Name[j].view(), kToday), 1) << j;
  EXPECT_EQ(log_.size(), 0u);

  const TaskDefinition once = Read("Once");
  EXPECT_EQ(once.shape, platform::TaskShape::kV1);
  EXPECT_EQ(once.comment, "Scheduler PowerOn Action");
  EXPECT_EQ(once.flags, 0x1241u);
  EXPECT_EQ(once.priorityClass, 0x80u);
  EXPECT_EQ(once.actionPath, ActionPath());
  EXPECT_EQ(once.workingDirectory, InstallPath());
  EXPECT_EQ(once.account, "");
  ASSERT_EQ(once.triggers.size(), 1u);
  EXPECT_EQ(once.triggers[0].kind, TriggerKind::kTime);
  // A 1.0 trigger holds its start as a time value in begin, where the 2.0 trigger has the
  // startBoundary text.
  EXPECT_EQ(once.triggers[0].begin, MakeTime(2026, 12, 20, 7, 30));

  const TaskDefinition weekly = Read("Weekdays");
  EXPECT_EQ(weekly.triggers[0].begin, MakeTime(2026, 12, 14, 18, 0));
  // The same Monday and Wednesday bits as for 2.0: 0x02 + 0x08 = 0x0A.
  EXPECT_EQ(weekly.triggers[0].daysOfWeek, 0x0A);

  // Every day 5..9 of each chosen month, and no end date that would stop the
  // trigger after this month.
  const TaskDefinition monthly = Read("Monthly");
  EXPECT_EQ(monthly.triggers[0].begin, MakeTime(2026, 12, 5, 18, 0));
  EXPECT_EQ(monthly.triggers[0].daysOfMonth, 0x1F0u);
  EXPECT_EQ(monthly.triggers[0].months, 0x801);
  EXPECT_FALSE(monthly.triggers[0].hasEndDate);
  // The other two tasks have to go first: they would wake the machine on 14 and 20 December,
  // before the monthly task does.
  platform::DeleteTask("Once");
  platform::DeleteTask("Weekdays");
  // At 19:00 on 9 December the last December run, at 18:00 that day, is over. The next chosen
  // month is January, so the wake falls on 5 January of the following year.
  EXPECT_EQ(platform::NextWakeTime(MakeTime(2026, 12, 9, 19, 0)), MakeTime(2027, 1, 5, 18, 0));
}

// February 2027 has 28 days, so a start day of 30 is pulled back to the 28th instead of giving a
// date that does not exist.
TEST_F(SchedulerTasks, a_monthly_start_past_this_months_end_starts_on_its_last_day) {
  jobs.StartDate[2] = u"30";
  jobs.EndDate[2] = u"31";
  ASSERT_EQ(AddPowerOntoTaskSchedulerForVista(jobs, 2, u"Monthly", u"T", MakeTime(2027, 2, 10, 9, 0)), 1);
  EXPECT_EQ(Read("Monthly").triggers[0].startBoundary, "2027-02-28T18:00:00");
}

TEST_F(SchedulerTasks, an_ast_job_without_a_date_gets_no_task) {
  // This is the text NULL, not a null pointer. The job fails with the same log line as a failing
  // kRegister step, and no task is left behind.
  jobs.StartDate[0] = u"NULL";
  EXPECT_EQ(AddPowerOntoTaskSchedulerForVista(jobs, 0, u"Once", u"T", kToday), 0);
  EXPECT_TRUE(log_.Has("Error saving the Task : Scheduler"));
  EXPECT_FALSE(platform::TaskExists("Once"));
}

// Both interfaces must replace a task of the same name, also one that the other interface made.
// The new start time shows the first replacement, the V1 shape the second, and the list of one
// task shows that no copy stays.
TEST_F(SchedulerTasks, creating_a_power_on_task_again_replaces_it) {
  ASSERT_EQ(AddPowerOntoTaskSchedulerForVista(jobs, 1, u"Weekdays", u"T", kToday), 1);
  jobs.StartTime[1] = u"19:00:00";
  ASSERT_EQ(AddPowerOntoTaskSchedulerForVista(jobs, 1, u"Weekdays", u"T", kToday), 1);
  EXPECT_EQ(Read("Weekdays").triggers[0].startBoundary, "2026-12-14T19:00:00");
  ASSERT_EQ(AddPowerOntoTaskScheduler(jobs, 1, u"Weekdays", kToday), 1);
  EXPECT_EQ(Read("Weekdays").shape, platform::TaskShape::kV1);
  EXPECT_EQ(platform::ListTasks().size(), 1u);
}

TEST_F(SchedulerTasks, the_one_shot_wake_up_tasks_wake_at_their_time) {
  // The 9 seconds are there to tell the two interfaces apart, as the checks on the start times
  // below show.
  const platform::LocalTime wake = MakeTime(2026, 12, 14, 7, 5, 9);
  ASSERT_EQ(WakeupSystemFromStandby_Vista(wake, u"ZelvaneSnoozedWakeUp3", kSnoozedWakeUpTriggerId), 1);
  const TaskDefinition v2 = Read("ZelvaneSnoozedWakeUp3");
  EXPECT_TRUE(v2.hidden);
  EXPECT_TRUE(v2.wakeToRun);
  // Job tasks log on as a service account; this one uses the interactive token, although the
  // account is SYSTEM in both.
  EXPECT_EQ(v2.logon, platform::TaskLogon::kInteractiveToken);
  EXPECT_EQ(v2.account, "SYSTEM");
  // The id is compared letter by letter, so the text here must stay equal to
  // kSnoozedWakeUpTriggerId.
  EXPECT_EQ(v2.triggers[0].id, "ZelvaneSnoozedWakeUpTirrger");
  EXPECT_EQ(v2.triggers[0].startBoundary, "2026-12-14T07:05:09");
  // An emulated suspend from 06:00 ends at the task's time.
  EXPECT_EQ(platform::NextWakeTime(MakeTime(2026, 12, 14, 6, 0)), wake);

  ASSERT_EQ(WakeupSystemFromStandby_XP(wake, u"ZelvaneSnoozedWakeUp4"), 1);
  // The 1.0 start is kept to the minute: 07:05:09 becomes 07:05, so this task starts 9 seconds
  // before the requested time.
  EXPECT_EQ(Read("ZelvaneSnoozedWakeUp4").triggers[0].begin, MakeTime(2026, 12, 14, 7, 5));
  // 1.0 cannot take the name of an existing task.
  EXPECT_EQ(WakeupSystemFromStandby_XP(wake, u"ZelvaneSnoozedWakeUp4"), 0);
  EXPECT_TRUE(log_.Has("Failed to add task scheduler"));
}

// One row of the fault tests: the step made to fail, the log line expected for it and the outcome.
struct FaultCase {
  TaskStep step;
  const char* line;
  bool stored;  // the step's failure is only logged and the task still registered
};

// Uses the weekly job because its path includes the weeks interval and days of week steps, which
// the table covers. A failed trigger id or start boundary does not stop the registration; every
// other step listed here does.
TEST_F(SchedulerTasks, every_failing_2_0_step_is_logged_with_its_text) {
  const FaultCase cases[] = {
      {TaskStep::kComInit, "CoInitializeEx failed:Scheduler", false},
      {TaskStep::kCreateService, "Failed to create an instance of ITaskService:Scheduler", false},
      {TaskStep::kConnect, "ITaskService::Connect failed:Scheduler", false},
      {TaskStep::kGetFolder, "Cannot get Root Folder pointer: Scheduler", false},
      {TaskStep::kNewTask, "Failed to create a task definition: Scheduler", false},
      {TaskStep::kGetRegistrationInfo, "Cannot get identification pointer: Scheduler", false},
      {TaskStep::kPutAuthor, "Cannot put identification info: Scheduler", false},
      {TaskStep::kGetSettings, "Cannot get settings pointer", false},
      {TaskStep::kPutSetting, "Cannot put setting info", false},
      {TaskStep::kGetTriggers, "Cannot get trigger collection: Scheduler", false},
      {TaskStep::kCreateTrigger, "Cannot create the trigger: Scheduler", false},
      {TaskStep::kQueryTrigger, "QueryInterface call for IWeeklyTrigger failed: Scheduler", false},
      {TaskStep::kPutTriggerId, "Cannot put trigger ID: Scheduler", true},
      {TaskStep::kPutStartBoundary, "Cannot put the start boundary: Scheduler", true},
      {TaskStep::kPutWeeksInterval, "Cannot put weeks interval: Scheduler", false},
      {TaskStep::kPutDaysOfWeek, "Cannot put days of week interval: Scheduler", false},
      {TaskStep::kGetActions, "Cannot get Task collection pointer: Scheduler", false},
      {TaskStep::kCreateAction, "Cannot create the action: Scheduler", false},
      {TaskStep::kQueryExecAction, "QueryInterface call failed on IExecAction: Scheduler", false},
      {TaskStep::kPutPath, "Cannot add path for executable action: Scheduler", false},
      {TaskStep::kRegister, "Error saving the Task : Scheduler", false},
  };
  for (const FaultCase& c : cases) {
    // Two of the cases leave a stored task, which must not be mistaken for the result of the next
    // case.
    platform::DeleteTask("Weekdays");
    log_.Clear();
    platform::TaskFaultSwitches()[c.step] = 1;
    EXPECT_EQ(AddPowerOntoTaskSchedulerForVista(jobs, 1, u"Weekdays", u"T", kToday), c.stored ? 1 : 0) << c.line;
    EXPECT_TRUE(log_.Has(c.line)) << c.line;
    // Exactly one line means that a failing step sets off no further messages, whether the
    // function gives up or carries on.
    EXPECT_EQ(log_.size(), 1u) << c.line;
    EXPECT_EQ(platform::TaskExists("Weekdays"), c.stored) << c.line;
    // Cleared within the loop so that one step at a time fails.
    platform::TaskFaultSwitches().Clear();
  }
}

TEST_F(SchedulerTasks, every_failing_1_0_step_is_logged_with_its_text) {
  const FaultCase cases[] = {
      {TaskStep::kCreateScheduler, "Failed to create a task scheduler interface.", false},
      {TaskStep::kNewWorkItem, "Failed to add task scheduler", false},
      {TaskStep::kQueryTask, "Failed to get an Scheduler Interface", false},
      {TaskStep::kSetApplication, "Failed to set application.", false},
      {TaskStep::kSetWorkingDirectory, "Failed to set starting directory", false},
      {TaskStep::kSetComment, "Failed to set task comment", false},
      {TaskStep::kSetPriority, "Failed calling ITask::SetPriority:", false},
      {TaskStep::kCreateTrigger1, "Failed to create a task trigger", false},
      {TaskStep::kSetTrigger, "Failed to add trigger to the task.", false},
      {TaskStep::kSetAccount, "Failed to set Accountinfo", false},
      {TaskStep::kSetFlags, "Failed to set task flags", false},
      {TaskStep::kQueryPersistFile, "Failed to get an IPersistFile interface on the task.", false},
      {TaskStep::kSave, "error saving task. Return ", false},
  };
  // No 1.0 failure is tolerated, so the result is compared with 0 directly and no task has to be
  // deleted between the cases.
  for (const FaultCase& c : cases) {
    log_.Clear();
    platform::TaskFaultSwitches()[c.step] = 1;
    EXPECT_EQ(AddPowerOntoTaskScheduler(jobs, 1, u"Weekdays", kToday), 0) << c.line;
    EXPECT_TRUE(log_.Has(c.line)) << c.line;
    EXPECT_EQ(log_.size(), 1u) << c.line;
    EXPECT_FALSE(platform::TaskExists("Weekdays")) << c.line;
    platform::TaskFaultSwitches().Clear();
  }
}

TEST_F(SchedulerTasks, an_action_path_that_does_not_fit_fails_instead_of_being_cut) {
  // The path has 3 + 90 + 1 = 94 characters and the batch file adds 16, which makes 110.
  SetInstallPath("C:\\" + std::string(90, 'p') + "\\");  // "bin\\Schedule.bat" takes it past 99
  EXPECT_EQ(AddPowerOntoTaskSchedulerForVista(jobs, 1, u"Weekdays", u"T", kToday), 0);
  EXPECT_TRUE(log_.Has("Cannot add path for executable action: Scheduler"));
  EXPECT_EQ(AddPowerOntoTaskScheduler(jobs, 1, u"Weekdays", kToday), 0);
  EXPECT_TRUE(log_.Has("Failed to set application."));
  EXPECT_EQ(WakeupSystemFromStandby_Vista(kToday, u"ZelvaneSnoozedWakeUp0", kSnoozedWakeUpTriggerId), 0);
  EXPECT_TRUE(platform::ListTasks().empty());
}

// Three tasks are made under the names of jobs 0 to 2, and the deletion may take just that of job
// 0. Job 3 is enabled too but has no task, so the empty log also shows that deleting a missing
// task is silent.
TEST_F(SchedulerTasks, deleting_the_job_tasks_takes_only_those_of_jobs_with_work) {
  jobs.EnabledFlag[1] = u"NO";
  jobs.ApplyScheme[2] = u"";  // enabled, no action left
  using DeleteJobs = void (*)(const SchedulerSettings&);
  // Naming the pointer type gives both functions the same element type, so one loop can run the
  // same checks on the 2.0 and the 1.0 version.
  for (DeleteJobs deleteJobs : {DeleteJobs{ZelvaneScheduleDeleteJobTasksForVista}, DeleteJobs{ZelvaneScheduleDeleteJobTasks}}) {
    // The deletion goes by name, so plain wake-up tasks can stand in for real job tasks here.
    for (std::size_t j = 0; j < 3; ++j)
      ASSERT_EQ(WakeupSystemFromStandby_Vista(kToday, jobs.Name[j].view(), u"T"), 1);
    log_.Clear();
    deleteJobs(jobs);
    EXPECT_FALSE(platform::TaskExists("Once"));
    EXPECT_TRUE(platform::TaskExists("Weekdays"));
    EXPECT_TRUE(platform::TaskExists("Monthly"));
    // The tasks that were kept are removed so that the second pass starts from an empty list.
    platform::DeleteTask("Weekdays");
    platform::DeleteTask("Monthly");
    EXPECT_EQ(log_.size(), 0u);
  }
  ZelvaneScheduleDeleteTask(u"Missing");
  ZelvaneScheduleDeleteTaskForVista(u"Missing");
  EXPECT_EQ(log_.size(), 0u);
}

TEST_F(SchedulerTasks, the_running_tasks_are_logged_but_the_systems_own) {
  TheFrameState().OsVersion.majorVersion = 6;
  LogRunningSchedulerTasks();
  EXPECT_EQ(log_.size(), 0u);  // none running

  // Of the five tasks two are skipped: MsCtfMonitor, and the one with SystemSoundsService inside a
  // longer name. The lower-case msctfmonitor is logged, so that match respects case.
  ASSERT_TRUE(platform::SetRunningTasks({{"Backup", "\\Backup"},
                                         {"MsCtfMonitor", "\\x"},
                                         {"xSystemSoundsServicex", "\\y"},
                                         {"msctfmonitor", ""},
                                         {std::string(120, 'n'), "\\long"}}));
  LogRunningSchedulerTasks();
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (std::pair<int, std::string>{kLogInfo, "Scheduler Task : Backup and Path is : \\Backup"}));
  // An empty path is logged as (null).
  EXPECT_EQ(lines[1], (std::pair<int, std::string>{kLogInfo, "Scheduler Task : msctfmonitor and Path is : (null)"}));
  // The line is cut at 99 characters: 17 of prefix and 82 of the name, so the path no longer
  // appears.
  EXPECT_EQ(lines[2].second, ("Scheduler Task : " + std::string(120, 'n')).substr(0, 99));

  log_.Clear();
  // With major version 5 nothing is logged, although the same tasks are still running.
  TheFrameState().OsVersion.majorVersion = 5;
  LogRunningSchedulerTasks();
  EXPECT_EQ(log_.size(), 0u);
}

}  // namespace
