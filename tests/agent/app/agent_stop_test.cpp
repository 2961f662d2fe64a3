#include "agent/app/agent_stop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/app/main_loop.h"
#include "agent/power/after_logout.h"
#include "agent/power/console_control_events.h"
#include "agent/power/power_actions.h"
#include "agent/requests/service_pipe.h"
#include "common/agent_instance.h"
#include "frame_env.h"
#include "platform/user_session.h"
#include "support/deadline.h"
#include "support/fake_agent_seams.h"
#include "support/loopback.h"

namespace {

using namespace testing_support;
using std::chrono::milliseconds;
using std::chrono::seconds;

class OrderlyStop : public FrameTest {
 protected:
  OrderlyStop() {
    OpenLogs();
    zlv::CreateSharedEvents();
    zlv::StartSockets();
  }

  // A worker that ends when StopEvent is set.
  static std::function<void()> Polite() {
    return [] { zlv::Events().StopEvent.Wait(); };
  }
  // A worker that ends only when the test lets it, and then tries to log.
  std::function<void()> Stubborn() {
    return [this] {
      release_.get_future().wait();
      zlv::LogInfo("a line after the stop");
    };
  }

  // Runs the orderly stop on its own thread.
  std::future<void> StopAsync() {
    return std::async(std::launch::async, [] { zlv::OrderlyStop(); });
  }

  std::int64_t ElapsedMs(const platform::LocalTime& since) const {
    return (platform::ToFileTime(clock.Now()) - platform::ToFileTime(since)) / platform::kFileTimePerMs;
  }

  std::promise<void> release_;
};

TEST_F(OrderlyStop, workers_that_heed_the_stop_end_and_the_last_lines_are_written) {
  for (const std::size_t slot : {zlv::kSlotServicePipe, zlv::kSlotRequestServer, zlv::kSlotIdleTracking,
                                 zlv::kSlotPauseExpiry})
    ASSERT_EQ(zlv::StartWorker(slot, Polite()), 0);
  // The event dispatch wakes only for EventCodeEvent after StopEvent.
  ASSERT_EQ(zlv::StartWorker(zlv::kSlotEventDispatch,
                             [] {
                               while (!zlv::Events().StopEvent.IsSet()) zlv::Events().EventCodeEvent.Wait();
                             }),
            0);
  zlv::SetPersistedTotals(zlv::PersistedTotals{{2, 3, 2026}, {}, 1.5f, 3.0f});
  zlv::TheFrameState().TotalsLoaded = true;
  const platform::LocalTime start = clock.Now();

  zlv::RequestOrderlyStop();
  zlv::OrderlyStop();

  EXPECT_EQ(ElapsedMs(start), 5000);  // the pause; every worker had ended
  EXPECT_EQ(Exits(), std::vector<int>{0});
  const std::vector<std::string> lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"I Out of Main Wait-Sleep", "I InfoSs:Main"}));
  for (std::size_t slot = 0; slot < zlv::kWorkerSlots; ++slot) EXPECT_FALSE(zlv::WorkerStarted(slot)) << slot;
  // The logs are closed: nothing more reaches them.
  zlv::LogInfo("after the end");
  EXPECT_EQ(LogLines(), lines);
  // The totals are kept for the next run.
  zlv::SetPersistedTotals({});
  zlv::LoadAgentState();
  EXPECT_EQ(zlv::CurrentPersistedTotals().LifetimeSaved, 1.5f);
}

// The first start tags of a run mark the scheme once no lock is held. A
// mark still waiting at the stop is stored then; one that waited when the
// shutdown was recorded must not overwrite the shutdown flag of that record,
// which tells the next start what kind of end this was.
TEST_F(OrderlyStop, a_start_tags_mark_still_waiting_is_stored_unless_a_shutdown_was_recorded) {
  enum Shutdown { kNone, kRecorded, kRecordedWhileStoring };
  struct Case {
    const char* name;
    Shutdown shutdown;
    std::int32_t flag;  // Shutdownevntflag afterwards
  };
  const std::vector<Case> cases = {
      {"no shutdown: the mark is stored", kNone, 2},
      {"a shutdown recorded drops the mark", kRecorded, 0},
      {"a shutdown recorded while the mark is stored keeps its flag", kRecordedWhileStoring, 1},
  };
  for (const Case& c : cases) {
    ResetAll();
    zlv::SetAgentClock(&clock);
    OpenLogs();
    zlv::CreateSharedEvents();
    zlv::WireFrameHooks();
    zlv::Settings().ActiveScheme.Update([](zlv::Powersettings& s) { s.Shutdownevntflag = 9; });
    zlv::TheCoreState().ShutdownEventFlag = 0;
    {
      // A day switch on a worker writes the first start tags under LogLock.
      std::lock_guard lock(zlv::LogLock());
      zlv::settime(zlv::kSettimeAgentStart);
    }
    if (c.shutdown == kRecorded) {
      zlv::ThePowerControlState().ShutdownState = 2;
      zlv::BeforeShutdownEventSetting();
    } else if (c.shutdown == kRecordedWhileStoring) {
      // The record is written between the mark's take and its store: as
      // the record left it.
      zlv::ThePowerControlState().ShutdownState = 1;
      zlv::Settings().ActiveScheme.Update([](zlv::Powersettings& s) { s.Shutdownevntflag = 1; });
    }
    zlv::RequestOrderlyStop();
    zlv::OrderlyStop();
    EXPECT_EQ(zlv::Settings().ActiveScheme.Read([](const zlv::Powersettings& s) { return s.Shutdownevntflag; }),
              c.flag)
        << c.name;
  }
}

