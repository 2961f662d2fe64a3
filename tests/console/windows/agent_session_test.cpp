// The console's session with a scripted agent: the reachability check and the
// initial load on a clock that steps at each sleep, the looks they leave, and
// the status poll's retries and end on the fake clock.

#include <gtest/gtest.h>

#include <poll.h>

#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "console/windows/console_shell.h"
#include "platform/net.h"
#include "platform/power_status.h"
#include "shell_fixture.h"
#include "support/deadline.h"
#include "support/fake_clock.h"
#include "support/stepping_clock.h"
#include "support/test_env.h"

namespace zlv::console {
namespace {

using namespace std::chrono_literals;
using namespace action_ids;
using testing::App;
using testing::RecordingPrompter;
using testing::RunPosted;
using testing::ScriptedAgent;

// The menu items the connected look enables and the disconnected look grays.
constexpr int kAgentItems[] = {kSystemInfo, kSavingsReport, kPowerScheme, kSystemSecurity, kJobScheduler,
                               kSnooze,     kProxy,         kUpdate,      kRefresh};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { App(); }

  void Make(platform::Clock& clock, bool administrator = true) {
    shell_ = std::make_unique<ConsoleShell>(ShellContext{
        .link = &agent_, .clock = &clock, .prompter = &prompter_, .isAdministrator = administrator});
    shell_->main.setProgress = [this](int position) { progress_.push_back(position); };
    shell_->main.enableControls = [this](unsigned controls, bool enabled) {
      controls_ = enabled ? (controls_ | controls) : (controls_ & ~controls);
    };
    shell_->ShowStartingLook();
  }

  // The clocks outlive the shell, whose events wake their waiters at the end.
  testing_support::SteppingClock stepping_;
  testing_support::FakeClock clock_;
  ScriptedAgent agent_;
  RecordingPrompter prompter_;
  std::unique_ptr<ConsoleShell> shell_;
  std::vector<int> progress_;
  unsigned controls_ = ~0u;
};

TEST_F(SessionTest, an_agent_answering_at_the_third_try_is_loaded_after_two_pauses) {
  testing_support::SteppingClock& clock = stepping_;
  Make(clock);
  agent_.AnswerEverything();
  agent_.Queue("GetSystemstatus", std::nullopt);
  agent_.Queue("GetSystemstatus", std::nullopt);
  std::vector<std::string> filled;
  shell_->fill.schemeCombos = [&](const NameTable& names) { filled.push_back("schemes " + std::to_string(names.names.size())); };
  shell_->fill.selectActiveScheme = [&](std::u16string_view name) {
    filled.push_back("active " + platform::Utf16ToUtf8(name));
  };
  shell_->fill.savingsList = [&](const SavingsTillDateTable& savings) {
    filled.push_back("savings " + platform::Utf16ToUtf8(savings.slots[0]));
  };

  shell_->ConnectAndLoad();

  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::milliseconds>{5s, 5s}));
  EXPECT_EQ(agent_.Count("GetSystemstatus"), 3);
  EXPECT_TRUE(prompter_.boxes.empty());
  EXPECT_TRUE(shell_->connection().connected);
  EXPECT_TRUE(shell_->connection().detailsLoaded);
  EXPECT_TRUE(shell_->connection().trayRestore);
  EXPECT_TRUE(shell_->connection().mainWindowActive);
  EXPECT_TRUE(shell_->windows().Main()->isEnabled());
  for (const int id : kAgentItems) EXPECT_TRUE(shell_->actions().IsEnabled(id)) << id;
  EXPECT_TRUE(shell_->actions().IsEnabled(kBatteryInfo));
  EXPECT_TRUE(shell_->actions().IsEnabled(kCommunicationPorts));
  EXPECT_EQ(controls_, ~0u);
  EXPECT_EQ(filled, (std::vector<std::string>{"schemes 2", "active Balanced", "savings 2026-03-02"}));
  EXPECT_EQ(progress_, (std::vector<int>{10, 20, 30, 40, 50, 55, 60, 65, 70, 80, 85, 90, 95, 100}));
  // The requests of the load, in their order.
  const std::vector<std::string> asked = agent_.Asked();
  const std::vector<std::string> load(asked.begin() + 3, asked.end());
  EXPECT_EQ(load, (std::vector<std::string>{"GetSystemDetails", "GetBatteryInfo", "GetPowerSchemes", "GetPolicies",
                                            "GetCurrentpowersettings", "GetCurrenthostsettings",
                                            "GetCurrentProxySettings", "GetZelvaneSavingsTillDate", "PauseStatus",
                                            "GetCurrentPowerConsumptionData", "GetPatchDetails"}));
  EXPECT_EQ(shell_->tray().iconId(), kIconResumed);
}

