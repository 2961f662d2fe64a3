/*
 * Registers, reads, lists and deletes scheduled tasks in a fresh machine folder for each test,
 * then checks the stored result, the error codes and the wake time computed from what is stored.
 * TimeTask builds the common one-shot definition, and tests that need other triggers or the kV1
 * shape fill in a TaskDefinition by hand. The calls under test are free functions that take no
 * folder or handle, so they meet through shared state: the task files, the journal, the running
 * list and the fault switches. Most tests therefore register first and judge by a later ReadTask,
 * ListTasks or NextWakeTime.
 */
#include "platform/tasks.h"

#include <gtest/gtest.h>

#include "platform/journal.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::MakeTime;
using testing_support::TestMachine;

// The boundary goes in as plain text with no check here, so a test can hand RegisterTask a
// malformed one. The task may wake the machine unless the caller says otherwise.
TaskDefinition TimeTask(std::string name, std::string boundary, bool wake = true) {
  TaskDefinition task;
  task.shape = TaskShape::kV2;
  task.name = std::move(name);
  task.wakeToRun = wake;
  TaskTrigger trigger;
  trigger.kind = TriggerKind::kTime;
  trigger.startBoundary = std::move(boundary);
  task.triggers.push_back(trigger);
  return task;
}

class Tasks : public ::testing::Test {
 protected:
  // The switches are shared by the whole process, so counts left by a test that ended early would
  // make steps fail in the next one.
  ~Tasks() override { TaskFaultSwitches().Clear(); }
  // No task call is given this object, yet their files appear under its machine() folder, so it
  // has to exist before the first of them runs.
  TestMachine machine_;
};

TEST_F(Tasks, a_name_is_one_file_inside_the_task_folder_whatever_it_holds) {
  // Adding a name here means raising the count of 7 at the end. The names must also differ by more
  // than case, or one registration would replace another.
  for (const std::string name : {"../../evil", "a/b\\c", "..", "CON", "Zelvane Job 1", "x%2Fy", "é"}) {
    const std::string file = TaskFileName(name);
    EXPECT_EQ(file.find('/'), std::string::npos) << name;
    EXPECT_EQ(file.find('\\'), std::string::npos) << name;
    EXPECT_EQ(file.find(".."), std::string::npos) << name;
    ASSERT_EQ(RegisterTask(TimeTask(name, "2026-12-14T18:00:00"), TaskRegistration::kCreateOrUpdate), 0) << name;
    EXPECT_TRUE(std::filesystem::exists(machine_.machine() / "tasks" / file)) << name;
  }
  // Two names that differ only by a character that is encoded stay apart.
  EXPECT_NE(TaskFileName("a/b"), TaskFileName("a%2Fb"));
  // Taken as a path, "../../evil" would climb two levels out of machine()/tasks.
  EXPECT_FALSE(std::filesystem::exists(machine_.root() / "evil.task"));
  // Seven names give seven tasks, so no two of them were mapped to the same file.
  EXPECT_EQ(ListTasks().size(), 7u);
}

TEST_F(Tasks, names_are_found_without_regard_to_case) {
  ASSERT_EQ(RegisterTask(TimeTask("Morning Job", "2026-12-14T18:00:00"), TaskRegistration::kCreateOrUpdate), 0);
  TaskDefinition read;
  ASSERT_EQ(ReadTask("MORNING JOB", read), 0);
  // The lookup ignores case, but the name comes back as it was registered, not as it was asked
  // for.
  EXPECT_EQ(read.name, "Morning Job");
  EXPECT_EQ(DeleteTask("morning job"), 0);
  EXPECT_FALSE(TaskExists("Morning Job"));
}