TEST_F(OrderlyStop, a_worker_that_does_not_end_is_let_go_and_cannot_write_after_the_logs_close) {
  ASSERT_EQ(zlv::StartWorker(zlv::kSlotRequestServer, Stubborn()), 0);
  zlv::RequestOrderlyStop();
  const platform::LocalTime start = clock.Now();
  std::future<void> stop = StopAsync();
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));  // the wait of up to one second
  clock.fake.Advance(zlv::kStopWorkerWait);
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));  // the request server's wind-down
  clock.fake.Advance(zlv::kStopWindDownWait);
  ASSERT_EQ(stop.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(ElapsedMs(start), 6000 + zlv::kStopWindDownWait.count());
  EXPECT_FALSE(zlv::WorkerStarted(zlv::kSlotRequestServer));
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(lines.back(), "I InfoSs:Main");

  release_.set_value();
  ASSERT_TRUE(zlv::WaitForAllWorkersToExit(seconds(10)));
  EXPECT_EQ(LogLines(), lines);
}

TEST_F(OrderlyStop, the_scheduler_the_pause_and_a_wake_up_sender_are_waited_for_only_while_they_run) {
  struct Case {
    const char* name;
    std::size_t slot;
    int flag;  // SchedulerThreadStarted for slot 2, NotPaused for slot 5
    bool waited;
  };
  const std::vector<Case> cases = {
      {.name = "scheduler_running", .slot = zlv::kSlotScheduler, .flag = 1, .waited = true},
      {.name = "scheduler_ended", .slot = zlv::kSlotScheduler, .flag = 0, .waited = false},
      {.name = "pause_running", .slot = zlv::kSlotPauseExpiry, .flag = 0, .waited = true},
      {.name = "no_pause", .slot = zlv::kSlotPauseExpiry, .flag = 1, .waited = false},
      // A wake-on-LAN sender still sending is waited for.
      {.name = "wake_on_lan_sender", .slot = zlv::kSlotWakeOnLan, .flag = 0, .waited = true},
      // The event dispatch and the after-logout thread are never waited for.
      {.name = "event_dispatch", .slot = zlv::kSlotEventDispatch, .flag = 0, .waited = false},
      {.name = "after_logout", .slot = zlv::kSlotAfterLogout, .flag = 0, .waited = false},
  };
  for (const Case& c : cases) {
    ResetAll();
    zlv::SetAgentClock(&clock);
    OpenLogs();
    zlv::CreateSharedEvents();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_EQ(zlv::StartWorker(c.slot, [released] { released.wait(); }), 0);
    if (c.slot == zlv::kSlotScheduler) zlv::TheFrameState().SchedulerThreadStarted = c.flag;
    if (c.slot == zlv::kSlotPauseExpiry) zlv::ThePowerControlState().NotPaused = c.flag;
    const platform::LocalTime start = clock.Now();
    std::future<void> stop = StopAsync();
    if (c.waited) {
      ASSERT_TRUE(clock.fake.WaitForBlocked(1)) << c.name;
      clock.fake.Advance(zlv::kStopWorkerWait);
    }
    ASSERT_EQ(stop.wait_for(seconds(10)), std::future_status::ready) << c.name;
    EXPECT_EQ(ElapsedMs(start), c.waited ? 6000 : 5000) << c.name;
    release.set_value();
    ASSERT_TRUE(zlv::WaitForAllWorkersToExit(seconds(10))) << c.name;
  }
}