TEST_F(SessionTest, three_failed_tries_show_connection_issue_and_the_disconnected_look) {
  testing_support::SteppingClock& clock = stepping_;
  Make(clock);
  shell_->ConnectAndLoad();
  EXPECT_EQ(agent_.Count("GetSystemstatus"), 3);
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::milliseconds>{5s, 5s}));
  ASSERT_EQ(prompter_.Captions(), (std::vector<std::string>{"Connection Issue"}));
  EXPECT_EQ(prompter_.boxes[0].text, kNotRespondingAtStartText);
  EXPECT_EQ(prompter_.boxes[0].icon, BoxIcon::kExclamation);
  EXPECT_FALSE(shell_->connection().connected);
  EXPECT_FALSE(shell_->connection().detailsLoaded);
  for (const int id : kAgentItems) EXPECT_FALSE(shell_->actions().IsEnabled(id)) << id;
  EXPECT_EQ(controls_ & (kChangeButton | kResumeButton | kQuickPowerButtons | kSavingsList), 0u);
  EXPECT_EQ(agent_.Asked().size(), 3u) << "nothing is loaded";
}

TEST_F(SessionTest, a_failed_first_load_request_disconnects_without_a_message) {
  testing_support::SteppingClock& clock = stepping_;
  Make(clock);
  agent_.AnswerEverything();
  agent_.Forget("GetSystemDetails");
  shell_->ConnectAndLoad();
  EXPECT_TRUE(prompter_.boxes.empty());
  EXPECT_FALSE(shell_->connection().connected);
  EXPECT_EQ(progress_.back(), 0);
  for (const int id : kAgentItems) EXPECT_FALSE(shell_->actions().IsEnabled(id)) << id;
  EXPECT_EQ(agent_.Count("GetBatteryInfo"), 0);
}

TEST_F(SessionTest, later_load_failures_keep_going_and_only_the_schemes_show_a_message) {
  testing_support::SteppingClock& clock = stepping_;
  Make(clock, /*administrator=*/false);
  agent_.AnswerEverything();
  for (const char* operation : {"GetPowerSchemes", "GetPolicies", "GetCurrenthostsettings", "PauseStatus"})
    agent_.Forget(operation);
  agent_.Always("GetBatteryInfo", testing::BatteryReply("no system BATTERY"));
  bool gauge = true;
  shell_->main.showBatteryGauge = [&](bool visible) { gauge = visible; };
  shell_->ConnectAndLoad();
  EXPECT_EQ(prompter_.Captions(), (std::vector<std::string>{"Failed to communicate with Zelvane Agent"}));
  EXPECT_TRUE(shell_->connection().connected);
  EXPECT_EQ(agent_.Count("GetPatchDetails"), 1);
  EXPECT_FALSE(shell_->actions().IsEnabled(kBatteryInfo)) << "no battery";
  EXPECT_FALSE(gauge);
  EXPECT_FALSE(shell_->actions().IsEnabled(kCommunicationPorts)) << "not an administrator";
}

TEST_F(SessionTest, a_pause_reported_during_the_load_shows_the_paused_tray_and_hides_the_console) {
  testing_support::SteppingClock& clock = stepping_;
  Make(clock);
  agent_.AnswerEverything();
  agent_.Always("PauseStatus", testing::PauseReply("2"));
  shell_->ConnectAndLoad();
  EXPECT_EQ(shell_->tray().iconId(), kIconPaused);
  EXPECT_FALSE(shell_->connection().resumed);
  EXPECT_TRUE(shell_->actions().IsChecked(3007));
  EXPECT_FALSE(shell_->windows().Main()->isVisible());
}

