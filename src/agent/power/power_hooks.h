// Hooks of the power control: the monitor's power state (empty: the
// machine's display answers), and the console's pause and resume, which the
// top of the agent wires to this folder's pause (InstallRealHooks). An empty
// hook does nothing and logs nothing. Tests install fakes. Change the hooks
// only while no agent thread runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/console_control.h"

namespace zlv {

struct PowerHooks {
  // True when the monitor is on. Default: a present monitor of the machine's
  // display is in D0 (off when the monitors cannot be listed).
  std::function<bool()> GettingMonitorPowerState;
  // Used by the console's pause and resume requests:
  // The console's pause of `duration` hours (TimeToadd, NotPaused 0,
  // "ZelvanePaused", the expiry thread); false when the expiry thread could
  // not be started (logged there as "ErrorN0:8" with its error). Empty: the
  // request keeps the pause's end and flag itself and PauseStatus ends it
  // when it has passed.
  std::function<bool(std::u16string_view duration)> StartPause;
  // The console's resume: the pause ends now and its expiry thread wakes.
  // Empty: the request ends the pause itself.
  std::function<void()> ResumePause;
};

PowerHooks& ThePowerHooks();
// Every hook back to its default.
void ResetPowerHooks();

// The monitor-off system command to every top-level window of the machine's
// display (each send gives up after 2,000 ms).
void BroadcastMonitorOff();
// GettingMonitorPowerState through its hook (or the display).
bool MonitorIsOn();

}  // namespace zlv
