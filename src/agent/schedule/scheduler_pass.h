// One pass of the job scheduler: what each job does at this minute, as a
// function of the jobs, the snooze settings, the local time, the idle
// minutes and the run state the thread keeps between passes. The effects
// (applying a scheme, starting a program, the notice, the power-off, the
// snoozed wake-up task, log lines) go through SchedulerEffects, so a test
// scripts their results and reads what the pass asked for.
//
// A job's pass sees whether the programs' window is open and the start has
// come, prepares the power-off time and its notice, then runs its three
// steps: the scheme, the programs, the power-off. A step falls due only in
// its tolerance window: the scheme and the first program start in the start
// minute and the next, the power-off and its notice in their minute and the
// two after.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/schedule/scheduler_jobs.h"
#include "agent/settings/scheduler_file.h"
#include "agent/settings/snooze_settings.h"
#include "platform/clock.h"

namespace zlv {

// The state of a job's step: armed (it waits for its minute), retry (it runs
// again at the next pass whatever the time; the programs never take it), done.
enum class StepState : std::int32_t { kArmed = 0, kRetry = 1, kDone = -1 };

// The thread's own record of one job.
struct JobRunState {
  StepState SchemeState = StepState::kArmed;
  StepState ProgramState = StepState::kArmed;
  StepState PowerOffState = StepState::kArmed;
  bool Pending = false;        // the job's steps run in every pass until all are done
  bool NoticeShown = false;    // the snooze notice for the current power-off time went out
  bool SnoozeTaskSet = false;  // the job's "ZelvaneSnoozedWakeUp%d" task exists
  // A snooze moved the power-off: it stays due at its new time even when
  // that falls on the next day.
  bool Snoozed = false;
  platform::LocalTime PowerOffTime;  // unset while its year or day is 0
  std::array<platform::LocalTime, kMaxJobPrograms> LastStart{};  // unset while year, month or day is 0
};
using SchedulerRunState = std::array<JobRunState, kMaxJobs>;

// Forgets a job's state on a change of the settings; the snooze tasks are
// remembered so that the thread can delete them.
void ClearRunStateKeepingSnoozeTasks(SchedulerRunState& state);

// What a pass reads besides the run state.
struct PassInputs {
  const SchedulerSettings& jobs;
  const SnoozePwrSettings& snooze;
  platform::LocalTime now;
  std::int64_t idleMinutes = 0;
};

// What a pass does. Results: 1 done, 0 try again at the next pass.
struct SchedulerEffects {
  std::function<int(std::u16string_view scheme)> ChangePowerScheme;
  std::function<int(std::u16string_view type, std::u16string_view appsensor)> PowerOff;
  std::function<void(std::u16string_view path, std::u16string_view parameters)> StartProgram;
  // The notice command with its text (8-bit, at most 255 bytes) and lead minutes.
  std::function<void(std::string_view text, int minutes)> SendNotice;
  // The snoozed wake-up task of `job`: delete it; delete and create it anew at `wake`.
  std::function<void(std::size_t job)> DeleteSnoozeTask;
  std::function<void(std::size_t job, const platform::LocalTime& wake)> CreateSnoozeTask;
  // The user's answers to the notice (the session link's flags).
  std::function<int(std::size_t job)> SnoozeChosen;
  std::function<void(std::size_t job, int value)> SetSnoozeChosen;
  std::function<int(std::size_t job)> SnoozeDeclined;
  std::function<void(std::size_t job, int value)> SetSnoozeDeclined;
  // The job's notice is no longer awaited (its power-off was carried out or
  // snoozed): a late answer to it counts no more. May be empty.
  std::function<void(std::size_t job)> EndNotice;
  // An information (kLogInfo) or error (kLogError) line.
  std::function<void(std::string_view text, int kind)> Log;
};

// Evaluates job `job` for this pass, changing `state` and calling `effects`.
void EvaluateJob(std::size_t job, const PassInputs& in, JobRunState& state, const SchedulerEffects& effects);
// Evaluates jobs 0 to JobCount - 1 in order.
void EvaluatePass(const PassInputs& in, SchedulerRunState& state, const SchedulerEffects& effects);

// `t` moved by `minutes` (either sign), across hours and days.
platform::LocalTime AddMinutes(const platform::LocalTime& t, std::int64_t minutes);

// Now minus `t` in 100-ns units, both read to the second (positive when `t`
// lies in the past).
std::int64_t ZLVTimeCheckerFunction_Schedule(std::int64_t& difference, const platform::LocalTime& t,
                                             const platform::LocalTime& now);

}  // namespace zlv
