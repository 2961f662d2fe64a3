/*
 * Puts the process-wide state that the agent and its platform layer keep back to start values, so
 * that one process can go through start-up more than once. It runs as one straight sequence, from
 * the platform's fault switches up through base, machine, settings, accounting, power and requests
 * to the app layer. Records are cleared in place through their accessors. The app layer comes last
 * and puts back the routines and seams through which the next start-up and main loop reach the
 * pieces below.
 */
#include "agent/app/agent_reset.h"

#include "agent/accounting/energy_counters.h"
#include "agent/accounting/power_model.h"
#include "agent/app/agent_seams.h"
#include "agent/app/main_loop.h"
#include "agent/app/startup.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/agent_identity.h"
#include "agent/base/agent_log.h"
#include "agent/base/audit_file.h"
#include "agent/base/core_state.h"
#include "agent/base/day_files.h"
#include "agent/base/logout_thread.h"
#include "agent/base/peer_lines.h"
#include "agent/base/power_state.h"
#include "agent/base/program_launch.h"
#include "agent/base/time_checker.h"
#include "agent/base/utility_faults.h"
#include "agent/base/worker_slots.h"
#include "agent/machine/machine_identity.h"
#include "agent/machine/system_info.h"
#include "agent/power/activity_guards.h"
#include "agent/power/after_logout.h"
#include "agent/power/idle_policy.h"
#include "agent/power/power_actions.h"
#include "agent/power/power_hooks.h"
#include "agent/power/power_settings.h"
#include "agent/power/link/user_link.h"
#include "agent/requests/event_dispatch.h"
#include "agent/requests/maintenance_requests.h"
#include "agent/requests/proxy_requests.h"
#include "agent/requests/request_server.h"
#include "agent/settings/device_settings.h"
#include "agent/settings/installed_apps.h"
#include "agent/settings/perfmon_settings.h"
#include "agent/settings/power_cal_settings.h"
#include "agent/settings/settings_records.h"
#include "agent/settings/snooze_settings.h"
#include "common/log.h"
#include "common/privilege.h"
#include "common/xmlutils.h"
#include "platform/console_control.h"
#include "platform/crypto.h"
#include "platform/devices.h"
#include "platform/display.h"
#include "platform/http.h"
#include "platform/net.h"
#include "platform/pipe.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "platform/tasks.h"
#include "platform/wmi.h"

namespace zlv {

// Takes no lock itself and works record by record, so a worker still running could see some
// records reset and others not yet.
void ResetAgentState() {
  // Platform and common: the fault switches and the privilege record.
  platform::PipeFaultSwitches().Clear();
  platform::NetFaultSwitches().Clear();
  platform::RegistryFaultSwitches().Clear();
  platform::WmiFaultSwitches().Clear();
  platform::CryptoFaultSwitches().Clear();
  platform::DisplayFaultSwitches().failEnumeration = false;
  platform::DeviceFaultSwitches().Clear();
  platform::TaskFaultSwitches().Clear();
  platform::HttpFaultSwitches().Clear();
  XmlFaultSwitches().Clear();
  ResetPrivilegeState();
  // A command line switch can turn tracing on; left on, it would carry over into a following run
  // whose command line does not ask for it.
  SetTracing(false);

  // base
  ResetWorkerSlots();
  // The frame state holds StopRequested, which start-up acts on once the events exist: a request
  // left from the last run would stop the next one.
  ResetFrameState();
  ResetLogFiles();
  ResetPeerLines();
  ResetHeldAuditCommands();
  // AdvanceUptime takes a tick below the stored one for a wrap of the 32-bit counter. With
  // UptimeMs left at 5000, a first tick of 1000 would give 4294968296 ms.
  ResetCoreState();
  ResetPowerControlState();
  ResetProcessScanFlags();
  ResetLogoutThread();
  ResetTimeChecker();
  UtilityFaultSwitches().Clear();
  ResetAgentIdentity();
  ResetDayFileHooks();
  TheEventSlot().Clear();

  // machine
  ResetMachineIdentityState();
  // Assigning a fresh record returns each member to its default, while references to the object
  // stay valid.
  TheSystemDetails() = SystemDetailsRecords{};

  // settings
  ResetSettings();
  ResetSettingsHooks();
  ResetSnoozeSettings();
  ResetDeviceSettings();
  ResetInstalledAppHooks();
  LivePerfmonSettings().Clear();
  LivePowerCalSettings().Clear();

  // accounting
  ResetEnergyState();
  ResetPowerModelHooks();

  // power
  ResetLinkState();
  ResetPowerHooks();
  ResetIdleSensors();
  ResetActivityGuardHooks();
  platform::ClearConsoleControlHandlers();
  platform::ConsoleControlFaultSwitches().install = 0;
  // power actions, power settings, after-logout tracking
  ResetPowerSettingsHooks();
  ResetPowerSettingsState();
  ResetPowerActionState();
  ResetAfterLogoutState();
  platform::PowerFaultSwitches().Clear();

  // requests
  ResetRequestServerState();
  ForgetPatchDetailsListing();
  LiveProxySettings().Clear();
  ResetEventDispatch();  // its routines, the requested scheme, the reports not yet delivered

  // app
  StartupFaultSwitches().Clear();
  // The whole struct is replaced, so CheckingStopSvc and CheckingSocketRequest go back to null and
  // their slots stay empty until a caller sets them again.
  TheWorkerRoutines() = RealWorkerRoutines();
  ResetLoopWork();
  // With every member null, InstallAgentSeams puts its own static request server in for the
  // console server and passes the other five on as null.
  InstallAgentSeams({});
}

}  // namespace zlv
