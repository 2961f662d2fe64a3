// The scheduler's tasks in the machine's task scheduler: the power-on task
// of each job with work, the one-shot wake-up task of a snoozed power-off,
// their deletion, and the log of the tasks running now. Each operation comes
// in the 2.0 form (Windows major version 6 and later) and the 1.0 form.
//
// Every task runs "bin\Schedule.bat" of the install folder as the system
// account and may wake the machine. Each failing step is logged as an error
// line with its own text and ends the operation with 0; nothing is stored
// then. An action path that does not fit 99 characters fails the creation
// (it is never cut to a path of another file).
#pragma once

#include <cstddef>
#include <string_view>

#include "agent/settings/scheduler_file.h"
#include "platform/clock.h"

namespace zlv {

// Task names and trigger ids the scheduler uses.
inline constexpr const char* kSnoozedWakeUpTaskFormat = "ZelvaneSnoozedWakeUp%d";
inline constexpr std::u16string_view kSnoozedWakeUpTriggerId = u"ZelvaneSnoozedWakeUpTirrger";
inline constexpr const char* kPowerOnTriggerIdFormat = "ZelvaneSchedulerTriggeredID_%d";
// The wide buffers of the action path and working directory: 99 characters
// and the terminator.
inline constexpr std::size_t kTaskPathUnits = 100;
// The priority settings of the tasks.
inline constexpr int kPowerOnTaskPriority = 2;
inline constexpr std::uint32_t kHighPriorityClass = 0x80;
// The 1.0 flags of every task: interactive, not on batteries, hidden, wake.
inline constexpr std::uint32_t kPowerOnTaskFlags = 0x1241;

// The 2.0 power-on task of job `job` under `taskName`; `today` dates the
// weekly and monthly start boundaries. 1 registered, 0 failed.
int AddPowerOntoTaskSchedulerForVista(const SchedulerSettings& jobs, std::size_t job, std::u16string_view taskName,
                                      std::u16string_view triggerId, const platform::LocalTime& today);
// The 1.0 power-on task. 1 saved, 0 failed.
int AddPowerOntoTaskScheduler(const SchedulerSettings& jobs, std::size_t job, std::u16string_view taskName,
                              const platform::LocalTime& today);

// A hidden one-shot task that wakes the machine at `wake` (2.0 to the
// second, 1.0 to the minute). 1 stored, 0 failed; the 1.0 form fails when a
// task of that name exists.
int WakeupSystemFromStandby_Vista(const platform::LocalTime& wake, std::u16string_view taskName,
                                  std::u16string_view triggerId);
int WakeupSystemFromStandby_XP(const platform::LocalTime& wake, std::u16string_view taskName);

// Deletes one task; a missing task is the ordinary case and logs nothing.
void ZelvaneScheduleDeleteTask(std::u16string_view taskName);
void ZelvaneScheduleDeleteTaskForVista(std::u16string_view taskName);
// Deletes the power-on task of every job of the record that has one.
void ZelvaneScheduleDeleteJobTasks(const SchedulerSettings& jobs);
void ZelvaneScheduleDeleteJobTasksForVista(const SchedulerSettings& jobs);

// One "Infor" line "Scheduler Task : %S and Path is : %S" per running task
// (at most 99 characters), but the system's own "SystemSoundsService" and
// "MsCtfMonitor". Logs no failure.
void LogRunningSchedulerTasks();

// The version choice of every caller: below 6 the 1.0 forms.
bool UsesTaskScheduler2(unsigned windowsMajor);

}  // namespace zlv
