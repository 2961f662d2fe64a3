#include "agent/power/after_logout.h"

#include <vector>

#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/agent_log.h"
#include "agent/base/audit_file.h"
#include "agent/base/logout_thread.h"
#include "agent/base/os_version.h"
#include "agent/base/power_state.h"
#include "agent/base/worker_slots.h"
#include "agent/machine/machine_identity.h"
#include "agent/power/idle_policy.h"
#include "agent/power/machine_power_settings.h"
#include "agent/power/power_hooks.h"
#include "agent/power/power_settings.h"
#include "agent/settings/settings_records.h"
#include "common/log.h"
#include "platform/session.h"
#include "platform/user_session.h"

namespace zlv {
namespace {

// A name of fewer characters is no user.
constexpr std::size_t kMinUserNameChars = 2;

bool IsYes(std::u16string_view text) {
  return text.size() == 3 && (text[0] == u'Y' || text[0] == u'y') && (text[1] == u'E' || text[1] == u'e') &&
         (text[2] == u'S' || text[2] == u's');
}

platform::WideField<256> ConsoleUser() {
  platform::WideField<256> name;
  Findusername(name);
  return name;
}

// Clears LogoutThreadStarted however the thread ends, so that the next
// InitiateLogoutThread can start it again.
struct StartedFlagGuard {
  ~StartedFlagGuard() {
    Logout().LogoutThreadStarted = 0;
    Logout().AfterLogoutMinute = 1;
  }
};

}  // namespace

AfterLogoutState& TheAfterLogoutState() {
  static AfterLogoutState state;
  return state;
}

void ResetAfterLogoutState() {
  AfterLogoutState& s = TheAfterLogoutState();
  s.LogoutThreadRanBefore = 0;
  s.LogoffMonitorOff.Set({});
}

void AfterLogoutIdletimeThreadTracking() {
  TraceScope trace("AfterLogoutIdletimeThreadTracking");
  StartedFlagGuard started;
  Guarded("#113\tCode:%s", [] {
    LogInfo("InfoS:Logout");
    AfterLogoutState& state = TheAfterLogoutState();
    LogoutFlags& flags = Logout();
    PowerControlState& power = ThePowerControlState();
    std::uint32_t displayTimeout = kFirstDisplayTimeoutSeconds;

    platform::WideField<256> name = ConsoleUser();
    if (name.size() >= kMinUserNameChars) flags.LogoutThreadRunning = 0;

    platform::OsVersionInfo version;
    version.majorVersion = 0;
    version.minorVersion = 0;
    GetOsVersionInfo(version);
    const bool windows2000 = version.majorVersion == 5 && version.minorVersion == 0;

    if (state.LogoutThreadRanBefore == 1) {
      WriteAuditEntry(u"", 3);
    } else {
      state.LogoutThreadRanBefore = 1;
    }

    bool userBack = false;
    while (!Events().StopEvent.Wait(kAfterLogoutPass)) {
      if (flags.UserActive == 1) {
        flags.LogoutStartMode = kLogoutCountFromLogoffTime;
        power.IdleMinutes = 0;
        power.IdleActionArmed[kIdleMonitorOff] = 1;
        userBack = true;
        break;
      }
      name = ConsoleUser();
      if (!name.empty()) {
        userBack = true;
        break;
      }
      if (IsYes(state.LogoffMonitorOff.Get().view()) || power.IdleActionArmed[kIdleMonitorOff] == 0) {
        if (MonitorIsOn()) {
          MonitoroffSettingsAfterLogout(displayTimeout);
          if (windows2000) BroadcastMonitorOff();
        }
        power.IdleActionArmed[kIdleMonitorOff] = 0;
      }
      displayTimeout = kLaterDisplayTimeoutSeconds;
      std::int64_t idle = flags.AfterLogoutMinute;
      if (flags.LogoutStartMode == kLogoutCountFromLogoffTime) idle += Settings().ActiveScheme.Copy()->Logofftime;
      power.IdleMinutes = idle;
      DecideIdle(idle);
      ++flags.AfterLogoutMinute;
    }

    // A user is back: the agent's scheme applies again. On a stop it is not
    // applied: the stop restores the machine's own settings, and an apply
    // after that restore would leave the agent's values behind it.
    if (userBack) {
      ActSchemeOnMachine(kSchemeApply);
    }
    state.LogoffMonitorOff.Set({});
    flags.LogoutStartMode = kLogoutCountFromLogoffTime;
    power.IdleMinutes = 0;
    power.IdleActionArmed[kIdleMonitorOff] = 1;
    flags.UserActive = 1;
    // A user is back: the phase is over (a stop leaves it as it is).
    if (userBack) flags.LogoutThreadRunning = 0;
    // On a stop the main thread's last lines close the log; a line from here
    // could land after them (the stop waits for this thread only briefly).
    if (userBack) LogInfo("InfoSs:Logout and Username : %s", platform::Utf16ToUtf8(name.view()).c_str());
  });
}

}  // namespace zlv
