// The main window over a scripted agent: the controls at their places, the
// power state with the gauge's exact colours, the connected, disconnected and
// paused looks, the scheme selector, the tray clicks and the close question.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include <filesystem>
#include <map>

#include "console/windows/info_window_set.h"
#include "console/windows/job_window_set.h"
#include "console/windows/main_window.h"
#include "console/windows/savings_report_setup.h"
#include "console/windows/scheme_window.h"
#include "console/windows/update_window.h"
#include "shell_fixture.h"
#include "support/fake_clock.h"
#include "support/stepping_clock.h"

namespace zlv::console {
namespace {

using namespace action_ids;
using testing::App;
using testing::DetailsReply;
using testing::PauseReply;
using testing::ScriptedAgent;

// Builds a battery reply from the four values that choose the power state; the remaining time and
// both button values are fixed. The arguments go into the XML unescaped, so they must not contain
// markup characters.
std::u16string Battery(const std::string& mode, const std::string& life, const std::string& present,
                       const std::string& charge) {
  return DetailsReply("<PowerMode>" + mode + "</PowerMode><BatteryLife>" + life +
                      "</BatteryLife><BatteryRemainingLifeTime>1:00:00</BatteryRemainingLifeTime>"
                      "<StandByButton>YES</StandByButton><HibernateButton>YES</HibernateButton>"
                      "<SystemBatteriesPresent>" +
                      present + "</SystemBatteriesPresent><ChargeStatus>" + charge + "</ChargeStatus>");
}

// The host name is the value the tests look for, as "Hostname :  " plus `host`; the processor and
// the four short elements before it are filler.
std::u16string SystemDetails(const std::string& host) {
  return DetailsReply("<CPUInfo><Processor>Test CPU</Processor></CPUInfo><OSInfo><A>1</A><B>2</B><C>3</C><D>4</D>"
                      "<Computer_DNS_Name>" +
                      host + "</Computer_DNS_Name></OSInfo>");
}

// A prompter whose boxes answer through `answer`; a box answered by none
// stays open until it is closed from outside.
class ScriptPrompter final : public Prompter {
 public:
  std::function<std::optional<int>(const MessageBox&)> answer;
  // Each box is recorded before it is answered, so an empty list proves that nothing was shown to
  // the user.
  std::vector<MessageBox> boxes;
  bool closed = false;

  int Message(const MessageBox& box) override {
    boxes.push_back(box);
    // Reset before `answer` runs, not after it: a CloseBox call that comes while `answer` is still
    // running then ends the wait below instead of being lost.
    closed = false;
    // An unset `answer` and one that returns no value both fall through to the wait.
    if (answer)
      if (const std::optional<int> given = answer(box)) return *given;
    // The wait keeps processing events, so work posted to this thread can run and close the box.
    // The limit of 20 seconds stops a box that nobody closes from hanging the test; the caller
    // gets kIdOk in that case as well.
    QElapsedTimer limit;
    limit.start();
    while (!closed && limit.elapsed() < 20'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return kIdOk;
  }
  // Ends the current wait whichever box is named, and reports success.
  bool CloseBox(const MessageBox&) override {
    closed = true;
    return true;
  }
  std::optional<std::u16string> OpenFile(const OpenFileDialog&) override { return std::nullopt; }
  void ShowHelp(const std::filesystem::path& file, std::u16string_view topic) override {
    // The topic is copied one UTF-16 unit to one char, which is right for ASCII topics and would
    // garble others.
    help = file.string() + "::/" + std::string(topic.begin(), topic.end());
  }
  // Comparing the whole list of captions checks the number and the order of the boxes as well as
  // their text.
  std::vector<std::string> Captions() const {
    std::vector<std::string> captions;
    for (const MessageBox& box : boxes) captions.push_back(platform::Utf16ToUtf8(box.caption));
    return captions;
  }
  std::string help;
};

// Holds a scripted agent, a prompter and two clocks, and builds the shell and the view on top of
// them on request. A test first sets the replies it needs, then calls Make for a window without a
// load or Load for one with it, because replies changed later reach the view at the next request
// at the earliest.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    // The general answers come first and the particular replies after them. No window is made
    // here, so a test can still replace any reply before its load.
    agent_.AnswerEverything();
    agent_.Always("GetSystemDetails", SystemDetails("desk7"));
    // The five values end up in the savings list in this order, rows 0 to 4: row 1 shows "12.5
    // kWh" and row 4 shows "120 kWh".
    agent_.Always("GetZelvaneSavingsTillDate",
                  DetailsReply("<TillDate>2026-03-02</TillDate><PowerSaved>12.5 kWh</PowerSaved>"
                               "<PowerInPercentage>9 %</PowerInPercentage><Co2>7 kg</Co2>"
                               "<ActualPower>120 kWh</ActualPower>"));
    // Questions are declined and other boxes acknowledged at once, so a test waits in a box only
    // if it installs an `answer` of its own.
    prompter_.answer = [](const MessageBox& box) -> std::optional<int> {
      return box.buttons == BoxButtons::kYesNo ? kIdNo : kIdOk;
    };
  }

