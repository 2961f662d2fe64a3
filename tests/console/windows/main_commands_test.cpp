// The main window's commands against a scripted agent: what each reply to a
// quick power action leads to, the confirmation round trip (and that nothing
// else reaches the agent while its question is open), pause, resume, "Set"
// and "&Refresh".

#include "console/windows/main_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "console/client/request_builders.h"
#include "console/windows/exchange_gate.h"
#include "console/windows/main_window.h"
#include "platform/journal.h"
#include "platform/session.h"
#include "shell_fixture.h"
#include "support/deadline.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace zlv::console {
namespace {

using namespace main_ids;
using testing::ScriptedAgent;
using testing_support::Eventually;

// The status and reason go into the XML as they are, without escaping, so a case must not use
// characters such as '<' or '&' in them. The text is built as UTF-8 and converted at the end,
// since the agent script and the exchange work on UTF-16.
std::u16string StatusReply(const std::string& status, const std::string& reason) {
  return platform::Utf8ToUtf16("<?xml version='1.0'?><zlvp version=\"1.0\"><response><MessageId>m</MessageId><status>" +
                               status + "</status><reason>" + reason + "</reason></response></zlvp>");
}

// ---------------------------------------------------------------------------
// The decision table of the six buttons

struct ReplyCase {
  // Part of the input because the same reply means different things per button: "Failure" with an
  // empty reason gives a box for kStandby and nothing for kShutdown.
  int button;
  std::string status;
  std::string reason;
  PowerReplyDecision expected;
};

// Leaves the two clear flags at their defaults. The expectations for an unsupported standby or
// hibernate set their flag on the result afterwards.
PowerReplyDecision BoxOf(std::u16string_view text, std::u16string_view caption, BoxIcon icon) {
  return {.outcome = PowerOutcome::kBox, .text = text, .caption = caption, .icon = icon};
}

TEST(PowerReply, each_reply_leads_to_its_box_force_question_or_fall_back) {
  const PowerReplyDecision force{.outcome = PowerOutcome::kForce};
  // The default decision stands for "do nothing more". It is expected after a success, and also
  // after some failures, such as a shutdown refused without a reason.
  const PowerReplyDecision nothing{};
  PowerReplyDecision standbyDisabled =
      BoxOf(u"Standby is disabled on this System .", u"Standby disabled ", BoxIcon::kExclamation);
  // Only the "Not Support" refusals withdraw the offer. A plain failure such as couldNotStandby
  // expects the flag to stay unset, so the action remains available for another try.
  standbyDisabled.clearStandbyAvailable = true;
  PowerReplyDecision hibernateDisabled =
      BoxOf(u"Hibernation is disabled on this system.", u"Hibernation disabled ", BoxIcon::kExclamation);
  hibernateDisabled.clearHibernateAvailable = true;
  const PowerReplyDecision couldNotStandby = BoxOf(u"Could not Standby.", u"Failed ", BoxIcon::kInformation);
  const PowerReplyDecision failedHibernate = BoxOf(u"Failed to Hibernate.", u"Failed ", BoxIcon::kInformation);
  // For five of the buttons a failure with an unlisted, non-empty reason is taken as a running
  // activity and leads to kForce; kLockScreen gives nothing there. "Authentication Failed" and
  // "Query Message Mismatch" must be told apart from activities first, or they would be shown to
  // the user as something in progress. The second row, all in lower case, pins that status and
  // reason are compared without regard to case.
  const std::vector<ReplyCase> cases = {
      {kStandby, "Failure", "Standby Not Support", standbyDisabled},
      {kStandby, "failure", "standby not support", standbyDisabled},
      {kStandby, "Success", "", nothing},
      {kStandby, "Failure", "Video playing in vlc.exe", force},
      {kStandby, "Failure", "", couldNotStandby},
      {kStandby, "Failure", "Authentication Failed", couldNotStandby},
      {kStandby, "Failure", "Query Message Mismatch", couldNotStandby},
      {kStandby, "Odd", "", couldNotStandby},
      {kHibernate, "Failure", "Hibernation Not Support", hibernateDisabled},
      {kHibernate, "Success", "", nothing},
      {kHibernate, "Failure", "No Disk Space",
       BoxOf(u"Failed to Hibernate.\nInsufficient disk space to Hibernate", u"Failed", BoxIcon::kInformation)},
      {kHibernate, "Failure", "Copying files", force},
      {kHibernate, "Failure", "", failedHibernate},
      {kHibernate, "Failure", "query message mismatch", failedHibernate},
      {kShutdown, "Failure", "Downloading", force},
      {kShutdown, "Failure", "", nothing},
      {kShutdown, "Success", "", nothing},
      {kShutdown, "Failure", "Authentication Failed", BoxOf(u"Could not Shutdown.", u"Failed ", BoxIcon::kInformation)},
      {kRestart, "Failure", "Burning a disc", force},
      {kRestart, "Failure", "", nothing},
      {kRestart, "Failure", "Query Message Mismatch", BoxOf(u"Could not Restart.", u"Failed ", BoxIcon::kInformation)},
      {kLogOff, "Success", "", nothing},
      {kLogOff, "Failure", "No Active User",
       BoxOf(u"Could not Log off as there is nobody active in the system.", u"Nobody Active ", BoxIcon::kInformation)},
      {kLogOff, "Failure", "Log off Failed", {.outcome = PowerOutcome::kLocalLogOff}},
      {kLogOff, "Failure", "Printing", force},
      {kLogOff, "Failure", "", nothing},
      {kLogOff, "Failure", "Authentication Failed", BoxOf(u"Could not Log off.", u"Failed ", BoxIcon::kInformation)},
      {kLockScreen, "Success", "", nothing},
      {kLockScreen, "Failure", "LockScreen Failed", {.outcome = PowerOutcome::kLocalLock}},
      {kLockScreen, "Failure", "Printing", nothing},
      {kLockScreen, "Failure", "Query Message Mismatch",
       BoxOf(u"Could not Lock the Screen.", u"Failed ", BoxIcon::kInformation)},
  };
  for (const ReplyCase& c : cases) {
    const PowerReplyDecision got =
        DecidePowerReply(c.button, platform::Utf8ToUtf16(c.status), platform::Utf8ToUtf16(c.reason));
    // The rows share this one line, so the message carries the input and the decision reached to
    // tell which row failed. As an EXPECT it lets the remaining rows run.
    EXPECT_EQ(got, c.expected) << c.button << " " << c.status << " '" << c.reason << "' -> "
                               << static_cast<int>(got.outcome) << " " << platform::Utf16ToUtf8(got.text);
  }
  // With this id a failure and a non-empty reason give the default decision, although the same
  // pair would give kForce for kStandby. An id without a rule of its own must not open a question.
  EXPECT_EQ(DecidePowerReply(8007, u"Failure", u"x"), nothing);
}

// Prefix and question come from the button's own texts. The two expected strings differ in more
// than the action: standby writes "System:" and log off writes "system" without a colon, so a
// shared prefix would fail here.
TEST(PowerReply, the_force_question_names_the_activities_between_prefix_and_question) {
  EXPECT_EQ(ForceQuestionText(*PowerButtonOf(kStandby), u"vlc.exe is playing"),
            u"Following activity/activities is/are in progress on this System:\n\nvlc.exe is playing"
            u"\n\nAre you sure you want to force the System to Standby now?");
  EXPECT_EQ(ForceQuestionText(*PowerButtonOf(kLogOff), u"Printing"),
            u"Following activity/activities is/are in progress on this system\n\nPrinting"
            u"\n\nAre you sure you want to force the user to Log off now?");
}

// ---------------------------------------------------------------------------
// The commands against a scripted agent

// Answers each box through `answer` (Yes when unset) and records it.
class AnsweringPrompter final : public Prompter {
 public:
  // The box is recorded before the answer is worked out, so `boxes` already holds it while
  // `answer` runs.
  int Message(const MessageBox& box) override {
    boxes.push_back(box);
    return answer ? answer(box) : kIdYes;
  }
  std::optional<std::u16string> OpenFile(const OpenFileDialog&) override { return std::nullopt; }
  void ShowHelp(const std::filesystem::path&, std::u16string_view) override {}
  // Captions keep their trailing blanks, so "Failed " and "Failed" count as different captions in
  // the expectations.
  std::vector<std::string> Captions() const {
    std::vector<std::string> captions;
    for (const MessageBox& box : boxes) captions.push_back(platform::Utf16ToUtf8(box.caption));
    return captions;
  }
  std::vector<MessageBox> boxes;
  // Runs while the box counts as open. Tests use it to do things in the middle of a question, such
  // as advancing the clock or triggering a menu action, before returning the user's choice.
  std::function<int(const MessageBox&)> answer;
};

// Records the whole text of every request on its way to the agent.
class RecordingLink final : public ExchangeLink {
 public:
  explicit RecordingLink(ExchangeLink& inner) : inner_(inner) {}
  // The request is noted before it is passed on, so it is listed even when the exchange then
  // fails. The lock covers the list alone and is gone before the inner call, so a slow exchange on
  // one thread does not keep another from recording.
  ExchangeResult Exchange(const AgentChannel& channel, std::u16string_view request, int wakeFd) override {
    {
      std::lock_guard lock(mutex_);
      requests.push_back(platform::Utf16ToUtf8(request));
    }
    return inner_.Exchange(channel, request, wakeFd);
  }
  // Tests read this without the mutex. That holds because the tests that look at it start no
  // workers and read it after the command has returned.
  std::vector<std::string> requests;

