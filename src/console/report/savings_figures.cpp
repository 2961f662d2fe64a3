/*
 * Turns a day's durations and the watts of the settings into energy figures, and those into the
 * text rows of the report's lists. ComputeSavings works out the energy of the saving states twice,
 * as they ran and as they would have run without them, and takes the difference as the saving.
 * BuildReportLists formats that result beside the durations, so both need the same summary.
 * Neither looks for negative durations; HasNegativeDuration is the test to make first.
 */
#include "console/report/savings_figures.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/text.h"

namespace zlv::console {
namespace {

// The load mix of a machine left on: full load 5 % of the time, average load
// 15 %, idle 80 %.
constexpr double kFullShare = 0.05;
// With the full share the three add up to 1, so the weighted sum of three rates is still a rate in
// watts; changing one means adjusting another.
constexpr double kAverageShare = 0.15;
constexpr double kIdleShare = 0.8;
// What a dimmed monitor draws of its full power when the monitor is within
// the computer's figures, and when its type is not known to differ.
constexpr double kDimmedShare = 0.97;
constexpr double kSecondsPerHour = 3'600;
constexpr double kWattsPerKilowatt = 1'000;

// kWh of `watts` drawn for `seconds`.
double KWh(double watts, std::int64_t seconds) {
  // 100 W for 36,000 s gives 100 * 36000 / 1000 / 3600 = 1 kWh.
  return watts * static_cast<double>(seconds) / kWattsPerKilowatt / kSecondsPerHour;
}

// What a dimmed monitor of a separate type draws of its full power; 0 for a
// type the report does not know (the saving states then count no energy).
double DimmedShareOf(std::u16string_view monitorType) {
  if (platform::EqualsNoCase(monitorType, u"CRT")) return 0.95;
  if (platform::EqualsNoCase(monitorType, u"LCD")) return 0.97;
  if (platform::EqualsNoCase(monitorType, u"LED")) return 0.98;
  return 0;
}

// A figure as "%.03f" shows it, read back.
float RoundedToThousandths(float value) {
  // 0.12345 becomes the text 0.123 and then the float nearest to it. A text that does not parse
  // leaves `rounded` at the unrounded value.
  const std::string text = platform::FormatC("%.03f", static_cast<double>(value));
  float rounded = value;
  std::from_chars(text.data(), text.data() + text.size(), rounded);
  return rounded;
}

std::u16string Kwh(float value) { return platform::FormatC16("%.3f kWh", static_cast<double>(value)); }

}  // namespace

bool HasNegativeDuration(const DayEventSummary& summary) {
  return std::any_of(summary.durations.begin(), summary.durations.end(), [](std::int64_t v) { return v < 0; });
}

SavingsFigures ComputeSavings(const DayEventSummary& summary, const SavingsInputs& inputs) {
  const ConsumptionWatts& w = inputs.watts;
  const double monOn = w.MonOn, monOff = w.MonOff, cpuMax = w.CpuMax, cpuIdle = w.CpuIdle, cpuStby = w.CpuStby,
               cpuOff = w.CpuOff;
  const double avg = (cpuIdle + cpuMax) * 0.5;

  const std::int64_t tOn = summary[kPoweredOn];
  const std::int64_t tDim = summary[kDim];
  const std::int64_t tMonOff = summary[kMonitorOff];
  const std::int64_t tStby = summary[kStandbyUponIdle];
  const std::int64_t tHib = summary[kHibernateUponIdle];
  const std::int64_t tOff = summary[kOffUponIdle];

  SavingsFigures result;
  result.wouldBeOnSeconds = tOn + tOff + tHib;
  result.savedSeconds = tStby + tHib + tOff + tMonOff + tDim;

  // A machine left on all the time it would have been on.
  const double leftOnRate =
      kFullShare * (monOn + cpuMax) + kAverageShare * (monOn + avg) + kIdleShare * (monOn + cpuIdle);
  // With 20 W for the monitor and 100 W at full load and 60 W idle for the computer, `avg` is 80
  // and the rate is 0.05 * 120 + 0.15 * 100 + 0.8 * 80 = 85 W, so ten hours come to 0.85 kWh.
  const auto wb0 = static_cast<float>(KWh(leftOnRate, result.wouldBeOnSeconds));

  // NS: the saving states as they were; WS: as they would have been; X: the
  // part of WS spent in stand-by, hibernation and off.
  float ns = 0, ws = 0, x = 0;
  if (platform::EqualsNoCase(inputs.systemType, u"Inbuilt")) {
    ns = static_cast<float>(KWh(cpuOff, tOff) + KWh(kDimmedShare * cpuIdle, tMonOff) +
                            KWh(kDimmedShare * cpuIdle, tDim) + KWh(cpuStby, tStby) + KWh(cpuOff, tHib));
    const double dimRate = kFullShare * (cpuMax + kDimmedShare * monOn) + kAverageShare * (avg + kDimmedShare * monOn) +
                           kIdleShare * (cpuIdle + kDimmedShare * monOn);
    const double monitorOffRate =
        kFullShare * (monOn + cpuMax) + kAverageShare * (monOn + cpuMax) + kIdleShare * (monOn + avg);
    const double offStates = KWh(leftOnRate, tStby) + KWh(leftOnRate, tHib) + KWh(leftOnRate, tOff);
    ws = static_cast<float>(KWh(dimRate, tDim) + KWh(monitorOffRate, tMonOff) + offStates);
    x = static_cast<float>(offStates);
  } else {
    // A separate monitor adds its own watts to the computer's. With a monitor of 20 W on and 1 W
    // off and a computer idling at 60 W, an hour of monitor off costs 0.061 kWh here against 0.080
    // in `ws`, a saving of 0.019.
    if (const double f = DimmedShareOf(inputs.monitorType); f != 0)
      ns = static_cast<float>(KWh(f * monOn + cpuIdle, tDim) + KWh(cpuIdle + monOff, tMonOff) +
                              KWh(monOff + cpuStby, tStby) + KWh(monOff + cpuOff, tHib + tOff));
    const double offStates = KWh(monOn + cpuIdle, tStby + tHib + tOff);
    ws = static_cast<float>(KWh(cpuIdle + kDimmedShare * monOn, tDim) + KWh(monOn + cpuIdle, tMonOff) + offStates);
    x = static_cast<float>(offStates);
  }
  const float ss = ws - ns;

  const float pwrcon = summary.PwrconValue;
  const float pwrsav = summary.PwrsavValue;
  // This estimate stands when PwrconValue is not positive or when the figure built from it falls
  // below 0.
  float nowIs = wb0 - ss;
  if (pwrcon > 0) {
    const float n = pwrcon + x + pwrsav - ss;
    if (n >= 0) nowIs = n;
  }
  float saved = pwrsav > 0 ? ss + pwrsav : ss;
  float wouldHaveBeen = saved + nowIs;
  // The total is summed before this step, so a saving dropped as too short moves into `nowIs` and
  // the total keeps its size. 59 s are dropped, 60 s count.
  if (result.savedSeconds < kMinimumSavedSeconds) {
    saved = 0;
    nowIs = wouldHaveBeen;
  }
  nowIs = RoundedToThousandths(nowIs);
  float percentage = 0;
  if (wouldHaveBeen != 0) {
    // Rounding comes before the division so that the percentage agrees with the printed figures:
    // 0.1234 of 0.98765 is taken as 0.123 of 0.988, or 12.45 %.
    saved = RoundedToThousandths(saved);
    wouldHaveBeen = RoundedToThousandths(wouldHaveBeen);
    percentage = saved * 100.0f / wouldHaveBeen;
  }
  result.WouldHaveBeen = wouldHaveBeen;
  result.NowIs = nowIs;
  result.Saved = saved;
  result.Percentage = percentage;
  result.Co2Grams = static_cast<float>(saved * kCo2GramsPerKWh);
  return result;
}

std::u16string FormatDuration(std::int64_t seconds) {
  // Leftover seconds are dropped, not rounded: 7,325 s is 2 h and 125 s, shown as 2 hours and 2
  // minutes. Just the value 1 takes a singular form, so 0 reads as a plural.
  const auto h = static_cast<long long>(seconds / 3'600);
  const auto m = static_cast<long long>(seconds % 3'600 / 60);
  const char* format = h == 1 ? (m == 1 ? "%lld Hr  : %lld Min" : "%lld Hr  : %lld Mins")
                              : (m == 1 ? "%lld Hrs : %lld Min" : "%lld Hrs : %lld Mins");
  return platform::FormatC16(format, h, m);
}

std::u16string ReportDateText(int year, int month, int day) {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  // A month outside 1 to 12 gives an empty name instead of an index outside the array; day and
  // year are still printed.
  const char* name = month >= 1 && month <= 12 ? kMonths[month - 1] : "";
  return platform::FormatC16("%s %02d, %4d", name, day, year);
}

// The year is the first parameter but the last part of the text: (2024, 3, 5) gives 03052024.
std::u16string FordateOf(int year, int month, int day) { return platform::FormatC16("%02d%02d%04d", month, day, year); }

ReportLists BuildReportLists(const DayEventSummary& s, const SavingsFigures& f) {
  ReportLists lists;
  lists.totals = {
      {u"Without Zelvane (would have been)", Kwh(f.WouldHaveBeen)},
      {u"Due to Zelvane (now is)", Kwh(f.NowIs)},
      {u"Saved by Zelvane", Kwh(f.Saved)},
      {u"Saved by Zelvane (in percentage)", platform::FormatC16("%3.2f %s", static_cast<double>(f.Percentage), "%")},
  };
  lists.co2 = {{u"CO2 emissions saved ", platform::FormatC16("%3.2f Grams", static_cast<double>(f.Co2Grams))}};
  lists.details = {
      {u"System (without Zelvane) would have been powered ON for :", FormatDuration(f.wouldBeOnSeconds),
       Kwh(f.WouldHaveBeen)},
      {u"", u"", u""},
      {u"System was powered OFF by Zelvane for :", FormatDuration(s[kOffUponIdle] + s[kHibernateUponIdle]), u""},
      {u"System was powered ON for :", FormatDuration(s[kPoweredOn]), u""},
      {u"", u"", u""},
      {u"System was IDLE for :", FormatDuration(s.histogram.total), u""},
      {u"Zelvane saved power consumption for :", FormatDuration(f.savedSeconds), Kwh(f.Saved)},
      {u"", u"", u""},
      {u"System's (with Zelvane) actual power consumption is :", u"", Kwh(f.NowIs)},
  };
  // One label per histogram bucket, in bucket order. A larger kIdleBuckets would still compile but
  // leave null pointers at the end, from which no row text can be built.
  static constexpr const char16_t* kCategories[kIdleBuckets] = {
      u"0 - 5 mins",  u"5 mins - 10 mins", u"10 mins - 30 mins", u"30 mins - 1 hr",
      u"1 hr - 2 hrs", u"2 hrs - 4 hrs",   u"> 4 hrs"};
  for (std::size_t i = 0; i < kIdleBuckets; ++i)
    lists.idle.push_back({kCategories[i], platform::FormatC16("%d", static_cast<int>(s.histogram.counts[i])),
                          FormatDuration(s.histogram.seconds[i])});
  lists.idle.push_back({u"", u"", u""});
  lists.idle.push_back({u"Total Idle hrs", u"", FormatDuration(s.histogram.total)});
  // Icons go by row index, so the order must stay. The rows overlap and do not add up to a day:
  // OFF repeats SHUTDOWN plus HIBERNATE. Manual stand-by is the rest of kStandby after its idle
  // part, so kStandby has to include kStandbyUponIdle.
  lists.states = {
      {u"IDLE", FormatDuration(s.histogram.total)},
      {u"STANDBY (Done Manually)", FormatDuration(s[kStandby] - s[kStandbyUponIdle])},
      {u"ACTIVE", FormatDuration(s[kActive])},
      {u"SHUTDOWN (Upon IDLE)", FormatDuration(s[kOffUponIdle])},
      {u"HIBERNATE (Upon IDLE)", FormatDuration(s[kHibernateUponIdle])},
      {u"STANDBY (Upon IDLE)", FormatDuration(s[kStandbyUponIdle])},
      {u"MONITOR OFF (Upon IDLE)", FormatDuration(s[kMonitorOff])},
      {u"DIM (Upon IDLE)", FormatDuration(s[kDim])},
      {u"IDLE without Power Savings", FormatDuration(s[kIdle])},
      {u"OFF  (Done by Zelvane)", FormatDuration(s[kOffUponIdle] + s[kHibernateUponIdle])},
      {u"ON", FormatDuration(s[kPoweredOn])},
  };
  return lists;
}

}  // namespace zlv::console
