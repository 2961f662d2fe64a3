/*
 * Turns console control events into agent actions: a logoff starts the after-logout thread, and a
 * shutdown runs an ordered stop that ends with the machine's own power scheme.
 */
#include "agent/power/console_control_events.h"

#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/logout_thread.h"
#include "agent/base/worker_slots.h"
#include "agent/power/machine_power_settings.h"
#include "agent/power/power_actions.h"
#include "agent/power/power_settings.h"
#include "common/log.h"
#include "platform/user_session.h"

namespace zlv {

int ControlExternalevents(int controlType) {
  TraceScope trace("ControlExternalevents");
  Guarded("#112\tCode:%s", [&] {
    if (controlType == platform::kCtrlLogoffEvent) {
      if (Logout().LogoutThreadRunning == 0) InitiateLogoutThread(kLogoutCountFromZero);
    } else if (controlType == platform::kCtrlShutdownEvent) {
      // The stop begins here: the orderly stop's waits count from now.
      MarkStopBegun();
      BeforeShutdownEventSetting();
      AgentEvents& events = Events();
      events.EventCodeEvent.Set();
      events.PauseEndEvent.Set();
      events.SchedulerChangedEvent.Set();
      events.PerfmonChangedEvent.Set();
      events.StopEvent.Set();
      // The threads get this time to see the stop before the restore. A thread that applied the
      // agent's scheme after the restore would leave the agent's values on the machine.
      AgentClock().Sleep(kShutdownEventSettle);
      ActSchemeOnMachine(kSchemeRestore);
    }
  });
  return 0;
}

}  // namespace zlv
