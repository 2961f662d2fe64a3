// The console's windows: every class of the table created once with its
// title and size, the client geometry the controls are placed in, stacking,
// and only the main window visible once the console starts.

#include "console/windows/window_table.h"

#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <set>

#include "console/windows/console_shell.h"
#include "shell_fixture.h"

namespace zlv::console {
namespace {

using testing::App;

// One expected row of the table. For a window, width and height are the outer size with frame and
// caption; for a page, which has no frame, they are the size of the widget itself.
struct ClassCase {
  WindowId id;
  const char* className;
  const char* title;
  int width, height;
  WindowKind kind;
};

// The table as the console has always had it: class, title, outer size.
const ClassCase kTable[] = {
    {WindowId::kMain, "ZLVConsoleMainWClass", "Zelvane Console - Standard Edition", 510, 565, WindowKind::kMainWindow},
    {WindowId::kSysInfo, "SysInfoWClass", "System Information", 660, 505, WindowKind::kTopLevel},
    {WindowId::kPowerScheme, "AdvancedWClass", "Power Scheme Settings", 565, 590, WindowKind::kTopLevel},
    {WindowId::kSchemeBrightnessTab, "AdvDisBrtClass", "Display Brt Tab", 532, 365, WindowKind::kPage},
    {WindowId::kSchemePowerOptionsTab, "AdvPowOptClass", "Pwr Opts Tab", 532, 365, WindowKind::kPage},
    {WindowId::kSchemeProcessorTab, "AdvProSpdClass", "Processor Speed Tab", 532, 365, WindowKind::kPage},
    {WindowId::kAppSensorPolicy, "AdvAppCtrlClass", "Application Sensor Policy Settings", 750, 520,
     WindowKind::kOwned},
    {WindowId::kAppRule, "AdvAppCtrlSetClass", "Application Control Settings", 470, 485, WindowKind::kOwned},
    {WindowId::kJobScheduler, "SchedulerMClass", "Job Scheduler", 750, 550, WindowKind::kTopLevel},
    {WindowId::kJobSettings, "SchedulerJobClass", "Job Settings", 750, 585, WindowKind::kOwned},
    {WindowId::kJobActionsTab, "SchdJobTab1Class", "Scheduler Job Tab1", 717, 236, WindowKind::kPage},
    {WindowId::kJobTasksTab, "SchdJobTab2Class", "Scheduler Job Tab2", 717, 236, WindowKind::kPage},
    {WindowId::kSystemSecurity, "DeviceControlWClass", "System Security Settings", 400, 490, WindowKind::kTopLevel},
    {WindowId::kCommunicationPorts, "ConfigWClass", "Communication Ports", 340, 210, WindowKind::kTopLevel},
    {WindowId::kBattery, "BatteryWClass", "Battery Information", 525, 345, WindowKind::kTopLevel},
    {WindowId::kSysInfoCpuTab, "SysInfoCPUClass", "CPU Tab", 645, 380, WindowKind::kPage},
    {WindowId::kSysInfoPowerTab, "SysInfoPowerClass", "Power Tab", 645, 380, WindowKind::kPage},
    {WindowId::kSysInfoOsTab, "SysInfoOSClass", "OS Tab", 645, 380, WindowKind::kPage},
    {WindowId::kSysInfoNetworkTab, "SysInfoNetworkClass", "Network Tab", 645, 380, WindowKind::kPage},
    {WindowId::kSysInfoDiskTab, "SysInfoDiskInfoClass", "DiskInfo Tab", 645, 380, WindowKind::kPage},
    {WindowId::kSavingsReport, "EventGraphClass", "Power Savings Report", 800, 570, WindowKind::kTopLevel},
    {WindowId::kReportValuesTab, "EveGraphTab0Class", "Event Graph Tab0", 670, 497, WindowKind::kPage},
    {WindowId::kReportDetailsTab, "EveGraphTab1Class", "Event Graph Tab1", 670, 497, WindowKind::kPage},
    {WindowId::kReportGraphTab, "EveGraphTab2Class", "Event Graph Tab2", 670, 497, WindowKind::kPage},
    {WindowId::kPowerConsumption, "EveGraphSettingsWClass", "Power Consumption Settings", 500, 550,
     WindowKind::kTopLevel},
    {WindowId::kUpdate, "CheckUpdateWClass", "Zelvane Update", 580, 380, WindowKind::kTopLevel},
    {WindowId::kProxy, "ProxySetWClass", "Proxy Connection Settings", 400, 455, WindowKind::kTopLevel},
    {WindowId::kSnooze, "PSnoozeSetWClass", "Snooze Settings", 480, 470, WindowKind::kTopLevel},
};

// Every test here creates widgets, and Qt needs its application object before the first of them.
class WindowTableTest : public ::testing::Test {
 protected:
  void SetUp() override { App(); }
};

TEST_F(WindowTableTest, every_class_is_created_once_with_its_title_size_and_kind) {
  // Fatal and first: a window added to the console without a row in kTable stops the test here,
  // instead of going unchecked in the loop below.
  ASSERT_EQ(std::size(kTable), kWindowCount);
  ConsoleWindowTable table;
  // Two ids that shared one widget would leave this set smaller than kWindowCount.
  std::set<QWidget*> distinct;
  for (const ClassCase& c : kTable) {
    SCOPED_TRACE(c.className);
    QWidget* widget = table.Widget(c.id);
    ASSERT_NE(widget, nullptr);
    distinct.insert(widget);
    EXPECT_EQ(widget->objectName(), QString::fromLatin1(c.className));
    EXPECT_EQ(widget->windowTitle(), QString::fromUtf8(c.title));
    EXPECT_EQ(ClassEntryOf(c.id).kind, c.kind);
    EXPECT_FALSE(widget->isVisible());
    // A page is a plain child widget without a frame, so its size is compared whole and the checks
    // on frame, menu and buttons do not apply to it.
    if (c.kind == WindowKind::kPage) {
      EXPECT_EQ(widget->size(), QSize(c.width, c.height));
      EXPECT_FALSE(widget->isWindow());
      continue;
    }
    ConsoleWindow* window = table.Window(c.id);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isWindow());
    EXPECT_EQ(window->parent(), nullptr) << "a Qt parent would disable the window with it";
    // The client area is the outer size less 3 pixels of frame on each side,
    // the 19-pixel caption and the 20-pixel menu bar of a window with a menu.
    const int menu = (c.kind == WindowKind::kMainWindow || !ClassEntryOf(c.id).menu.empty()) ? 20 : 0;
    // The 25 is the caption of 19 and two frame edges of 3. The main window, 510 by 565 outside
    // and with a menu bar, has a client area of 504 by 520.
    EXPECT_EQ(window->client()->size(), QSize(c.width - 6, c.height - 25 - menu));
    // Equal limits are what keeps the user from resizing the window; the controls are placed for
    // this one size.
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "fixed size";
    // Only these two windows may be minimised, and no window may be maximised.
    const bool minimise = c.id == WindowId::kMain || c.id == WindowId::kSavingsReport;
    EXPECT_EQ(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint), minimise);
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  }
  EXPECT_EQ(distinct.size(), kWindowCount);
}

