/*
 * Checks how a processor's name becomes power figures, and how those figures with load and clock
 * speed become watts drawn and saved. GettingPowerConsumptionDetails looks the normalised name up
 * in the desktop or portable table and fills the settings record. PowerAtMoment does the
 * arithmetic on plain arguments, and MeasurePowerNow supplies it with readings from the hooks or,
 * without hooks, from management queries. The last group of tests therefore runs on a fixture with
 * substituted query answers and resets the hooks afterwards.
 */
#include "agent/accounting/power_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "agent/machine/machine_fixture.h"
#include "support/fake_wmi.h"

namespace {

using namespace zlv;

// ---------------------------------------------------------------------------
// Family tables

struct FamilyCase {
  // The expected maximum and idle figures are not the table's own: for the desktop Core i7, 77 W
  // is 70 % of 110 W and 28 W is 80 % of 35 W. Whoever changes a table row must apply the shares
  // before changing the case.
  const char* name;
  const char16_t* processor;
  bool portable;
  float max;  // the row's figures after the shares: 70 % of the row's maximum,
  float idle; // 80 % of its idle figure
  float standby;
  float off;
  const char16_t* systemType;
};

class FamilyLookup : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(FamilyLookup, the_first_family_named_in_the_normalised_processor_name_sets_the_figures) {
  const FamilyCase& c = GetParam();
  PowerCalSettings record;
  record.Processor_Type = c.processor;
  // The monitor figures start above zero, so the portable cases can show that they are cleared.
  record.MonitorONPower = 30.0f;
  record.MonitorOFFPower = 1.0f;
  record.MonitorType = u"CRT";
  GettingPowerConsumptionDetails(record, c.portable ? 1 : 0);

