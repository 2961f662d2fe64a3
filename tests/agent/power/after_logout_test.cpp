/*
 * Runs the after-logout idle tracking on a real worker thread against a fake clock, and calls the
 * console control handler directly. A test starts the thread with InitiateLogoutThread, then lets
 * it through one pass at a time: wait until it blocks on the clock, move the clock a minute, poll
 * for the result. The idle minutes and scheme modes the thread hands over are recorded by the
 * fixture under a mutex, because they arrive on the worker and are read on the test's thread. The
 * last two tests send logoff and shutdown events and check the flags, events and scheme call that
 * follow.
 */
#include "agent/power/after_logout.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/base/logout_thread.h"
#include "agent/base/power_state.h"
#include "agent/base/worker_slots.h"
#include "agent/power/console_control_events.h"
#include "agent/power/power_hooks.h"
#include "agent/power/power_settings.h"
#include "agent/settings/settings_records.h"
#include "common/machine_sources.h"
#include "platform/power.h"
#include "platform/user_session.h"
#include "power_env.h"
#include "support/fake_sysinfo.h"
#include "support/fake_wmi.h"

namespace {

using testing_support::PowerTest;

class AfterLogout : public PowerTest {
 protected:
  // Several hooks installed here capture this fixture and are called from the worker, so the
  // fixture must outlive the thread; the destructor sees to that.
  AfterLogout() {
    OpenLogs();
    // The tracking function runs as a real worker in its own slot, which lets the destructor wait
    // for it with the other workers.
    zlv::SetLogoutThreadStarter(
        [] { return zlv::StartWorker(zlv::kSlotAfterLogout, zlv::AfterLogoutIdletimeThreadTracking); });
    testing_support::InstallFakeIdleDecider().decide = [this](std::int64_t minutes) {
      std::lock_guard lock(mutex_);
      minutes_.push_back(minutes);
    };
    // Nobody at the console until a test names a user.
    system.consoleUser.clear();
    zlv::SetMachineSources(&system, &wmi);
    zlv::ThePowerHooks().GettingMonitorPowerState = [this] { return monitorOn.load(); };
    testing_support::InstallFakeMachinePowerSettings().setActScheme = [this](const zlv::Powersettings&, std::int32_t,
                                                                             int mode) {
      std::lock_guard lock(mutex_);
      applied_.push_back(mode);
    };
  }
  // The order matters: the stop ends a thread that a test left waiting, the wait lets it finish,
  // and only then are the machine sources taken away. Detaching them first would pull the fakes
  // from under a running pass.
  ~AfterLogout() override {
    zlv::Events().StopEvent.Set();
    EXPECT_TRUE(zlv::WaitForAllWorkersToExit(std::chrono::seconds(10)));
    zlv::SetMachineSources(nullptr, nullptr);
  }

