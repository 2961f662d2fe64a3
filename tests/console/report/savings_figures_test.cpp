#include "console/report/savings_figures.h"

#include <gtest/gtest.h>

#include <string>

namespace zlv::console {
namespace {

// Watts that keep the hand computation short: a machine left on draws
// 0.05 x 200 + 0.15 x 175 + 0.8 x 150 = 156.25 W, 3.75 kWh a day.
constexpr ConsumptionWatts kWatts{.MonOn = 100, .MonOff = 2, .CpuMax = 100, .CpuIdle = 50, .CpuStby = 4, .CpuOff = 2};

DayEventSummary Day(std::int64_t dim, std::int64_t monitorOff, std::int64_t standbyUponIdle,
                    std::int64_t hibernateUponIdle, float pwrcon = 0, float pwrsav = 0) {
  DayEventSummary s;
  s.durations[kPoweredOn] = kSecondsPerDay - hibernateUponIdle;
  s.durations[kDim] = dim;
  s.durations[kMonitorOff] = monitorOff;
  s.durations[kStandbyUponIdle] = standbyUponIdle;
  s.durations[kStandby] = standbyUponIdle;
  s.durations[kHibernateUponIdle] = hibernateUponIdle;
  s.durations[kHibernate] = hibernateUponIdle;
  s.PwrconValue = pwrcon;
  s.PwrsavValue = pwrsav;
  return s;
}

struct EnergyCase {
  const char* name;
  DayEventSummary day;
  SavingsInputs inputs;
  float wouldHaveBeen, nowIs, saved, percentage, co2;
};

class Energy : public ::testing::TestWithParam<EnergyCase> {};

TEST_P(Energy, gives_the_days_figures) {
  const EnergyCase& c = GetParam();
  const SavingsFigures f = ComputeSavings(c.day, c.inputs);
  EXPECT_NEAR(f.WouldHaveBeen, c.wouldHaveBeen, 1e-4);
  EXPECT_NEAR(f.NowIs, c.nowIs, 1e-4);
  EXPECT_NEAR(f.Saved, c.saved, 1e-4);
  EXPECT_NEAR(f.Percentage, c.percentage, 1e-3);
  EXPECT_NEAR(f.Co2Grams, c.co2, 1e-2);
}

// Twenty hours dimmed (72,000 s); the dimmed monitor as it would have been
// draws 50 + 97 W, 2.94 kWh.
INSTANTIATE_TEST_SUITE_P(
    Days, Energy,
    ::testing::Values(
        // Dimmed at 95 % of 100 W: 2.90 kWh, 0.04 saved.
        EnergyCase{"crt", Day(72'000, 0, 0, 0), {kWatts, u"others", u"CRT"}, 3.75f, 3.71f, 0.04f, 1.0667f, 28.0f},
        // At 97 % the dimmed monitor draws what the day without it would: no saving.
        EnergyCase{"lcd", Day(72'000, 0, 0, 0), {kWatts, u"others", u"LCD"}, 3.75f, 3.75f, 0.0f, 0.0f, 0.0f},
        EnergyCase{"lcd_in_lower_case", Day(72'000, 0, 0, 0), {kWatts, u"others", u"lcd"}, 3.75f, 3.75f, 0.0f, 0.0f,
                   0.0f},
        // At 98 % it draws more than without: a negative saving is passed on.
        EnergyCase{"led", Day(72'000, 0, 0, 0), {kWatts, u"others", u"LED"}, 3.75f, 3.77f, -0.02f, -0.5333f, -14.0f},
        // A type the report does not know counts the saving states as drawing nothing.
        EnergyCase{"unknown_monitor_type", Day(72'000, 0, 0, 0), {kWatts, u"others", u"OLED"}, 3.75f, 0.81f, 2.94f,
                   78.4f, 2'058.0f},
        // Inbuilt: as they were 0.97 x 50 W for 20 h, 0.97 kWh; as they would
        // have been 0.05 x 197 + 0.15 x 172 + 0.8 x 147 = 153.25 W, 3.065 kWh.
        EnergyCase{"inbuilt", Day(72'000, 0, 0, 0), {kWatts, u"Inbuilt", u"CRT"}, 3.75f, 1.655f, 2.095f, 55.8667f,
                   1'466.5f},
        // Monitor off for an hour on a separate monitor: 52 W against 150 W.
        EnergyCase{"monitor_off", Day(0, 3'600, 0, 0), {kWatts, u"others", u"LCD"}, 3.75f, 3.652f, 0.098f, 2.6133f,
                   68.6f},
        // The day's own figures: consumed 1.5, saved 0.2; stand-by for an
        // hour (6 W against 150 W) adds 0.15 as it would have been.
        EnergyCase{"standby_with_the_days_figures", Day(0, 0, 3'600, 0, 1.5f, 0.2f), {kWatts, u"others", u"LCD"},
                   2.05f, 1.706f, 0.344f, 16.7805f, 240.8f},
        // No consumed figure: the day is the left-on day less the saving; a
        // positive saved figure still adds.
        EnergyCase{"no_consumed_figure", Day(0, 0, 3'600, 0, 0.0f, 0.2f), {kWatts, u"others", u"LCD"}, 3.95f, 3.606f,
                   0.344f, 8.7089f, 240.8f},
        // A consumed figure that would leave a negative day is not used.
        EnergyCase{"consumed_figure_below_the_saving", Day(72'000, 0, 0, 0, 0.001f, 0.0f),
                   {kWatts, u"others", u"CRT"}, 3.75f, 3.71f, 0.04f, 1.0667f, 28.0f},
        // Hibernation upon idle counts in the time the machine would have been on.
        EnergyCase{"hibernation_upon_idle", Day(0, 0, 0, 3'600), {kWatts, u"others", u"LCD"}, 3.75f, 3.604f, 0.146f,
                   3.8933f, 102.2f},
        // Below a minute in the saving states nothing is saved.
        EnergyCase{"under_a_minute", Day(59, 0, 0, 0), {kWatts, u"others", u"OLED"}, 3.75f, 3.75f, 0.0f, 0.0f, 0.0f},
        // No watts at all: no energy, and no division by it.
        EnergyCase{"zero_watts", Day(3'600, 3'600, 0, 0), {{}, u"others", u"LCD"}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Energy, counts_the_time_in_the_saving_states_and_the_time_it_would_have_been_on) {
  DayEventSummary day = Day(60, 120, 180, 240);
  day.durations[kOffUponIdle] = 300;
  day.durations[kPoweredOn] = 80'000;
  const SavingsFigures f = ComputeSavings(day, {kWatts, u"others", u"LCD"});
  EXPECT_EQ(f.savedSeconds, 60 + 120 + 180 + 240 + 300);
  EXPECT_EQ(f.wouldBeOnSeconds, 80'000 + 240 + 300);
}

TEST(DurationText, shows_whole_hours_and_minutes_with_their_plurals) {
  struct Case {
    std::int64_t seconds;
    const char16_t* text;
  };
  for (const Case& c : {Case{0, u"0 Hrs : 0 Mins"}, Case{59, u"0 Hrs : 0 Mins"}, Case{60, u"0 Hrs : 1 Min"},
                        Case{3'600, u"1 Hr  : 0 Mins"}, Case{3'660, u"1 Hr  : 1 Min"}, Case{5'400, u"1 Hr  : 30 Mins"},
                        Case{7'200, u"2 Hrs : 0 Mins"}, Case{7'260, u"2 Hrs : 1 Min"},
                        Case{86'399, u"23 Hrs : 59 Mins"}})
    EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

TEST(DateText, names_the_month_and_pads_the_day) {
  EXPECT_EQ(ReportDateText(2024, 3, 5), u"March 05, 2024");
  EXPECT_EQ(ReportDateText(2026, 12, 31), u"December 31, 2026");
  EXPECT_EQ(FordateOf(2024, 3, 5), u"03052024");
}

TEST(ReportLists, show_the_figures_and_the_states_of_the_day) {
  DayEventSummary day = Day(600, 1'200, 1'800, 3'600);
  day.durations[kStandby] = 1'800 + 3'660;  // an hour and a minute on request
  day.durations[kActive] = 7'200;
  day.histogram.counts[2] = 1;
  day.histogram.seconds[2] = 900;
  day.histogram.total = 900;
  SavingsFigures f;
  f.WouldHaveBeen = 3.75f;
  f.NowIs = 3.5f;
  f.Saved = 0.25f;
  f.Percentage = 6.666667f;
  f.Co2Grams = 175;
  f.wouldBeOnSeconds = kSecondsPerDay;
  f.savedSeconds = 7'200;
  const ReportLists lists = BuildReportLists(day, f);
  ASSERT_EQ(lists.totals.size(), 4u);
  EXPECT_EQ(lists.totals[0], (ReportRow{u"Without Zelvane (would have been)", u"3.750 kWh"}));
  EXPECT_EQ(lists.totals[3], (ReportRow{u"Saved by Zelvane (in percentage)", u"6.67 %"}));
  EXPECT_EQ(lists.co2[0], (ReportRow{u"CO2 emissions saved ", u"175.00 Grams"}));
  ASSERT_EQ(lists.details.size(), 9u);
  EXPECT_EQ(lists.details[0][1], u"24 Hrs : 0 Mins");
  EXPECT_EQ(lists.details[2][1], u"1 Hr  : 0 Mins");
  EXPECT_EQ(lists.details[6], (ReportRow{u"Zelvane saved power consumption for :", u"2 Hrs : 0 Mins", u"0.250 kWh"}));
  EXPECT_EQ(lists.details[8][2], u"3.500 kWh");
  ASSERT_EQ(lists.idle.size(), 9u);
  EXPECT_EQ(lists.idle[2], (ReportRow{u"10 mins - 30 mins", u"1", u"0 Hrs : 15 Mins"}));
  EXPECT_EQ(lists.idle[8], (ReportRow{u"Total Idle hrs", u"", u"0 Hrs : 15 Mins"}));
  ASSERT_EQ(lists.states.size(), 11u);
  EXPECT_EQ(lists.states[1], (ReportRow{u"STANDBY (Done Manually)", u"1 Hr  : 1 Min"}));
  EXPECT_EQ(lists.states[9], (ReportRow{u"OFF  (Done by Zelvane)", u"1 Hr  : 0 Mins"}));
}

TEST(DataError, any_negative_duration_is_an_error) {
  DayEventSummary day;
  EXPECT_FALSE(HasNegativeDuration(day));
  day.durations[kStandbyUponIdle] = -1;
  EXPECT_TRUE(HasNegativeDuration(day));
}

}  // namespace
}  // namespace zlv::console
