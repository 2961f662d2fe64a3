// The frame of the console: its windows, the actions of its menus, the tray,
// the link to the agent and its flags, the tables of the agent's last
// replies, the start-up load, the refresh and status poll workers, the
// connection-lost handlers, and the looks and pause state they switch.
//
// The windows fill themselves through the hooks below; each window's issue
// sets its own. Widgets and tables are touched on the user-interface thread
// only: the workers exchange and parse on their own threads and post the
// parsed tables to it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QObject>
#include <QTimer>

#include "console/client/reply_parsers.h"
#include "console/windows/action_registry.h"
#include "console/windows/console_tray.h"
#include "console/windows/exchange_link.h"
#include "console/windows/prompter.h"
#include "console/windows/window_table.h"
#include "platform/clock.h"
#include "platform/power_status.h"
#include "platform/sync.h"

class QMenu;

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants


// The pause of the reachability check between two tries, and their number.
inline constexpr std::chrono::seconds kReachRetryPause{5};
inline constexpr int kReachTries = 3;
// The status poll's interval, and its pauses before the second and third try.
inline constexpr std::chrono::milliseconds kPollInterval{480'000};
inline constexpr std::chrono::seconds kPollFirstRetry{30};
inline constexpr std::chrono::seconds kPollSecondRetry{60};

inline constexpr std::u16string_view kConnectionIssueCaption = u"Connection Issue";
// The reachability check's message after its third failure.
inline constexpr std::u16string_view kNotRespondingAtStartText =
    u"Zelvane service on 'localhost' is not responding!\nPlease check if Zelvane service is started and try to "
    u"reconnect .\n\nHint :\n           To check for services (in Windows) go to Start->Run.. , type "
    u"'services.msc', press Enter.\n           To reconnect (in Zelvane Console Menu) click on "
    u"Zelvane->Reinitialize .";
// The message of the disconnected state after a failed request.
inline constexpr std::u16string_view kConnectionLostText =
    u"Zelvane service on 'localhost' is not responding!\nPlease check if Zelvane service is started and try to "
    u"reconnect .\n\nHint :To check for services (in Windows) go to Start->Run.. type 'services.msc' press "
    u"Enter.\n         To reconnect (in Zelvane Console Menu) click on Zelvane->Reinitialize .";
inline constexpr std::u16string_view kPausedTip = u"Zelvane Paused";

// The first column of the main window's savings list, row by row.
inline constexpr std::u16string_view kSavingsRowLabels[] = {
    u"Date (YYYY-MM-DD)", u"Power saved", u"Percentage power saved", u"Co2 emission saved",
    u"Power Consumption (After Savings)"};

// The refresh worker's command words.
inline constexpr int kRefreshNothing = 0;
inline constexpr int kRefreshSystemDetails = 1;
inline constexpr int kRefreshSchemes = 2;

// ---------------------------------------------------------------------------
// Records

// The console's link to the agent: its flags, written by one thread and read
// by the others.
struct AgentConnection {
  std::atomic<bool> connected{false};
  std::atomic<bool> detailsLoaded{false};
  std::atomic<bool> trayRestore{false};
  std::atomic<bool> mainWindowActive{false};
  std::atomic<bool> resumed{true};
  // No battery in the machine (the last battery reply said "No System
  // battery"): the poll does not ask for the battery.
  std::atomic<bool> noBattery{false};
  std::atomic<std::uint16_t> port{0};
};

// The agent's last replies, as the windows show them (user-interface thread).
struct ConsoleTables {
  SystemDetailsTables systemDetails;
  BatteryInfoTable battery;
  NameTable schemes;
  NameTable policies;
  CurrentPowerSettings current;
  HostSettingsTable host;
  ProxySettingsTable proxy;
  SavingsTillDateTable savings;
  PauseStatusTable pause;
  PowerConsumptionTable powerConsumption;
  PatchListTable patches;
};

// The main window's controls that the looks switch.
enum MainControl : unsigned {
  kChangeButton = 1u << 0,
  kResumeButton = 1u << 1,
  kQuickPowerButtons = 1u << 2,  // the six of them
  kSavingsList = 1u << 3,
};

// What the main window does for the shell (the main window sets them).
struct MainWindowHooks {
  std::function<void()> showLoadProgress;
  std::function<void()> hideLoadProgress;
  std::function<void(int position)> setProgress;   // 0 to 100
  std::function<void(unsigned controls, bool enabled)> enableControls;
  std::function<void()> clearSavingsList;
  std::function<void(bool visible)> showBatteryGauge;
  std::function<void()> repaint;
  // The scheme selector back at rest: with the active scheme selected
  // (ResetSchemeSelector), or as it is (LockSchemeSelector, after a refresh).
  std::function<void()> resetSchemeSelector;
  std::function<void()> lockSchemeSelector;
  // The machine changed between mains and battery while connected (the
  // power-status event): the battery refresh of the main window.
  std::function<void()> powerSourceChanged;
};

// How each window takes the agent's tables (called on the user-interface
// thread, after the table in ConsoleTables was replaced).
struct WindowFillHooks {
  std::function<void(const SystemDetailsTables&)> systemInfoLists;  // the six lists of the System Information pages
  std::function<void(const BatteryInfoTable&)> batteryList;        // the Battery Information window's rows
  std::function<void(const NameTable&)> schemeCombos;              // FillSchemeCombos
  std::function<void(const NameTable&)> policyCombo;               // FillPolicyCombo
  std::function<void(const CurrentPowerSettings&)> schemeWindow;   // FillSchemeWindow
  std::function<void(std::u16string_view activeScheme)> selectActiveScheme;  // the main window's selector
  std::function<void(const HostSettingsTable&)> hostControls;      // FillHostControls
  std::function<void(const ProxySettingsTable&)> proxyControls;    // FillProxyControls
  std::function<void(const SavingsTillDateTable&)> savingsList;    // the main window's savings list
  std::function<void()> systemInfoFirstPage;                       // SwitchSysInfoTab(0)
  std::function<void(const PowerConsumptionTable&)> powerConsumptionPage;
  std::function<void(const BatteryInfoTable&)> batteryPolled;      // the two battery texts changed
};

// What each window puts back when its request failed, run by its handler.
struct WindowResetHooks {
  std::function<void()> sysInfoFirstPage;        // SwitchSysInfoTab(0)
  std::function<void()> schemeResting;           // Apply hidden, 3017 and 3011 enabled, Delete shown
  std::function<void()> policyReadOnly;          // SetPolicyWindowReadOnly
  std::function<void()> snoozeResting;           // OK and Change shown, inputs disabled, reply dropped
  std::function<void()> proxyResting;            // the same for the proxy window
  std::function<void()> schedulerListState;      // SetSchedulerViewState
  std::function<void()> powerConsumptionResting; // fields disabled, Edit Settings and OK shown
  std::function<void()> accessControlReload;     // ReloadHostSettings
};

// What the shell is given.
struct ShellContext {
  ExchangeLink* link = nullptr;
  platform::Clock* clock = nullptr;  // the process's clock when null
  Prompter* prompter = nullptr;
  bool isAdministrator = false;      // enables "&Communication Ports" after a load
};

// ---------------------------------------------------------------------------
// The shell

class ConsoleShell {
 public:
  // Creates every window (hidden), the actions, the menus and the tray record.
  explicit ConsoleShell(const ShellContext& context);
  ~ConsoleShell();
  ConsoleShell(const ConsoleShell&) = delete;
  ConsoleShell& operator=(const ConsoleShell&) = delete;

  ConsoleWindowTable& windows() { return windows_; }
  ActionRegistry& actions() { return *actions_; }
  ConsoleTray& tray() { return tray_; }
  AgentConnection& connection() { return connection_; }
  ConsoleTables& tables() { return tables_; }
  QMenu* trayMenu() const { return trayMenu_; }

  MainWindowHooks main;
  WindowFillHooks fill;
  WindowResetHooks reset;

  // --- start-up -----------------------------------------------------------
  // Starts the four workers (update check, progress animation, status poll,
  // refresh), in this order, and the watch of the machine's power source.
  void StartWorkers();
  // Asks every worker to stop and waits for them: status poll, refresh,
  // update check, progress animation, then the power source watch. A worker
  // waiting on a silent agent is woken. Safe to call twice.
  void StopWorkers();
  // Adds the tray icon with the resumed icon and the version tip.
  void AddTrayIcon();
  // Shows the main window disabled and grays what needs the agent.
  void ShowStartingLook();

  // --- looks ----------------------------------------------------------------
  void ApplyConnectedLook();
  void ApplyDisconnectedLook();
  // The disconnected state after a failed request: flags cleared, the look,
  // and the "Connection Issue" message; its result.
  int ShowConnectionLost();
  // Enables the main window, marks it active, activates and repaints it.
  void ReturnToMainWindow();
  // A window opened over the main window: the main window waits disabled and
  // inactive, its scheme selector back at rest on the active scheme.
  void CoverMainWindow();
  // Hides the settings and report windows, then the main window.
  void HideAllWindows();

  // --- pause and tray state -------------------------------------------------
  void SetTrayPaused();
  void SetTrayResumed();
  void SetPausedAndHide();
  // Applies slot 2 of the last pause-status table.
  void ApplyPauseStatus();

  // --- agent session --------------------------------------------------------
  // Checks that the agent answers (three tries, 5 seconds apart) and loads
  // everything; user-interface thread, blocking.
  void ConnectAndLoad();
  // "Re&initialize": the check and the load again, with the main window
  // disabled meanwhile and enabled and active afterwards.
  void Reinitialize();
  // The refresh worker's command: kRefreshSystemDetails or kRefreshSchemes.
  void RequestRefresh(int command);
  // The command asked and not yet taken, else the one running; kRefreshNothing
  // when the worker is idle.
  int refreshCommand() const;
  bool pollRunning() const { return pollRunning_.load(); }

  // --- the update check and the progress animation (filled by their window) --
  // The update check's body: runs on its worker with the command word the
  // user-interface thread set; `wakeFd` ends its exchanges at the stop.
  std::function<void(int command, int wakeFd)> updateCheckBody;
  // One step of the progress animation (a GUI timer) while its command is 1.
  std::function<void()> animationStep;
  void RequestUpdateCheck(int command);
  void SetAnimation(int command);

  // --- request-failed handlers ----------------------------------------------
  void OnSysInfoConnectionLost();
  void OnSchemeConnectionLost();
  void OnBatteryConnectionLost();
  void OnSnoozeConnectionLost();
  void OnProxyConnectionLost();
  void OnPolicyConnectionLost();
  void OnSchedulerConnectionLost();
  void OnDeviceControlConnectionLost();
  void OnReportConnectionLost();
  void OnPowerConsumptionConnectionLost();
  void OnAccessControlConnectionLost();

  // Runs `work` on the user-interface thread (from any thread).
  void PostToGui(std::function<void()> work);

  // The product's version in the suite's own numbering ("1.06.006.000" for
  // 1.6.6.0), and the two version lines formed from it.
  static std::u16string ConsoleVersion();
  static std::u16string AboutVersionLine();
  static std::u16string TrayVersionTip();

 private:
  // One exchange of `operation` (no parameter) on `channel`; the user-interface
  // thread's exchanges are not woken by the stop.
  ExchangeResult Ask(const AgentChannel& channel, std::u16string_view operation, int wakeFd = -1);
  void LoadAllFromAgent();
  void SetProgress(int position);
  void EnableMain(unsigned controls, bool enabled);
  void FillSystemDetails(const SystemDetailsTables& details);
  void ApplyBattery(const BatteryInfoTable& battery);
  void SelectActiveScheme();
  void RefreshThread();
  void StatusPollThread();
  void UpdateCheckThread();
  // Waits for changes of the machine's power supplies and posts a power event
  // when the power source (mains or battery) differs from the last one seen.
  // `last` is the source when the watch began.
  void PowerWatchLoop(std::unique_ptr<platform::PowerSupplyWatch> watch, std::optional<std::uint8_t> last);
  // The machine's power source now (the status record's AC line); none when
  // the status cannot be read.
  static std::optional<std::uint8_t> PowerSource();
  // The poll's request with its two retries; false after the third failure
  // (or at the stop, then `stopped` is set).
  bool PollExchange(const AgentChannel& channel, std::u16string_view operation, ExchangeResult& result,
                    bool& stopped);
  void Hide(WindowId id);
  void Enable(WindowId id, bool enabled);

  ShellContext context_;
  platform::Clock& clock_;
  QObject gui_;  // lives on the user-interface thread; posted work runs through it
  ConsoleWindowTable windows_;
  std::unique_ptr<ActionRegistry> actions_;
  QMenu* trayMenu_ = nullptr;
  ConsoleTray tray_;
  AgentConnection connection_;
  ConsoleTables tables_;

  platform::ManualResetEvent stop_;
  platform::ManualResetEvent refreshEvent_;
  platform::ManualResetEvent updateEvent_;
  std::atomic<int> refreshCommand_{kRefreshNothing};  // asked, not yet taken by the worker
  std::atomic<int> refreshRunning_{kRefreshNothing};  // the command the worker runs now
  std::atomic<int> updateCommand_{0};
  std::atomic<bool> pollRunning_{false};
  QTimer animation_;
  int animationCommand_ = 0;
  std::thread updateThread_;
  std::thread pollThread_;
  std::thread refreshThread_;
  std::thread powerThread_;
};

}  // namespace zlv::console
