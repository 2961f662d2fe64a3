/*
 * Runs the scheduler's two actions, the change of power scheme and the power-off, and checks what
 * they ask of the machine, the session program and the console server. The fixture points the
 * agent's global hooks at fakes that write into its own lists; a test sets the fakes' answers,
 * runs an action and compares the lists with the log, the audit files and the event slot. Lists
 * and files keep growing during a test, so a loop over cases has to clear them or count from a
 * starting value. A result of 1 also covers a power-off the machine cannot do; 0 means not carried
 * out.
 */
#include "agent/schedule/scheduler_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/agent_frame.h"
#include "agent/base/day_files.h"
#include "agent/base/day_files_env.h"
#include "agent/power/power_actions.h"
#include "agent/power/power_env.h"
#include "agent/power/power_hooks.h"
#include "agent/power/power_settings.h"
#include "agent/power/link/user_link.h"
#include "agent/settings/active_scheme.h"
#include "agent/settings/settings_records.h"
#include "common/machine_sources.h"
#include "platform/file_replace.h"
#include "support/fake_agent_seams.h"
#include "support/fake_process_list.h"
#include "support/fake_sysinfo.h"
#include "support/hibernation_questions.h"
#include "support/scripted_transfer_counters.h"
#include "support/stepping_clock.h"

namespace {

using namespace zlv;
using namespace std::chrono_literals;
using Sent = std::pair<int, int>;

// Fills in just enough of a scheme to be stored and told apart by name. A test that needs another
// field, such as the screen saver word, sets it on the returned copy.
Powersettings Scheme(std::u16string_view name) {
  Powersettings s;
  s.PowerScheme = name;
  s.CPUSpeed = u"Adaptive";
  s.Appsensorname = u"(None)";
  return s;
}

// The installed hooks capture this fixture and read its fields at call time, so a test changes an
// answer by assigning a field and need not install the hook again.
class SchedulerActions : public testing_support::DayFilesTest {
 protected:
  // The power manager is built on the clock, so the clock member has to stay declared above it:
  // members are initialised in the order of their declaration, not in the order of this list.
  SchedulerActions() : run(std::make_shared<testing_support::ScriptedCounterRun>()), power(clock) {
    SetAgentClock(&clock);
    CreateAgentEvents();
    Intiliazelogs(1);
    TheActivityGuardHooks().Counters = [this] {
      return std::make_unique<testing_support::ScriptedTransferCounters>(run);
    };
    // The command is recorded before the answer is chosen, so a refused command shows up in the
    // list too. A refusal is given to the shutdown and stand-by commands; hibernate and the others
    // still get the plain acknowledgement.
    testing_support::InstallFakeSessionSender().send = [this](int command, int mode, const SendExtras&) {
      sent.emplace_back(command, mode);
      if (refuseWith && (command == ShutdownCommand || command == StandbyCommand))
        return testing_support::RefusedFor(refuseWith);
      return testing_support::Answered(acknowledge);
    };
    power.fillCapabilities = [this](platform::SystemPowerCapabilities& c) { c = caps; };
    // The second half of the pair is the constant and not an argument of the call, so the list
    // tells which schemes were applied, how often and in what order.
    testing_support::InstallFakeMachinePowerSettings().setActScheme =
        [this](const Powersettings& s, std::int32_t, int) { applied.emplace_back(s.PowerScheme.str(), kSchemeApply); };
    SetAgentPowerManager(&power);
    testing_support::InstallFakeConsoleServer().setServerEnabled = [this](bool enabled) {
      serverEnabled.push_back(enabled);
    };
    // By default the machine can both stand by and hibernate; tests of a machine that cannot take
    // these away again.
    caps.SystemS3 = 1;
    caps.HiberFilePresent = 1;
  }
  // The agent holds a bare pointer to the clock member, which dies with the fixture, so the
  // pointer is taken back here.
  ~SchedulerActions() override { SetAgentClock(nullptr); }