 private:
  ExchangeLink& inner_;
  std::mutex mutex_;
};

// A request travels from MainCommands or the shell to the gate, then the recorder, then the
// scripted agent. The recorder sits behind the gate, so a request held back there is not recorded
// yet. The members are built in the order declared and destroyed in reverse: the agent, recorder,
// gate and prompter must come before the shell that points to them, and `commands` after it.
struct Commands {
  explicit Commands(platform::Clock* clock = nullptr)
      : gate(recorder, clock), shell({.link = &gate, .clock = clock, .prompter = &prompter}) {
    // The scheme selector is replaced by counters and a list of names, so tests can check that it
    // was reset, locked or moved without building the real control.
    shell.main.resetSchemeSelector = [this] { ++resets; };
    shell.main.lockSchemeSelector = [this] { ++locks; };
    shell.fill.selectActiveScheme = [this](std::u16string_view name) { selected.emplace_back(name); };
    commands = std::make_unique<MainCommands>(CommandsContext{
        .shell = &shell,
        .gate = &gate,
        .prompter = &prompter,
        .clock = clock,
        .confirm = [this](const PowerButton& button, std::u16string_view text) {
          // Stands in for the modal dialog with the monitor check box. Questions asked this way
          // land in `dialogs` and not in the prompter's boxes, so they are missing from
          // Captions().
          dialogs.emplace_back(button.caption, text);
          return dialogAnswer;
        }});
    // Every test starts resumed, connected and with the main window visible and in front. Tests of
    // another state change it before they run the command.
    shell.SetTrayResumed();
    shell.windows().Main()->show();
    shell.connection().mainWindowActive = true;
    shell.connection().connected = true;
  }
  // Workers may be inside an exchange, so they are stopped while the gate, recorder and agent
  // still exist. This also runs when a test started no workers or has already stopped them itself.
  ~Commands() { shell.StopWorkers(); }

