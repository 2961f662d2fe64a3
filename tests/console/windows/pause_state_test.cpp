// The pause state: what a pause-status text means, and what applying it does
// to the tray icon, its tip, the pause items and the console's windows.

#include "console/windows/pause_state.h"

#include <gtest/gtest.h>

#include "console/windows/console_shell.h"
#include "shell_fixture.h"

namespace zlv::console {
namespace {

using namespace action_ids;
using Kind = PauseStatusDecision::Kind;

// The whole text has to match. Spaces are not trimmed, and "13" is not read as 1 hour because it
// starts with a valid digit.
TEST(DecidePauseStatus, reads_resumed_in_any_case_and_the_hours_one_to_five) {
  struct Case {
    std::u16string text;
    PauseStatusDecision expected;
  };
  // Empty braces stand for a default decision, expected for every text that is neither the resumed
  // word nor a single digit from 1 to 5.
  const Case cases[] = {
      {u"Resumed", {Kind::kResumed, 0}}, {u"resumed", {Kind::kResumed, 0}}, {u"RESUMED", {Kind::kResumed, 0}},
      {u"1", {Kind::kPaused, 1}},        {u"3", {Kind::kPaused, 3}},        {u"5", {Kind::kPaused, 5}},
      {u"", {}},                         {u"0", {}},                        {u"6", {}},
      {u" 3", {}},                       {u"3 ", {}},                       {u"13", {}},
      {u"Resumed ", {}},                 {u"Paused", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecidePauseStatus(c.text), c.expected) << platform::Utf16ToUtf8(c.text);
}

class ApplyPauseStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::App();
    shell_ = std::make_unique<ConsoleShell>(ShellContext{.link = &agent_, .prompter = &prompter_});
    // Takes the place of the main window's hook and keeps the state of the change button alone.
    // The controls arrive as a bit mask, so one call may cover others as well.
    shell_->main.enableControls = [this](unsigned controls, bool enabled) {
      if (controls & kChangeButton) changeEnabled_ = enabled;
    };
    shell_->AddTrayIcon();
  }
  // Puts the text into the table slot that ApplyPauseStatus reads, so no exchange with an agent is
  // needed.
  void Apply(std::u16string_view text) {
    shell_->tables().pause.slots[2] = std::u16string(text);
    shell_->ApplyPauseStatus();
  }
  // The item ids are consecutive, 3005 plus the hours, so "3" should give 3008. Returning all
  // checked ids lets one comparison also catch a check left over from an earlier state.
  std::vector<int> Checked() const {
    std::vector<int> checked;
    for (int id = kPause1Hour; id <= kPause5Hours; ++id)
      if (shell_->actions().IsChecked(id)) checked.push_back(id);
    return checked;
  }

