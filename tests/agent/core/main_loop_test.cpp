/*
 * Checks the agent's main loop at three levels: pure decision functions fed from tables, the
 * five-minute and ten-minute work called directly, and the whole loop running on its own thread
 * against a fake clock. The fixture puts recorders in place of the energy hooks and tags their
 * calls with the current pass number, so a test can compare exact schedules. Tests that run the
 * threaded loop advance time only once the loop is blocked in its wait, then end it through the
 * stop event or through the exit taken when the service process is absent. Tests that call the
 * work directly stay at pass 0.
 */
#include "agent/core/main_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <unistd.h>

#include "agent/core/agent_stop.h"
#include "frame_env.h"

namespace {

using namespace testing_support;
using std::chrono::seconds;

// ---------------------------------------------------------------------------
// Pure decisions

TEST(PassCounting, five_minute_work_from_the_6th_pass_and_ten_minute_work_from_the_11th) {
  // CountPass keeps its place in this object, so the same counters must go through all 31 calls.
  // Work falls due where pass - 1 is a positive multiple of 5 or 10, so pass 11 has to report both
  // kinds at once.
  zlv::LoopCounters counters;
  std::vector<int> five, ten;
  for (int pass = 1; pass <= 31; ++pass) {
    const zlv::PassWork work = zlv::CountPass(counters);
    if (work.fiveMinute) five.push_back(pass);
    if (work.tenMinute) ten.push_back(pass);
  }
  EXPECT_EQ(five, (std::vector<int>{6, 11, 16, 21, 26, 31}));
  EXPECT_EQ(ten, (std::vector<int>{11, 21, 31}));
}

TEST(EnergyBooking, two_samples_book_ten_minutes_of_their_mean_only_when_both_means_are_positive) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    zlv::PowerSampleSet samples;
    bool book;
    double consumed, saved;  // kWh
  };
  // The first two samples are watts consumed and the last two watts saved. For both_positive the
  // means are 85 and 10, giving 0.085 * 0.1667 = 0.0141695 kWh and 0.010 * 0.1667 = 0.001667 kWh.
  // A zero sample still counts in the divisor: 0 and 100 average to 50. A NaN sample makes its
  // mean NaN, which is not greater than zero, so nothing is booked.
  const std::vector<Case> cases = {
      {.name = "both_positive", .samples = {80, 90, 15, 5}, .book = true, .consumed = 0.0141695, .saved = 0.001667},
      {.name = "one_sample_of_two", .samples = {0, 100, 0, 20}, .book = true, .consumed = 0.008335, .saved = 0.001667},
      {.name = "nothing_saved", .samples = {80, 90, 0, 0}, .book = false},
      {.name = "nothing_consumed", .samples = {0, 0, 15, 5}, .book = false},
      {.name = "negative_saved_mean", .samples = {80, 90, 10, -30}, .book = false},
      {.name = "negative_consumed_mean", .samples = {-100, 20, 10, 10}, .book = false},
      {.name = "unreadable_sample", .samples = {kNaN, 90, 15, 5}, .book = false},
  };
  for (const Case& c : cases) {
    const zlv::EnergyBooking booking = zlv::BookEnergy(c.samples);
    EXPECT_EQ(booking.book, c.book) << c.name;
    if (!c.book) continue;
    // The tolerance is tight enough to pin the factor 0.1667: an exact sixth of an hour would give
    // 0.0141667 for the first case and fail.
    EXPECT_NEAR(booking.consumedKWh, c.consumed, 1e-7) << c.name;
    EXPECT_NEAR(booking.savedKWh, c.saved, 1e-7) << c.name;
  }
}

