/*
 * Exercises the pipe over which the service tells the agent about suspend, resume and stop. The
 * first tests call WordOf, ActOnPipeWord and the stop functions directly and check the shared
 * power, frame and event state they change. The later ones run CheckingStopSvc on its own thread
 * and talk to it through real pipe clients. Session commands and power scheme calls go to fakes
 * that record them, and pauses run on a fake clock, so waits of seconds cost no real time.
 */
#include "agent/requests/service_pipe.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/accounting/energy_counters.h"
#include "agent/app/startup.h"
#include "agent/base/agent_frame.h"
#include "agent/base/core_state.h"
#include "agent/base/power_state.h"
#include "agent/requests/request_env.h"
#include "common/install_path.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "support/deadline.h"
#include "support/fake_agent_seams.h"
#include "support/fake_process_list.h"

namespace {

using namespace zlv;

// Installs recording fakes for session sends and scheme changes, and makes "Balanced" the active
// scheme so that its name can be recognised in the recorded calls. The callbacks capture `this`
// and write to the members below.
class ServicePipe : public testing_support::RequestServiceTest {
 protected:
  ServicePipe() {
    testing_support::FakeSessionSender& sender = testing_support::InstallFakeSessionSender();
    sender.send = [this](int command, int mode, const SendExtras& extras) {
      // A brightness refresh (its own brightness) ends with the working brightness.
      if (extras.workingBrightness) {
        // A refresh with any other brightness value is answered but not counted, so a wrong value
        // shows up as a missing count. Refreshes also stay out of sent_, which keeps the exact
        // comparisons of that list free of them.
        if (command == BrightnessCommand && *extras.workingBrightness == Settings().ActiveScheme.Copy()->Wbrightvalue)
          ++brightness_;
        return testing_support::Answered(1);
      }
      sent_.push_back({command, mode});
      flagsAtSend_ = {extras.checkActivities, extras.adminNotice};
      return testing_support::Answered(1);
    };
    testing_support::InstallFakeMachinePowerSettings().setActScheme = [this](const Powersettings& scheme, std::int32_t,
                                                                             int mode) {
      schemeCalls_.push_back({scheme.PowerScheme.str(), mode});
    };
    Powersettings active;
    active.PowerScheme = u"Balanced";
    Settings().ActiveScheme.Replace(active);
  }

  void WritePid(std::uint32_t pid) {
    platform::RegKey key;
    // A failed ASSERT in this helper returns from the helper alone; the calling test goes on.
    ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key),
              platform::kErrorSuccess);
    ASSERT_EQ(platform::RegSetDword(key, "PID", pid), platform::kErrorSuccess);
  }

  std::vector<std::pair<int, int>> sent_;
  // -1 stands for "nothing sent yet", which sets it apart from the 0 values a real send is
  // expected to carry. Each recorded send overwrites the flags of the one before.
  std::pair<int, int> flagsAtSend_{-1, -1};
  std::vector<std::pair<std::u16string, int>> schemeCalls_;
  int brightness_ = 0;
};