TEST_F(OrderlyStop, the_listening_socket_is_shut_down_which_wakes_its_accept) {
  std::uint16_t port = 0;
  const int listener = testing_support::LoopbackListenerFd(port);
  ASSERT_GE(listener, 0);
  zlv::TheFrameState().ListeningSocket = listener;
  // The request server blocks in accept without a time-out.
  ASSERT_EQ(zlv::StartWorker(zlv::kSlotRequestServer, [listener] { ::accept(listener, nullptr, nullptr); }), 0);

  std::future<void> stop = StopAsync();
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  clock.fake.Advance(zlv::kStopWorkerWait);
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));  // the wind-down of slots 0, 1 and 4
  clock.fake.Advance(zlv::kStopWindDownWait);
  ASSERT_EQ(stop.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(zlv::TheFrameState().ListeningSocket, -1);
  ASSERT_TRUE(zlv::WaitForAllWorkersToExit(seconds(10)));
  EXPECT_FALSE(LogHas("E ErrorN0:19\tCode:10038"));
}

TEST_F(OrderlyStop, closing_failures_are_logged_and_the_stop_goes_on) {
  zlv::TheFrameState().ListeningSocket = 1'000'000;  // no such descriptor
  platform::NetFaultSwitches().cleanup = 1;
  zlv::OrderlyStop();
  const std::vector<std::string> lines = LogLines();
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"I Out of Main Wait-Sleep", "E ErrorN0:19\tCode:10038",
                                            "E ErrorN0:20\tCode:10093", "I InfoSs:Main"}));
  EXPECT_EQ(Exits(), std::vector<int>{0});
}

TEST_F(OrderlyStop, an_event_dispatch_woken_only_by_stop_event_alone_still_ends_by_itself) {
  // The dispatch waits for EventCodeEvent without a time-out; a path that set
  // StopEvent alone would leave it waiting.
  ASSERT_EQ(zlv::StartWorker(zlv::kSlotEventDispatch, [] { zlv::Events().EventCodeEvent.Wait(); }), 0);
  zlv::Events().StopEvent.Set();
  zlv::OrderlyStop();
  EXPECT_EQ(LogLines().back(), "I InfoSs:Main");
  EXPECT_TRUE(zlv::WaitForAllWorkersToExit(seconds(10)));
}

TEST_F(OrderlyStop, a_stop_asked_for_before_the_events_exist_is_kept_for_them) {
  zlv::ResetFrameState();
  zlv::CreateAgentEvents();
  zlv::RequestOrderlyStop();
  EXPECT_FALSE(zlv::Events().StopEvent.IsSet());
  zlv::CreateSharedEvents();
  zlv::AgentEvents& events = zlv::Events();
  for (platform::ManualResetEvent* event : {&events.EventCodeEvent, &events.PauseEndEvent,
                                            &events.SchedulerChangedEvent, &events.PerfmonChangedEvent,
                                            &events.StopEvent})
    EXPECT_TRUE(event->IsSet());
}

TEST_F(OrderlyStop, a_signal_stops_in_order_and_gives_the_machine_its_own_settings_back) {
  std::vector<int> modes;
  testing_support::InstallFakeMachinePowerSettings().setActScheme = [&](const zlv::Powersettings&, std::int32_t,
                                                                        int mode) {
    modes.push_back(mode);
    EXPECT_TRUE(zlv::Events().StopEvent.IsSet());
  };
  const platform::LocalTime start = clock.Now();
  zlv::StopOnSignal();
  EXPECT_EQ(modes, std::vector<int>{0});
  EXPECT_EQ(ElapsedMs(start), 2000);
  zlv::AgentEvents& events = zlv::Events();
  EXPECT_TRUE(events.EventCodeEvent.IsSet());
  EXPECT_TRUE(events.PauseEndEvent.IsSet());
  // No shutdown is recorded: a stopped agent is not a machine shutting down.
  EXPECT_EQ(zlv::ThePowerControlState().ShutdownState, 0);
  EXPECT_EQ(machine.ReadInstallFile("dat/ZLVEvents03022026.txt"), "");
  EXPECT_TRUE(Exits().empty());
}

// ---------------------------------------------------------------------------
// The stop within the service's window

// The service ends the agent kAgentEndWait after its stop word. These tests
// run the stop on a clock moved by hand: it moves on by kStep only while
// every thread that waits on it is waiting, so no step depends on how much
// real time a thread takes between two waits.
class StopWindow : public FrameTest {
 protected:
  static constexpr milliseconds kStep{100};

  StopWindow() {
    ResetAll();
    zlv::SetAgentClock(&hand);
    OpenLogs();
    zlv::SetLogSink(&recorder_);
    zlv::CreateSharedEvents();
    zlv::StartSockets();
  }
  ~StopWindow() override {
    // The hand clock and the recorder go before the frame's own end.
    zlv::SetLogSink(nullptr);
    zlv::SetAgentClock(&clock);
  }

