/*
 * Runs the scheduler loop on a real thread against a fake clock and checks its log, its tasks and
 * its started flag. A test waits until the loop blocks on the clock, moves time on, and waits
 * again before it looks at results, so no real delays are needed. Later tests let several starters
 * meet and expect a single loop to remain. The last test covers how a scheduled program is opened,
 * without any loop.
 */
#include "agent/schedule/scheduler_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "agent/base/agent_frame.h"
#include "agent/base/agent_log.h"
#include "agent/base/day_files.h"
#include "agent/base/day_files_env.h"
#include "agent/base/worker_slots.h"
#include "agent/settings/settings_records.h"
#include "platform/journal.h"
#include "platform/tasks.h"
#include "support/fake_process_list.h"

namespace {

using namespace zlv;
using namespace std::chrono_literals;
using testing_support::MakeTime;

class SchedulerThread : public testing_support::DayFilesTest {
 protected:
  // The clock stands 30 seconds before 18:00, the start time of the evening job. The started flag
  // is set by hand because Start launches the loop directly, without StartOrWakeScheduler.
  SchedulerThread() {
    Intiliazelogs(1);
    clock_.SetLocalTime(MakeTime(2026, 3, 2, 17, 59, 30));  // a Monday
    TheFrameState().SchedulerThreadStarted = 1;
  }
  // A test that fails early leaves the thread running, and destroying a joinable std::thread ends
  // the process. The thread is therefore stopped and joined here, before the members and the base
  // go.
  ~SchedulerThread() override {
    if (worker.joinable()) {
      Events().StopEvent.Set();
      worker.join();
    }
  }

  void Start() { worker = std::thread(SchedulerTracking); }
  // Lets the thread reach its next wait, then moves time on by `step`.
  void Step(std::chrono::milliseconds step) {
    // Time moved before the loop has begun its wait would not count towards that wait, so the
    // order of these two lines matters.
    ASSERT_TRUE(clock_.WaitForBlocked(1));
    clock_.Advance(step);
  }
  void Stop() {
    // The events are set once the loop is in a wait, so the end is tested from a settled state.
    ASSERT_TRUE(clock_.WaitForBlocked(1));
    Events().SchedulerChangedEvent.Set();
    Events().StopEvent.Set();
    worker.join();
  }