TEST_F(WindowTableTest, pages_sit_at_their_place_in_their_window_client_area) {
  ConsoleWindowTable table;
  struct PageCase {
    WindowId page, window;
    QPoint at;
  };
  // The places are relative to the client area, so the caption and the menu bar do not count. A
  // scheme page 532 wide at x 13 ends at 545, inside the 559 pixels of its window's client area
  // (565 less 6).
  const PageCase cases[] = {
      {WindowId::kSchemeBrightnessTab, WindowId::kPowerScheme, {13, 120}},
      {WindowId::kSchemeProcessorTab, WindowId::kPowerScheme, {13, 120}},
      {WindowId::kJobTasksTab, WindowId::kJobSettings, {13, 275}},
      {WindowId::kSysInfoDiskTab, WindowId::kSysInfo, {5, 25}},
      {WindowId::kReportGraphTab, WindowId::kSavingsReport, {5, 24}},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(ClassEntryOf(c.page).className.data());
    // The parent has to be the client widget and not the window itself, or the same position would
    // put the page over the menu bar.
    EXPECT_EQ(table.Widget(c.page)->parentWidget(), table.Window(c.window)->client());
    EXPECT_EQ(table.Widget(c.page)->pos(), c.at);
  }
  // The graph page alone has the light grey background.
  EXPECT_EQ(table.Widget(WindowId::kReportGraphTab)->palette().color(QPalette::Window), QColor(250, 250, 250));
}

