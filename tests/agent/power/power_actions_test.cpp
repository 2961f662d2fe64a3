/*
 * Checks how the agent suspends, shuts down, locks and refreshes the brightness, using a fake
 * power manager, session sender and clock. Entries in suspendLengths set how long a faked suspend
 * lasts, a negative one refuses the call, and the agent judges success by the time that passed.
 * Tests then compare the recorded power calls, the commands sent as "command/mode", the log and
 * the shared agent state. That state and the recordings carry over between the passes of a loop,
 * so each loop resets or slices off what an earlier pass left.
 */
#include "agent/power/power_actions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/base/day_files.h"
#include "agent/base/logout_thread.h"
#include "agent/base/power_state.h"
#include "agent/power/idle_sensors.h"
#include "agent/settings/settings_records.h"
#include "common/machine_sources.h"
#include "power_env.h"
#include "support/fake_clock.h"
#include "support/fake_sysinfo.h"
#include "support/hibernation_questions.h"

namespace {

using testing_support::MakeTime;
using testing_support::PowerTest;

// ---------------------------------------------------------------------------
// Pure parts

TEST(PowerActionRules, a_suspend_that_returns_within_five_seconds_failed) {
  struct Case {
    std::uint64_t before, after;
    bool failed;
  };
  // The limit is 5,000 ms: 5999 - 1000 = 4999 fails and 6000 - 1000 = 5000 passes. The counts are
  // unsigned, so for the last case a bare 4000 - 5000 would wrap to a huge length and pass; the
  // order of the two counts has to matter as well.
  const std::vector<Case> cases = {
      {.before = 1000, .after = 1000, .failed = true},  // an instant return is a failure too
      {.before = 1000, .after = 3000, .failed = true},
      {.before = 1000, .after = 5999, .failed = true},
      {.before = 1000, .after = 6000, .failed = false},  // the upper bound is strict
      {.before = 1000, .after = 3'601'000, .failed = false},
      {.before = 5000, .after = 4000, .failed = true},  // a count that went back: nothing happened
  };
  for (const Case& c : cases) EXPECT_EQ(zlv::SuspendFailed(c.before, c.after), c.failed) << c.after;
}

TEST(PowerActionRules, the_hibernate_window_runs_from_14_seconds_before_to_24_after) {
  const platform::LocalTime at = MakeTime(2026, 12, 31, 23, 59, 50);
  struct Case {
    platform::LocalTime now;
    bool inside;
  };
  // Both ends belong to the window. The target is ten seconds before the new year, so 00:00:14 is
  // 10 + 14 = 24 seconds late and needs a full date comparison. The last case has the same seconds
  // value, 50, as the target and would slip through if minutes and hours were ignored.
  const std::vector<Case> cases = {
      {.now = MakeTime(2026, 12, 31, 23, 59, 35), .inside = false},  // -15
      {.now = MakeTime(2026, 12, 31, 23, 59, 36), .inside = true},   // -14
      {.now = MakeTime(2027, 1, 1, 0, 0, 14), .inside = true},       // +24, past the year's end
      {.now = MakeTime(2027, 1, 1, 0, 0, 15), .inside = false},      // +25
      {.now = MakeTime(2027, 1, 1, 0, 1, 50), .inside = false},      // two minutes late
  };
  for (const Case& c : cases) EXPECT_EQ(zlv::InHibernateWindow(at, c.now), c.inside) << c.now.second;
  // The delay is in minutes: 23:30 plus 60 gives 00:30, which carries through day, month and year.
  const platform::LocalTime next = zlv::HibernateAtAfter(MakeTime(2026, 12, 31, 23, 30, 0), 60);
  EXPECT_EQ(next.year, 2027);
  EXPECT_EQ(next.month, 1);
  EXPECT_EQ(next.day, 1);
  EXPECT_EQ(next.hour, 0);
  EXPECT_EQ(next.minute, 30);
}

TEST(PowerActionRules, the_brightness_refresh_lowers_by_five_never_below_zero_or_raises_from_zero) {
  struct Case {
    std::int32_t working;
    std::int32_t first;
  };
  // The pair holds the changed level to send first and the working level to go back to. The first
  // is the level minus 5, held at 0, so 6 gives 1 and 4 gives 0. Level 0 goes up to 5 because a
  // refresh needs a first value that differs. The second value is the input unchanged, even for
  // -3.
  const std::vector<Case> cases = {
      {.working = 0, .first = 5},    // nothing to lower: raised instead
      {.working = 1, .first = 0},    // lowering would give -4 ("-04" on the wire)
      {.working = 4, .first = 0},
      {.working = 5, .first = 0},
      {.working = 6, .first = 1},
      {.working = 60, .first = 55},
      {.working = 100, .first = 95},
      {.working = 128, .first = 123},  // the console's brightest level
      {.working = 999, .first = 994},  // the widest level the datagram's field holds
      {.working = -3, .first = 0},     // a hand-edited scheme file
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zlv::BrightnessSteps(c.working), (std::pair<std::int32_t, std::int32_t>{c.first, c.working}))
        << c.working;
  }
}