  // Starts over with a new shell and view and no load. It may be called repeatedly in one test:
  // callbacks set on the old shell or view are gone, while the agent's replies, the recorded boxes
  // and `ended_` carry over.
  void Make() {
    // The view lives in the shell's main window: it goes first.
    view_.reset();
    // Destroyed before the next line, since make_unique would otherwise build the new shell while
    // the old one still exists.
    shell_.reset();
    shell_ = std::make_unique<ConsoleShell>(ShellContext{.link = &agent_, .clock = &stepping_, .prompter = &prompter_});
    view_ = std::make_unique<MainWindow>(
        MainWindowContext{.shell = shell_.get(), .link = &agent_, .prompter = &prompter_, .clock = &clock_});
    // Ending the console is replaced by a count, so a test can go through the close question
    // several times and go on using the window.
    view_->endConsole = [this] { ++ended_; };
    shell_->ShowStartingLook();
  }

  // The load has finished when this returns, so tests read the controls directly afterwards.
  void Load() {
    Make();
    shell_->ConnectAndLoad();
  }

  ConsoleWindow* Main() const { return shell_->windows().Main(); }
  // Grabs the view alone, so pixel coordinates are the same as those of its child controls. A grab
  // also works while the main window is hidden, which the pause test depends on.
  QImage Picture() const { return view_->grab().toImage(); }

