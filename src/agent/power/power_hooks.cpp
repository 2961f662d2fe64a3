#include "agent/power/power_hooks.h"

#include <chrono>
#include <vector>

#include "platform/display.h"

namespace zlv {
namespace {

// A window that does not answer the monitor-off command within this is
// skipped, so that one hung program cannot hold the idle policy.
constexpr std::chrono::milliseconds kMonitorOffBroadcastTimeout{2000};

bool DisplayMonitorIsOn() {
  std::vector<platform::DevicePowerState> states;
  if (!platform::CreateDisplay()->MonitorPowerStates(states)) return false;
  for (platform::DevicePowerState state : states)
    if (state == platform::DevicePowerState::kD0) return true;
  return false;
}

}  // namespace

PowerHooks& ThePowerHooks() {
  static PowerHooks hooks;
  return hooks;
}

void ResetPowerHooks() { ThePowerHooks() = PowerHooks{}; }

void BroadcastMonitorOff() { platform::CreateDisplay()->BroadcastMonitorOff(kMonitorOffBroadcastTimeout); }

bool MonitorIsOn() {
  const auto& hook = ThePowerHooks().GettingMonitorPowerState;
  return hook ? hook() : DisplayMonitorIsOn();
}

}  // namespace zlv