TEST(Uptime, the_tick_count_wraps_are_counted) {
  // A 32-bit millisecond tick wraps after about 49.7 days. AdvanceUptime sees only the previous
  // total and the new tick, so it can recognise at most one wrap between two calls.
  constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;
  struct Case {
    std::uint64_t before;
    std::uint32_t tick;
    std::uint64_t after;
  };
  // A tick below the low 32 bits of the previous total means a wrap. In the last case those bits
  // are 5 and the tick is 4, so the total moves from three wraps to four even though the
  // difference is just one.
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
  // The major version has to be compared before the minor: 10.0 is accepted although its minor is
  // below that of 5.1. The rows named Unknown are refused by their version alone.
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
  MainLoop() {
    OpenLogs();
    zlv::CreateSharedEvents();
    zlv::TheFrameState().TotalsLoaded = true;
    // Energy counters of the accounting, as the hooks see them.
    zlv::AgentNeighbours& n = zlv::Neighbours();
    // These hooks run on the loop's thread when the loop is started, while the test reads the
    // records from its own, hence the lock in each hook.
    n.CalculatePowerConsumed = [this](int index) {
      std::lock_guard lock(mutex_);
      sampled_.emplace_back(pass_.load(), index);
      // Slots 0 and 1 hold the drawn samples, slots 2 and 3 the saved ones. Index 1 therefore
      // fills slots 1 and 3.
      samples_[static_cast<std::size_t>(index)] = nextDrawn_;
      samples_[static_cast<std::size_t>(2 + index)] = nextSaved_;
    };
    n.PowerSamples = [this] {
      std::lock_guard lock(mutex_);
      return samples_;
    };
    n.AddDayEnergy = [this](float consumed, float saved) {
      std::lock_guard lock(mutex_);
      dayConsumed_ += consumed;
      daySaved_ += saved;
      booked_.push_back(pass_.load());
    };
    n.ClearPowerSamples = [this] {
      std::lock_guard lock(mutex_);
      samples_ = {};
    };
    n.GettingEstimatedPowerInformation = [this](int flag) {
      std::lock_guard lock(mutex_);
      estimates_.emplace_back(pass_.load(), flag);
    };
  }

  // A test may return early from a failed ASSERT with the loop still running. The stop event must
  // be set before the join, or the join would block; without the join, destroying a joinable
  // std::thread would terminate the process. Both happen here, while the members used by the hooks
  // still exist.
  ~MainLoop() override {
    zlv::Events().StopEvent.Set();
    if (loop_.joinable()) loop_.join();
  }

  // The loop's thread writes end_ without a lock, so it may be read only after the join, as
  // JoinLoop does.
  void StartLoop() {
    loop_ = std::thread([this] { end_ = zlv::RunMainLoop(); });
  }
  // Lets `count` one-minute waits run out, each once the loop waits again.
  void RunPasses(int count) {
    // A failed ASSERT in here returns from this helper only; the calling test carries on.
    for (int i = 0; i < count; ++i) {
      // Time may move only once the loop is waiting. Advancing earlier would let the loop begin
      // its wait after the jump, and the pass would be lost.
      ASSERT_TRUE(clock.fake.WaitForBlocked(1));
      // Raised before the clock moves, so that work woken by the advance is recorded under the new
      // pass number.
      ++pass_;
      clock.fake.Advance(zlv::kMainLoopWait);
    }
    ASSERT_TRUE(clock.fake.WaitForBlocked(1));  // the last pass's work is done
  }
  // Blocks until the loop ends, so the caller must first have given it a reason to stop or exit.
  zlv::LoopEnd JoinLoop() {
    loop_.join();
    return end_;
  }

  // Returns a copy made under the lock, so the caller can compare it while the loop goes on
  // recording.
  std::vector<std::pair<int, int>> Sampled() const {
    std::lock_guard lock(mutex_);
    return sampled_;
  }
  std::vector<std::pair<int, int>> Estimates() const {
    std::lock_guard lock(mutex_);
    return estimates_;
  }
  std::vector<int> Booked() const {
    std::lock_guard lock(mutex_);
    return booked_;
  }

  void AddServiceAndSession() {
    processes.Add("ZelvaneService.exe");
    processes.Add("ZelvaneUserInteract.exe");
  }

  // Atomic because the test's thread raises it while hooks on the loop's thread read it.
  std::atomic<int> pass_{0};
  float nextDrawn_ = 85;
  float nextSaved_ = 15;
  mutable std::mutex mutex_;
  std::vector<std::pair<int, int>> sampled_;    // pass, sample index
  std::vector<std::pair<int, int>> estimates_;  // pass, flag
  std::vector<int> booked_;                     // passes
  zlv::PowerSampleSet samples_{};
  float dayConsumed_ = 0;
  float daySaved_ = 0;
  std::thread loop_;
  zlv::LoopEnd end_ = zlv::LoopEnd::kExited;
};

