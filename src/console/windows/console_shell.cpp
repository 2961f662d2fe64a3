/*
 * Builds the console's menus and tray menu, runs its worker threads, and switches its widgets
 * between the starting, connected, disconnected and paused looks. The main window's own controls
 * are reached through hooks that may be unset, so they are tested before a call here. Workers
 * sleep on manual-reset events: a request stores a command word and then sets the event, and one
 * stop event ends the waiting. A failed agent request ends in one of the On...ConnectionLost
 * handlers, which puts its window away, gives the main window back and then goes through
 * ShowConnectionLost.
 */
#include "console/windows/console_shell.h"

#include <QMenu>
#include <QMenuBar>

#include "console/windows/pause_state.h"
#include "platform/power_status.h"
#include "platform/text.h"
#include "product_version.h"

namespace zlv::console {
namespace {

using namespace action_ids;

// The menu items that need the agent, grayed while the console starts.
constexpr int kStartingGrayed[] = {3006, 3007, 3008, 3009, 3010, kResume, kTrayZelvane, kSystemInfo, kBatteryInfo,
                                   kSavingsReport, kPowerScheme, kSystemSecurity, kJobScheduler, kSnooze,
                                   kCommunicationPorts, kProxy, kUpdate, kRefresh};
// The items of the disconnected look, enabled again by the connected look.
constexpr int kAgentItems[] = {kSystemInfo, kSavingsReport, kPowerScheme, kSystemSecurity, kJobScheduler,
                               kSnooze, kProxy, kUpdate, kRefresh};
// The items ShowConnectionLost grays: the agent's items and the ports.
constexpr int kLostItems[] = {kSystemInfo, kPowerScheme, kJobScheduler, kSnooze, kSystemSecurity,
                              kSavingsReport, kCommunicationPorts, kProxy, kUpdate, kRefresh};
// The four control bits together (1 + 2 + 4 + 8 = 15), so that one EnableMain call switches every
// control the looks know.
constexpr unsigned kAllControls = kChangeButton | kResumeButton | kQuickPowerButtons | kSavingsList;

void AddTo(QMenu* menu, ActionRegistry& actions, MenuPlace place, std::initializer_list<int> ids) {
  for (const int id : ids) menu->addAction(actions.Action(id, place));
}

}  // namespace

std::u16string ConsoleShell::ConsoleVersion() {
  return platform::FormatC16("%u.%02u.%03u.%03u", kProductVersionMajor, kProductVersionMinor, kProductVersionBuild,
                             kProductVersionRevision);
}

std::u16string ConsoleShell::AboutVersionLine() {
  return u"Zelvane - Standard Edition  [ Version : " + ConsoleVersion() + u" ]";
}

std::u16string ConsoleShell::TrayVersionTip() {
  return u"Zelvane - Standard Edition  \n[ Version : " + ConsoleVersion() + u" ]";
}

// clock_ is a reference and is declared ahead of the three events, so it is already bound when
// they are constructed from it; keep that order in the class. A null context.clock selects the
// system clock.
ConsoleShell::ConsoleShell(const ShellContext& context)
    : context_(context),
      clock_(context.clock != nullptr ? *context.clock : platform::SystemClock()),
      stop_(clock_),
      refreshEvent_(clock_),
      updateEvent_(clock_) {
  actions_ = std::make_unique<ActionRegistry>(&gui_);
  // The main window is the Qt parent of the tray menu, so the menu is deleted along with it.
  ConsoleWindow* mainWindow = windows_.Main();

  // The tray menu: " Close", " Zelvane", " Pause" with its five durations,
  // " Resume", " Help", " About", the web address.
  trayMenu_ = new QMenu(mainWindow);
  AddTo(trayMenu_, *actions_, MenuPlace::kTray, {kTrayClose});
  trayMenu_->addSeparator();
  AddTo(trayMenu_, *actions_, MenuPlace::kTray, {kTrayZelvane});
  trayMenu_->addSeparator();
  QMenu* trayPause = trayMenu_->addMenu(QStringLiteral(" Pause"));
  AddTo(trayPause, *actions_, MenuPlace::kTray, {3006, 3007, 3008, 3009, 3010});
  AddTo(trayMenu_, *actions_, MenuPlace::kTray, {kResume});
  trayMenu_->addSeparator();
  AddTo(trayMenu_, *actions_, MenuPlace::kTray, {kTrayHelp, kTrayAbout});
  trayMenu_->addSeparator();
  AddTo(trayMenu_, *actions_, MenuPlace::kTray, {kWebSite});

  // The main window's menu bar.
  QMenuBar* bar = mainWindow->menuBar();
  QMenu* zelvane = bar->addMenu(QStringLiteral("&Zelvane"));
  AddTo(zelvane, *actions_, MenuPlace::kMenuBar, {kReinitialize});
  QMenu* pause = zelvane->addMenu(QStringLiteral("&Pause"));
  AddTo(pause, *actions_, MenuPlace::kMenuBar, {3006, 3007, 3008, 3009, 3010});
  AddTo(zelvane, *actions_, MenuPlace::kMenuBar, {kResume});
  zelvane->addSeparator();
  AddTo(zelvane, *actions_, MenuPlace::kMenuBar, {kExitToTray, kClose});
  QMenu* information = bar->addMenu(QStringLiteral("I&nformation"));
  AddTo(information, *actions_, MenuPlace::kMenuBar, {kSystemInfo, kBatteryInfo});
  information->addSeparator();
  AddTo(information, *actions_, MenuPlace::kMenuBar, {kSavingsReport});
  QMenu* settings = bar->addMenu(QStringLiteral("&Settings"));
  AddTo(settings, *actions_, MenuPlace::kMenuBar, {kPowerScheme, kCommunicationPorts});
  // Each of these four entries gets its own separator in front, which sets them apart from one
  // another and from the pair above.
  for (const int id : {kProxy, kSystemSecurity, kJobScheduler, kSnooze}) {
    settings->addSeparator();
    AddTo(settings, *actions_, MenuPlace::kMenuBar, {id});
  }
  QMenu* help = bar->addMenu(QStringLiteral("&Help"));
  AddTo(help, *actions_, MenuPlace::kMenuBar, {kHelp, kAbout});
  help->addSeparator();
  AddTo(help, *actions_, MenuPlace::kMenuBar, {kUpdate});
  help->addSeparator();
  AddTo(help, *actions_, MenuPlace::kMenuBar, {kWebSite});
  bar->addAction(actions_->Action(kRefresh, MenuPlace::kMenuBar));
  // Resume starts grayed because the connection record starts as resumed; SetTrayPaused enables
  // it.
  actions_->SetEnabled(kResume, false);

  // "Exit to Tray" hides the main window; a second start or the tray brings it back.
  actions_->OnTriggered(kExitToTray, [mainWindow] { mainWindow->hide(); });
  actions_->OnTriggered(kReinitialize, [this] { Reinitialize(); });

  // The settings and report windows return to the main window when closed.
  for (const WindowClassEntry& windowClass : WindowClasses()) {
    ConsoleWindow* window = windows_.Window(windowClass.id);
    // An id without a window is skipped, and the main window keeps its own way of closing, since
    // it cannot return to itself.
    if (window == nullptr || windowClass.kind == WindowKind::kMainWindow) continue;
    window->onClose = [this, window] {
      window->hide();
      ReturnToMainWindow();
    };
  }

  // With gui_ as the context object the step runs on the user-interface thread. The command is
  // tested again at every tick, and a step that was never set is passed over.
  QObject::connect(&animation_, &QTimer::timeout, &gui_, [this] {
    if (animationCommand_ == 1 && animationStep) animationStep();
  });
}

// The workers capture `this`, so they have to be joined before any member goes away; destroying a
// std::thread that is still joinable would also end the process.
ConsoleShell::~ConsoleShell() {
  StopWorkers();
  tray_.Remove();
}

// The queued connection makes this return at once, even when called on the user-interface thread:
// the work runs later from the event loop, in the order posted. A caller must therefore not expect
// its effect on return, and the work must own what it captures.
void ConsoleShell::PostToGui(std::function<void()> work) {
  QMetaObject::invokeMethod(&gui_, std::move(work), Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// Workers

void ConsoleShell::StartWorkers() {
  // A joinable update thread marks the workers as started, so a second call does not start them
  // twice.
  if (updateThread_.joinable()) return;
  updateThread_ = std::thread([this] { UpdateCheckThread(); });
  // The progress animation is a timer of the user-interface thread.
  animation_.setInterval(std::chrono::milliseconds(100));
  // Set before the thread exists, so that pollRunning() is already true when this method returns.
  pollRunning_ = true;
  pollThread_ = std::thread([this] { StatusPollThread(); });
  refreshThread_ = std::thread([this] { RefreshThread(); });
  // The watch begins here, so that a change right after the start is seen.
  auto watch = std::make_unique<platform::PowerSupplyWatch>(platform::PowerSupplySysRoot());
  // The watch is moved into the thread, which then owns it; the lambda is mutable so that it can
  // pass it on. PowerSource() is evaluated here on the calling thread, which gives the loop the
  // source as it was before the thread ran.
  powerThread_ = std::thread([this, watch = std::move(watch), last = PowerSource()]() mutable {
    PowerWatchLoop(std::move(watch), last);
  });
}

// The stop event must be set before the first join, or the join would wait for a loop that has no
// reason to end. The joinable tests make a repeated call pass over threads already joined.
void ConsoleShell::StopWorkers() {
  stop_.Set();
  for (std::thread* worker : {&pollThread_, &refreshThread_, &updateThread_})
    if (worker->joinable()) worker->join();
  animation_.stop();
  if (powerThread_.joinable()) powerThread_.join();
}

// A waiting request wins over the running one: with kRefreshSchemes (2) asked while
// kRefreshSystemDetails (1) runs, the result is 2.
int ConsoleShell::refreshCommand() const {
  const int asked = refreshCommand_.load();
  return asked != kRefreshNothing ? asked : refreshRunning_.load();
}

// The command is stored before the event is set, so that the woken worker finds it. There is one
// slot, not a queue: a second request made before the first is taken replaces it.
void ConsoleShell::RequestRefresh(int command) {
  refreshCommand_ = command;
  refreshEvent_.Set();
}

void ConsoleShell::RequestUpdateCheck(int command) {
  updateCommand_ = command;
  updateEvent_.Set();
}

// Starts and stops a QTimer, so it belongs on the user-interface thread. Command 1 runs the
// animation; any other value stops it.
void ConsoleShell::SetAnimation(int command) {
  animationCommand_ = command;
  if (command == 1)
    animation_.start();
  else
    animation_.stop();
}

void ConsoleShell::UpdateCheckThread() {
  // WaitAny gives the index of the event that is set: 0 is a request, and anything else, such as 1
  // for the stop, ends the thread.
  while (platform::WaitAny({&updateEvent_, &stop_}, platform::kInfinite) == 0) {
    // Reset comes before the command is taken, so a request arriving later sets the event again
    // and is not lost. If one arrives between the two lines, its command is taken now and the next
    // round calls the body with 0, which the body has to accept.
    updateEvent_.Reset();
    const int command = updateCommand_.exchange(0);
    if (updateCheckBody) updateCheckBody(command, stop_.PollFd());
  }
}

// ---------------------------------------------------------------------------
// Looks

void ConsoleShell::EnableMain(unsigned controls, bool enabled) {
  if (main.enableControls) main.enableControls(controls, enabled);
}

void ConsoleShell::ShowStartingLook() {
  ConsoleWindow* mainWindow = windows_.Main();
  mainWindow->show();
  mainWindow->setEnabled(false);
  connection_.mainWindowActive = false;
  for (const int id : kStartingGrayed) actions_->SetEnabled(id, false);
  EnableMain(kChangeButton | kResumeButton, false);
}

// Changes only the look: the connection flags stay as they are and no message appears, unlike
// ShowConnectionLost.
void ConsoleShell::ApplyDisconnectedLook() {
  for (const int id : kAgentItems) actions_->SetEnabled(id, false);
  EnableMain(kAllControls, false);
  if (main.clearSavingsList) main.clearSavingsList();
}

// Leaves kCommunicationPorts and kBatteryInfo alone, though the starting look grays both. Whether
// the ports may be used depends on isAdministrator, so enabling them here would ignore that.
void ConsoleShell::ApplyConnectedLook() {
  for (const int id : kAgentItems) actions_->SetEnabled(id, true);
  EnableMain(kAllControls, true);
}

// The flags are cleared and the look is switched before the message, so the console already shows
// the lost state while the message is up. Callers continue only when Message has returned.
int ConsoleShell::ShowConnectionLost() {
  connection_.connected = false;
  connection_.detailsLoaded = false;
  if (main.hideLoadProgress) main.hideLoadProgress();
  for (const int id : kLostItems) actions_->SetEnabled(id, false);
  EnableMain(kAllControls, false);
  if (main.clearSavingsList) main.clearSavingsList();
  return context_.prompter->Message({.owner = windows_.Main(),
                                     .text = std::u16string(kConnectionLostText),
                                     .caption = std::u16string(kConnectionIssueCaption),
                                     .icon = BoxIcon::kExclamation});
}

void ConsoleShell::ReturnToMainWindow() {
  ConsoleWindow* mainWindow = windows_.Main();
  mainWindow->setEnabled(true);
  connection_.mainWindowActive = true;
  mainWindow->activateWindow();
  mainWindow->update();
}

void ConsoleShell::CoverMainWindow() {
  windows_.Main()->setEnabled(false);
  connection_.mainWindowActive = false;
  if (main.resetSchemeSelector) main.resetSchemeSelector();
}

void ConsoleShell::HideAllWindows() {
  for (const WindowId id : {WindowId::kSysInfo, WindowId::kAppRule, WindowId::kAppSensorPolicy,
                            WindowId::kPowerScheme, WindowId::kCommunicationPorts, WindowId::kProxy,
                            WindowId::kBattery, WindowId::kSavingsReport})
    Hide(id);
  // Enabled before it is hidden, because a covered main window is disabled and would otherwise
  // still be so when shown again.
  windows_.Main()->setEnabled(true);
  windows_.Main()->hide();
}

void ConsoleShell::AddTrayIcon() { tray_.Add(kIconResumed, TrayVersionTip(), trayMenu_); }

// ---------------------------------------------------------------------------
// Pause and tray state

void ConsoleShell::SetTrayPaused() {
  actions_->SetEnabled(kResume, true);
  for (int id = kPause1Hour; id <= kPause5Hours; ++id) actions_->SetEnabled(id, false);
  connection_.resumed = false;
  tray_.Modify(kIconPaused, std::u16string(kPausedTip));
  if (main.repaint) main.repaint();
}

void ConsoleShell::SetTrayResumed() {
  actions_->SetEnabled(kResume, false);
  for (int id = kPause1Hour; id <= kPause5Hours; ++id) {
    actions_->SetChecked(id, false);
    actions_->SetEnabled(id, true);
  }
  tray_.Modify(kIconResumed, TrayVersionTip());
  if (main.repaint) main.repaint();
}

void ConsoleShell::SetPausedAndHide() {
  SetTrayPaused();
  EnableMain(kChangeButton, false);
  // An active main window has nothing over it, so hiding it is enough; otherwise the windows that
  // may cover it are hidden too.
  if (connection_.mainWindowActive)
    windows_.Main()->hide();
  else
    HideAllWindows();
}

void ConsoleShell::ApplyPauseStatus() {
  const PauseStatusDecision decision = DecidePauseStatus(tables_.pause.third());
  switch (decision.kind) {
    case PauseStatusDecision::Kind::kResumed:
      connection_.resumed = true;
      SetTrayResumed();
      break;
    case PauseStatusDecision::Kind::kPaused:
      // Checks the running duration and unchecks the other four: with decision.hours at 3, only
      // kPause1Hour + 2 is checked. SetTrayPaused then disables these items but keeps their check
      // marks.
      for (int hours = 1; hours <= 5; ++hours) actions_->SetChecked(kPause1Hour + hours - 1, hours == decision.hours);
      SetPausedAndHide();
      break;
    // An unknown status keeps the icon, menus and flag as they were.
    case PauseStatusDecision::Kind::kUnknown: break;
  }
}

// ---------------------------------------------------------------------------
// Request-failed handlers

void ConsoleShell::Hide(WindowId id) {
  QWidget* window = windows_.Widget(id);
  window->hide();
  window->update();
}

void ConsoleShell::Enable(WindowId id, bool enabled) { windows_.Widget(id)->setEnabled(enabled); }

namespace {
void Run(const std::function<void()>& hook) {
  if (hook) hook();
}
}  // namespace

// The main window is enabled before ShowConnectionLost because it owns the message box.
void ConsoleShell::OnSysInfoConnectionLost() {
  Hide(WindowId::kSysInfo);
  ReturnToMainWindow();
  Run(reset.sysInfoFirstPage);
  ShowConnectionLost();
}

void ConsoleShell::OnSchemeConnectionLost() {
  Run(reset.schemeResting);
  Hide(WindowId::kPowerScheme);
  ReturnToMainWindow();
  ShowConnectionLost();
}

void ConsoleShell::OnBatteryConnectionLost() {
  Hide(WindowId::kBattery);
  ReturnToMainWindow();
  ShowConnectionLost();
}

void ConsoleShell::OnSnoozeConnectionLost() {
  Hide(WindowId::kSnooze);
  ReturnToMainWindow();
  ShowConnectionLost();
  // Runs after the message has returned, so the window is put back at rest while already hidden.
  Run(reset.snoozeResting);
  Run(main.repaint);
}

void ConsoleShell::OnProxyConnectionLost() {
  Hide(WindowId::kProxy);
  ReturnToMainWindow();
  ShowConnectionLost();
  Run(reset.proxyResting);
  Run(main.repaint);
}

void ConsoleShell::OnPolicyConnectionLost() {
  Run(reset.schemeResting);
  Hide(WindowId::kAppSensorPolicy);
  Run(reset.policyReadOnly);
  // The scheme window is enabled before it is hidden, so that it does not come back disabled the
  // next time it is shown. Both windows are closed, as the main window is where the user
  // reconnects.
  Enable(WindowId::kPowerScheme, true);
  Hide(WindowId::kPowerScheme);
  ReturnToMainWindow();
  ShowConnectionLost();
}

void ConsoleShell::OnSchedulerConnectionLost() {
  Hide(WindowId::kJobScheduler);
  Run(reset.schedulerListState);
  ReturnToMainWindow();
  ShowConnectionLost();
  Run(main.repaint);
}

void ConsoleShell::OnDeviceControlConnectionLost() {
  Hide(WindowId::kSystemSecurity);
  ReturnToMainWindow();
  ShowConnectionLost();
  Run(main.repaint);
}

void ConsoleShell::OnReportConnectionLost() {
  Enable(WindowId::kSavingsReport, true);
  Hide(WindowId::kSavingsReport);
  ReturnToMainWindow();
  ShowConnectionLost();
}

// Closes two windows, the power consumption page and then the savings report, which is enabled
// first for its next opening.
void ConsoleShell::OnPowerConsumptionConnectionLost() {
  Run(reset.powerConsumptionResting);
  Hide(WindowId::kPowerConsumption);
  Enable(WindowId::kSavingsReport, true);
  Hide(WindowId::kSavingsReport);
  ReturnToMainWindow();
  ShowConnectionLost();
}

void ConsoleShell::OnAccessControlConnectionLost() {
  Run(reset.accessControlReload);
  Hide(WindowId::kCommunicationPorts);
  ReturnToMainWindow();
  ShowConnectionLost();
  Run(main.repaint);
}

}  // namespace zlv::console