// ---------------------------------------------------------------------------
// The idle stand-by and hibernate

class IdleSuspend : public PowerTest {
 protected:
  // The room check is replaced by a plain yes, so planning a hibernation depends on the scheme's
  // times alone. The scheme setter is replaced as well and notes the mode it was given.
  IdleSuspend() {
    OpenLogs();
    zlv::TheIdleSensors().HibernationRoom = [] { return true; };
    testing_support::InstallFakeMachinePowerSettings().setActScheme = [this](const zlv::Powersettings&, std::int32_t,
                                                                             int mode) { applied.push_back(mode); };
  }
  // Both times are in minutes. The brightness is set well above 5, so the refresh after a suspend
  // takes the lowering path, 65 and then 70.
  void Scheme(std::int32_t standby, std::int32_t hibernate) {
    zlv::Settings().ActiveScheme.Update([&](zlv::Powersettings& s) {
      s.StandBytime = standby;
      s.Hibernatetime = hibernate;
      s.Wbrightvalue = 70;
    });
  }
  // Modes handed to the scheme setter, in call order; an empty list means that no scheme was
  // applied.
  std::vector<int> applied;
  // Filled by the test that installs its own sender, and cleared there for each case.
  std::vector<std::string> sentNow;
};

TEST_F(IdleSuspend, a_stand_by_that_returns_after_two_seconds_is_a_failure_and_is_not_tried_again) {
  Scheme(30, 0);
  // Two seconds are below the five-second limit, so the call itself succeeds and the elapsed time
  // alone makes this a failure.
  power.suspendLengths = {std::chrono::seconds(2)};
  zlv::checkingstanhib(zlv::kStanhibStandby);

  zlv::PowerControlState& state = zlv::ThePowerControlState();
  EXPECT_EQ(state.StandbyFailed, 1);
  EXPECT_EQ(zlv::TheEventSlot().Get().EventText, "StandBy Failure:Check your hardware");
  EXPECT_TRUE(LogHas("StandBy Failure:Check your hardware"));
  // The stand-by command went to the session program first, the reset of its
  // idle reporting after the failure.
  const std::vector<std::string> sent = Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "3/1");
  EXPECT_EQ(sent[1], "21/2");
  // The clean-up: awake, the brightness refreshed, the scheme applied, the
  // agent's own suspend over.
  EXPECT_EQ(state.SystemAwake, 1);
  EXPECT_EQ(state.SuspendByAgent, 0);
  EXPECT_EQ(applied, std::vector<int>{2});
  // The brightness refresh sends two datagrams, the lowered level and then the working one, hence
  // the count of 2.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "4/1"), 2);
  EXPECT_NE(EventsFile().find("Istime"), std::string::npos);

  // The next idle run skips the stand-by: no suspend, no command.
  const std::size_t calls = power.Calls().size();
  zlv::checkingstanhib(zlv::kStanhibStandby);
  EXPECT_EQ(power.Calls().size(), calls);
  EXPECT_EQ(Sent().size(), sent.size());
}

