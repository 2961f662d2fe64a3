// The update check and its window, and the About box.

#include "console/windows/update_window.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include "console/windows/about_box.h"
#include "shell_fixture.h"
#include "support/deadline.h"
#include "support/fake_clock.h"

namespace zlv::console {
namespace {

using testing::ScriptedAgent;

// Both texts are pasted into the XML as they are, so a case must not pass characters such as `<`
// or `&` without escaping them itself.
std::u16string UpdateReply(const std::string& status, const std::string& message) {
  return platform::Utf8ToUtf16("<?xml version='1.0'?><zlvp version=\"1.0\"><response><MessageId>m</MessageId><status>" +
                               status + "</status><message>" + message + "</message></response></zlvp>");
}

// The three inputs of DecideUpdateOutcome and what it must make of them. With `exchanged` false
// there was no reply, so status and message are empty in that case. The last member of the outcome
// is true only in the cases where a download succeeded and the console has to close.
struct OutcomeCase {
  bool exchanged;
  std::u16string status;
  std::u16string message;
  UpdateOutcome expected;
};

TEST(UpdateOutcome, every_reply_ends_the_check_with_two_lines_and_one_button) {
  // The cases fix how the reply is matched. The status ignores case ("SUCCESS"), and a success
  // drops the agent's message ("anything"). An "already using the latest version" message, in
  // whatever case, becomes the first line alone. Other failure texts move to the second line under
  // a heading chosen by the text, and an unknown or empty text gets the plain "Could not update."
  const std::vector<OutcomeCase> cases = {
      {false, u"", u"",
       {u"Could not update, service not responding.", u"Please check if service is running and try again.", false}},
      {true, u"Success", u"",
       {u"New updates were successfully downloaded.", u"Zelvane needs to be closed for applying new updates.", true}},
      {true, u"SUCCESS", u"anything",
       {u"New updates were successfully downloaded.", u"Zelvane needs to be closed for applying new updates.", true}},
      {true, u"Failure", u"you are ALREADY using the latest version of Zelvane.",
       {u"you are ALREADY using the latest version of Zelvane.", u"", false}},
      {true, u"Failure", u"Please check your network connection and try again.",
       {u"Could not update, connection closed.", u"Please check your network connection and try again.", false}},
      {true, u"Failure", u"Zelvane update failed, please try after some time.",
       {u"Could not update, connection failed.", u"Zelvane update failed, please try after some time.", false}},
      {true, u"Failure", u"Signature of the package is not valid",
       {u"Could not update.", u"Signature of the package is not valid", false}},
      {true, u"", u"", {u"Could not update.", u"", false}},
  };
  for (const OutcomeCase& c : cases)
    EXPECT_EQ(DecideUpdateOutcome(c.exchanged, c.status, c.message), c.expected)
        << platform::Utf16ToUtf8(c.status) << " " << platform::Utf16ToUtf8(c.message);
}

TEST(UpdateOutcome, the_bar_steps_by_ten_every_quarter_second_and_starts_again_after_190) {
  // The position is the number of whole quarter seconds, modulo 20, times ten. 4999 ms holds 19
  // whole steps and gives 190; 5000 ms holds 20, which wraps to 0; 5250 ms is one step into the
  // second round and gives 10.
  const std::pair<int, int> cases[] = {{0, 0},      {249, 0},    {250, 10},  {1000, 40},
                                       {4750, 190}, {4999, 190}, {5000, 0},  {5250, 10}};
  for (const auto& [ms, position] : cases)
    EXPECT_EQ(ProgressPosition(std::chrono::milliseconds(ms)), position) << ms;
}

// The shell and the update window on one fake clock and one scripted agent. The workers are not
// started here, so a test plays the worker itself: StartCheck or the menu action opens the window,
// RunCheck does the exchange, and RunPosted delivers the outcome. The main window begins shown and
// marked active so that a test can see both change.
struct UpdateFixture {
  UpdateFixture()
      : shell({.link = &agent, .clock = &clock, .prompter = &prompter}),
        window({.shell = &shell, .link = &agent, .prompter = &prompter, .clock = &clock,
                .timedBox = [this](const MessageBox& box, std::chrono::milliseconds time) {
                  // Notes the box and answers at once instead of waiting. `timedBoxes` and
                  // `timedAnswer` are declared after `window`, so this may run only once the whole
                  // fixture has been constructed.
                  timedBoxes.emplace_back(box.caption, time);
                  return timedAnswer;
                }}) {
    window.endConsole = [this] { ++ended; };
    shell.windows().Main()->show();
    shell.connection().mainWindowActive = true;
  }
  // Members are initialised in the order of their declaration. This one has to stay above the
  // shell and the window, because Qt widgets cannot be created before the application object
  // exists.
  struct AppFirst {
    AppFirst() { testing::App(); }
  } appFirst;
  testing_support::FakeClock clock;
  ScriptedAgent agent;
  testing::RecordingPrompter prompter;
  ConsoleShell shell;
  UpdateWindow window;
  std::vector<std::pair<std::u16string, std::chrono::milliseconds>> timedBoxes;
  int timedAnswer = kIdOk;
  int ended = 0;
  QWidget* updateWindow() { return shell.windows().Widget(WindowId::kUpdate); }
};

TEST(UpdateWindow, a_check_shows_the_window_animates_and_ends_with_the_outcome) {
  UpdateFixture t;
  t.agent.Queue("CheckForUpdates", UpdateReply("Failure", "Please check your network connection and try again."));
  // Starting by the menu action instead of StartCheck also covers the connection between the
  // action and the window.
  t.shell.actions().Trigger(action_ids::kUpdate);
  EXPECT_TRUE(t.updateWindow()->isVisible());
  EXPECT_FALSE(t.shell.windows().Main()->isEnabled());
  EXPECT_FALSE(t.shell.connection().mainWindowActive);
  EXPECT_EQ(t.window.firstLine()->text(), QStringLiteral(" Please wait, Zelvane is checking for updates..."));
  EXPECT_FALSE(t.window.okButton()->isVisible());
  EXPECT_FALSE(t.window.closeNowButton()->isVisible());
  EXPECT_TRUE(t.window.progress()->isVisible());
  EXPECT_TRUE(t.window.running());

  // The animation follows the clock while the check runs.
  t.clock.Advance(std::chrono::milliseconds(1250));
  t.shell.animationStep();
  // 1250 ms are five whole quarter seconds, so the bar stands at 5 times 10.
  EXPECT_EQ(t.window.progress()->value(), 50);

  // The worker's body: the agent's answer, posted to the window.
  t.window.RunCheck(-1);
  // RunCheck only posts the outcome. The window's widgets change when the posted event runs on
  // this thread, so the checks below would still see the running state without this call.
  testing::RunPosted();
  EXPECT_FALSE(t.window.running());
  EXPECT_EQ(t.window.firstLine()->text(), QStringLiteral("Could not update, connection closed."));
  EXPECT_EQ(t.window.secondLine()->text(), QStringLiteral("Please check your network connection and try again."));
  EXPECT_TRUE(t.window.okButton()->isVisible());
  EXPECT_FALSE(t.window.closeNowButton()->isVisible());
  EXPECT_FALSE(t.window.progress()->isVisible());
  // The end of the check fills the bar instead of leaving it at the 50 of the last animation step.
  EXPECT_EQ(t.window.progress()->value(), kProgressFull);

  // The frame's close box does nothing.
  t.updateWindow()->close();
  EXPECT_TRUE(t.updateWindow()->isVisible());

  // The OK button has to undo what opening did: hide the window, enable the main window and mark
  // it active. It also empties the text, so the next check does not open with the old result.
  t.window.okButton()->click();
  EXPECT_FALSE(t.updateWindow()->isVisible());
  EXPECT_TRUE(t.shell.windows().Main()->isEnabled());
  EXPECT_TRUE(t.shell.connection().mainWindowActive);
  EXPECT_TRUE(t.window.firstLine()->text().isEmpty());
  EXPECT_EQ(t.ended, 0);
}

TEST(UpdateWindow, an_agent_that_does_not_answer_ends_the_check_too) {
  UpdateFixture t;
  // Nothing is queued for the agent, so the exchange fails and the outcome is the one for a
  // missing reply.
  t.window.StartCheck();
  t.window.RunCheck(-1);
  testing::RunPosted();
  EXPECT_EQ(t.window.firstLine()->text(), QStringLiteral("Could not update, service not responding."));
  EXPECT_TRUE(t.window.okButton()->isVisible());
}

TEST(UpdateWindow, after_a_download_the_console_closes_whether_or_not_the_user_answers) {
  // A time-out counts as consent, not as a refusal. Each pass makes a fresh fixture, so `ended`
  // must reach 1 for either answer on its own.
  for (const int answer : {kIdOk, kIdTimedOut}) {
    UpdateFixture t;
    t.timedAnswer = answer;
    t.agent.Queue("CheckForUpdates", UpdateReply("Success", ""));
    t.window.StartCheck();
    t.window.RunCheck(-1);
    testing::RunPosted();
    ASSERT_TRUE(t.window.closeNowButton()->isVisible());
    EXPECT_FALSE(t.window.okButton()->isVisible());
    t.window.closeNowButton()->click();
    // Fatal, because the next lines index the first entry.
    ASSERT_EQ(t.timedBoxes.size(), 1u);
    EXPECT_EQ(t.timedBoxes[0].first, u"Close Zelvane Console");
    EXPECT_EQ(t.timedBoxes[0].second, std::chrono::milliseconds(5000));
    EXPECT_EQ(t.ended, 1) << answer;
    EXPECT_FALSE(t.updateWindow()->isVisible());
  }
}

TEST(UpdateWindow, the_worker_runs_the_check_it_was_told_to) {
  UpdateFixture t;
  // With Always, a check that ran twice by mistake would also get its reply. The count at the end
  // is what shows that the worker asked just once.
  t.agent.Always("CheckForUpdates", UpdateReply("Failure", "You are already using the latest version of Zelvane."));
  t.shell.StartWorkers();
  t.window.StartCheck();
  // The worker posts its outcome to this thread, so the condition has to run the posted events
  // itself. Merely waiting would never see `running` become false.
  EXPECT_TRUE(testing_support::Eventually([&] {
    testing::RunPosted();
    return !t.window.running();
  }));
  EXPECT_EQ(t.window.firstLine()->text(), QStringLiteral("You are already using the latest version of Zelvane."));
  EXPECT_TRUE(t.window.secondLine()->text().isEmpty());
  EXPECT_EQ(t.agent.Count("CheckForUpdates"), 1);
  // The window is declared after the shell and is therefore destroyed first. Stopping the workers
  // here keeps them from using it during the teardown.
  t.shell.StopWorkers();
}

TEST(AboutBox, opens_with_the_version_and_the_last_file_list_each_time) {
  testing::App();
  ScriptedAgent agent;
  testing::RecordingPrompter prompter;
  ConsoleShell shell({.link = &agent, .prompter = &prompter});
  int resets = 0;
  shell.main.resetSchemeSelector = [&] { ++resets; };
  std::vector<QStringList> shown;
  bool aboutGrayedWhileOpen = false;
  // The callback sees each box while it is open, so the lines are copied out here and compared
  // after both openings.
  AttachAboutBox(shell, [&](AboutBox& box) {
    aboutGrayedWhileOpen = !shell.actions().IsEnabled(action_ids::kTrayAbout);
    EXPECT_EQ(box.version()->text(), QStringLiteral("Zelvane - Standard Edition  [ Version : 1.06.006.000 ]"));
    QStringList lines;
    for (int row = 0; row < box.files()->count(); ++row) lines << box.files()->item(row)->text();
    shown.push_back(lines);
  });
  shell.tables().patches.entries = {u"LastUpdate : 2026-03-01", u"ZelvaneAgentSe.exe 1.06.006.000"};
  shell.actions().Trigger(action_ids::kTrayAbout);
  // The list changes between the openings, so a box that kept its first contents would fail. The
  // two openings also use different actions, which must lead to the same box.
  shell.tables().patches.entries = {u"LastUpdate : 2026-03-02"};
  shell.actions().Trigger(action_ids::kAbout);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], (QStringList{QStringLiteral("LastUpdate : 2026-03-01"),
                                   QStringLiteral("ZelvaneAgentSe.exe 1.06.006.000")}));
  EXPECT_EQ(shown[1], (QStringList{QStringLiteral("LastUpdate : 2026-03-02")}));
  EXPECT_TRUE(aboutGrayedWhileOpen);
  EXPECT_TRUE(shell.actions().IsEnabled(action_ids::kTrayAbout));
  EXPECT_TRUE(shell.connection().mainWindowActive);
  // One reset for each opening.
  EXPECT_EQ(resets, 2);
}

}  // namespace
}  // namespace zlv::console