  // The console user; set only while the thread waits for its next pass.
  void SetUser(std::u16string name) { system.consoleUser = platform::Utf16ToUtf8(name); }
  std::vector<std::int64_t> Minutes() const {
    std::lock_guard lock(mutex_);
    return minutes_;
  }
  std::vector<int> Applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  // One pass of the thread: once it waits, a minute passes.
  void Minute() {
    // Advancing before the thread blocks could move the clock past a wait that has not begun, and
    // the pass would then wait for another minute. A failed assertion here leaves only this
    // helper, and the test goes on.
    ASSERT_TRUE(clock.fake.WaitForBlocked(1));
    clock.fake.Advance(std::chrono::minutes(1));
  }
  void WaitForEnd() {
    // Polls in real time, as the fake clock stands still meanwhile: 2000 tries of 5 ms give the
    // worker about 10 seconds.
    for (int i = 0; i < 2000 && zlv::Logout().LogoutThreadStarted == 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(zlv::Logout().LogoutThreadStarted, 0);
  }
  // Gives up silently after about 10 seconds; a missing minute shows in the caller's next
  // comparison.
  void WaitForMinutes(std::size_t count) {
    for (int i = 0; i < 2000 && Minutes().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Atomic because the test flips it while the worker may read it through the monitor hook.
  std::atomic<bool> monitorOn{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> minutes_;
  std::vector<int> applied_;
  testing_support::FakeSystemInfo system;
  testing_support::FakeWmi wmi;
};

TEST_F(AfterLogout, the_minutes_count_from_the_logoff_time_or_from_zero_until_a_user_is_back) {
  struct Case {
    int mode;
    std::vector<std::int64_t> minutes;
  };
  const std::vector<Case> cases = {
      {.mode = zlv::kLogoutCountFromLogoffTime, .minutes = {21, 22, 23}},  // an idle logoff at 20 minutes
      {.mode = zlv::kLogoutCountFromZero, .minutes = {1, 2, 3}},
  };
  zlv::Settings().ActiveScheme.Update([](zlv::Powersettings& s) { s.Logofftime = 20; });
  for (const Case& c : cases) {
    // The record is not cleared between cases, so each case looks only past this mark: 0 for the
    // first and 3 for the second, whose own minutes are elements 3 to 5.
    const std::size_t before = Minutes().size();
    zlv::InitiateLogoutThread(c.mode);
    ASSERT_EQ(zlv::Logout().LogoutThreadStarted, 1);
    for (int i = 0; i < 3; ++i) {
      Minute();
      WaitForMinutes(before + static_cast<std::size_t>(i) + 1);
    }
    const std::vector<std::int64_t> all = Minutes();
    EXPECT_EQ(std::vector<std::int64_t>(all.begin() + static_cast<long>(before), all.end()), c.minutes) << c.mode;
    EXPECT_EQ(zlv::ThePowerControlState().IdleMinutes, c.minutes.back());
    EXPECT_EQ(zlv::Logout().LogoutThreadRunning, 1);

    // A user reports in: at the next minute the phase ends.
    zlv::Logout().UserActive = 1;
    Minute();
    WaitForEnd();
    EXPECT_EQ(zlv::Logout().LogoutThreadRunning, 0) << "a user is back";
    EXPECT_EQ(zlv::Logout().AfterLogoutMinute, 1);
    EXPECT_EQ(zlv::ThePowerControlState().IdleMinutes, 0);
    // The fourth minute ended the phase without reaching the idle decider, so the count stays at
    // three per case.
    EXPECT_EQ(Minutes().size(), before + 3);
  }
  // One apply for each case, made as a returning user ends the phase.
  EXPECT_EQ(Applied(), (std::vector<int>{zlv::kSchemeApply, zlv::kSchemeApply}));
  EXPECT_TRUE(LogHas("InfoSs:Logout and Username : "));

  // With the flags cleared, the main loop's next start attempt starts it again.
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromZero);
  // This thread is still waiting when the test ends; the destructor's stop ends it.
  EXPECT_EQ(zlv::Logout().LogoutThreadStarted, 1);
}

TEST_F(AfterLogout, with_a_user_logged_on_the_thread_ends_after_its_first_minute) {
  SetUser(u"bob");
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromZero);
  // Minute() is not used here because the running flag has to be checked between the thread's
  // first wait and the clock's move.
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  EXPECT_EQ(zlv::Logout().LogoutThreadRunning, 0);  // cleared at once
  clock.fake.Advance(std::chrono::minutes(1));
  WaitForEnd();
  EXPECT_TRUE(Minutes().empty());
  EXPECT_TRUE(LogHas("InfoS:Logout"));
  EXPECT_TRUE(LogHas("InfoSs:Logout and Username : bob"));
  EXPECT_EQ(zlv::Logout().UserActive, 1);
  // The first run writes no logoff line; the second writes it for CurrentUser.
  EXPECT_EQ(machine.ReadInstallFile("logs/ZLVAuditlogs03022026.txt").find("carol"), std::string::npos);
  // Findusername names the console user CurrentUser at the thread's start.
  SetUser(u"carol");
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromZero);
  Minute();
  WaitForEnd();
  EXPECT_NE(machine.ReadInstallFile("logs/ZLVAuditlogs03022026.txt").find("carol"), std::string::npos);
}

TEST_F(AfterLogout, the_monitor_is_kept_off_with_a_short_then_a_longer_display_timeout) {
  zlv::TheAfterLogoutState().LogoffMonitorOff.Set(platform::WideField<10>(u"yes"));
  monitorOn = true;
  // The power store keys a value by scheme, subgroup and setting, with "ac" for mains power.
  const std::string key = std::string(platform::kGuidBalancedScheme) + "/" +
                          std::string(platform::kGuidVideoSubgroup) + "/" +
                          std::string(platform::kGuidVideoPowerdown) + "/ac";
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromZero);
  Minute();
  WaitForMinutes(1);
  // Relies on the pass writing the timeout before it calls the decider, since the recorded minute
  // is the only thing waited for.
  EXPECT_EQ(platform::ReadPowerStoreFile("settings.txt")[key], "10");
  EXPECT_EQ(zlv::ThePowerControlState().IdleActionArmed[zlv::kIdleMonitorOff], 0);
  Minute();
  WaitForMinutes(2);
  EXPECT_EQ(platform::ReadPowerStoreFile("settings.txt")[key], "30");
  // Once the monitor is off nothing more is sent to it.
  monitorOn = false;
  // Arms a library-load fault as a probe: it still reads 1 after the next pass, which shows that
  // no monitor call used it up.
  platform::PowerFaultSwitches().loadLibrary = 1;
  Minute();
  WaitForMinutes(3);
  EXPECT_EQ(platform::PowerFaultSwitches().loadLibrary, 1);
  SetUser(u"dave");
  Minute();
  WaitForEnd();
  // The end of the phase clears the monitor-off request and arms the idle monitor-off action
  // again, undoing the 0 seen after the first minute.
  EXPECT_EQ(zlv::TheAfterLogoutState().LogoffMonitorOff.Get().view(), u"");
  EXPECT_EQ(zlv::ThePowerControlState().IdleActionArmed[zlv::kIdleMonitorOff], 1);
}

TEST_F(AfterLogout, a_stop_ends_the_thread_without_applying_the_scheme_over_the_restore) {
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromZero);
  Minute();
  WaitForMinutes(1);
  // Waits for the thread to block again, so that the stop meets it in its wait and not in the
  // middle of a pass.
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  zlv::Events().StopEvent.Set();
  WaitForEnd();
  EXPECT_TRUE(Applied().empty());
  // A stop clears only the started flag; the running flag falls when a user is back.
  EXPECT_EQ(zlv::Logout().LogoutThreadRunning, 1);  // nobody came back
}

