/*
 * Checks the service's watchdog at three levels: the length of its wait for the agent's pipe, the
 * rule that decides on a restart, and whole passes with the recognition of the agent. The passes
 * run on a second thread against a fake process table and a clock that the test's own thread
 * moves, so a pass that blocks goes on only when the test advances the time. What a pass decides
 * is read back from the shared service state, the log lines and the recorded starts. The
 * recognition tests use real child processes instead, because there the executable and the
 * environment of a process matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "common/agent_instance.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/owned_files.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "service/service_env.h"
#include "support/fake_clock.h"
#include "support/fake_process_list.h"

namespace {

using namespace zlv::service;
using testing_support::FakeProcessTable;
using testing_support::MakeTime;

TEST(AgentPipeWait, lasts_at_least_its_real_floor_however_fast_the_clock_runs) {
  testing_support::FakeClock hand;
  EXPECT_EQ(AgentPipeWaitOn(hand), kAgentPipeWait) << "a clock moved by hand";
  for (const double scale : {1.0, 2.0, 3.0}) {
    const auto clock = platform::CreateScaledClock(scale, 0);
    EXPECT_EQ(AgentPipeWaitOn(*clock), kAgentPipeWait) << scale << " times as fast: longer than the floor already";
  }
  // From four times real speed on, the usual wait would be over before the real floor, so it is
  // stretched in clock time. The wait is a whole number of clock milliseconds, and at 4.0 one of
  // them is a quarter of a real millisecond, so rounding up stays inside the 1 ms allowed.
  for (const double scale : {4.0, 240.0, 3600.0, 86400.0}) {
    const auto clock = platform::CreateScaledClock(scale, 0);
    const std::chrono::milliseconds wait = AgentPipeWaitOn(*clock);
    EXPECT_GE(*clock->RealDuration(wait), kAgentPipeRealWait) << scale << " times as fast";
    EXPECT_LE(*clock->RealDuration(wait), kAgentPipeRealWait + std::chrono::milliseconds(1)) << scale << " times as fast";
  }
}

// The rule is tested as a plain function of the count, the last two start times and the present
// time, without a process or a clock. Only the day of the month is compared, so 2 February and 2
// March are the same day to it.
TEST(MissingAgentRule, restarts_are_limited_per_day_of_the_month) {
  const platform::LocalTime never{};
  const platform::LocalTime start = MakeTime(2026, 3, 2, 8, 0, 0);
  struct Case {
    const char* what;
    int count;
    platform::LocalTime last;
    platform::LocalTime previous;
    platform::LocalTime now;
    MissingAgentPlan plan;
  };
  // On the same day the gap between the last two starts decides: 41 s resets the count to 0, while
  // 40 s or less, even a negative gap, adds one. A count of 0 or 1 thus becomes 1 or 2 and still
  // restarts; 2 becomes 3, which logs and withholds the restart; 3 stays 3 in silence. A field
  // left out of a plan expects its default.
  const std::vector<Case> cases = {
      {"never started: another day", 2, never, never, start, {.restart = true, .quickRestartCount = 0}},
      {"started another day", 3, MakeTime(2026, 3, 1, 23, 59), never, start, {.restart = true}},
      {"same day of another month counts as the same day", 3, MakeTime(2026, 2, 2, 8), never, start,
       {.quickRestartCount = 3}},
      {"first restart after a start", 0, start, never, MakeTime(2026, 3, 2, 8, 1),
       {.restart = true, .quickRestartCount = 0}},
      {"starts 41 s apart", 1, MakeTime(2026, 3, 2, 8, 0, 41), start, MakeTime(2026, 3, 2, 8, 2),
       {.restart = true, .quickRestartCount = 0}},
      {"starts 40 s apart", 0, MakeTime(2026, 3, 2, 8, 0, 40), start, MakeTime(2026, 3, 2, 8, 2),
       {.restart = true, .quickRestartCount = 1}},
      {"a failed start counts as 0 s", 1, start, start, MakeTime(2026, 3, 2, 8, 2),
       {.restart = true, .quickRestartCount = 2}},
      {"a clock set back counts as quick", 0, start, MakeTime(2026, 3, 2, 9), MakeTime(2026, 3, 2, 10),
       {.restart = true, .quickRestartCount = 1}},
      {"the limit: logged once, no restart", 2, start, start, MakeTime(2026, 3, 2, 8, 3),
       {.logUnableToStart = true, .quickRestartCount = 3}},
      {"past the limit: quiet", 3, start, start, MakeTime(2026, 3, 2, 8, 4), {.quickRestartCount = 3}},
  };
  for (const Case& c : cases) {
    const MissingAgentPlan plan = PlanMissingAgent(c.count, c.last, c.previous, c.now);
    EXPECT_EQ(plan.restart, c.plan.restart) << c.what;
    EXPECT_EQ(plan.logUnableToStart, c.plan.logUnableToStart) << c.what;
    EXPECT_EQ(plan.quickRestartCount, c.plan.quickRestartCount) << c.what;
  }
}

class Watchdog : public testing_support::ServiceTest {
 protected:
  Watchdog() {
    // Matching by image name alone lets bare entries of the fake table count as the agent, though
    // they have no executable to inspect.
    SetAgentMatcher([](const platform::ProcessEntry& p) { return p.imageName == "ZelvaneAgentSe.exe"; });
    platform::ServiceConfig config;
    config.serviceType = platform::kServiceWin32OwnProcess;
    // Registered as demand start, so the test for automatic start can only pass if the watchdog
    // changed the setting.
    config.startType = platform::kServiceDemandStart;
    config.binaryPath = "\"/opt/z/ZelvaneService.exe\"";
    platform::CreateService("ZELVANE", config);
  }

  // One pass a minute later than the last. A pass that started an agent
  // waits for its pipe: `whileWaiting` then runs (the agent makes its pipe),
  // or, without one, the wait runs out (the agents of these tests are only
  // entries of a process table).
  void Pass(std::function<void()> whileWaiting = nullptr) {
    clock_.fake.Advance(kWatchdogPeriod);
    std::atomic<bool> done{false};
    // The pass needs a thread of its own: it blocks on the fake clock, which only the calling
    // thread moves.
    std::thread pass([&] {
      WatchdogPass(count_);
      done = true;
    });
    // This limit is in real time, as the fake clock stands still unless it is moved.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done && std::chrono::steady_clock::now() < end) {
      // A pass that starts no agent may never block, so the wait is cut into 20 ms slices and
      // `done` is looked at between them.
      if (!clock_.fake.WaitForBlocked(1, std::chrono::milliseconds(20))) continue;
      if (whileWaiting) {
        // The exchange empties the callback before running it, so it runs once; if the pass blocks
        // again, the next round lets the wait run out.
        std::exchange(whileWaiting, nullptr)();
      } else {
        clock_.fake.Advance(kAgentPipeWait);
      }
    }
    pass.join();
  }

  std::size_t Count(const std::string& line) const {
    const auto lines = LogLines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  FakeProcessTable processes_;
  // Count of quick restarts, kept between passes as the watchdog keeps it; the limit of three can
  // only be reached because it carries over.
  int count_ = 0;
};

TEST_F(Watchdog, a_running_agent_is_left_alone) {
  processes_.Add("ZelvaneAgentSe.exe");
  Pass();
  EXPECT_TRUE(TheServiceState().AgentFound);
  EXPECT_TRUE(processes_.Starts().empty());
}

TEST_F(Watchdog, a_missing_agent_is_started_from_the_install_folder) {
  processes_.Add("firefox.exe");
  Pass();
  ASSERT_EQ(processes_.Starts().size(), 1u);
  const platform::StartRequest request = processes_.Starts()[0].request;
  EXPECT_EQ(request.program, (machine_.install() / "bin" / "ZelvaneAgentSe.exe").string());
  EXPECT_EQ(request.commandLine, u"ZelvaneAgentSe.exe");
  // Started at the pass's time, before the wait for its pipe ran out.
  EXPECT_EQ(TheServiceState().LastAgentStart,
            platform::FromFileTime(platform::ToFileTime(clock_.Now()) -
                                   std::chrono::milliseconds(kAgentPipeWait).count() * platform::kFileTimePerMs));
  EXPECT_EQ(TheServiceState().AgentProcess, processes_.Starts()[0].pid);
  const std::vector<std::string> expected = {"I:Info:Process Recall", "I:Info:Call Process",
                                             "E:ErrorNo:PP\tCode:2"};
  // Only the last three lines are compared, so what the pass logged before it recalled the agent
  // does not matter here.
  const auto lines = LogLines();
  // The pipe is looked for before the scan (not there yet), then right after the start.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), expected);
  Pass();
  EXPECT_EQ(processes_.Starts().size(), 1u) << "the started agent is found at the next pass";
}

TEST_F(Watchdog, a_stop_that_comes_during_the_scan_starts_no_agent) {
  CreateServiceStopEvent();
  processes_.Add("firefox.exe");
  // The stop comes while the pass looks for the agent (and finds none).
  std::atomic<int> looks{0};
  // The first look delivers the stop from inside the scan, after the pass has begun. The table
  // needs at least one entry for this, or the matcher would not be called.
  SetAgentMatcher([&looks](const platform::ProcessEntry&) {
    if (looks++ == 0) ServiceControlHandler(platform::kServiceControlStop, 0);
    return false;
  });
  // Called directly rather than through Pass: with no agent started there is no wait for a pipe,
  // so nothing has to move the clock.
  WatchdogPass(count_);
  EXPECT_GT(looks.load(), 0);
  EXPECT_TRUE(TheServiceState().ServiceStopEvent->IsSet());
  EXPECT_TRUE(processes_.Starts().empty());
  EXPECT_EQ(TheServiceState().AgentProcess, 0u);
  EXPECT_EQ(Count("I:Info:Call Process"), 0u);
}

TEST_F(Watchdog, the_pipe_that_a_started_agent_makes_meanwhile_is_opened_without_an_error) {
  int server = -1;
  Pass([&] { ASSERT_EQ(platform::CreatePipeServer(kAgentPipeName, server), platform::kErrorSuccess); });
  ASSERT_EQ(processes_.Starts().size(), 1u);
  {
    // The pipe is shared state under this mutex; the block releases it before CloseAgentPipe is
    // called.
    std::lock_guard lock(TheServiceState().pipeMutex);
    EXPECT_TRUE(TheServiceState().AgentPipe.IsOpen());
  }
  const auto lines = LogLines();
  // The search begins at the start of the agent, because the look for the pipe before the scan may
  // fail rightly; only an error after the start would be wrong.
  const auto started = std::find(lines.begin(), lines.end(), "I:Info:Call Process");
  ASSERT_NE(started, lines.end());
  EXPECT_EQ(std::find(started, lines.end(), "E:ErrorNo:PP\tCode:2"), lines.end());
  CloseAgentPipe();
  platform::ClosePipeServer(kAgentPipeName, server);
}

TEST_F(Watchdog, three_failed_starts_on_one_day_give_up_until_the_day_changes) {
  Pass();  // a successful start
  ASSERT_EQ(processes_.Starts().size(), 1u);
  processes_.Remove(processes_.Starts()[0].pid);
  // Failed attempts are recorded in Starts() too. Of the six passes below, the first finds no
  // earlier start to measure against and tries with count 0, the next two try with counts 1 and 2,
  // the fourth reaches 3 and logs, and the last two stay quiet: 1 + 3 = 4 starts.
  processes_.FailStarts(platform::kErrorFileNotFound, 100);
  for (int i = 0; i < 6; ++i) Pass();
  EXPECT_EQ(processes_.Starts().size(), 4u) << "one start and three failed attempts";
  EXPECT_EQ(Count("E:ErrorNo : Unable to start Zelvane Agent"), 1u);
  EXPECT_EQ(Count("E:ErrorNo:2\tCode:2"), 3u);

  platform::LocalTime tomorrow = clock_.Now();
  // Changing the day field is enough, since the rule looks at nothing else of the date; the
  // attempt is made although starts still fail.
  tomorrow.day = 3;
  clock_.fake.SetLocalTime(tomorrow);
  Pass();
  EXPECT_EQ(processes_.Starts().size(), 5u) << "a new day of the month tries again";
}

// A failed start leaves no last start time behind, so each pass meets the "never started" case,
// which resets the count and never reaches the limit.
TEST_F(Watchdog, without_any_successful_start_every_pass_tries_again) {
  processes_.FailStarts(platform::kErrorFileNotFound, 100);
  for (int i = 0; i < 5; ++i) Pass();
  EXPECT_EQ(processes_.Starts().size(), 5u);
  EXPECT_EQ(Count("E:ErrorNo : Unable to start Zelvane Agent"), 0u);
}

// The passes, and so the starts, lie a minute or more apart, above the 40 s that count as quick;
// the count goes back to 0 each time.
TEST_F(Watchdog, an_agent_that_keeps_exiting_is_restarted_at_every_pass) {
  for (int i = 0; i < 5; ++i) {
    Pass();
    for (const auto& started : processes_.Starts()) processes_.Remove(started.pid);
  }
  EXPECT_EQ(processes_.Starts().size(), 5u);
}

TEST_F(Watchdog, without_an_install_folder_no_agent_is_started_from_the_current_folder) {
  TheServiceState().ServiceInstallPath.clear();
  // The log is opened with an explicit folder, as the cleared install path can no longer lead to
  // it.
  OpenServiceLog(machine_.install().string() + "/");
  Pass();
  EXPECT_TRUE(processes_.Starts().empty());
  EXPECT_EQ(Count("E:ErrorNo:2\tCode:3"), 1u);
}

TEST_F(Watchdog, every_pass_sets_the_service_back_to_automatic_start) {
  // With the agent running, the pass has nothing to start, which shows that the start type is set
  // regardless.
  processes_.Add("ZelvaneAgentSe.exe");
  Pass();
  platform::ServiceConfig config;
  ASSERT_EQ(platform::QueryServiceConfig("ZELVANE", config), platform::kErrorSuccess);
  EXPECT_EQ(config.startType, platform::kServiceAutoStart);
  EXPECT_EQ(config.serviceType, 0x110u);
  EXPECT_EQ(config.binaryPath, "\"/opt/z/ZelvaneService.exe\"");
}

// The default recognition, on real processes: a copy of a harmless program
// stands in for the agent.
class AgentRecognition : public testing_support::ServiceTest {
 protected:
  // Builds a process with the agent's name whose folder tells its install and whose environment
  // tells its machine, the two things the recognition compares.
  std::uint32_t StartCopy(const std::filesystem::path& folder, const std::filesystem::path& machine) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path program = folder / "ZelvaneAgentSe.exe";
    // Two processes may share a folder, and copy_file reports an error when the target exists, so
    // the first copy is used again.
    if (!std::filesystem::exists(program)) std::filesystem::copy_file("/bin/sleep", program);
    platform::StartRequest request;
    request.program = program.string();
    // The program sleeps for 30 seconds: long enough for the checks, and it ends by itself if
    // nothing ends it.
    request.commandLine = u"ZelvaneAgentSe.exe 30";
    request.environment = {"ZELVANE_MACHINE=" + machine.string()};
    std::uint32_t pid = 0;
    EXPECT_EQ(platform::CreateLinuxProcesses()->Start(request, pid), platform::kErrorSuccess);
    pids_.push_back(pid);
    return pid;
  }
  ~AgentRecognition() override {
    for (const std::uint32_t pid : pids_) {
      // Each process is a child of the test, so it is ended first and then waited for; an ended
      // child stays a zombie until it is collected.
      platform::CreateLinuxProcesses()->End(pid, "ZelvaneAgentSe.exe");
      platform::WaitForChild(pid);
    }
  }
  bool Recognised(std::uint32_t pid) {
    // The answer comes back through the shared state, so a hit from an earlier call must be
    // cleared first.
    TheServiceState().AgentFound = false;
    FindAgentProcess({.pid = pid, .imageName = "ZelvaneAgentSe.exe"});
    return TheServiceState().AgentFound;
  }
  std::vector<std::uint32_t> pids_;
};

TEST_F(AgentRecognition, only_the_installed_agent_of_this_machine_counts) {
  // Each of the other two processes differs from this one in a single respect, the machine or the
  // install folder, so a wrong answer points at the comparison that failed.
  const std::uint32_t ours = StartCopy(machine_.install() / "bin", machine_.machine());
  const std::uint32_t otherMachine = StartCopy(machine_.install() / "bin", machine_.root() / "elsewhere");
  const std::uint32_t otherInstall = StartCopy(machine_.root() / "other" / "bin", machine_.machine());
  EXPECT_TRUE(Recognised(ours));
  EXPECT_FALSE(Recognised(otherMachine));
  EXPECT_FALSE(Recognised(otherInstall));
  TheServiceState().ServiceInstallPath.clear();
  // Without an install folder the executable cannot be told: the agent's
  // instance lock decides.
  EXPECT_FALSE(Recognised(otherInstall));
  {
    platform::FileLock lock(zlv::AgentInstanceLockFile());
    ASSERT_TRUE(lock.held());
    EXPECT_TRUE(Recognised(otherInstall));
    // The lock stands in only for the unknown executable; a process of another machine is still
    // turned down while it is held.
    EXPECT_FALSE(Recognised(otherMachine));
  }
  TheServiceState().AgentFound = false;
  FindAgentProcess({.pid = ours, .imageName = "ZelvaneService.exe"});
  EXPECT_FALSE(TheServiceState().AgentFound);
}

}  // namespace