TEST_F(SessionTest, reinitialize_loads_again_with_the_main_window_disabled_meanwhile) {
  testing_support::SteppingClock& clock = stepping_;
  Make(clock);
  shell_->ConnectAndLoad();  // no agent yet
  ASSERT_FALSE(shell_->connection().connected);
  agent_.AnswerEverything();
  std::optional<bool> enabledDuringLoad;
  shell_->fill.systemInfoLists = [&](const SystemDetailsTables&) {
    enabledDuringLoad = shell_->windows().Main()->isEnabled();
  };
  shell_->actions().Trigger(kReinitialize);
  EXPECT_EQ(enabledDuringLoad, false);
  EXPECT_TRUE(shell_->connection().connected);
  EXPECT_TRUE(shell_->windows().Main()->isEnabled());
  EXPECT_TRUE(shell_->connection().mainWindowActive);
  for (const int id : kAgentItems) EXPECT_TRUE(shell_->actions().IsEnabled(id)) << id;
  EXPECT_EQ(prompter_.Captions(), (std::vector<std::string>{"Connection Issue"})) << "only the first check's";
}

// A reply that does not parse empties the table it would fill: after a load
// that found the agent paused, a reload whose pause reply is no XML (or whose
// pause request fails) leaves the console shown, and the savings, proxy and
// file version tables of the garbled replies empty; the scheme names stay.
TEST_F(SessionTest, a_reload_whose_replies_do_not_parse_leaves_their_tables_empty) {
  const std::u16string garbled = u"<zlvp><response><status>Success";
  for (const bool pauseExchangeFails : {false, true}) {
    SCOPED_TRACE(pauseExchangeFails);
    testing_support::SteppingClock& clock = stepping_;
    Make(clock);
    agent_.AnswerEverything();
    agent_.Always("PauseStatus", testing::PauseReply("2"));
    shell_->ConnectAndLoad();
    ASSERT_FALSE(shell_->windows().Main()->isVisible());
    ASSERT_FALSE(shell_->tables().savings.slots[0].empty());
    ASSERT_FALSE(shell_->tables().proxy.slots[0].empty());
    ASSERT_FALSE(shell_->tables().patches.entries.empty());

    if (pauseExchangeFails)
      agent_.Forget("PauseStatus");
    else
      agent_.Always("PauseStatus", garbled);
    for (const char* operation : {"GetZelvaneSavingsTillDate", "GetCurrentProxySettings", "GetPatchDetails",
                                  "GetPowerSchemes"})
      agent_.Always(operation, garbled);
    shell_->actions().Trigger(kReinitialize);
    EXPECT_TRUE(shell_->windows().Main()->isVisible());
    EXPECT_TRUE(shell_->tables().pause.third().empty());
    EXPECT_TRUE(shell_->tables().savings.slots[0].empty());
    EXPECT_TRUE(shell_->tables().proxy.slots[0].empty());
    EXPECT_TRUE(shell_->tables().patches.entries.empty());
    EXPECT_EQ(shell_->tables().schemes.names, (std::vector<std::u16string>{u"Balanced", u"Minimum"}));
  }
}

// The poll on the fake clock: the worker waits 480 seconds, asks, retries
// after 30 and 60 seconds, and after the third failure hands over to the
// battery handler and ends.
class PollTest : public SessionTest {
 protected:
  void StartConnected() {
    Make(clock_);
    shell_->connection().connected = true;
    shell_->StartWorkers();
  }
  // Lets the poll reach its next wait, then moves time on by `step`.
  void Step(std::chrono::milliseconds step) {
    // The poll, the refresh and the update check wait on the clock.
    ASSERT_TRUE(clock_.WaitForBlocked(3));
    clock_.Advance(step);
  }
  void TearDown() override {
    if (shell_) shell_->StopWorkers();
  }
};

TEST_F(PollTest, three_failed_polls_show_connection_issue_and_end_the_poll) {
  StartConnected();
  Step(480s);
  Step(30s);
  Step(60s);
  EXPECT_TRUE(testing_support::Eventually([&] { return !shell_->pollRunning(); }));
  EXPECT_EQ(agent_.Count("PauseStatus"), 3);
  RunPosted();
  EXPECT_EQ(prompter_.Captions(), (std::vector<std::string>{"Connection Issue"}));
  EXPECT_FALSE(shell_->connection().connected);
  // The poll has ended for good: eight more minutes ask nothing.
  clock_.Advance(480s);
  EXPECT_EQ(agent_.Count("PauseStatus"), 3);
}