  // Declared as the first member so that the Qt application exists before the shell creates its
  // widgets; Qt does not allow a widget without one.
  struct AppFirst {
    AppFirst() { testing::App(); }
  } appFirst;
  ScriptedAgent agent;
  RecordingLink recorder{agent};
  ExchangeGate gate;
  AnsweringPrompter prompter;
  ConsoleShell shell;
  std::unique_ptr<MainCommands> commands;
  // Unless a test changes it, the dialog is answered with "Yes" and the monitor choice on. The
  // local lock test relies on this for its first lock.
  CheckedAnswer dialogAnswer{.answer = kIdYes, .monitorOff = true};
  std::vector<std::pair<std::u16string, std::u16string>> dialogs;
  std::vector<std::u16string> selected;
  int resets = 0;
  int locks = 0;
};

struct RoundTripCase {
  int button;
  int firstAnswer;  // the question's (or the dialog's) answer
  std::optional<std::u16string> reply;  // none: the exchange fails
  // Given to any box other than the button's first question. It matters for the force question; a
  // plain notice gets it too.
  int forceAnswer;
  // The operations that reach the agent, in order. "success" and "failure" are requests as well:
  // they carry the user's answer to the force question back to the agent.
  std::vector<std::string> asked;
  std::vector<std::string> captions;
};

TEST(QuickPower, questions_replies_and_the_round_trip_against_the_agent) {
  // Traced for standby with "vlc.exe is playing": Yes to "Standby now" sends "standby", the reason
  // leads to "Force Standby", and Yes there sends "success", while No would send "failure".
  // kLogOff and kLockScreen ask through the dialog, so their first question is not among the
  // captions. A first answer of No sends nothing at all.
  const std::vector<RoundTripCase> cases = {
      {kStandby, kIdNo, StatusReply("Success", ""), kIdYes, {}, {"Standby now"}},
      {kStandby, kIdYes, StatusReply("Success", ""), kIdYes, {"standby"}, {"Standby now"}},
      {kStandby, kIdYes, StatusReply("Failure", "vlc.exe is playing"), kIdYes, {"standby", "success"},
       {"Standby now", "Force Standby"}},
      {kHibernate, kIdYes, StatusReply("Failure", "Copying files"), kIdNo, {"hibernate", "failure"},
       {"Hibernate now", "Force Hibernate"}},
      {kHibernate, kIdYes, StatusReply("Failure", "No Disk Space"), kIdYes, {"hibernate"}, {"Hibernate now", "Failed"}},
      {kShutdown, kIdYes, StatusReply("Failure", ""), kIdYes, {"shutdown"}, {"Shutdown now"}},
      {kShutdown, kIdYes, std::nullopt, kIdYes, {"shutdown"}, {"Shutdown now", "Closed Connection"}},
      {kRestart, kIdYes, StatusReply("Failure", "Authentication Failed"), kIdYes, {"Restart"},
       {"Restart now", "Failed "}},
      {kRestart, kIdYes, StatusReply("Failure", "Burning"), kIdNo, {"Restart", "failure"},
       {"Restart now", "Force Restart"}},
      {kLogOff, kIdNo, StatusReply("Success", ""), kIdYes, {}, {}},
      {kLogOff, kIdYes, StatusReply("Failure", "Printing"), kIdYes, {"logoff", "success"}, {"Force Log off"}},
      {kLogOff, kIdYes, StatusReply("Failure", "No Active User"), kIdYes, {"logoff"}, {"Nobody Active "}},
      {kLockScreen, kIdYes, StatusReply("Success", ""), kIdYes, {"LockScreen"}, {}},
      {kLockScreen, kIdYes, StatusReply("Failure", "Query Message Mismatch"), kIdYes, {"LockScreen"}, {"Failed "}},
  };
  for (const RoundTripCase& c : cases) {
    // A new set for each row, so that queued replies, recorded boxes and the reset count do not
    // carry over from the row before.
    Commands t;
    const PowerButton& button = *PowerButtonOf(c.button);
    // Queued also for the rows that answer No at first; there it stays unused, and the empty
    // `asked` list proves that nothing was sent.
    t.agent.Queue(platform::Utf16ToUtf8(button.operation), c.reply);
    // Both answers to the force question are accepted, so the round trip ends there and no further
    // box can blur the captions.
    t.agent.Always("success", StatusReply("Success", ""));
    t.agent.Always("failure", StatusReply("Success", ""));
    // The first answer is given both here and in the prompter below, because the button decides
    // which of the two ways the question is asked.
    t.dialogAnswer.answer = c.firstAnswer;
    // Only the force question holds the other exchanges back.
    std::vector<std::string> heldAt;
    t.prompter.answer = [&](const MessageBox& box) {
      // Samples the gate at the moment a box is open; afterwards it is released again and the
      // state would be lost.
      if (t.gate.held()) heldAt.push_back(platform::Utf16ToUtf8(box.caption));
      return box.caption == button.caption ? c.firstAnswer : c.forceAnswer;
    };
    t.commands->QuickPower(c.button);
    // rfind with position 0 matches at the start only, so this is a test for the prefix "Force ".
    for (const std::string& caption : heldAt) EXPECT_EQ(caption.rfind("Force ", 0), 0u) << caption;
    // Whether the force question was asked is derived from the expected requests: either answer to
    // it appears there. Exactly one box must then have been open under a held gate, and none
    // otherwise.
    const bool forced = std::find(c.asked.begin(), c.asked.end(), "success") != c.asked.end() ||
                        std::find(c.asked.begin(), c.asked.end(), "failure") != c.asked.end();
    EXPECT_EQ(heldAt.size(), forced ? 1u : 0u) << c.button;
    EXPECT_EQ(t.agent.Asked(), c.asked) << c.button;
    EXPECT_EQ(t.prompter.Captions(), c.captions) << c.button;
    EXPECT_EQ(t.dialogs.size(), button.dialog ? 1u : 0u) << c.button;
    // Holds for the rows answered with No as well, where no request was sent.
    EXPECT_EQ(t.resets, 1) << "the selector rests after every quick action " << c.button;
    // A gate left held would keep back later exchanges, so it must be free after each outcome, a
    // failed exchange included.
    EXPECT_FALSE(t.gate.held()) << c.button;
  }
}

TEST(QuickPower, a_closed_connection_shows_the_buttons_own_message) {
  Commands t;
  t.prompter.answer = [](const MessageBox&) { return kIdYes; };
  // No reply is scripted for the restart, so the exchange fails. Box 0 is the question "Restart
  // now" and box 1 is the notice checked below.
  t.commands->QuickPower(kRestart);
  ASSERT_EQ(t.prompter.boxes.size(), 2u);
  EXPECT_EQ(t.prompter.boxes[1].text,
            u"Connection Closed!\nPlease check if Zelvane service is running.\n\nHint :To check for services (in "
            u"Windows) go to Start->Run.. type 'services.msc' press Enter.");
  EXPECT_EQ(t.prompter.boxes[1].icon, BoxIcon::kInformation);
}

TEST(QuickPower, the_monitor_choice_of_the_dialog_goes_with_the_request) {
  for (const bool monitorOff : {true, false}) {
    Commands t;
    t.agent.Always("LockScreen", StatusReply("Success", ""));
    t.dialogAnswer = {.answer = kIdYes, .monitorOff = monitorOff};
    t.commands->QuickPower(kLockScreen);
    // Needed before indexing, and it shows that a successful lock takes a single request.
    ASSERT_EQ(t.recorder.requests.size(), 1u);
    EXPECT_NE(t.recorder.requests[0].find(monitorOff ? "<monitoroff>Yes</monitoroff>" : "<monitoroff>No</monitoroff>"),
              std::string::npos)
        << t.recorder.requests[0];
    ASSERT_EQ(t.dialogs.size(), 1u);
    EXPECT_EQ(t.dialogs[0].first, u"LockScreen now");
    EXPECT_EQ(t.dialogs[0].second,
              u"Are you sure you want this system's screen to be locked now?\nPress 'Yes' to continue..");
  }
}

TEST(QuickPower, refused_standby_and_hibernate_clear_what_the_battery_table_offers) {
  Commands t;
  // Both flags start as true, so the checks can tell that each refusal clears its own flag and
  // leaves the other alone.
  t.shell.tables().battery.standbyAvailable = true;
  t.shell.tables().battery.hibernateAvailable = true;
  t.agent.Queue("standby", StatusReply("Failure", "Standby Not Support"));
  t.commands->QuickPower(kStandby);
  EXPECT_EQ(t.shell.tables().battery.standbyAvailable, false);
  EXPECT_EQ(t.shell.tables().battery.hibernateAvailable, true);
  t.agent.Queue("hibernate", StatusReply("Failure", "Hibernation Not Support"));
  t.commands->QuickPower(kHibernate);
  EXPECT_EQ(t.shell.tables().battery.hibernateAvailable, false);
}

TEST(QuickPower, the_local_fall_backs_act_on_the_machine_folder_only) {
  testing_support::TestMachine machine;
  testing_support::FakeClock clock;
  Commands t(&clock);
  // This reason makes the console log the user off itself instead of asking the agent again. The
  // platform layer writes such actions to its journal, which is where the test looks for them.
  t.agent.Queue("logoff", StatusReply("Failure", "Log off Failed"));
  t.commands->QuickPower(kLogOff);
  const std::string user = platform::ProcessUserName();
  EXPECT_EQ(platform::ReadJournal(), (std::vector<std::string>{"session: logoff " + user + " forced"}));

  // Lock with "Turn OFF Monitor": the lock at once, the monitors 3 seconds later.
  t.agent.Queue("LockScreen", StatusReply("Failure", "LockScreen Failed"));
  // QuickPower blocks this thread during the pause between lock and monitor off, so the fake clock
  // has to be moved from a second one.
  std::thread advance([&] {
    // The clock may move only after QuickPower has begun to wait. Moved earlier, the time would
    // have passed before the pause started, and the wait would not end.
    ASSERT_TRUE(clock.WaitForBlocked(1));
    // One entry from the log off above and one from the lock: the monitor entry is not there yet.
    EXPECT_EQ(platform::ReadJournal().size(), 2u) << "locked before the pause";
    // The two steps add up to 3000 ms. If the pause were longer, QuickPower would stay blocked and
    // the test would not get to the join.
    clock.Advance(std::chrono::milliseconds(2999));
    clock.Advance(std::chrono::milliseconds(1));
  });
  t.commands->QuickPower(kLockScreen);
  advance.join();
  const std::vector<std::string> journal = platform::ReadJournal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[1], "session: lock workstation");
  EXPECT_EQ(journal[2], "display: broadcast monitor off (timeout 1000 ms)");

