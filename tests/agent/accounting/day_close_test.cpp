/*
 * Closes finished days through GettingEstimatedPowerInformation and checks what that leaves in the
 * day file, the saving file, the shared counters and the persisted totals. A fixture test puts the
 * ones it needs in place, makes the call on a substituted clock that starts at 08:00 on 2 March
 * 2026, and reads them back. The agent's state is shared by the whole process, so the fixture
 * resets it before and after each test. The tests without the fixture call DayCloseDue,
 * ClosingLines and AddClosedDay directly, for the date rule, the text and the arithmetic of a
 * close.
 */
#include "agent/accounting/day_close.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "agent/accounting/power_model.h"
#include "agent/app/agent_reset.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/core_state.h"
#include "agent/base/day_files.h"
#include "agent/base/power_state.h"
#include "support/fake_clock.h"
#include "support/stepping_clock.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using namespace zlv;
using testing_support::CapturingLog;
using testing_support::MakeTime;

// The digits in the name are month, day, year: 1 March 2026, the day before the fixture's clock.
constexpr char kClosingDayFile[] = "dat/ZLVEvents03012026.txt";
constexpr char kSavingFile[] = "conf/ZLVSaving.txt";

// A day with two hours of the agent's states: an hour of dim (saving nothing
// on an LCD: dimmed and left on draw the same) and an hour of monitor off
// (70 W left on, 41 W off: 0.029 kWh saved).
const std::string kClosingDay =
    "\r\nQAgtme # 2026/03/01 08:00:00\r\nDstime # 2026/03/01 10:00:00\r\nDetime # 2026/03/01 11:00:00"
    "\r\nMstime # 2026/03/01 12:00:00\r\nMetime # 2026/03/01 13:00:00";
constexpr double kClosingDaySaved = 0.029;

// The saving of the closing day rests on these numbers: idle processor and lit monitor draw 40 +
// 30 = 70 W, with the monitor off 40 + 1 = 41 W. A change to any of the three needs a new
// kClosingDaySaved.
PowerCalSettings DesktopFigures() {
  PowerCalSettings f;
  f.ManualSetFlag = u"No";
  f.MonitorType = u"LCD";
  f.System_Type = u"Branded";
  f.CPUMaxPower = 100.0f;
  f.CPUIdlePower = 40.0f;
  f.CPUStandbyPower = 4.0f;
  f.CPUOffPower = 2.0f;
  f.MonitorONPower = 30.0f;
  f.MonitorOFFPower = 1.0f;
  return f;
}

// DayDate is written day, month, year, the reverse of MakeTime. A lastClosed left out is a zero
// date: no day closed yet. The lifetime figures start above zero so that a test can tell adding
// from overwriting.
PersistedTotals Totals(DayDate current, DayDate lastClosed = {}) {
  PersistedTotals t;
  t.CurrentDay = current;
  t.LastClosedDay = lastClosed;
  t.LifetimeSaved = 10.0f;
  t.LifetimeConsumed = 100.0f;
  return t;
}

void SetCounters(float consumed, float saved) {
  TheEnergyState().Counters.Update([&](EnergyCounters& c) {
    c.DayConsumed = consumed;
    c.DaySaved = saved;
  });
}

// The close runs on the agent's clock; the clock is chosen per test (a
// stepping clock where the retry wait may pass at once).
template <class ClockType>
class DayCloseTest : public ::testing::Test {
 protected:
  // The clock gets its time and is installed before the reset, so the reset already runs on the
  // test's time. The battery answer and the figures come after it, so the reset cannot undo them.
  DayCloseTest() {
    SetClockTime(MakeTime(2026, 3, 2, 8, 0, 0));
    SetAgentClock(&clock_);
    ResetAll();
    ThePowerModelHooks().SystemBatteryPresent = [] { return false; };
    LivePowerCalSettings().Replace(DesktopFigures());
  }
  // The clock must be taken back here: clock_ is destroyed right after this body, and the agent
  // would otherwise keep a pointer to a dead object.
  ~DayCloseTest() override {
    ResetAll();
    SetAgentClock(nullptr);
  }
  static void ResetAll() { ResetAgentState(); }
  void SetClockTime(const platform::LocalTime& t) {
    // The stepping clock holds its settable clock in the member fake. The choice is made at
    // compile time because the branch for the other clock type would not compile.
    if constexpr (std::is_same_v<ClockType, testing_support::SteppingClock>) {
      clock_.fake.SetLocalTime(t);
    } else {
      clock_.SetLocalTime(t);
    }
  }