  // The shell holds pointers to the agent and the prompter, so it is declared after them and
  // destroyed before them.
  testing::ScriptedAgent agent_;
  testing::RecordingPrompter prompter_;
  std::unique_ptr<ConsoleShell> shell_;
  bool changeEnabled_ = true;
};

TEST_F(ApplyPauseStatusTest, three_hours_checks_its_item_only_and_hides_the_console) {
  ConsoleWindowTable& windows = shell_->windows();
  // The windows are shown first; otherwise the checks that they are hidden would pass without any
  // work by the shell.
  windows.Main()->show();
  windows.Window(WindowId::kBattery)->show();
  windows.Window(WindowId::kProxy)->show();
  shell_->connection().mainWindowActive = false;  // the battery window is in front
  Apply(u"3");
  EXPECT_EQ(Checked(), (std::vector<int>{3008}));
  EXPECT_EQ(shell_->tray().iconId(), kIconPaused);
  EXPECT_EQ(shell_->tray().tip(), u"Zelvane Paused");
  EXPECT_FALSE(shell_->connection().resumed);
  EXPECT_TRUE(shell_->actions().IsEnabled(kResume));
  // All five pause items are disabled while paused, the checked one included, which leaves Resume
  // as the way out.
  for (int id = kPause1Hour; id <= kPause5Hours; ++id) EXPECT_FALSE(shell_->actions().IsEnabled(id)) << id;
  EXPECT_FALSE(changeEnabled_);
  for (const WindowId id : {WindowId::kMain, WindowId::kBattery, WindowId::kProxy})
    EXPECT_FALSE(windows.Widget(id)->isVisible()) << ClassEntryOf(id).className.data();
  // Hidden is not disabled: the main window must still take input when it is shown again.
  EXPECT_TRUE(windows.Main()->isEnabled());

  // Then the agent resumes, in another case.
  Apply(u"rEsUmEd");
  EXPECT_TRUE(Checked().empty());
  EXPECT_EQ(shell_->tray().iconId(), kIconResumed);
  EXPECT_EQ(shell_->tray().tip(), u"Zelvane - Standard Edition  \n[ Version : 1.06.006.000 ]");
  EXPECT_TRUE(shell_->connection().resumed);
  EXPECT_FALSE(shell_->actions().IsEnabled(kResume));
  for (int id = kPause1Hour; id <= kPause5Hours; ++id) EXPECT_TRUE(shell_->actions().IsEnabled(id)) << id;
}

TEST_F(ApplyPauseStatusTest, with_the_main_window_in_front_only_it_is_hidden) {
  ConsoleWindowTable& windows = shell_->windows();
  windows.Main()->show();
  windows.Window(WindowId::kUpdate)->show();
  // This flag decides how much is hidden. When true, the update window stays on the screen; when
  // false, as in the test above, the other windows go too.
  shell_->connection().mainWindowActive = true;
  Apply(u"1");
  EXPECT_FALSE(windows.Main()->isVisible());
  EXPECT_TRUE(windows.Window(WindowId::kUpdate)->isVisible());
  EXPECT_EQ(Checked(), (std::vector<int>{3006}));
}

TEST_F(ApplyPauseStatusTest, an_unknown_text_changes_nothing) {
  // Starts from a paused state, so that "nothing changed" can be told from a reset to resumed. The
  // main window is shown after this call because pausing hides it.
  Apply(u"2");
  shell_->windows().Main()->show();
  for (const std::u16string_view text : {u"", u"7", u"Paused"}) {
    Apply(text);
    EXPECT_EQ(Checked(), (std::vector<int>{3007})) << platform::Utf16ToUtf8(text);
    EXPECT_EQ(shell_->tray().iconId(), kIconPaused);
    EXPECT_FALSE(shell_->connection().resumed);
    EXPECT_TRUE(shell_->windows().Main()->isVisible());
  }
}

TEST_F(ApplyPauseStatusTest, the_pause_items_are_one_action_in_both_menus) {
  Apply(u"4");
  for (const MenuPlace place : {MenuPlace::kTray, MenuPlace::kMenuBar}) {
    ASSERT_NE(shell_->actions().Action(3009, place), nullptr);
    EXPECT_TRUE(shell_->actions().Action(3009, place)->isChecked());
    EXPECT_TRUE(shell_->actions().Action(kResume, place)->isEnabled());
  }
  // The label depends on the menu, while the enabled state checked above is the same in both.
  EXPECT_EQ(shell_->actions().Action(kResume, MenuPlace::kTray)->text(), QStringLiteral(" Resume"));
  EXPECT_EQ(shell_->actions().Action(kResume, MenuPlace::kMenuBar)->text(), QStringLiteral("&Resume"));
  // A click on a pause item does not check it: the agent's answer does.
  int triggered = 0;
  shell_->actions().OnTriggered(3006, [&] { ++triggered; });
  // The pause applied above disabled this item, and a disabled QAction ignores trigger().
  shell_->actions().Action(3006, MenuPlace::kTray)->setEnabled(true);
  shell_->actions().Action(3006, MenuPlace::kTray)->trigger();
  EXPECT_EQ(triggered, 1);
  // A checkable QAction toggles itself when triggered, so the item staying unchecked is behaviour
  // the shell has to provide.
  EXPECT_FALSE(shell_->actions().IsChecked(3006));
}

}  // namespace
}  // namespace zlv::console