  // Without the monitor choice: only the lock.
  t.dialogAnswer.monitorOff = false;
  t.agent.Queue("LockScreen", StatusReply("Failure", "LockScreen Failed"));
  // No thread moves the clock this time, so the call returns only if it skips the pause
  // altogether. The journal grows from 3 entries to 4.
  t.commands->QuickPower(kLockScreen);
  EXPECT_EQ(platform::ReadJournal().size(), 4u);
  EXPECT_EQ(platform::ReadJournal().back(), "session: lock workstation");
}

// Here the gate is tried from two sides: the poll worker on its own thread, which has to block,
// and work handed over on the thread that has the question open, which has to be put off.
TEST(QuickPower, a_poll_that_falls_due_while_the_force_question_is_open_waits_for_the_answer) {
  testing_support::FakeClock clock;
  Commands t(&clock);
  // Gives the poll and the battery refresh something to receive. The reply queued for "standby"
  // below is used ahead of this general one.
  t.agent.AnswerEverything();
  t.agent.Queue("standby", StatusReply("Failure", "vlc.exe is playing"));
  t.agent.Always("failure", StatusReply("Success", ""));
  t.shell.StartWorkers();
  bool pollWaited = false;
  std::vector<std::string> askedDuringQuestion;
  t.prompter.answer = [&](const MessageBox& box) {
    if (box.caption != u"Force Standby") return kIdYes;
    // The poll falls due now; it reaches the gate and waits there.
    // The three workers wait on the clock (the poll for its interval).
    EXPECT_TRUE(clock.WaitForBlocked(3));
    clock.Advance(kPollInterval);
    // One waiting exchange means the poll has arrived at the gate and is stopped there. Without
    // this check the empty record below could simply mean that the poll was not due yet.
    pollWaited = Eventually([&] { return t.gate.waiting() == 1; });
    // A tray click's battery refresh waits as well.
    t.gate.RunWhenFree([&] {
      // The request is a local of the work itself because the work runs after this callback has
      // returned. What it takes by reference is `t`, which lives until the end of the test.
      std::u16string request;
      BuildOperationRequest(request, u"GetBatteryInfo");
      t.gate.Exchange(channels::SendGetBatteryInfo, request, -1);
    });
    // Copied while the question is still open and compared after QuickPower has returned, so later
    // requests cannot get into it.
    askedDuringQuestion = t.agent.Asked();
    return kIdNo;
  };
  t.commands->QuickPower(kStandby);
  EXPECT_TRUE(pollWaited);
  EXPECT_EQ(askedDuringQuestion, (std::vector<std::string>{"standby"}));
  // The poll goes on by itself on its worker thread once the gate is free, so its request may come
  // some time after QuickPower returns.
  ASSERT_TRUE(Eventually([&] { return t.agent.Count("PauseStatus") == 1; }));
  const std::vector<std::string> asked = t.agent.Asked();
  ASSERT_GE(asked.size(), 4u);
  // The answer is the first request after the refusal.
  EXPECT_EQ(asked[1], "failure");
  // Only the first two places are fixed. The poll and the postponed refresh run on different
  // threads and may follow in either order, so the rest is counted by name: everything after the
  // first two must be GetBatteryInfo or PauseStatus.
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 2),
            (std::vector<std::string>{"standby", "failure"}));
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "GetBatteryInfo") +
                std::count(asked.begin(), asked.end(), "PauseStatus"),
            static_cast<long>(asked.size()) - 2);
  t.shell.StopWorkers();
}