TEST_F(Tasks, the_two_registrations_treat_an_existing_task_differently) {
  ASSERT_EQ(RegisterTask(TimeTask("Job", "2026-12-14T18:00:00"), TaskRegistration::kCreateOrUpdate), 0);
  ASSERT_EQ(RegisterTask(TimeTask("Job", "2026-12-15T07:00:00"), TaskRegistration::kCreateOrUpdate), 0);
  TaskDefinition read;
  ASSERT_EQ(ReadTask("Job", read), 0);
  // One trigger, not two: the second registration replaces the whole definition and does not add
  // to the first.
  ASSERT_EQ(read.triggers.size(), 1u);
  EXPECT_EQ(read.triggers[0].startBoundary, "2026-12-15T07:00:00");

  // The shape differs from the stored one on purpose, so the read after the refused kCreateNew can
  // tell whether anything was overwritten.
  TaskDefinition v1 = TimeTask("Job", "");
  v1.shape = TaskShape::kV1;
  EXPECT_EQ(RegisterTask(v1, TaskRegistration::kCreateNew), kTaskErrorExists);
  ASSERT_EQ(ReadTask("Job", read), 0);
  EXPECT_EQ(read.shape, TaskShape::kV2);  // untouched

  EXPECT_EQ(DeleteTask("Job"), 0);
  EXPECT_EQ(DeleteTask("Job"), kTaskErrorNotFound);
  const auto journal = ReadJournal();
  // Five calls tried to change a task but three lines are expected: the refused kCreateNew and the
  // second delete leave no entry, nor do the reads.
  EXPECT_EQ(journal, (std::vector<std::string>{"tasks: created Job", "tasks: replaced Job", "tasks: deleted Job"}));
}

TEST_F(Tasks, a_start_boundary_that_is_no_date_and_time_is_refused_and_nothing_stored) {
  // In order: no date, a day February lacks, hour 24, missing seconds, a space in place of the T,
  // a zone suffix, and month 13.
  for (const std::string boundary : {"NULLT18:00:00", "2026-02-30T10:00:00", "2026-12-14T24:00:00", "2026-12-14T18:00",
                                     "2026-12-14 18:00:00", "2026-12-14T18:00:00Z", "2026-13-01T00:00:00"}) {
    EXPECT_EQ(RegisterTask(TimeTask("Bad", boundary), TaskRegistration::kCreateOrUpdate), kTaskErrorBadBoundary)
        << boundary;
    EXPECT_FALSE(TaskExists("Bad")) << boundary;
  }
  // 2028 is a leap year, so February 29 is a real date, and 23:59:59 is the last second a day can
  // have.
  EXPECT_EQ(RegisterTask(TimeTask("Leap", "2028-02-29T23:59:59"), TaskRegistration::kCreateOrUpdate), 0);
}

TEST_F(Tasks, names_without_text_or_with_control_characters_are_refused) {
  EXPECT_EQ(RegisterTask(TimeTask("", "2026-12-14T18:00:00"), TaskRegistration::kCreateOrUpdate), kTaskErrorBadName);
  EXPECT_EQ(RegisterTask(TimeTask("a\nb", "2026-12-14T18:00:00"), TaskRegistration::kCreateOrUpdate),
            kTaskErrorBadName);
  // One byte over the limit, which is counted in bytes and not in characters.
  EXPECT_EQ(RegisterTask(TimeTask(std::string(kMaxTaskNameBytes + 1, 'x'), "2026-12-14T18:00:00"),
                         TaskRegistration::kCreateOrUpdate),
            kTaskErrorBadName);
  EXPECT_TRUE(ListTasks().empty());
}