  testing_support::SteppingClock stepping_;
  testing_support::FakeClock clock_;
  ScriptedAgent agent_;
  ScriptPrompter prompter_;
  // The shell and the view hold pointers to the members above. Members are destroyed in reverse
  // order, so the view goes first, then the shell, then what they point to; keep these two below
  // the rest.
  std::unique_ptr<ConsoleShell> shell_;
  std::unique_ptr<MainWindow> view_;
  int ended_ = 0;
};

TEST_F(MainWindowTest, every_control_stands_at_its_client_place) {
  // No load is needed: the controls must stand at their places before the agent has answered
  // anything.
  Make();
  struct Place {
    const char* name;
    QWidget* widget;
    QRect rect;
  };
  // "Change" and "Set" share one rectangle, as one takes the place of the other. The pixel tests
  // further down repeat some of these numbers, such as the gauge at 50, 140, and have to follow if
  // a place changes.
  const Place places[] = {
      {"savings list", view_->savingsList(), {160, 325, 330, 140}},
      {"host line", view_->hostLine(), {15, 195, 475, 16}},
      {"battery percentage", view_->batteryPercentage(), {220, 108, 50, 16}},
      {"quick-options frame", view_->quickFrame(), {15, 220, 475, 95}},
      {"inner frame", view_->innerFrame(), {20, 225, 465, 85}},
      {"Lock Screen", view_->powerButton(main_ids::kLockScreen), {42, 245, 41, 41}},
      {"Log off", view_->powerButton(main_ids::kLogOff), {118, 245, 41, 41}},
      {"Standby", view_->powerButton(main_ids::kStandby), {195, 245, 41, 41}},
      {"Hibernate", view_->powerButton(main_ids::kHibernate), {270, 245, 41, 41}},
      {"Shutdown", view_->powerButton(main_ids::kShutdown), {346, 245, 41, 41}},
      {"Restart", view_->powerButton(main_ids::kRestart), {422, 245, 41, 41}},
      {"Change", view_->changeButton(), {380, 60, 95, 25}},
      {"Set", view_->setButton(), {380, 60, 95, 25}},
      {"Exit to Tray", view_->exitButton(), {390, 4, 100, 22}},
      {"Resume", view_->resumeButton(), {105, 4, 95, 22}},
      {"battery gauge", view_->gauge(), {50, 140, 346, 23}},
      {"loading bar", view_->loadingBar(), {40, 230, 425, 20}},
  };
  for (const Place& place : places) {
    ASSERT_NE(place.widget, nullptr) << place.name;
    EXPECT_EQ(place.widget->geometry(), place.rect) << place.name;
  }
  // Only the position is compared, so a change in the selector's size does not fail here.
  EXPECT_EQ(view_->schemeSelector()->pos(), QPoint(120, 60));
  EXPECT_EQ(view_->parentWidget(), Main()->client());
  // The power buttons show their pictures only.
  for (int id = main_ids::kStandby; id <= main_ids::kLockScreen; ++id) {
    // The loop walks the id range from kStandby to kLockScreen, here and in later tests, so the
    // six button ids must stay consecutive with these two at the ends.
    EXPECT_EQ(view_->powerButton(id)->toolButtonStyle(), Qt::ToolButtonIconOnly) << id;
    EXPECT_FALSE(view_->powerButton(id)->icon().isNull()) << id;
  }
  // Every item of the tray menu has its picture, the Pause submenu too.
  for (QAction* item : shell_->trayMenu()->actions()) {
    // A separator is an action too, but has no picture to check.
    if (item->isSeparator()) continue;
    EXPECT_FALSE(item->icon().isNull()) << item->text().toStdString();
  }
}

// The savings list's columns keep their widths, and each row label shows
// whole in the first: the width its item asks for (text and margins, as the
// list draws it) is no more than the column's.
TEST_F(MainWindowTest, every_savings_row_label_shows_whole_in_its_column) {
  Load();
  QTreeWidget* list = view_->savingsList();
  // Stops here if the rows are missing: without them there would be no label to measure, and the
  // width checks would mean nothing.
  ASSERT_EQ(list->topLevelItemCount(), 5);
  EXPECT_EQ(list->columnWidth(0), 210);
  EXPECT_EQ(list->columnWidth(1), 120);
  // Public on the item view, where the tree's own width per column is asked.
  const QAbstractItemView* view = list;
  EXPECT_LE(view->sizeHintForColumn(0), list->columnWidth(0));
  EXPECT_LE(view->sizeHintForColumn(1), list->columnWidth(1));
}

// The frame around the power buttons (its place fixed at 20, 225, above the
// box's title line) draws its border within the "Quick Power Options" box's
// contents: above them the window shows what the box draws by itself, and
// every button stands inside the border.
TEST_F(MainWindowTest, the_button_panel_stays_inside_the_quick_power_options_box) {
  Load();
  QGroupBox* box = view_->quickFrame();
  const QuickPowerFrame* panel = view_->innerFrame();
  // The window's picture is compared with the box drawn alone; a pixel that differs above the
  // contents shows that the panel has painted over the title area.
  const QImage window = Picture();
  const QImage alone = box->grab().toImage();
  // contentsRect is in the box's own coordinates; the shift by its position turns it into the
  // view's, which the panel and the buttons use.
  const QRect contents = box->contentsRect().translated(box->pos());
  // Guards the loop below, which runs from the panel's top (225) to the top of the contents: if
  // the contents began at 225 or higher it would compare no pixel and pass.
  ASSERT_GT(contents.top(), panel->y()) << "the box's title takes the top of the panel's place";
  // Right of the title, across the panel's width.
  for (const int x : {200, 300, 400, 480})
    for (int y = panel->y(); y < contents.top(); ++y)
      ASSERT_EQ(window.pixelColor(x, y), alone.pixelColor(x - box->x(), y - box->y())) << x << ", " << y;
  // Also moved into the view's coordinates. The button check below shrinks it by one pixel on each
  // side, so a button that covers the border line itself fails.
  const QRect border = panel->BorderRect().translated(panel->pos());
  EXPECT_TRUE(contents.contains(border));
  for (int id = main_ids::kStandby; id <= main_ids::kLockScreen; ++id)
    EXPECT_TRUE(border.adjusted(1, 1, -1, -1).contains(view_->powerButton(id)->geometry())) << id;
}

// The labels painted under the power buttons follow their buttons: in the
// window's green while connected, greyed with the buttons when the
// connection is lost (the buttons' pictures grey then).
TEST_F(MainWindowTest, the_power_button_labels_grey_with_their_buttons) {
  Load();
  // Counts green and grey pixels in a strip of 40 by 16 under each of the six buttons. It takes a
  // new picture on each call, so the same function serves before and after the connection is lost.
  const auto inks = [this] {
    const QImage picture = Picture();
    const QPoint panel = view_->innerFrame()->pos();
    // Under each button: its label's first letters, below the button.
    std::vector<std::pair<int, int>> greenAndGrey;
    // The offsets count from the panel's left edge at 20, so 9 means column 29 of the view. The
    // strips start at row 225 + 65 = 290, below the buttons, which take rows 245 to 285.
    for (const int x : {9, 99, 173, 244, 319, 403}) {
      int green = 0;
      int grey = 0;
      for (int dy = 0; dy < 16; ++dy)
        for (int dx = 0; dx < 40; ++dx) {
          const QColor c = picture.pixelColor(panel + QPoint(x + dx, 65 + dy));
          // Green must lead both red and blue by more than 40, which leaves out neutral pixels and
          // faint tints at the edges of letters.
          if (c.green() > c.red() + 40 && c.green() > c.blue() + 40) ++green;
          // A neutral pixel counts as ink when its value is below 215, which keeps a white or
          // light grey background out of the count.
          if (c.red() == c.green() && c.green() == c.blue() && c.value() < 215) ++grey;
        }
      greenAndGrey.push_back({green, grey});
    }
    return greenAndGrey;
  };
  // More than 20 pixels is enough to show that a label is there without depending on the exact
  // shapes of the letters; zero of the other colour shows that the whole sample has one state.
  for (const auto& [green, grey] : inks()) {
    EXPECT_GT(green, 20);
    EXPECT_EQ(grey, 0);
  }
  shell_->ShowConnectionLost();
  for (const auto& [green, grey] : inks()) {
    EXPECT_EQ(green, 0);
    EXPECT_GT(grey, 20);
  }
}

TEST_F(MainWindowTest, the_connected_look_shows_host_savings_and_the_active_scheme) {
  // Given out of order and with a lower-case "balanced" to test the sorting: a comparison that
  // respects case would put that name last instead of first. "MaxPowerSaver" stands before "Max"
  // so that a match on the beginning of the name would be noticed.
  agent_.Always("GetPowerSchemes",
                DetailsReply("<S>Minimum</S><S>balanced</S><S>MaxPowerSaver</S><S>Max</S>"));
  agent_.Always("GetCurrentpowersettings", DetailsReply("<PowerScheme>Max</PowerScheme>"));
  Load();
  EXPECT_TRUE(prompter_.boxes.empty());
  EXPECT_EQ(view_->hostLine()->text(), QStringLiteral("Hostname :  desk7"));
  QTreeWidget* list = view_->savingsList();
  ASSERT_EQ(list->topLevelItemCount(), 5);
  EXPECT_EQ(list->topLevelItem(1)->text(0), QStringLiteral("Power saved"));
  EXPECT_EQ(list->topLevelItem(1)->text(1), QStringLiteral("12.5 kWh"));
  EXPECT_EQ(list->topLevelItem(4)->text(1), QStringLiteral("120 kWh"));
  EXPECT_TRUE(list->isEnabled());
  EXPECT_TRUE(view_->changeButton()->isEnabled());
  for (int id = main_ids::kStandby; id <= main_ids::kLockScreen; ++id)
    EXPECT_TRUE(view_->powerButton(id)->isEnabled()) << id;
  // isVisibleTo asks whether the bar would show if the view did, so the result does not depend on
  // the main window being on screen; isHidden below serves the same end.
  EXPECT_FALSE(view_->loadingBar()->isVisibleTo(view_.get()));
  EXPECT_TRUE(view_->resumeButton()->isHidden());
  // The tray's " Zelvane", grayed while the console started, restores the window from now on.
  EXPECT_TRUE(shell_->actions().IsEnabled(kTrayZelvane));

  // Listed without regard to case; the exact name wins over a longer one
  // that begins with it.
  QComboBox* selector = view_->schemeSelector();
  ASSERT_EQ(selector->count(), 4);
  EXPECT_EQ(selector->itemText(0), QStringLiteral("balanced"));
  EXPECT_EQ(selector->itemText(1), QStringLiteral("Max"));
  EXPECT_EQ(selector->itemText(2), QStringLiteral("MaxPowerSaver"));
  EXPECT_EQ(selector->itemText(3), QStringLiteral("Minimum"));
  EXPECT_EQ(selector->currentText(), QStringLiteral("Max"));
  // Index 1 is the place of "Max" in the sorted list, not in the agent's reply, where it came
  // last.
  EXPECT_EQ(view_->selectedSchemeIndex(), 1);
  // The selector rests disabled until "Change" is pressed.
  EXPECT_FALSE(selector->isEnabled());
}

// Every window the menus open over the main window, and System Security's
// "OK", put the scheme selector back at rest on the active scheme, whatever
// the user had picked after "Change".
TEST_F(MainWindowTest, every_window_opened_over_the_main_window_puts_the_selector_back_to_rest) {
  Load();
  agent_.Always("GetSnoozeSettings", DetailsReply("<SnoozeEnable>No</SnoozeEnable>"));
  agent_.Always("GetCurrentDeviceSettings", DetailsReply("<UsbStorage>NO</UsbStorage>"));
  agent_.Always("GetCurrentSchedulerSettings", DetailsReply(""));
  agent_.Always("GetZLVEvents", DetailsReply(""));
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  // These windows work on the fixture's shell, agent and prompter. As locals they are destroyed
  // before those members.
  JobWindowSet jobs(*shell_, agent_, prompter_);
  SchemeWindow scheme(*shell_, agent_, prompter_);
  // This item is connected by the test itself. The handler refers to the local `scheme`, so the
  // action must not be triggered after the test body ends.
  shell_->actions().OnTriggered(kPowerScheme, [&scheme] { scheme.Open(); });
  InfoWindowSet info(*shell_, agent_, prompter_, true);
  AttachSavingsReport(*shell_, agent_, prompter_, folder);
  UpdateWindow update({.shell = shell_.get(), .link = &agent_, .prompter = &prompter_, .clock = &clock_});

  QComboBox* selector = view_->schemeSelector();
  // Brings the selector out of rest in both respects, enabled and away from the active "Balanced",
  // so that atRest cannot pass by accident. A failed ASSERT leaves this lambda and not the test.
  const auto pickAnother = [&] {
    view_->changeButton()->click();
    selector->setCurrentIndex(selector->findText(QStringLiteral("Minimum")));
    ASSERT_TRUE(selector->isEnabled());
  };
  // Rest means four things together: the selector is disabled, it shows the active scheme, "Set"
  // is hidden and "Change" is back.
  const auto atRest = [&](const char* what) {
    EXPECT_FALSE(selector->isEnabled()) << what;
    EXPECT_EQ(selector->currentText(), QStringLiteral("Balanced")) << what;
    EXPECT_TRUE(view_->setButton()->isHidden()) << what;
    EXPECT_FALSE(view_->changeButton()->isHidden()) << what;
  };
  const struct {
    const char* name;
    int action;
    WindowId window;
  } opened[] = {
      {"System Info", kSystemInfo, WindowId::kSysInfo},
      {"Battery Info", kBatteryInfo, WindowId::kBattery},
      {"Power Savings Report", kSavingsReport, WindowId::kSavingsReport},
      {"Power Scheme", kPowerScheme, WindowId::kPowerScheme},
      {"Communication Ports", kCommunicationPorts, WindowId::kCommunicationPorts},
      {"Proxy Connection", kProxy, WindowId::kProxy},
      {"System Security", kSystemSecurity, WindowId::kSystemSecurity},
      {"Job Scheduler", kJobScheduler, WindowId::kJobScheduler},
      {"Snooze", kSnooze, WindowId::kSnooze},
      {"Update", kUpdate, WindowId::kUpdate},
  };
  for (const auto& t : opened) {
    // The window opened in the round before left the main window disabled, and a click on a button
    // in a disabled window does nothing, so pickAnother would fail.
    Main()->setEnabled(true);
    pickAnother();
    shell_->actions().Trigger(t.action);
    EXPECT_TRUE(shell_->windows().Widget(t.window)->isVisible()) << t.name;
    EXPECT_FALSE(Main()->isEnabled()) << t.name;
    atRest(t.name);
    // Hidden and not closed: hide sends no close event, so the window's own closing steps do not
    // run and cannot put the selector to rest in place of the opening under test.
    shell_->windows().Widget(t.window)->hide();
  }

  // System Security's "OK" (its close box) returns to the main window at rest.
  shell_->actions().Trigger(kSystemSecurity);
  // Enabled by hand while System Security is still open, so that "Change" can be pressed and the
  // selector has something to return from.
  Main()->setEnabled(true);
  pickAnother();
  // Calls the close handler directly; it must both enable the main window again and put the
  // selector back.
  shell_->windows().Window(WindowId::kSystemSecurity)->onClose();
  EXPECT_TRUE(Main()->isEnabled());
  atRest("System Security OK");
  // Stops the workers while the windows created above still exist.
  shell_->StopWorkers();
}

TEST_F(MainWindowTest, change_opens_the_selector_and_exit_to_tray_puts_it_back_to_rest) {
  Load();
  QComboBox* selector = view_->schemeSelector();
  view_->changeButton()->click();
  EXPECT_TRUE(selector->isEnabled());
  EXPECT_TRUE(view_->changeButton()->isHidden());
  EXPECT_FALSE(view_->setButton()->isHidden());
  // Pressing "Change" records the scheme shown at that moment; the pick on the next line comes
  // after it.
  EXPECT_EQ(view_->schemeAtChange(), u"Balanced");
  selector->setCurrentIndex(selector->findText(QStringLiteral("Minimum")));

  // Other windows reach the resting state through the shell.
  shell_->main.lockSchemeSelector();
  // Locking disables the selector but leaves the picked "Minimum" in it. Exit to Tray, further
  // down, also brings back the active "Balanced".
  EXPECT_FALSE(selector->isEnabled());
  EXPECT_EQ(selector->currentText(), QStringLiteral("Minimum"));
  view_->changeButton()->click();
  selector->setCurrentIndex(selector->findText(QStringLiteral("Minimum")));

  // One click has to do both jobs: hide the main window and undo a pick that was not set.
  view_->exitButton()->click();
  EXPECT_FALSE(Main()->isVisible());
  EXPECT_FALSE(selector->isEnabled());
  EXPECT_EQ(selector->currentText(), QStringLiteral("Balanced"));
  EXPECT_FALSE(view_->changeButton()->isHidden());
  EXPECT_TRUE(view_->setButton()->isHidden());
}

TEST_F(MainWindowTest, the_buttons_that_act_on_the_agent_reach_their_commands) {
  Load();
  std::vector<int> pressed;
  // The commands are replaced by recorders, so the clicks show which command and which id they
  // reach without a power action being requested.
  view_->commands.quickPower = [&](int id) { pressed.push_back(id); };
  int set = 0;
  view_->commands.setScheme = [&] { ++set; };
  int resumed = 0;
  // "Resume" is caught at the shell's action and not in the view's commands, because the button
  // goes through that action.
  shell_->actions().OnTriggered(kResume, [&] { ++resumed; });
  for (const int id : {main_ids::kLockScreen, main_ids::kStandby, main_ids::kRestart})
    view_->powerButton(id)->click();
  // "Change" comes first because "Set" is hidden until then.
  view_->changeButton()->click();
  view_->setButton()->click();
  shell_->SetTrayPaused();
  view_->resumeButton()->click();
  // The vector holds the ids in the order of the clicks, so a button that sends another's id or
  // sends twice is noticed.
  EXPECT_EQ(pressed, (std::vector<int>{main_ids::kLockScreen, main_ids::kStandby, main_ids::kRestart}));
  EXPECT_EQ(set, 1);
  EXPECT_EQ(resumed, 1);
}

// The gauge's colour changes at 20 percent; the colour is exact on the
// window's own picture.
TEST_F(MainWindowTest, the_power_state_shows_the_gauge_in_its_exact_colour) {
  struct Case {
    const char* name;
    std::u16string reply;
    bool gauge;
    bool percentage;
    bool wallSocket;
    QString text;
    QColor colour;
  };
  // 19 and 20 percent stand on either side of the limit with the same charge text "Low", so the
  // change from red to orange can come from the number alone. The two wall-socket cases leave text
  // and colour empty, as they are not compared.
  const Case cases[] = {
      {"19 percent", Battery("On DC", "19 %", "YES", "Low"), true, true, false, QStringLiteral("19 %"),
       QColor(237, 28, 36)},
      {"20 percent", Battery("On DC", "20 %", "YES", "Low"), true, true, false, QStringLiteral("20 %"),
       QColor(255, 128, 0)},
      {"charging at 85", Battery("On DC", "85 %", "YES", "Charging"), true, true, false, QStringLiteral("85 %"),
       QColor(64, 128, 0)},
      {"on mains", Battery("On AC", "100 %", "YES", "Charging"), false, false, true, {}, {}},
      {"no batteries", Battery("On DC", "NA", "NO", "No System battery"), false, false, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.Always("GetBatteryInfo", c.reply);
    // Each case loads into a new shell and view, so no gauge value is left over from the case
    // before.
    Load();
    EXPECT_EQ(view_->gauge()->isVisibleTo(view_.get()), c.gauge);
    EXPECT_EQ(view_->batteryPercentage()->isVisibleTo(view_.get()), c.percentage);
    EXPECT_EQ(view_->look().power.wallSocket, c.wallSocket);
    if (!c.gauge) continue;
    EXPECT_EQ(view_->batteryPercentage()->text(), c.text);
    const QImage picture = Picture();
    // Inside the filled part (the gauge stands at 50, 140), and past it.
    EXPECT_EQ(picture.pixelColor(50 + 12, 140 + 11), c.colour);
    // The gauge is 346 wide. At 19 percent roughly 65 pixels are filled, so offset 12 lies inside;
    // at 85 percent roughly 294 are, so offset 340 is still empty in each case.
    EXPECT_EQ(picture.pixelColor(50 + 340, 140 + 11), QColor(Qt::white));
  }
}

TEST_F(MainWindowTest, a_reply_without_batteries_keeps_the_last_gauge_and_percentage) {
  agent_.Always("GetBatteryInfo", Battery("On DC", "19 %", "YES", "Low"));
  Load();
  // The life is empty as well, so there is no new value that could replace the 19 percent of the
  // first load.
  agent_.Always("GetBatteryInfo", Battery("On DC", "", "NO", "High"));
  view_->OnTrayClick();
  EXPECT_TRUE(view_->look().power.wallSocket);
  // The gauge is hidden, yet its colour, its position and the percentage text stay as they were;
  // the wall-socket look changes what is visible and not the values behind it.
  EXPECT_FALSE(view_->gauge()->isVisibleTo(view_.get()));
  EXPECT_EQ(view_->gauge()->colour(), QColor(237, 28, 36));
  EXPECT_EQ(view_->gauge()->position(), 19);
  EXPECT_EQ(view_->batteryPercentage()->text(), QStringLiteral("19 %"));
}

TEST_F(MainWindowTest, connection_lost_shows_the_disconnected_look) {
  Load();
  shell_->ShowConnectionLost();
  // The list has one entry: losing the connection is reported once.
  EXPECT_EQ(prompter_.Captions(), std::vector<std::string>{"Connection Issue"});
  EXPECT_EQ(view_->hostLine()->text(), QStringLiteral("Not initialized."));
  EXPECT_FALSE(view_->changeButton()->isEnabled());
  EXPECT_FALSE(view_->setButton()->isEnabled());
  EXPECT_FALSE(view_->resumeButton()->isEnabled());
  for (int id = main_ids::kStandby; id <= main_ids::kLockScreen; ++id)
    EXPECT_FALSE(view_->powerButton(id)->isEnabled()) << id;
  // The savings rows are removed and not merely greyed, so no old figures remain in view.
  EXPECT_EQ(view_->savingsList()->topLevelItemCount(), 0);
  EXPECT_FALSE(view_->savingsList()->isEnabled());
  EXPECT_FALSE(view_->gauge()->isVisibleTo(view_.get()));
  EXPECT_FALSE(view_->batteryPercentage()->isVisibleTo(view_.get()));
  for (const int id : {kSystemInfo, kSavingsReport, kJobScheduler, kUpdate, kRefresh})
    EXPECT_FALSE(shell_->actions().IsEnabled(id)) << id;
  // Battery Info and Reinitialize stay available without a connection, unlike the items in the
  // loop above.
  EXPECT_TRUE(shell_->actions().IsEnabled(kBatteryInfo));
  EXPECT_TRUE(shell_->actions().IsEnabled(kReinitialize));
}

// The view follows each step of the load: the loading bar in place of the
// buttons, and the host line's text once the details have arrived.
TEST_F(MainWindowTest, the_load_shows_its_progress_and_then_initializing) {
  Make();
  std::map<int, QString> hostLineAt;
  std::map<int, bool> barShownAt;
  // The original callback is kept and called first, so what is recorded is the view after it has
  // followed the step. The hook has to be in place before the load, which is why this test uses
  // Make.
  auto setProgress = shell_->main.setProgress;
  shell_->main.setProgress = [&](int position) {
    setProgress(position);
    hostLineAt[position] = view_->hostLine()->text();
    // The bar counts as shown only if the standby button and the savings list are hidden at the
    // same moment.
    barShownAt[position] = !view_->loadingBar()->isHidden() && view_->powerButton(main_ids::kStandby)->isHidden() &&
                           view_->savingsList()->isHidden();
  };
  EXPECT_EQ(view_->hostLine()->text(), QStringLiteral("Not initialized."));
  shell_->ConnectAndLoad();
  // Reading a position that was not reported creates an empty text, or false in the other map, so
  // a missing step fails as well.
  EXPECT_EQ(hostLineAt[10], QStringLiteral("Not initialized."));
  EXPECT_EQ(hostLineAt[30], QStringLiteral("Initializing, please wait .."));
  EXPECT_EQ(hostLineAt[100], QStringLiteral("Hostname :  desk7"));
  EXPECT_TRUE(barShownAt[10]);
  EXPECT_TRUE(barShownAt[65]);
  EXPECT_TRUE(view_->loadingBar()->isHidden());
  EXPECT_FALSE(view_->powerButton(main_ids::kStandby)->isHidden());
  EXPECT_FALSE(view_->savingsList()->isHidden());
}

TEST_F(MainWindowTest, a_failed_first_load_leaves_the_window_not_initialised) {
  // Without a reply to this request the load fails before there is a host name to show.
  agent_.Forget("GetSystemDetails");
  Load();
  EXPECT_EQ(view_->hostLine()->text(), QStringLiteral("Not initialized."));
  EXPECT_FALSE(view_->changeButton()->isEnabled());
  EXPECT_FALSE(view_->gauge()->isVisibleTo(view_.get()));
}

// The net rule of the paused look: the paused mark and "Resume" show while
// connected and paused, and "Change" stays enabled whenever the console is
// connected, also after the pause hid the window.
TEST_F(MainWindowTest, a_pause_shows_the_paused_mark_and_change_stays_enabled) {
  // With this pause status the load itself ends in the paused state, with no pause command from
  // the test.
  agent_.Always("PauseStatus", PauseReply("2"));
  Load();
  EXPECT_FALSE(Main()->isVisible());
  EXPECT_TRUE(view_->look().paused);
  EXPECT_FALSE(view_->resumeButton()->isHidden());
  EXPECT_TRUE(view_->resumeButton()->isEnabled());
  EXPECT_TRUE(view_->changeButton()->isEnabled());
  // The paused mark is painted at 19, 5 (amber), and goes with the resume.
  const QColor mark = Picture().pixelColor(19 + 6, 5 + 10);
  // The bounds ask for strong red and weak blue, which fits amber and rules out white or a neutral
  // grey background at this point.
  EXPECT_GT(mark.red(), 150);
  EXPECT_LT(mark.blue(), 100);
  // The flag is set before the shell is told, so that the state is already right when the look is
  // worked out again.
  shell_->connection().resumed = true;
  shell_->SetTrayResumed();
  EXPECT_FALSE(view_->look().paused);
  EXPECT_TRUE(view_->resumeButton()->isHidden());
  // The same pixel must differ now, which shows that the mark is gone from the picture and not
  // just from the look.
  EXPECT_NE(Picture().pixelColor(19 + 6, 5 + 10), mark);
}

TEST_F(MainWindowTest, a_tray_click_before_the_first_load_does_not_show_the_window) {
  Make();
  // Hidden first, so that a click that wrongly showed the window would be noticed.
  Main()->hide();
  view_->OnTrayClick();
  EXPECT_FALSE(Main()->isVisible());
  // The click must stop before it sends a request, not merely leave the window hidden after one.
  EXPECT_EQ(agent_.Count("GetBatteryInfo"), 0);
}

TEST_F(MainWindowTest, a_tray_click_restores_the_window_and_refreshes_the_battery) {
  Load();
  Main()->hide();
  // The load asks for the battery too, so the count is compared with its value from before the
  // click.
  const int before = agent_.Count("GetBatteryInfo");
  agent_.Always("GetBatteryInfo", Battery("On DC", "19 %", "YES", "Low"));
  view_->OnTrayClick();
  EXPECT_TRUE(Main()->isVisible());
  EXPECT_EQ(agent_.Count("GetBatteryInfo"), before + 1);
  EXPECT_EQ(view_->batteryPercentage()->text(), QStringLiteral("19 %"));

  // A failed refresh ends in the disconnected state.
  agent_.Forget("GetBatteryInfo");
  // The window is already visible here: the click still refreshes, and the failure brings the box
  // and the disconnected look.
  view_->OnTrayClick();
  EXPECT_EQ(prompter_.Captions(), std::vector<std::string>{"Connection Issue"});
  EXPECT_FALSE(shell_->connection().connected);
  EXPECT_EQ(view_->hostLine()->text(), QStringLiteral("Not initialized."));
}

// The power event (mains pulled or plugged in) refreshes the battery state
// and the picture; a failed refresh changes nothing and shows nothing.
TEST_F(MainWindowTest, a_power_event_refreshes_the_battery_and_a_failure_shows_nothing) {
  Load();
  // The view installs this callback; calling an empty std::function would throw, so the test stops
  // here if it is not set.
  ASSERT_TRUE(shell_->main.powerSourceChanged);
  agent_.Always("GetBatteryInfo", Battery("On AC", "NA", "NO", "No System battery"));
  shell_->main.powerSourceChanged();
  EXPECT_TRUE(view_->look().power.wallSocket);
  agent_.Always("GetBatteryInfo", Battery("On DC", "19 %", "YES", "Low"));
  shell_->main.powerSourceChanged();
  EXPECT_FALSE(view_->look().power.wallSocket);
  EXPECT_EQ(view_->batteryPercentage()->text(), QStringLiteral("19 %"));

  agent_.Forget("GetBatteryInfo");
  // Unlike a tray click, a failure here opens no box and leaves the connection and the last
  // percentage alone.
  shell_->main.powerSourceChanged();
  EXPECT_TRUE(prompter_.boxes.empty());
  EXPECT_TRUE(shell_->connection().connected);
  EXPECT_EQ(view_->batteryPercentage()->text(), QStringLiteral("19 %"));
}

TEST_F(MainWindowTest, the_tray_menu_refreshes_the_battery_when_it_opens) {
  Load();
  const int before = agent_.Count("GetBatteryInfo");
  // Emitting the signal stands for opening the menu without putting a popup on screen. The refresh
  // is not awaited by the signal, so RunPosted has to run before the count is read.
  Q_EMIT shell_->trayMenu()->aboutToShow();
  testing::RunPosted();
  EXPECT_EQ(agent_.Count("GetBatteryInfo"), before + 1);
  EXPECT_TRUE(prompter_.boxes.empty());

  agent_.Forget("GetBatteryInfo");
  Q_EMIT shell_->trayMenu()->aboutToShow();
  testing::RunPosted();
  // With the menu, as with a tray click, a failed refresh is reported and ends the connection.
  EXPECT_EQ(prompter_.Captions(), std::vector<std::string>{"Connection Issue"});
  EXPECT_FALSE(shell_->connection().connected);
  // Disconnected, opening the menu asks nothing.
  const int asked = agent_.Count("GetBatteryInfo");
  Q_EMIT shell_->trayMenu()->aboutToShow();
  testing::RunPosted();
  EXPECT_EQ(agent_.Count("GetBatteryInfo"), asked);
}

TEST_F(MainWindowTest, the_close_question_ends_the_console_on_yes_or_after_five_seconds) {
  struct Case {
    const char* name;
    std::optional<int> answer;  // none: nobody answers
    bool ends;
  };
  const Case cases[] = {{"yes", kIdYes, true}, {"no", kIdNo, false}, {"no answer", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Make does not reset this count, so each round starts it again at zero.
    ended_ = 0;
    Load();
    // Hidden so that the check after the question can tell whether "No" has brought the window
    // back.
    Main()->hide();
    bool trayCloseGrayed = false;
    prompter_.answer = [&](const MessageBox& box) -> std::optional<int> {
      // Has to be read while the box is open, because the item is enabled again once the question
      // is over.
      trayCloseGrayed = !shell_->actions().IsEnabled(kTrayClose);
      if (c.answer) return c.answer;
      // Waits until a thread is blocked on the fake clock before moving it; time advanced before
      // the countdown had begun would not count towards it.
      EXPECT_TRUE(clock_.WaitForBlocked(1));
      clock_.Advance(kCloseQuestionTime);
      (void)box;
      // Leaves the box open, so Message waits until the end of the countdown closes it. The kIdOk
      // it then returns must not be taken for a "No".
      return std::nullopt;
    };
    shell_->actions().Trigger(kClose);
    // Stops before the reference below would be taken into an empty list.
    ASSERT_EQ(prompter_.boxes.size(), 1u);
    const MessageBox& box = prompter_.boxes[0];
    EXPECT_EQ(box.text, kCloseQuestionText);
    EXPECT_EQ(box.caption, kCloseQuestionCaption);
    EXPECT_EQ(box.buttons, BoxButtons::kYesNo);
    EXPECT_EQ(box.icon, BoxIcon::kInformation);
    EXPECT_EQ(box.owner, Main());
    EXPECT_TRUE(trayCloseGrayed);
    EXPECT_TRUE(shell_->actions().IsEnabled(kTrayClose));
    EXPECT_EQ(ended_, c.ends ? 1 : 0);
    // "No" brings the window back.
    EXPECT_EQ(Main()->isVisible(), !c.ends);
    // The boxes outlive the reload, and the next round expects exactly one.
    prompter_.boxes.clear();
  }
}

TEST_F(MainWindowTest, the_close_box_and_the_tray_close_ask_the_same_question) {
  Load();
  prompter_.answer = [](const MessageBox&) -> std::optional<int> { return kIdYes; };
  // The title bar's close must lead to the same question as the tray item. The count stands in for
  // ending the console, so the second request can follow in the same window.
  Main()->close();
  shell_->actions().Trigger(kTrayClose);
  EXPECT_EQ(prompter_.Captions(), (std::vector<std::string>{"Close Zelvane Console ?", "Close Zelvane Console ?"}));
  EXPECT_EQ(ended_, 2);
}

TEST_F(MainWindowTest, battery_info_and_system_info_open_over_the_disabled_main_window) {
  Load();
  int filled = 0;
  // Counts the fillings of the list in place of a real one: no InfoWindowSet exists in this test,
  // so the opening rests on the shell and the view.
  shell_->fill.batteryList = [&](const BatteryInfoTable&) { ++filled; };
  shell_->actions().Trigger(kBatteryInfo);
  EXPECT_EQ(filled, 1);
  EXPECT_TRUE(shell_->windows().Widget(WindowId::kBattery)->isVisible());
  EXPECT_FALSE(Main()->isEnabled());
  EXPECT_FALSE(shell_->connection().mainWindowActive);
  // Closing the window gives the main window back; the system info part below needs it enabled
  // again.
  shell_->windows().Window(WindowId::kBattery)->close();
  EXPECT_TRUE(Main()->isEnabled());

  int firstPage = 0;
  // Opening System Info has to ask for the first page, so the window does not open on a page left
  // from an earlier visit.
  shell_->reset.sysInfoFirstPage = [&] { ++firstPage; };
  shell_->actions().Trigger(kSystemInfo);
  EXPECT_EQ(firstPage, 1);
  EXPECT_TRUE(shell_->windows().Widget(WindowId::kSysInfo)->isVisible());
  EXPECT_FALSE(Main()->isEnabled());

  // A failed battery refresh of the item returns to the disconnected state.
  shell_->windows().Window(WindowId::kSysInfo)->close();
  agent_.Forget("GetBatteryInfo");
  shell_->actions().Trigger(kBatteryInfo);
  // The refresh comes before the window is shown, so a failure keeps it closed.
  EXPECT_FALSE(shell_->windows().Widget(WindowId::kBattery)->isVisible());
  EXPECT_EQ(prompter_.Captions(), std::vector<std::string>{"Connection Issue"});
}

TEST_F(MainWindowTest, help_opens_the_main_window_topic) {
  Load();
  shell_->actions().Trigger(kHelp);
  // Searches for the end of the path alone, as the folder of the help file depends on where the
  // test runs.
  EXPECT_NE(prompter_.help.find("Zelvane_Help_SE.chm::/Main Window.htm"), std::string::npos) << prompter_.help;
}

}  // namespace
}  // namespace zlv::console