// No workers here: the clicks come from the same thread that has the question open, so they cannot
// block and must be kept for later.
TEST(QuickPower, tray_clicks_and_menu_commands_during_the_force_question_wait_for_its_answer) {
  Commands t;
  MainWindow view({.shell = &t.shell, .link = &t.gate, .prompter = &t.prompter, .gate = &t.gate});
  // Connects the window's buttons to the commands under test, so that the click below takes the
  // same way as a user's.
  view.commands.quickPower = [&](int id) { t.commands->QuickPower(id); };
  t.agent.AnswerEverything();
  t.agent.Queue("standby", StatusReply("Failure", "Backup running"));
  t.agent.Always("failure", StatusReply("Success", ""));
  std::vector<std::string> askedDuringQuestion;
  t.prompter.answer = [&](const MessageBox& box) {
    if (box.caption != u"Force Standby") return kIdYes;
    t.shell.actions().Trigger(action_ids::kTrayZelvane);  // a battery refresh
    t.shell.actions().Trigger(action_ids::kRefresh);
    askedDuringQuestion = t.agent.Asked();
    return kIdNo;
  };
  view.powerButton(kStandby)->click();
  EXPECT_EQ(askedDuringQuestion, (std::vector<std::string>{"standby"}));
  const std::vector<std::string> asked = t.agent.Asked();
  ASSERT_GE(asked.size(), 4u);
  // The postponed work runs in the order it was triggered: the tray's battery refresh, then
  // "&Refresh", whose first request is GetPowerSchemes. More requests of the refresh may follow,
  // so the comparison stops after four.
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 4),
            (std::vector<std::string>{"standby", "failure", "GetBatteryInfo", "GetPowerSchemes"}));
}