TEST_F(IdleSuspend, a_real_stand_by_clears_the_failure_and_restarts_the_after_logout_count) {
  Scheme(30, 0);
  // A count of 17 makes the restart visible: after a real suspend it has to read 1 again.
  zlv::Logout().AfterLogoutMinute = 17;
  zlv::Logout().LogoutThreadRunning = 1;
  power.suspendLengths = {std::chrono::seconds(3600)};
  zlv::checkingstanhib(zlv::kStanhibStandby);
  EXPECT_EQ(zlv::ThePowerControlState().StandbyFailed, 0);
  EXPECT_EQ(zlv::TheEventSlot().Get().EventText, "");
  EXPECT_EQ(zlv::Logout().AfterLogoutMinute, 1);
  EXPECT_EQ(zlv::Logout().LogoutStartMode, zlv::kLogoutCountFromZero);
  // Nobody is logged on: no command to a session program before the suspend.
  const std::vector<std::string> sent = Sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "3/1"), 0);
}

TEST_F(IdleSuspend, a_resume_at_the_hibernate_time_hibernates_the_machine) {
  // Hibernate at 90 minutes, stand-by at 30: hibernation 60 minutes after
  // the stand-by began. The resume comes -20, -14, +10, +24, +25 and +120
  // seconds from that time.
  struct Case {
    std::int64_t offset;
    bool hibernates;
  };
  const std::vector<Case> cases = {
      {.offset = -20, .hibernates = false}, {.offset = -14, .hibernates = true}, {.offset = 10, .hibernates = true},
      {.offset = 24, .hibernates = true},   {.offset = 25, .hibernates = false}, {.offset = 120, .hibernates = false},
  };
  for (const Case& c : cases) {
    // A failure left by one pass would make the next run skip its stand-by, so the flag is cleared
    // for each case.
    zlv::ThePowerControlState().StandbyFailed = 0;
    Scheme(30, 90);
    const std::size_t before = power.Calls().size();
    // The first length ends the stand-by at the offset from the planned time, for example 3600 -
    // 20 = 3580 seconds, 20 seconds early and outside the window. The second is for the hibernate
    // that follows when the resume lies inside the window. Assigning the whole list drops an entry
    // that the previous pass did not use.
    power.suspendLengths = {std::chrono::seconds(3600 + c.offset), std::chrono::seconds(600)};
    zlv::checkingstanhib(zlv::kStanhibStandby);
    const std::vector<std::string> all = power.Calls();
    // The recording grows over the passes, so the search covers just the calls made since this one
    // began; otherwise a hibernate from an earlier case would count for this one.
    const std::vector<std::string> calls(all.begin() + static_cast<long>(before), all.end());
    const bool hibernated = std::find(calls.begin(), calls.end(), "suspend hibernate") != calls.end();
    EXPECT_EQ(hibernated, c.hibernates) << c.offset;
  }
  // The machine was told to hibernate 3,600 seconds after entering stand-by.
  const auto settings = platform::ReadPowerStoreFile("settings.txt");
  // Entries of the settings file are keyed by scheme, subgroup and setting, followed by the power
  // source, here mains. The value is in seconds: (90 - 30) * 60 = 3600.
  const std::string key = std::string(platform::kGuidBalancedScheme) + "/" +
                          std::string(platform::kGuidSleepSubgroup) + "/" +
                          std::string(platform::kGuidHibernateTimeout) + "/ac";
  ASSERT_TRUE(settings.count(key));
  EXPECT_EQ(settings.at(key), "3600");
}