TEST_F(WindowTableTest, owned_windows_stack_over_their_owner_without_being_its_child) {
  ConsoleWindowTable table;
  struct StackCase {
    WindowId window;
    // Empty for a window that stacks over no other.
    std::optional<WindowId> over;
  };
  const StackCase cases[] = {
      {WindowId::kAppSensorPolicy, WindowId::kPowerScheme},
      {WindowId::kAppRule, WindowId::kAppSensorPolicy},
      {WindowId::kJobSettings, WindowId::kJobScheduler},
      {WindowId::kPowerConsumption, WindowId::kMain},  // a top-level window, not the report's
      {WindowId::kBattery, WindowId::kMain},
      {WindowId::kJobScheduler, std::nullopt},  // in the task bar, on its own
  };
  for (const StackCase& c : cases) {
    SCOPED_TRACE(ClassEntryOf(c.window).className.data());
    // The transient parent tells the window system what to stack over what, without making one
    // widget the child of the other. windowHandle() is null until a widget has its native window,
    // so the table must have created those windows although none has been shown.
    QWindow* transient = table.Window(c.window)->windowHandle()->transientParent();
    if (c.over)
      EXPECT_EQ(transient, table.Window(*c.over)->windowHandle());
    else
      EXPECT_EQ(transient, nullptr);
  }
  // Disabling the scheme window leaves the policy window over it usable.
  table.Window(WindowId::kPowerScheme)->setEnabled(false);
  // Qt passes the disabled state down from a parent widget to its children. The policy window
  // stays enabled only because its link to the scheme window is the transient parent and not a Qt
  // parent.
  EXPECT_TRUE(table.Window(WindowId::kAppSensorPolicy)->isEnabled());
  EXPECT_EQ(table.Window(WindowId::kAppSensorPolicy)->pos(), QPoint(15, 80));
}

TEST_F(WindowTableTest, windows_with_a_menu_resource_carry_its_items) {
  ConsoleWindowTable table;
  struct MenuCase {
    WindowId window;
    int id;
    const char* text;
  };
  // The ids are the command numbers of the menu items. The texts keep the `&` that marks the
  // shortcut letter, so the comparison covers that too.
  const MenuCase cases[] = {
      {WindowId::kSysInfo, 9015, "&Refresh"},       {WindowId::kSysInfo, 9016, "&Help"},
      {WindowId::kCommunicationPorts, 3051, "&Refresh"}, {WindowId::kBattery, 3056, "&Refresh"},
      {WindowId::kAppRule, 3058, "&Clear"},         {WindowId::kProxy, 4050, "&Help"},
      {WindowId::kSystemSecurity, 7582, "&Refresh"}, {WindowId::kJobScheduler, 7579, "&Help"},
      {WindowId::kSnooze, 4067, "&Refresh"},
  };
  for (const MenuCase& c : cases) {
    QAction* action = table.Window(c.window)->MenuAction(c.id);
    // Fatal, because the next line reads the action through the pointer.
    ASSERT_NE(action, nullptr) << c.id;
    EXPECT_EQ(action->text(), QString::fromUtf8(c.text));
  }
  // 3011 is an id the shell's own actions know, yet the scheme window has no such item. The lookup
  // must give null then, not an action from elsewhere.
  EXPECT_EQ(table.Window(WindowId::kPowerScheme)->MenuAction(3011), nullptr);
}

