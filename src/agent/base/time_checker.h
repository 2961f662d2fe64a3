// The differences between the agent's moments (today, the current and the
// last closed day, the last stand-by end, a pause's end, the idle policy's
// last decision) that ZLVTimeCheckerFunction measures.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace zlv {

// The modes of ZLVTimeCheckerFunction: the difference B - A that each measures.
inline constexpr int kTimeCheckTodaySinceCurrentDay = 0;       // today 00:00 - the current day
inline constexpr int kTimeCheckCurrentDaySinceLastClosed = 1;  // the current day - the last closed day
inline constexpr int kTimeCheckSinceGiven = 3;                 // now - the given date
// now - the end of the last stand-by or hibernate phase
// (PowerControlState::LastTransition, which the events file's end tags set)
inline constexpr int kTimeCheckSinceLastTransition = 4;
inline constexpr int kTimeCheckUntilPauseEnd = 5;      // PauseEnd - now
inline constexpr int kTimeCheckSinceIdleDecision = 6;  // now - LastIdleDecision
inline constexpr int kTimeCheckUntilGiven = 7;         // the given date - now
inline constexpr int kTimeCheckSinceGivenStart = 8;    // now - the given date, as kTimeCheckSinceGiven

// The moment of the idle policy's last decision, which
// kTimeCheckSinceIdleDecision measures from.
platform::LocalTime LastIdleDecision();
void SetLastIdleDecision(const platform::LocalTime& moment);

// What ZLVTimeCheckerFunction measures between, taken field by field.
struct TimeCheckInputs {
  platform::LocalTime now;
  platform::LocalTime currentDay;      // PersistedTotals.CurrentDay at 00:00:00
  platform::LocalTime lastClosedDay;   // PersistedTotals.LastClosedDay at 00:00:00
  platform::LocalTime lastTransition;
  platform::LocalTime pauseEnd;
  platform::LocalTime lastIdleDecision;
  platform::LocalTime given;
};

// B minus A in 100-ns units for `mode` (kTimeCheck*; milliseconds and day of
// week ignored). Another mode, or a date that is not a valid time (an unset
// day), gives 0.
std::int64_t TimeDifference(int mode, const TimeCheckInputs& inputs);

// TimeDifference over the agent's clock and held state; also stored in `difference`.
std::int64_t ZLVTimeCheckerFunction(int mode, std::int64_t& difference, const platform::LocalTime& given = {});


// Clears the last idle decision (tests, restarts).
void ResetTimeChecker();

}  // namespace zlv
