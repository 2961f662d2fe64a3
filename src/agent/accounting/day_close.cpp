#include "agent/accounting/day_close.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "agent/accounting/power_model.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/day_files.h"
#include "common/log.h"
#include "common/xmlutils.h"

namespace zlv {
namespace {

std::int64_t DayNumber(const DayDate& d) {
  return platform::DaysFromCivil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
}

platform::LocalTime AsLocalTime(const DayDate& d) {
  platform::LocalTime t{};
  t.year = static_cast<std::uint16_t>(d.year);
  t.month = static_cast<std::uint16_t>(d.month);
  t.day = static_cast<std::uint16_t>(d.day);
  return t;
}

DayDate AsDayDate(const platform::LocalTime& t) { return {t.day, t.month, t.year}; }

// Takes the day's counters whole and leaves them at 0; samples booked after
// this belong to the next amount taken.
EnergyCounters TakeDayCounters() {
  return TheEnergyState().Counters.Update([](EnergyCounters& counters) {
    EnergyCounters taken = counters;
    counters.DayConsumed = 0;
    counters.DaySaved = 0;
    return taken;
  });
}

void ReturnDayCounters(const EnergyCounters& taken) {
  TheEnergyState().Counters.Update([&](EnergyCounters& counters) {
    counters.DayConsumed += taken.DayConsumed;
    counters.DaySaved += taken.DaySaved;
  });
}

// Reads the closing day's events file into `table`; false after two failed
// opens (the second after the day files were reopened and a wait).
bool ReadClosingDay(const std::filesystem::path& file, EventLineTable& table) {
  if (ReadEventLines(file, table)) return true;
  Intiliazelogs(0);
  DelFile();
  AgentClock().Sleep(kDayFileRetryWait);
  int error = 0;
  if (ReadEventLines(file, table, &error)) return true;
  LogError("ErrorN0:R08\tCode:%d", error);
  return false;
}

// Closes CurrentDay into `totals`. False when its events file cannot be read:
// then nothing is changed.
bool CloseDay(PersistedTotals& totals) {
  const std::filesystem::path events = EventsFilePath(DayFileDate(AsLocalTime(totals.CurrentDay)));
  auto table = std::make_unique<EventLineTable>();
  if (!ReadClosingDay(events, *table)) return false;

  EvDurGraphParse(*table);
  PowerCalSettings figures = LivePowerCalSettings().Get();
  DaySavings savings;
  OnDateSelectGraphCalculations(savings, *table, figures);
  // The figures the day's result filled stay in force; a user's are never
  // changed (FillMissingFigures leaves them).
  const bool battery = SystemBatteryPresent();
  LivePowerCalSettings().Update([&](PowerCalSettings& live) { FillMissingFigures(live, battery); });

  totals.LastClosedDay = totals.CurrentDay;
  LogInfo("InfoS:LPU %04d/%02d/%02d", totals.CurrentDay.year, totals.CurrentDay.month, totals.CurrentDay.day);

  // The day's whole processor energy: what was saved to the file plus what
  // the counters gathered since.
  EnergyCounters day = TakeDayCounters();
  GettingPowerdetailsFromFile(day);
  std::error_code ec;
  std::filesystem::remove(SavingFilePath(), ec);
  const DayEnergy energy{day.DayConsumed, day.DaySaved};

  LogFile file;
  if (file.OpenAppend(events)) file.Write(ClosingLines(energy));

  totals = AddClosedDay(totals, energy, savings);
  TheEnergyState().SavingsReportDue = 1;
  return true;
}

// Adds the counters to ZLVSaving.txt. When the file cannot be written the
// counters keep their amounts (the file keeps its own), so nothing is lost
// or counted twice.
void SaveRunningDay() {
  const DayEnergy file = ReadSavingFile();
  const EnergyCounters taken = TakeDayCounters();
  const DayEnergy total{file.consumed + taken.DayConsumed, file.saved + taken.DaySaved};
  if (!WriteSavingFile(total)) {
    ReturnDayCounters(taken);
    return;
  }
  DebugPrint("File : %f\t Sav : %f\t", static_cast<double>(total.consumed), static_cast<double>(total.saved));
}

}  // namespace

bool DayCloseDue(const PersistedTotals& totals, const platform::LocalTime& today) {
  if (totals.CurrentDay.day == 0) return false;
  const std::int64_t current = DayNumber(totals.CurrentDay);
  if (DayNumber(AsDayDate(today)) <= current) return false;
  return totals.LastClosedDay.year == 0 || current > DayNumber(totals.LastClosedDay);
}

PersistedTotals AddClosedDay(PersistedTotals totals, const DayEnergy& day, const DaySavings& savings) {
  // A day adds no negative energy: on a machine whose processor energy is 0
  // (no frequency scaling) the day's savings exceed what it counted as
  // consumed, and the difference would wear the totals down day by day. A
  // total already below zero (kept by an earlier run) starts again from 0.
  using Kwh = decltype(totals.LifetimeConsumed);
  const Kwh daySaved = std::max<Kwh>(0, day.saved + savings.SavedKWh);
  const Kwh dayConsumed = std::max<Kwh>(0, (day.saved + (savings.OffBaselineKWh + day.consumed)) - savings.SavedKWh);
  totals.LifetimeSaved = daySaved + std::max<Kwh>(0, totals.LifetimeSaved);
  totals.LifetimeConsumed = dayConsumed + std::max<Kwh>(0, totals.LifetimeConsumed);
  return totals;
}

std::string ClosingLines(const DayEnergy& day) {
  return platform::FormatC("\nPwrcon # %.03f", static_cast<double>(day.consumed)) +
         platform::FormatC("\nPwrsav # %.03f", static_cast<double>(day.saved));
}

void GettingEstimatedPowerInformation(int saveFlag) {
  // Held for the whole run, the retry wait included: no log line or event
  // line is written while a day is closed.
  std::lock_guard lock(LogLock());
  Guarded("R02\tCode:%s", [&] {
    const platform::LocalTime now = AgentClock().Now();
    PersistedTotals totals = CurrentPersistedTotals();
    bool closed = false;
    if (DayCloseDue(totals, now)) {
      // A day that cannot be read stays open with its energy, to be closed
      // at a later call; moving on would book it to another day.
      if (!CloseDay(totals)) {
        TheEnergyState().SavingsReportDue = 1;
        return;
      }
      closed = true;
    }
    if (closed || saveFlag == 1) {
      totals.CurrentDay = AsDayDate(now);
      SetPersistedTotals(totals);
      SavePersistedTotals();
    }
    if (saveFlag == 1 && !closed) SaveRunningDay();
  });
}

}  // namespace zlv