TEST_F(IdleSuspend, a_hibernate_time_not_above_the_stand_by_time_skips_hibernate_after_stand_by) {
  // One equal and one smaller time: 30 - 30 = 0 and 20 - 30 = -10 leave no positive delay after
  // the stand-by to plan for.
  for (const std::int32_t hibernate : {30, 20}) {
    Scheme(30, hibernate);
    const std::size_t before = power.Calls().size();
    // An hour counts as a real stand-by, so StandbyFailed stays 0 and the second pass is not
    // skipped. A skipped pass would meet the checks below without testing anything.
    power.suspendLengths = {std::chrono::seconds(0 + 3600)};
    zlv::checkingstanhib(zlv::kStanhibStandby);
    EXPECT_FALSE(zlv::ThePowerActionState().HibernateAt.has_value()) << hibernate;
    const std::vector<std::string> all = power.Calls();
    const std::vector<std::string> calls(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "suspend hibernate"), 0) << hibernate;
  }
  const std::string key = std::string(platform::kGuidBalancedScheme) + "/" +
                          std::string(platform::kGuidSleepSubgroup) + "/" +
                          std::string(platform::kGuidHibernateTimeout) + "/ac";
  // The hibernate timeout is not written at all, as opposed to being written as 0.
  EXPECT_EQ(platform::ReadPowerStoreFile("settings.txt").count(key), 0u);
}

// The idle stand-by with the room for hibernation asked of the machine's fakes.
class HibernateAfterStandby : public IdleSuspend {
 protected:
  HibernateAfterStandby() {
    zlv::ResetIdleSensors();  // the room as the agent asks it of the machine
    zlv::SetMachineSources(&system, nullptr);
    // Power calls go into the same record as the questions asked of the system, which lets a test
    // check the order across both.
    power.onCall = [this](const std::string& call) { questions.PowerCall(call); };
  }
  // The machine sources hold a pointer to the member system, so it is withdrawn before that member
  // is destroyed.
  ~HibernateAfterStandby() override { zlv::SetMachineSources(nullptr, nullptr); }

  testing_support::FakeSystemInfo system;
  // Has to stay below system, because members are initialised in the order of declaration and this
  // one is built from system.
  testing_support::HibernationQuestions questions{system};
};