TEST_F(PollTest, a_poll_that_succeeds_at_the_third_try_goes_on_to_the_battery) {
  agent_.Queue("PauseStatus", std::nullopt);
  agent_.Queue("PauseStatus", std::nullopt);
  agent_.Always("PauseStatus", testing::PauseReply("Resumed"));
  agent_.Always("GetBatteryInfo", testing::BatteryReply("Charging"));
  StartConnected();
  std::vector<std::u16string> polled;
  shell_->fill.batteryPolled = [&](const BatteryInfoTable& battery) { polled.push_back(battery.rows[6].value); };
  Step(480s);
  Step(30s);
  Step(60s);
  // Back at its eight-minute wait.
  ASSERT_TRUE(clock_.WaitForBlocked(3));
  EXPECT_EQ(agent_.Count("PauseStatus"), 3);
  EXPECT_EQ(agent_.Count("GetBatteryInfo"), 1);
  EXPECT_TRUE(shell_->pollRunning());
  RunPosted();
  EXPECT_EQ(polled, (std::vector<std::u16string>{u"Charging"}));
  EXPECT_TRUE(prompter_.boxes.empty());
}

TEST_F(PollTest, while_paused_or_without_battery_the_poll_asks_only_for_the_pause_state) {
  struct Case {
    const char* what;
    std::string pause;
    bool noBattery;
  };
  for (const Case& c : {Case{"paused", "4", false}, Case{"no battery", "Resumed", true}}) {
    SCOPED_TRACE(c.what);
    agent_.Always("PauseStatus", testing::PauseReply(c.pause));
    agent_.Always("GetBatteryInfo", testing::BatteryReply("High"));
    StartConnected();
    shell_->connection().noBattery = c.noBattery;
    const int before = agent_.Count("GetBatteryInfo");
    Step(480s);
    ASSERT_TRUE(clock_.WaitForBlocked(3));
    EXPECT_EQ(agent_.Count("GetBatteryInfo"), before);
    shell_->StopWorkers();
    shell_.reset();
  }
}

TEST_F(PollTest, nothing_is_asked_while_disconnected) {
  StartConnected();
  shell_->connection().connected = false;
  Step(480s);
  Step(480s);
  ASSERT_TRUE(clock_.WaitForBlocked(3));
  EXPECT_TRUE(agent_.Asked().empty());
}

TEST_F(SessionTest, the_refresh_worker_fetches_on_command_and_hands_a_failure_to_the_handler) {
  testing_support::FakeClock& clock = clock_;
  Make(clock);
  agent_.AnswerEverything();
  shell_->connection().connected = true;
  std::vector<std::string> filled;
  shell_->fill.systemInfoLists = [&](const SystemDetailsTables&) { filled.push_back("details"); };
  shell_->fill.schemeCombos = [&](const NameTable&) { filled.push_back("schemes"); };
  shell_->fill.policyCombo = [&](const NameTable&) { filled.push_back("policies"); };
  shell_->fill.schemeWindow = [&](const CurrentPowerSettings&) { filled.push_back("scheme window"); };
  shell_->fill.selectActiveScheme = [&](std::u16string_view) { filled.push_back("active"); };
  shell_->StartWorkers();
  auto settle = [&] {
    ASSERT_TRUE(testing_support::Eventually([&] { return shell_->refreshCommand() == kRefreshNothing; }));
    ASSERT_TRUE(clock.WaitForBlocked(3));
    RunPosted();
  };
  shell_->RequestRefresh(kRefreshSystemDetails);
  settle();
  shell_->RequestRefresh(kRefreshSchemes);
  settle();
  EXPECT_EQ(filled, (std::vector<std::string>{"details", "schemes", "policies", "scheme window", "active"}));

  agent_.Forget("GetSystemDetails");
  shell_->windows().Window(WindowId::kSysInfo)->show();
  shell_->RequestRefresh(kRefreshSystemDetails);
  settle();
  EXPECT_EQ(prompter_.Captions(), (std::vector<std::string>{"Connection Issue"}));
  EXPECT_FALSE(shell_->windows().Window(WindowId::kSysInfo)->isVisible());
  shell_->StopWorkers();
}