  EXPECT_NEAR(record.CPUMaxPower, c.max, 1e-4);
  EXPECT_NEAR(record.CPUIdlePower, c.idle, 1e-4);
  EXPECT_FLOAT_EQ(record.CPUStandbyPower, c.standby);
  EXPECT_FLOAT_EQ(record.CPUOffPower, c.off);
  EXPECT_EQ(record.System_Type.view(), std::u16string_view(c.systemType));
  // A portable's own monitor figures are set to zero, while a desktop keeps the ones already in
  // the record.
  EXPECT_FLOAT_EQ(record.MonitorONPower, c.portable ? 0.0f : 30.0f);
  EXPECT_FLOAT_EQ(record.MonitorOFFPower, c.portable ? 0.0f : 1.0f);
  EXPECT_EQ(record.MonitorType.view(), u"CRT") << "nothing else of the record changes";
  EXPECT_EQ(record.Processor_Type.view(), std::u16string_view(c.processor));
}

// The order of the table rows decides, not the place in the name. "Intel(R) Core(TM)2 Duo" matches
// because the mark turns into the blank in "Core 2 Duo". A name that fits no row, an empty one
// included, gets the default figures; the system type is then "Others" on a desktop but stays
// "Inbuilt" on a portable.
INSTANTIATE_TEST_SUITE_P(
    Names, FamilyLookup,
    ::testing::Values(
        FamilyCase{"portable_core_2_duo_after_both_marks", u"Intel(R) Core(TM)2 Duo CPU T7500", true, 28.014f, 10.464f,
                   1.37f, 0.84f, u"Inbuilt"},
        // "(tm)" is not the mark "(TM)": neither Athlon 64 row occurs.
        FamilyCase{"desktop_athlon_with_lower_case_mark", u"AMD Athlon(tm) 64 X2 Dual Core", false, 74.501f, 29.248f,
                   2.74f, 1.47f, u"Branded"},
        FamilyCase{"desktop_empty_name", u"", false, 146.3f, 35.464f, 1.78f, 0.75f, u"Others"},
        FamilyCase{"portable_empty_name", u"", true, 28.0f, 10.08f, 1.18f, 0.8f, u"Inbuilt"},
        FamilyCase{"desktop_unknown_family", u"ARM Cortex-A72", false, 146.3f, 35.464f, 1.78f, 0.75f, u"Others"},
        // Only the first "(R)" goes: "Pentium(R) D" is not "Pentium D".
        FamilyCase{"desktop_second_registered_mark_stays", u"Intel(R) Pentium(R) D CPU 3.00GHz", false, 88.928f,
                   33.504f, 2.87f, 1.87f, u"Branded"},
        FamilyCase{"desktop_earlier_row_wins", u"Intel(R) Core(TM)2 Duo mobile T5500", false, 80.003f, 30.784f, 3.34f,
                   1.65f, u"Branded"},
        FamilyCase{"desktop_core_i7", u"Intel Core i7-2600 CPU @ 3.40GHz", false, 77.0f, 28.0f, 3.0f, 2.01f,
                   u"Branded"},
        FamilyCase{"portable_core_i7", u"Intel(R) Core i7-8550U CPU", true, 21.0f, 7.6f, 1.0f, 0.5f, u"Inbuilt"},
        // "(TM)" before a blank leaves two blanks: "Core  i7" is not "Core i7".
        FamilyCase{"trademark_blank_before_i7_hides_the_family", u"Intel(R) Core(TM) i7-2600 CPU", false, 146.3f,
                   35.464f, 1.78f, 0.75f, u"Others"},
        FamilyCase{"names_are_case_sensitive", u"intel celeron", false, 146.3f, 35.464f, 1.78f, 0.75f, u"Others"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessorName, the_first_registered_and_then_the_first_trademark_become_one_blank_each) {
  EXPECT_EQ(NormaliseProcessorName(u"Intel(R) Core(TM)2 Duo CPU"), u"Intel  Core 2 Duo CPU");
  // One mark of each kind is replaced: the second "(R)" stays, and of the two adjacent "(TM)" the
  // first becomes a blank.
  EXPECT_EQ(NormaliseProcessorName(u"Intel(R) Xeon(R) CPU(TM)(TM)"), u"Intel  Xeon(R) CPU (TM)");
  EXPECT_EQ(NormaliseProcessorName(u""), u"");
}

TEST(ProcessorFamilies, every_row_has_figures_and_each_table_ends_with_its_default) {
  for (const auto table : {DesktopFamilies(), PortableFamilies()}) {
    // The default row must stay last, because the first match wins and an unknown name has to end
    // there.
    EXPECT_EQ(table.back().name, u"Others");
    for (const ProcessorFamily& row : table) {
      // The name is narrowed character by character just for the failure message, which is enough
      // for plain ASCII names.
      EXPECT_GT(row.max, row.idle) << std::string(row.name.begin(), row.name.end());
      EXPECT_GT(row.standby, 0.0f);
      EXPECT_GT(row.off, 0.0f);
    }
  }
  // The row counts are fixed here, so adding or removing a family means changing them too.
  EXPECT_EQ(DesktopFamilies().size(), 19u);
  EXPECT_EQ(PortableFamilies().size(), 9u);
}

// ---------------------------------------------------------------------------
// Power at one moment

struct MomentCase {
  const char* name;
  int load;
  // The current clock comes before the maximum, as in PowerAtMoment; the ClockSpeed hook takes
  // them the other way round.
  int current;
  int maximum;
  float consumed;
  float saved;
};

class MomentPower : public ::testing::TestWithParam<MomentCase> {};

// Drawn power is monitor + idle + (maximum - idle) x load x clock ratio. Saved power is the same
// span times load times the missing part of the clock, so both together give the draw at full
// clock.
TEST_P(MomentPower, drawn_and_saved_power_follow_load_and_clock) {
  const MomentCase& c = GetParam();
  PowerCalSettings figures;
  figures.MonitorONPower = 30.0f;
  figures.CPUIdlePower = 40.0f;
  figures.CPUMaxPower = 100.0f;
  const PowerSample sample = PowerAtMoment(figures, c.load, c.current, c.maximum);
  EXPECT_FLOAT_EQ(sample.consumed, c.consumed);
  EXPECT_FLOAT_EQ(sample.saved, c.saved);
}

// Full load at 500 of 2000 MHz: 70 + 60 x 0.25 = 85 W drawn and 60 x 0.75 = 45 W saved. Without
// load there is nothing to scale, so nothing is saved whatever the clock.
INSTANTIATE_TEST_SUITE_P(Samples, MomentPower,
                         ::testing::Values(MomentCase{"half_load_half_clock", 50, 1000, 2000, 85.0f, 15.0f},
                                           MomentCase{"no_load", 0, 1000, 2000, 70.0f, 0.0f},
                                           MomentCase{"full_clock", 50, 2000, 2000, 100.0f, 0.0f},
                                           MomentCase{"full_load_low_clock", 100, 500, 2000, 85.0f, 45.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// Dividing 1000 by 0 would give infinity, but the sample has to be NaN. It marks the moment as not
// measured, and BookSamplePair books no pair that contains such a sample.
TEST(MomentPower, no_maximum_clock_gives_a_sample_that_is_no_number) {
  PowerCalSettings figures;
  figures.CPUMaxPower = 100.0f;
  const PowerSample sample = PowerAtMoment(figures, 50, 1000, 0);
  EXPECT_TRUE(std::isnan(sample.consumed));
  EXPECT_TRUE(std::isnan(sample.saved));
}

// ---------------------------------------------------------------------------
// The machine's answers

class PowerModelSources : public testing_support::MachineTest {
 protected:
  // The hooks outlive a test, so they are reset here; otherwise a later test that expects the
  // queries would get the lambdas of an earlier one.
  ~PowerModelSources() override { ResetPowerModelHooks(); }
};

TEST_F(PowerModelSources, the_processor_load_comes_from_the_management_query) {
  // The query answers with text, which the reader has to turn into a number.
  wmi.Set(kProcessorLoadQuery, {testing_support::Rec({{u"Name", testing_support::Text(u"_Total")},
                                                      {u"PercentProcessorTime", testing_support::Text(u"37")}})});
  EXPECT_EQ(ReadProcessorLoad(), 37);
}

// The test sets no answer for the load query. The resulting 0 is an ordinary value, so a sample
// taken with it counts just monitor and idle power and saves nothing.
TEST_F(PowerModelSources, a_load_that_cannot_be_read_counts_zero) { EXPECT_EQ(ReadProcessorLoad(), 0); }

TEST_F(PowerModelSources, without_hooks_the_load_and_the_clock_come_from_the_management_queries) {
  wmi.Set(kProcessorLoadQuery, {testing_support::Rec({{u"PercentProcessorTime", testing_support::Text(u"50")}})});
  PowerCalSettings figures;
  figures.MonitorONPower = 30.0f;
  figures.CPUIdlePower = 40.0f;
  figures.CPUMaxPower = 100.0f;
  // The load is 50 %, so 30 of the 60 W span are in play: two thirds of them are drawn, 70 + 20 =
  // 90 W, and one third, 10 W, is saved.
  const PowerSample sample = MeasurePowerNow(figures);  // 2400 of 3600 MHz
  EXPECT_FLOAT_EQ(sample.consumed, 90.0f);
  EXPECT_FLOAT_EQ(sample.saved, 10.0f);
}

TEST_F(PowerModelSources, measuring_uses_the_hooks_for_load_and_clock) {
  ThePowerModelHooks().ProcessorLoad = [] { return 50; };
  ThePowerModelHooks().ClockSpeed = [](int& maximum, int& current) {
    maximum = 2000;
    current = 1000;
  };
  PowerCalSettings figures;
  figures.MonitorONPower = 30.0f;
  figures.CPUIdlePower = 40.0f;
  figures.CPUMaxPower = 100.0f;
  // The hooks give 50 % load at half clock, so half of the 30 W in play is drawn and half saved.
  const PowerSample sample = MeasurePowerNow(figures);
  EXPECT_FLOAT_EQ(sample.consumed, 85.0f);
  EXPECT_FLOAT_EQ(sample.saved, 15.0f);
}

TEST_F(PowerModelSources, the_battery_is_what_the_machine_reports) {
  platform::OsIdentity identity;
  identity.power.SystemBatteriesPresent = 1;
  // A failed write would leave the old answer in place and make the next check meaningless, hence
  // the assertion. The second write flips the answer, so the battery state must be read afresh on
  // each call.
  ASSERT_TRUE(platform::WriteOsIdentity(identity));
  EXPECT_TRUE(SystemBatteryPresent());
  identity.power.SystemBatteriesPresent = 0;
  ASSERT_TRUE(platform::WriteOsIdentity(identity));
  EXPECT_FALSE(SystemBatteryPresent());
}

}  // namespace
