/*
 * Checks how the agent decides that a disk or network transfer is under way and how it reads the
 * processor load, with scripted sources in place of the machine's own. Single samples are judged
 * first as plain values; a fixture then feeds a script of samples through the counter hook and
 * follows a whole check by its result, reason text, log and sleeps. A check whose query cannot be
 * opened or collected answers 0, the same as a found transfer, while a failing load query gives a
 * load of 0.
 */
#include "agent/power/activity_guards.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/accounting/power_model.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/day_files.h"
#include "agent/base/day_files_env.h"
#include "common/machine_sources.h"
#include "platform/journal.h"
#include "support/fake_sysinfo.h"
#include "support/fake_wmi.h"
#include "support/scripted_transfer_counters.h"
#include "support/stepping_clock.h"

namespace {

using namespace zlv;
using testing_support::ScriptedCounterRun;

TEST(TransferJudgement, busy_and_quiet_samples) {
  struct Case {
    const char* name;
    TransferSample sample;
    bool busy;
  };
  // Disk use is busy when the time is above 20 % and the operations, cut to whole numbers, are at
  // least 20, both of the same direction: 19.9 writes become 19 and fall short. Segments need more
  // than 100 each way after the same cut.
  const std::vector<Case> cases = {
      {"writes 25/s at 21 %", {.diskWriteTime = 21, .diskWrites = 25}, true},
      {"writes 20/s at exactly 20 %", {.diskWriteTime = 20, .diskWrites = 20}, false},
      {"writes 20/s at 21 %", {.diskWriteTime = 21, .diskWrites = 20}, true},
      {"writes 19.9/s count as 19", {.diskWriteTime = 90, .diskWrites = 19.9}, false},
      {"reads 30/s at 250 % (not capped)", {.diskReadTime = 250, .diskReads = 30}, true},
      {"reads 30/s at 20 %", {.diskReadTime = 20, .diskReads = 30}, false},
      {"write time with read operations", {.diskWriteTime = 90, .diskReads = 50}, false},
      {"segments 150 sent, 90 received", {.segmentsSent = 150, .segmentsReceived = 90}, false},
      {"segments 101 both ways", {.segmentsSent = 101, .segmentsReceived = 101}, true},
      {"segments 100.9 both ways count as 100", {.segmentsSent = 100.9, .segmentsReceived = 100.9}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SampleIsBusy(c.sample), c.busy) << c.name;
}

class TransferCheck : public testing_support::DayFilesTest {
 protected:
  TransferCheck() : run(std::make_shared<ScriptedCounterRun>()) {
    SetAgentClock(&clock);
    Intiliazelogs(1);
    // Each check gets a counter object of its own, but they share `run`, so a test can script the
    // samples beforehand and read the collection count afterwards.
    TheActivityGuardHooks().Counters = [this] {
      return std::make_unique<testing_support::ScriptedTransferCounters>(run);
    };
  }
  ~TransferCheck() override {
    // The hook holds a pointer to this fixture, so it has to go before the fixture does.
    ResetActivityGuardHooks();
    TheFrameState().DebugFlag = 0;
  }
  // `busy` busy samples among 11, the busy ones first.
  void Busy(int busy) {
    // Only the samples are replaced; the collection count and the scripted failures stay until a
    // test resets them.
    run->samples.clear();
    for (int i = 0; i < kTransferSamples; ++i)
      run->samples.push_back(i < busy ? TransferSample{.diskWriteTime = 21, .diskWrites = 25} : TransferSample{});
  }
  bool LogHas(const std::string& text) const { return AgentLogText().find(text) != std::string::npos; }

  testing_support::SteppingClock clock;
  std::shared_ptr<ScriptedCounterRun> run;
};

TEST_F(TransferCheck, the_majority_of_eleven_samples_decides_and_a_tie_would_be_busy) {
  struct Case {
    int busy;
    int result;
  };
  for (const Case& c : std::vector<Case>{{6, 0}, {5, 1}, {0, 1}, {11, 0}}) {
    Busy(c.busy);
    run->collections = 0;
    platform::WideField<255> reason;
    EXPECT_EQ(CheckDiskNetworkActivity(reason, kTransferCheckPaced), c.result) << c.busy;
    EXPECT_EQ(reason.view(), c.result == 0 ? kTransferReason : u"") << c.busy;
  }
  // Left by the case with 5 busy samples: 5 busy against 6 quiet gives the result 1.
  EXPECT_TRUE(LogHas("\t DF : 5 NDF : 6\r\n"));
  EXPECT_TRUE(LogHas("\tCoping / Moving / Deleting / Download operation\r\n"));
}

TEST_F(TransferCheck, eleven_samples_take_about_sixteen_seconds_in_mode_1_and_eleven_in_others) {
  Busy(0);
  platform::WideField<255> reason;
  CheckDiskNetworkActivity(reason, kTransferCheckPaced);
  const auto sleeps = clock.Sleeps();
  EXPECT_EQ(sleeps.size(), 21u);
  std::chrono::milliseconds total{0};
  for (auto s : sleeps) total += s;
  EXPECT_EQ(total, std::chrono::milliseconds(16000));
  // Two collections for each of the 11 samples; the 21 sleeps are the gaps between them.
  EXPECT_EQ(run->collections, 22);
  // The clock still holds the sleeps of the first run, so the second total starts after them.
  const auto before = clock.Sleeps().size();
  run->collections = 0;
  CheckDiskNetworkActivity(reason, 0);
  total = {};
  for (std::size_t i = before; i < clock.Sleeps().size(); ++i) total += clock.Sleeps()[i];
  EXPECT_EQ(total, std::chrono::milliseconds(11500));
}

TEST_F(TransferCheck, a_query_that_cannot_be_opened_counts_as_a_transfer) {
  run->openError = platform::kCountersCannotRead;
  platform::WideField<255> reason;
  EXPECT_EQ(CheckDiskNetworkActivity(reason, kTransferCheckPaced), 0);
  EXPECT_EQ(reason.view(), kTransferReason);
  EXPECT_TRUE(LogHas("ErrorN0:PO\tCode:-1073738810"));
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(TransferCheck, a_failing_collection_records_the_counter_rebuild_and_stops_sampling) {
  // Quiet samples alone would give 1, so the 0 below can only come from the failed collection.
  Busy(0);
  run->failCollection = 1;  // the second collection of the first sample
  platform::WideField<255> reason;
  EXPECT_EQ(CheckDiskNetworkActivity(reason, kTransferCheckPaced), 0);
  EXPECT_TRUE(LogHas("ErrorN0:PO1\tCode:-2147481643"));
  const auto journal = platform::ReadJournal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "command: lodctr /r"), 1);
  EXPECT_EQ(run->collections, 2);
}

TEST_F(TransferCheck, an_unreadable_counter_is_logged_and_judged_as_zero) {
  Busy(11);
  // Sample 1 loses a read time that was 0 anyway, so 10 of the 11 samples stay busy.
  run->failReads = {{0, platform::TransferCounter::kDiskWrites}, {1, platform::TransferCounter::kDiskReadTime}};
  platform::WideField<255> reason;
  // Sample 0 loses its writes (not busy); the rest stay busy.
  EXPECT_EQ(CheckDiskNetworkActivity(reason, kTransferCheckPaced), 0);
  EXPECT_TRUE(LogHas("ErrorN0:PO3\tCode:-2147481643"));
  EXPECT_TRUE(LogHas("ErrorN0:PO2\tCode:-2147481643"));
  TheFrameState().DebugFlag = 1;
  run->collections = 0;
  run->failReads.clear();
  Busy(1);
  CheckDiskNetworkActivity(reason, kTransferCheckPaced);
  // The first sample is the only busy one, yet its line shows both counts at 0: it is written
  // before the sample is counted.
  EXPECT_TRUE(LogHas("\nRead : 0 \t Write : 25 \t ReadPercent : 0.000000 \t WritePercent : 21.000000 \t Netsent : "
                     "0.000000 \t NetRec : 0.000000 DF : 0 NDF : 0"));
}

class ProcessorLoad : public ::testing::Test {
 protected:
  ProcessorLoad() { SetMachineSources(&system, &wmi); }
  ~ProcessorLoad() override {
    // The sources point at members of this fixture, so they are taken back before those members
    // are destroyed.
    SetMachineSources(nullptr, nullptr);
    platform::WmiFaultSwitches().Clear();
  }
  testing_support::FakeSystemInfo system;
  testing_support::FakeWmi wmi;
};

TEST_F(ProcessorLoad, reads_the_total_processor_time_and_gives_0_when_it_cannot) {
  struct Case {
    std::optional<std::u16string> answer;  // none: no object
    std::int32_t load;
  };
  const std::vector<Case> cases = {{u"37", 37}, {u"", 0}, {u"busy", 0}, {std::nullopt, 0}};
  for (const Case& c : cases) {
    if (c.answer)
      wmi.Set(kProcessorLoadQuery, {testing_support::Rec({{u"PercentProcessorTime", testing_support::Text(*c.answer)}})});
    else
      wmi.Set(kProcessorLoadQuery, {});
    // Starts at a value no case expects, so a 0 shows that the call wrote it.
    std::int32_t load = -1;
    EXPECT_EQ(getcpuload(load), 0);
    EXPECT_EQ(load, c.load);
  }
  // A readable 37 is in place, so the 0 can only come from the failed connection.
  wmi.Set(kProcessorLoadQuery, {testing_support::Rec({{u"PercentProcessorTime", testing_support::Text(u"37")}})});
  platform::WmiFaultSwitches().Add({.step = platform::WmiStep::kConnect});
  std::int32_t load = -1;
  getcpuload(load);
  EXPECT_EQ(load, 0);
}

}  // namespace
