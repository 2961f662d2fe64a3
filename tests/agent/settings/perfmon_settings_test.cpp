/*
 * Checks the way performance monitoring settings take from an apply request into the live record,
 * the settings file, the change event and the reply to a get request. The children of the details
 * are matched by position and not by name, in the order ApplyXml lists them. The live record and
 * the events are shared by the process, so the fixture puts them into a known state before each
 * case. A request that cannot be parsed makes the handler load the stored file instead.
 */
#include "agent/settings/perfmon_settings.h"

#include <gtest/gtest.h>

#include "agent/base/agent_events.h"
#include "agent/requests/perfmon_requests.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::Details;
using testing_support::FixturePath;
using testing_support::ReadFileBytes;
using testing_support::ReadReply;
using testing_support::RequestXml;
using testing_support::TestMachine;

// Only the fourth value varies; with "15" the request carries the values of the golden file.
std::u16string ApplyXml(std::string_view performanceFrequency) {
  return RequestXml("ApplyPerfMonSettings",
                    Details({{"AvailablityMonitoringFlag", "Yes"}, {"AvailablityMonitoringFrequency", "30"},
                             {"PerformanceFlag", "Yes"}, {"PerformanceFrequency", std::string(performanceFrequency)},
                             {"DiskUsage", "No"}, {"CPUUsage", "Yes"}, {"NetworkUsage", "No"}, {"MemoryUsage", "Yes"}}));
}

// The names are dropped because the tests compare values by position.
std::vector<std::string> Texts(const std::u16string& reply) {
  std::vector<std::string> texts;
  for (const auto& [name, text] : ReadReply(reply).details) texts.push_back(text);
  return texts;
}

class PerfmonRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record outlives a test, and a short request keeps the fields it does not reach, so
    // values left by an earlier case would show up in the next one.
    LivePerfmonSettings().Clear();
    // The events have to exist before a handler signals one. The last test also relies on
    // PerfmonChangedEvent starting out unset.
    CreateAgentEvents();
  }
  void TearDown() override { LivePerfmonSettings().Clear(); }
  // As a member it is built before SetUp and destroyed after TearDown, so the install folder lasts
  // for the whole case.
  TestMachine machine_;
};

TEST_F(PerfmonRequests, apply_stores_the_golden_file_answers_it_and_signals_the_change) {
  EXPECT_EQ(ReadReply(HandleApplyPerfMonSettings(MakeRequest(), ApplyXml("15"))).status, "Success");
  EXPECT_EQ(machine_.ReadInstallFile("conf/PerfmonConfig.xml"), ReadFileBytes(FixturePath("settings/PerfmonConfig.xml")));
  EXPECT_TRUE(Events().PerfmonChangedEvent.IsSet());
  EXPECT_EQ(Texts(HandleGetPerfmonSettings(MakeRequest(), u"")),
            (std::vector<std::string>{"Yes", "30", "Yes", "15", "No", "Yes", "No", "Yes"}));

  // A separate record read in file mode shows that the values reached the disk, whereas the get
  // reply above can be answered from the live record.
  PerfmonSettings back;
  std::u16string reply;
  ASSERT_EQ(xmlparsePerfmon(u"", back, kModeFile, reply, MakeRequest()), ReadOutcome::kRead);
  EXPECT_EQ(back.PerformanceFrequency, 15);
  EXPECT_EQ(back.AvailablityMonitoringFrequency, 30);
  EXPECT_EQ(back.MemoryUsage.view(), u"Yes");
}

TEST_F(PerfmonRequests, a_frequency_that_is_no_number_is_stored_as_zero) {
  HandleApplyPerfMonSettings(MakeRequest(), ApplyXml("often"));
  // "often" does not start with a number, so the request is still accepted and 0 goes into both
  // the live record and the file.
  EXPECT_EQ(LivePerfmonSettings().Get().PerformanceFrequency, 0);
  EXPECT_NE(machine_.ReadInstallFile("conf/PerfmonConfig.xml").find("<PerformanceFrequency>0<"), std::string::npos);
}

TEST_F(PerfmonRequests, five_children_change_five_fields_and_a_ninth_is_ignored) {
  HandleApplyPerfMonSettings(MakeRequest(), ApplyXml("15"));
  // The names a to e show that position alone counts. Positions 1 to 5 take new values, while 6 to
  // 8 keep Yes, No and Yes from the request before.
  HandleApplyPerfMonSettings(MakeRequest(), RequestXml("ApplyPerfMonSettings",
                                                   Details({{"a", "No"}, {"b", "1"}, {"c", "No"}, {"d", "2"}, {"e", "Yes"}})));
  EXPECT_EQ(Texts(HandleGetPerfmonSettings(MakeRequest(), u"")),
            (std::vector<std::string>{"No", "1", "No", "2", "Yes", "Yes", "No", "Yes"}));
  // Eight children fill the record. The ninth must neither appear in the reply nor overwrite the
  // eighth field, MemoryUsage, which stays x and does not become y.
  HandleApplyPerfMonSettings(MakeRequest(),
                             RequestXml("ApplyPerfMonSettings", Details({{"a", "x"}, {"b", "1"}, {"c", "x"}, {"d", "2"},
                                                                         {"e", "x"}, {"f", "x"}, {"g", "x"}, {"h", "x"},
                                                                         {"ninth", "y"}})));
  EXPECT_EQ(Texts(HandleGetPerfmonSettings(MakeRequest(), u"")).size(), 8u);
  EXPECT_EQ(LivePerfmonSettings().Get().MemoryUsage.view(), u"x");
}

TEST_F(PerfmonRequests, nothing_is_read_at_start_and_a_failed_apply_reads_the_file) {
  machine_.WriteInstallFile("conf/PerfmonConfig.xml", ReadFileBytes(FixturePath("settings/PerfmonConfig.xml")));
  // A start reads no file: empty texts and 0 frequencies.
  EXPECT_EQ(Texts(HandleGetPerfmonSettings(MakeRequest(), u"")),
            (std::vector<std::string>{"", "0", "", "0", "", "", "", ""}));
  // The cut-off tag does not parse, so the request is answered with a mismatch and the change
  // event stays unset.
  const auto view = ReadReply(HandleApplyPerfMonSettings(MakeRequest(), u"<details"));
  EXPECT_EQ(view.reason, "Query Message Mismatch");
  EXPECT_FALSE(Events().PerfmonChangedEvent.IsSet());
  // The same get request now returns the values of the file, because the failed apply loaded it
  // into the live record.
  EXPECT_EQ(Texts(HandleGetPerfmonSettings(MakeRequest(), u"")),
            (std::vector<std::string>{"Yes", "30", "Yes", "15", "No", "Yes", "No", "Yes"}));
}

}  // namespace
