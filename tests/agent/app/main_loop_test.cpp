/*
 * Exercises the agent's minute loop at three levels: pure functions fed from tables, single calls
 * of the five- and ten-minute work, and the loop itself on a thread of its own under a fake clock.
 * The fixture swaps the sampling and estimate hooks for recorders, so a test can read back on
 * which pass each one ran. The clock is moved only once the loop is seen blocked in its wait,
 * which makes the passes repeatable. The last part runs a table of scenarios for two kinds of
 * held-back audit line and compares whole audit files. A loop thread ends through StopEvent or the
 * missing service, and one of them has to come before the join.
 */
#include "agent/app/main_loop.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "agent/app/agent_stop.h"
#include "agent/base/audit_file.h"
#include "agent/base/peer_lines.h"
#include "common/agent_end.h"
#include "frame_env.h"
#include "platform/session.h"

namespace {

// The after-logout worker's starts (a worker routine takes no state).
std::atomic<int> afterLogoutRuns{0};

using namespace testing_support;
using std::chrono::seconds;

// ---------------------------------------------------------------------------
// Pure decisions

TEST(PassCounting, five_minute_work_from_the_6th_pass_and_ten_minute_work_from_the_11th) {
  // One counters object goes through all 31 calls, because whether a pass is due depends on the
  // passes counted before it.
  zlv::LoopCounters counters;
  std::vector<int> five, ten;
  for (int pass = 1; pass <= 31; ++pass) {
    const zlv::PassWork work = zlv::CountPass(counters);
    if (work.fiveMinute) five.push_back(pass);
    if (work.tenMinute) ten.push_back(pass);
  }
  // The first five passes bring no work, then it comes every five: 6, 11, 16 and so on. The
  // ten-minute work starts at 11 and repeats every ten, so each of its passes is a five-minute
  // pass as well.
  EXPECT_EQ(five, (std::vector<int>{6, 11, 16, 21, 26, 31}));
  EXPECT_EQ(ten, (std::vector<int>{11, 21, 31}));
}

TEST(Uptime, the_tick_count_wraps_are_counted) {
  // A 32-bit millisecond count starts again at zero after 2^32 ms, about 49.7 days. The 64-bit
  // uptime keeps the number of wraps in its upper half.
  constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;
  struct Case {
    std::uint64_t before;
    std::uint32_t tick;
    std::uint64_t after;
  };
  // A tick lower than the low 32 bits of the earlier uptime counts as one more wrap. From 3 *
  // kWrap + 5 a tick of 4 is lower than 5 and gives 4 * kWrap + 4, while from kWrap + 0x100 a tick
  // of 0x200 is higher and stays within the same wrap. Two wraps between two calls would look like
  // one, so the calls must come more often than that.
  const std::vector<Case> cases = {
      {.before = 0, .tick = 300'000, .after = 300'000},
      {.before = 300'000, .tick = 600'000, .after = 600'000},
      {.before = 0xFFFF'FF00, .tick = 0x100, .after = kWrap + 0x100},
      {.before = kWrap + 0x100, .tick = 0x200, .after = kWrap + 0x200},
      {.before = 3 * kWrap + 5, .tick = 4, .after = 4 * kWrap + 4},
  };
  for (const Case& c : cases) EXPECT_EQ(zlv::AdvanceUptime(c.before, c.tick), c.after) << c.before;
}

TEST(SessionProgram, starts_from_windows_xp_on_and_never_on_windows_2000) {
  struct Case {
    std::u16string os;
    std::uint32_t major, minor;
    bool start;
  };
  // Name and version are separate conditions. 5.1 is the lowest version here that starts the
  // program; 5.0 is refused even under an unknown name, and the Windows 2000 name is refused even
  // with version 6.1.
  const std::vector<Case> cases = {
      {.os = u"Microsoft Windows XP", .major = 5, .minor = 1, .start = true},
      {.os = u"Microsoft Windows Server 2003", .major = 5, .minor = 2, .start = true},
      {.os = u"Windows 10 Pro", .major = 10, .minor = 0, .start = true},
      {.os = u"Microsoft Windows 2000", .major = 5, .minor = 0, .start = false},
      {.os = u"Microsoft Windows 2000", .major = 6, .minor = 1, .start = false},  // the name alone rules it out
      {.os = u"Unknown", .major = 5, .minor = 0, .start = false},
      {.os = u"Unknown", .major = 0, .minor = 0, .start = false},  // a version that could not be read
  };
  for (const Case& c : cases)
    EXPECT_EQ(zlv::CanStartSessionProgram(c.os, c.major, c.minor), c.start) << platform::Utf16ToUtf8(c.os);
}

// ---------------------------------------------------------------------------
// The loop and its work, on the fake clock

class MainLoop : public FrameTest {
 protected:
  // Does the part of start-up that the loop relies on. The shared events must exist before the
  // first wait, and TotalsLoaded must be set for an exit to save the totals, since totals that
  // were never loaded must not overwrite their store.
  MainLoop() {
    OpenLogs();
    zlv::CreateSharedEvents();
    zlv::TheFrameState().TotalsLoaded = true;
    // The energy sampling and the day close record the passes they ran on.
    zlv::LoopWork& n = zlv::TheLoopWork();
    // The hooks run on the loop's thread while the test reads the vectors from its own, hence the
    // lock here and in the getters.
    n.RunEnergySampling = [this] {
      std::lock_guard lock(mutex_);
      sampled_.push_back(pass_.load());
    };
    n.GettingEstimatedPowerInformation = [this](int flag) {
      std::lock_guard lock(mutex_);
      estimates_.emplace_back(pass_.load(), flag);
    };
  }

  // A test that fails early can leave the loop running. The event has to be set before the join or
  // the join would wait for good, and destroying a std::thread that is still joinable ends the
  // program. The loop's lambda also uses this object, so the thread must be gone before the
  // members are.
  ~MainLoop() override {
    zlv::Events().StopEvent.Set();
    if (loop_.joinable()) loop_.join();
  }

  // The loop's result is written to end_ on the new thread, so it may be read only after the join
  // in JoinLoop.
  void StartLoop() {
    loop_ = std::thread([this] { end_ = zlv::RunMainLoop(); });
  }
  // Lets `count` one-minute waits run out, each once the loop waits again.
  void RunPasses(int count) {
    // Each round first waits until the loop is blocked, so that its one-minute wait has begun
    // before the clock moves; a step taken earlier would not count towards that wait. A failed
    // ASSERT returns from this helper only, not from the calling test.
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(clock.fake.WaitForBlocked(1));
      // Counted before the clock moves, because the loop may wake at once and its hooks read pass_
      // to note which pass they belong to.
      ++pass_;
      clock.fake.Advance(zlv::kMainLoopWait);
    }
    ASSERT_TRUE(clock.fake.WaitForBlocked(1));  // the last pass's work is done
  }
  // Blocks until the loop has ended, so the caller must have set StopEvent or brought about the
  // exit first. The join also makes the loop thread's write of end_ visible here.
  zlv::LoopEnd JoinLoop() {
    loop_.join();
    return end_;
  }

  // Hands out a copy made under the lock, so the caller can compare it while the loop goes on
  // recording.
  std::vector<int> Sampled() const {
    std::lock_guard lock(mutex_);
    return sampled_;
  }
  std::vector<std::pair<int, int>> Estimates() const {
    std::lock_guard lock(mutex_);
    return estimates_;
  }

  // With both programs listed, the five-minute work neither ends the agent for want of the service
  // nor starts the session program.
  void AddServiceAndSession() {
    processes.Add("ZelvaneService.exe");
    processes.Add("ZelvaneUserInteract.exe");
  }

  // Advanced by the test, not by the loop. It stays 0 when a test calls the work directly, which
  // is why such tests expect estimates like {0, 1}.
  std::atomic<int> pass_{0};
  mutable std::mutex mutex_;
  std::vector<int> sampled_;                    // passes
  std::vector<std::pair<int, int>> estimates_;  // pass, flag
  std::thread loop_;
  zlv::LoopEnd end_ = zlv::LoopEnd::kExited;
};

TEST_F(MainLoop, the_work_comes_on_its_passes_on_the_fake_clock) {
  // No service process is listed, so without debug mode the first five-minute work, on pass 6,
  // would end the agent.
  zlv::TheFrameState().DebugFlag = 1;
  StartLoop();
  RunPasses(21);
  EXPECT_EQ(Sampled(), (std::vector<int>{6, 11, 16, 21}));
  // Flag 1 saves the running day and flag 0 closes a finished one. The 21 minutes cross no
  // midnight, so no close appears.
  EXPECT_EQ(Estimates(), (std::vector<std::pair<int, int>>{{11, 1}, {21, 1}}));
  zlv::Events().StopEvent.Set();
  EXPECT_EQ(JoinLoop(), zlv::LoopEnd::kStopped);
}

TEST_F(MainLoop, stop_event_in_the_middle_of_a_minute_ends_the_loop_at_once) {
  StartLoop();
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  // Half of the one-minute wait. The loop must still be blocked afterwards, which the second
  // WaitForBlocked confirms.
  clock.fake.Advance(seconds(30));
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  // Nothing moves the clock from here on, so an unchanged time at the end shows that the event
  // ended the wait and not the remaining 30 seconds.
  const platform::LocalTime before = clock.Now();
  zlv::Events().StopEvent.Set();
  EXPECT_EQ(JoinLoop(), zlv::LoopEnd::kStopped);
  EXPECT_EQ(clock.Now(), before);
  EXPECT_TRUE(Sampled().empty());
}

TEST_F(MainLoop, a_stop_event_that_could_not_be_created_ends_the_loop_at_the_first_wait) {
  // Entry 0 belongs to the stop event. The loop can run on the test's own thread because it has to
  // return from its first wait without any move of the clock.
  zlv::TheFrameState().EventCreated[0] = false;
  EXPECT_EQ(zlv::RunMainLoop(), zlv::LoopEnd::kStopped);
  EXPECT_TRUE(Sampled().empty());
}

TEST_F(MainLoop, by_default_every_second_sampling_books_the_pair_into_the_days_energy) {
  zlv::TheFrameState().DebugFlag = 1;
  zlv::ResetLoopWork();  // the accounting's own sampling
  // 30 W monitor and 40-100 W processor at half load and half clock: 85 W
  // drawn, 15 W saved against the full clock.
  zlv::ThePowerModelHooks().ProcessorLoad = [] { return 50; };
  // At 50 % load the full clock would draw 40 + 60 * 0.5 = 70 W. Half the clock halves the part
  // above idle, giving 40 + 15 = 55 W. With the 30 W monitor that is 85 W drawn, and 70 - 55 = 15
  // W saved.
  zlv::ThePowerModelHooks().ClockSpeed = [](int& maximum, int& current) {
    maximum = 2000;
    current = 1000;
  };
  zlv::PowerCalSettings figures;
  figures.MonitorONPower = 30;
  figures.CPUIdlePower = 40;
  figures.CPUMaxPower = 100;
  zlv::LivePowerCalSettings().Replace(figures);

  ASSERT_TRUE(zlv::FiveMinuteWork());
  zlv::EnergyCounters counters = zlv::TheEnergyState().Counters.Get();
  // The first sampling of a pair is only kept: drawn watts in entry 0, saved watts in entry 2.
  // Nothing is booked into the day until the second one comes.
  EXPECT_EQ(counters.Samples, (std::array<float, 4>{85, 0, 15, 0}));
  EXPECT_EQ(counters.DayConsumed, 0.0f);

  ASSERT_TRUE(zlv::FiveMinuteWork());
  counters = zlv::TheEnergyState().Counters.Get();
  EXPECT_EQ(counters.Samples, (std::array<float, 4>{}));
  // 85 W is 0.085 kW, and 0.1667 is the part of an hour covered by two five-minute samplings, so
  // about 0.01417 is booked. The samples are back at zero, so the next sampling starts a new pair.
  EXPECT_NEAR(counters.DayConsumed, 0.085 * 0.1667, 1e-7);
  EXPECT_NEAR(counters.DaySaved, 0.015 * 0.1667, 1e-7);
}

TEST_F(MainLoop, the_uptime_keeps_growing_past_the_wrap_of_the_tick_count) {
  zlv::TheFrameState().DebugFlag = 1;
  // 0x10000 ms, about 65 seconds, before the 32-bit count wraps.
  clock.fake.SetTickCount(0xFFFF'0000);
  zlv::FiveMinuteWork();
  EXPECT_EQ(zlv::TheCoreState().UptimeMs, 0xFFFF'0000u);
  // Cut to 32 bits this tick reads 300,000, lower than the last one, so the uptime must gain one
  // wrap instead of falling back.
  clock.fake.SetTickCount((std::uint64_t{1} << 32) + 300'000);
  zlv::FiveMinuteWork();
  EXPECT_EQ(zlv::TheCoreState().UptimeMs, (std::uint64_t{1} << 32) + 300'000);
}

TEST_F(MainLoop, the_service_gone_ends_the_process_at_once_with_its_state_saved) {
  // Only the session program is listed; the absent service is what ends the agent.
  processes.Add("ZelvaneUserInteract.exe");
  zlv::SetPersistedTotals(zlv::PersistedTotals{{2, 3, 2026}, {1, 3, 2026}, 12.5f, 40.25f});
  zlv::Settings().ActiveSchemeName.Set(platform::WideField<256>(u"Balanced"));
  zlv::LoadActiveScheme(u"192.168.1.20", 0);
  // Known wrong content, so that finding the scheme's name in it later proves that the exit wrote
  // the file anew.
  machine.WriteInstallFile("conf/schemes/ActiveScheme.xml", "stale");
  StartLoop();
  // Passes 1 to 5 have no five-minute work, so the missing service is not noticed yet.
  RunPasses(5);
  ASSERT_TRUE(Exits().empty());
  // The sixth pass is stepped by hand: RunPasses would wait for the loop to block again, and this
  // loop ends instead.
  ++pass_;
  clock.fake.Advance(zlv::kMainLoopWait);
  EXPECT_EQ(JoinLoop(), zlv::LoopEnd::kExited);

  EXPECT_EQ(Exits(), std::vector<int>{0});
  EXPECT_EQ(LogLines().back(), "I Zelvane Service is not Running,Please start the Zelvane Service.");
  EXPECT_FALSE(LogHas("I InfoSs:Main"));
  EXPECT_NE(machine.ReadInstallFile("conf/schemes/ActiveScheme.xml").find("<Name>Balanced</Name>"), std::string::npos);
  // Clears the totals in memory, so that the values compared below can only come from what the
  // exit stored.
  zlv::SetPersistedTotals({});
  zlv::LoadAgentState();
  EXPECT_EQ(zlv::CurrentPersistedTotals(), (zlv::PersistedTotals{{2, 3, 2026}, {1, 3, 2026}, 12.5f, 40.25f}));
  // The exit sets four of the events, while PauseEndEvent has to stay as it was.
  zlv::AgentEvents& events = zlv::Events();
  EXPECT_TRUE(events.EventCodeEvent.IsSet());
  EXPECT_TRUE(events.SchedulerChangedEvent.IsSet());
  EXPECT_TRUE(events.PerfmonChangedEvent.IsSet());
  EXPECT_TRUE(events.StopEvent.IsSet());
  EXPECT_FALSE(events.PauseEndEvent.IsSet());
}

TEST_F(MainLoop, in_debug_mode_the_agent_runs_on_without_the_service) {
  zlv::TheFrameState().DebugFlag = 1;
  EXPECT_TRUE(zlv::FiveMinuteWork());
  EXPECT_TRUE(Exits().empty());
  // Debug mode skips the look at the process list altogether; it does not merely ignore the
  // result.
  EXPECT_EQ(processes.ListCalls(), 0u);
}

TEST_F(MainLoop, a_missing_session_program_is_started_for_an_active_user_from_xp_on) {
  struct Case {
    const char* name;
    std::u16string os;
    std::uint32_t major, minor;
    int userActive;
    bool line, started;
  };
  const std::vector<Case> cases = {
      {.name = "xp", .os = u"Microsoft Windows XP", .major = 5, .minor = 1, .userActive = 1, .line = true,
       .started = true},
      {.name = "win10", .os = u"Windows 10 Pro", .major = 10, .minor = 0, .userActive = 1, .line = true,
       .started = true},
      {.name = "w2k", .os = u"Microsoft Windows 2000", .major = 5, .minor = 0, .userActive = 1, .line = true,
       .started = false},
      {.name = "no_active_user", .os = u"Windows 10 Pro", .major = 10, .minor = 0, .userActive = 0, .line = false,
       .started = false},
  };
  processes.Add("ZelvaneService.exe");
  // The session program is expected to start under the same uid that this explorer.exe runs under.
  processes.Add("explorer.exe", static_cast<std::uint32_t>(::getuid()));
  zlv::Logout().LogoutThreadRunning = 1;  // the console user is not looked for here
  for (const Case& c : cases) {
    zlv::TheMachineDetails().OsCaption = c.os;
    zlv::TheFrameState().OsVersion.majorVersion = c.major;
    zlv::TheFrameState().OsVersion.minorVersion = c.minor;
    zlv::Logout().UserActive = c.userActive;
    // Starts and log lines pile up over the rows, so each row is judged by what it adds to these
    // counts.
    const std::size_t startsBefore = processes.Starts().size();
    const std::size_t linesBefore = LogLines().size();
    ASSERT_TRUE(zlv::FiveMinuteWork()) << c.name;
    const auto lines = LogLines();
    // The line and the start are separate outcomes: on Windows 2000 the missing program is logged
    // but not started, and without an active user neither happens.
    EXPECT_EQ(lines.size() > linesBefore && lines.back() == "I UserInteract is not Running", c.line) << c.name;
    const auto starts = processes.Starts();
    ASSERT_EQ(starts.size() - startsBefore, c.started ? 1u : 0u) << c.name;
    if (c.started) {
      EXPECT_EQ(starts.back().request.program, machine.install().string() + "/bin\\ZelvaneUserInteract.exe");
      EXPECT_TRUE(starts.back().request.commandLine.empty());
      EXPECT_EQ(starts.back().request.asUser, static_cast<std::uint32_t>(::getuid()));
      // The started program now counts as running. Left in the list, it would keep the next row
      // from finding it missing.
      processes.Remove(starts.back().pid);
    }
  }
}

TEST_F(MainLoop, a_running_session_program_is_left_alone) {
  AddServiceAndSession();
  zlv::Logout().UserActive = 1;
  zlv::Logout().LogoutThreadRunning = 1;
  ASSERT_TRUE(zlv::FiveMinuteWork());
  EXPECT_FALSE(LogHas("I UserInteract is not Running"));
  EXPECT_TRUE(processes.Starts().empty());
}

TEST_F(MainLoop, nobody_at_the_console_starts_the_after_logout_thread_counting_from_zero) {
  struct Case {
    const char* name;
    std::string consoleUser;
    int remoteDesktop;
    bool started;
  };
  const std::vector<Case> cases = {
      {.name = "nobody", .consoleUser = "", .remoteDesktop = 0, .started = true},
      {.name = "alice", .consoleUser = "alice", .remoteDesktop = 0, .started = false},
      {.name = "remote_desktop", .consoleUser = "", .remoteDesktop = 1, .started = false},
  };
  AddServiceAndSession();
  for (const Case& c : cases) {
    // ResetAll also undoes what the fixture set up, so clock, logs and events are made again for
    // each row. The process list belongs to the fixture and outlasts the reset, which is why it is
    // filled once before the loop.
    ResetAll();
    zlv::SetAgentClock(&clock);
    OpenLogs();
    zlv::CreateSharedEvents();
    // The worker stays in its wait until the row sets StopEvent, so its slot is still marked as
    // started when the row looks at it.
    zlv::TheWorkerRoutines().AfterLogoutIdletimeThreadTracking = [] {
      ++afterLogoutRuns;
      zlv::Events().StopEvent.Wait();
    };
    zlv::WireFrameHooks();
    system.consoleUser = c.consoleUser;
    // During a remote desktop session an empty console does not mean that nobody is logged on, so
    // the thread must not start.
    zlv::ThePowerControlState().RemoteDesktopSession = c.remoteDesktop;
    ASSERT_TRUE(zlv::FiveMinuteWork()) << c.name;
    EXPECT_EQ(zlv::WorkerStarted(zlv::kSlotAfterLogout), c.started) << c.name;
    if (c.started) {
      EXPECT_EQ(zlv::Logout().LogoutStartMode, zlv::kLogoutCountFromZero);
      EXPECT_EQ(zlv::Logout().UserActive, 0);
    }
    // The worker has to be gone before the next row resets the state and the events it waits on.
    zlv::Events().StopEvent.Set();
    ASSERT_TRUE(zlv::WaitForAllWorkersToExit(seconds(10)));
  }
}

TEST_F(MainLoop, the_days_energy_is_saved_only_while_the_system_is_awake) {
  zlv::ThePowerControlState().SystemAwake = 0;
  zlv::TenMinuteWork();
  EXPECT_TRUE(Estimates().empty());
  zlv::ThePowerControlState().SystemAwake = 1;
  zlv::TenMinuteWork();
  // Only the second call leaves an entry. The pass is 0 because the work was called directly and
  // not by the loop.
  EXPECT_EQ(Estimates(), (std::vector<std::pair<int, int>>{{0, 1}}));
}

TEST_F(MainLoop, the_day_switch_waits_while_a_power_action_is_in_effect) {
  // Four minutes into the next day, while the log files still carry the stamp of 2 March.
  clock.fake.SetLocalTime(MakeTime(2026, 3, 3, 0, 4, 0));
  zlv::ThePowerControlState().PowerState = 3;
  zlv::TenMinuteWork();
  EXPECT_FALSE(machine.InstallFileExists("dat/ZLVEvents03032026.txt"));
  EXPECT_EQ(zlv::TheLogFiles().DayStamp.str(), u"03022026");
  // The delay concerns the day switch alone: the running day's energy is still saved, with flag 1.
  EXPECT_EQ(Estimates(), (std::vector<std::pair<int, int>>{{0, 1}}));

  zlv::ThePowerControlState().PowerState = 0;
  zlv::TenMinuteWork();
  EXPECT_EQ(zlv::TheLogFiles().DayStamp.str(), u"03032026");
  EXPECT_TRUE(machine.InstallFileExists("dat/ZLVEvents03032026.txt"));
  EXPECT_TRUE(machine.InstallFileExists("logs/ZLVAuditlogs03032026.txt"));
  EXPECT_NE(machine.ReadInstallFile("dat/FileTracker.txt").find("03032026"), std::string::npos);
  // The finished day is closed after the switch.
  EXPECT_EQ(Estimates(), (std::vector<std::pair<int, int>>{{0, 1}, {0, 1}, {0, 0}}));

  // The same day again: no second switch and no second close.
  zlv::TenMinuteWork();
  // The third call adds one more {0, 1} to the three entries before it. A repeated close would
  // have made five.
  EXPECT_EQ(Estimates().size(), 4u);
}

TEST_F(MainLoop, a_failed_savings_report_is_sent_again_at_each_ten_minute_work) {
  // The day close leaves the report due in the accounting's state.
  zlv::TheEnergyState().SavingsReportDue = 1;
  // 0 is a failed send and 1 a successful one; only the success clears the due mark.
  std::vector<int> answers = {0, 0, 1};
  int sent = 0;
  zlv::TheLoopWork().SendPowerSavingsData = [&] { return answers[static_cast<std::size_t>(sent++)]; };
  for (int i = 0; i < 2; ++i) zlv::TenMinuteWork();
  EXPECT_EQ(zlv::TheEnergyState().SavingsReportDue.load(), 1);
  // Two works have failed to send. The third succeeds, and the last two find nothing due, so five
  // works make three sends.
  for (int i = 0; i < 3; ++i) zlv::TenMinuteWork();
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(zlv::TheEnergyState().SavingsReportDue.load(), 0);
}


// ---------------------------------------------------------------------------
// The audit counts of another user's commands and logins: the count of what
// a window held back reaches the audit file without waiting for a later
// line, in the file of the day the lines came, and only once.

constexpr std::uint32_t kNobody = 65534;

// What nobody (a user without a right) makes the agent audit, held back
// after the first of a window: its requests, or its session programs' logins.
struct HeldLines {
  const char* name;
  // These are plain function pointers, so the lambdas in the two rows below cannot capture
  // anything and get their stamps as arguments.
  void (*send)(int count);  // `count` of them, each audited as the agent audits it
  std::string (*first)(const std::string& stamp);  // the line written for the first at `stamp`
  std::string (*count)(const std::string& stamp, int count, const std::string& since);  // the count line
};

const HeldLines kRequests{
    .name = "requests",
    .send =
        [](int count) {
          for (int i = 0; i < count; ++i)
            zlv::WriteAuditCommand(u"GetSystemstatus", zlv::RequestPeer(kNobody, "127.0.0.1"));
        },
    .first =
        [](const std::string& stamp) {
          return stamp + "                   Command:GetSystemstatus  Client:127.0.0.1\r\n";
        },
    .count =
        [](const std::string& stamp, int count, const std::string& since) {
          // The number is that of the lines held back, without the one already written: five
          // requests give one full line and a count of 4. The line starts with the time it was
          // written, and Since holds the time of the window's first line.
          return stamp + "\t RepeatedCommands:" + std::to_string(count) + " Command:GetSystemstatus Since:" + since +
                 " User:" + zlv::DescribeUser(kNobody) + "\r\n";
        },
};

const HeldLines kLogins{
    .name = "logins",
    .send =
        [](int count) {
          for (int i = 0; i < count; ++i) zlv::WriteAuditLogin(u"nobody", kNobody);
        },
    .first = [](const std::string& stamp) { return stamp + "\t LoginUserName:nobody\r\n"; },
    .count =
        [](const std::string& stamp, int count, const std::string& since) {
          // A login count names no command; the user at its end is what tells whose logins were
          // held back.
          return stamp + "\t RepeatedLogins:" + std::to_string(count) + " Since:" + since +
                 " User:" + zlv::DescribeUser(kNobody) + "\r\n";
        },
};

// Declared ahead because a row's run function takes the fixture, while the fixture's parameter
// type contains the row.
class HeldAuditCounts;

// Each audit file's whole text, by its date.
using AuditFiles = std::map<std::string, std::string>;

// One scenario, independent of the kind of line. The expected text is a function of HeldLines, so
// the same row serves requests and logins. Only the dates it returns are compared.
struct HeldCountCase {
  const char* name;
  platform::LocalTime start;  // the clock when the rows' first lines come
  std::function<void(HeldAuditCounts&)> run;
  std::function<AuditFiles(const HeldLines&)> audit;
};

// A failing row is named by its name alone.
void PrintTo(const HeldCountCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const HeldLines& lines, std::ostream* out) { *out << lines.name; }

// The helpers are public because the rows' lambdas, which are not members, call them. The
// parameter pairs a scenario with a kind of line.
class HeldAuditCounts : public MainLoop,
                        public ::testing::WithParamInterface<std::tuple<HeldCountCase, HeldLines>> {
 public:
  // EXPECT is used because googletest's ASSERT macros return from the function, which a
  // constructor does not allow.
  HeldAuditCounts() {
    // The console user is someone else: nobody's requests and logins have no right.
    EXPECT_TRUE(platform::WriteActiveConsoleSession({.sessionId = 1, .userName = "console", .uid = 1000},
                                                    machine.machine()));
    zlv::StartSockets();
  }

  // `count` of nobody's lines of the row's kind.
  void Held(int count) { std::get<1>(GetParam()).send(count); }
  // The clock moves on with nothing running on it.
  void Advance(seconds step) { clock.fake.Advance(step); }
  // The clock moves on while the main loop runs: the pass that falls due
  // within the step has done its work when this returns.
  void AdvanceLoop(seconds step) {
    clock.fake.Advance(step);
    ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  }
  // Returns once the loop waits, so its first pass falls due exactly 60 seconds after the row's
  // start time.
  void StartTheLoop() {
    StartLoop();
    ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  }
  // Joins the loop before the row goes on, so no further pass can add to the files.
  void EndTheLoop() {
    zlv::Events().StopEvent.Set();
    EXPECT_EQ(JoinLoop(), zlv::LoopEnd::kStopped);
  }
  // A single line with no uid given. The rows expect it in full, so it shows what is written ahead
  // of it.
  void Login(std::u16string_view user) { zlv::WriteAuditEntry(user, 2); }

  // A missing file reads as "(none)", so that it differs from a file that exists but is empty,
  // which the day-switch row expects.
  std::string AuditFile(const std::string& date) const {
    const std::string file = "logs/ZLVAuditlogs" + date + ".txt";
    return machine.InstallFileExists(file) ? machine.ReadInstallFile(file) : "(none)";
  }
};

TEST_P(HeldAuditCounts, the_count_of_a_window_reaches_the_file_of_its_day_once) {
  // The clock is set before anything is sent, because the first line's time begins the window.
  // Whole files are compared, so a count that is written twice or lands in the wrong day fails the
  // row.
  const auto& [c, lines] = GetParam();
  clock.fake.SetLocalTime(c.start);
  c.run(*this);
  for (const auto& [date, text] : c.audit(lines)) EXPECT_EQ(AuditFile(date), text) << date;
}

// Combine crosses six scenarios with two kinds of line, which makes twelve tests.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeldAuditCounts,
    ::testing::Combine(
        ::testing::Values(
            // The pass within the window writes nothing; the first pass after
            // its end writes the count; the stop has nothing more to write.
            HeldCountCase{.name = "the_main_loops_first_pass_after_the_window_writes_it",
                          .start = MakeTime(2026, 3, 2, 8, 0, 0),
                          .run =
                              [](HeldAuditCounts& t) {
                                t.StartTheLoop();
                                t.AdvanceLoop(seconds(30));
                                t.Held(5);  // at 08:00:30
                                t.AdvanceLoop(seconds(30));
                                EXPECT_EQ(t.AuditFile("03022026"),
                                          std::get<1>(t.GetParam()).first("2026/03/02 08:00:30"));
                                // The window began at 08:00:30. At the 08:01:00 pass it is 30
                                // seconds old and nothing is written; at the 08:02:00 pass it is
                                // 90 seconds old and the count of 4 comes out.
                                t.AdvanceLoop(seconds(60));
                                t.EndTheLoop();
                                zlv::OrderlyStop();
                              },
                          .audit =
                              [](const HeldLines& l) {
                                return AuditFiles{{"03022026", l.first("2026/03/02 08:00:30") +
                                                                   l.count("2026/03/02 08:02:00", 4,
                                                                           "2026/03/02 08:00:30")}};
                              }},
            // Any later line of the file brings an ended window's count before it.
            HeldCountCase{.name = "a_login_line_after_the_window_brings_it_first",
                          .start = MakeTime(2026, 3, 2, 8, 0, 0),
                          .run =
                              [](HeldAuditCounts& t) {
                                t.Held(5);
                                t.Advance(seconds(61));
                                t.Login(u"alice");
                              },
                          .audit =
                              [](const HeldLines& l) {
                                return AuditFiles{{"03022026", l.first("2026/03/02 08:00:00") +
                                                                   l.count("2026/03/02 08:01:01", 4,
                                                                           "2026/03/02 08:00:00") +
                                                                   "2026/03/02 08:01:01\t LoginUserName:alice\r\n"}};
                              }},
            // The orderly stop within the window (its 5 s pause included)
            // writes the count of a window still running.
            HeldCountCase{.name = "the_orderly_stop_writes_a_window_still_running",
                          .start = MakeTime(2026, 3, 2, 8, 0, 0),
                          .run =
                              [](HeldAuditCounts& t) {
                                t.Held(5);
                                t.Advance(seconds(10));
                                zlv::OrderlyStop();
                              },
                          .audit =
                              [](const HeldLines& l) {
                                // 08:00:00 plus the 10 seconds of the row plus the stop's own 5
                                // gives the stamp 08:00:15.
                                return AuditFiles{{"03022026", l.first("2026/03/02 08:00:00") +
                                                                   l.count("2026/03/02 08:00:15", 4,
                                                                           "2026/03/02 08:00:00")}};
                              }},
            HeldCountCase{.name = "the_exit_when_the_service_is_gone_writes_it_too",
                          .start = MakeTime(2026, 3, 2, 8, 0, 0),
                          .run =
                              [](HeldAuditCounts& t) {
                                t.Held(5);
                                t.Advance(seconds(10));
                                zlv::ServiceGoneExit();
                              },
                          .audit =
                              [](const HeldLines& l) {
                                // This exit makes no pause, so the count is stamped 08:00:10,
                                // right at the end of the 10 seconds.
                                return AuditFiles{{"03022026", l.first("2026/03/02 08:00:00") +
                                                                   l.count("2026/03/02 08:00:10", 4,
                                                                           "2026/03/02 08:00:00")}};
                              }},
            // The ten-minute work switches the day files after midnight while
            // the window still runs: its count goes into the day it was
            // counted in, and the new day's file starts without it.
            HeldCountCase{.name = "the_day_switch_writes_it_into_the_day_before",
                          .start = MakeTime(2026, 3, 2, 23, 59, 40),
                          .run =
                              [](HeldAuditCounts& t) {
                                // 23:59:40 plus 30 seconds is 00:00:10 on 3 March, so the count
                                // carries a stamp of the new day although it goes into the old
                                // day's file.
                                t.Held(5);
                                t.Advance(seconds(30));
                                zlv::TenMinuteWork();
                                zlv::OrderlyStop();
                              },
                          .audit =
                              [](const HeldLines& l) {
                                return AuditFiles{{"03022026", l.first("2026/03/02 23:59:40") +
                                                                   l.count("2026/03/03 00:00:10", 4,
                                                                           "2026/03/02 23:59:40")},
                                                  {"03032026", ""}};
                              }},
            // A line of the new date before anything switched the files: the
            // day before keeps what came on it; the new day begins a window
            // of its own.
            HeldCountCase{.name = "a_line_of_a_new_date_switches_the_day_first",
                          .start = MakeTime(2026, 3, 2, 23, 59, 40),
                          .run =
                              [](HeldAuditCounts& t) {
                                // Three lines give one written and two held. The line at 00:00:05
                                // closes that window with a count of 2 and begins its own, in
                                // which the second line is held; the stop's 5 seconds then stamp
                                // its count of 1 with 00:00:10.
                                t.Held(3);
                                t.Advance(seconds(25));
                                t.Held(2);  // at 00:00:05
                                zlv::OrderlyStop();
                              },
                          .audit =
                              [](const HeldLines& l) {
                                return AuditFiles{
                                    {"03022026", l.first("2026/03/02 23:59:40") +
                                                     l.count("2026/03/03 00:00:05", 2, "2026/03/02 23:59:40")},
                                    {"03032026", l.first("2026/03/03 00:00:05") +
                                                     l.count("2026/03/03 00:00:10", 1, "2026/03/03 00:00:05")}};
                              }}),
        ::testing::Values(kRequests, kLogins)),
    [](const auto& info) {
      // Googletest wants test names that are unique and made of letters, digits and underscores,
      // so both parts keep to that and are joined by an underscore.
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
