/*
 * Follows a day of power events from text to energy saved. Lines read from a day file go into an
 * EventLineTable, the line parsers split them into tags with stamps or counts, MeasureDay writes
 * the seconds of each state into the same table, and ComputeDaySavings combines those seconds with
 * the watt figures. For the current day a period still open in the last line is closed at the
 * clock's time before it is measured. The earlier tests take these steps singly, with fixture
 * files or hand-built tables; those of the Today fixture run against a fake clock and agent-wide
 * state that is reset around each test.
 */
#include "agent/accounting/day_analysis.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent/accounting/power_model.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/power_state.h"
#include "agent/settings/settings_records.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "agent/app/agent_reset.h"

namespace {

using namespace zlv;
using testing_support::FixturePath;
using testing_support::MakeTime;

// ---------------------------------------------------------------------------
// Reading a day file

TEST(DayFileReading, lines_with_a_mark_are_kept_in_pieces_of_59_characters_whatever_the_line_ends) {
  // The line has 76 characters: 29 up to the first x, 40 x and 7 of note. It splits into 59 and
  // 17, and the closing note gives the second piece a # of its own.
  const std::string line = "Dstime # 2026/03/02 10:00:00 " + std::string(40, 'x') + " # note";
  for (const char* end : {"\r\n", "\n"}) {
    EventLineTable table;
    // The text opens with a line end, as the day files here do, so an empty line comes first. It
    // has no #, like "no mark", and neither is counted among the three.
    ReadEventText(std::string(end) + line + end + "no mark" + end + "Detime # 2026/03/02 10:05:00", table);
    // A fatal check, because the lines below index Lines[0] to Lines[2].
    ASSERT_EQ(table.LineCount, 3) << "line end " << (end[0] == '\r' ? "CR LF" : "LF");
    EXPECT_EQ(table.Lines[0].view(), platform::Utf8ToUtf16(line.substr(0, 59)));
    // Only the piece that reaches the line's end carries a newline, and it is a bare LF even where
    // the text had CR LF. The last line of the text has no line end and gets none.
    EXPECT_EQ(table.Lines[1].view(), platform::Utf8ToUtf16(line.substr(59) + "\n"));
    EXPECT_EQ(table.Lines[2].view(), u"Detime # 2026/03/02 10:05:00");
  }
}

// The text holds 10,006 marked lines, the last with a different tag. The last entry of the table
// being an Istime line shows that the surplus at the end is dropped, not the oldest lines.
TEST(DayFileReading, the_table_keeps_the_first_ten_thousand_lines) {
  std::string text;
  for (int i = 0; i < 10'005; ++i) text += "\r\nIstime # 2026/03/02 10:00:00";
  text += "\r\nDstime # 2026/03/02 11:00:00";
  EventLineTable table;
  ReadEventText(text, table);
  EXPECT_EQ(table.LineCount, 10'000);
  EXPECT_EQ(table.Lines.size(), 10'000u);
  EXPECT_EQ(table.Lines.back().view(), u"Istime # 2026/03/02 10:00:00\n");
}

TEST(DayFileReading, a_line_ends_at_a_nul_read_from_the_file) {
  EventLineTable table;
  constexpr char kText[] = "\nDstime # 2026/03/02 10:00:00\n\0# after nul\n";
  // The explicit length keeps the NUL inside the text; a string built from the bare pointer would
  // end there and the test would prove nothing. The minus 1 leaves out the literal's own
  // terminator. The part after the NUL has a #, so it would raise the count to 2 if it were kept.
  ReadEventText(std::string(kText, sizeof kText - 1), table);
  ASSERT_EQ(table.LineCount, 1);
  EXPECT_EQ(table.Lines[0].view(), u"Dstime # 2026/03/02 10:00:00\n");
}

TEST(DayFileReading, a_missing_file_cannot_be_opened_and_leaves_the_table) {
  EventLineTable table;
  // A line is put in beforehand so that a failed read that emptied the table would show as a count
  // of 0.
  table.Append(u"Dstime # 2026/03/02 10:00:00");
  int error = 0;
  EXPECT_FALSE(ReadEventLines(FixturePath("day_files/analysis/no_such_day.txt"), table, &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(table.LineCount, 1);
}

// ---------------------------------------------------------------------------
// Lines

struct TimeLineCase {
  const char16_t* line;
  const char16_t* tag;  // empty: the line matches no tag
};

class TimeLines : public ::testing::TestWithParam<TimeLineCase> {};

// A stamp that is incomplete or no real date gives an empty tag, so a caller can test the tag
// alone to know whether the line is usable.
TEST_P(TimeLines, a_time_line_gives_its_tag_only_with_a_whole_valid_stamp) {
  const EventTimeLine parsed = ParseEventTimeLine(GetParam().line);
  EXPECT_EQ(parsed.tag, GetParam().tag);
}

// Spaces around the # and leading zeros are optional, but the values must form a real date and
// time: 29 February fails in 2027 and passes in 2028, and hour 24 and month 13 fail. Count lines
// such as Duratn and Pwrcon give no tag here.
INSTANTIATE_TEST_SUITE_P(
    Lines, TimeLines,
    ::testing::Values(TimeLineCase{u"Dstime # 2026/03/02 10:00:00\r\n", u"Dstime"},
                      TimeLineCase{u"  Mstime  #  2026/03/02 10:00:00", u"Mstime"},
                      TimeLineCase{u"Qptime #2026/3/2 8:0:0", u"Qptime"},
                      TimeLineCase{u"Dstime # 2026/03/02 10:00", u""},
                      TimeLineCase{u"Dstime # 2026/13/02 10:00:00", u""},
                      TimeLineCase{u"Dstime # 2027/02/29 10:00:00", u""},
                      TimeLineCase{u"Dstime # 2028/02/29 10:00:00", u"Dstime"},
                      TimeLineCase{u"Dstime # 2026/03/02 24:00:00", u""},
                      TimeLineCase{u"Dstime # 20260/03/02 10:00:00", u""},
                      TimeLineCase{u"Dstimex # 2026/03/02 10:00:00", u""},
                      TimeLineCase{u"Duratn # 30", u""}, TimeLineCase{u"Pwrcon # 1.234", u""},
                      TimeLineCase{u"", u""}));

TEST(TimeLines, the_stamp_is_read_field_by_field) {
  // The six fields all have different values, so two fields read in the wrong order cannot go
  // unnoticed.
  const platform::LocalTime s = ParseEventTimeLine(u"Sbtime # 2026/03/02 23:59:58").stamp;
  EXPECT_EQ((std::array<int, 6>{s.year, s.month, s.day, s.hour, s.minute, s.second}),
            (std::array<int, 6>{2026, 3, 2, 23, 59, 58}));
}

struct CountLineCase {
  const char16_t* line;
  const char16_t* tag;
  std::int32_t count;
};

class CountLines : public ::testing::TestWithParam<CountLineCase> {};

// A line without a number gives both an empty tag and the count 0, which tells it apart from a
// real count of 0, where the tag is set.
TEST_P(CountLines, a_count_line_gives_its_tag_and_whole_number) {
  const EventCountLine parsed = ParseEventCountLine(GetParam().line);
  EXPECT_EQ(parsed.tag, GetParam().tag);
  EXPECT_EQ(parsed.count, GetParam().count);
}

// Reading stops at the first character that is no digit, so 2026/03/02 gives 2026. A number too
// large for 32 bits is held at the maximum instead of wrapping to a negative count.
INSTANTIATE_TEST_SUITE_P(
    Lines, CountLines,
    ::testing::Values(CountLineCase{u"Duratn # 30\r\n", u"Duratn", 30}, CountLineCase{u"Duratn # -1", u"Duratn", -1},
                      CountLineCase{u"Duratn # x", u"", 0},
                      // A time line read as a count gives its year.
                      CountLineCase{u"Setime # 2026/03/02 10:50:00", u"Setime", 2026},
                      CountLineCase{u"Duratn # 99999999999", u"Duratn", std::numeric_limits<std::int32_t>::max()}));

TEST(Midnight, seconds_are_measured_from_and_to_the_stamps_day) {
  std::int64_t periodStart = 0;
  // 8 hours are 28,800 seconds, plus 5. The call also hands back the midnight of the stamp's day
  // as a file time, through its second argument.
  EXPECT_EQ(SecondsFromMidnight(MakeTime(2026, 3, 2, 8, 0, 5), periodStart), 28'805);
  EXPECT_EQ(periodStart, platform::ToFileTime(MakeTime(2026, 3, 2)));
  // From 23:50:00 the result is 599, not 600, because the day is taken to end at 23:59:59. The
  // second stamp only names the day; its hour of 1 does not enter the result.
  EXPECT_EQ(SecondsToMidnight(platform::ToFileTime(MakeTime(2026, 3, 2, 23, 50, 0)), MakeTime(2026, 3, 2, 1)), 599);
}

// ---------------------------------------------------------------------------
// Durations of a day (fixtures under day_files/analysis, all of 2026-03-02,
// measured on the next day)

struct DayCase {
  // The fixture's name without its extension, which also names the test. It must therefore be
  // unique and hold only letters, digits and underscores.
  const char* file;
  // The default is a day powered throughout, so a row names just the values that differ from it.
  // Designated initializers must follow the order of these fields.
  std::int64_t powered = kSecondsPerDay;
  std::int64_t dim = 0;
  std::int64_t monitorOff = 0;
  std::int64_t shutdown = 0;
  std::int64_t idleHibernate = 0;
  std::int64_t idleStandby = 0;
};

class DayDurations : public ::testing::TestWithParam<DayCase> {};

TEST_P(DayDurations, the_pass_measures_each_state_of_the_day) {
  const DayCase& c = GetParam();
  EventLineTable table;
  // A fatal check: an unread fixture would leave an empty table, whose durations equal the
  // defaults of DayCase, and some rows would then pass without testing anything.
  ASSERT_TRUE(ReadEventLines(FixturePath(std::string("day_files/analysis/") + c.file + ".txt"), table));
  MeasureDay(table, MakeTime(2026, 3, 3, 10, 0, 0));
  EXPECT_EQ(table.PoweredSeconds, c.powered);
  EXPECT_EQ(table.DimSeconds, c.dim);
  EXPECT_EQ(table.MonitorOffSeconds, c.monitorOff);
  EXPECT_EQ(table.ShutdownSeconds, c.shutdown);
  EXPECT_EQ(table.IdleHibernateSeconds, c.idleHibernate);
  EXPECT_EQ(table.IdleStandbySeconds, c.idleStandby);
}

// Hibernation and shutdown shorten the powered time, while dim, monitor off and standby stay
// within it. In standby_turns_into_hibernation 86,400 - 1,200 gives 85,200, although there were
// also 1,800 seconds of standby. Periods on request are not credited to the idle states:
// power_off_on_request loses 600 powered seconds and shows no shutdown seconds.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, DayDurations,
    ::testing::Values(
        DayCase{.file = "agent_start_at_eight", .powered = 57'600},
        DayCase{.file = "dim_five_minutes", .dim = 300},
        DayCase{.file = "monitor_off_to_end_of_day", .monitorOff = 600},
        DayCase{.file = "dim_across_the_last_line", .dim = 660},
        DayCase{.file = "standby_turns_into_hibernation",
                .powered = 85'200,
                .dim = 60,
                .idleHibernate = 1'200,
                .idleStandby = 1'800},
        DayCase{.file = "standby_without_hibernation", .idleStandby = 3'000},
        DayCase{.file = "standby_from_yesterday_hibernated",
                .powered = 84'000,
                .idleHibernate = 2'400,
                .idleStandby = 1'200},
        DayCase{.file = "standby_from_yesterday_short", .idleStandby = 300},
        DayCase{.file = "standby_open_at_end_of_day", .powered = 84'600, .idleHibernate = 1'800, .idleStandby = 1'800},
        DayCase{.file = "negative_duration", .idleStandby = 7'200},
        DayCase{.file = "dim_then_monitor_off", .monitorOff = 900},
        DayCase{.file = "monitor_off_then_dim"},
        DayCase{.file = "idle_shutdown_and_back", .powered = 82'800, .shutdown = 3'600},
        DayCase{.file = "up_after_idle_shutdown_overnight", .powered = 61'200, .shutdown = 25'200},
        DayCase{.file = "idle_hibernate", .powered = 84'600, .idleHibernate = 1'800},
        DayCase{.file = "hibernate_on_request", .powered = 84'600},
        DayCase{.file = "power_off_on_request", .powered = 85'800},
        DayCase{.file = "standby_on_request"},
        DayCase{.file = "monitor_on_after_midnight", .monitorOff = 1'800},
        DayCase{.file = "hibernated_over_midnight", .powered = 79'200, .idleHibernate = 7'200},
        DayCase{.file = "booted_at_six", .powered = 64'800},
        DayCase{.file = "long_line_splits_the_period"},
        DayCase{.file = "long_line_tail_dropped", .dim = 300},
        DayCase{.file = "unparsed_and_stray_lines", .dim = 120},
        DayCase{.file = "idle_lines_only"},
        DayCase{.file = "empty"}),
    [](const auto& info) { return std::string(info.param.file); });

// The same file gives 57,600 seconds when measured a day later. Measured at its own noon, the day
// ends at that moment, so 12:00 less the 8:00 start leaves 14,400.
TEST(DayDurations, a_day_measured_on_itself_spans_the_seconds_since_its_midnight) {
  EventLineTable table;
  ASSERT_TRUE(ReadEventLines(FixturePath("day_files/analysis/agent_start_at_eight.txt"), table));
  MeasureDay(table, MakeTime(2026, 3, 2, 12, 0, 0));
  EXPECT_EQ(table.PoweredSeconds, 43'200 - 28'800);
}

TEST(DayDurations, a_second_pass_over_the_same_table_gives_the_same_durations) {
  EventLineTable table;
  ASSERT_TRUE(ReadEventLines(FixturePath("day_files/analysis/standby_turns_into_hibernation.txt"), table));
  MeasureDay(table, MakeTime(2026, 3, 3));
  // A full copy, since the second pass writes its totals into the same table. A pass that added to
  // the old totals would give 3,600 seconds of standby instead of 1,800.
  const EventLineTable first = table;
  MeasureDay(table, MakeTime(2026, 3, 3));
  EXPECT_EQ(table.IdleStandbySeconds, first.IdleStandbySeconds);
  EXPECT_EQ(table.PoweredSeconds, first.PoweredSeconds);
}

// ---------------------------------------------------------------------------
// The day's result

PowerCalSettings Figures(std::u16string_view systemType, std::u16string_view monitorType) {
  // Round values that can be checked by hand. With the 30 W monitor, idle is 40 + 30 = 70 W, full
  // load 100 + 30 = 130 W, and the average of the two computer figures, 70 W, gives 100 W.
  PowerCalSettings f;
  f.System_Type = systemType;
  f.MonitorType = monitorType;
  f.CPUMaxPower = 100.0f;
  f.CPUIdlePower = 40.0f;
  f.CPUStandbyPower = 4.0f;
  f.CPUOffPower = 2.0f;
  f.MonitorONPower = 30.0f;
  f.MonitorOFFPower = 1.0f;
  return f;
}

// An hour in each of the five states and 20 hours powered: 22 hours of
// baseline (1.705 kWh at 70 W idle, 100 W average, 130 W full, with monitor).
EventLineTable HourOfEachState() {
  EventLineTable t;
  // Dim, monitor off and standby lie inside these 20 hours; hibernation and shutdown add one hour
  // each, which makes the 22. Weighted 5 % full, 15 % average and 80 % idle, the power is 6.5 + 15
  // + 56 = 77.5 W, and 22 hours of it are 1.705 kWh.
  t.PoweredSeconds = 72'000;
  t.DimSeconds = t.MonitorOffSeconds = t.IdleStandbySeconds = t.IdleHibernateSeconds = t.ShutdownSeconds = 3'600;
  return t;
}

struct SavingsCase {
  const char* name;
  const char16_t* systemType;
  const char16_t* monitorType;
  double saved;      // kWh
  // The baseline energy of the standby, hibernation and shutdown hours: 3 hours at 70 W are 0.21
  // kWh on a desktop, and at 77.5 W 0.2325 kWh on a portable.
  double offPeriods; // kWh
};

class DayResult : public ::testing::TestWithParam<SavingsCase> {};

TEST_P(DayResult, the_saving_is_the_energy_left_on_minus_the_energy_of_the_states) {
  const SavingsCase& c = GetParam();
  const DaySavings r = ComputeDaySavings(HourOfEachState(), Figures(c.systemType, c.monitorType));
  EXPECT_NEAR(r.SavedKWh, c.saved, 1e-5);
  // The carbon dioxide follows from the saving at 700 grams per kWh, so the 0.228 kWh of
  // desktop_lcd give 159.6 grams. The tolerance is wider because the 700 also multiplies the
  // rounding error.
  EXPECT_NEAR(r.Co2Grams, c.saved * 700.0, 1e-2);
  EXPECT_NEAR(r.BaselineKWh, 1.705, 1e-5);
  EXPECT_NEAR(r.SavedPercent, c.saved * 100.0 / 1.705, 1e-3);
  EXPECT_NEAR(r.OffBaselineKWh, c.offPeriods, 1e-5);
}

// For desktop_lcd the five hours left on take 69.1 + 4 x 70 = 349.1 Wh, and the states take 69.1 +
// 41 + 5 + 3 + 3 = 121.1 Wh. The monitor type changes only the second sum, and on a portable it
// changes neither. Both type names are compared without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Machines, DayResult,
    ::testing::Values(
        // Left on: dim 69.1 W, the rest 70 W; states: 69.1, 41, 5, 3, 3 W.
        SavingsCase{"desktop_lcd", u"Branded", u"LCD", 0.3491 - 0.1211, 0.21},
        SavingsCase{"desktop_lcd_any_case", u"Others", u"lcd", 0.3491 - 0.1211, 0.21},
        SavingsCase{"desktop_crt", u"Branded", u"CRT", 0.3491 - 0.1205, 0.21},
        SavingsCase{"desktop_led", u"Branded", u"LED", 0.3491 - 0.1214, 0.21},
        // No monitor type: the states count nothing and the whole energy is saved.
        SavingsCase{"desktop_no_monitor_type", u"Branded", u"", 0.3491, 0.21},
        // Left on at 5/15/80 % shares: dim 76.6 W, monitor off 106 W, others 77.5 W.
        SavingsCase{"portable", u"Inbuilt", u"LCD", 0.4151 - 0.0856, 0.2325},
        SavingsCase{"portable_any_case", u"INBUILT", u"", 0.4151 - 0.0856, 0.2325}),
    [](const auto& info) { return std::string(info.param.name); });

struct PercentCase {
  const char* name;
  std::int64_t powered;
  std::int64_t dim;
  float percent;
};

class SavedPercent : public ::testing::TestWithParam<PercentCase> {};

// No monitor type is set, so the dim state itself counts no energy and its whole hour is saved.
// That makes the percentage easy to steer through the two durations.
TEST_P(SavedPercent, the_percentage_is_of_the_baseline_and_zero_when_it_makes_no_sense) {
  PowerCalSettings f;
  f.CPUMaxPower = f.CPUIdlePower = 40.0f;  // one power all day: saved / baseline = dim / powered
  EventLineTable t;
  t.PoweredSeconds = GetParam().powered;
  t.DimSeconds = GetParam().dim;
  EXPECT_NEAR(ComputeDaySavings(t, f).SavedPercent, GetParam().percent, 1e-4);
}

// 3,600 of 4,000 seconds are 90 %. 3,600 of 3,000 would be 120 %, which is reported as 0 and not
// capped at 100. A baseline of 0 also gives 0 instead of a division by zero.
INSTANTIATE_TEST_SUITE_P(Cases, SavedPercent,
                         ::testing::Values(PercentCase{"ninety", 4'000, 3'600, 90.0f},
                                           PercentCase{"above_a_hundred", 3'000, 3'600, 0.0f},
                                           PercentCase{"nothing_saved", 4'000, 0, 0.0f},
                                           PercentCase{"no_baseline", 0, 3'600, 0.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FillCase {
  const char* name;
  const char16_t* flag;
  bool battery;
  float max;  // expected computer maximum after the fill
  float monitorOn;
  float monitorOff;
};

class MissingFigures : public ::testing::TestWithParam<FillCase> {};

// The computer's maximum of 50 W is present but other computer figures are 0, and the automatic
// fill then replaces it too. With the manual flag set, nothing changes, not even figures of 0.
TEST_P(MissingFigures, automatic_figures_are_completed_and_a_users_are_left_as_entered) {
  const FillCase& c = GetParam();
  PowerCalSettings f;
  f.ManualSetFlag = c.flag;
  f.Processor_Type = u"Intel(R) Core(TM)2 Duo CPU E8400";
  f.CPUMaxPower = 50.0f;  // the others are 0
  f.MonitorONPower = 0.0f;
  f.MonitorOFFPower = 0.0f;
  FillMissingFigures(f, c.battery);
  EXPECT_FLOAT_EQ(f.CPUMaxPower, c.max);
  EXPECT_FLOAT_EQ(f.MonitorONPower, c.monitorOn);
  EXPECT_FLOAT_EQ(f.MonitorOFFPower, c.monitorOff);
}

// The battery decides between desktop and portable: the same processor gives 70.56 W or 28.014 W,
// and a portable keeps its monitor figures at 0.
INSTANTIATE_TEST_SUITE_P(Cases, MissingFigures,
                         ::testing::Values(FillCase{"desktop_automatic", u"No", false, 70.56f, 21.23f, 0.49f},
                                           FillCase{"portable_automatic", u"No", true, 28.014f, 0.0f, 0.0f},
                                           FillCase{"desktop_manual", u"Yes", false, 50.0f, 0.0f, 0.0f},
                                           FillCase{"portable_manual_any_case", u"yes", true, 50.0f, 0.0f, 0.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// The computer figures are complete here, so the maximum stays at 100 W. Monitor figures are
// filled one by one: the missing off value becomes 0.49 W while the on value of 30 W remains.
TEST(MissingFigures, complete_figures_keep_their_values_and_only_a_missing_monitor_figure_is_set) {
  PowerCalSettings f = Figures(u"Branded", u"LCD");
  f.MonitorOFFPower = 0.0f;
  FillMissingFigures(f, false);
  EXPECT_EQ(f.CPUMaxPower, 100.0f);
  EXPECT_EQ(f.System_Type.view(), u"Branded");
  EXPECT_EQ(f.MonitorONPower, 30.0f);
  EXPECT_FLOAT_EQ(f.MonitorOFFPower, 0.49f);
}

// ---------------------------------------------------------------------------
// Today

struct OpenCase {
  const char* name;
  std::vector<std::u16string> lines;
  std::vector<std::u16string> added;
};

class OpenPeriod : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenPeriod, the_state_still_open_in_the_last_line_is_closed_at_now) {
  EventLineTable table;
  for (const auto& line : GetParam().lines) table.Append(line);
  // At 12:00 there are 720 minutes left to midnight. The 60 and the 720 show up again only in the
  // idle_standby row, as its two added Duratn lines, in this order.
  CloseOpenPeriod(table, MakeTime(2026, 3, 2, 12, 0, 0), 60, 720);
  std::vector<std::u16string> added;
  // Closing only appends, so the entries past the input lines are the added ones.
  for (std::size_t i = GetParam().lines.size(); i < table.Lines.size(); ++i) added.push_back(table.Lines[i].str());
  EXPECT_EQ(added, GetParam().added);
  // LineCount is kept apart from the vector's size, so whatever appends lines must keep the two
  // equal.
  EXPECT_EQ(table.LineCount, static_cast<std::int32_t>(table.Lines.size()));
}

// The instant handed to CloseOpenPeriod in the test above, in the form of a day file line. The two
// must be changed together.
const std::u16string kNow = u" # 2026/03/02 12:00:00";

// An open idle state gets its own end line and then Ietime, which ends the idle spell around it.
// The states on request, Qstime and Qhtime, get only their end line. In idle_standby the last line
// is a Duratn, yet the Sbtime before it is still closed. A last line that already ends a state, or
// a boot line, adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Lasts, OpenPeriod,
    ::testing::Values(
        OpenCase{"dim", {u"Dstime # 2026/03/02 11:00:00\n"}, {u"Detime" + kNow, u"Ietime" + kNow}},
        OpenCase{"monitor_off", {u"Mstime # 2026/03/02 11:00:00"}, {u"Metime" + kNow, u"Ietime" + kNow}},
        OpenCase{"idle_hibernate", {u"Hstime # 2026/03/02 11:00:00"}, {u"Hetime" + kNow, u"Ietime" + kNow}},
        OpenCase{"standby", {u"Qstime # 2026/03/02 11:00:00"}, {u"Qetime" + kNow}},
        OpenCase{"hibernate", {u"Qhtime # 2026/03/02 11:00:00"}, {u"QHetme" + kNow}},
        OpenCase{"idle_standby",
                 {u"Sbtime # 2026/03/02 11:00:00", u"Duratn # 30"},
                 {u"Setime" + kNow, u"Duratn # 60", u"Duratn # 720", u"Ietime" + kNow}},
        OpenCase{"idle", {u"Istime # 2026/03/02 11:00:00"}, {u"Ietime" + kNow}},
        OpenCase{"idle_ended", {u"Ietime # 2026/03/02 11:00:00"}, {}},
        OpenCase{"booted", {u"QUptme # 2026/03/02 08:00:00"}, {}},
        OpenCase{"dim_ended", {u"Detime # 2026/03/02 11:00:00"}, {}},
        OpenCase{"empty", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

class Today : public ::testing::Test {
 protected:
  // Noon makes the expected numbers simple: 43,200 seconds since midnight and 720 minutes until
  // the next. The battery hook answers no, so the results are a desktop's even when the tests run
  // on a portable.
  Today() : clock_(MakeTime(2026, 3, 2, 12, 0, 0)) {
    SetAgentClock(&clock_);
    ResetAgentState();
    ThePowerModelHooks().SystemBatteryPresent = [] { return false; };
  }
  ~Today() override {
    ResetAgentState();
    // The agent holds only a pointer to clock_, which is destroyed after this body, so the pointer
    // must be taken back here. The reset before it still runs with the fake clock in place.
    SetAgentClock(nullptr);
  }
  testing_support::TestMachine machine_;
  testing_support::FakeClock clock_;
};

TEST_F(Today, todays_result_closes_the_open_period_at_now_in_the_table_only) {
  const std::string file = "\r\nQUptme # 2026/03/02 08:00:00\r\nIstime # 2026/03/02 10:00:00\r\nMstime # 2026/03/02 11:00:00";
  // The file name carries the fake clock's date as month, day and year; a different date in the
  // constructor needs a different name here.
  machine_.WriteInstallFile("dat/ZLVEvents03022026.txt", file);
  EventLineTable lines;
  lines.Append(u"stale # line");
  DaySavings result;
  PowerCalSettings figures = Figures(u"Branded", u"LCD");
  Powersettings scheme;
  ZLVTodaysSaving(result, lines, scheme, figures, 720);

  // Three lines from the file plus the added Metime and Ietime make 5. The stale line is gone, so
  // the table is emptied before the file is read.
  EXPECT_EQ(lines.LineCount, 5);
  EXPECT_EQ(lines.MonitorOffSeconds, 3'600);
  EXPECT_EQ(lines.PoweredSeconds, 43'200 - 28'800);
  // Left on, the machine would take 70 W; with the monitor off it takes 40 + 1 = 41 W, so the hour
  // from 11:00 to 12:00 saves 0.029 kWh.
  EXPECT_NEAR(result.SavedKWh, (70.0 - 41.0) / 1000.0, 1e-6);  // an hour of monitor off
  // The closing lines must not reach the file: the period is still running, and a later reading
  // has to find it open.
  EXPECT_EQ(machine_.ReadInstallFile("dat/ZLVEvents03022026.txt"), file);
}

TEST_F(Today, todays_file_ending_in_a_dim_line_runs_the_dim_period_to_now) {
  machine_.WriteInstallFile("dat/ZLVEvents03022026.txt", "\r\nDstime # 2026/03/02 11:30:00");
  EventLineTable lines;
  DaySavings result;
  PowerCalSettings figures = Figures(u"Branded", u"LCD");
  ZLVTodaysSaving(result, lines, Powersettings{}, figures, 720);
  EXPECT_EQ(lines.DimSeconds, 1'800);
  // Without a boot line the machine counts as powered since midnight, so the powered time is the
  // full 12 hours up to now.
  EXPECT_EQ(lines.PoweredSeconds, 43'200);
}

TEST_F(Today, the_whole_step_keeps_the_filled_automatic_figures_in_force_but_not_over_a_users) {
  machine_.WriteInstallFile("dat/ZLVEvents03022026.txt", "\r\nMstime # 2026/03/02 11:00:00");
  PowerCalSettings automatic = Figures(u"Branded", u"LCD");
  automatic.ManualSetFlag = u"No";
  automatic.MonitorONPower = 0.0f;
  // TodaysSaving takes no arguments and works from the live settings, so the figures have to be
  // put there first and the filled ones are read back from there.
  LivePowerCalSettings().Replace(automatic);
  const DaySavings result = TodaysSaving();
  EXPECT_GT(result.SavedKWh, 0.0f);
  EXPECT_FLOAT_EQ(LivePowerCalSettings().Get().MonitorONPower, kDefaultMonitorOnWatts);
  EXPECT_EQ(ThePowerControlState().MinutesToMidnight.load(), 720);

  // The local copy still has a monitor figure of 0, so only the flag differs from the first run.
  // If the fill ignored the flag, the last check would find the default watts instead of 0.
  PowerCalSettings manual = automatic;
  manual.ManualSetFlag = u"Yes";
  LivePowerCalSettings().Replace(manual);
  TodaysSaving();
  EXPECT_FLOAT_EQ(LivePowerCalSettings().Get().MonitorONPower, 0.0f);
}

TEST_F(Today, the_result_fills_missing_automatic_figures_before_it_computes) {
  EventLineTable table = HourOfEachState();
  PowerCalSettings figures;
  figures.Processor_Type = u"Intel(R) Core(TM)2 Duo CPU E8400";
  figures.MonitorType = u"LCD";
  DaySavings result;
  // The figures are filled in the caller's own record, which the checks below read. The computer's
  // powers start at 0, so without the fill there would be no energy to save. The system type
  // becomes Branded because the fixture reports no battery.
  OnDateSelectGraphCalculations(result, table, figures);
  EXPECT_FLOAT_EQ(figures.CPUMaxPower, 70.56f);
  EXPECT_EQ(figures.System_Type.view(), u"Branded");
  EXPECT_FLOAT_EQ(figures.MonitorONPower, kDefaultMonitorOnWatts);
  EXPECT_GT(result.SavedKWh, 0.0f);
  EXPECT_GT(result.BaselineKWh, 0.0f);
}

}  // namespace
