// The console's analysis and the agent's are separate, with rules of their
// own; where both measure a figure the same way, the same day gives both the
// same seconds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/accounting/day_analysis.h"
#include "console/report/day_event_analysis.h"
#include "platform/text.h"
#include "support/test_env.h"

namespace zlv::console {
namespace {

const platform::LocalTime kLater{.year = 2026, .month = 3, .day = 10, .hour = 12};

// The agent's events reply for a day file's lines, as its reply writer wraps them.
std::u16string ReplyOf(const zlv::EventLineTable& table) {
  std::u16string xml = u"<zlvp><response><MessageId>{1}</MessageId><status>Success</status><details>";
  for (std::int32_t i = 0; i < table.LineCount; ++i) {
    const std::u16string n = platform::Utf8ToUtf16(std::to_string(i + 1));
    xml += u"<line_" + n + u">" + std::u16string(table.Lines[static_cast<std::size_t>(i)].view()) + u"</line_" + n +
           u">";
  }
  return xml + u"</details></response></zlvp>";
}

struct Both {
  zlv::EventLineTable agent;
  DayEventSummary console;
};

Both Analyse(const std::string& fixture) {
  Both both;
  EXPECT_TRUE(zlv::ReadEventLines(testing_support::FixturePath("day_files/analysis/" + fixture), both.agent));
  ConsoleEventLines lines;
  EXPECT_EQ(EvDurGraphParse(ReplyOf(both.agent), kLater, lines, both.console), DayParseStatus::kAnalysed);
  zlv::MeasureDay(both.agent, kLater);
  return both;
}

// The figures both analyses define alike: powered on, dimmed, monitor off,
// and shut down, hibernated and stood by upon idle.
TEST(AgentAgreement, both_analyses_give_a_day_the_same_seconds) {
  for (const char* fixture :
       {"agent_start_at_eight.txt", "booted_at_six.txt", "dim_across_the_last_line.txt", "dim_five_minutes.txt",
        "dim_then_monitor_off.txt", "empty.txt", "hibernate_on_request.txt", "hibernated_over_midnight.txt",
        "idle_hibernate.txt", "idle_lines_only.txt", "idle_shutdown_and_back.txt", "long_line_splits_the_period.txt",
        "long_line_tail_dropped.txt", "monitor_off_then_dim.txt", "monitor_off_to_end_of_day.txt",
        "monitor_on_after_midnight.txt", "negative_duration.txt", "power_off_on_request.txt",
        "standby_from_yesterday_hibernated.txt", "standby_from_yesterday_short.txt", "standby_on_request.txt",
        "standby_open_at_end_of_day.txt", "standby_turns_into_hibernation.txt", "standby_without_hibernation.txt",
        "up_after_idle_shutdown_overnight.txt"}) {
    const Both b = Analyse(fixture);
    EXPECT_EQ(b.console[kPoweredOn], b.agent.PoweredSeconds) << fixture;
    EXPECT_EQ(b.console[kDim], b.agent.DimSeconds) << fixture;
    EXPECT_EQ(b.console[kMonitorOff], b.agent.MonitorOffSeconds) << fixture;
    EXPECT_EQ(b.console[kOffUponIdle], b.agent.ShutdownSeconds) << fixture;
    EXPECT_EQ(b.console[kHibernateUponIdle], b.agent.IdleHibernateSeconds) << fixture;
    EXPECT_EQ(b.console[kStandbyUponIdle], b.agent.IdleStandbySeconds) << fixture;
  }
}

// Where the rules differ by design: the console keeps the fields of a line
// that does not parse from the line before it (and counts a date past its
// month's end on into the next month), the agent lets such a line match no
// tag. Each side keeps its own result.
TEST(AgentAgreement, a_stamp_that_does_not_parse_is_read_differently) {
  const Both b = Analyse("unparsed_and_stray_lines.txt");
  EXPECT_EQ(b.agent.DimSeconds, 120);
  // 120 s, then 11:02:00 kept for "garbage" up to 12:00:00, then 30 February
  // read as 2 March 12:10:00 up to 12:20:00.
  EXPECT_EQ(b.console[kDim], 120 + 3'480 + 600);
}

}  // namespace
}  // namespace zlv::console
