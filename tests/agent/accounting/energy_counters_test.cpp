#include "agent/accounting/energy_counters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "agent/accounting/power_model.h"
#include "support/test_env.h"
#include "agent/app/agent_reset.h"

namespace {

using namespace zlv;
using testing_support::TestMachine;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A machine's power figures: a monitor of 30 W, a processor of 40 W idle and
// 100 W at full load.
PowerCalSettings SampleFigures() {
  PowerCalSettings figures;
  figures.MonitorONPower = 30.0f;
  figures.CPUIdlePower = 40.0f;
  figures.CPUMaxPower = 100.0f;
  return figures;
}

// ---------------------------------------------------------------------------
// Sample pairs

struct PairCase {
  const char* name;
  std::array<float, 4> samples;
  bool booked;
  // The day's counters after the booking, from 1 kWh consumed and 0.5 kWh
  // saved: each pair's mean in watts over 0.1667 h.
  double consumed = 1.0;
  double saved = 0.5;
};

class SamplePair : public ::testing::TestWithParam<PairCase> {};

TEST_P(SamplePair, a_pair_counts_ten_minutes_only_when_both_amounts_are_numbers_above_zero) {
  const PairCase& c = GetParam();
  EnergyCounters counters;
  counters.DayConsumed = 1.0f;
  counters.DaySaved = 0.5f;
  counters.Samples = c.samples;
  EXPECT_EQ(BookSamplePair(counters), c.booked);
  EXPECT_NEAR(counters.DayConsumed, c.consumed, 1e-6);
  EXPECT_NEAR(counters.DaySaved, c.saved, 1e-6);
  for (float s : counters.Samples) EXPECT_EQ(s, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SamplePair,
    ::testing::Values(PairCase{"both_above_zero", {85.0f, 95.0f, 15.0f, 5.0f}, true, 1.015003, 0.501667},
                      PairCase{"nothing_saved_at_full_clock", {100.0f, 100.0f, 0.0f, 0.0f}, false},
                      PairCase{"unreadable_clock", {kNaN, 95.0f, kNaN, 5.0f}, false},
                      PairCase{"infinite_sample", {kInf, 95.0f, 15.0f, 5.0f}, false},
                      PairCase{"infinite_saving", {85.0f, 95.0f, kInf, 5.0f}, false},
                      PairCase{"negative_saving", {85.0f, 95.0f, -15.0f, 5.0f}, false},
                      PairCase{"one_sample_saved", {85.0f, 95.0f, 15.0f, 0.0f}, true, 1.015003, 0.50125},
                      PairCase{"one_sample_of_two", {0.0f, 100.0f, 0.0f, 20.0f}, true, 1.008335, 0.501667},
                      PairCase{"nothing_consumed", {0.0f, 0.0f, 15.0f, 5.0f}, false},
                      PairCase{"negative_consumed_mean", {-100.0f, 20.0f, 10.0f, 10.0f}, false},
                      // A negative sample beside a larger one still gives a mean above 0.
                      PairCase{"negative_sample_positive_mean", {-10.0f, 90.0f, -5.0f, 25.0f}, true, 1.006668, 0.501667},
                      PairCase{"one_unreadable_sample", {kNaN, 90.0f, 15.0f, 5.0f}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PendingSamples, each_countable_sample_counts_five_minutes_at_a_shutdown) {
  EnergyCounters counters;
  counters.DayConsumed = 1.0f;
  counters.Samples = {85.0f, kNaN, 15.0f, -3.0f};
  BookPendingSamples(counters);
  // Five minutes are 0.0834 h: 85 W and 15 W count, the others do not.
  EXPECT_NEAR(counters.DayConsumed, 1.007089, 1e-6);
  EXPECT_NEAR(counters.DaySaved, 0.001251, 1e-6);
  for (float s : counters.Samples) EXPECT_EQ(s, 0.0f);
}

// ---------------------------------------------------------------------------
// ZLVSaving.txt

struct SavingTextCase {
  const char* name;
  std::string text;
  float consumed;
  float saved;
};

class SavingText : public ::testing::TestWithParam<SavingTextCase> {};

TEST_P(SavingText, the_first_two_lines_are_read_as_numbers_and_anything_else_counts_zero) {
  const SavingTextCase& c = GetParam();
  const DayEnergy energy = ParseSavingText(c.text);
  EXPECT_FLOAT_EQ(energy.consumed, c.consumed);
  EXPECT_FLOAT_EQ(energy.saved, c.saved);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SavingText,
    ::testing::Values(SavingTextCase{"as_written", "1.500000\r\n0.250000", 1.5f, 0.25f},
                      SavingTextCase{"line_feeds", "1.5\n0.25\n", 1.5f, 0.25f},
                      SavingTextCase{"no_number", "abc\n0.25", 0.0f, 0.25f},
                      SavingTextCase{"one_line", "1.5", 1.5f, 0.0f}, SavingTextCase{"empty", "", 0.0f, 0.0f},
                      SavingTextCase{"not_finite", "nan\ninf", 0.0f, 0.0f},
                      SavingTextCase{"beyond_a_float", "1e300\n2", 0.0f, 2.0f},
                      // A line of more than 59 bytes is read in two pieces: the
                      // second piece takes the place of the second line.
                      SavingTextCase{"long_first_line", "1.5" + std::string(60, ' ') + "\n0.25", 1.5f, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

class SavingFile : public ::testing::Test {
 protected:
  SavingFile() { ResetAgentState(); }
  ~SavingFile() override { ResetAgentState(); }
  TestMachine machine_;
};

TEST_F(SavingFile, the_file_is_written_as_on_windows_and_read_back) {
  ASSERT_TRUE(WriteSavingFile({2.0f, 0.375f}));
  EXPECT_EQ(machine_.ReadInstallFile("conf/ZLVSaving.txt"), "2.000000\r\n0.375000");
  const DayEnergy back = ReadSavingFile();
  EXPECT_FLOAT_EQ(back.consumed, 2.0f);
  EXPECT_FLOAT_EQ(back.saved, 0.375f);
}

TEST_F(SavingFile, no_file_adds_nothing) {
  EnergyCounters counters;
  counters.DayConsumed = 0.5f;
  GettingPowerdetailsFromFile(counters);
  EXPECT_FLOAT_EQ(counters.DayConsumed, 0.5f);
  EXPECT_FLOAT_EQ(counters.DaySaved, 0.0f);
}

TEST_F(SavingFile, the_file_values_are_added_to_the_given_counters) {
  machine_.WriteInstallFile("conf/ZLVSaving.txt", "1.5\n0.25");
  EnergyCounters counters;
  counters.DayConsumed = 0.5f;
  counters.DaySaved = 0.125f;
  GettingPowerdetailsFromFile(counters);
  EXPECT_FLOAT_EQ(counters.DayConsumed, 2.0f);
  EXPECT_FLOAT_EQ(counters.DaySaved, 0.375f);
}

TEST_F(SavingFile, todays_energy_is_counters_plus_file_and_changes_neither) {
  machine_.WriteInstallFile("conf/ZLVSaving.txt", "1.500000\r\n0.250000");
  TheEnergyState().Counters.Update([](EnergyCounters& c) {
    c.DayConsumed = 0.5f;
    c.DaySaved = 0.125f;
  });
  const DayEnergy today = TodaysProcessorEnergy();
  EXPECT_FLOAT_EQ(today.consumed, 2.0f);
  EXPECT_FLOAT_EQ(today.saved, 0.375f);
  const EnergyCounters shared = TheEnergyState().Counters.Get();
  EXPECT_FLOAT_EQ(shared.DayConsumed, 0.5f);
  EXPECT_FLOAT_EQ(shared.DaySaved, 0.125f);
  EXPECT_EQ(machine_.ReadInstallFile("conf/ZLVSaving.txt"), "1.500000\r\n0.250000");
}

// ---------------------------------------------------------------------------
// The sampling cycle

TEST_F(SavingFile, the_cycle_alternates_its_index_and_books_each_pair_on_the_second_sample) {
  int load = 50;
  ThePowerModelHooks().ProcessorLoad = [&] { return load; };
  ThePowerModelHooks().ClockSpeed = [](int& maximum, int& current) {
    maximum = 2000;
    current = 1000;
  };
  LivePowerCalSettings().Replace(SampleFigures());

  RunEnergySampling();
  EnergyCounters c = TheEnergyState().Counters.Get();
  EXPECT_EQ(c.Samples, (std::array<float, 4>{85.0f, 0.0f, 15.0f, 0.0f}));
  EXPECT_EQ(c.DayConsumed, 0.0f);
  EXPECT_EQ(TheEnergyState().NextSampleIndex.load(), 1);

  load = 100;  // 70 + 60 x 0.5 = 100 W drawn, 30 W saved
  RunEnergySampling();
  c = TheEnergyState().Counters.Get();
  EXPECT_EQ(c.Samples, (std::array<float, 4>{}));
  EXPECT_NEAR(c.DayConsumed, 0.01541975, 1e-7);  // 92.5 W over 0.1667 h
  EXPECT_NEAR(c.DaySaved, 0.00375075, 1e-7);     // 22.5 W
  EXPECT_EQ(TheEnergyState().NextSampleIndex.load(), 0);

  load = 0;  // nothing saved: the next pair books nothing
  RunEnergySampling();
  RunEnergySampling();
  EXPECT_NEAR(TheEnergyState().Counters.Get().DayConsumed, 0.01541975, 1e-7);
}

// What the machine reads at one sample: the processor load and the clock
// speeds; a clock that cannot be read leaves both speeds 0.
struct Reading {
  int load;
  int maximumMhz;
  int currentMhz;
};

struct MeasuredPairCase {
  const char* name;
  Reading first;
  Reading second;
  // The day's counters after the pair, from 0.
  double consumed = 0.0;
  double saved = 0.0;
};

constexpr Reading kUnreadableClock{50, 0, 0};

class MeasuredPair : public ::testing::TestWithParam<MeasuredPairCase> {
 protected:
  MeasuredPair() { ResetAgentState(); }
  ~MeasuredPair() override { ResetAgentState(); }
  TestMachine machine_;
};

// Monitor 30 W, idle 40 W, maximum 100 W: at 50 % load and half the maximum
// clock 85 W drawn and 15 W saved; at the maximum clock 100 W and nothing
// saved; at 0 % load 70 W and nothing saved whatever the clock.
TEST_P(MeasuredPair, a_measured_pair_books_both_amounts_only_when_it_drew_and_saved) {
  const MeasuredPairCase& c = GetParam();
  Reading now = c.first;
  ThePowerModelHooks().ProcessorLoad = [&] { return now.load; };
  ThePowerModelHooks().ClockSpeed = [&](int& maximum, int& current) {
    if (now.maximumMhz == 0) return;  // not read: both stay as they were
    maximum = now.maximumMhz;
    current = now.currentMhz;
  };
  LivePowerCalSettings().Replace(SampleFigures());

  RunEnergySampling();
  now = c.second;
  RunEnergySampling();
  const EnergyCounters counters = TheEnergyState().Counters.Get();
  EXPECT_NEAR(counters.DayConsumed, c.consumed, 1e-8);
  EXPECT_NEAR(counters.DaySaved, c.saved, 1e-8);
  EXPECT_EQ(counters.Samples, (std::array<float, 4>{}));
}

INSTANTIATE_TEST_SUITE_P(
    Readings, MeasuredPair,
    ::testing::Values(
        // 85 W and 15 W over 0.1667 h.
        MeasuredPairCase{"both_above_zero", {50, 2000, 1000}, {50, 2000, 1000}, 0.01416950, 0.00250050},
        MeasuredPairCase{"saved_nothing_at_the_maximum_clock", {50, 2000, 2000}, {50, 2000, 2000}},
        MeasuredPairCase{"load_zero", {0, 2000, 1000}, {0, 2000, 1000}},
        MeasuredPairCase{"unreadable_clock", kUnreadableClock, kUnreadableClock},
        // One sample unmeasured makes the pair no number: the other books nothing alone.
        MeasuredPairCase{"one_sample_with_an_unreadable_clock", {50, 2000, 1000}, kUnreadableClock},
        // The pair is judged by its means: one sample at the maximum clock
        // beside one below it saved 7.5 W on average (100 W and 85 W drawn).
        MeasuredPairCase{"one_sample_at_the_maximum_clock", {50, 2000, 2000}, {50, 2000, 1000}, 0.01541975,
                         0.00125025}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SavingFile, calculate_power_consumed_writes_the_sample_at_its_index_and_the_saving_two_places_on) {
  ThePowerModelHooks().ProcessorLoad = [] { return 50; };
  ThePowerModelHooks().ClockSpeed = [](int& maximum, int& current) {
    maximum = 2000;
    current = 1000;
  };
  const PowerCalSettings figures = SampleFigures();
  EnergyCounters counters;
  CalculatePowerConsumed(figures, counters, 1);
  EXPECT_EQ(counters.Samples, (std::array<float, 4>{0.0f, 85.0f, 0.0f, 15.0f}));
  CalculatePowerConsumed(figures, counters, 2);
  EXPECT_EQ(counters.Samples, (std::array<float, 4>{0.0f, 85.0f, 0.0f, 15.0f}));
}

TEST_F(SavingFile, a_shutdown_books_the_pending_samples_into_the_shared_counters) {
  TheEnergyState().Counters.Update([](EnergyCounters& c) { c.Samples = {100.0f, 0.0f, 20.0f, 0.0f}; });
  AddPendingSamplesAtShutdown();
  const EnergyCounters c = TheEnergyState().Counters.Get();
  EXPECT_NEAR(c.DayConsumed, 0.00834, 1e-7);  // 100 W over 0.0834 h
  EXPECT_NEAR(c.DaySaved, 0.001668, 1e-7);    // 20 W
}

}  // namespace