  // Balanced active (recorded in ActiveScheme.xml), Night on disk with the
  // screen saver word `nightSaver`.
  void InstallSchemes(std::u16string_view nightSaver = u"") {
    std::u16string unused;
    Powersettings night = Scheme(u"Night");
    night.Screensaver = nightSaver;
    // A failed ASSERT leaves this helper but not the test that called it; the test then goes on
    // with schemes that are not fully installed and may report further failures that follow from
    // this one.
    ASSERT_TRUE(CreatePowerSchemeXml(Scheme(u"Balanced"), kModeFile, unused, {}));
    ASSERT_TRUE(CreatePowerSchemeXml(night, kModeFile, unused, {}));
    // The active scheme lives in three places, the file, the live record and the live name, and
    // they have to agree before a test starts. The tests look at all three to tell a finished
    // change from one that never began.
    ASSERT_TRUE(StoreActscheme(Scheme(u"Balanced")));
    Settings().ActiveScheme.Replace(Scheme(u"Balanced"));
    Settings().ActiveSchemeName.Replace(platform::WideField<256>(u"Balanced"));
  }
  // Joins the audit files in whatever order the directory gives them, so callers may search or
  // count in the text but not rely on the position of a line.
  std::string AuditText() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(machine_.install() / "logs"))
      if (entry.path().filename().string().starts_with("ZLVAuditlogs"))
        text += machine_.ReadInstallFile("logs/" + entry.path().filename().string());
    return text;
  }
  // Queues eleven equal samples of busy disk writing, enough for the agent to hold a shutdown
  // back. They sit in the run shared with the counters, so clearing its samples ends the busy
  // spell.
  void BusyTransfers() {
    for (int i = 0; i < 11; ++i)
      run->samples.push_back(TransferSample{.diskWriteTime = 21, .diskWrites = 25});
  }

  // The shutdowns and restarts the machine was asked for.
  std::vector<std::string> Shutdowns() const {
    // Keeps the calls whose text begins with shutdown or restart, so questions about capabilities
    // and suspends do not disturb a comparison.
    std::vector<std::string> out;
    for (const std::string& call : power.Calls())
      if (call.starts_with("shutdown") || call.starts_with("restart")) out.push_back(call);
    return out;
  }

  testing_support::SteppingClock clock;
  std::shared_ptr<testing_support::ScriptedCounterRun> run;
  testing_support::RecordingPowerManager power;
  platform::SystemPowerCapabilities caps{};
  std::vector<Sent> sent;
  std::vector<std::pair<std::u16string, int>> applied;
  std::vector<bool> serverEnabled;
  int acknowledge = 1;
  // Null means no refusal; otherwise these are the session program's words, which the agent
  // repeats in its log line.
  const char* refuseWith = nullptr;
};

TEST_F(SchedulerActions, a_scheme_is_applied_once_and_then_found_applied) {
  InstallSchemes();
  EXPECT_EQ(ChangePowerSchemeByScheduler(u"Night"), 1);
  EXPECT_EQ(Settings().ActiveSchemeName.Get().view(), u"Night");
  EXPECT_EQ(Settings().ActiveScheme.Copy()->PowerScheme.view(), u"Night");
  EXPECT_EQ(applied, (std::vector<std::pair<std::u16string, int>>{{u"Night", 2}}));
  EXPECT_EQ(sent, (std::vector<Sent>{{BrightnessCommand, 2}}));
  EXPECT_NE(AgentLogText().find("Power Scheme Changed by Scheduler : Night"), std::string::npos);
  EXPECT_NE(machine_.ReadInstallFile("conf/schemes/ActiveScheme.xml").find("Night"), std::string::npos);

  // The name differs from the active one in case alone and still counts as the same scheme: the
  // result is 1, but nothing is applied a second time.
  EXPECT_EQ(ChangePowerSchemeByScheduler(u"NIGHT"), 1);
  EXPECT_NE(AgentLogText().find("Power Scheme is Already Applied : NIGHT"), std::string::npos);
  EXPECT_EQ(applied.size(), 1u);
}