TEST_F(HibernateAfterStandby, asks_for_room_on_drive_c_first_and_then_for_the_capabilities_whatever_the_answers) {
  using testing_support::Asked;
  struct Case {
    const char* name;
    std::uint8_t hiberFile;
    std::uint64_t freeGiB;  // on C:, beside 8 GiB of memory
    int memoryError;
    int diskError;
    bool planned;           // hibernation 60 minutes into the stand-by
    const char* errorLine;  // of the room check; nullptr: none
  };
  // A hibernation is planned when there is a hibernation file, enough room, and both memory and
  // free space could be read; each later case takes away at least one of these. With 8 GiB of
  // memory, 100 GiB free is enough and 4 GiB is not.
  const std::vector<Case> cases = {
      {"room and a hibernation file", 1, 100, 0, 0, true, nullptr},
      {"no hibernation file", 0, 100, 0, 0, false, nullptr},
      {"no room", 1, 4, 0, 0, false, nullptr},
      // The room check's own error lines come whether or not there is a file.
      {"memory unreadable, no hibernation file", 0, 100, 8, 0, false, "ErrorNo:83\tCode:8"},
      {"free space unreadable, a hibernation file", 1, 100, 0, 5, false, "ErrorNo:84\tCode:5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zlv::ThePowerControlState().StandbyFailed = 0;
    Scheme(30, 90);
    power.capabilities.HiberFilePresent = c.hiberFile;
    // Shifting by 30 bits turns GiB into bytes.
    system.disk.totalFreeBytes = c.freeGiB << 30;
    system.memoryError = c.memoryError;
    system.diskError = c.diskError;
    // Empties the record, so that the second Take returns what this stand-by alone caused.
    questions.Take();
    power.suspendLengths = {std::chrono::seconds(600)};  // wakes before the hibernate time
    zlv::checkingstanhib(zlv::kStanhibStandby);
    // The expected order is the same for all cases: a missing hibernation file or a failed room
    // check does not cut the sequence short, and the stand-by itself still takes place.
    EXPECT_EQ(questions.Take(), questions.Calls({Asked::kRoom, Asked::kCapabilities, Asked::kStandBy}));
    EXPECT_EQ(zlv::ThePowerActionState().HibernateAt.has_value(), c.planned);
    if (c.errorLine != nullptr) {
      EXPECT_TRUE(LogHas(c.errorLine));
    }
  }
}

TEST_F(IdleSuspend, an_online_printer_holds_the_stand_by_back) {
  zlv::Settings().ActiveScheme.Update([](zlv::Powersettings& s) { s.TrackingPrinterFlag = u"yes"; });
  // WorkOffline is -1 for a printer that is offline and 0 for one that is online. The online one
  // comes second, so the check must look past the first entry, and a single online printer is
  // enough.
  zlv::TheIdleSensors().Printers = [](zlv::LocalPrinterTable& printers) {
    printers.PrinterCount = 2;
    printers.WorkOffline[0] = -1;
    printers.WorkOffline[1] = 0;  // switched on
  };
  zlv::checkingstanhib(zlv::kStanhibStandby);
  EXPECT_TRUE(LogHas("InfoS:Standby/HibernateDisabled  due to Printer"));
  EXPECT_TRUE(power.Calls().empty() || std::count(power.Calls().begin(), power.Calls().end(), "suspend stand-by") == 0);
  EXPECT_TRUE(Sent().empty());
  // Being held back is not a failure. If the flag were set here, later idle runs would skip the
  // stand-by even with the printer switched off.
  EXPECT_EQ(zlv::ThePowerControlState().StandbyFailed, 0);
  EXPECT_TRUE(applied.empty());
}

TEST_F(IdleSuspend, an_idle_hibernate_that_fails_at_once_is_reported) {
  // The refused call takes no time, so it is noticed twice: by its error, which gives the log
  // line, and by the elapsed time, which sets HibernateFailed and the event text.
  power.suspendLengths = {std::chrono::seconds(-1)};
  zlv::checkingstanhib(zlv::kStanhibHibernate);
  EXPECT_EQ(zlv::ThePowerControlState().HibernateFailed, 1);
  EXPECT_EQ(zlv::TheEventSlot().Get().EventText, "Hibernate Failure:Check your hardware");
  EXPECT_TRUE(LogHas("ErrorN0:58\tCode:31"));
  const std::vector<std::string> sent = Sent();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "14/2"), sent.end());  // the session program hibernates
  EXPECT_NE(std::find(sent.begin(), sent.end(), "21/2"), sent.end());
}

// ---------------------------------------------------------------------------
// Requested suspends

TEST_F(PowerTest, a_requested_stand_by_is_recorded_once) {
  OpenLogs();
  // With 0 as the second argument the suspend is recorded but not carried out, which is why no
  // power call is expected at the end. The tests that pass 1 do reach the power manager.
  zlv::BeforeHibernateAndStandByEventSetting(zlv::kRequestedStandby, 0);
  EXPECT_EQ(zlv::ThePowerControlState().PowerState, 5);
  EXPECT_EQ(zlv::ThePowerControlState().SystemAwake, 0);
  const std::string events = EventsFile();
  // A second report changes nothing.
  zlv::BeforeHibernateAndStandByEventSetting(zlv::kRequestedHibernate, 0);
  // A recorded hibernate would give 6, as the next test shows, so the unchanged 5 proves that the
  // second report was dropped.
  EXPECT_EQ(zlv::ThePowerControlState().PowerState, 5);
  EXPECT_EQ(EventsFile(), events);
  EXPECT_TRUE(power.Calls().empty());
}