TEST(ExchangeGate, a_stop_ends_a_wait_at_the_gate) {
  ScriptedAgent agent;
  agent.Always("PauseStatus", testing::PauseReply("Resumed"));
  ExchangeGate gate(agent);
  platform::ManualResetEvent stop(platform::SystemClock());
  // Held by the test itself, without a question, so the worker's exchange has to wait until it is
  // either released or stopped.
  gate.Hold();
  ExchangeResult result;
  std::thread worker([&] {
    std::u16string request;
    BuildOperationRequest(request, u"PauseStatus");
    result = gate.Exchange(channels::SendPauseStatus, request, stop.PollFd());
  });
  // The stop must come after the worker has reached the gate; set earlier, it would not show that
  // a wait already begun can be ended.
  ASSERT_TRUE(Eventually([&] { return gate.waiting() == 1; }));
  stop.Set();
  worker.join();
  // Read after the join, as the worker writes it. The cancelled exchange must not have reached the
  // agent, even though a reply was ready for it.
  EXPECT_EQ(result.status, ExchangeStatus::kCancelled);
  EXPECT_TRUE(agent.Asked().empty());
  gate.Release();
}

// ---------------------------------------------------------------------------
// Pause and resume

struct PauseCase {
  // Without a value the exchange fails, as if the agent were not there.
  std::optional<std::u16string> reply;
  std::vector<std::string> captions;
  int trayIcon;
  bool resumed;
  bool mainVisible;
  bool checked;  // the duration item of the pause
};

TEST(Pause, each_reply_sets_tray_windows_and_the_duration_item) {
  // A refusal and a failed exchange both leave the console as it was, but only the refusal shows a
  // box. An unknown status still counts as paused for the tray and the duration item, yet the main
  // window stays open; hiding it takes a real "Success".
  const std::vector<PauseCase> cases = {
      {StatusReply("Success", ""), {}, kIconPaused, false, false, true},
      {StatusReply("Failure", "Query Message Mismatch"), {"Pause Failed"}, kIconResumed, true, true, false},
      {StatusReply("Odd", ""), {}, kIconPaused, false, true, true},
      {std::nullopt, {}, kIconResumed, true, true, false},
  };
  for (const PauseCase& c : cases) {
    Commands t;
    t.agent.Queue("Pause", c.reply);
    // The menu ids follow one another, one for each hour, so kPause1Hour + 2 is the item for 3
    // hours and must send a duration of 3.
    t.shell.actions().Trigger(action_ids::kPause1Hour + 2);
    EXPECT_EQ(t.prompter.Captions(), c.captions);
    EXPECT_EQ(t.shell.tray().iconId(), c.trayIcon);
    EXPECT_EQ(t.shell.connection().resumed.load(), c.resumed);
    EXPECT_EQ(t.shell.windows().Main()->isVisible(), c.mainVisible);
    // Goes through all the duration items, so an item left checked next to the chosen one, or
    // after a refusal, is noticed.
    for (int id = action_ids::kPause1Hour; id <= action_ids::kPause5Hours; ++id)
      EXPECT_EQ(t.shell.actions().IsChecked(id), c.checked && id == action_ids::kPause1Hour + 2) << id;
    ASSERT_EQ(t.recorder.requests.size(), 1u);
    EXPECT_NE(t.recorder.requests[0].find("<duration>3</duration>"), std::string::npos) << t.recorder.requests[0];
  }
}