TEST_F(AfterLogout, a_logoff_event_starts_the_tracking_unless_it_runs) {
  int starts = 0;
  // Replaces the fixture's starter with a counter, so no thread runs and the flags change only
  // through the handler and the test.
  zlv::SetLogoutThreadStarter([&] {
    ++starts;
    return 0L;
  });
  EXPECT_EQ(zlv::ControlExternalevents(platform::kCtrlLogoffEvent), 0);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(zlv::Logout().LogoutStartMode, zlv::kLogoutCountFromZero);
  zlv::Logout().LogoutThreadStarted = 0;  // only LogoutThreadRunning holds the event back
  EXPECT_EQ(zlv::ControlExternalevents(platform::kCtrlLogoffEvent), 0);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(zlv::ControlExternalevents(2), 0);  // another event: nothing
  zlv::Logout().LogoutThreadRunning = 0;
}

TEST_F(AfterLogout, a_shutdown_event_prepares_the_shutdown_stops_and_restores_after_two_seconds) {
  // Starts from 2 so that the 1 expected below must have been written by the handler.
  zlv::ThePowerControlState().ShutdownState = 2;
  EXPECT_EQ(zlv::ControlExternalevents(platform::kCtrlShutdownEvent), 0);
  zlv::AgentEvents& e = zlv::Events();
  EXPECT_TRUE(e.EventCodeEvent.IsSet());
  EXPECT_TRUE(e.PauseEndEvent.IsSet());
  EXPECT_TRUE(e.SchedulerChangedEvent.IsSet());
  EXPECT_TRUE(e.PerfmonChangedEvent.IsSet());
  EXPECT_TRUE(e.StopEvent.IsSet());
  EXPECT_EQ(zlv::ThePowerControlState().ShutdownState, 1);
  EXPECT_NE(EventsFile().find("Qptime"), std::string::npos);
  EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
  EXPECT_EQ(Applied(), std::vector<int>{zlv::kSchemeRestore});
}

}  // namespace