// A link that holds the first exchange of one operation until the test lets it go.
class HoldingLink final : public ExchangeLink {
 public:
  HoldingLink(ExchangeLink& inner, std::string operation) : inner_(inner), operation_(std::move(operation)) {}
  ExchangeResult Exchange(const AgentChannel& channel, std::u16string_view request, int wakeFd) override {
    if (platform::Utf16ToUtf8(request).find("<operation>" + operation_ + "</operation>") != std::string::npos &&
        !held_.exchange(true)) {
      reached_.set_value();
      released_.get_future().wait();
    }
    return inner_.Exchange(channel, request, wakeFd);
  }
  std::future<void> reached() { return reached_.get_future(); }
  void Release() { released_.set_value(); }

 private:
  ExchangeLink& inner_;
  std::string operation_;
  std::atomic<bool> held_{false};
  std::promise<void> reached_;
  std::promise<void> released_;
};

TEST_F(SessionTest, a_refresh_asked_while_one_runs_is_run_after_it) {
  agent_.AnswerEverything();
  HoldingLink link(agent_, "GetPowerSchemes");
  ConsoleShell shell({.link = &link, .clock = &clock_, .prompter = &prompter_});
  shell.connection().connected = true;
  std::future<void> reached = link.reached();
  shell.StartWorkers();
  shell.RequestRefresh(kRefreshSchemes);
  ASSERT_EQ(reached.wait_for(120s), std::future_status::ready);
  // Asked while the first refresh waits for the agent.
  EXPECT_EQ(shell.refreshCommand(), kRefreshSchemes);
  shell.RequestRefresh(kRefreshSchemes);
  link.Release();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (agent_.Count("GetCurrentpowersettings") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(agent_.Count("GetPowerSchemes"), 2);
  EXPECT_EQ(agent_.Count("GetCurrentpowersettings"), 2);
  shell.StopWorkers();
  RunPosted();
}

// Pulling the mains plug reaches the main window at once (a power event), not
// at the next poll; a change of the battery alone is no change of source.
TEST_F(SessionTest, a_change_of_power_source_runs_the_power_event_at_once) {
  testing_support::TempDir sys;
  const std::filesystem::path supplies = sys.path() / "class" / "power_supply";
  testing_support::WriteFileBytes(supplies / "AC" / "type", "Mains\n");
  testing_support::WriteFileBytes(supplies / "AC" / "online", "1\n");
  testing_support::WriteFileBytes(supplies / "BAT0" / "type", "Battery\n");
  testing_support::WriteFileBytes(supplies / "BAT0" / "status", "Charging\n");
  testing_support::WriteFileBytes(supplies / "BAT0" / "capacity", "80\n");
  const std::filesystem::path previous = platform::PowerSupplySysRoot();
  platform::SetPowerSupplySysRoot(sys.path());

  Make(clock_);
  shell_->connection().connected = true;
  std::atomic<int> events{0};
  shell_->main.powerSourceChanged = [&] { ++events; };
  shell_->StartWorkers();
  const auto waitForEvents = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (events < count && std::chrono::steady_clock::now() < deadline) {
      RunPosted();
      std::this_thread::sleep_for(5ms);
    }
    return events.load();
  };
  // The charge changes, the source does not; then the plug is pulled.
  testing_support::WriteFileBytes(supplies / "BAT0" / "capacity", "81\n");
  testing_support::WriteFileBytes(supplies / "BAT0" / "status", "Discharging\n");
  testing_support::WriteFileBytes(supplies / "AC" / "online", "0\n");
  EXPECT_EQ(waitForEvents(1), 1);
  testing_support::WriteFileBytes(supplies / "AC" / "online", "1\n");
  EXPECT_EQ(waitForEvents(2), 2);
  // Nobody polled the agent for it.
  EXPECT_EQ(agent_.Count("GetBatteryInfo"), 0);
  shell_->StopWorkers();
  platform::SetPowerSupplySysRoot(previous);
}

