// The task scheduler of the emulated machine: a store of scheduled tasks in
// <machine>/tasks/, one file per task, and the list of tasks running now.
//
// A task is kept in the shape of the interface that made it: the 2.0 shape
// (registration author, settings, triggers with ids and start boundaries,
// an exec action, the account and logon type of the registration) or the
// 1.0 shape (a work item with a comment, flags, priority, an application
// with its working directory and triggers of dates and hours). Nothing is
// ever run: a task is a record that a test or the power facility reads.
//
// Task names are compared without regard to case. Each task is the file
// "<encoded name>.task": letters, digits, "-" and "_" stand for themselves
// (lower case), every other byte of the UTF-8 name is "%XX", so no name can
// climb out of the folder or name another file. Every call takes the store's
// lock (flock on tasks.lock, so the other processes of the machine wait too);
// a change replaces the task's file whole. Each creation and deletion writes
// one journal line ("tasks: ...").
//
// Every step of the interfaces that can fail can be told to fail (TaskFaults):
// the routines that build tasks ask TaskStepFails at each step.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace platform {

// ---------------------------------------------------------------------------
// Constants

// The error numbers of the store.
inline constexpr long kTaskErrorExists = 80;             // 1.0: a work item of that name exists
inline constexpr long kTaskErrorNotFound = 2;            // no task of that name
inline constexpr long kTaskErrorBadName = 123;           // an empty name, or one with a control character
inline constexpr long kTaskErrorBadBoundary = 0x80041318;  // a start boundary that is no date and time
inline constexpr long kTaskErrorStore = 31;              // the store could not be read or written
inline constexpr long kTaskErrorInjected = 0x80004005;   // a step told to fail (E_FAIL)

// The 1.0 flags the suite uses.
inline constexpr std::uint32_t kTaskFlagInteractive = 0x1;
inline constexpr std::uint32_t kTaskFlagDontStartIfOnBatteries = 0x40;
inline constexpr std::uint32_t kTaskFlagHidden = 0x200;
inline constexpr std::uint32_t kTaskFlagSystemRequired = 0x1000;

// A name longer than this is refused (the Task Scheduler's own limit of a path).
inline constexpr std::size_t kMaxTaskNameBytes = 260;

// ---------------------------------------------------------------------------
// Records

enum class TaskShape { kV1, kV2 };

enum class TaskLogon { kNone, kServiceAccount, kInteractiveToken };

enum class TriggerKind { kTime, kWeekly, kMonthly };

struct TaskTrigger {
  TriggerKind kind = TriggerKind::kTime;
  // 2.0: the trigger id and the start boundary "YYYY-MM-DDTHH:MM:SS" as given.
  std::string id;
  std::string startBoundary;
  // 1.0: the begin date with the start hour and minute; an end date when
  // hasEndDate (year, month, day only).
  LocalTime begin;
  bool hasEndDate = false;
  LocalTime end;
  // Weekly: weeks between runs and the day bits (Sunday 0x01 .. Saturday 0x40).
  std::uint16_t weeksInterval = 0;
  std::uint16_t daysOfWeek = 0;
  // Monthly: the month bits (January 0x001 .. December 0x800) and the day
  // bits (day d is bit d-1).
  std::uint16_t months = 0;
  std::uint32_t daysOfMonth = 0;
};

struct TaskDefinition {
  TaskShape shape = TaskShape::kV2;
  std::string name;  // as registered; the store finds it without regard to case
  // 2.0 registration info and settings.
  std::string author;
  bool wakeToRun = false;
  bool disallowStartIfOnBatteries = false;
  bool hidden = false;
  bool parallelInstances = false;
  int priority = 7;  // the 2.0 default
  // 1.0 work item.
  std::string comment;
  std::uint32_t flags = 0;
  std::uint32_t priorityClass = 0;
  std::string workingDirectory;
  // Both.
  std::vector<TaskTrigger> triggers;
  std::string actionPath;  // the exec action's path (1.0: the application)
  std::string account;     // 2.0: the registration's user; 1.0: empty is the system account
  TaskLogon logon = TaskLogon::kNone;

  // True when the task may wake the machine: WakeToRun (2.0) or
  // TASK_FLAG_SYSTEM_REQUIRED (1.0).
  bool Wakes() const;
};