TEST_F(SchedulerActions, a_scheme_that_cannot_be_read_changes_nothing) {
  InstallSchemes();
  // One name has no file. The second would lead back to the existing Night if it were followed as
  // a path, and the third is the name of the record of the active scheme, which does exist in the
  // schemes folder; both must fail although a file could be found.
  for (const std::u16string name : {u"Gone", u"..\\schemes\\Night", u"ActiveScheme"}) {
    EXPECT_EQ(ChangePowerSchemeByScheduler(name), 0);
    EXPECT_NE(AgentLogText().find("Power Scheme Applied failed by Scheduler : " + platform::Utf16ToUtf8(name)),
              std::string::npos);
  }
  EXPECT_EQ(Settings().ActiveSchemeName.Get().view(), u"Balanced");
  EXPECT_EQ(Settings().ActiveScheme.Copy()->PowerScheme.view(), u"Balanced");
  EXPECT_TRUE(applied.empty());
  EXPECT_TRUE(sent.empty());
}

// Counts matches that do not overlap, because the search goes on behind the last match: "aa" is
// found twice in "aaaa". The part must not be empty, or the search would stay at the same place
// and never end.
std::size_t Count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Whether another thread could take the scheme writers' lock now (a
// recursive lock always lets its own holder in again).
bool SchemeLockFree() {
  // The launch policy forces a second thread; a deferred call would run inside get() on the
  // caller's own thread and prove nothing. A lock that was obtained is released before the answer
  // comes back, so the probe leaves things as they were.
  return std::async(std::launch::async, [] { return TryLockActiveSchemeChanges().owns_lock(); }).get();
}

