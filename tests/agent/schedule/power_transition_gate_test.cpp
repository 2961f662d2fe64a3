// A scheduled stand-by that sleeps while other power actions come due: the
// idle ladder's stand-by and shutdown wait for the resume and then give the
// decision back to the idle policy, the console's shutdown waits and goes
// on; the machine never runs two transitions at once and the day file closes
// the scheduler's stand-by with its own end tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/base/agent_events.h"
#include "agent/base/day_files.h"
#include "agent/base/power_state.h"
#include "agent/power/activity_guards.h"
#include "agent/power/power_env.h"
#include "agent/power/power_gate.h"
#include "agent/power/power_hooks.h"
#include "agent/schedule/scheduler_actions.h"
#include "agent/settings/settings_records.h"
#include "support/deadline.h"
#include "support/scripted_transfer_counters.h"

namespace {

using namespace std::chrono_literals;

// The scheduler's suspend: it "sleeps" until the test lets the machine resume.
class HeldSuspend {
 public:
  bool Suspend(testing_support::SteppingClock& clock) {
    std::unique_lock lock(mutex_);
    ++suspends_;
    asleep_ = true;
    changed_.notify_all();
    const bool resumed = changed_.wait_for(lock, testing_support::kHangDeadline, [&] { return resume_; });
    asleep_ = false;
    clock.fake.Advance(10min);
    return resumed;
  }
  bool WaitAsleep() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing_support::kHangDeadline, [&] { return asleep_; });
  }
  void Resume() {
    std::lock_guard lock(mutex_);
    resume_ = true;
    changed_.notify_all();
  }
  int suspends() const {
    std::lock_guard lock(mutex_);
    return suspends_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool asleep_ = false;
  bool resume_ = false;
  int suspends_ = 0;
};

bool WaitForWaiter() {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kHangDeadline;
  while (zlv::PowerTransitionsWaiting() < 1) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The tags of the events file, in order.
std::vector<std::string> Tags(const std::string& file) {
  std::vector<std::string> tags;
  for (std::size_t at = 0; (at = file.find("time", at)) != std::string::npos; at += 4)
    if (at >= 2) tags.push_back(file.substr(at - 2, 6));
  return tags;
}

class PowerTransitionGate : public testing_support::PowerTest {
 protected:
  PowerTransitionGate() : counters(std::make_shared<testing_support::ScriptedCounterRun>()) {}

  // A fresh agent with the real power actions and the held suspend.
  void FreshAgent() {
    zlv::ResetAgentState();
    OpenLogs();
    zlv::SetAgentPowerManager(&power);
    testing_support::FakeSessionSender& sender = testing_support::InstallFakeSessionSender();
    sender.send = [](int, int, const zlv::SendExtras&) { return testing_support::Answered(1); };
    power.fillCapabilities = [](platform::SystemPowerCapabilities& c) {
      c.SystemS3 = 1;
      c.HiberFilePresent = 1;
    };
    zlv::TheActivityGuardHooks().Counters = [this] {
      return std::make_unique<testing_support::ScriptedTransferCounters>(counters);
    };
    // The scheduler's stand-by sleeps until the test resumes it; a later
    // suspend lasts a minute, as the recording machine's own would.
    power.suspend = [this](bool) {
      if (held->suspends() == 0) return held->Suspend(clock);
      clock.fake.Advance(std::chrono::seconds(60));
      return true;
    };
    zlv::Settings().ActiveScheme.Update([](zlv::Powersettings& s) {
      s.StandBytime = 30;
      s.Shutdowntime = 60;
    });
  }

  std::shared_ptr<testing_support::ScriptedCounterRun> counters;
  std::unique_ptr<HeldSuspend> held;
};

TEST_F(PowerTransitionGate, actions_that_come_due_during_a_scheduled_stand_by_wait_for_its_resume) {
  struct Case {
    const char* name;
    std::function<void()> action;
    std::string machineCall;  // what the action does to the machine when it goes on
    bool goesOn;
  };
  const std::vector<Case> cases = {
      {"the idle stand-by", [] { zlv::checkingstanhib(zlv::kStanhibStandby); }, "suspend stand-by", false},
      {"the idle shutdown",
       [] {
         zlv::ThePowerControlState().IdleActionArmed[zlv::kIdleShutdown] = 0;
         zlv::shutdownsys(zlv::kShutdownMachine, zlv::kShutdownByIdlePolicy);
       },
       "shutdown forced", false},
      {"the console's shutdown", [] { zlv::shutdownsys(zlv::kShutdownMachine, zlv::kShutdownByConsole); },
       "shutdown forced", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    held = std::make_unique<HeldSuspend>();
    FreshAgent();
    zlv::ThePowerControlState().ShutdownState = 2;
    std::thread scheduler([] { EXPECT_EQ(zlv::PowerOffActionByScheduler(u"Standby", u"No"), 1); });
    ASSERT_TRUE(held->WaitAsleep());
    // What the scheduler asked of the machine before it slept (its
    // capabilities).
    const std::size_t callsBefore = power.Calls().size();
    std::thread second(c.action);
    ASSERT_TRUE(WaitForWaiter()) << "the second action did not wait for the resume";
    // Nothing of it reached the machine while the stand-by sleeps.
    EXPECT_EQ(power.Calls().size(), callsBefore);
    held->Resume();
    testing_support::FinishesWithin(testing_support::kHangDeadline, "the two actions", [&] {
      scheduler.join();
      second.join();
      return 0;
    });

    EXPECT_EQ(held->suspends(), 1);
    const std::vector<std::string> all = power.Calls();
    const std::vector<std::string> calls(all.begin() + static_cast<long>(callsBefore), all.end());
    const bool wentOn = std::any_of(calls.begin(), calls.end(),
                                    [&](const std::string& call) { return call.rfind(c.machineCall, 0) == 0; });
    EXPECT_EQ(wentOn, c.goesOn);
    // The scheduler's stand-by is closed by its own end tag, and no idle
    // stand-by was booked inside it.
    const std::vector<std::string> tags = Tags(EventsFile());
    const auto start = std::find(tags.begin(), tags.end(), "Qstime");
    ASSERT_NE(start, tags.end()) << EventsFile();
    ASSERT_NE(start + 1, tags.end()) << EventsFile();
    EXPECT_EQ(*(start + 1), "Qetime") << EventsFile();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "Sbtime"), 0) << EventsFile();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "Setime"), 0) << EventsFile();
    // A dropped idle shutdown is armed again for the idle policy's next decision.
    if (!c.goesOn) {
      EXPECT_EQ(zlv::ThePowerControlState().IdleActionArmed[zlv::kIdleShutdown], 1);
    }
  }
}

}  // namespace
