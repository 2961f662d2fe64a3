/*
 * Turns the scheduler's jobs into tasks of the machine's task scheduler, each built as a chain of
 * steps that TaskStepFails can refuse. The creators fill one TaskDefinition (set-up, template,
 * trigger, action) and hand it to RegisterTask only at the end, so an early exit stores no
 * half-built task. A fatal step goes through Stop, which logs its line and yields the 0 that the
 * creators return. The power-on creators delete an earlier task of the name themselves, while the
 * wake-up creators leave that to their caller. The 2.0 helpers end in 2 and the 1.0 helpers in 1.
 */
#include "agent/schedule/scheduler_tasks.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "agent/base/agent_frame.h"
#include "agent/schedule/scheduler_jobs.h"
#include "common/install_path.h"
#include "common/log.h"
#include "platform/tasks.h"
#include "platform/text.h"

namespace zlv {
namespace {

using platform::TaskStep;
using platform::TaskStepFails;

// The Task Scheduler 2.0 interfaces exist from this major version on.
constexpr unsigned kTaskScheduler2Major = 6;
// Running-task lines are 8-bit text of at most this many characters.
constexpr std::size_t kRunningLineChars = 99;
constexpr std::string_view kAuthor = "Morvath";
// Only the 1.0 item carries this comment; a 2.0 task gets the author instead.
constexpr std::string_view kComment = "Scheduler PowerOn Action";
constexpr std::string_view kSystemAccount = "SYSTEM";

// A failed step: its error line, and the operation's result.
int Stop(const char* text) {
  WriteLogLine(text, kLogError);
  // The int callers return this 0 as it is. The bool helpers write `Stop(...), false`, where the
  // comma operator drops the 0 and returns false.
  return 0;
}

std::string Utf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

// "%Sbin\Schedule.bat" of the install folder, or none when it does not fit
// the wide buffer of 99 characters.
std::optional<std::string> ActionPath() {
  // The folder is joined without a separator, so InstallPath() has to end in a backslash.
  const std::string path = InstallPath() + "bin\\Schedule.bat";
  // The limit counts UTF-16 units, not the bytes of `path`, and leaves one unit for the
  // terminator: 99 units pass, 100 do not. "bin\Schedule.bat" takes 16 of them, so the folder may
  // have at most 83.
  if (platform::Utf8ToUtf16(path).size() >= kTaskPathUnits) return std::nullopt;
  return path;
}
// Used by the 1.0 item only, under the same limit as the action path.
std::optional<std::string> WorkingDirectory() {
  const std::string folder = InstallPath();
  if (platform::Utf8ToUtf16(folder).size() >= kTaskPathUnits) return std::nullopt;
  return folder;
}

// Tries 31, 30 and 29 against the calendar; 28 exists in every month and needs no check. February
// 2023 refuses all three and gives 28, February 2024 accepts 29.
int LastDayOf(int year, int month) {
  for (int day = 31; day > 28; --day)
    if (platform::IsCalendarDate(year, month, day)) return day;
  return 28;
}

// Day S of this month, lowered to the month's last day so that a job whose
// range starts on the 31st still gets a start in a shorter month.
int StartDayThisMonth(int startDay, const platform::LocalTime& today) {
  // A start day of 31 gives 30 in April, and a start day of 5 stays 5. Only the start boundary is
  // lowered this way; the day mask of the trigger is built from the unchanged S and E.
  return std::min(startDay, LastDayOf(today.year, today.month));
}

// Joins a date with a time text that is taken as stored, without parsing: 2024, 3, 5 and
// "07:30:00" give "2024-03-05T07:30:00". The padding with zeros keeps the fixed-width form that a
// 2.0 boundary needs.
std::string DateTimeText(int y, int mo, int d, std::u16string_view time) {
  return platform::FormatC("%04d-%02d-%02dT", y, mo, d) + Utf8(time);
}

// The set-up steps of every 2.0 operation: COM, the service, the connection
// and the root folder. False after logging the failed step.
bool Connect2() {
  // The order is that of the COM calls: the service object needs COM, the connection needs the
  // object, and the root folder needs the connection.
  if (TaskStepFails(TaskStep::kComInit)) return Stop("CoInitializeEx failed:Scheduler"), false;
  if (TaskStepFails(TaskStep::kCreateService))
    return Stop("Failed to create an instance of ITaskService:Scheduler"), false;
  if (TaskStepFails(TaskStep::kConnect)) return Stop("ITaskService::Connect failed:Scheduler"), false;
  if (TaskStepFails(TaskStep::kGetFolder)) return Stop("Cannot get Root Folder pointer: Scheduler"), false;
  return true;
}

// The template of a 2.0 task up to its triggers: registration info and settings.
bool Template2(platform::TaskDefinition& task, bool hidden) {
  if (TaskStepFails(TaskStep::kNewTask)) return Stop("Failed to create a task definition: Scheduler"), false;
  if (TaskStepFails(TaskStep::kGetRegistrationInfo)) return Stop("Cannot get identification pointer: Scheduler"), false;
  if (TaskStepFails(TaskStep::kPutAuthor)) return Stop("Cannot put identification info: Scheduler"), false;
  task.shape = platform::TaskShape::kV2;
  task.author = kAuthor;
  if (TaskStepFails(TaskStep::kGetSettings)) return Stop("Cannot get settings pointer"), false;
  // WakeToRun, MultipleInstances, DisallowStartIfOnBatteries, Priority, Hidden.
  for (int setting = 0; setting < 5; ++setting)
    if (TaskStepFails(TaskStep::kPutSetting)) return Stop("Cannot put setting info"), false;
  // The values are filled in after all five settings were accepted, so their order here need not
  // follow the steps.
  task.wakeToRun = true;
  // A start that comes while an earlier run is still going runs beside it instead of being dropped
  // or queued.
  task.parallelInstances = true;
  // On battery power the task does not start, whatever its trigger says.
  task.disallowStartIfOnBatteries = true;
  task.priority = kPowerOnTaskPriority;
  // False for the power-on task of a job, true for the snoozed wake-up task.
  task.hidden = hidden;
  // The trigger collection is fetched here even for a job that ends up without a trigger.
  if (TaskStepFails(TaskStep::kGetTriggers)) return Stop("Cannot get trigger collection: Scheduler"), false;
  return true;
}

// A 2.0 time trigger starting at `boundary`.
bool TimeTrigger2(platform::TaskDefinition& task, std::u16string_view triggerId, std::string boundary) {
  // Serves both the one-time job and the snoozed wake-up. A refused boundary is fatal here, unlike
  // in IdAndBoundary2, because the boundary is the only thing that says when a one-shot trigger
  // fires.
  if (TaskStepFails(TaskStep::kCreateTrigger)) return Stop("Cannot create the trigger: Scheduler"), false;
  if (TaskStepFails(TaskStep::kQueryTrigger))
    return Stop("QueryInterface call failed for ITimeTrigger: Scheduler"), false;
  platform::TaskTrigger trigger;
  trigger.kind = platform::TriggerKind::kTime;
  // A refused id only shows on standard output; the trigger goes on without it.
  if (TaskStepFails(TaskStep::kPutTriggerId))
    std::printf("Cannot put trigger ID: Scheduler");
  else
    trigger.id = Utf8(triggerId);
  if (TaskStepFails(TaskStep::kPutStartBoundary))
    return Stop("Cannot add start boundary to trigger: Scheduler"), false;
  trigger.startBoundary = std::move(boundary);
  // The trigger joins the task only after its last step, so a failed one never reaches the
  // definition.
  task.triggers.push_back(std::move(trigger));
  return true;
}

// The id and start boundary of a weekly or monthly 2.0 trigger: a failure of
// either is logged and the trigger goes on without the value.
void IdAndBoundary2(platform::TaskTrigger& trigger, std::u16string_view triggerId, std::string boundary) {
  if (TaskStepFails(TaskStep::kPutTriggerId))
    WriteLogLine("Cannot put trigger ID: Scheduler", kLogError);
  else
    trigger.id = Utf8(triggerId);
  if (TaskStepFails(TaskStep::kPutStartBoundary))
    WriteLogLine("Cannot put the start boundary: Scheduler", kLogError);
  else
    trigger.startBoundary = std::move(boundary);
}

// Adds at most one trigger, chosen by the kind of the job. True means that the caller may go on to
// the action, not that a trigger was added.
bool JobTrigger2(platform::TaskDefinition& task, const SchedulerSettings& jobs, std::size_t job,
                 std::u16string_view triggerId, const platform::LocalTime& today) {
  const std::u16string_view startTime = jobs.StartTime[job].view();
  switch (KindOfJob(jobs, job)) {
    case JobKind::kAst:
      // Date and time go in as stored, whereas the 1.0 form parses the same two fields into
      // numbers.
      return TimeTrigger2(task, triggerId, Utf8(jobs.StartDate[job].view()) + "T" + Utf8(startTime));
    case JobKind::kWeekly: {
      if (TaskStepFails(TaskStep::kCreateTrigger)) return Stop("Cannot create the trigger: Scheduler"), false;
      if (TaskStepFails(TaskStep::kQueryTrigger))
        return Stop("QueryInterface call for IWeeklyTrigger failed: Scheduler"), false;
      platform::TaskTrigger trigger;
      trigger.kind = platform::TriggerKind::kWeekly;
      // The boundary only says from when the trigger counts; the day mask picks the weekdays. Set
      // on a Wednesday for Mondays, the task first runs on the following Monday.
      IdAndBoundary2(trigger, triggerId, DateTimeText(today.year, today.month, today.day, startTime));
      if (TaskStepFails(TaskStep::kPutWeeksInterval)) return Stop("Cannot put weeks interval: Scheduler"), false;
      // 1 means every week.
      trigger.weeksInterval = 1;
      if (TaskStepFails(TaskStep::kPutDaysOfWeek))
        return Stop("Cannot put days of week interval: Scheduler"), false;
      trigger.daysOfWeek = DayOfWeekMask(jobs, job);
      task.triggers.push_back(std::move(trigger));
      return true;
    }
    case JobKind::kMonthly: {
      if (TaskStepFails(TaskStep::kCreateTrigger)) return Stop("Cannot create the trigger: Scheduler"), false;
      if (TaskStepFails(TaskStep::kQueryTrigger))
        return Stop("QueryInterface call for IWeeklyTrigger failed: Scheduler"), false;
      // A monthly job keeps plain day numbers in its date fields, so they are read with
      // ReadDayNumber and not as calendar dates.
      const int s = ReadDayNumber(jobs.StartDate[job].view());
      const int e = ReadDayNumber(jobs.EndDate[job].view());
      platform::TaskTrigger trigger;
      trigger.kind = platform::TriggerKind::kMonthly;
      // The lowered day goes into the boundary alone, because a date such as April 31 would not be
      // valid there.
      IdAndBoundary2(trigger, triggerId,
                     DateTimeText(today.year, today.month, StartDayThisMonth(s, today), startTime));
      if (TaskStepFails(TaskStep::kPutMonthsOfYear)) return Stop("Cannot put weeks interval: Scheduler"), false;
      trigger.months = MonthMask(jobs, job);
      // Every day S..E of each chosen month: the job runs on each of them.
      const std::uint32_t days = DaysOfMonthMask(s, e);
      // An empty mask names no day on which the trigger could fire, so it ends the operation
      // before the step is even asked.
      if (days == 0 || TaskStepFails(TaskStep::kPutDaysOfMonth))
        return Stop("Cannot put weeks interval: Scheduler"), false;
      trigger.daysOfMonth = days;
      task.triggers.push_back(std::move(trigger));
      return true;
    }
    case JobKind::kNone:
      break;
  }
  return true;  // a kind of none of the three: a task without a trigger
}

// The exec action of a 2.0 task.
bool Action2(platform::TaskDefinition& task) {
  if (TaskStepFails(TaskStep::kGetActions)) return Stop("Cannot get Task collection pointer: Scheduler"), false;
  if (TaskStepFails(TaskStep::kCreateAction)) return Stop("Cannot create the action: Scheduler"), false;
  if (TaskStepFails(TaskStep::kQueryExecAction))
    return Stop("QueryInterface call failed on IExecAction: Scheduler"), false;
  const auto path = ActionPath();
  // The path is tested first, so one that is too long ends with the same line as a refused step,
  // and the dereference below is reached only with a value.
  if (!path || TaskStepFails(TaskStep::kPutPath))
    return Stop("Cannot add path for executable action: Scheduler"), false;
  task.actionPath = *path;
  return true;
}

// Last step of both 2.0 creators; they differ in the logon they pass, a service account for the
// power-on task and an interactive token for the wake-up.
int Register2(platform::TaskDefinition& task, platform::TaskLogon logon) {
  task.account = kSystemAccount;
  task.logon = logon;
  // RegisterTask runs only if the step was accepted. kCreateOrUpdate lets a task of the same name
  // be replaced, which the 1.0 save does not do.
  if (TaskStepFails(TaskStep::kRegister) ||
      platform::RegisterTask(task, platform::TaskRegistration::kCreateOrUpdate) != 0)
    return Stop("Error saving the Task : Scheduler");
  return 1;
}

// The 1.0 work item up to its trigger: a new item of that name, the
// application, working directory, comment and priority.
bool Template1(platform::TaskDefinition& task) {
  // The caller must have set task.name already, since the look-up uses it. An existing task of
  // that name fails the creation, so it has to be deleted beforehand.
  if (TaskStepFails(TaskStep::kNewWorkItem) || platform::TaskExists(task.name))
    return Stop("Failed to add task scheduler"), false;
  if (TaskStepFails(TaskStep::kQueryTask)) return Stop("Failed to get an Scheduler Interface"), false;
  task.shape = platform::TaskShape::kV1;
  const auto path = ActionPath();
  if (!path || TaskStepFails(TaskStep::kSetApplication)) return Stop("Failed to set application."), false;
  task.actionPath = *path;
  const auto folder = WorkingDirectory();
  // The folder is the action path without its last 16 characters, so it fits whenever the path
  // above did.
  if (!folder || TaskStepFails(TaskStep::kSetWorkingDirectory)) return Stop("Failed to set starting directory"), false;
  task.workingDirectory = *folder;
  if (TaskStepFails(TaskStep::kSetComment)) return Stop("Failed to set task comment"), false;
  task.comment = kComment;
  if (TaskStepFails(TaskStep::kSetPriority)) return Stop("Failed calling ITask::SetPriority:"), false;
  // The 1.0 item takes a process priority class, where the 2.0 task takes a priority number.
  task.priorityClass = kHighPriorityClass;
  return true;
}

// Adds `trigger` (when there is one) and finishes the 1.0 item: account,
// flags, save.
int Finish1(platform::TaskDefinition& task, const std::optional<platform::TaskTrigger>& trigger) {
  // Without a trigger the item is still finished and saved, as in the 2.0 form.
  if (trigger) {
    if (TaskStepFails(TaskStep::kCreateTrigger1)) return Stop("Failed to create a task trigger");
    if (TaskStepFails(TaskStep::kSetTrigger)) return Stop("Failed to add trigger to the task.");
    task.triggers.push_back(*trigger);
  }
  if (TaskStepFails(TaskStep::kSetAccount)) return Stop("Failed to set Accountinfo");
  task.account.clear();  // the system account
  if (TaskStepFails(TaskStep::kSetFlags)) return Stop("Failed to set task flags");
  task.flags = kPowerOnTaskFlags;
  if (TaskStepFails(TaskStep::kQueryPersistFile)) return Stop("Failed to get an IPersistFile interface on the task.");
  // kCreateNew does not replace anything: the name must still be free at this point, as Template1
  // found it.
  if (TaskStepFails(TaskStep::kSave) || platform::RegisterTask(task, platform::TaskRegistration::kCreateNew) != 0)
    return Stop("error saving task. Return ");
  return 1;
}

// Takes over hour and minute only; the seconds of `at` are left out, so 07:30:45 begins at 07:30.
platform::LocalTime BeginAt(int y, int mo, int d, const ClockTime& at) {
  platform::LocalTime t;
  t.year = static_cast<std::uint16_t>(y);
  t.month = static_cast<std::uint16_t>(mo);
  t.day = static_cast<std::uint16_t>(d);
  t.hour = static_cast<std::uint16_t>(at.hour);
  t.minute = static_cast<std::uint16_t>(at.minute);
  return t;
}

// Fills the whole trigger without asking any step; Finish1 asks them when it adds the result. None
// stands for a job of no known kind.
std::optional<platform::TaskTrigger> JobTrigger1(const SchedulerSettings& jobs, std::size_t job,
                                                 const platform::LocalTime& today) {
  const ClockTime at = ReadClockTime(jobs.StartTime[job].view());
  platform::TaskTrigger trigger;
  switch (KindOfJob(jobs, job)) {
    case JobKind::kAst: {
      const CivilDate d = ReadCivilDate(jobs.StartDate[job].view());
      trigger.kind = platform::TriggerKind::kTime;
      trigger.begin = BeginAt(d.year, d.month, d.day, at);
      return trigger;
    }
    case JobKind::kWeekly:
      trigger.kind = platform::TriggerKind::kWeekly;
      // As in the 2.0 form, today only opens the trigger and the mask chooses the weekdays.
      trigger.begin = BeginAt(today.year, today.month, today.day, at);
      trigger.weeksInterval = 1;
      trigger.daysOfWeek = DayOfWeekMask(jobs, job);
      return trigger;
    case JobKind::kMonthly: {
      const int s = ReadDayNumber(jobs.StartDate[job].view());
      const int e = ReadDayNumber(jobs.EndDate[job].view());
      trigger.kind = platform::TriggerKind::kMonthly;
      // Uses the lowered start day for the date, while the mask below keeps S and E unchanged.
      trigger.begin = BeginAt(today.year, today.month, StartDayThisMonth(s, today), at);
      trigger.months = MonthMask(jobs, job);
      // Days S..E of every chosen month, with no end date: the trigger keeps
      // waking the machine for each run of the job, not only this month's.
      trigger.daysOfMonth = DaysOfMonthMask(s, e);
      return trigger;
    }
    case JobKind::kNone:
      break;
  }
  return std::nullopt;
}

// This single step is the whole set-up of the 1.0 operations, the counterpart of Connect2.
bool Scheduler1Available() { return !TaskStepFails(TaskStep::kCreateScheduler); }

}  // namespace

// Major version 5 gives the 1.0 forms; 6 and 10 give the 2.0 forms.
bool UsesTaskScheduler2(unsigned windowsMajor) { return windowsMajor >= kTaskScheduler2Major; }

int AddPowerOntoTaskSchedulerForVista(const SchedulerSettings& jobs, std::size_t job, std::u16string_view taskName,
                                      std::u16string_view triggerId, const platform::LocalTime& today) {
  return Guarded("00#S41\tCode:%s", 0, [&] {
    // Connecting comes before the deletion, so a failed set-up leaves the job's earlier task in
    // place. A failure after the deletion leaves the job without one.
    if (!Connect2()) return 0;
    const std::string name = Utf8(taskName);
    platform::DeleteTask(name);  // an earlier task of the name goes; a missing one is no failure
    platform::TaskDefinition task;
    task.name = name;
    if (!Template2(task, false)) return 0;
    if (!JobTrigger2(task, jobs, job, triggerId, today)) return 0;
    if (!Action2(task)) return 0;
    return Register2(task, platform::TaskLogon::kServiceAccount);
  });
}

int AddPowerOntoTaskScheduler(const SchedulerSettings& jobs, std::size_t job, std::u16string_view taskName,
                              const platform::LocalTime& today) {
  return Guarded("00#S41\tCode:%s", 0, [&] {
    if (!Scheduler1Available()) return Stop("Failed to create a task scheduler interface.");
    const std::string name = Utf8(taskName);
    // Needed here, not just tidy: Template1 refuses a name that exists, so a job's task could
    // otherwise not be stored a second time.
    platform::DeleteTask(name);
    platform::TaskDefinition task;
    task.name = name;
    if (!Template1(task)) return 0;
    // For a job of no known kind JobTrigger1 gives none, and Finish1 then saves the item without a
    // trigger.
    return Finish1(task, JobTrigger1(jobs, job, today));
  });
}

int WakeupSystemFromStandby_Vista(const platform::LocalTime& wake, std::u16string_view taskName,
                                  std::u16string_view triggerId) {
  return Guarded("#S401\tCode:%s", 0, [&] {
    // No deletion is needed in this form, because Register2 updates a task of the same name.
    if (!Connect2()) return 0;
    platform::TaskDefinition task;
    task.name = Utf8(taskName);
    if (!Template2(task, true)) return 0;
    // Each field is padded with zeros: 7:05:09 on 5 March 2024 gives "2024-03-05T07:05:09".
    const std::string boundary = platform::FormatC("%04d-%02d-%02dT%02d:%02d:%02d", wake.year, wake.month, wake.day,
                                                   wake.hour, wake.minute, wake.second);
    if (!TimeTrigger2(task, triggerId, boundary)) return 0;
    if (!Action2(task)) return 0;
    return Register2(task, platform::TaskLogon::kInteractiveToken);
  });
}

// The caller deletes an earlier task of this name first; otherwise Template1 ends the call with 0.
int WakeupSystemFromStandby_XP(const platform::LocalTime& wake, std::u16string_view taskName) {
  return Guarded("#S401\tCode:%s", 0, [&] {
    if (!Scheduler1Available()) return Stop("Failed to create a task scheduler interface.");
    platform::TaskDefinition task;
    task.name = Utf8(taskName);
    if (!Template1(task)) return 0;
    platform::TaskTrigger trigger;
    trigger.kind = platform::TriggerKind::kTime;
    // The second is given as 0 and BeginAt would drop it anyway, so a wake at 22:15:40 begins at
    // 22:15.
    trigger.begin = BeginAt(wake.year, wake.month, wake.day, ClockTime{static_cast<int>(wake.hour), static_cast<int>(wake.minute), 0});
    return Finish1(task, trigger);
  });
}

void ZelvaneScheduleDeleteTask(std::u16string_view taskName) {
  Guarded("#0S41\tCode:%s", [&] {
    if (!Scheduler1Available()) return;  // 1.0 set-up failures end silently
    platform::DeleteTask(Utf8(taskName));
  });
}

void ZelvaneScheduleDeleteTaskForVista(std::u16string_view taskName) {
  Guarded("#S4001\tCode:%s", [&] {
    // Unlike the 1.0 deletion, a failed set-up step is logged here, by Connect2.
    if (!Connect2()) return;
    platform::DeleteTask(Utf8(taskName));
  });
}

void ZelvaneScheduleDeleteJobTasks(const SchedulerSettings& jobs) {
  Guarded("#0S41\tCode:%s", [&] {
    if (!Scheduler1Available()) return;
    // The names come from the record passed in, so it must be the one whose names the tasks were
    // stored under; a task kept under another name is not reached.
    for (std::size_t j = 0; j < JobsInRecord(jobs); ++j)
      if (JobHasPowerOnTask(jobs, j)) platform::DeleteTask(Utf8(jobs.Name[j].view()));
  });
}

void ZelvaneScheduleDeleteJobTasksForVista(const SchedulerSettings& jobs) {
  Guarded("#S4001\tCode:%s", [&] {
    // One connection serves all the deletions of the loop.
    if (!Connect2()) return;
    for (std::size_t j = 0; j < JobsInRecord(jobs); ++j)
      if (JobHasPowerOnTask(jobs, j)) platform::DeleteTask(Utf8(jobs.Name[j].view()));
  });
}

void LogRunningSchedulerTasks() {
  // Before version 6 the 2.0 object cannot be created: nothing is logged.
  if (!UsesTaskScheduler2(TheFrameState().OsVersion.majorVersion)) return;
  // Set-up failures end the operation without a line.
  if (TaskStepFails(TaskStep::kComInit) || TaskStepFails(TaskStep::kCreateService) ||
      TaskStepFails(TaskStep::kConnect) || TaskStepFails(TaskStep::kGetRunningTasks))
    return;
  const std::vector<platform::RunningTask> running = platform::RunningTasks();
  for (const platform::RunningTask& item : running) {
    // A refused item or name skips this task alone; the loop goes on with the next.
    if (TaskStepFails(TaskStep::kGetRunningItem) || TaskStepFails(TaskStep::kGetRunningName)) continue;
    // The system's own tasks, found case-sensitively anywhere in the name.
    if (item.name.find("SystemSoundsService") != std::string::npos ||
        item.name.find("MsCtfMonitor") != std::string::npos)
      continue;
    // A refused path and an empty one are treated alike, and the line then shows "(null)" in its
    // place.
    const bool pathRead = !TaskStepFails(TaskStep::kGetRunningPath) && !item.path.empty();
    std::string line = "Scheduler Task : " + item.name + " and Path is : " + (pathRead ? item.path : "(null)");
    // The field holds 99 characters and the terminator. The fixed words take 32 of them, which
    // leaves 67 for name and path together; what is beyond that is cut from the end, so a long
    // path loses its file name first.
    platform::NarrowField<kRunningLineChars + 1> cut(line);
    WriteLogLine(cut.view(), kLogInfo);
  }
}

}  // namespace zlv
