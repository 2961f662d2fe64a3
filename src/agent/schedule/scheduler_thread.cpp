#include "agent/schedule/scheduler_thread.h"

#include <memory>
#include <mutex>

#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/power_state.h"
#include "agent/base/program_launch.h"
#include "agent/power/session_sender.h"
#include "agent/power/link/user_link.h"
#include "agent/schedule/scheduler_actions.h"
#include "agent/schedule/scheduler_tasks.h"
#include "agent/settings/settings_records.h"
#include "common/log.h"
#include "platform/journal.h"
#include "platform/text.h"

namespace zlv {
namespace {

constexpr const char* kCatch = "#18\tCode:%s";

std::u16string SnoozeTaskName(std::size_t job) {
  return platform::Utf8ToUtf16(platform::FormatC(kSnoozedWakeUpTaskFormat, static_cast<int>(job)));
}

void DeleteSnoozeTaskOfVersion(std::size_t job, bool v2) {
  if (v2)
    ZelvaneScheduleDeleteTaskForVista(SnoozeTaskName(job));
  else
    ZelvaneScheduleDeleteTask(SnoozeTaskName(job));
}

void DeleteSnoozeTasks(SchedulerRunState& state, bool v2) {
  for (std::size_t j = 0; j < state.size(); ++j) {
    if (state[j].SnoozeTaskSet) DeleteSnoozeTaskOfVersion(j, v2);
    state[j].SnoozeTaskSet = false;
  }
}

// The scheduler's one owner of its start: the starters' "start, or wake the
// running loop" and the ending loop's last look at its jobs.
std::mutex& StartMutex() {
  static std::mutex mutex;
  return mutex;
}

// The choices are forgotten, and so are the notices that asked for them:
// a late answer to one of them counts no more.
void ClearSnoozeChoices() {
  for (auto& chosen : TheLinkState().SnoozeChosen) chosen = 0;
  EndSnoozeNotices();
}

bool EndsWithNoCase(std::u16string_view text, std::u16string_view suffix) {
  return text.size() >= suffix.size() && platform::EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// The loop until StopEvent or no work; the run state stays with the caller
// so that the end can delete the snoozed tasks.
void RunPasses(SchedulerRunState& state, bool v2, const SchedulerEffects& effects) {
  AgentEvents& events = Events();
  platform::Clock& clock = AgentClock();
  auto jobs = Settings().Jobs.Copy();
  SchedulerPowerOnFunction(*jobs);
  bool hasWork = AnyJobHasWork(*jobs);
  std::chrono::milliseconds wait{0};
  for (;;) {
    if (events.StopEvent.Wait(kStopPoll)) return;
    if (jobs->JobCount < 1 || !hasWork) {
      LogInfo("Scheduler has no work: JobCount %d, enabled job with an action %d", jobs->JobCount, hasWork ? 1 : 0);
      return;
    }
    // The first pass, and the first after a change, fall on a minute's start.
    if (wait.count() == 0) wait = std::chrono::milliseconds((60 - clock.Now().second) * 1000);
    if (!events.SchedulerChangedEvent.Wait(wait)) {
      wait = kPassInterval;
      // Each pass works on a snapshot taken under the records' locks.
      jobs = Settings().Jobs.Copy();
      const auto snooze = LiveSnoozeSettings().Copy();
      const PassInputs inputs{*jobs, *snooze, clock.Now(), ThePowerControlState().IdleMinutes.load()};
      EvaluatePass(inputs, state, effects);
      continue;
    }
    events.SchedulerChangedEvent.Reset();
    jobs = Settings().Jobs.Copy();
    SchedulerPowerOnFunction(*jobs);
    ClearRunStateKeepingSnoozeTasks(state);
    ClearSnoozeChoices();
    wait = std::chrono::milliseconds{0};
    hasWork = AnyJobHasWork(*jobs);
    DeleteSnoozeTasks(state, v2);
  }
}

}  // namespace

void OpenScheduledProgram(std::u16string_view path, std::u16string_view parameters) {
  if (EndsWithNoCase(path, u".exe") || EndsWithNoCase(path, u".com")) {
    std::u16string commandLine = u"\"";
    commandLine += path;
    commandLine += u"\"";
    if (!parameters.empty()) {
      commandLine += u' ';
      commandLine += parameters;
    }
    InvokeProcess(path, commandLine);
    return;
  }
  std::string line = "open " + platform::Utf16ToUtf8(path);
  if (!parameters.empty()) line += " " + platform::Utf16ToUtf8(parameters);
  platform::Journal("shell", line);
}

void DeleteJobTasksOfVersion(const SchedulerSettings& jobs, unsigned windowsMajor) {
  if (UsesTaskScheduler2(windowsMajor))
    ZelvaneScheduleDeleteJobTasksForVista(jobs);
  else
    ZelvaneScheduleDeleteJobTasks(jobs);
}

SchedulerEffects AgentSchedulerEffects(unsigned windowsMajor) {
  const bool v2 = UsesTaskScheduler2(windowsMajor);
  SchedulerEffects fx;
  fx.ChangePowerScheme = ChangePowerSchemeByScheduler;
  fx.PowerOff = PowerOffActionByScheduler;
  fx.StartProgram = OpenScheduledProgram;
  fx.SendNotice = [](std::string_view text, int minutes) {
    SendToUser(NoticeCommand, kSendAsReply, {.noticeMinutes = minutes, .noticeText = std::string(text)});
  };
  fx.DeleteSnoozeTask = [v2](std::size_t job) { DeleteSnoozeTaskOfVersion(job, v2); };
  fx.CreateSnoozeTask = [v2](std::size_t job, const platform::LocalTime& wake) {
    const std::u16string name = SnoozeTaskName(job);
    if (v2) {
      ZelvaneScheduleDeleteTaskForVista(name);
      WakeupSystemFromStandby_Vista(wake, name, kSnoozedWakeUpTriggerId);
    } else {
      ZelvaneScheduleDeleteTask(name);
      WakeupSystemFromStandby_XP(wake, name);
    }
  };
  fx.SnoozeChosen = [](std::size_t job) { return TheLinkState().SnoozeChosen[job].load(); };
  fx.SetSnoozeChosen = [](std::size_t job, int value) { TheLinkState().SnoozeChosen[job] = value; };
  fx.SnoozeDeclined = [](std::size_t job) { return TheLinkState().SnoozeDeclined[job].load(); };
  fx.SetSnoozeDeclined = [](std::size_t job, int value) { TheLinkState().SnoozeDeclined[job] = value; };
  fx.EndNotice = [](std::size_t job) { EndSnoozeNotice(job); };
  fx.Log = [](std::string_view text, int kind) { WriteLogLine(text, kind); };
  return fx;
}

long StartOrWakeScheduler(bool start, bool wake, const std::function<long()>& create) {
  FrameState& frame = TheFrameState();
  std::lock_guard lock(StartMutex());
  long error = 0;
  if (start && frame.SchedulerThreadStarted == 0 && create) {
    // Set before the start: a scheduler without work ends at once and clears it.
    frame.SchedulerThreadStarted = 1;
    error = create();
    if (error != 0) frame.SchedulerThreadStarted = 0;
  }
  if (wake && frame.SchedulerThreadStarted == 1) Events().SchedulerChangedEvent.Set();
  return error;
}

void SchedulerTracking() {
  const unsigned major = TheFrameState().OsVersion.majorVersion;
  const bool v2 = UsesTaskScheduler2(major);
  // The run state lives on the heap: ten jobs of seven program times each.
  auto state = std::make_unique<SchedulerRunState>();
  AgentEvents& events = Events();
  WriteLogLine("InfoS:Schedule", kLogInfo);
  ClearSnoozeChoices();
  for (;;) {
    Guarded(kCatch, [&] { RunPasses(*state, v2, AgentSchedulerEffects(major)); });
    // The last look at the jobs, under the starters' mutex: a change that
    // came while the loop was on its way out found it running and only set
    // SchedulerChangedEvent, so the loop takes the new jobs instead of
    // ending; otherwise it ends here, and the next starter starts a new one
    // only once these tasks are deleted.
    std::unique_lock lock(StartMutex());
    if (!events.StopEvent.IsSet() && events.SchedulerChangedEvent.IsSet()) {
      events.SchedulerChangedEvent.Reset();
      lock.unlock();
      ClearRunStateKeepingSnoozeTasks(*state);
      ClearSnoozeChoices();
      Guarded(kCatch, [&] { DeleteSnoozeTasks(*state, v2); });
      continue;
    }
    // Every way out, the catch-all included, takes the end steps.
    Guarded(kCatch, [&] {
      const auto jobs = Settings().Jobs.Copy();
      if (jobs->JobCount > 0) {
        DeleteJobTasksOfVersion(*jobs, major);
        DeleteSnoozeTasks(*state, v2);
      }
    });
    TheFrameState().SchedulerThreadStarted = 0;
    break;
  }
  WriteLogLine("InfoSs:Schedule", kLogInfo);
}

}  // namespace zlv