TEST_F(PowerTest, a_requested_hibernate_suspends_and_reports_a_failed_call) {
  OpenLogs();
  power.suspendLengths = {std::chrono::seconds(-1)};
  zlv::BeforeHibernateAndStandByEventSetting(zlv::kRequestedHibernate, 1);
  EXPECT_EQ(zlv::ThePowerControlState().PowerState, 6);
  EXPECT_TRUE(LogHas("ErrorN0:225\tCode:31"));
  // The 5-second wait for the session program keeps the time check quiet.
  EXPECT_FALSE(LogHas("Hibernate Failure"));
  const std::vector<std::string> sent = Sent();
  // The list is compared as a whole, which also shows that 21/2, the reset sent after a reported
  // failure, does not follow here because the time check found nothing wrong.
  EXPECT_EQ(sent, std::vector<std::string>{"14/2"});
}

TEST_F(IdleSuspend, each_suspend_hands_a_refused_call_over_and_reports_one_that_did_not_happen) {
  // The idle stand-by and hibernate and the console's requested suspend share
  // the call and its check; only the refusal's line, the wait for the session
  // program after a refusal and the idle failure flags differ.
  struct Case {
    const char* name;
    std::function<void()> suspend;
    std::chrono::seconds length;  // negative: the call is refused
    std::vector<std::string> sent;
    const char* errorLine;        // nullptr: none
    const char* failureText;      // "" when the suspend counts as done
    std::int32_t standbyFailed, hibernateFailed;
  };
  const auto idleStandby = [] { zlv::checkingstanhib(zlv::kStanhibStandby); };
  const auto idleHibernate = [] { zlv::checkingstanhib(zlv::kStanhibHibernate); };
  const auto requestedStandby = [] { zlv::BeforeHibernateAndStandByEventSetting(zlv::kRequestedStandby, 1); };
  const auto requestedHibernate = [] { zlv::BeforeHibernateAndStandByEventSetting(zlv::kRequestedHibernate, 1); };
  // The lengths sit around the five-second limit: four seconds is reported as a failure and five
  // seconds counts as done. After a refusal the session program is asked to suspend instead, 13/2
  // for stand-by. The idle path then finds that no time has passed and adds 21/2, while the
  // requested path has waited long enough to pass the time check.
  const std::vector<Case> cases = {
      // A refused idle call is an instant return: reported at once, no wait.
      {"idle stand-by refused", idleStandby, std::chrono::seconds(-1), {"3/1", "13/2", "21/2"},
       "ErrorN0:56\tCode:31", "StandBy Failure:Check your hardware", 1, 0},
      {"idle stand-by of an hour", idleStandby, std::chrono::seconds(3600), {"3/1"}, nullptr, "", 0, 0},
      {"idle hibernate of four seconds", idleHibernate, std::chrono::seconds(4), {"5/1", "21/2"}, nullptr,
       "Hibernate Failure:Check your hardware", 0, 1},
      // The requested suspend waits for the session program after a refusal.
      {"requested stand-by refused", requestedStandby, std::chrono::seconds(-1), {"13/2"}, "ErrorN0:225\tCode:31", "",
       0, 0},
      {"requested stand-by of two seconds", requestedStandby, std::chrono::seconds(2), {"21/2"}, nullptr,
       "StandBy Failure:Check your hardware", 0, 0},
      {"requested hibernate of five seconds", requestedHibernate, std::chrono::seconds(5), {}, nullptr, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the failure flags, the event text and the awake state of the previous case. Logs,
    // power manager and sender are set up after it, so that the reset cannot undo them.
    zlv::ResetAgentState();
    OpenLogs();
    zlv::SetAgentPowerManager(&power);
    testing_support::FakeSessionSender& sender = testing_support::InstallFakeSessionSender();
    sender.send = [this](int command, int mode, const zlv::SendExtras&) {
      sentNow.push_back(std::to_string(command) + "/" + std::to_string(mode));
      return testing_support::Answered(1);
    };
    sentNow.clear();
    // The log may already hold lines from earlier cases; cutting off this length leaves the text
    // that the current suspend added.
    const std::string logBefore = AgentLog();
    power.suspendLengths = {c.length};
    c.suspend();

    std::vector<std::string> sent;
    for (const std::string& s : sentNow)
      if (s != "4/1") sent.push_back(s);  // the brightness refresh after an idle suspend
    EXPECT_EQ(sent, c.sent);
    const std::string added = AgentLog().substr(logBefore.size());
    if (c.errorLine != nullptr) {
      EXPECT_NE(added.find(c.errorLine), std::string::npos) << added;
    }
    EXPECT_EQ(zlv::TheEventSlot().Get().EventText, c.failureText);
    // For a suspend that counts as done, the search uses the ending shared by the stand-by and
    // hibernate messages, so either of them would be caught. The comparison below then demands
    // that the text is found exactly when a failure is expected.
    const std::string logged = std::string(c.failureText).empty() ? "Failure:Check your hardware" : c.failureText;
    EXPECT_EQ(added.find(logged) != std::string::npos, !std::string(c.failureText).empty()) << added;
    // A requested suspend that did not happen sets the event text but leaves both flags at 0, so
    // it does not block later idle suspends.
    EXPECT_EQ(zlv::ThePowerControlState().StandbyFailed, c.standbyFailed);
    EXPECT_EQ(zlv::ThePowerControlState().HibernateFailed, c.hibernateFailed);
  }
}

// ---------------------------------------------------------------------------
// Shutdown

TEST_F(PowerTest, a_restart_runs_the_script_records_the_shutdown_saves_the_state_then_restarts) {
  OpenLogs();
  // The value 2 arms the shutdown work. Doing the work moves it to 1, which is why the second
  // event at the end of this test finds nothing to do.
  zlv::ThePowerControlState().ShutdownState = 2;
  zlv::Settings().ActiveScheme.Update([](zlv::Powersettings& s) {
    s.PowerScheme = u"Balanced";
    s.RunScriptBeforePowerOff = u"YES";
  });
  machine.WriteInstallFile("bin/Zelvane_Poweroff.bat", "@echo off\r\n");
  zlv::shutdownsys(zlv::kRestartMachine, 1);

  const std::vector<std::string> calls = power.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "open Zelvane_Poweroff.bat");
  EXPECT_EQ(calls[1], "restart forced " + std::to_string(zlv::kShutdownReason));
  // The script had its 20 seconds before the restart.
  EXPECT_EQ(power.Times(), (std::vector<std::string>{"08:00:00", "08:00:20"}));
  EXPECT_NE(EventsFile().find("Qptime"), std::string::npos);
  EXPECT_EQ(zlv::ThePowerControlState().ShutdownState, 1);
  const std::string active = machine.ReadInstallFile("conf/schemes/ActiveScheme.xml");
  // The flag is 0 because the idle policy did not start this shutdown; the next test gets 1 for
  // one that it did.
  EXPECT_NE(active.find("<Shutdownevntflag>0</Shutdownevntflag>"), std::string::npos) << active;

  // A later shutdown event of the same run does nothing.
  zlv::BeforeShutdownEventSetting();
  EXPECT_EQ(power.Calls().size(), 2u);
}