TEST(Pause, a_successful_pause_with_another_window_in_front_hides_them_all) {
  Commands t;
  t.agent.Queue("Pause", StatusReply("Success", ""));
  // Says that the main window is not the one in front, which is the case that must hide the report
  // window along with it.
  t.shell.connection().mainWindowActive = false;
  QWidget* report = t.shell.windows().Widget(WindowId::kSavingsReport);
  report->show();
  t.commands->Pause(1);
  EXPECT_FALSE(report->isVisible());
  EXPECT_FALSE(t.shell.windows().Main()->isVisible());
}

TEST(Resume, success_resumes_and_a_refusal_shows_what_the_agent_says_now) {
  {
    Commands t;
    t.shell.SetTrayPaused();
    t.agent.Queue("Resume", StatusReply("Success", ""));
    // Hidden first, so that its being visible at the end is the work of Resume and not of the
    // fixture.
    t.shell.windows().Main()->hide();
    t.commands->Resume();
    EXPECT_TRUE(t.shell.connection().resumed);
    EXPECT_EQ(t.shell.tray().iconId(), kIconResumed);
    EXPECT_TRUE(t.prompter.boxes.empty());
    // After a success there is nothing to ask; the state query belongs to the refusal below.
    EXPECT_EQ(t.agent.Count("PauseStatus"), 0);
    EXPECT_TRUE(t.shell.windows().Main()->isVisible());
    EXPECT_EQ(t.resets, 1);
  }
  {
    Commands t;
    t.shell.SetTrayPaused();
    t.agent.Queue("Resume", StatusReply("Failure", "Query Message Mismatch"));
    // After a refusal the console does not guess: it asks for the current state and shows that.
    // "4" stands for the item of 4 hours, so kPause1Hour + 3 must be checked.
    t.agent.Queue("PauseStatus", testing::PauseReply("4"));
    t.shell.actions().Trigger(action_ids::kResume);
    EXPECT_EQ(t.prompter.Captions(), (std::vector<std::string>{"Resume Failed"}));
    EXPECT_EQ(t.agent.Asked(), (std::vector<std::string>{"Resume", "PauseStatus"}));
    EXPECT_EQ(t.shell.tray().iconId(), kIconPaused);
    EXPECT_FALSE(t.shell.connection().resumed);
    EXPECT_TRUE(t.shell.actions().IsChecked(action_ids::kPause1Hour + 3));
  }
  {
    // No agent at all: the tray stays switched, nothing is shown.
    Commands t;
    t.shell.SetTrayPaused();
    t.commands->Resume();
    EXPECT_TRUE(t.prompter.boxes.empty());
    EXPECT_EQ(t.shell.tray().iconId(), kIconResumed);
    EXPECT_TRUE(t.shell.windows().Main()->isVisible());
  }
}

// ---------------------------------------------------------------------------
// "Set" and "&Refresh"

TEST(SetScheme, the_same_name_sends_nothing_a_refusal_reselects_and_success_reloads) {
  {
    Commands t;
    // The names differ in case only and count as the same scheme. Nothing is sent, but the
    // selector is still locked again.
    t.commands->SetScheme(u"balanced", u"Balanced");
    EXPECT_TRUE(t.agent.Asked().empty());
    EXPECT_EQ(t.locks, 1);
    EXPECT_TRUE(t.prompter.boxes.empty());
  }
  {
    Commands t;
    t.agent.Queue("ApplyPowerScheme", StatusReply("Failure", "x"));
    t.commands->SetScheme(u"Minimum", u"Balanced");
    EXPECT_EQ(t.prompter.Captions(), (std::vector<std::string>{"Set Scheme Failed"}));
    // The selector goes back to the scheme that was active before, and no settings are loaded,
    // since nothing has changed.
    EXPECT_EQ(t.selected, (std::vector<std::u16string>{u"Balanced"}));
    EXPECT_EQ(t.agent.Asked(), (std::vector<std::string>{"ApplyPowerScheme"}));
  }
  {
    Commands t;
    t.agent.Queue("ApplyPowerScheme", StatusReply("Success", ""));
    // A success is followed by a fresh read of the settings, which then fill the scheme window.
    t.agent.Queue("GetCurrentpowersettings", testing::DetailsReply("<PowerScheme>Minimum</PowerScheme>"));
    bool windowFilled = false;
    t.shell.fill.schemeWindow = [&](const CurrentPowerSettings&) { windowFilled = true; };
    t.commands->SetScheme(u"Minimum", u"Balanced");
    EXPECT_TRUE(t.prompter.boxes.empty());
    EXPECT_TRUE(windowFilled);
    EXPECT_EQ(t.selected, (std::vector<std::u16string>{u"Minimum"}));
    EXPECT_NE(t.recorder.requests[0].find("<scheme>Minimum</scheme>"), std::string::npos);
  }
  {
    Commands t;
    // Nothing is scripted, so the exchange fails. This differs from a refusal: another caption, a
    // box without an owner, and the selector is reset instead of moved back to the old name.
    t.commands->SetScheme(u"Minimum", u"Balanced");
    ASSERT_EQ(t.prompter.boxes.size(), 1u);
    EXPECT_EQ(t.prompter.boxes[0].caption, u"Connection Issue");
    EXPECT_EQ(t.prompter.boxes[0].owner, nullptr);
    EXPECT_EQ(t.prompter.boxes[0].text, kSetNotRespondingText);
    EXPECT_TRUE(t.shell.connection().connected) << "no disconnected state";
    EXPECT_EQ(t.resets, 1);
  }
}

