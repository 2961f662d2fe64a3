#include "agent/power/pause.h"

#include <mutex>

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

constexpr std::int64_t kSecondsPerHour = 3600;

// Writes "var15"; a product key that cannot be opened stores nothing.
void StorePauseText(std::string_view text) {
  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key) !=
      platform::kErrorSuccess)
    return;
  platform::RegSetStringA(key, "var15", text);
}

// The owner of the pause's writes: each pause (a start, a resume) takes the
// next generation, and every write of the pause (its record, "var15",
// NotPaused) is made under the mutex, so that an expiry thread checks that
// its pause is still the current one and ends it in one step.
struct PauseOwner {
  std::mutex mutex;
  std::uint64_t generation = 0;
};

PauseOwner& Owner() {
  static PauseOwner owner;
  return owner;
}

// The pause has ended: its end is now, "var15" empty, the idle policy free.
// Under the owner's mutex; true when a pause was running.
bool EndPauseHeld() {
  const bool paused = ThePowerControlState().NotPaused == 0;
  PauseState pause = CurrentPause();
  pause.PauseEnd = AgentClock().Now();
  SetPause(pause);
  StorePauseText("");
  ThePowerControlState().NotPaused = 1;
  return paused;
}

void PauseTimeExpireOf(std::uint64_t generation) {
  TraceScope trace("PauseTimeExpire");
  Guarded("#22\tCode:%s", [generation] {
    LogInfo("InfoS:Pause");
    std::int64_t difference = 0;
    ZLVTimeCheckerFunction(kTimeCheckUntilPauseEnd, difference);
    // Whole seconds, cut toward zero; an unset end gives 0: no pause.
    const std::int64_t secondsLeft = difference / platform::kFileTimePerSecond;
    if (secondsLeft > 0) {
      PauseOwner& owner = Owner();
      std::lock_guard lock(owner.mutex);
      if (owner.generation == generation) ThePowerControlState().NotPaused = 0;
    }
    platform::ManualResetEvent& wake = Events().PauseEndEvent;
    // The stop sets PauseEndEvent too; StopEvent is watched as well so that
    // the thread never outlives a stop that sets only StopEvent.
    if (platform::WaitAny({&wake, &Events().StopEvent}, PauseWait(secondsLeft)) < 0) {
      // The time is up. When the event was set instead, its setter (a resume
      // or the stop) has done this.
      if (EndPauseOf(generation).value_or(false)) LogInfo("ZelvaneResumed");
    }
    wake.Reset();
    LogInfo("InfoSs:Pause");
  });
}

}  // namespace

std::uint64_t PauseGeneration() {
  PauseOwner& owner = Owner();
  std::lock_guard lock(owner.mutex);
  return owner.generation;
}

std::optional<bool> EndPauseOf(std::uint64_t generation) {
  PauseOwner& owner = Owner();
  std::lock_guard lock(owner.mutex);
  if (owner.generation != generation) return std::nullopt;
  return EndPauseHeld();
}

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

void PauseTimeExpire() { PauseTimeExpireOf(PauseGeneration()); }

bool StartPause(std::u16string_view duration) {
  TraceScope trace("StartPause");
  // The previous expiry thread is woken and waited for to its end (it only
  // writes its last line), so that the event is clear for the new one; and
  // whatever it still does, the new generation keeps it from ending the new
  // pause.
  platform::ManualResetEvent& wake = Events().PauseEndEvent;
  wake.Set();
  WaitForWorkerEnd(kSlotPauseExpiry);
  wake.Reset();

  std::uint64_t generation = 0;
  {
    PauseOwner& owner = Owner();
    std::lock_guard lock(owner.mutex);
    generation = ++owner.generation;
    platform::LocalTime end;
    TimeToadd(duration, end);
    ThePowerControlState().NotPaused = 0;
  }
  LogInfo("ZelvanePaused");
  if (const long error = StartWorker(kSlotPauseExpiry, [generation] { PauseTimeExpireOf(generation); });
      error != 0) {
    LogError("ErrorN0:8\tCode:%d", static_cast<int>(error));
    return false;
  }
  return true;
}

void ResumePause() {
  TraceScope trace("ResumePause");
  bool paused = false;
  {
    PauseOwner& owner = Owner();
    std::lock_guard lock(owner.mutex);
    ++owner.generation;  // the running expiry thread's pause is over
    paused = EndPauseHeld();
  }
  if (paused) LogInfo("ZelvaneResumed");
  Events().PauseEndEvent.Set();
}

}  // namespace zlv
