/*
 * Measures the signed distance between two of the agent's moments. ZLVTimeCheckerFunction gathers
 * all the moments, and TimeDifference picks the pair to subtract by mode without touching shared
 * state. The last idle decision is held here behind a mutex; cleared, it is no valid time and its
 * mode gives 0.
 */
#include "agent/base/time_checker.h"

#include <mutex>

#include "agent/base/agent_events.h"
#include "agent/base/agent_identity.h"
#include "agent/base/power_state.h"

namespace zlv {
namespace {

// The moment has several fields, so it is read and written whole under the mutex; otherwise a
// reader could see half of an update.
struct IdleDecision {
  std::mutex mutex;
  platform::LocalTime moment;
};

IdleDecision& LastDecision() {
  static IdleDecision decision;
  return decision;
}

bool IsValidTime(const platform::LocalTime& t) {
  // The platform's file times cover the years 1601 to 30827.
  if (t.year < 1601 || t.year > 30827) return false;
  return platform::IsCalendarDate(t.year, t.month, t.day) && t.hour < 24 && t.minute < 60 && t.second < 60;
}

// Milliseconds stay as they are here; Difference clears them before it subtracts.
platform::LocalTime Midnight(platform::LocalTime t) {
  t.hour = t.minute = t.second = 0;
  return t;
}

// The range test looks at the uncut numbers: year 67560 would be cut to 2024 and look valid.
platform::LocalTime DayAtMidnight(const DayDate& day) {
  platform::LocalTime t;
  t.year = static_cast<std::uint16_t>(day.year);
  t.month = static_cast<std::uint16_t>(day.month);
  t.day = static_cast<std::uint16_t>(day.day);
  // Out-of-range numbers must not pass as a valid date after the cut to 16 bits.
  if (day.year < 0 || day.year > 0xFFFF || day.month < 0 || day.month > 12 || day.day < 0 || day.day > 31) t = {};
  return t;
}

// B minus A, milliseconds counted as 0; 0 when either is not a valid time.
std::int64_t Difference(platform::LocalTime b, platform::LocalTime a) {
  // Callers cannot tell this 0 from two equal moments.
  if (!IsValidTime(a) || !IsValidTime(b)) return 0;
  a.milliseconds = 0;
  b.milliseconds = 0;
  return platform::ToFileTime(b) - platform::ToFileTime(a);
}

}  // namespace

platform::LocalTime LastIdleDecision() {
  std::lock_guard lock(LastDecision().mutex);
  return LastDecision().moment;
}

void SetLastIdleDecision(const platform::LocalTime& moment) {
  std::lock_guard lock(LastDecision().mutex);
  LastDecision().moment = moment;
}

void ResetTimeChecker() { SetLastIdleDecision({}); }

std::int64_t TimeDifference(int mode, const TimeCheckInputs& in) {
  switch (mode) {
    case kTimeCheckTodaySinceCurrentDay:
      // With now at 00:10 on 5 March and a current day of 4 March, the result is one full day,
      // 864,000,000,000 units, not ten minutes.
      return Difference(Midnight(in.now), Midnight(in.currentDay));
    case kTimeCheckCurrentDaySinceLastClosed:
      return Difference(Midnight(in.currentDay), Midnight(in.lastClosedDay));
    case kTimeCheckSinceGiven:
      return Difference(in.now, in.given);
    case kTimeCheckSinceLastTransition:
      return Difference(in.now, in.lastTransition);
    case kTimeCheckUntilPauseEnd:
      // Turns negative once the pause's end has passed.
      return Difference(in.pauseEnd, in.now);
    case kTimeCheckSinceIdleDecision:
      return Difference(in.now, in.lastIdleDecision);
    case kTimeCheckUntilGiven:
      return Difference(in.given, in.now);
    case kTimeCheckSinceGivenStart:
      return Difference(in.now, in.given);
    default:
      return 0;
  }
}

std::int64_t ZLVTimeCheckerFunction(int mode, std::int64_t& difference, const platform::LocalTime& given) {
  const PersistedTotals totals = CurrentPersistedTotals();
  TimeCheckInputs inputs;
  inputs.now = AgentClock().Now();
  inputs.currentDay = DayAtMidnight(totals.CurrentDay);
  inputs.lastClosedDay = DayAtMidnight(totals.LastClosedDay);
  inputs.lastTransition = ThePowerControlState().LastTransition.Get();
  inputs.pauseEnd = CurrentPause().PauseEnd;
  inputs.lastIdleDecision = LastIdleDecision();
  inputs.given = given;
  difference = TimeDifference(mode, inputs);
  return difference;
}

}  // namespace zlv