TEST(PipeWords, the_first_word_a_message_contains_decides_with_regard_to_case) {
  struct Case {
    std::string message;
    PipeWord word;
  };
  // The order of checking decides, not the position in the text: "ResumeMachine" yields kMachine
  // although Resume comes first, and "HibernateResume" yields kHibernate. Strings with a zero byte
  // are built with an explicit length, since a plain literal would end at that byte. A trailing
  // zero does no harm, but one inside a word breaks the match.
  const std::vector<Case> cases = {
      {.message = std::string("Machine\0", 8), .word = PipeWord::kMachine},
      {.message = "xxStandByxx", .word = PipeWord::kStandBy},
      {.message = "Hibernate", .word = PipeWord::kHibernate},
      {.message = "HibernateResume", .word = PipeWord::kHibernate},
      {.message = "ResumeMachine", .word = PipeWord::kMachine},
      {.message = "Resume", .word = PipeWord::kResume},
      {.message = "User", .word = PipeWord::kUser},
      {.message = "user", .word = PipeWord::kNone},
      {.message = "STANDBY", .word = PipeWord::kNone},
      {.message = std::string("Re\0sume", 7), .word = PipeWord::kNone},
      {.message = "", .word = PipeWord::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(WordOf(c.message), c.word) << c.message;
}

TEST_F(ServicePipe, suspend_words_prepare_the_events_file_unless_the_agent_suspended_itself) {
  struct Case {
    PipeWord word;
    std::int32_t state;
    const char* tag;
  };
  PowerControlState& power = ThePowerControlState();
  for (const Case& c : {Case{PipeWord::kStandBy, kPowerStateStandby, "Sbtime"},
                        Case{PipeWord::kHibernate, kPowerStateHibernate, "Hbtime"}}) {
    power.SystemAwake = 1;
    power.PowerState = 0;
    power.SuspendByAgent = 0;
    // False means that the listener keeps reading; a suspend must not end it.
    EXPECT_FALSE(ActOnPipeWord(c.word));
    EXPECT_EQ(power.PowerState, c.state) << c.tag;
    EXPECT_EQ(power.SystemAwake, 0) << c.tag;
    // The agent's own suspend: the word changes nothing.
    power.SystemAwake = 1;
    power.PowerState = 0;
    power.SuspendByAgent = 1;
    ActOnPipeWord(c.word);
    EXPECT_EQ(power.PowerState, 0) << c.tag;
    EXPECT_EQ(power.SystemAwake, 1) << c.tag;
  }
}

TEST_F(ServicePipe, resume_wakes_the_agent_and_re_arms_only_after_a_suspend_that_was_not_idle) {
  struct Case {
    std::int32_t powerState;
    bool rearmed;
  };
  // The states 0 and 5 lead to re-arming, 2 and 4 do not. Thawing events, marking the system awake
  // and enabling the server happen in every row; the idle state, the brightness refresh and the
  // scheme call depend on `rearmed`.
  for (const Case& c : std::vector<Case>{{0, true}, {5, true}, {2, false}, {4, false}}) {
    PowerControlState& power = ThePowerControlState();
    power.PowerState = c.powerState;
    power.SystemAwake = 0;
    power.IdleState = 2;
    power.IdleActionArmed[kIdleDim] = 0;
    TheCoreState().EventsFrozen = 1;
    SetServerEnabled(false);
    schemeCalls_.clear();
    brightness_ = 0;
    // Ending a stand-by settles for ten seconds, which the stepping clock passes at once.
    EXPECT_FALSE(ActOnPipeWord(PipeWord::kResume));
    EXPECT_EQ(TheCoreState().EventsFrozen, 0) << c.powerState;
    EXPECT_EQ(power.SystemAwake, 1) << c.powerState;
    EXPECT_TRUE(ServerEnabled()) << c.powerState;
    EXPECT_EQ(power.IdleActionArmed[kIdleDim] == 1, c.rearmed) << c.powerState;
    EXPECT_EQ(power.IdleState == 1, c.rearmed) << c.powerState;
    EXPECT_EQ(brightness_, c.rearmed ? 1 : 0) << c.powerState;
    using Calls = std::vector<std::pair<std::u16string, int>>;
    const Calls applied = c.rearmed ? Calls{{u"Balanced", 2}} : Calls{};
    EXPECT_EQ(schemeCalls_, applied) << c.powerState;
    // The power state outlives the test, and the last row would otherwise leave it at 4.
    power.PowerState = 0;
  }
}

TEST_F(ServicePipe, machine_books_the_last_samples_saves_the_day_and_stops_the_agent) {
  // The first two samples are power drawn and the last two power saved: 100 + 200 = 300 W and 50 +
  // 60 = 110 W. Over 0.0834 h that gives 0.02502 and 0.009174 kWh, the values expected from the
  // saving file.
  TheEnergyState().Counters.Update([](EnergyCounters& c) { c.Samples = {100, 200, 50, 60}; });
  TheFrameState().TotalsLoaded = true;
  ThePowerControlState().ShutdownState = kShutdownArmed;
  const std::uint64_t before = agentClock_.fake.TickCount64();
  EXPECT_TRUE(ActOnPipeWord(PipeWord::kMachine));
  // The work before a shutdown was done.
  EXPECT_EQ(ThePowerControlState().ShutdownState, kShutdownRecorded);
  // Each pending sample stands for 0.0834 h: 300 W drawn, 110 W saved.
  const DayEnergy saved = ReadSavingFile();
  EXPECT_NEAR(saved.consumed, 300 * 0.0834 / 1000, 1e-6);
  EXPECT_NEAR(saved.saved, 110 * 0.0834 / 1000, 1e-6);
  EXPECT_TRUE(machine_.InstallFileExists("conf/PersistedTotals.xml"));
  const AgentEvents& events = Events();
  for (const auto* event : {&events.StopEvent, &events.EventCodeEvent, &events.PauseEndEvent,
                            &events.SchedulerChangedEvent, &events.PerfmonChangedEvent})
    EXPECT_TRUE(event->IsSet());
  EXPECT_EQ(agentClock_.fake.TickCount64() - before, 2000u);
  // Booked samples must be cleared, or a later booking would count the same energy again.
  EXPECT_EQ(TheEnergyState().Counters.Get().Samples, (std::array<float, 4>{0, 0, 0, 0}));
  EXPECT_EQ(schemeCalls_, (std::vector<std::pair<std::u16string, int>>{{u"Balanced", 0}}));
  EXPECT_TRUE(log_.Has("InfoSs:SerStop", kLogInfo));
}

TEST_F(ServicePipe, the_stop_ends_only_the_service_and_keeps_the_address_when_a_shutdown_is_armed) {
  testing_support::FakeProcessTable processes;
  const std::uint32_t service = processes.Add("ZelvaneService.exe");
  const std::uint32_t other = processes.Add("notepad.exe");
  TheMachineDetails().IpAddress = "192.168.1.20";
  struct Case {
    std::optional<std::uint32_t> pid;
    std::string lastLocalIp;
    std::size_t ends;
    std::string storedIp;  // empty: ActiveScheme.xml not written
  };
  // A process is ended only if the stored PID belongs to the service: the first row points at
  // notepad.exe and ends nothing, and the second has no PID at all. The address kept is the last
  // local one, but a loopback address gives way to the machine's own, 192.168.1.20.
  const std::vector<Case> cases = {
      {.pid = other, .lastLocalIp = "10.1.2.3", .ends = 0, .storedIp = "10.1.2.3"},
      {.pid = std::nullopt, .lastLocalIp = "127.0.0.1", .ends = 0, .storedIp = "192.168.1.20"},
      {.pid = service, .lastLocalIp = "", .ends = 1, .storedIp = ""},
  };
  for (const Case& c : cases) {
    // Fresh events for each row, because the stop sequence sets some of them and the checks below
    // would otherwise pass on those set by the row before.
    CreateAgentEvents();
    sent_.clear();
    // Removed so that an empty read in the last row shows that this run wrote no file, not that an
    // earlier row's file was missed.
    std::filesystem::remove(machine_.install() / "conf/schemes/ActiveScheme.xml");
    if (c.pid) {
      WritePid(*c.pid);
    } else {
      platform::RegKey key;
      // The key exists by now because the row before wrote a PID into it. The results are not
      // checked here, so a row without a PID should not be moved to the front.
      platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key);
      platform::RegDeleteValue(key, "PID");
    }
    PowerControlState& power = ThePowerControlState();
    power.ShutdownState = c.storedIp.empty() ? 0 : 2;
    flagsAtSend_ = {-1, -1};
    TheFrameState().LastLocalIP.Set(platform::NarrowField<50>(c.lastLocalIp));
    AgentStopSequence();
    // The process table is shared by the rows and is not cleared between them, so this count runs
    // on: a row added after the last one must include the process ended there.
    EXPECT_EQ(processes.Ends().size(), c.ends);
    EXPECT_EQ(sent_, (std::vector<std::pair<int, int>>{{7, 2}}));
    EXPECT_EQ(flagsAtSend_, (std::pair<int, int>{0, 0}));
    const std::string stored = machine_.ReadInstallFile("conf/schemes/ActiveScheme.xml");
    if (c.storedIp.empty()) {
      EXPECT_EQ(stored, "");
    } else {
      EXPECT_NE(stored.find("<LocalIP>" + c.storedIp + "</LocalIP>"), std::string::npos) << stored;
    }
    const AgentEvents& events = Events();
    EXPECT_TRUE(events.StopEvent.IsSet());
    EXPECT_TRUE(events.SchedulerChangedEvent.IsSet());
    // The stop sequence on its own leaves this event alone, whereas the Machine word also sets it.
    EXPECT_FALSE(events.EventCodeEvent.IsSet());
  }
  EXPECT_EQ(processes.Ends()[0].first, service);
}

TEST_F(ServicePipe, service_stop_ends_the_process_after_its_pause) {
  HandleServiceStopRequest();
  // The exit is recorded by the fixture instead of ending the test process, which is why the
  // checks after it can run.
  EXPECT_EQ(exitCode_, 0);
  EXPECT_EQ(schemeCalls_, (std::vector<std::pair<std::u16string, int>>{{u"Balanced", 0}}));
  EXPECT_EQ(agentClock_.Sleeps().back(), std::chrono::milliseconds(1000));
  EXPECT_TRUE(log_.Has("InfoSs:SerStop", kLogInfo));
  EXPECT_TRUE(Events().StopEvent.IsSet());
}

// ---------------------------------------------------------------------------
// The listener over the real pipe

class PipeListener : public ServicePipe {
 protected:
  void Start() { listener_ = std::thread(CheckingStopSvc); }
  void Join() { listener_.join(); }
  // A test that fails an ASSERT returns before Join, and destroying a joinable std::thread would
  // terminate the whole program. Setting the stop event lets the listener finish, and joining here
  // ends its use of the fixture before the base parts are destroyed.
  ~PipeListener() override {
    if (listener_.joinable()) {
      Events().StopEvent.Set();
      listener_.join();
    }
  }
  // Opens the pipe once the listener has it (in real time, generously).
  void Open(platform::PipeClient& client) {
    long error = platform::kErrorFileNotFound;
    // The last error is kept outside the lambda, so the ASSERT reports why opening failed if the
    // wait runs out.
    testing_support::Eventually([&] { return (error = client.Open(kServicePipeName)) == platform::kErrorSuccess; });
    ASSERT_EQ(error, platform::kErrorSuccess);
  }
  std::thread listener_;
};

TEST_F(PipeListener, serves_words_from_one_connection_until_user) {
  CreateServicePipe();  // as start-up does
  ASSERT_GE(TheFrameState().ServicePipe, 0);
  Start();
  platform::PipeClient client;
  Open(client);
  // Three messages on one connection: StandBy is acted on, the unknown text is passed over, and
  // User ends the listener. Join returning is therefore part of the test, as it would hang if User
  // were not heard.
  ASSERT_EQ(client.Write(std::string("StandBy\0", 8)), platform::kErrorSuccess);
  ASSERT_EQ(client.Write("nothing to do"), platform::kErrorSuccess);
  ASSERT_EQ(client.Write(std::string("User\0", 5)), platform::kErrorSuccess);
  Join();
  EXPECT_EQ(ThePowerControlState().PowerState, kPowerStateStandby);
  EXPECT_TRUE(Events().StopEvent.IsSet());
  EXPECT_TRUE(log_.Has("InfoS:SerStop", kLogInfo));
  EXPECT_TRUE(log_.Has("InfoSs:SerStop", kLogInfo));
  EXPECT_EQ(TheFrameState().ServicePipe, -1);
  EXPECT_FALSE(std::filesystem::exists(platform::PipePath(kServicePipeName)));
}

TEST_F(PipeListener, a_broken_connection_is_logged_and_the_next_service_is_heard) {
  ThePowerControlState().ShutdownState = kShutdownArmed;
  Start();
  {
    // Leaving this block closes the client without a word, which is the broken connection the
    // listener has to survive.
    platform::PipeClient gone;
    Open(gone);
  }
  platform::PipeClient next;
  Open(next);
  ASSERT_EQ(next.Write("Machine"), platform::kErrorSuccess);
  Join();
  EXPECT_TRUE(log_.Has("ErrorN0:22\tCode:109"));
  // Shows that the Machine word from the second client was carried out, not merely received.
  EXPECT_EQ(ThePowerControlState().ShutdownState, kShutdownRecorded);
}

TEST_F(PipeListener, a_silent_client_does_not_keep_another_from_being_heard) {
  Start();
  platform::PipeClient silent;
  Open(silent);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // connected first
  platform::PipeClient service;
  Open(service);
  ASSERT_EQ(service.Write(std::string("User\0", 5)), platform::kErrorSuccess);
  Join();  // ends with the word, the silent client still connected
  EXPECT_TRUE(log_.Has("InfoSs:SerStop", kLogInfo));
}

TEST_F(PipeListener, beyond_the_bound_the_client_silent_longest_is_dropped) {
  Start();
  platform::PipeClient service;
  Open(service);
  ASSERT_EQ(service.Write(std::string("StandBy\0", 8)), platform::kErrorSuccess);
  std::vector<std::unique_ptr<platform::PipeClient>> others;
  // Together with the service this makes one client more than the bound, so the last connection
  // forces one out. The short sleeps keep the times of connecting apart, so that there is a clear
  // order of silence.
  for (std::size_t i = 0; i < kMaxPipeClients; ++i) {
    others.push_back(std::make_unique<platform::PipeClient>());
    Open(*others.back());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The service spoke after none of the others: it was silent longest and goes.
  char byte;
  std::size_t n = 0;
  // The read waits until the listener drops this client, so the log is not checked before the drop
  // has taken place.
  EXPECT_EQ(service.Read(std::span<char>(&byte, 1), n), platform::kErrorBrokenPipe);
  EXPECT_TRUE(log_.Has("ErrorN0:22\tCode:231"));
  ASSERT_EQ(others.back()->Write(std::string("User\0", 5)), platform::kErrorSuccess);
  Join();
}

TEST_F(PipeListener, a_pipe_that_cannot_be_created_is_tried_again_after_five_seconds) {
  // Makes one creation fail; the retry then succeeds.
  platform::PipeFaultSwitches().create = 1;
  Start();
  // Waits until the listener is in its pause on the fake clock. Advancing earlier could be lost,
  // since the pause would then start from the later time and never run out.
  ASSERT_TRUE(agentClock_.fake.WaitForBlocked(1));
  EXPECT_TRUE(log_.Has("ErrorN0:5\tCode:5"));
  EXPECT_FALSE(std::filesystem::exists(platform::PipePath(kServicePipeName)));
  agentClock_.fake.Advance(kPipeRetryPause);
  platform::PipeClient client;
  Open(client);
  ASSERT_EQ(client.Write("User"), platform::kErrorSuccess);
  Join();
  EXPECT_TRUE(log_.Has("InfoSs:SerStop", kLogInfo));
}

TEST_F(PipeListener, the_stop_event_ends_the_listener_and_closes_the_pipe) {
  Start();
  platform::PipeClient client;
  Open(client);  // connected, silent
  // Closing the pipe reports an error here; it must be logged, yet the pipe's path still has to be
  // gone.
  platform::PipeFaultSwitches().close = 1;
  Events().StopEvent.Set();
  Join();
  EXPECT_FALSE(std::filesystem::exists(platform::PipePath(kServicePipeName)));
  EXPECT_TRUE(log_.Has("ErrorN0:26\tCode:6"));
  // Ending through the stop event does not run the service's stop sequence, so its log entry must
  // be absent.
  EXPECT_FALSE(log_.Has("InfoSs:SerStop", kLogInfo));
}

}  // namespace