TEST_F(SchedulerActions, a_scheme_change_is_recorded_and_applied_under_the_lock_then_told_the_session_program_without_it) {
  struct Case {
    std::u16string saver;
    std::vector<std::string> steps;
  };
  // The saver word picks the steps after the brightness command: YES sends command 10 and switches
  // the saver off, no sends 11 and switches it on, NA does neither. The mixed case of the words is
  // deliberate input, as it must not matter.
  const std::vector<Case> cases = {
      {u"YES", {"apply Night", "user 4 2", "user 10 2", "saver off"}},
      {u"no", {"apply Night", "user 4 2", "user 11 2", "saver on"}},
      {u"NA", {"apply Night", "user 4 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.saver));
    // Makes Balanced active again. Without it the second case would find Night already applied and
    // take no steps.
    InstallSchemes(c.saver);
    // The audit and log texts still hold the lines of the earlier cases, so each case compares
    // with the counts at its start.
    const std::size_t audits = Count(AuditText(), "Night:Night");
    const std::size_t lines = Count(AgentLogText(), "Power Scheme Changed by Scheduler : Night");
    std::vector<std::string> steps;
    // What every step finds: whether the lock is free, the scheme recorded
    // and live, whether the closing lines are written yet.
    struct Seen {
      bool lockFree, recorded, live, audited, logged;
    };
    std::vector<Seen> seen;
    // Adds one entry to both lists at every step, so seen[i] describes the moment of steps[i]. The
    // length check further down guards that pairing before the lists are indexed together.
    const auto look = [&](std::string step) {
      steps.push_back(std::move(step));
      seen.push_back({.lockFree = SchemeLockFree(),
                      .recorded = ReadActiveSchemeState("").ActiveSchemeName == u"Night" &&
                                  Settings().ActiveSchemeName.Get().view() == u"Night",
                      .live = Settings().ActiveScheme.Copy()->PowerScheme.view() == u"Night",
                      .audited = Count(AuditText(), "Night:Night") > audits,
                      .logged = Count(AgentLogText(), "Power Scheme Changed by Scheduler : Night") > lines});
    };
    testing_support::InstallFakeMachinePowerSettings().setActScheme = [&](const Powersettings& s, std::int32_t, int) {
      look("apply " + platform::Utf16ToUtf8(s.PowerScheme.view()));
    };
    testing_support::InstallFakeSessionSender().send = [&](int command, int mode, const SendExtras&) {
      look("user " + std::to_string(command) + " " + std::to_string(mode));
      // With an answer of 0 the change still goes through to the saver steps and returns 1: the
      // session program's silence does not undo a scheme that is already recorded.
      return testing_support::Answered(0);  // a silent program
    };
    power.onCall = [&](const std::string& call) {
      if (call == "screen saver on") look("saver on");
      if (call == "screen saver off") look("saver off");
    };

    EXPECT_EQ(ChangePowerSchemeByScheduler(u"Night"), 1);
    EXPECT_EQ(steps, c.steps);
    ASSERT_EQ(seen.size(), steps.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(steps[i]);
      // The machine is told under the lock; the session program without it.
      EXPECT_EQ(seen[i].lockFree, i != 0);
      EXPECT_TRUE(seen[i].recorded);
      EXPECT_TRUE(seen[i].live);  // the brightness command carries the new scheme's
      // The audit and log lines must come after the last step, so that they report a change that
      // is complete. Written earlier, they would be found here.
      EXPECT_FALSE(seen[i].audited);
      EXPECT_FALSE(seen[i].logged);
    }
    EXPECT_EQ(Count(AuditText(), "Night:Night"), audits + 1);
    EXPECT_EQ(Count(AgentLogText(), "Power Scheme Changed by Scheduler : Night"), lines + 1);
  }
}

TEST_F(SchedulerActions, a_scheme_that_cannot_be_recorded_is_applied_nowhere_and_taken_again_at_the_next_pass) {
  InstallSchemes(u"yes");
  const std::string activeFile = machine_.ReadInstallFile("conf/schemes/ActiveScheme.xml");
  // The fault is lifted again before the first check, and the result is kept in a variable for
  // that reason, so the checks and the retry work with normal file replacement.
  platform::FileReplaceFaults().rename = 1'000;
  const int result = ChangePowerSchemeByScheduler(u"Night");
  platform::FileReplaceFaults().rename = 0;
  EXPECT_EQ(result, 0);
  // Nothing applied and nothing sent shows that the record is written first. If the machine were
  // told before it, a failed write would leave the machine on Night and the file on Balanced.
  EXPECT_TRUE(applied.empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(machine_.ReadInstallFile("conf/schemes/ActiveScheme.xml"), activeFile);
  EXPECT_EQ(Settings().ActiveSchemeName.Get().view(), u"Balanced");
  EXPECT_EQ(Settings().ActiveScheme.Copy()->PowerScheme.view(), u"Balanced");
  EXPECT_NE(AgentLogText().find("Power Scheme Applied failed by Scheduler : Night"), std::string::npos);
  EXPECT_EQ(AgentLogText().find("Power Scheme Changed by Scheduler"), std::string::npos);
  EXPECT_EQ(AuditText().find("Night:Night"), std::string::npos);

  // The next pass's retry, with the file writable again.
  EXPECT_EQ(ChangePowerSchemeByScheduler(u"Night"), 1);
  // The lists were not cleared after the failed attempt, so a single entry proves that the first
  // call added none.
  EXPECT_EQ(applied, (std::vector<std::pair<std::u16string, int>>{{u"Night", kSchemeApply}}));
  EXPECT_EQ(sent, (std::vector<Sent>{{BrightnessCommand, 2}, {ScreenSaverOffCommand, 2}}));
  EXPECT_EQ(ReadActiveSchemeState("").ActiveSchemeName, u"Night");
}

TEST_F(SchedulerActions, a_power_off_this_machine_cannot_do_is_done_with_an_event) {
  caps = {};
  caps.SleepButtonPresent = 0;
  caps.SystemS3 = 0;
  caps.HiberFilePresent = 0;
  // The result is 1 although nothing was sent. With 0 the scheduler would ask for the same
  // impossible stand-by again at its next pass; the event text is what tells of the refusal.
  EXPECT_EQ(PowerOffActionByScheduler(u"standby", u"No"), 1);
  EXPECT_EQ(TheEventSlot().Get().EventCode, AgentEventCode::kStandBy);
  EXPECT_EQ(TheEventSlot().Get().EventText, "StandBy Not Support by System");
  EXPECT_EQ(PowerOffActionByScheduler(u"Hibernate", u"No"), 1);
  EXPECT_EQ(TheEventSlot().Get().EventCode, AgentEventCode::kHibernate);
  EXPECT_EQ(TheEventSlot().Get().EventText, "Hibernation Not Support by System");
  EXPECT_TRUE(sent.empty());

  caps.SleepButtonPresent = 1;  // a sleep button alone is enough to stand by
  EXPECT_EQ(PowerOffActionByScheduler(u"Standby", u"No"), 1);
  EXPECT_EQ(sent.front(), (Sent{StandbyCommand, 2}));
}

// The scheduler's hibernate reads the capabilities first and asks drive C:
// for room only when they show a hibernation file: the machine's fakes hear
// the questions in that order, and without a file the room check writes
// nothing.
TEST_F(SchedulerActions, a_hibernate_asks_for_room_only_of_a_machine_with_a_hibernation_file) {
  using testing_support::Asked;
  using Questions = testing_support::HibernationQuestions;
  testing_support::FakeSystemInfo system;
  // The fake is a local of this test, so the global pointer has to be reset at the end, as does
  // the call hook that refers to the local recorder.
  SetMachineSources(&system, nullptr);
  Questions questions(system);
  power.onCall = [&](const std::string& call) { questions.PowerCall(call); };
  // Ten minutes of sleep make the suspend count as real; after a very short one the agent would
  // report a hardware failure.
  power.suspend = [this](bool) {
    clock.fake.Advance(10min);
    return true;
  };
  struct Case {
    const char* name;
    std::uint8_t hiberFile;
    std::uint64_t freeGiB;  // on C:, beside 8 GiB of memory
    int memoryError;
    const char* errorLine;  // of the scheduler; nullptr: the hibernate carried out
    std::vector<std::string> questions;
  };
  const char* noFile = "Scheduler:Hibernation Not Support by System";
  const char* noRoom = "Scheduler:InsufficientSpace for Hibernation";
  const std::vector<Case> cases = {
      {"room and a hibernation file", 1, 100, 0, nullptr,
       Questions::Calls({Asked::kCapabilities, Asked::kRoom, Asked::kHibernate})},
      {"no room", 1, 4, 0, noRoom, Questions::Calls({Asked::kCapabilities, Asked::kRoom})},
      {"no hibernation file", 0, 100, 0, noFile, Questions::Calls({Asked::kCapabilities})},
      {"no hibernation file, memory unreadable", 0, 100, 8, noFile, Questions::Calls({Asked::kCapabilities})},
      {"a hibernation file, memory unreadable", 1, 100, 8, noRoom,
       Questions::Calls({Asked::kCapabilities, Asked::kRoom})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caps.HiberFilePresent = c.hiberFile;
    // Shifting by 30 turns GiB into bytes: 4 becomes 4,294,967,296, which is less than the 8 GiB
    // of memory and gives no room, while 100 is plenty.
    system.disk.totalFreeBytes = c.freeGiB << 30;
    system.memoryError = c.memoryError;
    const std::size_t memoryLines = Count(AgentLogText(), "ErrorNo:83\tCode:8");
    const std::size_t lines = c.errorLine == nullptr ? 0 : Count(AgentLogText(), c.errorLine);
    // Drops what was asked before this case, so the next Take returns the questions of this
    // hibernate alone.
    questions.Take();
    EXPECT_EQ(PowerOffActionByScheduler(u"Hibernate", u"No"), 1);
    EXPECT_EQ(questions.Take(), c.questions);
    if (c.errorLine != nullptr) {
      EXPECT_EQ(Count(AgentLogText(), c.errorLine), lines + 1);
    }
    // The memory error is logged only if the room check ran. With error 8 and no hibernation file
    // the expected growth is 0, with the file it is 1.
    EXPECT_EQ(Count(AgentLogText(), "ErrorNo:83\tCode:8") - memoryLines,
              c.memoryError != 0 && c.hiberFile == 1 ? 1u : 0u);
  }
  power.onCall = nullptr;
  SetMachineSources(nullptr, nullptr);
}

TEST_F(SchedulerActions, an_unknown_type_is_not_carried_out) {
  EXPECT_EQ(PowerOffActionByScheduler(u"Sleep", u"Yes"), 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(Shutdowns().empty());
}

TEST_F(SchedulerActions, a_power_off_begins_with_an_empty_event_text_and_leaves_the_code_alone) {
  TheEventSlot().Set(AgentEventCode::kShutdown, "Hibrnate Failure:Check your hardware");
  EXPECT_EQ(PowerOffActionByScheduler(u"Sleep", u"Yes"), 0);
  // The text is emptied even for a type that is then turned down, so it happens before the type
  // decides anything. An old failure text therefore cannot pass for the outcome of this action.
  EXPECT_EQ(TheEventSlot().Get().EventText, "");
  EXPECT_EQ(TheEventSlot().Get().EventCode, AgentEventCode::kShutdown);
}

TEST_F(SchedulerActions, a_held_back_shutdown_leaves_the_idle_record_alone) {
  ThePowerControlState().IdleState = 2;
  BusyTransfers();
  EXPECT_EQ(PowerOffActionByScheduler(u"Shutdown", u"No"), 0);
  // This spelling is the one the log line carries, so the search text has to keep it. It also
  // keeps this line apart from the session program's refusal below, which says Copying files.
  EXPECT_NE(AgentLogText().find("Scheduler: Coping"), std::string::npos);
  // With the transfers quiet the second attempt gets past the agent's own check and reaches the
  // session program, which now refuses.
  run->samples.clear();
  refuseWith = "Copying files";
  EXPECT_EQ(PowerOffActionByScheduler(u"Shutdown", u"No"), 0);
  EXPECT_NE(AgentLogText().find("Scheduler: Copying files, Shutdown failed"), std::string::npos);
  EXPECT_EQ(ThePowerControlState().IdleState, 2);
  EXPECT_TRUE(Shutdowns().empty());

  refuseWith = nullptr;
  EXPECT_EQ(PowerOffActionByScheduler(u"SHUTDOWN", u"No"), 1);
  // The idle state moves from 2 to 1 once the shutdown really goes out; the two attempts that were
  // held back had to leave it at 2.
  EXPECT_EQ(ThePowerControlState().IdleState, 1);
  const std::string reason = std::to_string(kShutdownReason);
  EXPECT_EQ(Shutdowns(), std::vector<std::string>{"shutdown forced " + reason});
  EXPECT_NE(AgentLogText().find("System goes to Shutdown by Scheduler Action"), std::string::npos);
  EXPECT_EQ(PowerOffActionByScheduler(u"Restart", u"Yes"), 1);
  EXPECT_EQ(Shutdowns().back(), "restart forced " + reason);
}

TEST_F(SchedulerActions, a_suspend_that_took_place_is_done_and_opens_the_server_again) {
  power.suspend = [this](bool hibernate) {
    EXPECT_FALSE(hibernate);
    // Marks the machine as asleep during the call, so the 1 found afterwards must have been set by
    // the action after the resume.
    ThePowerControlState().SystemAwake = 0;
    clock.fake.Advance(10min);
    return true;
  };
  EXPECT_EQ(PowerOffActionByScheduler(u"Standby", u"No"), 1);
  EXPECT_EQ(ThePowerControlState().SystemAwake, 1);
  // The suspend's bookkeeping closed the door, the resume opened it again.
  EXPECT_EQ(serverEnabled, (std::vector<bool>{false, true}));
  EXPECT_EQ(AgentLogText().find("Failure:Check your hardware"), std::string::npos);
}

TEST_F(SchedulerActions, a_failed_suspend_handed_to_the_session_program_counts_when_acknowledged) {
  for (const int ack : {1, 0}) {
    sent.clear();
    serverEnabled.clear();
    acknowledge = ack;
    ThePowerControlState().SystemAwake = 0;
    power.suspend = [](bool) { return false; };
    power.lastError = 50;
    EXPECT_EQ(PowerOffActionByScheduler(u"Hibernate", u"No"), ack);
    // Both commands are there for either acknowledgement: the first announces the hibernate, the
    // second hands it over after the machine's own suspend failed. The answer to the second
    // decides the result.
    EXPECT_EQ(sent, (std::vector<Sent>{{HibernateCommand, 2}, {SessionHibernateCommand, 2}}));
    EXPECT_NE(AgentLogText().find("ErrorN0:225\tCode:50"), std::string::npos);
    EXPECT_EQ(ThePowerControlState().SystemAwake, 1);
    // No false comes first here: the door is closed in the bookkeeping of a suspend that worked,
    // but it is opened in either case.
    EXPECT_EQ(serverEnabled, (std::vector<bool>{true}));
  }
}

TEST_F(SchedulerActions, an_instant_suspend_is_reported_as_a_hardware_failure) {
  power.suspend = [this](bool) {
    // Two seconds are too short for a real sleep, although the suspend itself reported success.
    // The action still returns 1, so it is not tried again, and the session program is told to
    // reset its idle time.
    clock.fake.Advance(2s);
    return true;
  };
  EXPECT_EQ(PowerOffActionByScheduler(u"Standby", u"No"), 1);
  EXPECT_EQ(TheEventSlot().Get().EventText, "StandBy Failure:Check your hardware");
  EXPECT_EQ(sent.back(), (Sent{ResetIdleCommand, 2}));
  EXPECT_EQ(serverEnabled, (std::vector<bool>{false, true}));
}

TEST_F(SchedulerActions, a_running_application_holds_back_a_suspend_when_the_job_lets_it) {
  testing_support::FakeProcessTable processes;
  processes.Add("game.exe");
  Appctrlsettings policy;
  policy.AppCount = 1;
  policy.Apps[0].Application_Name = u"game.exe";
  policy.Apps[0].Rule_Status = u"Enabled";
  policy.Apps[0].Hibernate = u"NO";
  policy.Apps[0].Standby = u"Yes";
  Settings().ActivePolicy.Replace(policy);
  // Set beforehand so that the 0 below shows that a suspend held back by an application also lets
  // events flow again.
  TheCoreState().EventsFrozen = 1;

  EXPECT_EQ(PowerOffActionByScheduler(u"Hibernate", u"Yes"), 0);
  EXPECT_NE(AgentLogText().find("InfoS:HibernateDisabled due to Sensor : game.exe"), std::string::npos);
  EXPECT_EQ(TheCoreState().EventsFrozen, 0);
  EXPECT_TRUE(sent.empty());

  // The job does not let applications hold it back, or the rule allows stand-by.
  power.suspend = [this](bool) {
    clock.fake.Advance(10min);
    return true;
  };
  // The game is still running in both calls. The first passes because the job says No to being
  // held back, the second because the rule for stand-by says Yes.
  EXPECT_EQ(PowerOffActionByScheduler(u"Hibernate", u"No"), 1);
  EXPECT_EQ(PowerOffActionByScheduler(u"Standby", u"Yes"), 1);
}

}  // namespace
