// The day close and the save of the running day: a finished day's events
// file gets its energy lines ("Pwrcon", "Pwrsav") and the day is added to
// the lifetime totals; the running day's counters are saved to
// conf\ZLVSaving.txt so that a restart keeps them.
#pragma once

#include <chrono>

#include "agent/accounting/day_analysis.h"
#include "agent/accounting/energy_counters.h"
#include "agent/base/agent_identity.h"
#include "platform/clock.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// A closing day's events file that cannot be opened is tried once more after
// the day files were reopened and this wait.
inline constexpr std::chrono::seconds kDayFileRetryWait{30};

// ---------------------------------------------------------------------------
// Pure functions

// CurrentDay is due to close on `today`: it is set (its day is not 0), it lies
// before today (civil dates), and, when LastClosedDay is set (its year is not
// 0), it lies after LastClosedDay.
bool DayCloseDue(const PersistedTotals& totals, const platform::LocalTime& today);

// The totals after a day whose processor energy is `day` and whose power
// states gave `savings`:
//   LifetimeSaved    = (day saved + SavedKWh) + LifetimeSaved
//   LifetimeConsumed = ((day saved + (OffBaselineKWh + day consumed)) - SavedKWh) + LifetimeConsumed
// where a day's term below zero counts as 0 and a total below zero as 0, so
// neither total ever goes below zero. CurrentDay and LastClosedDay are left
// as they are.
PersistedTotals AddClosedDay(PersistedTotals totals, const DayEnergy& day, const DaySavings& savings);

// The two energy lines appended to a closed day's events file.
std::string ClosingLines(const DayEnergy& day);

// ---------------------------------------------------------------------------
// Routines

// Under LogLock: closes CurrentDay when it is due, then with `saveFlag` 1
// saves. A close reads the day's events file (a second try after reopening
// the day files and kDayFileRetryWait), computes the day, logs
// "InfoS:LPU %04d/%02d/%02d", moves ZLVSaving.txt and the counters into the
// day, appends the energy lines, adds the day to the lifetime totals, sets
// SavingsReportDue and saves the totals with today as CurrentDay. A save
// (flag 1, no close in this call) adds the counters to ZLVSaving.txt and
// stores today as CurrentDay.
// When the events file cannot be opened twice: "ErrorN0:R08\tCode:%d",
// SavingsReportDue is set, and nothing else changes (CurrentDay stays, the
// counters stay in memory) so the close is tried again at the next call.
// "R02\tCode:catch" on an exception.
void GettingEstimatedPowerInformation(int saveFlag);

}  // namespace zlv
