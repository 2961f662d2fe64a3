/*
 * Tries the judging functions of the soak run on short literal texts and numbers, with no service,
 * agent or staged folder. Where a function returns a list of failures, a table gives each input
 * the number of failures it must produce, and a loop compares only that number, so the wording of
 * a failure is not pinned here. Day-file texts pass through SummariseDayFile before CheckDay sees
 * them, so a change in the reading shows up in the judging too. The tests share nothing but
 * constants and can run in any order.
 */
#include "soak/soak_checks.h"

#include <gtest/gtest.h>

#include <numeric>

namespace soak {
namespace {

// The minutes sit on both sides of the boundaries: a spell or session includes its first minute
// and excludes its last. So 10:30 and 10:49 are idle and 10:50 is active again; 17:29 is still
// active and 17:30 is logged off.
TEST(SoakSession, PhasesOfTheScriptedDay) {
  const struct {
    int minute;
    SessionPhase phase;
  } cases[] = {
      {0, SessionPhase::kLoggedOff},           {7 * 60 + 59, SessionPhase::kLoggedOff},
      {8 * 60, SessionPhase::kActive},         {10 * 60 + 29, SessionPhase::kActive},
      {10 * 60 + 30, SessionPhase::kIdle},     {10 * 60 + 49, SessionPhase::kIdle},
      {10 * 60 + 50, SessionPhase::kActive},   {12 * 60 + 24, SessionPhase::kIdle},
      {15 * 60 + 15, SessionPhase::kActive},   {17 * 60 + 29, SessionPhase::kActive},
      {17 * 60 + 30, SessionPhase::kLoggedOff}, {23 * 60 + 59, SessionPhase::kLoggedOff},
  };
  for (const auto& c : cases) EXPECT_EQ(PhaseAt(c.minute), c.phase) << "minute " << c.minute;
  // With power actions the lunch break runs on past the stand-by.
  EXPECT_EQ(PhaseAt(12 * 60 + 30), SessionPhase::kActive);
  // The ordinary lunch spell ends at 12:25, the long one at 12:45, so 12:30 is the minute that
  // tells the two apart.
  EXPECT_EQ(PhaseAt(12 * 60 + 30, true), SessionPhase::kIdle);
  EXPECT_EQ(PhaseAt(kLongLunchEnd, true), SessionPhase::kActive);
  // Only the lunch break stretches: the morning spell must end at 10:50 with the flag set as well.
  EXPECT_EQ(PhaseAt(10 * 60 + 50, true), SessionPhase::kActive);
  // The long break lasts 45 minutes and needs at least 35, the stand-by's 30 plus five to spare.
  EXPECT_GE(kLongLunchEnd - 12 * 60, 30 + 5);
}

// The shipped spells last 20, 25 and 15 minutes, and a changed or added one must last from 13 to
// 29.
TEST(SoakSession, EverySpellReachesMonitorOffAndStopsShortOfStandby) {
  for (const IdleSpell& spell : kIdleSpells) {
    EXPECT_GE(spell.end - spell.begin, 10 + 3) << spell.begin;  // monitor off at 10 minutes, with room
    EXPECT_LT(spell.end - spell.begin, 30) << spell.begin;      // stand-by at 30
    // Strictly inside the session, so that active minutes stand before and after the spell.
    EXPECT_GT(spell.begin, kLogonMinute);
    EXPECT_LT(spell.end, kLogoffMinute);
  }
}

// A closed day as the agent writes it: a leading empty line, "\r\n" line ends,
// no line end after the last line.
constexpr std::string_view kClosedDay =
    "\r\nQAgtme # 2026/12/15 00:21:25"
    "\r\nIstime # 2026/12/15 10:31:02"
    "\r\nDstime # 2026/12/15 10:35:07"
    "\r\nDetime # 2026/12/15 10:40:07"
    "\r\nMstime # 2026/12/15 10:40:07"
    "\r\nMetime # 2026/12/15 10:50:01"
    "\r\nIetime # 2026/12/15 10:50:01"
    "\r\nPwrcon # 12.345"
    "\r\nPwrsav # 0.250";

TEST(SoakDayFile, SummaryCountsTagsAndReadsTheClosingLines) {
  const DaySummary day = SummariseDayFile(kClosedDay);
  EXPECT_EQ(day.pwrconLines, 1);
  EXPECT_EQ(day.pwrsavLines, 1);
  EXPECT_DOUBLE_EQ(day.consumed, 12.345);
  EXPECT_DOUBLE_EQ(day.saved, 0.25);
  EXPECT_EQ(day.tags.at("Dstime"), 1);
  EXPECT_EQ(day.tags.at("Ietime"), 1);
  // The closing lines have counters of their own and must stay out of the tag counts.
  EXPECT_EQ(day.tags.count("Pwrcon"), 0u);
  EXPECT_EQ(SummariseDayFile("").pwrconLines, 0);
}

TEST(SoakDayFile, ChecksOfOneDay) {
  // Both closing lines now occur twice, yet CheckDay is expected to report this as one failure,
  // not one per line.
  const std::string twice = std::string(kClosedDay) + "\r\nPwrcon # 1.000\r\nPwrsav # 0.000";
  // Cuts just before the energy lines, so the phase tags stay complete and only the close is
  // missing.
  const std::string unclosed(kClosedDay.substr(0, kClosedDay.find("\r\nPwrcon")));
  const std::string standby = std::string(kClosedDay) + "\r\nSbtime # 2026/12/15 12:30:00";
  const std::string standbyEnded = standby + "\r\nSetime # 2026/12/15 12:31:00";
  // A second full set of phase tags against one scripted spell. Letters can stand for the times
  // because the summary only counts these tags.
  const std::string twoPhases =
      standbyEnded + "\r\nIstime # a\r\nDstime # b\r\nDetime # c\r\nMstime # d\r\nMetime # e\r\nIetime # f";
  const std::string shutDown = standbyEnded + "\r\nQptime # 2026/12/15 17:50:02";
  const std::string cameUp = standbyEnded + "\r\nQUptme # 2026/12/16 07:00:00";
  std::string noEnd(kClosedDay);
  // Removes the line with its leading line end, so the lines around it stay separate. The literal
  // must match kClosedDay exactly: its size is the length erased, and a tag that is not found
  // makes erase throw.
  noEnd.erase(noEnd.find("\r\nIetime"), std::string_view("\r\nIetime # 2026/12/15 10:50:01").size());
  const struct {
    const char* name;
    std::string text;
    // Filled by position: closed, idleSpells, powerActions, shutdowns, poweredOn. Left-out fields
    // keep their defaults, so reordering DayExpectation would silently change the rows. With three
    // spells expected, the six phase tags, each present once, give the 6 failures.
    DayExpectation expected;
    std::size_t failures;
  } cases[] = {
      {"closed once, one spell", std::string(kClosedDay), {true, 1}, 0},
      {"closed twice", twice, {true, 1}, 1},
      {"never closed", unclosed, {true, 1}, 1},
      {"the open last day", unclosed, {false, 1}, 0},
      {"a close on the open last day", std::string(kClosedDay), {false, 1}, 1},
      {"fewer spells in the file than scripted", std::string(kClosedDay), {true, 3}, 6},
      {"a stand-by nobody scripted", standby, {true, 1}, 1},
      {"an idle phase that never ended", noEnd, {true, 1}, 1},
      {"power actions: a stand-by that ended", standbyEnded, {true, 1, true}, 0},
      {"power actions: phases opened again after the resume", twoPhases, {true, 1, true}, 0},
      {"power actions: no stand-by in the long lunch", std::string(kClosedDay), {true, 1, true}, 1},
      {"power actions: a stand-by that ends the next day", standby, {true, 1, true}, 0},
      {"power actions: the open last day", unclosed, {false, 0, true}, 0},
      {"the weekly shutdown booked", shutDown, {true, 1, true, 1}, 0},
      {"a shutdown nobody scheduled", shutDown, {true, 1, true, 0}, 1},
      {"the scheduled shutdown not booked", standbyEnded, {true, 1, true, 1}, 1},
      {"started again and came up", cameUp, {true, 1, true, 0, true}, 0},
      {"started again, no sign it came up", standbyEnded, {true, 1, true, 0, true}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckDay(SummariseDayFile(c.text), c.expected).size(), c.failures) << c.name;
  }
}

TEST(SoakDayFile, EveryPowerLevelIsClosedByItsOwnEndTag) {
  struct Case {
    const char* name;
    // One text per day, in date order; an open level carries over from one to the next, as in the
    // first row, where Sbtime is closed by the next file's Setime.
    std::vector<std::string> files;
    // Overlapping stand-bys count 2: the start made while another level is open, and one end left
    // without its start. Of two Qetime tags in a day, the opening one is excused and the other
    // counts 1.
    std::size_t failures;
  };
  const std::vector<Case> cases = {
      {"dim, monitor off, stand-by across midnight",
       {"Istime # 1\r\nDstime # 1\r\nDetime # 1\r\nMstime # 1\r\nMetime # 1\r\nSbtime # 1\r\n",
        "Setime # 1\r\nIetime # 1\r\n"},
       0},
      {"a requested stand-by closed by an idle stand-by's end", {"Qstime # 1\r\nSetime # 1\r\n"}, 1},
      {"two stand-bys overlapping", {"Qstime # 1\r\nSbtime # 1\r\nSetime # 1\r\nQetime # 1\r\n"}, 2},
      {"the last level still open at the end of the run", {"Mstime # 1\r\n"}, 0},
      {"an end without a start", {"Hetime # 1\r\n"}, 1},
      // The machine asleep across midnight: the resume ends the stand-by and
      // the idle phase in the new day's file, then marks the day the agent ran into.
      {"a day opened after a stand-by across midnight",
       {"Istime # 1\r\nSbtime # 1\r\nDuratn # 30\r\n",
        "\r\nSetime # 2\r\nDuratn # 30\r\nDuratn # 360\r\nIetime # 2\r\nQetime # 2\r\nIstime # 2\r\n"},
       0},
      {"a day the agent ran into, nothing in effect at midnight", {"QAgtme # 1\r\n", "\r\nQetime # 2\r\n"}, 0},
      {"a Qetime that closes nothing later in the day",
       {"QAgtme # 1\r\n", "\r\nQetime # 2\r\nIstime # 2\r\nIetime # 2\r\nQetime # 2\r\n"},
       1},
      {"a second Qetime among the opening lines", {"QAgtme # 1\r\n", "\r\nQetime # 2\r\nQetime # 2\r\n"}, 1},
      {"a Qetime after the start of a day", {"QAgtme # 1\r\n", "\r\nQUptme # 2\r\nQetime # 2\r\n"}, 1},
      {"a day's mark in the first file's middle", {"QAgtme # 1\r\nIstime # 1\r\nQetime # 1\r\n"}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(soak::CheckPowerLevelPairs(c.files).size(), c.failures) << c.name;
}

TEST(SoakTotals, ReadsThePersistedTotals) {
  const auto totals = ParseTotals(
      "<?xml version=\"1.0\"?><PersistedTotals><LifetimeSaved>1.5</LifetimeSaved>"
      "<LifetimeConsumed>20.25</LifetimeConsumed></PersistedTotals>");
  ASSERT_TRUE(totals);
  EXPECT_DOUBLE_EQ(totals->saved, 1.5);
  EXPECT_DOUBLE_EQ(totals->consumed, 20.25);
  // One element alone gives no totals at all, not a pair with 0 for the missing one.
  EXPECT_FALSE(ParseTotals("<PersistedTotals><LifetimeSaved>1</LifetimeSaved></PersistedTotals>"));
}

TEST(SoakTotals, DayIncrementIsExactlyWhatTheDayBrings) {
  // Pwrcon 0.25, Pwrsav 0.125; the power states saved 0.5 and their off
  // periods would have drawn 0.375 left on: saved +0.625, consumed
  // +(0.125 + 0.375 + 0.25 - 0.5) = +0.25.
  const ClosedDay day{.consumed = 0.25, .saved = 0.125, .statesSaved = 0.5, .offBaseline = 0.375};
  // These figures and the day's are exact in binary, so the first row differs from the expected
  // totals by nothing.
  const Totals before{5.0, 50.0};
  const struct {
    const char* name;
    Totals after;
    // One failure for each total that is off. The rounding row is off by 0.0004 saved and 0.0009
    // consumed and passes; 0.0015 saved is too much. Without the off periods the consumed term
    // would be 0.125 + 0.25 - 0.5 = -0.125, which adds nothing, hence 50.0 in that row.
    std::size_t failures;
  } cases[] = {
      {"what the day brings", {5.625, 50.25}, 0},
      {"within the rounding of the lines", {5.6254, 50.2509}, 0},
      {"the day not added", {5.0, 50.0}, 2},
      {"added twice", {6.25, 50.5}, 2},
      // What the lines alone passed before: the states' saving left out.
      {"the states' saving left out", {5.125, 50.75}, 2},
      {"the processor's energy added once more", {5.625, 50.5}, 1},
      {"the off periods left out", {5.625, 50.0}, 1},
      {"saved beyond the rounding", {5.6265, 50.25}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckDayIncrement(before, c.after, day).size(), c.failures) << c.name;
}

TEST(SoakTotals, ADayTermBelowZeroAddsNothing) {
  struct Case {
    const char* name;
    Totals before;
    ClosedDay day;
    Totals after;
  };
  // Fields not named are 0. First row: consumed 0.1 - 0.4191 is below 0, so 2.0 stays. Second:
  // saved -0.25 adds nothing, while consumed grows by 0.5 + 0.25. Third: both totals restart from
  // 0 and gain 0.25 and 0.25 + 0.5.
  const Case cases[] = {
      // The power states saved more than the day's energy and off periods:
      // a day of a host whose clock does not scale, whose sample pairs save
      // nothing and so book no energy.
      {"consumed term below zero", {1.0, 2.0}, {.statesSaved = 0.4191, .offBaseline = 0.1}, {1.4191, 2.0}},
      {"saved term below zero", {1.0, 2.0}, {.consumed = 0.5, .statesSaved = -0.25}, {1.0, 2.75}},
      {"a total below zero starts from zero", {-3.0, -1.0}, {.consumed = 0.5, .saved = 0.25}, {0.25, 0.75}},
  };
  for (const Case& c : cases) {
    const Totals after = TotalsAfterClose(c.before, c.day);
    // Far tighter than the rounding CheckDayIncrement allows, so the formula itself is pinned
    // before the tolerant check gets the same totals.
    EXPECT_NEAR(after.saved, c.after.saved, 1e-9) << c.name;
    EXPECT_NEAR(after.consumed, c.after.consumed, 1e-9) << c.name;
    EXPECT_TRUE(CheckDayIncrement(c.before, c.after, c.day).empty()) << c.name;
  }
}

TEST(SoakProcess, ParsesProcStatus) {
  // VmPeak comes first with another kB figure, so the value has to be found by its field name,
  // past tabs and padding.
  const auto figures = ParseStatus("Name:\tZelvaneAgentSe.\nVmPeak:\t  99999 kB\nVmRSS:\t   10208 kB\nThreads:\t5\n");
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->rssKb, 10208);
  EXPECT_EQ(figures->threads, 5);
  // An ended process that has not been reaped still has a status text, but without VmRSS; it must
  // give no figures instead of an RSS of 0.
  EXPECT_FALSE(ParseStatus("Name:\tgone\nThreads:\t1\n"));
}

TEST(SoakProcess, GrowthChecks) {
  const ProcessFigures start{10'000, 5, 11};
  const struct {
    const char* name;
    ProcessFigures end;
    // The limit itself passes: 10'000 kB with 0.10 allows 11'000, and 11'001 fails. Without a
    // tolerance even a doubled RSS passes.
    std::optional<double> tolerance;
    std::size_t failures;
  } cases[] = {
      {"unchanged", {10'000, 5, 11}, 0.10, 0},
      {"RSS within 10 %", {11'000, 5, 11}, 0.10, 0},
      {"RSS above 10 %", {11'001, 5, 11}, 0.10, 1},
      {"RSS not judged", {20'000, 5, 11}, std::nullopt, 0},
      {"a thread more", {10'000, 6, 11}, 0.10, 1},
      {"a descriptor more", {10'000, 5, 12}, 0.10, 1},
      {"fewer of both", {9'000, 4, 10}, 0.10, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckGrowth("p", start, c.end, c.tolerance).size(), c.failures) << c.name;
}

TEST(SoakLogs, ErrorLinesBesidesTheAllowedOnes) {
  // The third line spells its code with a zero, "ErrorN0", and must still be found, since the
  // search is for "Error" alone.
  const std::string log =
      "Infor 2026/12/15  00:20:29\tInfo:SvcInit\r\n"
      "Error 2026/12/15  00:20:42\tErrorNo:PP\tCode:2\r\n"
      "Error 2026/12/15  03:00:00\tErrorN0:R08\tCode:5\r\n";
  EXPECT_EQ(UnexpectedErrorLines(log, {}).size(), 2u);
  const auto left = UnexpectedErrorLines(log, {"ErrorNo:PP"});
  // Stops the test here if the count is wrong, before left[0] is read.
  ASSERT_EQ(left.size(), 1u);
  // The line comes back whole but without its "\r\n".
  EXPECT_EQ(left[0], "Error 2026/12/15  03:00:00\tErrorN0:R08\tCode:5");
}

TEST(SoakRequests, NearestRankQuantile) {
  std::vector<double> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1.0);  // 1 .. 100
  // The rank is p times the count, rounded up: 0.99 * 100 picks the 99th smallest value.
  EXPECT_DOUBLE_EQ(Quantile(hundred, 0.99), 99.0);
  EXPECT_DOUBLE_EQ(Quantile(hundred, 1.0), 100.0);
  // The input need not be sorted: 0.5 * 3 = 1.5 rounds up to rank 2, which is 3 in the order 1, 3,
  // 5.
  EXPECT_DOUBLE_EQ(Quantile({5, 1, 3}, 0.5), 3.0);
  EXPECT_DOUBLE_EQ(Quantile({}, 0.99), 0.0);
}

}  // namespace
}  // namespace soak