struct RunningTask {
  std::string name;
  std::string path;  // empty: the path cannot be read
};

// ---------------------------------------------------------------------------
// The store

// How a registration treats a task of the same name.
enum class TaskRegistration {
  kCreateOrUpdate,  // 2.0 RegisterTaskDefinition(TASK_CREATE_OR_UPDATE): replaces it
  kCreateNew,       // 1.0 save of a new work item: fails with kTaskErrorExists
};

// The file a task's name stands for (inside <machine>/tasks/).
std::string TaskFileName(std::string_view name);

// Stores `task`. kTaskErrorBadName for an empty or over-long name or one
// with a control character; kTaskErrorBadBoundary when a 2.0 trigger's start
// boundary is set but is not "YYYY-MM-DDTHH:MM:SS" of a real date and time
// (nothing is stored; a trigger without a boundary never fires); kTaskErrorExists under kCreateNew; kTaskErrorStore when the file
// cannot be written.
long RegisterTask(const TaskDefinition& task, TaskRegistration how);
// kTaskErrorNotFound when no task has that name; the deletion is journalled.
long DeleteTask(std::string_view name);
bool TaskExists(std::string_view name);
// kTaskErrorNotFound, or kTaskErrorStore for a file that does not read (tests).
long ReadTask(std::string_view name, TaskDefinition& task);
// Every stored task, in file-name order (tests).
std::vector<TaskDefinition> ListTasks();

// The tasks running now (<machine>/tasks/running.xml); empty when none or
// unreadable. Nothing in the emulation runs tasks: tests and scripts put
// entries there with SetRunningTasks.
std::vector<RunningTask> RunningTasks();
bool SetRunningTasks(const std::vector<RunningTask>& tasks);

// The first moment strictly after `after` at which a stored task that may
// wake the machine (Wakes()) fires, to the minute (1.0) or second (2.0); none
// when no such task fires within the next 400 days. The power facility calls
// it when it suspends: an emulated suspend ends at this moment when that
// comes before the suspend's own end. Time triggers fire once at their start;
// weekly ones on their days from the start date on, every weeksInterval
// weeks; monthly ones on their days of the chosen months from the start date
// on, up to the end date when there is one. A trigger whose start does not
// read is skipped.
std::optional<LocalTime> NextWakeTime(const LocalTime& after);

// Parses "YYYY-MM-DDTHH:MM:SS" of a real date and time.
std::optional<LocalTime> ParseStartBoundary(std::string_view text);

// ---------------------------------------------------------------------------
// Fault switches

// The steps of the two interfaces, in the order the task routines take them.
enum class TaskStep : int {
  // Shared
  kComInit,
  // 2.0
  kCreateService,
  kConnect,
  kGetFolder,
  kNewTask,
  kGetRegistrationInfo,
  kPutAuthor,
  kGetSettings,
  kPutSetting,
  kGetTriggers,
  kCreateTrigger,
  kQueryTrigger,
  kPutTriggerId,
  kPutStartBoundary,
  kPutWeeksInterval,
  kPutDaysOfWeek,
  kPutMonthsOfYear,
  kPutDaysOfMonth,
  kGetActions,
  kCreateAction,
  kQueryExecAction,
  kPutPath,
  kRegister,
  // 1.0
  kCreateScheduler,
  kNewWorkItem,
  kQueryTask,
  kSetApplication,
  kSetWorkingDirectory,
  kSetComment,
  kSetPriority,
  kCreateTrigger1,
  kSetTrigger,
  kSetAccount,
  kSetFlags,
  kQueryPersistFile,
  kSave,
  // Running-task list
  kGetRunningTasks,
  kGetRunningItem,
  kGetRunningName,
  kGetRunningPath,
  kCount
};

struct TaskFaults {
  std::atomic<int> step[static_cast<int>(TaskStep::kCount)]{};
  std::atomic<int>& operator[](TaskStep s) { return step[static_cast<int>(s)]; }
  void Clear();
};
TaskFaults& TaskFaultSwitches();

// True when the switch of `step` fires for this call (one count used).
bool TaskStepFails(TaskStep step);

}  // namespace platform