  testing_support::TestMachine machine_;
  ClockType clock_;
};

using DayClose = DayCloseTest<testing_support::SteppingClock>;

TEST_F(DayClose, a_finished_day_gets_its_energy_lines_and_is_added_to_the_lifetime_totals) {
  CapturingLog log;
  machine_.WriteInstallFile(kClosingDayFile, kClosingDay);
  machine_.WriteInstallFile(kSavingFile, "1.500000\r\n0.250000");
  SetCounters(0.5f, 0.125f);
  // The stored current day lies before the clock's day, and this is what makes it due for closing.
  SetPersistedTotals(Totals({1, 3, 2026}));

  // The argument is the save flag. A due day is closed even with 0; the flag matters when no day
  // is due.
  GettingEstimatedPowerInformation(0);

  // Saving file and counters are summed: 1.5 + 0.5 = 2.000 consumed and 0.25 + 0.125 = 0.375
  // saved. The 0.029 kWh saved by the power states is not in Pwrsav; it goes into the lifetime
  // totals only.
  EXPECT_EQ(machine_.ReadInstallFile(kClosingDayFile), kClosingDay + "\r\nPwrcon # 2.000\r\nPwrsav # 0.375");
  // The file and the counters are now booked to the closed day. Left in place, they would be
  // counted again for the new one.
  EXPECT_FALSE(machine_.InstallFileExists(kSavingFile));
  const EnergyCounters counters = TheEnergyState().Counters.Get();
  EXPECT_EQ(counters.DayConsumed, 0.0f);
  EXPECT_EQ(counters.DaySaved, 0.0f);

  const PersistedTotals totals = CurrentPersistedTotals();
  EXPECT_EQ(totals.LastClosedDay, (DayDate{1, 3, 2026}));
  EXPECT_EQ(totals.CurrentDay, (DayDate{2, 3, 2026}));
  // saved: (day saved + states' saving) + lifetime; consumed: (day saved +
  // (off-period energy 0 + day consumed)) - states' saving + lifetime.
  EXPECT_NEAR(totals.LifetimeSaved, (0.375 + kClosingDaySaved) + 10.0, 1e-4);
  // In numbers: 0.375 + 2.0 - 0.029 + 100 = 102.346 consumed, beside 0.375 + 0.029 + 10 = 10.404
  // saved.
  EXPECT_NEAR(totals.LifetimeConsumed, ((0.375 + (0.0 + 2.0)) - kClosingDaySaved) + 100.0, 1e-4);
  EXPECT_EQ(TheEnergyState().SavingsReportDue.load(), 1);
  EXPECT_TRUE(log.Has("InfoS:LPU 2026/03/01", kLogInfo));

  // The totals are in their store: a restart finds them.
  ResetAgentIdentity();
  LoadAgentState();
  EXPECT_EQ(CurrentPersistedTotals(), totals);
}

TEST_F(DayClose, a_closed_day_is_not_closed_again) {
  machine_.WriteInstallFile(kClosingDayFile, kClosingDay);
  SetPersistedTotals(Totals({1, 3, 2026}));
  GettingEstimatedPowerInformation(0);
  const std::string closed = machine_.ReadInstallFile(kClosingDayFile);
  const PersistedTotals after = CurrentPersistedTotals();

  // With the clock a day further on and 1 March current again, only LastClosedDay, carried over in
  // the copy, still prevents a second close. A second one would append the energy lines twice and
  // add the saving twice.
  clock_.fake.SetLocalTime(MakeTime(2026, 3, 3, 8, 0, 0));
  PersistedTotals again = after;
  again.CurrentDay = {1, 3, 2026};  // as if the day had been stored as current once more
  SetPersistedTotals(again);
  GettingEstimatedPowerInformation(0);
  EXPECT_EQ(machine_.ReadInstallFile(kClosingDayFile), closed);
  EXPECT_EQ(CurrentPersistedTotals().LifetimeSaved, after.LifetimeSaved);
}

