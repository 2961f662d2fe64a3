#include "agent/app/agent_seams.h"

#include "agent/base/machine_power.h"
#include "agent/devices/device_control.h"
#include "agent/power/after_logout.h"
#include "agent/power/console_control_events.h"
#include "agent/power/pause.h"
#include "agent/power/power_actions.h"
#include "agent/power/power_hooks.h"
#include "agent/power/power_settings.h"
#include "agent/power/link/user_link.h"
#include "agent/reports/software_upload.h"
#include "agent/requests/event_dispatch.h"
#include "agent/requests/proxy_requests.h"
#include "agent/requests/request_server.h"
#include "agent/schedule/scheduler_thread.h"
#include "agent/settings/installed_apps.h"
#include "platform/installed_packages.h"

namespace zlv {

WorkerRoutines RealWorkerRoutines() {
  WorkerRoutines w;
  w.SchedulerTracking = SchedulerTracking;
  w.IdletimeTracking = IdletimeTracking;
  w.PauseTimeExpire = PauseTimeExpire;
  w.AfterLogoutIdletimeThreadTracking = AfterLogoutIdletimeThreadTracking;
  w.Eventsendingthread = Eventsendingthread;
  return w;
}

WorkerRoutines& TheWorkerRoutines() {
  static WorkerRoutines routines = RealWorkerRoutines();
  return routines;
}

namespace {

// The console request server as the power control reaches it: its door,
// which the power actions and the scheduler close and open around a
// suspend.
class RequestServerOfAgent final : public ConsoleServer {
 public:
  void SetServerEnabled(bool enabled) override { zlv::SetServerEnabled(enabled); }
};

}  // namespace

void InstallAgentSeams(const AgentSeams& seams) {
  static RequestServerOfAgent requestServer;
  SetConsoleServer(seams.consoleServer != nullptr ? seams.consoleServer : &requestServer);
  SetSessionSender(seams.sender);
  SetAgentPowerManager(seams.powerManager);
  SetMachinePowerSettings(seams.powerSettings);
  SetIdleDecider(seams.idleDecider);
  SetHostAccounts(seams.hostAccounts);
}

void InstallRealHooks() {
  InstallDeviceControl();
  // The console's pause and resume requests.
  PowerHooks& power = ThePowerHooks();
  power.StartPause = StartPause;
  power.ResumePause = ResumePause;
  // The installed programs an inventory lists: the machine's own packages,
  // taken into the emulated registry once.
  platform::SeedUninstallKey();
  TheInstalledAppHooks().SendInstalledApplication = [](const InstalledAppTable& scan, InstalledAppTable& stored) {
    return SendInstalledApplication(scan, stored, *LiveProxySettings().Copy());
  };
}

}  // namespace zlv