TEST_F(PowerTest, the_idle_shutdown_is_recorded_as_such_and_unarmed_shutdown_does_no_work) {
  OpenLogs();
  zlv::BeforeShutdownEventSetting();  // not armed
  EXPECT_EQ(EventsFile().find("Sdtime"), std::string::npos);
  zlv::ThePowerControlState().ShutdownState = 2;
  // This cleared entry is how the agent recognises an idle shutdown: the event becomes Sdtime in
  // place of Qptime, and the saved flag becomes 1.
  zlv::ThePowerControlState().IdleActionArmed[zlv::kIdleShutdown] = 0;  // the idle policy fired it
  zlv::BeforeShutdownEventSetting();
  EXPECT_NE(EventsFile().find("Sdtime"), std::string::npos);
  EXPECT_NE(machine.ReadInstallFile("conf/schemes/ActiveScheme.xml").find("<Shutdownevntflag>1</Shutdownevntflag>"),
            std::string::npos);
  EXPECT_TRUE(power.Calls().empty());  // no script asked for
}

// ---------------------------------------------------------------------------
// Lock, brightness, capabilities

TEST_F(PowerTest, the_lock_answers_the_console_by_the_session_programs_answer) {
  EXPECT_TRUE(zlv::ZLVScreenLock(zlv::kLockAndMonitorOff));
  EXPECT_EQ(zlv::ThePowerControlState().IdleActionArmed[zlv::kIdleLock], 0);
  acknowledge = false;
  // The first, acknowledged lock cleared the entry, so it is armed again by hand to show that an
  // unanswered lock leaves it alone.
  zlv::ThePowerControlState().IdleActionArmed[zlv::kIdleLock] = 1;
  EXPECT_FALSE(zlv::ZLVScreenLock(zlv::kLockOnly));
  EXPECT_EQ(zlv::ThePowerControlState().IdleActionArmed[zlv::kIdleLock], 1);
  acknowledge = true;
  zlv::Logout().LogoutThreadRunning = 1;  // nobody is logged on: nothing is sent
  EXPECT_FALSE(zlv::ZLVScreenLock(zlv::kLockOnly));
  EXPECT_EQ(zlv::ThePowerControlState().IdleActionArmed[zlv::kIdleLock], 1);
  // Three locks but two commands, since the last one is turned down before sending. The mode that
  // also switches the monitor off goes out as 12/2, the plain lock as 8/2.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"12/2", "8/2"}));
}

