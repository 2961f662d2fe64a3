// A day's report from what the real agent serves: a day file in the agent's
// own format is staged in its install, asked for with the console's events
// request, analysed and turned into the report's figures and texts.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "agent/agent_process.h"
#include "common/host_settings.h"
#include "console/client/agent_transport.h"
#include "console/client/request_builders.h"
#include "console/report/day_event_analysis.h"
#include "console/report/savings_figures.h"
#include "platform/text.h"
#include "support/test_env.h"

namespace zlv::console {
namespace {

using testing_support::AgentProcess;

constexpr const char* kTimeScale = "60";
// The report is made a week after the day.
const platform::LocalTime kLater{.year = 2026, .month = 3, .day = 9, .hour = 10};

class SavingsReportAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(testing_support::kAgent));
    std::filesystem::copy_file(testing_support::FixturePath("day_files/console_report/ZLVEvents03022026.txt"),
                               agent_.install() / "dat" / "ZLVEvents03022026.txt");
    ASSERT_TRUE(agent_.Start({"ZELVANEDEBUG"}, kTimeScale)) << agent_.Log();
    // The port where the agent's start left it.
    address_.port = ReadRequestPort(agent_.install().string(), RequestPortElement::kSecondChild).value_or(0);
    ASSERT_EQ(address_.port, agent_.port());
    std::u16string status;
    ASSERT_TRUE(BuildOperationRequest(status, u"GetSystemstatus"));
    ASSERT_TRUE(AgentProcess::Eventually(
        [&] { return SendAgentRequest(channels::SendGetSystemStatus, status, address_).ok(); }))
        << agent_.Log();
  }

  ExchangeResult Events(int year, int month, int day) {
    std::u16string request;
    EXPECT_TRUE(BuildOperationRequestWithParam(request, u"GetZLVEvents", FordateOf(year, month, day), "operation",
                                               "fordate"));
    return SendAgentRequest(channels::SendGetEvents, request, address_);
  }

  AgentProcess agent_;
  AgentAddress address_;
};

TEST_F(SavingsReportAgent, a_served_day_gives_its_durations_figures_and_texts) {
  const ExchangeResult reply = Events(2026, 3, 2);
  ASSERT_TRUE(reply.ok()) << static_cast<int>(reply.status);
  ConsoleEventLines lines;
  DayEventSummary day;
  ASSERT_EQ(EvDurGraphParse(reply.reply, kLater, lines, day), DayParseStatus::kAnalysed);

  // Off on request from midnight to 07:00 and from 22:00 to the day's end.
  EXPECT_EQ(day[kOff], 7 * 3'600 + 7'200);
  EXPECT_EQ(day[kOffUponIdle], 0);
  // Dimmed 5 minutes and monitor off 20 inside the first idle spell.
  EXPECT_EQ(day[kDim], 300);
  EXPECT_EQ(day[kMonitorOff], 1'200);
  // Stand-by of 40 minutes that turned into hibernation after 20.
  EXPECT_EQ(day[kStandby], 1'200);
  EXPECT_EQ(day[kStandbyUponIdle], 1'200);
  EXPECT_EQ(day[kHibernate], 1'200);
  EXPECT_EQ(day[kHibernateUponIdle], 1'200);
  // Idle without a saving state: 40 - 25 minutes, 4 minutes, 55 - 40 minutes.
  EXPECT_EQ(day[kIdle], 900 + 240 + 900);
  EXPECT_EQ(day[kPoweredOn], kSecondsPerDay - 1'200 - 32'400);
  EXPECT_EQ(day[kActive], kSecondsPerDay - 2'040 - 1'200 - 1'200 - 1'200 - 300 - 32'400);
  EXPECT_EQ(day.histogram.counts[0], 1);
  EXPECT_EQ(day.histogram.counts[3], 2);
  EXPECT_EQ(day.histogram.seconds[3], 2'400 + 3'300);
  EXPECT_EQ(day.histogram.total, 5'940);
  EXPECT_FLOAT_EQ(day.PwrconValue, 1.25f);
  EXPECT_FLOAT_EQ(day.PwrsavValue, 0.31f);

  // A separate LCD monitor of 100 W (2 W off), computer 100/50/4/2 W.
  const SavingsInputs inputs{{.MonOn = 100, .MonOff = 2, .CpuMax = 100, .CpuIdle = 50, .CpuStby = 4, .CpuOff = 2},
                             u"others",
                             u"LCD"};
  const SavingsFigures f = ComputeSavings(day, inputs);
  // The saving states: 0.16225 kWh as they would have been, 0.0329 as they
  // were; the day's own figures then give 1.25 + 0.1 + 0.31 - 0.1293.
  EXPECT_NEAR(f.NowIs, 1.531f, 1e-4);
  EXPECT_NEAR(f.Saved, 0.439f, 1e-4);
  EXPECT_NEAR(f.WouldHaveBeen, 1.97f, 1e-4);
  EXPECT_NEAR(f.Percentage, 22.2843f, 1e-3);
  const ReportLists lists = BuildReportLists(day, f);
  EXPECT_EQ(lists.totals[3][1], u"22.28 %");
  EXPECT_EQ(lists.co2[0][1], u"307.30 Grams");
  EXPECT_EQ(lists.details[0][1], u"15 Hrs : 0 Mins");
  EXPECT_EQ(lists.states[0], (ReportRow{u"IDLE", u"1 Hr  : 39 Mins"}));
}

TEST_F(SavingsReportAgent, a_day_without_a_file_is_no_data) {
  const ExchangeResult reply = Events(2026, 3, 3);
  ASSERT_TRUE(reply.ok());
  ConsoleEventLines lines;
  DayEventSummary day;
  EXPECT_EQ(EvDurGraphParse(reply.reply, kLater, lines, day), DayParseStatus::kFailureReply);
}

}  // namespace
}  // namespace zlv::console