TEST_F(WindowTableTest, enter_clicks_the_focused_button_and_esc_sends_cancel) {
  ConsoleWindowTable table;
  ConsoleWindow* window = table.Window(WindowId::kSnooze);
  std::vector<int> commands;
  window->onCommand = [&](int command) { commands.push_back(command); };
  // The client widget owns the button as its Qt parent and deletes it with the window, so the test
  // does not.
  auto* button = new QPushButton(QStringLiteral("OK"), window->client());
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  window->show();
  button->setFocus();
  // Return on the focused button must come out as a click and not as a window command. The final
  // comparison of `commands` proves the second half, since it has no entry for this key.
  QTest::keyClick(button, Qt::Key_Return);
  EXPECT_EQ(clicks, 1);
  QTest::keyClick(button, Qt::Key_Escape);
  button->clearFocus();
  // With the focus off the button, Return reaches the window itself and becomes a command.
  window->setFocus();
  QTest::keyClick(window, Qt::Key_Return);
  // In the order of the keys: 2 from Esc on the button, then 1 from Return on the window.
  EXPECT_EQ(commands, (std::vector<int>{2, 1}));
  window->hide();
}

TEST_F(WindowTableTest, the_close_box_hides_a_window_and_returns_to_the_main_window) {
  testing::ScriptedAgent agent;
  testing::RecordingPrompter prompter;
  ConsoleShell shell({.link = &agent, .prompter = &prompter});
  ConsoleWindow* battery = shell.windows().Window(WindowId::kBattery);
  // The main window is disabled by hand, as it is while another window is open over it, so that
  // closing has something to restore.
  shell.windows().Main()->setEnabled(false);
  battery->show();
  // close() must only hide the window. If it were deleted, the pointer used in the checks below
  // would dangle and the next opening would find nothing.
  battery->close();
  EXPECT_FALSE(battery->isVisible());
  EXPECT_TRUE(shell.windows().Main()->isEnabled());
  EXPECT_TRUE(shell.connection().mainWindowActive);
  EXPECT_EQ(shell.windows().Widget(WindowId::kBattery), battery) << "kept for the next opening";
}

TEST_F(WindowTableTest, the_starting_console_shows_only_its_main_window_disabled) {
  testing::ScriptedAgent agent;
  testing::RecordingPrompter prompter;
  ConsoleShell shell({.link = &agent, .prompter = &prompter});
  shell.ShowStartingLook();
  // Walking the console's own class list, not kTable, covers a newly added window without a change
  // here.
  for (const WindowClassEntry& windowClass : WindowClasses()) {
    SCOPED_TRACE(windowClass.className.data());
    EXPECT_EQ(shell.windows().Widget(windowClass.id)->isVisible(), windowClass.id == WindowId::kMain);
  }
  EXPECT_FALSE(shell.windows().Main()->isEnabled());
  EXPECT_FALSE(shell.connection().mainWindowActive);
  // Two written lists: the actions grayed while the console starts and those that stay usable
  // although the main window is disabled. An id in neither list is not checked, so a new action
  // has to be added to one of them by hand.
  for (const int id : {3004, 3006, 3010, 3011, 9011, 9025, 9030, 9002, 9040, 9018, 9041, 9024, 9035, 9022, 9017})
    EXPECT_FALSE(shell.actions().IsEnabled(id)) << id;
  for (const int id : {9034, 9001, 9014, 3001, 9004, 9003, 3002, 3003})
    EXPECT_TRUE(shell.actions().IsEnabled(id)) << id;
}

}  // namespace
}  // namespace zlv::console