TEST_F(MainLoop, the_work_comes_on_its_passes_on_the_fake_clock) {
  // No service is in the process list, so outside debug mode the five-minute work would end the
  // loop at pass 6.
  zlv::TheFrameState().DebugFlag = 1;
  StartLoop();
  RunPasses(21);
  // Pass 6 fills the first half of a pair and pass 11 the second, which is why bookings appear
  // only at 11 and 21.
  EXPECT_EQ(Sampled(), (std::vector<std::pair<int, int>>{{6, 0}, {11, 1}, {16, 0}, {21, 1}}));
  EXPECT_EQ(Booked(), (std::vector<int>{11, 21}));
  EXPECT_EQ(Estimates(), (std::vector<std::pair<int, int>>{{11, 1}, {21, 1}}));
  // 85 W drawn and 15 W saved for twice ten minutes.
  EXPECT_NEAR(dayConsumed_, 2 * 0.085 * 0.1667, 1e-6);
  EXPECT_NEAR(daySaved_, 2 * 0.015 * 0.1667, 1e-6);
  zlv::Events().StopEvent.Set();
  EXPECT_EQ(JoinLoop(), zlv::LoopEnd::kStopped);
}

TEST_F(MainLoop, stop_event_in_the_middle_of_a_minute_ends_the_loop_at_once) {
  StartLoop();
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  clock.fake.Advance(seconds(30));
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  // Only the test moves the fake clock. An unchanged time after the join shows that the loop did
  // not need the remaining 30 seconds of its wait.
  const platform::LocalTime before = clock.Now();
  zlv::Events().StopEvent.Set();
  EXPECT_EQ(JoinLoop(), zlv::LoopEnd::kStopped);
  EXPECT_EQ(clock.Now(), before);
  EXPECT_TRUE(Sampled().empty());
}

TEST_F(MainLoop, a_stop_event_that_could_not_be_created_ends_the_loop_at_the_first_wait) {
  // The constructor has already created the events, so clearing this flag afterwards stands for a
  // failed creation.
  zlv::TheFrameState().EventCreated[0] = false;
  // Runs on the test's own thread, with nobody left to advance the clock, so the call has to
  // return from the first wait by itself.
  EXPECT_EQ(zlv::RunMainLoop(), zlv::LoopEnd::kStopped);
  EXPECT_TRUE(Sampled().empty());
}

TEST_F(MainLoop, samples_alternate_and_every_second_one_books_the_pair) {
  zlv::TheFrameState().DebugFlag = 1;
  zlv::LoopCounters counters;
  ASSERT_TRUE(zlv::FiveMinuteWork(counters));
  // The index names the slot for the next sample; its return to 0 marks a completed pair.
  EXPECT_EQ(counters.sampleIndex, 1);
  EXPECT_TRUE(Booked().empty());
  EXPECT_EQ(samples_, (zlv::PowerSampleSet{85, 0, 15, 0}));
  ASSERT_TRUE(zlv::FiveMinuteWork(counters));
  EXPECT_EQ(counters.sampleIndex, 0);
  EXPECT_EQ(Booked().size(), 1u);
  EXPECT_EQ(samples_, (zlv::PowerSampleSet{}));  // cleared after the booking

  // A pair that fails the test is dropped as a whole.
  nextSaved_ = 0;
  // With nothing saved the saved mean is 0, so no booking is made. The samples are cleared all the
  // same, which keeps them out of the next pair.
  ASSERT_TRUE(zlv::FiveMinuteWork(counters));
  ASSERT_TRUE(zlv::FiveMinuteWork(counters));
  EXPECT_EQ(Booked().size(), 1u);
  EXPECT_EQ(samples_, (zlv::PowerSampleSet{}));
}