TEST_F(PowerTest, the_brightness_refresh_sends_the_lowered_value_without_changing_the_scheme) {
  std::vector<std::int32_t> values;
  // Takes the place of the fixture's sender because the brightness travels in the extras, which
  // the "command/mode" record does not show.
  testing_support::InstallFakeSessionSender().send = [&](int command, int mode, const zlv::SendExtras& extras) {
    EXPECT_EQ(command, 4);
    EXPECT_EQ(mode, 1);
    // What the shared record holds while the datagram goes out.
    EXPECT_EQ(zlv::Settings().ActiveScheme.Copy()->Wbrightvalue, 0);
    // A datagram without a brightness is noted as -1, which cannot be confused with the valid
    // level 0.
    values.push_back(extras.workingBrightness.value_or(-1));
    return testing_support::Answered(1);
  };
  zlv::SettingWorkingbrightness();
  // The scheme's level is 0, so the refresh raises to 5 and then returns to 0.
  EXPECT_EQ(values, (std::vector<std::int32_t>{5, 0}));
  EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50)});
}

TEST_F(PowerTest, the_capabilities_switch_hibernation_on_and_stay_cleared_when_unreadable) {
  // Starts at 0 while the power manager reports 1, so the 1 expected below must have come from the
  // reading.
  platform::SystemPowerCapabilities read{};
  read.HiberFilePresent = 0;
  power.capabilities.HiberFilePresent = 1;
  zlv::ZLVPowercapbilities(read);
  EXPECT_EQ(read.HiberFilePresent, 1);
  EXPECT_EQ(power.Calls().front(), "command powercfg hibernate on");

  struct Case {
    bool found, ok;
    bool errorLine;
  };
  // Capabilities that are not found pass without a log line, while a reading that was found but
  // failed logs its error. The structure keeps its cleared value in both cases, so hibernation
  // counts as unavailable.
  for (const Case c : {Case{.found = false, .ok = true, .errorLine = false},
                       Case{.found = true, .ok = false, .errorLine = true}}) {
    // The previous sink is detached before the capturing log is created; that log lives for one
    // pass, so an error line cannot carry over to the next case.
    zlv::SetLogSink(nullptr);
    testing_support::CapturingLog log;
    power.capabilitiesFound = c.found;
    power.capabilitiesOk = c.ok;
    platform::SystemPowerCapabilities cleared{};
    cleared.HiberFilePresent = 0;
    zlv::ZLVPowercapbilities(cleared);
    EXPECT_EQ(cleared.HiberFilePresent, 0);
    EXPECT_EQ(log.Has("ErrorNo:77\tCode:31"), c.errorLine);
  }
}

}  // namespace