TEST_F(Tasks, both_shapes_keep_every_field) {
  TaskDefinition v2 = TimeTask("V2", "2026-12-14T07:05:09");
  v2.author = "Morvath";
  v2.hidden = true;
  v2.parallelInstances = true;
  v2.disallowStartIfOnBatteries = true;
  v2.priority = 2;
  v2.triggers[0].id = "T1";
  v2.actionPath = "C:\\Z\\bin\\Schedule.bat";
  v2.account = "SYSTEM";
  v2.logon = TaskLogon::kInteractiveToken;
  ASSERT_EQ(RegisterTask(v2, TaskRegistration::kCreateOrUpdate), 0);

  TaskDefinition v1;
  v1.shape = TaskShape::kV1;
  v1.name = "V1";
  v1.comment = "Scheduler PowerOn Action";
  // A kV1 task carries its wake setting in these flags, and Wakes() is expected to be true for
  // this value when it is read back.
  v1.flags = 0x1241;
  v1.priorityClass = 0x80;
  v1.workingDirectory = "C:\\Z\\";
  v1.actionPath = "C:\\Z\\bin\\Schedule.bat";
  TaskTrigger monthly;
  monthly.kind = TriggerKind::kMonthly;
  monthly.begin = MakeTime(2026, 12, 5, 18, 30);
  monthly.hasEndDate = true;
  monthly.end = MakeTime(2026, 12, 20);
  // Bit 0 is January and bit 11 December, so 0x801 picks those two months.
  monthly.months = 0x801;
  // Bit n stands for day n + 1: 0x1F0 has bits 4 to 8 set, which are the 5th to the 9th.
  monthly.daysOfMonth = 0x1F0;
  v1.triggers.push_back(monthly);
  ASSERT_EQ(RegisterTask(v1, TaskRegistration::kCreateNew), 0);

  TaskDefinition read;
  ASSERT_EQ(ReadTask("V2", read), 0);
  EXPECT_EQ(read.author, "Morvath");
  EXPECT_TRUE(read.wakeToRun && read.hidden && read.parallelInstances && read.disallowStartIfOnBatteries);
  EXPECT_EQ(read.priority, 2);
  EXPECT_EQ(read.triggers[0].id, "T1");
  EXPECT_EQ(read.triggers[0].startBoundary, "2026-12-14T07:05:09");
  EXPECT_EQ(read.actionPath, "C:\\Z\\bin\\Schedule.bat");
  EXPECT_EQ(read.account, "SYSTEM");
  EXPECT_EQ(read.logon, TaskLogon::kInteractiveToken);

  // The same object still holds V2, so this also shows that a read replaces the earlier contents:
  // one trigger is expected below, not two.
  ASSERT_EQ(ReadTask("V1", read), 0);
  EXPECT_EQ(read.shape, TaskShape::kV1);
  EXPECT_EQ(read.comment, "Scheduler PowerOn Action");
  EXPECT_EQ(read.flags, 0x1241u);
  EXPECT_TRUE(read.Wakes());
  EXPECT_EQ(read.priorityClass, 0x80u);
  EXPECT_EQ(read.workingDirectory, "C:\\Z\\");
  ASSERT_EQ(read.triggers.size(), 1u);
  EXPECT_EQ(read.triggers[0].kind, TriggerKind::kMonthly);
  EXPECT_EQ(read.triggers[0].begin, MakeTime(2026, 12, 5, 18, 30));
  EXPECT_TRUE(read.triggers[0].hasEndDate);
  EXPECT_EQ(read.triggers[0].months, 0x801);
  EXPECT_EQ(read.triggers[0].daysOfMonth, 0x1F0u);
}

