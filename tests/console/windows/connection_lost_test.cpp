// The request-failed handlers: each takes its window (and the one stacked
// under it) off the screen, resets what its window resets at its place in the
// sequence, and returns to the main window in the disconnected state.

#include <gtest/gtest.h>

#include "console/windows/console_shell.h"
#include "shell_fixture.h"

namespace zlv::console {
namespace {

using namespace action_ids;

// Runs the shell's request-failed handlers from one table and checks a common end state plus the
// order of side effects particular to each handler. A row gives the handler as a member function
// pointer, the window it must hide and, for two of them, the window stacked beneath. The test
// hooks the shell's reset and repaint callbacks and the recording prompter to one shared log, so
// callbacks and message boxes land in a single list that is compared with the row's sequence.
// Shell, agent and prompter are built anew for each row, so no connection state carries over to
// the next handler.
struct HandlerCase {
  const char* name;
  void (ConsoleShell::*handler)();
  WindowId window;
  std::optional<WindowId> under;  // the window stacked under it, enabled again and hidden
  // The order of the window's resets and the "Connection Issue" box.
  std::vector<std::string> sequence;
};

// The sequences are compared whole, so a row also states what must not happen: battery expects
// only the box, and an extra repaint would fail it. Order counts too: scheme resets before the
// box, while snooze shows the box first and then resets and repaints.
const HandlerCase kHandlers[] = {
    {"sysinfo", &ConsoleShell::OnSysInfoConnectionLost, WindowId::kSysInfo, {},
     {"sysInfoFirstPage", "box:Connection Issue"}},
    {"scheme", &ConsoleShell::OnSchemeConnectionLost, WindowId::kPowerScheme, {},
     {"schemeResting", "box:Connection Issue"}},
    {"battery", &ConsoleShell::OnBatteryConnectionLost, WindowId::kBattery, {}, {"box:Connection Issue"}},
    {"snooze", &ConsoleShell::OnSnoozeConnectionLost, WindowId::kSnooze, {},
     {"box:Connection Issue", "snoozeResting", "repaint"}},
    {"proxy", &ConsoleShell::OnProxyConnectionLost, WindowId::kProxy, {},
     {"box:Connection Issue", "proxyResting", "repaint"}},
    {"policy", &ConsoleShell::OnPolicyConnectionLost, WindowId::kAppSensorPolicy, WindowId::kPowerScheme,
     {"schemeResting", "policyReadOnly", "box:Connection Issue"}},
    {"scheduler", &ConsoleShell::OnSchedulerConnectionLost, WindowId::kJobScheduler, {},
     {"schedulerListState", "box:Connection Issue", "repaint"}},
    {"device control", &ConsoleShell::OnDeviceControlConnectionLost, WindowId::kSystemSecurity, {},
     {"box:Connection Issue", "repaint"}},
    {"report", &ConsoleShell::OnReportConnectionLost, WindowId::kSavingsReport, {}, {"box:Connection Issue"}},
    {"power consumption", &ConsoleShell::OnPowerConsumptionConnectionLost, WindowId::kPowerConsumption,
     WindowId::kSavingsReport, {"powerConsumptionResting", "box:Connection Issue"}},
    {"access control", &ConsoleShell::OnAccessControlConnectionLost, WindowId::kCommunicationPorts, {},
     {"accessControlReload", "box:Connection Issue", "repaint"}},
};

TEST(ConnectionLost, every_handler_returns_to_the_main_window_in_the_disconnected_state) {
  testing::App();
  for (const HandlerCase& c : kHandlers) {
    SCOPED_TRACE(c.name);
    testing::ScriptedAgent agent;
    testing::RecordingPrompter prompter;
    std::vector<std::string> log;
    prompter.log = &log;
    ConsoleShell shell({.link = &agent, .prompter = &prompter});
    // The callbacks hold the log by reference. It is declared before the shell and therefore
    // outlives the callbacks stored in it.
    auto record = [&log](const char* what) { return [&log, what] { log.push_back(what); }; };
    shell.reset = {.sysInfoFirstPage = record("sysInfoFirstPage"),
                   .schemeResting = record("schemeResting"),
                   .policyReadOnly = record("policyReadOnly"),
                   .snoozeResting = record("snoozeResting"),
                   .proxyResting = record("proxyResting"),
                   .schedulerListState = record("schedulerListState"),
                   .powerConsumptionResting = record("powerConsumptionResting"),
                   .accessControlReload = record("accessControlReload")};
    shell.main.repaint = record("repaint");
    bool savingsCleared = false;
    // Kept out of the log because only the fact of the call is checked, not its place in the
    // sequence.
    shell.main.clearSavingsList = [&] { savingsCleared = true; };

    // Connected, with the window open over the disabled main window (and over
    // the window it was opened from, disabled too).
    shell.connection().connected = true;
    shell.connection().detailsLoaded = true;
    // These values are the opposite of the expected end state, so the checks below cannot pass on
    // values nobody touched.
    shell.connection().mainWindowActive = false;
    for (const int id : {kSystemInfo, kPowerScheme, kRefresh, kCommunicationPorts, kBatteryInfo})
      shell.actions().SetEnabled(id, true);
    ConsoleWindow* mainWindow = shell.windows().Main();
    mainWindow->show();
    mainWindow->setEnabled(false);
    if (c.under) {
      shell.windows().Widget(*c.under)->show();
      shell.windows().Widget(*c.under)->setEnabled(false);
    }
    shell.windows().Widget(c.window)->show();

    (shell.*c.handler)();

    // Covers order, duplicates and missing steps at once, since the shared log also holds the box
    // entries.
    EXPECT_EQ(log, c.sequence);
    EXPECT_FALSE(shell.windows().Widget(c.window)->isVisible());
    if (c.under) {
      EXPECT_FALSE(shell.windows().Widget(*c.under)->isVisible());
      // Hiding a widget does not enable it, so a handler that only hid this window would leave it
      // disabled for its next opening.
      EXPECT_TRUE(shell.windows().Widget(*c.under)->isEnabled());
    }
    EXPECT_TRUE(mainWindow->isVisible());
    EXPECT_TRUE(mainWindow->isEnabled());
    EXPECT_TRUE(shell.connection().mainWindowActive);
    EXPECT_FALSE(shell.connection().connected);
    EXPECT_FALSE(shell.connection().detailsLoaded);
    EXPECT_TRUE(savingsCleared);
    for (const int id : {kSystemInfo, kPowerScheme, kRefresh, kCommunicationPorts})
      EXPECT_FALSE(shell.actions().IsEnabled(id)) << id;
    // The user can reconnect from the menu bar.
    EXPECT_TRUE(shell.actions().IsEnabled(kBatteryInfo));
    EXPECT_TRUE(shell.actions().IsEnabled(kReinitialize));
    // An assertion, not an expectation, because the next lines read the first box. If it fails,
    // the test ends and the remaining rows are not run.
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_EQ(prompter.boxes[0].text, kConnectionLostText);
    // The box must belong to the main window, since the window that lost its request is off the
    // screen.
    EXPECT_EQ(prompter.boxes[0].owner, mainWindow);
  }
}

}  // namespace
}  // namespace zlv::console