TEST_F(MainLoop, the_uptime_keeps_growing_past_the_wrap_of_the_tick_count) {
  zlv::TheFrameState().DebugFlag = 1;
  zlv::LoopCounters counters;
  clock.fake.SetTickCount(0xFFFF'0000);
  zlv::FiveMinuteWork(counters);
  EXPECT_EQ(zlv::TheCoreState().UptimeMs, 0xFFFF'0000u);
  // The low 32 bits are now 300'000, below the stored 0xFFFF'0000, so one wrap is added to the
  // uptime.
  clock.fake.SetTickCount((std::uint64_t{1} << 32) + 300'000);
  zlv::FiveMinuteWork(counters);
  EXPECT_EQ(zlv::TheCoreState().UptimeMs, (std::uint64_t{1} << 32) + 300'000);
}

TEST_F(MainLoop, the_service_gone_ends_the_process_at_once_with_its_state_saved) {
  // Only the session program is listed, so the check for the service fails at the first
  // five-minute work.
  processes.Add("ZelvaneUserInteract.exe");
  zlv::SetPersistedTotals(zlv::PersistedTotals{{2, 3, 2026}, {1, 3, 2026}, 12.5f, 40.25f});
  zlv::Settings().ActiveSchemeName.Set(platform::WideField<256>(u"Balanced"));
  zlv::LoadActiveScheme(u"192.168.1.20", 0);
  // Written after the scheme is loaded, so the new content found later must come from the save on
  // exit.
  machine.WriteInstallFile("conf/schemes/ActiveScheme.xml", "stale");
  StartLoop();
  // Five passes bring no work yet, so the missing service goes unnoticed until the sixth.
  RunPasses(5);
  ASSERT_TRUE(Exits().empty());
  // The sixth pass is driven by hand because RunPasses would afterwards wait for the loop to block
  // again, and this loop ends instead.
  ++pass_;
  clock.fake.Advance(zlv::kMainLoopWait);
  EXPECT_EQ(JoinLoop(), zlv::LoopEnd::kExited);

  EXPECT_EQ(Exits(), std::vector<int>{0});
  EXPECT_EQ(LogLines().back(), "I Zelvane Service is not Running,Please start the Zelvane Service.");
  EXPECT_FALSE(LogHas("I InfoSs:Main"));
  EXPECT_NE(machine.ReadInstallFile("conf/schemes/ActiveScheme.xml").find("<Name>Balanced</Name>"), std::string::npos);
  // The totals in memory are emptied before loading, so the comparison can succeed only with
  // values that were saved.
  zlv::SetPersistedTotals({});
  zlv::LoadAgentState();
  EXPECT_EQ(zlv::CurrentPersistedTotals(), (zlv::PersistedTotals{{2, 3, 2026}, {1, 3, 2026}, 12.5f, 40.25f}));
  zlv::AgentEvents& events = zlv::Events();
  EXPECT_TRUE(events.EventCodeEvent.IsSet());
  EXPECT_TRUE(events.SchedulerChangedEvent.IsSet());
  EXPECT_TRUE(events.PerfmonChangedEvent.IsSet());
  EXPECT_TRUE(events.StopEvent.IsSet());
  EXPECT_FALSE(events.PauseEndEvent.IsSet());
}

TEST_F(MainLoop, in_debug_mode_the_agent_runs_on_without_the_service) {
  zlv::TheFrameState().DebugFlag = 1;
  zlv::LoopCounters counters;
  EXPECT_TRUE(zlv::FiveMinuteWork(counters));
  EXPECT_TRUE(Exits().empty());
  // Debug mode skips the process check altogether: the list is not even read.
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
  // The log line depends on an active user alone, the start on the system as well. Windows 2000
  // therefore gets the line without a start.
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
  // The session program is expected to start under the same user id as this explorer process.
  processes.Add("explorer.exe", static_cast<std::uint32_t>(::getuid()));
  zlv::Logout().LogoutThreadRunning = 1;  // the console user is not looked for here
  for (const Case& c : cases) {
    zlv::TheMachineDetails().OsCaption = c.os;
    zlv::TheFrameState().OsVersion.majorVersion = c.major;
    zlv::TheFrameState().OsVersion.minorVersion = c.minor;
    zlv::Logout().UserActive = c.userActive;
    const std::size_t startsBefore = processes.Starts().size();
    // The log grows across the cases, so its size is kept to tell a new line from the same line
    // left by the case before.
    const std::size_t linesBefore = LogLines().size();
    zlv::LoopCounters counters;
    ASSERT_TRUE(zlv::FiveMinuteWork(counters)) << c.name;
    const auto lines = LogLines();
    EXPECT_EQ(lines.size() > linesBefore && lines.back() == "I UserInteract is not Running", c.line) << c.name;
    const auto starts = processes.Starts();
    ASSERT_EQ(starts.size() - startsBefore, c.started ? 1u : 0u) << c.name;
    if (c.started) {
      EXPECT_EQ(starts.back().request.program, machine.install().string() + "/bin\\ZelvaneUserInteract.exe");
      EXPECT_TRUE(starts.back().request.commandLine.empty());
      EXPECT_EQ(starts.back().request.asUser, static_cast<std::uint32_t>(::getuid()));
      // Left in the list, the started program would count as running and the next case would have
      // nothing to start.
      processes.Remove(starts.back().pid);
    }
  }
}

TEST_F(MainLoop, a_running_session_program_is_left_alone) {
  AddServiceAndSession();
  zlv::Logout().UserActive = 1;
  zlv::Logout().LogoutThreadRunning = 1;
  zlv::LoopCounters counters;
  ASSERT_TRUE(zlv::FiveMinuteWork(counters));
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
    // The reset also undoes what the constructor set up, so the clock, logs, events and hooks are
    // put back for each case before the work runs.
    ResetAll();
    zlv::SetAgentClock(&clock);
    OpenLogs();
    zlv::CreateSharedEvents();
    std::atomic<int> runs{0};
    zlv::Neighbours().AfterLogoutIdletimeThreadTracking = [&runs] {
      ++runs;
      zlv::Events().StopEvent.Wait();
    };
    zlv::WireFrameHooks();
    system.consoleUser = c.consoleUser;
    zlv::ThePowerControlState().RemoteDesktopSession = c.remoteDesktop;
    zlv::LoopCounters counters;
    ASSERT_TRUE(zlv::FiveMinuteWork(counters)) << c.name;
    EXPECT_EQ(zlv::WorkerStarted(zlv::kSlotAfterLogout), c.started) << c.name;
    if (c.started) {
      EXPECT_EQ(zlv::Logout().LogoutStartMode, zlv::kLogoutCountFromZero);
      EXPECT_EQ(zlv::Logout().UserActive, 0);
    }
    zlv::Events().StopEvent.Set();
    // The worker refers to the local counter runs, so it must have exited before this iteration
    // ends.
    ASSERT_TRUE(zlv::WaitForAllWorkersToExit(seconds(10)));
  }
}

TEST_F(MainLoop, the_days_energy_is_saved_only_while_the_system_is_awake) {
  zlv::ThePowerControlState().SystemAwake = 0;
  zlv::TenMinuteWork();
  EXPECT_TRUE(Estimates().empty());
  zlv::ThePowerControlState().SystemAwake = 1;
  zlv::TenMinuteWork();
  EXPECT_EQ(Estimates(), (std::vector<std::pair<int, int>>{{0, 1}}));
}

TEST_F(MainLoop, the_day_switch_waits_while_a_power_action_is_in_effect) {
  // Four minutes into 3 March, while the logs still carry the stamp of 2 March. The stamps read
  // month, day, year.
  clock.fake.SetLocalTime(MakeTime(2026, 3, 3, 0, 4, 0));
  zlv::ThePowerControlState().PowerState = 3;
  zlv::TenMinuteWork();
  EXPECT_FALSE(machine.InstallFileExists("dat/ZLVEvents03032026.txt"));
  EXPECT_EQ(zlv::TheLogFiles().DayStamp.str(), u"03022026");
  // Only the switch is held back; the day's energy is still saved, with flag 1.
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
  // Three entries so far plus one regular save make four; a second close would make five.
  EXPECT_EQ(Estimates().size(), 4u);
}

TEST_F(MainLoop, a_failed_savings_report_is_sent_again_at_each_ten_minute_work) {
  bool due = true;
  // An answer of 0 is a failed send, which leaves the report due; 1 is a success and leads to the
  // due mark being cleared.
  std::vector<int> answers = {0, 0, 1};
  int sent = 0;
  zlv::AgentNeighbours& n = zlv::Neighbours();
  n.SavingsReportDue = [&] { return due; };
  n.ClearSavingsReportDue = [&] { due = false; };
  n.SendPowerSavingsData = [&] { return answers[static_cast<std::size_t>(sent++)]; };
  // The first three rounds send, and the third succeeds. The last two find nothing due, so the
  // count stays at 3.
  for (int i = 0; i < 5; ++i) zlv::TenMinuteWork();
  EXPECT_EQ(sent, 3);
  EXPECT_FALSE(due);
}

}  // namespace