TEST(Refresh, asks_everything_in_order_and_applies_the_pause_state) {
  Commands t;
  t.agent.AnswerEverything();
  // Replaces the general reply for this operation. "2" means a pause of 2 hours, so the item
  // kPause1Hour + 1 must be checked at the end.
  t.agent.Always("PauseStatus", testing::PauseReply("2"));
  t.shell.actions().Trigger(action_ids::kRefresh);
  // The whole list is compared, so an extra, missing or moved request fails the test.
  EXPECT_EQ(t.agent.Asked(), (std::vector<std::string>{"GetPowerSchemes", "GetPolicies", "GetCurrentpowersettings",
                                                       "GetBatteryInfo", "PauseStatus"}));
  EXPECT_EQ(t.shell.tables().schemes.names.size(), 2u);
  EXPECT_EQ(t.selected, (std::vector<std::u16string>{u"Balanced"}));
  EXPECT_EQ(t.shell.tray().iconId(), kIconPaused);
  EXPECT_TRUE(t.shell.actions().IsChecked(action_ids::kPause1Hour + 1));
  EXPECT_EQ(t.locks, 1);
  EXPECT_TRUE(t.prompter.boxes.empty());
}

TEST(Refresh, without_the_schemes_it_asks_no_policies_nor_settings) {
  Commands t;
  t.agent.AnswerEverything();
  // Takes back one of the general replies, so that this exchange alone fails while the others
  // would still be answered.
  t.agent.Forget("GetPowerSchemes");
  t.commands->Refresh();
  EXPECT_EQ(t.prompter.Captions(), (std::vector<std::string>{"Failed to communicate with Zelvane Agent"}));
  // Policies and settings are skipped once the schemes are missing, but the battery and the pause
  // state are asked all the same. The single caption above shows that one failure gives one box.
  EXPECT_EQ(t.agent.Asked(), (std::vector<std::string>{"GetPowerSchemes", "GetBatteryInfo", "PauseStatus"}));
  EXPECT_EQ(t.locks, 1);
}

}  // namespace
}  // namespace zlv::console

namespace zlv::console {
namespace {

// Runs `act` on the confirmation dialog once it is open.
void WhenDialogOpens(std::function<void(QDialog&)> act) {
  // Has to be called before the dialog is run. The timer fires in the dialog's own event loop,
  // when the dialog is already the active modal widget. `act` is copied, since this function has
  // returned by then; what `act` refers to must outlive the dialog.
  QTimer::singleShot(0, [act] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    act(*dialog);
  });
}

// The text must match exactly, including the '&' of the shortcut. Without a match the result is
// null, and the callers here use it unchecked.
QPushButton* ButtonOf(QDialog& dialog, const QString& text) {
  for (QPushButton* button : dialog.findChildren<QPushButton*>())
    if (button->text() == text) return button;
  return nullptr;
}

TEST(ConfirmDialog, opens_with_turn_off_monitor_checked_and_gives_its_state_at_yes) {
  testing::App();
  const PowerButton& lock = *PowerButtonOf(kLockScreen);
  bool startedChecked = false;
  WhenDialogOpens([&](QDialog& dialog) {
    auto* check = dialog.findChild<QCheckBox*>();
    ASSERT_NE(check, nullptr);
    startedChecked = check->isChecked();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("LockScreen now"));
    check->setChecked(false);
    // The click is what ends RunConfirmDialog; without it the test would stay in the dialog.
    ButtonOf(dialog, QStringLiteral("&Yes"))->click();
  });
  const CheckedAnswer first = RunConfirmDialog(nullptr, lock, lock.question);
  EXPECT_TRUE(startedChecked);
  EXPECT_EQ(first.answer, kIdYes);
  EXPECT_FALSE(first.monitorOff);

  // Unchecked the last time, checked again now; "No" keeps no choice.
  startedChecked = false;
  // The flag was reset just before, so a true value now comes from this second dialog. The box is
  // left checked on purpose to show that "No" still gives monitorOff as false.
  WhenDialogOpens([&](QDialog& dialog) {
    startedChecked = dialog.findChild<QCheckBox*>()->isChecked();
    ButtonOf(dialog, QStringLiteral("&No"))->click();
  });
  const CheckedAnswer second = RunConfirmDialog(nullptr, lock, lock.question);
  EXPECT_TRUE(startedChecked);
  EXPECT_EQ(second.answer, kIdNo);
  EXPECT_FALSE(second.monitorOff);

  // "Yes" with the box untouched gives true, so the false after "Yes" in the first run came from
  // unchecking it.
  WhenDialogOpens([&](QDialog& dialog) { ButtonOf(dialog, QStringLiteral("&Yes"))->click(); });
  EXPECT_TRUE(RunConfirmDialog(nullptr, lock, lock.question).monitorOff);
}

}  // namespace
}  // namespace zlv::console
