/*
 * Feeds hand-written event replies to EvDurGraphParse and checks the status it returns, the line
 * table it fills and the seconds it sums up. At and Minutes write single lines, DayReply wraps
 * them in the reply's XML, and one call then loads the lines, takes out the energy figures and
 * analyses what is left. Most days run through one parameterised test that states a few figures
 * and derives the others from them. Separate tests cover the bucket bounds, the energy lines, long
 * input and replies that hold no day, where the caller's summary has to stay as it was.
 */
#include "console/report/day_event_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"

namespace zlv::console {
namespace {

// A day in the past and the moment the report is made.
const platform::LocalTime kLater{.year = 2026, .month = 3, .day = 10, .hour = 12};
// The same day, at 23:30:00.
const platform::LocalTime kSameDayLate{.year = 2026, .month = 3, .day = 2, .hour = 23, .minute = 30};

// The agent's events reply for `lines`, each a child of `details`.
std::u16string DayReply(const std::vector<std::string>& lines) {
  // The newline before each closing tag belongs to the line's text and stays in the loaded table,
  // so a test that compares table lines has to expect it. With no lines, `details` holds white
  // space alone, which still counts as a day.
  std::string xml = "<?xml version=\"1.0\"?>\n<zlvp>\n\t<response>\n\t\t<MessageId>{1}</MessageId>\n"
                    "\t\t<status>Success</status>\n\t\t<details>";
  // Tags number the lines from 1, while the vector counts from 0.
  for (std::size_t i = 0; i < lines.size(); ++i)
    xml += "\n\t\t\t<line_" + std::to_string(i + 1) + ">" + lines[i] + "\n</line_" + std::to_string(i + 1) + ">";
  xml += "\n\t\t</details>\n\t</response>\n</zlvp>\n";
  return platform::Utf8ToUtf16(xml);
}

// A well-formed reply whose status is Failure, with a reason in place of `details`; it must be
// told apart from a reply that cannot be read.
constexpr char kFailureReply[] =
    "<?xml version=\"1.0\"?>\n<zlvp>\n\t<response>\n\t\t<MessageId>{1}</MessageId>\n\t\t<status>Failure</status>\n"
    "\t\t<reason>File Not Available</reason>\n\t</response>\n</zlvp>\n";

// Each stamp falls on 2 March 2026, the date of kSameDayLate and eight days before kLater. The
// `now` of a case therefore decides whether its day is over or still running.
std::string At(const char* tag, const char* time) { return std::string(tag) + " # 2026/03/02 " + time; }
// A duration line carries minutes and no date; the expected figures are in seconds, so Minutes(30)
// shows up as 1,800.
std::string Minutes(int minutes) { return "Duratn # " + std::to_string(minutes); }

// The figures a case states by hand; the test derives the others. A field left out is still
// checked, as zero. Designated initialisers must follow the order of declaration, so `dayCovered`
// comes before `idlePeriods`. The upon-idle figures are parts of the totals above them, not
// additions to them.
struct Expected {
  std::int64_t idle = 0, dim = 0, monitorOff = 0, standby = 0, hibernate = 0, off = 0;
  std::int64_t standbyUponIdle = 0, hibernateUponIdle = 0, offUponIdle = 0;
  // A past day covers all 86,400 seconds. A day still running covers those up to `now`: at
  // 23:30:00 that is 23 * 3,600 + 30 * 60 = 84,600.
  std::int64_t dayCovered = kSecondsPerDay;
  // Histogram entries by bucket: {bucket, seconds}.
  std::vector<std::pair<std::size_t, std::int64_t>> idlePeriods;
};

// One day and its outcome. `name` becomes part of the test's name, so it must be unique and made
// of letters, digits and underscores.
struct DayCase {
  const char* name;
  std::vector<std::string> lines;
  platform::LocalTime now = kLater;
  Expected expected;
};

class DayAnalysis : public ::testing::TestWithParam<DayCase> {};

TEST_P(DayAnalysis, sums_each_state_and_idle_period) {
  const DayCase& c = GetParam();
  ConsoleEventLines table;
  DayEventSummary summary;
  // A failed parse ends the test here, as the sums below would then say nothing about the
  // analysis.
  ASSERT_EQ(EvDurGraphParse(DayReply(c.lines), c.now, table, summary), DayParseStatus::kAnalysed);
  const Expected& e = c.expected;
  EXPECT_EQ(summary[kIdle], e.idle);
  EXPECT_EQ(summary[kDim], e.dim);
  EXPECT_EQ(summary[kMonitorOff], e.monitorOff);
  EXPECT_EQ(summary[kStandby], e.standby);
  EXPECT_EQ(summary[kHibernate], e.hibernate);
  EXPECT_EQ(summary[kOff], e.off);
  EXPECT_EQ(summary[kStandbyUponIdle], e.standbyUponIdle);
  EXPECT_EQ(summary[kHibernateUponIdle], e.hibernateUponIdle);
  EXPECT_EQ(summary[kOffUponIdle], e.offUponIdle);
  // Active time is what the other states leave over. Upon-idle figures are not subtracted, being
  // within the totals already. For the dim inside an idle period this gives 86,400 - 900 - 900 =
  // 84,600.
  const std::int64_t active = e.dayCovered - e.idle - e.standby - e.hibernate - e.monitorOff - e.dim - e.off;
  EXPECT_EQ(summary[kActive], active);
  EXPECT_EQ(summary[kActiveAgain], active);
  // Standby counts as powered on and as inactive; only hibernation and off are taken out. Active,
  // inactive and off-or-hibernated time thus add up to the day covered.
  EXPECT_EQ(summary[kPoweredOn], e.dayCovered - e.hibernate - e.off);
  EXPECT_EQ(summary[kOffAndHibernate], e.hibernate + e.off);
  EXPECT_EQ(summary[kInactive], e.idle + e.standby + e.monitorOff + e.dim);
  IdleHistogram histogram;
  // The buckets are filled by hand rather than through Add, so that a wrong choice of bucket
  // cannot hide itself. Two periods may share a bucket: 600 s and 301 s both go to bucket 1,
  // giving a count of 2 and 901 s.
  for (const auto& [bucket, seconds] : e.idlePeriods) {
    ++histogram.counts[bucket];
    histogram.seconds[bucket] += seconds;
    histogram.total += seconds;
  }
  EXPECT_EQ(summary.histogram, histogram);
}

// States nested in an idle period are taken out of its idle seconds but not out of its length:
// idle from 10:00 to 10:30 with 15 minutes dimmed gives 900 s idle, 900 s dim and one period of
// 1,800 s. A standby from yesterday ending at 01:00 with durations 90 and 60 has 90 - 60 = 30
// minutes of standby after midnight, then 30 of hibernation; with 120 and 60 standby fills the
// hour. An idle end that does not parse takes the 10:00:00 before it, so its period has no length
// and leaves no entry.
INSTANTIATE_TEST_SUITE_P(
    Days, DayAnalysis,
    ::testing::Values(
        DayCase{"dim_inside_an_idle_period",
                {At("Istime", "10:00:00"), At("Dstime", "10:05:00"), At("Detime", "10:20:00"), At("Ietime", "10:30:00")},
                kLater,
                {.idle = 900, .dim = 900, .idlePeriods = {{2, 1'800}}}},
        DayCase{"dim_without_its_end_leaves_the_monitor_off_pair_read",
                {At("Dstime", "10:00:00"), At("Mstime", "10:05:00"), At("Metime", "10:20:00")},
                kLater,
                {.monitorOff = 900}},
        DayCase{"hibernation_open_at_the_end_of_a_past_day",
                {At("Hstime", "23:00:00")},
                kLater,
                {.hibernate = 3'600, .hibernateUponIdle = 3'600, .idlePeriods = {{3, 3'600}}}},
        DayCase{"hibernation_open_today_runs_to_now",
                {At("Hstime", "23:00:00")},
                kSameDayLate,
                {.hibernate = 1'801, .hibernateUponIdle = 1'801, .dayCovered = 84'600, .idlePeriods = {{3, 1'801}}}},
        DayCase{"standby_from_yesterday_without_hibernation",
                {At("Setime", "01:00:00"), Minutes(120), Minutes(60)},
                kLater,
                {.standby = 3'600, .standbyUponIdle = 3'600, .idlePeriods = {{3, 3'600}}}},
        DayCase{"standby_from_yesterday_turned_into_hibernation",
                {At("Setime", "01:00:00"), Minutes(90), Minutes(60)},
                kLater,
                {.standby = 1'800, .hibernate = 1'800, .standbyUponIdle = 1'800, .hibernateUponIdle = 1'800,
                 .idlePeriods = {{3, 3'600}}}},
        DayCase{"standby_turning_into_hibernation_skips_the_two_duration_lines",
                {At("Sbtime", "09:00:00"), Minutes(30), At("Setime", "10:00:00"), Minutes(30), Minutes(540),
                 At("Dstime", "11:00:00"), At("Detime", "11:01:00")},
                kLater,
                {.dim = 60, .standby = 1'800, .hibernate = 1'800, .standbyUponIdle = 1'800,
                 .hibernateUponIdle = 1'800}},
        DayCase{"standby_whose_duration_is_the_last_line_runs_to_the_end_of_the_day",
                {At("Sbtime", "23:00:00"), Minutes(30)},
                kLater,
                {.standby = 1'800, .hibernate = 1'800, .standbyUponIdle = 1'800, .hibernateUponIdle = 1'800,
                 .idlePeriods = {{3, 3'600}}}},
        DayCase{"standby_start_on_the_last_line_looks_past_nothing",
                {At("Sbtime", "23:00:00")},
                kLater,
                {}},
        DayCase{"states_on_request_end_with_their_own_tags",
                {At("Qstime", "08:00:00"), At("Qetime", "08:10:00"), At("Qhtime", "09:00:00"), At("QHetme", "09:20:00"),
                 At("Qptime", "12:00:00"), At("QAgtme", "13:00:00")},
                kLater,
                {.standby = 600, .hibernate = 1'200, .off = 3'600}},
        DayCase{"power_off_on_request_open_at_the_end_of_the_day",
                {At("Qptime", "23:00:00")},
                kLater,
                {.off = 3'600}},
        DayCase{"idle_shutdown_inside_an_idle_period",
                {At("Istime", "20:00:00"), At("Sdtime", "20:30:00"), At("SUptme", "21:30:00"), At("Ietime", "22:00:00")},
                kLater,
                {.idle = 3'600, .off = 3'600, .offUponIdle = 3'600, .idlePeriods = {{4, 7'200}}}},
        DayCase{"the_states_that_ran_since_midnight",
                {At("SUptme", "00:10:00"), At("Istime", "10:00:00"), At("Ietime", "10:05:01")},
                kLater,
                {.idle = 301, .off = 600, .offUponIdle = 600, .idlePeriods = {{1, 600}, {1, 301}}}},
        DayCase{"an_idle_period_open_at_the_end_of_a_past_day",
                {At("Istime", "23:00:00")},
                kLater,
                {.idle = 3'599, .idlePeriods = {{3, 3'600}}}},
        DayCase{"an_idle_end_on_the_last_line_only_closes_its_period",
                {At("Istime", "10:00:00"), At("Ietime", "10:04:00")},
                kLater,
                {.idle = 240, .idlePeriods = {{0, 240}}}},
        DayCase{"a_line_that_does_not_parse_keeps_the_time_before_it",
                {At("Istime", "10:00:00"), "Ietime # not a time", At("Dstime", "11:00:00"), At("Detime", "11:05:00")},
                kLater,
                {.dim = 300}},
        DayCase{"an_empty_day_is_all_active", {}, kLater, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each bound is tried with the second after it where the bucket changes: 300 s is still bucket 0,
// 301 s is bucket 1. Zero and negative lengths must leave the histogram untouched, its counts
// included.
TEST(IdleBuckets, bounds_belong_to_the_lower_bucket) {
  struct Case {
    std::int64_t seconds;
    std::size_t bucket;
  };
  for (const Case& c : {Case{1, 0}, Case{300, 0}, Case{301, 1}, Case{600, 1}, Case{601, 2}, Case{1'800, 2},
                        Case{3'600, 3}, Case{7'200, 4}, Case{14'400, 5}, Case{14'401, 6}}) {
    IdleHistogram histogram;
    histogram.Add(c.seconds);
    EXPECT_EQ(histogram.counts[c.bucket], 1) << c.seconds;
    EXPECT_EQ(histogram.seconds[c.bucket], c.seconds) << c.seconds;
    EXPECT_EQ(histogram.total, c.seconds);
  }
  IdleHistogram none;
  none.Add(0);
  none.Add(-5);
  EXPECT_EQ(none, IdleHistogram{});
}

TEST(EventLines, the_energy_lines_leave_the_table_and_give_the_day_figures) {
  ConsoleEventLines table;
  DayEventSummary summary;
  ASSERT_EQ(EvDurGraphParse(DayReply({At("Istime", "10:00:00"), At("Ietime", "10:10:00"), "Pwrcon # 1.250",
                                      "Pwrsav # 0.310"}),
                            kLater, table, summary),
            DayParseStatus::kAnalysed);
  // Only the idle pair is left, so the idle end is again the last line and closes its period at
  // 600 s.
  EXPECT_EQ(table.Lines.size(), 2u);
  EXPECT_FLOAT_EQ(summary.PwrconValue, 1.25f);
  EXPECT_FLOAT_EQ(summary.PwrsavValue, 0.31f);
  EXPECT_EQ(summary[kIdle], 600);
}

// The last two lines go together once the last is a saved line, whatever the one before it holds.
// Here that is the idle end, so one of three lines remains and the consumed figure stays 0.
TEST(EventLines, a_saved_line_without_its_consumed_line_still_takes_both_out) {
  ConsoleEventLines table;
  DayEventSummary summary;
  ASSERT_EQ(EvDurGraphParse(DayReply({At("Istime", "10:00:00"), At("Ietime", "10:10:00"), "Pwrsav # 0.310"}),
                            kLater, table, summary),
            DayParseStatus::kAnalysed);
  ASSERT_EQ(table.Lines.size(), 1u);
  EXPECT_EQ(table.Lines[0], u"Istime # 2026/03/02 10:00:00\n");
  EXPECT_EQ(summary.PwrconValue, 0.0f);
  EXPECT_FLOAT_EQ(summary.PwrsavValue, 0.31f);
  // The idle end went with the consumed line: the idle start is the last
  // line, and its period runs to the end of the day.
  EXPECT_EQ(summary[kIdle], 50'399);
}

TEST(EventLines, a_long_day_is_read_whole_and_its_energy_comes_from_the_last_two_lines) {
  // Far more lines than a fixed table of 3,010 would hold.
  std::vector<std::string> lines;
  // Even seconds start an idle period and odd seconds end it, so the hour gives 3,600 lines, the
  // last of them an idle end that leaves nothing open.
  for (int minute = 0; minute < 60; ++minute)
    for (int second = 0; second < 60; second += 1) {
      char stamp[16];
      std::snprintf(stamp, sizeof stamp, "10:%02d:%02d", minute, second);
      lines.push_back(At(second % 2 == 0 ? "Istime" : "Ietime", stamp));
    }
  lines.push_back("Pwrcon # 2.500");
  lines.push_back("Pwrsav # 0.500");
  ConsoleEventLines table;
  DayEventSummary summary;
  ASSERT_EQ(EvDurGraphParse(DayReply(lines), kLater, table, summary), DayParseStatus::kAnalysed);
  EXPECT_EQ(table.Lines.size(), 3'600u);
  EXPECT_FLOAT_EQ(summary.PwrconValue, 2.5f);
  EXPECT_FLOAT_EQ(summary.PwrsavValue, 0.5f);
  // 1,800 idle periods of one second each.
  EXPECT_EQ(summary[kIdle], 1'800);
  EXPECT_EQ(summary.histogram.counts[0], 1'800);
}

// The stamp and the space after it take 29 characters, so 30 of the 60 x's are kept and the
// closing newline is cut off too. LoadEventLines is called directly, as only the loading matters
// here.
TEST(EventLines, a_line_keeps_its_first_59_characters) {
  ConsoleEventLines table;
  const std::string line = At("Istime", "10:00:00") + " " + std::string(60, 'x');
  ASSERT_EQ(LoadEventLines(DayReply({line}), table), EventLinesLoad::kLoaded);
  ASSERT_EQ(table.Lines.size(), 1u);
  EXPECT_EQ(table.Lines[0], platform::Utf8ToUtf16(line.substr(0, 59)));
}

TEST(EventLines, a_failure_reply_gives_no_summary) {
  ConsoleEventLines table;
  DayEventSummary summary;
  // A marker value: if the parse cleared or filled the summary before finding the failure, 42
  // would be gone.
  summary.durations[kActive] = 42;
  EXPECT_EQ(EvDurGraphParse(platform::Utf8ToUtf16(kFailureReply), kLater, table, summary),
            DayParseStatus::kFailureReply);
  EXPECT_EQ(summary[kActive], 42);
}

TEST(EventLines, a_reply_that_cannot_be_read_is_no_day_rather_than_an_active_one) {
  // Empty, cut short, not XML, and lastly well-formed with a Success status but without `details`.
  // None may pass for an empty day, which would be reported as fully active.
  for (const char* reply : {"", "<zlvp><response>", "not xml at all",
                            "<zlvp><response><MessageId/><status>Success</status></response></zlvp>"}) {
    ConsoleEventLines table;
    DayEventSummary summary;
    summary.durations[kActive] = 42;
    EXPECT_EQ(EvDurGraphParse(platform::Utf8ToUtf16(reply), kLater, table, summary), DayParseStatus::kUnreadable)
        << reply;
    EXPECT_EQ(summary[kActive], 42);
  }
}

}  // namespace
}  // namespace zlv::console
