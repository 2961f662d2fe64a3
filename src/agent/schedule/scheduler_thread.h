// The scheduler thread (worker slot 2) and the effects it hands to each pass.
//
// Once a minute, on the minute, it takes a snapshot of the jobs and the
// snooze settings and evaluates every job (scheduler_pass.h). A set
// SchedulerChangedEvent makes it start afresh: the power-on tasks are made
// again, every job's state is forgotten and the snoozed wake-up tasks are
// deleted. It ends when StopEvent is set or no job has work, deleting the
// jobs' power-on tasks and its snoozed wake-up tasks; SchedulerThreadStarted
// is cleared on every way out, an exception included, so that the next
// ApplySchedulerSettings starts it again.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "agent/schedule/scheduler_pass.h"

namespace zlv {

// The wait at the top of each turn of the loop, on StopEvent.
inline constexpr std::chrono::milliseconds kStopPoll{5};
// The wait between passes.
inline constexpr std::chrono::milliseconds kPassInterval{60'000};

// The thread routine. A change of the jobs that comes while the loop is on
// its way out (no work, or an exception) makes it go on with the new jobs.
void SchedulerTracking();

// The one start of the scheduler thread, under the mutex that the ending
// loop's last look at its jobs takes: when `start` and no loop runs,
// SchedulerThreadStarted is set and `create` makes the thread (cleared again
// when that fails: its error is returned); then, when `wake` and a loop runs,
// SchedulerChangedEvent is set. Two starters never start two loops, and a
// change never reaches a loop that then ends without looking at it.
long StartOrWakeScheduler(bool start, bool wake, const std::function<long()>& create);

// The effects of the real agent: the routines of scheduler_actions.h, the
// session link's notice and snooze flags, the task routines for the version
// `windowsMajor`, and the agent log.
SchedulerEffects AgentSchedulerEffects(unsigned windowsMajor);

// Opens a program of a job as the shell's "open" does: a program file
// (".exe", ".com") is started with its parameters, without a shell; any other
// file (a ".bat", a document) is recorded in the machine's journal, since
// this platform has no shell to open it.
void OpenScheduledProgram(std::u16string_view path, std::u16string_view parameters);

// Deletes the power-on tasks of `jobs` with the routine of the version.
void DeleteJobTasksOfVersion(const SchedulerSettings& jobs, unsigned windowsMajor);

}  // namespace zlv
