// The console's settings and information windows beside the power scheme and
// job windows: Snooze Settings, Proxy Connection Settings, System
// Information with its five pages, Battery Information, Communication Ports
// and System Security Settings. Each is made inside its shell window and
// hooked to the shell: the menu commands open them, the initial load and the
// workers fill them, and the request-failed handlers put them back to rest.
#pragma once

#include "console/windows/battery_window.h"
#include "console/windows/console_shell.h"
#include "console/windows/exchange_link.h"
#include "console/windows/ports_window.h"
#include "console/windows/prompter.h"
#include "console/windows/proxy_window.h"
#include "console/windows/security_window.h"
#include "console/windows/snooze_window.h"
#include "console/windows/system_info_window.h"

namespace zlv::console {

class InfoWindowSet {
 public:
  // The shell, the link and the prompter outlive the set. `isAdministrator`:
  // the user administers the machine, the test the agent applies to a change
  // of its ports; only then does "&Communication Ports" open its window.
  InfoWindowSet(ConsoleShell& shell, ExchangeLink& link, Prompter& prompter, bool isAdministrator);

  SnoozeWindow& snooze() { return *snooze_; }
  ProxyWindow& proxy() { return *proxy_; }
  PortsWindow& ports() { return *ports_; }
  SecurityWindow& security() { return *security_; }
  SystemInfoWindow& systemInfo() { return *systemInfo_; }
  BatteryWindow& battery() { return *battery_; }

  // The main window's commands: each opens its window over the disabled main window.
  void OpenSnooze();
  void OpenProxy();
  void OpenPorts();
  void OpenSecurity();

 private:
  SettingsServices Services(std::function<void()> connectionLost);
  void CoverMain(WindowId id);

  ConsoleShell& shell_;
  ExchangeLink& link_;
  Prompter& prompter_;
  bool isAdministrator_;
  SettingsServices snoozeServices_, proxyServices_, portsServices_, securityServices_, systemInfoServices_,
      batteryServices_;
  SnoozeWindow* snooze_ = nullptr;
  ProxyWindow* proxy_ = nullptr;
  PortsWindow* ports_ = nullptr;
  SecurityWindow* security_ = nullptr;
  SystemInfoWindow* systemInfo_ = nullptr;
  BatteryWindow* battery_ = nullptr;
};

}  // namespace zlv::console