  // Forwards each line to the agent log and notes the tick it was written at.
  class Recorder final : public zlv::LogSink {
   public:
    explicit Recorder(const FakeClock& clock) : clock_(clock) {}
    void WriteLogLine(std::string_view text, int kind) override {
      {
        std::lock_guard lock(mutex_);
        ticks_.emplace_back(std::string(text), clock_.TickCount64());
      }
      zlv::AgentLogSink().WriteLogLine(text, kind);
    }
    // The tick of the first line `text`; none when it was not written.
    std::optional<std::uint64_t> TickOf(std::string_view text) const {
      std::lock_guard lock(mutex_);
      for (const auto& [line, tick] : ticks_)
        if (line == text) return tick;
      return std::nullopt;
    }

   private:
    const FakeClock& clock_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::uint64_t>> ticks_;
  };

  // Moves the clock until `done` is ready, each step once `clockUsers()`
  // threads wait on it (in real time, at most two minutes in all).
  void StepUntil(std::future<void>& done, const std::function<int()>& clockUsers) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (done.wait_for(milliseconds(0)) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the stop did not end";
      if (hand.WaitForBlocked(clockUsers(), milliseconds(20))) hand.Advance(kStep);
    }
  }

  // A request server held in an operation until the test lets it go; its
  // late line must not reach the closed log.
  std::function<void()> HeldOperation() {
    return [released = release_.get_future().share()] {
      released.wait();
      zlv::LogInfo("a line after the stop");
    };
  }

  FakeClock hand;
  Recorder recorder_{hand};
  std::promise<void> release_;
};

// "Machine" with the power-off script to run: the shutdown's record waits
// 20 s for the script before the events are set, and the request server is
// held in an operation. The stop's waits take only what is left of the
// service's window, so its last lines come before the service ends the agent.
TEST_F(StopWindow, a_shutdown_word_with_a_20_s_power_off_script_writes_the_last_lines_within_the_window) {
  machine.WriteInstallFile("bin/Zelvane_Poweroff.bat", "@echo off\r\n");
  zlv::Settings().ActiveScheme.Update([](zlv::Powersettings& s) { s.RunScriptBeforePowerOff = u"yes"; });
  zlv::ThePowerControlState().ShutdownState = zlv::kShutdownArmed;
  zlv::CreateServicePipe();
  std::atomic<bool> listenerEnded{false};
  ASSERT_EQ(zlv::StartWorker(zlv::kSlotServicePipe,
                             [&listenerEnded] {
                               zlv::CheckingStopSvc();
                               listenerEnded = true;
                             }),
            0);
  ASSERT_EQ(zlv::StartWorker(zlv::kSlotRequestServer, HeldOperation()), 0);
  std::future<void> agent = std::async(std::launch::async, [] {
    if (zlv::RunMainLoop() == zlv::LoopEnd::kStopped) zlv::OrderlyStop();
  });
  ASSERT_TRUE(hand.WaitForBlocked(1));  // the main loop waits for its minute

  platform::PipeClient service;
  long opened = platform::kErrorFileNotFound;
  testing_support::Eventually([&] { return (opened = service.Open(zlv::kServicePipeName)) == platform::kErrorSuccess; });
  ASSERT_EQ(opened, platform::kErrorSuccess);
  const std::uint64_t word = hand.TickCount64();
  ASSERT_EQ(service.Write(std::string("Machine\0", 8)), platform::kErrorSuccess);
  // The main thread, and the listener until it ends.
  StepUntil(agent, [&listenerEnded] { return listenerEnded ? 1 : 2; });

  const auto serStop = recorder_.TickOf("InfoSs:SerStop");
  const auto outOfMain = recorder_.TickOf("Out of Main Wait-Sleep");
  const auto mainEnd = recorder_.TickOf("InfoSs:Main");
  ASSERT_TRUE(serStop && outOfMain && mainEnd);
  // The script's wait was served in full before the listener's last line.
  EXPECT_GE(*serStop - word, static_cast<std::uint64_t>(zlv::kPowerOffScriptWait.count()));
  // The held operation was waited for as long as the window allowed, and
  // the last lines came before the service's end of the agent.
  EXPECT_EQ(*outOfMain - word, static_cast<std::uint64_t>((zlv::kAgentEndWait - zlv::kStopEndMargin).count()));
  EXPECT_LT(*mainEnd - word, static_cast<std::uint64_t>(zlv::kAgentEndWait.count()));
  const std::vector<std::string> lines = LogLines();
  const auto at = [&lines](const std::string& line) { return std::find(lines.begin(), lines.end(), line); };
  EXPECT_LT(at("I InfoSs:SerStop"), at("I Out of Main Wait-Sleep"));
  EXPECT_EQ(lines.back(), "I InfoSs:Main");
  EXPECT_EQ(Exits(), std::vector<int>{0});

  release_.set_value();
  ASSERT_TRUE(zlv::WaitForAllWorkersToExit(seconds(10)));
  EXPECT_EQ(LogLines(), lines);
}

