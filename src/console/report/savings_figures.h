// The power savings report's figures, computed in the console from a day's
// durations and the watts of the power consumption settings: the energy the
// machine would have used without power management, the energy it used, the
// saving in kWh, percent and grams of CO2; the texts of the report's lists.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/report/day_event_analysis.h"

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

// Grams of CO2 avoided per kWh saved.
inline constexpr double kCo2GramsPerKWh = 700.0;
// Saving states shorter than this in all are too short to count as a saving.
inline constexpr std::int64_t kMinimumSavedSeconds = 60;

// ---------------------------------------------------------------------------
// Records

// The six figures of the power consumption settings, watts.
struct ConsumptionWatts {
  float MonOn = 0, MonOff = 0, CpuMax = 0, CpuIdle = 0, CpuStby = 0, CpuOff = 0;
};

// What the report reads of the power consumption settings.
struct SavingsInputs {
  ConsumptionWatts watts;
  std::u16string systemType;   // "Inbuilt" counts the monitor within the computer's figures
  std::u16string monitorType;  // the type selected in the settings window: "CRT", "LCD", "LED"
};

// A day's figures, kWh unless stated.
struct SavingsFigures {
  float WouldHaveBeen = 0;  // without power management
  float NowIs = 0;          // with it
  float Saved = 0;
  float Percentage = 0;     // of WouldHaveBeen; 0 when that is 0
  float Co2Grams = 0;
  std::int64_t wouldBeOnSeconds = 0;  // PoweredOn + OffUponIdle + HibernateUponIdle
  std::int64_t savedSeconds = 0;      // time in the saving states
};

// One row of a report list: its cells in column order.
using ReportRow = std::vector<std::u16string>;

// The texts of the report's five lists.
struct ReportLists {
  std::vector<ReportRow> totals;    // page 0: "Events Graph List01"
  std::vector<ReportRow> co2;       // page 0: "Events Graph List02"
  std::vector<ReportRow> details;   // page 1: "Events Graph List2"
  std::vector<ReportRow> idle;      // page 1: "Events Graph List1"
  std::vector<ReportRow> states;    // page 2: "Events Graph List", row i with icon i
};

// ---------------------------------------------------------------------------
// Functions

// True when one of the fourteen durations is negative: the data is in error.
bool HasNegativeDuration(const DayEventSummary& summary);

// The day's figures (none of the durations negative).
SavingsFigures ComputeSavings(const DayEventSummary& summary, const SavingsInputs& inputs);

// Whole hours and minutes: "%d Hr  : %d Min", "%d Hr  : %d Mins", "%d Hrs : %d Min", "%d Hrs : %d Mins".
std::u16string FormatDuration(std::int64_t seconds);
// "March 05, 2024".
std::u16string ReportDateText(int year, int month, int day);
// The `fordate` of the events request: "%02d%02d%04d", month, day, year.
std::u16string FordateOf(int year, int month, int day);

// The rows of the five lists.
ReportLists BuildReportLists(const DayEventSummary& summary, const SavingsFigures& figures);

}  // namespace zlv::console