  std::thread worker;
};

TEST_F(SchedulerThread, without_work_it_ends_at_once_and_can_be_started_again) {
  Start();
  // The loop makes one short wait before it looks at the jobs; 5 ms are enough to end it.
  Step(5ms);
  // No stop event is set: the join returns because the loop ends by itself when there are no jobs.
  worker.join();
  const std::string log = AgentLogText();
  const auto started = log.find("InfoS:Schedule");
  const auto ended = log.find("InfoSs:Schedule");
  ASSERT_NE(started, std::string::npos);
  ASSERT_NE(ended, std::string::npos);
  EXPECT_LT(started, log.find("Scheduler has no work: JobCount 0"));
  EXPECT_LT(log.find("Scheduler has no work"), ended);
  // With the flag back at 0 a later request can start a new loop.
  EXPECT_EQ(TheFrameState().SchedulerThreadStarted, 0);
}

TEST_F(SchedulerThread, passes_fall_on_the_minute_and_the_end_deletes_the_tasks) {
  auto jobs = std::make_unique<SchedulerSettings>();
  jobs->JobCount = 1;
  jobs->Name[0] = u"Evening";
  jobs->EnabledFlag[0] = u"YES";
  jobs->Frequency[0][0] = u"Weekly";
  jobs->Frequency[0][2] = u"YES";  // Monday
  jobs->StartTime[0] = u"18:00:00";
  jobs->ApplyScheme[0] = u"Night";  // no such scheme file: the attempt is logged
  Settings().Jobs.Replace(std::move(jobs));

  Start();
  Step(5ms);
  EXPECT_TRUE(platform::TaskExists("Evening"));
  Step(29s);  // 17:59:59.005: the pass waits for the minute
  EXPECT_EQ(AgentLogText().find("Power Scheme Applied failed by Scheduler : Night"), std::string::npos);
  // The clock goes from 17:59:59.005 to 18:00:00.005 and so crosses the minute of the job's start
  // time.
  Step(1s);
  // Once the loop waits again its pass is over, and the log can be read.
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  EXPECT_NE(AgentLogText().find("Power Scheme Applied failed by Scheduler : Night"), std::string::npos);

  Stop();
  EXPECT_FALSE(platform::TaskExists("Evening"));
  EXPECT_EQ(TheFrameState().SchedulerThreadStarted, 0);
  EXPECT_NE(AgentLogText().find("InfoSs:Schedule"), std::string::npos);
}

// A weekly job that powers the machine on.
std::unique_ptr<SchedulerSettings> MorningJob() {
  auto jobs = std::make_unique<SchedulerSettings>();
  jobs->JobCount = 1;
  jobs->Name[0] = u"Morning";
  jobs->EnabledFlag[0] = u"YES";
  jobs->Frequency[0][0] = u"Weekly";
  // Powering on counts as work by itself: the job has no scheme, yet its task is made.
  jobs->PowerOn[0] = u"YES";
  return jobs;
}

TEST_F(SchedulerThread, a_change_of_the_jobs_makes_the_tasks_again_and_deletes_snoozed_ones) {
  auto jobs = MorningJob();
  // Passes the object rather than the pointer, as the test still needs jobs to rename it below.
  Settings().Jobs.Replace(*jobs);
  Start();
  Step(5ms);
  EXPECT_TRUE(platform::TaskExists("Morning"));

  jobs->Name[0] = u"Later";
  Settings().Jobs.Replace(std::move(jobs));
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  Events().SchedulerChangedEvent.Set();
  Step(5ms);
  // The second wait shows that the loop has finished remaking the tasks, so the checks below
  // cannot run too early.
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  EXPECT_TRUE(platform::TaskExists("Later"));
  // The loop has to reset the event itself, or its next wait would end at once.
  EXPECT_FALSE(Events().SchedulerChangedEvent.IsSet());
  Stop();
  EXPECT_FALSE(platform::TaskExists("Later"));
}

// ---------------------------------------------------------------------------
// The start: however the starters meet, one loop runs with its tasks.


struct StartCase {
  // Becomes part of the gtest test name, so it may hold only letters, digits and underscores.
  const char* what;
  // Brings the starters together; `start` is what ApplySchedulerSettings
  // and the scheduler pull call.
  std::function<void(testing_support::FakeClock&, const std::function<void()>& start)> meet;
};

class SchedulerStart : public SchedulerThread, public ::testing::WithParamInterface<StartCase> {
 protected:
  // The base constructor has just set the flag to 1; here no loop runs yet, and the starters must
  // find it at 0.
  SchedulerStart() { TheFrameState().SchedulerThreadStarted = 0; }
  // The loop runs in a worker slot and uses this fixture, so it must have ended before the slots
  // are reset and the members destroyed. The thread member of the base stays unused here.
  ~SchedulerStart() override {
    Events().SchedulerChangedEvent.Set();
    Events().StopEvent.Set();
    EXPECT_TRUE(WaitForAllWorkersToExit(std::chrono::minutes(2)));
    ResetWorkerSlots();
  }
  // A starter's call: start, or wake the running loop.
  void StartOrWake() {
    StartOrWakeScheduler(true, true, [this] {
      return StartWorker(kSlotScheduler, [this] {
        // Counts the loops actually entered, from the worker's own thread, which is why the
        // counter is atomic.
        ++loops;
        SchedulerTracking();
      });
    });
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping hits count as well: "aa"
    // occurs twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::atomic<int> loops{0};
};

TEST_P(SchedulerStart, leaves_exactly_one_loop_with_its_power_on_tasks) {
  GetParam().meet(clock_, [this] { StartOrWake(); });
  // The loop that runs waits on the clock with the jobs' task made.
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  // In the held case this means that the first loop picked up the new jobs and stayed, instead of
  // ending and being replaced.
  EXPECT_EQ(loops, 1);
  EXPECT_TRUE(WorkerRunning(kSlotScheduler));
  EXPECT_EQ(TheFrameState().SchedulerThreadStarted, 1);
  EXPECT_TRUE(platform::TaskExists("Morning"));
  const std::string log = AgentLogText();
  // The two marks cannot be confused: "InfoS:" does not occur within "InfoSs:".
  EXPECT_EQ(Count(log, "InfoS:Schedule"), 1) << log;
  EXPECT_EQ(Count(log, "InfoSs:Schedule"), 0) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Starters, SchedulerStart,
    ::testing::Values(
        StartCase{"two_starters_released_together",
                  [](testing_support::FakeClock&, const std::function<void()>& start) {
                    Settings().Jobs.Replace(MorningJob());
                    // Both threads wait at the latch, so their calls overlap as closely as
                    // possible.
                    std::latch go(1);
                    std::thread first([&] {
                      go.wait();
                      start();
                    });
                    std::thread second([&] {
                      go.wait();
                      start();
                    });
                    go.count_down();
                    first.join();
                    second.join();
                  }},
        StartCase{"a_request_while_the_ending_loop_is_held",
                  [](testing_support::FakeClock& clock, const std::function<void()>& start) {
                    // A loop without work, held on its way out: its line that
                    // it has no work waits for LogLock.
                    start();
                    ASSERT_TRUE(clock.WaitForBlocked(1));
                    // Taken before the clock moves; otherwise the loop could write its line and
                    // end before the new request arrives.
                    std::unique_lock held(LogLock());
                    clock.Advance(5ms);
                    // Meanwhile the jobs change and the request starts or wakes it.
                    Settings().Jobs.Replace(MorningJob());
                    start();
                    held.unlock();
                  }}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.what); });

TEST(ScheduledPrograms, a_program_file_is_started_and_anything_else_only_recorded) {
  testing_support::TestMachine machine;
  testing_support::FakeProcessTable processes;
  OpenScheduledProgram(u"C:\\tools\\Report.EXE", u"/month 12");
  const auto starts = processes.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].request.program, "C:\\tools\\Report.EXE");
  // The program is quoted and its arguments follow after a space. The upper-case .EXE still counts
  // as a program file.
  EXPECT_EQ(starts[0].request.commandLine, u"\"C:\\tools\\Report.EXE\" /month 12");
  OpenScheduledProgram(u"C:\\Reports\\month.bat", u"/q");
  OpenScheduledProgram(u"C:\\Reports\\summary.xlsx", u"");
  const auto journal = platform::ReadJournal();
  // The whole journal is compared, so this also shows that the started program left no entry in
  // it.
  EXPECT_EQ(journal, (std::vector<std::string>{"shell: open C:\\Reports\\month.bat /q",
                                               "shell: open C:\\Reports\\summary.xlsx"}));
}

}  // namespace