// The pause and both waits are cut to what is left of the window counted
// from the stop's beginning; a stop that nothing marked begins with the
// orderly stop and keeps its full pause and waits.
TEST_F(StopWindow, the_pause_and_the_waits_take_only_what_is_left_of_the_window) {
  struct Case {
    const char* name;
    std::optional<milliseconds> begunBefore;  // none: nothing marked the stop
    milliseconds untilLastWaitEnds;
  };
  const std::vector<Case> cases = {
      {"a stop without a word: pause, first wait, wind-down", std::nullopt, milliseconds(26'000)},
      {"a word 20 s earlier: the wind-down gets the window's last second", milliseconds(20'000),
       milliseconds(7'000)},
      {"a word 24 s earlier: the pause is cut, no wait is left", milliseconds(24'000), milliseconds(3'000)},
      {"the window has run out", milliseconds(27'000), milliseconds(0)},
      {"long past the window", milliseconds(60'000), milliseconds(0)},
  };
  for (const Case& c : cases) {
    ResetAll();
    zlv::SetAgentClock(&hand);
    OpenLogs();
    zlv::SetLogSink(&recorder_);
    zlv::CreateSharedEvents();
    release_ = {};
    ASSERT_EQ(zlv::StartWorker(zlv::kSlotRequestServer, HeldOperation()), 0) << c.name;
    if (c.begunBefore) {
      zlv::MarkStopBegun();
      hand.Advance(*c.begunBefore);
    }
    const std::uint64_t start = hand.TickCount64();
    std::future<void> stop = std::async(std::launch::async, [] { zlv::OrderlyStop(); });
    StepUntil(stop, [] { return 1; });
    EXPECT_EQ(hand.TickCount64() - start, static_cast<std::uint64_t>(c.untilLastWaitEnds.count())) << c.name;
    EXPECT_EQ(LogLines().back(), "I InfoSs:Main") << c.name;
    release_.set_value();
    ASSERT_TRUE(zlv::WaitForAllWorkersToExit(seconds(10))) << c.name;
  }
}

// The window counts from the arrival of "Machine" or the shutdown event, not
// from the end of the shutdown's record that follows it (20 s for the
// power-off script). "User" ends the service, whose window dies with it: its
// stop counts from the orderly stop's own start.
TEST_F(OrderlyStop, the_shutdown_word_and_event_mark_the_stop_when_they_arrive) {
  struct Case {
    const char* name;
    std::function<void()> arrive;
    bool marks;
  };
  const std::vector<Case> cases = {
      {"Machine", [] { zlv::ActOnPipeWord(zlv::PipeWord::kMachine); }, true},
      {"User", [] { zlv::ActOnPipeWord(zlv::PipeWord::kUser); }, false},
      {"console shutdown event", [] { zlv::ControlExternalevents(platform::kCtrlShutdownEvent); }, true},
      {"StandBy", [] { zlv::ActOnPipeWord(zlv::PipeWord::kStandBy); }, false},
      {"Resume", [] { zlv::ActOnPipeWord(zlv::PipeWord::kResume); }, false},
  };
  for (const Case& c : cases) {
    ResetAll();
    zlv::SetAgentClock(&clock);
    OpenLogs();
    zlv::CreateSharedEvents();
    zlv::Settings().ActiveScheme.Update([](zlv::Powersettings& s) { s.RunScriptBeforePowerOff = u"yes"; });
    zlv::ThePowerControlState().ShutdownState = zlv::kShutdownArmed;
    const std::uint64_t arrival = clock.TickCount64();
    c.arrive();
    const std::optional<std::uint64_t> mark = zlv::TheFrameState().StopBegunAt.Get();
    if (!c.marks) {
      EXPECT_FALSE(mark) << c.name;
      continue;
    }
    EXPECT_GE(clock.TickCount64() - arrival, 2'000u) << c.name;  // the path's own pauses
    ASSERT_TRUE(mark) << c.name;
    EXPECT_EQ(*mark, arrival) << c.name;
  }
}

}  // namespace