TEST_F(Tasks, the_next_wake_time_is_the_first_firing_of_a_task_that_may_wake) {
  // 2026-12-14 is a Monday.
  const LocalTime after = MakeTime(2026, 12, 15, 12, 0);  // Tuesday noon
  // With no task stored there is no wake time, which is an empty optional and not some default
  // time.
  EXPECT_FALSE(NextWakeTime(after).has_value());

  // One second before the time asked about, so this one-shot has already fired and has no later
  // firing.
  ASSERT_EQ(RegisterTask(TimeTask("Past", "2026-12-15T11:59:59"), TaskRegistration::kCreateOrUpdate), 0);
  // Still to come, thirty seconds ahead, but not allowed to wake, so it must not count either.
  ASSERT_EQ(RegisterTask(TimeTask("NoWake", "2026-12-15T12:00:30", false), TaskRegistration::kCreateOrUpdate), 0);
  EXPECT_FALSE(NextWakeTime(after).has_value());

  // Weekly, Monday and Wednesday at 18:00 from Monday on (1.0, to the minute).
  TaskDefinition weekly;
  weekly.shape = TaskShape::kV1;
  weekly.name = "Weekly";
  weekly.flags = kTaskFlagSystemRequired;
  TaskTrigger w;
  w.kind = TriggerKind::kWeekly;
  w.begin = MakeTime(2026, 12, 14, 18, 0);
  w.weeksInterval = 1;
  // Bit 0 is Sunday, so 0x02 is Monday and 0x08 is Wednesday.
  w.daysOfWeek = 0x02 | 0x08;
  weekly.triggers.push_back(w);
  ASSERT_EQ(RegisterTask(weekly, TaskRegistration::kCreateNew), 0);
  auto next = NextWakeTime(after);
  ASSERT_TRUE(next.has_value());
  // Asked on Tuesday the 15th at noon: Monday the 14th is past, so Wednesday the 16th at 18:00 is
  // next.
  EXPECT_EQ(*next, MakeTime(2026, 12, 16, 18, 0));

  // A one-shot wake earlier that day wins, to the second.
  ASSERT_EQ(RegisterTask(TimeTask("Snoozed", "2026-12-16T07:05:09"), TaskRegistration::kCreateOrUpdate), 0);
  next = NextWakeTime(after);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, MakeTime(2026, 12, 16, 7, 5, 9));
}

TEST_F(Tasks, a_monthly_trigger_fires_on_its_days_of_the_chosen_months_until_its_end_date) {
  TaskDefinition monthly;
  monthly.shape = TaskShape::kV2;
  monthly.name = "Monthly";
  monthly.wakeToRun = true;
  TaskTrigger m;
  m.kind = TriggerKind::kMonthly;
  // A kV2 trigger takes both its first day and its time of day from this text, where the kV1
  // trigger above uses begin.
  m.startBoundary = "2026-12-01T06:00:00";
  m.months = 0x001 | 0x800;                     // January and December
  m.daysOfMonth = (1u << 9) | (1u << 10);       // the 10th and 11th
  monthly.triggers.push_back(m);
  ASSERT_EQ(RegisterTask(monthly, TaskRegistration::kCreateOrUpdate), 0);
  // Asked at the very moment of the firing on the 10th, the answer is the 11th: a firing must lie
  // after the given time, not at it.
  EXPECT_EQ(NextWakeTime(MakeTime(2026, 12, 10, 6, 0)), MakeTime(2026, 12, 11, 6, 0));
  // December's two days are used up, so the search crosses the year to January 10.
  EXPECT_EQ(NextWakeTime(MakeTime(2026, 12, 11, 7, 0)), MakeTime(2027, 1, 10, 6, 0));
  // January is used up as well, and the next chosen month is eleven months on.
  EXPECT_EQ(NextWakeTime(MakeTime(2027, 1, 11, 7, 0)), MakeTime(2027, 12, 10, 6, 0));
}

TEST_F(Tasks, the_running_list_is_what_was_put_there) {
  EXPECT_TRUE(RunningTasks().empty());
  // The second entry has an empty path, which must come back empty and not cause the entry to be
  // dropped.
  ASSERT_TRUE(SetRunningTasks({{"Backup", "\\Backup"}, {"MsCtfMonitor", ""}}));
  const auto running = RunningTasks();
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0].name, "Backup");
  EXPECT_EQ(running[0].path, "\\Backup");
  EXPECT_EQ(running[1].path, "");
}

TEST_F(Tasks, a_fault_switch_fires_as_often_as_it_was_set) {
  // Each TaskStepFails call for this step uses up one of the two. The kSave call in between
  // neither fires nor uses one, so the third kRegister call passes.
  TaskFaultSwitches()[TaskStep::kRegister] = 2;
  EXPECT_TRUE(TaskStepFails(TaskStep::kRegister));
  EXPECT_FALSE(TaskStepFails(TaskStep::kSave));
  EXPECT_TRUE(TaskStepFails(TaskStep::kRegister));
  EXPECT_FALSE(TaskStepFails(TaskStep::kRegister));
}

}  // namespace
