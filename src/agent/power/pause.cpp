#include "agent/power/pause.h"

#include <array>

#include "agent/base/agent_events.h"
#include "agent/base/agent_identity.h"
#include "agent/base/power_state.h"
#include "agent/base/time_checker.h"
#include "agent/base/worker_slots.h"
#include "common/install_path.h"
#include "common/log.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace zlv {
namespace {

// ZLVTimeCheckerFunction's mode for PauseEnd - now.
constexpr int kPauseEndMinusNow = 5;
// A new pause waits at most this long for the previous expiry thread, which
// ends as soon as its event is set.
constexpr std::chrono::seconds kPreviousExpiryWait{10};
constexpr std::int64_t kSecondsPerHour = 3600;

// Writes "var15"; a product key that cannot be opened stores nothing.
void StorePauseText(std::string_view text) {
  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key) !=
      platform::kErrorSuccess)
    return;
  platform::RegSetStringA(key, "var15", text);
}

// The pause has ended: its end is now, "var15" empty, the idle policy free.
void EndPause() {
  PauseState pause = CurrentPause();
  pause.PauseEnd = AgentClock().Now();
  SetPause(pause);
  StorePauseText("");
  ThePowerControlState().NotPaused = 1;
}

}  // namespace

std::uint16_t PauseHours(std::u16string_view duration) {
  std::size_t at = 0;
  while (at < duration.size() && (duration[at] == u' ' || duration[at] == u'\t')) ++at;
  bool negative = false;
  if (at < duration.size() && (duration[at] == u'-' || duration[at] == u'+')) negative = duration[at++] == u'-';
  std::uint64_t value = 0;
  for (; at < duration.size() && duration[at] >= u'0' && duration[at] <= u'9'; ++at)
    value = (value * 10 + static_cast<std::uint64_t>(duration[at] - u'0')) & 0xFFFFFFFFu;
  // A negative duration is no pause at all (it would otherwise wrap to
  // thousands of hours).
  if (negative) return 0;
  return static_cast<std::uint16_t>(value & 0xFFFF);
}

PausePlan PlanPause(const platform::LocalTime& now, std::u16string_view duration) {
  platform::LocalTime start = now;
  start.milliseconds = 0;
  const std::int64_t fileTime =
      platform::ToFileTime(start) + PauseHours(duration) * kSecondsPerHour * platform::kFileTimePerSecond;
  PausePlan plan;
  plan.end = platform::FromFileTime(fileTime);
  plan.end.dayOfWeek = 0;
  plan.end.milliseconds = 0;
  std::string text = FormatPauseValue(plan.end, duration);
  if (text.size() > kPauseTextBytes) text.resize(kPauseTextBytes);
  plan.var15 = std::move(text);
  return plan;
}

std::chrono::milliseconds PauseWait(std::int64_t secondsLeft) {
  if (secondsLeft <= 0) return kNoPauseWait;
  return std::chrono::seconds(secondsLeft);
}

void TimeToadd(std::u16string_view duration, platform::LocalTime& end) {
  TraceScope trace("TimeToadd");
  Guarded("#23\tCode:%s", [&] {
    const PausePlan plan = PlanPause(AgentClock().Now(), duration);
    // The end and the duration token as the stored text reads back.
    PauseState pause = CurrentPause();
    ParsePauseValue(plan.var15, pause);
    end = pause.PauseEnd;
    SetPause(pause);
    StorePauseText(plan.var15);
  });
}

void PauseTimeExpire() {
  TraceScope trace("PauseTimeExpire");
  Guarded("#22\tCode:%s", [] {
    LogInfo("InfoS:Pause");
    std::int64_t difference = 0;
    ZLVTimeCheckerFunction(kPauseEndMinusNow, difference);
    // Whole seconds, cut toward zero; an unset end gives 0: no pause.
    const std::int64_t secondsLeft = difference / platform::kFileTimePerSecond;
    if (secondsLeft > 0) ThePowerControlState().NotPaused = 0;
    platform::ManualResetEvent& wake = Events().PauseEndEvent;
    // The stop sets PauseEndEvent too; StopEvent is watched as well so that
    // the thread never outlives a stop that sets only StopEvent.
    if (platform::WaitAny({&wake, &Events().StopEvent}, PauseWait(secondsLeft)) < 0) {
      // The time is up. When the event was set instead, its setter (a resume
      // or the stop) has done this.
      if (ThePowerControlState().NotPaused == 0) LogInfo("ZelvaneResumed");
      EndPause();
    }
    wake.Reset();
    LogInfo("InfoSs:Pause");
  });
}

bool StartPause(std::u16string_view duration) {
  TraceScope trace("StartPause");
  // The previous expiry thread must not end the new pause when its own time
  // is up: wake it, let it end, and only then start the new one.
  platform::ManualResetEvent& wake = Events().PauseEndEvent;
  if (WorkerRunning(kSlotPauseExpiry)) {
    wake.Set();
    const std::array<std::size_t, 1> slot{kSlotPauseExpiry};
    WaitForWorkers(slot, kPreviousExpiryWait);
  }
  ReleaseWorker(kSlotPauseExpiry);
  wake.Reset();

  platform::LocalTime end;
  TimeToadd(duration, end);
  ThePowerControlState().NotPaused = 0;
  LogInfo("ZelvanePaused");
  if (const long error = StartWorker(kSlotPauseExpiry, PauseTimeExpire); error != 0) {
    LogError("ErrorN0:8\tCode:%d", static_cast<int>(error));
    return false;
  }
  return true;
}

void ResumePause() {
  TraceScope trace("ResumePause");
  if (ThePowerControlState().NotPaused == 0) LogInfo("ZelvaneResumed");
  EndPause();
  Events().PauseEndEvent.Set();
}

}  // namespace zlv
