/*
 * Creates six windows inside the shell's frames and joins them to the shell with callbacks.
 * Requests leave through the service bundles, and tables a window fetches are written into the
 * shell's tables; tables the shell receives reach the windows through its fill hooks. The
 * constructor wires in order: bundles, windows, close and command handlers, menu actions, then
 * fill and reset hooks. The callbacks capture this object or the shell's tables, so both must stay
 * in place for as long as a callback can run.
 */
#include "console/windows/info_window_set.h"

#include "common/install_path.h"

namespace zlv::console {

// Builds one window's bundle. Sending, prompting, the way back and help start out the same for
// all; only the reaction to a lost connection is passed in.
SettingsServices InfoWindowSet::Services(std::function<void()> connectionLost) {
  SettingsServices services;
  services.send = [this](const AgentChannel& channel, std::u16string_view request) {
    // With -1 there is no wake descriptor, so the caller cannot cut this exchange short.
    return link_.Exchange(channel, request, -1);
  };
  services.prompter = &prompter_;
  services.connectionLost = std::move(connectionLost);
  services.backToMain = [this] { shell_.ReturnToMainWindow(); };
  services.help = [this](std::u16string_view topic) {
    prompter_.ShowHelp(InstallFile("docs\\help\\Zelvane_Help_SE.chm"), topic);
  };
  return services;
}

InfoWindowSet::InfoWindowSet(ConsoleShell& shell, ExchangeLink& link, Prompter& prompter, bool isAdministrator)
    : shell_(shell), link_(link), prompter_(prompter), isAdministrator_(isAdministrator) {
  // Each window has a bundle of its own in a member, completed before the window is made from it
  // below.
  snoozeServices_ = Services([this] { shell_.OnSnoozeConnectionLost(); });
  proxyServices_ = Services([this] { shell_.OnProxyConnectionLost(); });
  portsServices_ = Services([this] { shell_.OnAccessControlConnectionLost(); });
  securityServices_ = Services([this] { shell_.OnDeviceControlConnectionLost(); });
  // System Security's "OK" and "Set" also put the main window's scheme
  // selector back at rest.
  securityServices_.backToMain = [this] {
    shell_.ReturnToMainWindow();
    if (shell_.main.resetSchemeSelector) shell_.main.resetSchemeSelector();
  };
  systemInfoServices_ = Services([this] { shell_.OnSysInfoConnectionLost(); });
  batteryServices_ = Services([this] { shell_.OnBatteryConnectionLost(); });

  ConsoleWindowTable& windows = shell.windows();
  // Capturing this reference by reference binds to the shell's own tables, not to the local name,
  // so the hooks below stay valid after the constructor returns.
  ConsoleTables& tables = shell.tables();
  snooze_ = new SnoozeWindow(snoozeServices_, windows.Window(WindowId::kSnooze)->client());
  proxy_ = new ProxyWindow(proxyServices_, windows.Window(WindowId::kProxy)->client());
  proxy_->onFetched = [&tables](const ProxySettingsTable& t) { tables.proxy = t; };
  ports_ = new PortsWindow(portsServices_, windows.Window(WindowId::kCommunicationPorts)->client());
  ports_->onFetched = [&tables](const HostSettingsTable& t) { tables.host = t; };
  security_ = new SecurityWindow(securityServices_, windows.Window(WindowId::kSystemSecurity)->client());
  // Read at each call, so a host name that arrives with a later fetch is picked up.
  security_->hostName = [&tables] { return tables.systemDetails.hostName; };
  systemInfo_ = new SystemInfoWindow(
      systemInfoServices_,
      {windows.Page(WindowId::kSysInfoCpuTab), windows.Page(WindowId::kSysInfoPowerTab),
       windows.Page(WindowId::kSysInfoOsTab), windows.Page(WindowId::kSysInfoNetworkTab),
       windows.Page(WindowId::kSysInfoDiskTab)},
      windows.Window(WindowId::kSysInfo)->client());
  systemInfo_->onFetched = [&tables](const SystemDetailsTables& t) { tables.systemDetails = t; };
  systemInfo_->refreshInBackground = [this] { shell_.RequestRefresh(kRefreshSystemDetails); };
  battery_ = new BatteryWindow(batteryServices_, windows.Window(WindowId::kBattery)->client());
  battery_->onFetched = [&tables](const BatteryInfoTable& t) { tables.battery = t; };
  battery_->powerModeChanged = [this] {
    if (shell_.main.repaint) shell_.main.repaint();
  };

  // Close boxes and menu items.
  windows.Window(WindowId::kSnooze)->onClose = [this] { snooze_->OnCloseBox(); };
  windows.Window(WindowId::kSnooze)->onCommand = [this](int command) { snooze_->OnCommand(command); };
  // Proxy and ports run their OK handler for the close box; snooze and security have a separate
  // one.
  windows.Window(WindowId::kProxy)->onClose = [this] { proxy_->OnOk(); };
  windows.Window(WindowId::kProxy)->onCommand = [this](int command) { proxy_->OnCommand(command); };
  windows.Window(WindowId::kCommunicationPorts)->onClose = [this] { ports_->OnOk(); };
  windows.Window(WindowId::kCommunicationPorts)->onCommand = [this](int command) { ports_->OnCommand(command); };
  windows.Window(WindowId::kSystemSecurity)->onClose = [this] { security_->OnCloseBox(); };
  windows.Window(WindowId::kSystemSecurity)->onCommand = [this](int command) { security_->OnCommand(command); };
  windows.Window(WindowId::kSysInfo)->onClose = [this] { systemInfo_->OnClose(); };
  windows.Window(WindowId::kSysInfo)->onCommand = [this](int command) { systemInfo_->OnCommand(command); };
  windows.Window(WindowId::kBattery)->onClose = [this] { battery_->OnClose(); };
  windows.Window(WindowId::kBattery)->onCommand = [this](int command) { battery_->OnCommand(command); };

  ActionRegistry& actions = shell.actions();
  actions.OnTriggered(action_ids::kSnooze, [this] { OpenSnooze(); });
  actions.OnTriggered(action_ids::kProxy, [this] { OpenProxy(); });
  actions.OnTriggered(action_ids::kCommunicationPorts, [this] { OpenPorts(); });
  actions.OnTriggered(action_ids::kSystemSecurity, [this] { OpenSecurity(); });

  // The shell's tables into the windows, beside whatever else takes them.
  const auto chain = [](auto& hook, auto mine) {
    // The old hook is copied into the new one before being overwritten; held by reference it would
    // end up calling itself. An earlier taker runs first and the window second, and an empty
    // earlier hook is skipped.
    hook = [before = hook, mine](const auto& table) {
      if (before) before(table);
      mine(table);
    };
  };
  chain(shell.fill.systemInfoLists, [this](const SystemDetailsTables& t) { systemInfo_->FillLists(t); });
  chain(shell.fill.batteryList, [this](const BatteryInfoTable& t) { battery_->Fill(t); });
  chain(shell.fill.batteryPolled, [this](const BatteryInfoTable& t) { battery_->Fill(t); });
  chain(shell.fill.hostControls, [this](const HostSettingsTable& t) { ports_->Fill(t); });
  chain(shell.fill.proxyControls, [this](const ProxySettingsTable& t) { proxy_->Fill(t); });
  // Plain assignment, unlike the chained hooks above: whatever was set here or in the reset hooks
  // below is replaced.
  shell.fill.systemInfoFirstPage = [this] { systemInfo_->SwitchTab(0); };
  shell.reset.sysInfoFirstPage = [this] { systemInfo_->SwitchTab(0); };
  shell.reset.snoozeResting = [this] { snooze_->Rest(); };
  shell.reset.proxyResting = [this] { proxy_->Rest(); };
  shell.reset.accessControlReload = [this] { ports_->ReloadHostSettings(); };
}

void InfoWindowSet::CoverMain(WindowId id) {
  // Open can end without a visible window, for example after a failed fetch; the main window must
  // then stay uncovered, or the user would have nothing to work with.
  if (!shell_.windows().Window(id)->isVisible()) return;
  shell_.CoverMainWindow();
}

void InfoWindowSet::OpenSnooze() {
  snooze_->Open();
  CoverMain(WindowId::kSnooze);
}

void InfoWindowSet::OpenProxy() {
  proxy_->Open();
  CoverMain(WindowId::kProxy);
}

void InfoWindowSet::OpenPorts() {
  // Checked here too, since this method is public and can be reached without the menu.
  if (!isAdministrator_) return;
  ports_->Open();
  CoverMain(WindowId::kCommunicationPorts);
}

void InfoWindowSet::OpenSecurity() {
  security_->Open();
  CoverMain(WindowId::kSystemSecurity);
}

}  // namespace zlv::console