struct NoCloseCase {
  const char* name;
  DayDate current;
  DayDate lastClosed;
};

// DayClose is already a gtest fixture, so the parameter comes in through WithParamInterface, which
// adds no second Test base.
class NoClose : public DayClose, public ::testing::WithParamInterface<NoCloseCase> {};

TEST_P(NoClose, no_day_is_closed_and_without_the_save_flag_nothing_changes) {
  const NoCloseCase& c = GetParam();
  machine_.WriteInstallFile(kClosingDayFile, kClosingDay);
  // File and counters hold energy on purpose, so that an unwanted save or close would show.
  machine_.WriteInstallFile(kSavingFile, "1.500000\r\n0.250000");
  SetCounters(0.5f, 0.125f);
  const PersistedTotals before = Totals(c.current, c.lastClosed);
  SetPersistedTotals(before);

  GettingEstimatedPowerInformation(0);

  EXPECT_EQ(machine_.ReadInstallFile(kClosingDayFile), kClosingDay);
  EXPECT_EQ(machine_.ReadInstallFile(kSavingFile), "1.500000\r\n0.250000");
  EXPECT_EQ(CurrentPersistedTotals(), before);
  EXPECT_EQ(TheEnergyState().Counters.Get().DayConsumed, 0.5f);
  EXPECT_EQ(TheEnergyState().SavingsReportDue.load(), 0);
  // No totals file exists, so neither SetPersistedTotals nor the call has written one.
  EXPECT_FALSE(machine_.InstallFileExists("conf/PersistedTotals.xml"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoClose,
    ::testing::Values(NoCloseCase{"first_start_ever", {0, 0, 0}, {}},
                      NoCloseCase{"still_today", {2, 3, 2026}, {}},
                      NoCloseCase{"date_set_back", {5, 3, 2026}, {}},
                      NoCloseCase{"already_closed", {1, 3, 2026}, {1, 3, 2026}}),
    [](const auto& info) { return std::string(info.param.name); });

// Three conditions must hold: the stored day is a real date, it lies before today, and it lies
// after the last closed day. One second past midnight is enough for yesterday to be over.
TEST(DayCloseDue, a_day_is_due_once_it_is_over_and_after_the_last_closed_one) {
  const platform::LocalTime today = MakeTime(2026, 3, 2, 0, 0, 1);
  EXPECT_TRUE(DayCloseDue(Totals({1, 3, 2026}), today));
  // Dates must compare by year first: 31 December 2025 is before 2 March 2026 although its day and
  // month are larger.
  EXPECT_TRUE(DayCloseDue(Totals({31, 12, 2025}, {30, 12, 2025}), today));
  EXPECT_TRUE(DayCloseDue(Totals({1, 3, 2026}, {0, 0, 0}), today));
  // A day of 0 is no date, even with a valid month and year.
  EXPECT_FALSE(DayCloseDue(Totals({0, 3, 2026}), today));
  EXPECT_FALSE(DayCloseDue(Totals({2, 3, 2026}), today));
  EXPECT_FALSE(DayCloseDue(Totals({3, 3, 2026}), today));
  EXPECT_FALSE(DayCloseDue(Totals({1, 3, 2026}, {1, 3, 2026}), today));
  EXPECT_FALSE(DayCloseDue(Totals({1, 3, 2026}, {2, 3, 2026}), today));
}

TEST_F(DayClose, the_save_adds_the_counters_to_the_file_and_stores_today) {
  machine_.WriteInstallFile(kSavingFile, "1.500000\r\n0.250000");
  SetCounters(0.5f, 0.125f);
  SetPersistedTotals(Totals({2, 3, 2026}));

  GettingEstimatedPowerInformation(1);

  EXPECT_EQ(machine_.ReadInstallFile(kSavingFile), "2.000000\r\n0.375000");
  // The amounts now stand in the file, so the counters start again from zero; keeping them would
  // add the same energy at the next save.
  EXPECT_EQ(TheEnergyState().Counters.Get().DayConsumed, 0.0f);
  EXPECT_EQ(TheEnergyState().Counters.Get().DaySaved, 0.0f);
  EXPECT_TRUE(machine_.InstallFileExists("conf/PersistedTotals.xml"));
}

// No totals are set here, so the current day is still empty when the save fills it in. Without a
// saving file the counters are written as they are.
TEST_F(DayClose, the_first_save_ever_stores_today_as_the_current_day) {
  SetCounters(0.5f, 0.125f);
  GettingEstimatedPowerInformation(1);
  EXPECT_EQ(CurrentPersistedTotals().CurrentDay, (DayDate{2, 3, 2026}));
  EXPECT_EQ(machine_.ReadInstallFile(kSavingFile), "0.500000\r\n0.125000");
}

// A directory with the file's name makes the write fail. The counters may be cleared only after a
// successful write, or their energy would be lost. The loop checks that no temporary file stays
// behind either.
TEST_F(DayClose, a_save_that_cannot_write_the_file_keeps_the_counters) {
  SetCounters(0.5f, 0.125f);
  std::filesystem::create_directories(machine_.install() / kSavingFile);  // in the way of the file
  GettingEstimatedPowerInformation(1);
  EXPECT_EQ(TheEnergyState().Counters.Get().DayConsumed, 0.5f);
  EXPECT_EQ(TheEnergyState().Counters.Get().DaySaved, 0.125f);
  for (const auto& entry : std::filesystem::directory_iterator(machine_.install() / "conf"))
    EXPECT_EQ(entry.path().filename().string().find("ZLVSaving.txt.tmp"), std::string::npos) << entry.path();
}

// The close takes the counters into the Pwrcon line of 1 March. Saving them again under the flag
// would book the same 0.5 kWh to both days.
TEST_F(DayClose, a_save_flag_with_a_closed_day_does_not_save_the_counters_of_the_new_day_as_well) {
  machine_.WriteInstallFile(kClosingDayFile, kClosingDay);
  SetPersistedTotals(Totals({1, 3, 2026}));
  SetCounters(0.5f, 0.125f);
  GettingEstimatedPowerInformation(1);
  EXPECT_FALSE(machine_.InstallFileExists(kSavingFile));
  EXPECT_NE(machine_.ReadInstallFile(kClosingDayFile).find("Pwrcon # 0.500"), std::string::npos);
}

TEST_F(DayClose, a_missing_day_file_leaves_the_day_open_with_its_energy_and_is_tried_again) {
  CapturingLog log;
  machine_.WriteInstallFile(kSavingFile, "1.500000\r\n0.250000");
  SetCounters(0.5f, 0.125f);
  const PersistedTotals before = Totals({1, 3, 2026});
  SetPersistedTotals(before);

  GettingEstimatedPowerInformation(1);

  EXPECT_TRUE(log.Has("ErrorN0:R08\tCode:2"));
  // One wait of 30 s, recorded by the stepping clock, lies between the first try and the last.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::milliseconds>{30s}));
  EXPECT_EQ(CurrentPersistedTotals(), before) << "the day stays current and open";
  EXPECT_EQ(machine_.ReadInstallFile(kSavingFile), "1.500000\r\n0.250000") << "nothing is booked to today";
  EXPECT_EQ(TheEnergyState().Counters.Get().DayConsumed, 0.5f);
  // The report falls due even though the close failed.
  EXPECT_EQ(TheEnergyState().SavingsReportDue.load(), 1);

  // The file is back: the next call closes the day with all its energy.
  TheEnergyState().SavingsReportDue = 0;
  machine_.WriteInstallFile(kClosingDayFile, kClosingDay);
  GettingEstimatedPowerInformation(1);
  // Nothing was lost by the failed call: the sums are the same as if the file had been there at
  // once.
  EXPECT_EQ(machine_.ReadInstallFile(kClosingDayFile), kClosingDay + "\r\nPwrcon # 2.000\r\nPwrsav # 0.375");
  EXPECT_EQ(CurrentPersistedTotals().LastClosedDay, (DayDate{1, 3, 2026}));
  EXPECT_EQ(TheEnergyState().SavingsReportDue.load(), 1);
}

using DayCloseWait = DayCloseTest<testing_support::FakeClock>;

TEST_F(DayCloseWait, a_day_file_that_appears_during_the_wait_is_closed_on_the_second_try) {
  SetPersistedTotals(Totals({1, 3, 2026}));
  std::thread close([] { GettingEstimatedPowerInformation(0); });
  // Waiting until the other thread sleeps on the clock proves that the first try has already
  // missed the file. Writing it earlier could let the first try succeed and leave the retry
  // untested.
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  machine_.WriteInstallFile(kClosingDayFile, kClosingDay);
  clock_.Advance(30s);
  close.join();
  EXPECT_EQ(CurrentPersistedTotals().LastClosedDay, (DayDate{1, 3, 2026}));
  EXPECT_NE(machine_.ReadInstallFile(kClosingDayFile).find("\r\nPwrsav # 0.000"), std::string::npos);
}

TEST(ClosingLines, the_energy_lines_carry_three_decimals) {
  // Lines start with a bare line feed; the day file shows CR LF, so the conversion happens on
  // writing. The float nearest to 0.0005 lies slightly above it and therefore rounds up to 0.001.
  EXPECT_EQ(ClosingLines({1.23456f, 0.0005f}), "\nPwrcon # 1.235\nPwrsav # 0.001");
  EXPECT_EQ(ClosingLines({0.0f, 12.0f}), "\nPwrcon # 0.000\nPwrsav # 12.000");
}

TEST(LifetimeTotals, a_closed_day_adds_its_saving_and_its_consumption_with_the_energy_of_its_off_periods) {
  DaySavings savings;
  savings.SavedKWh = 0.5f;
  savings.OffBaselineKWh = 0.25f;
  PersistedTotals totals;
  totals.LifetimeSaved = 10.0f;
  totals.LifetimeConsumed = 100.0f;
  const PersistedTotals after = AddClosedDay(totals, {2.0f, 0.125f}, savings);
  // The day's own saving and that of the power states both count: 10 + 0.125 + 0.5.
  EXPECT_FLOAT_EQ(after.LifetimeSaved, 10.625f);
  EXPECT_FLOAT_EQ(after.LifetimeConsumed, 101.875f);  // 0.125 + 0.25 + 2.0 - 0.5 + 100
}

// The old total and the day's contribution are each held at zero or above before they are added.
// In the first row the day comes to 0.25 - 0.75 = -0.5, which counts as 0 and leaves 5.0, not 4.5.
// In the third, the old -2.5 counts as 0, so 1.0 kWh gives 1.0, not -1.5.
TEST(LifetimeTotals, never_go_below_zero) {
  struct Case {
    const char* name;
    float consumedBefore, savedBefore;
    DayEnergy day;
    float savedKwh, offBaselineKwh;
    float consumedAfter, savedAfter;
  };
  const std::vector<Case> cases = {
      // No frequency scaling: the processor energy is 0 and the savings of
      // the power states exceed the off periods' energy.
      {"savings above a day without processor energy", 5.0f, 3.0f, {0.0f, 0.0f}, 0.75f, 0.25f, 5.0f, 3.75f},
      {"from zero", 0.0f, 0.0f, {0.0f, 0.0f}, 0.75f, 0.25f, 0.0f, 0.75f},
      {"a total kept below zero by an earlier run", -2.5f, -1.0f, {1.0f, 0.0f}, 0.0f, 0.0f, 1.0f, 0.0f},
      {"a negative saving", 4.0f, 2.0f, {1.0f, 0.0f}, -0.5f, 0.0f, 5.5f, 2.0f},
  };
  // The last row shows that a negative saving still raises consumption, 4 + 1 + 0.5 = 5.5, while
  // the saved total stays at 2.0.
  for (const Case& c : cases) {
    DaySavings savings;
    savings.SavedKWh = c.savedKwh;
    savings.OffBaselineKWh = c.offBaselineKwh;
    PersistedTotals totals;
    totals.LifetimeConsumed = c.consumedBefore;
    totals.LifetimeSaved = c.savedBefore;
    const PersistedTotals after = AddClosedDay(totals, c.day, savings);
    EXPECT_FLOAT_EQ(after.LifetimeConsumed, c.consumedAfter) << c.name;
    EXPECT_FLOAT_EQ(after.LifetimeSaved, c.savedAfter) << c.name;
  }
}

}  // namespace
