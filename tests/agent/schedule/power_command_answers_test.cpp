// Two commands in flight at once, each with its own answer and its own
// extras. An idle logoff and a scheduled shutdown, each refused or accepted
// by the session program: each caller decides on its own answer. Neither
// answer is given before both commands were sent, and neither caller goes on
// before both answers were given, so a caller that read its answer from a
// record shared by all commands would find the other's there: a refused
// transfer lost and the machine or the session ended under a copy, or an
// accepted action held back. An idle notice and a scheduler's notice: each
// datagram is built only once both commands are in, so a text or minutes
// left in a record shared by all notices would go out with the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/logout_thread.h"
#include "agent/base/power_state.h"
#include "agent/base/time_checker.h"
#include "agent/power/activity_guards.h"
#include "agent/power/idle_policy.h"
#include "agent/power/idle_sensors.h"
#include "agent/power/power_env.h"
#include "agent/schedule/scheduler_actions.h"
#include "agent/schedule/scheduler_thread.h"
#include "agent/settings/settings_records.h"
#include "agent/settings/snooze_settings.h"
#include "support/deadline.h"
#include "support/fake_agent_seams.h"
#include "support/scripted_transfer_counters.h"

namespace {

using namespace zlv;

constexpr const char* kActivity = "Copy in progress";

// The session program's answers to two power commands: both are sent before
// either is answered, the refusal is given before the acceptance, and both
// are given before either caller hears its own.
class TwoAnswers {
 public:
  explicit TwoAnswers(int refusedCommand) : refused_(refusedCommand) {}

  SendOutcome Answer(int command) {
    std::unique_lock lock(mutex_);
    ++sent_;
    changed_.notify_all();
    Await(lock, "both commands sent", [&] { return sent_ == 2; });
    if (command == refused_) {
      refusalGiven_ = true;
    } else {
      Await(lock, "the refusal given", [&] { return refusalGiven_; });
      acceptanceGiven_ = true;
    }
    changed_.notify_all();
    Await(lock, "both answers given", [&] { return refusalGiven_ && acceptanceGiven_; });
    return command == refused_ ? testing_support::RefusedFor(kActivity) : testing_support::Answered(1);
  }

 private:
  void Await(std::unique_lock<std::mutex>& lock, const char* what, const std::function<bool()>& ready) {
    if (!changed_.wait_for(lock, testing_support::kHangDeadline, ready)) ADD_FAILURE() << "never came: " << what;
  }

  const int refused_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int sent_ = 0;
  bool refusalGiven_ = false;
  bool acceptanceGiven_ = false;
};

class PowerCommandAnswers : public testing_support::PowerTest {
 protected:
  PowerCommandAnswers() : counters_(std::make_shared<testing_support::ScriptedCounterRun>()) {
    OpenLogs();
    // No transfer on the machine's disks and network: the scheduler asks the program.
    TheActivityGuardHooks().Counters = [this] {
      return std::make_unique<testing_support::ScriptedTransferCounters>(counters_);
    };
    ResetIdleSensors();
    TheIdleSensors().RunningApplications = [](Appctrlsettings& policy) { policy.AppRunning.fill(0); };
    Settings().ActiveScheme.Update([](Powersettings& s) {
      s.Logofftime = 20;
      s.IdleCPULoadFlag = u"NO";
      s.DownloadsFlag = u"NO";
    });
    ThePowerControlState().ShutdownState = kShutdownArmed;
  }
  ~PowerCommandAnswers() override { ResetIdleSensors(); }

  std::shared_ptr<testing_support::ScriptedCounterRun> counters_;
};

TEST_F(PowerCommandAnswers, an_idle_logoff_and_a_scheduled_shutdown_at_once_each_decide_on_their_own_answer) {
  struct Case {
    const char* name;
    int refusedCommand;
    bool loggedOff;
    bool shutDown;
  };
  const std::vector<Case> cases = {
      {"the logoff refused, the shutdown accepted", LogoffCommand, false, true},
      {"the logoff accepted, the shutdown refused", ShutdownCommand, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logout().LogoutThreadRunning = 0;
    SetLastIdleDecision({});
    ThePowerControlState().ShutdownState = kShutdownArmed;
    const std::size_t callsBefore = power.Calls().size();
    const std::size_t logBefore = AgentLog().size();
    TwoAnswers answers(c.refusedCommand);
    testing_support::InstallFakeSessionSender().send = [&answers](int command, int, const SendExtras&) {
      if (command == LogoffCommand || command == ShutdownCommand) return answers.Answer(command);
      return testing_support::Answered(1);
    };

    int scheduled = -1;
    testing_support::FinishesWithin(testing_support::kHangDeadline, "the idle logoff and the scheduled shutdown", [&] {
      std::thread idle([] { processmain(20); });
      std::thread scheduler([&] { scheduled = PowerOffActionByScheduler(u"Shutdown", u"No"); });
      idle.join();
      scheduler.join();
      return 0;
    });

    const std::string log = AgentLog().substr(logBefore);
    EXPECT_EQ(Logout().LogoutThreadRunning.load(), c.loggedOff ? 1 : 0);
    EXPECT_EQ(log.find("LogoutDisabled due to Download/copy") != std::string::npos, !c.loggedOff) << log;
    std::size_t shutdowns = 0;
    const std::vector<std::string> calls = power.Calls();
    for (std::size_t i = callsBefore; i < calls.size(); ++i)
      if (calls[i].starts_with("shutdown forced")) ++shutdowns;
    EXPECT_EQ(shutdowns, c.shutDown ? 1u : 0u);
    EXPECT_EQ(scheduled, c.shutDown ? 1 : 0);
    EXPECT_EQ(log.find("Scheduler: Copy in progress, Shutdown failed") != std::string::npos, !c.shutDown) << log;
  }
}

TEST_F(PowerCommandAnswers, an_idle_notice_and_a_scheduler_notice_at_once_each_go_with_their_own_text_and_minutes) {
  // The idle stand-by's notice is due at 25 idle minutes (30 less 5).
  Settings().ActiveScheme.Update([](Powersettings& s) {
    s.Logofftime = 0;
    s.StandBytime = 30;
    s.Shutdownflag = u"no";
    s.Ibrightvalue = 30;
    s.Wbrightvalue = 80;
  });
  LiveSnoozeSettings().Update([](SnoozePwrSettings& s) {
    s.SnoozeForIdlePwrAction = u"Yes";
    s.SnoozeNotifiTimeoutForIdlePwrAction = 5;
  });
  SetLastIdleDecision({});
  const std::string idleText = "Current Time is : 08:00:00, System will StandBy in 5 minutes,\nPress OK to Cancel.|";
  const std::string schedulerText =
      "Current Time is : 08:00:00, System will Shutdown in 10 minutes,\nClick 'Yes' to Snooze for 15 minutes.||03";
  testing_support::DatagramsAtOnce notices(2);
  testing_support::InstallFakeSessionSender().send = [&notices](int command, int, const SendExtras& extras) {
    if (command == NoticeCommand) notices.Build(command, extras);
    return testing_support::Answered(1);
  };

  testing_support::FinishesWithin(testing_support::kHangDeadline, "the idle notice and the scheduler's notice", [&] {
    std::thread idle([] { processmain(25); });
    std::thread scheduler([&] { AgentSchedulerEffects(10).SendNotice(schedulerText, 10); });
    idle.join();
    scheduler.join();
    return 0;
  });

  // Each notice's command, levels, minutes and text (the stamp left out).
  std::vector<std::string> expected = {"16030080" "0005" + idleText, "16030080" "0010" + schedulerText};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(notices.Built(), expected);
}

}  // namespace