TEST_F(SessionTest, the_update_check_runs_its_command_on_its_worker_and_is_woken_by_the_stop) {
  Make(clock_);
  std::atomic<int> command{-1};
  std::atomic<bool> woken{false};
  std::atomic<bool> waiting{false};
  const std::thread::id gui = std::this_thread::get_id();
  std::atomic<bool> onWorker{false};
  shell_->updateCheckBody = [&](int word, int wakeFd) {
    command = word;
    onWorker = std::this_thread::get_id() != gui;
    // An exchange with a silent update server would wait here, for longer
    // than any test: only the stop's wake ends the wait with a descriptor
    // ready.
    waiting = true;
    pollfd descriptor{wakeFd, POLLIN, 0};
    const auto patience = std::chrono::milliseconds(testing_support::kHangDeadline);
    woken = ::poll(&descriptor, 1, static_cast<int>(patience.count())) == 1;
  };
  shell_->StartWorkers();
  shell_->RequestUpdateCheck(3);
  ASSERT_TRUE(testing_support::Eventually([&] { return waiting.load(); }));
  shell_->StopWorkers();
  EXPECT_EQ(command, 3);
  EXPECT_TRUE(onWorker);
  EXPECT_TRUE(woken);
}

TEST_F(SessionTest, the_progress_animation_steps_on_the_gui_thread_while_its_command_is_one) {
  Make(clock_);
  const std::thread::id gui = std::this_thread::get_id();
  int steps = 0;
  bool offGui = false;
  shell_->animationStep = [&] {
    ++steps;
    offGui = offGui || std::this_thread::get_id() != gui;
  };
  shell_->StartWorkers();
  // Runs the GUI thread's events until `done` holds (false when it did not
  // within the generous deadline): however busy the machine, only as many
  // timer events come as the loop has run for.
  const auto pumpUntil = [](const std::function<bool()>& done) {
    return testing_support::Eventually([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      return done();
    });
  };
  shell_->SetAnimation(1);
  // It steps again and again, not once.
  ASSERT_TRUE(pumpUntil([&] { return steps >= 2; })) << steps;
  EXPECT_FALSE(offGui);
  shell_->SetAnimation(0);
  const int stopped = steps;
  // A timer of the animation's interval, started now, fires three times: a
  // running animation would have stepped meanwhile.
  QTimer witness;
  witness.setInterval(std::chrono::milliseconds(100));
  int ticks = 0;
  QObject::connect(&witness, &QTimer::timeout, [&] { ++ticks; });
  witness.start();
  ASSERT_TRUE(pumpUntil([&] { return ticks >= 3; }));
  EXPECT_EQ(steps, stopped);
  shell_->StopWorkers();
}

// Quitting while the poll waits on an agent that took the request and says
// nothing ends at once: the stop wakes the exchange.
TEST_F(SessionTest, stopping_while_the_poll_waits_on_a_silent_agent_ends_promptly) {
  platform::Socket listener;
  ASSERT_EQ(platform::CreateTcpSocket(listener), platform::kErrorSuccess);
  ASSERT_EQ(platform::Bind(listener, {platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  ASSERT_EQ(platform::Listen(listener, 4), platform::kErrorSuccess);
  platform::Endpoint local;
  platform::LocalEndpoint(listener, local);
  std::unique_ptr<ExchangeLink> link = CreateSocketLink({.port = local.port});
  testing_support::FakeClock& clock = clock_;
  const std::uint64_t startTicks = clock.TickCount64();
  ConsoleShell shell({.link = link.get(), .clock = &clock, .prompter = &prompter_});
  shell.connection().connected = true;
  shell.StartWorkers();
  ASSERT_TRUE(clock.WaitForBlocked(3));
  clock.Advance(480s);
  // The poll connects and sends; the agent takes the connection and says nothing.
  platform::Socket connection;
  platform::Endpoint peer;
  ASSERT_EQ(platform::Accept(listener, connection, peer), platform::kErrorSuccess);
  {
    // The exchange waits on the standing clock: only the stop's wake ends it.
    const testing_support::HangWatch watch(testing_support::kHangDeadline, "the stop of a waiting poll");
    shell.StopWorkers();
  }
  EXPECT_FALSE(shell.pollRunning());
  RunPosted();
  EXPECT_TRUE(prompter_.boxes.empty()) << "a stop is no lost connection";
  EXPECT_EQ(std::chrono::milliseconds(clock.TickCount64() - startTicks), 480s) << "no retry pause was taken";
}

}  // namespace
}  // namespace zlv::console
