// The machine's monitors: the power state of each present monitor and the
// system commands that switch them. On the emulated machine the states stand
// in <machine>/display/monitors, one line per present monitor ("D0" on ..
// "D3" off); without that file the machine has one monitor, on. A command
// changes the file and writes a journal line; no real display is touched.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

namespace platform {

// A device's power state as the configuration manager reports it.
enum class DevicePowerState : int { kUnspecified = 0, kD0 = 1, kD1 = 2, kD2 = 3, kD3 = 4 };

// The state's name in the machine folder's stores ("D0" to "D3"; "Unspecified").
const char* DevicePowerStateName(DevicePowerState state);
// The state a stored name gives, without regard to case; kUnspecified for
// any other text.
DevicePowerState ParseDevicePowerState(std::string_view text);

class Display {
 public:
  virtual ~Display() = default;
  // The power state of each present monitor-class device, in device order.
  // False when the devices cannot be enumerated (`states` is then empty).
  virtual bool MonitorPowerStates(std::vector<DevicePowerState>& states) = 0;
  // Puts every present monitor into `state`. False when it cannot be stored.
  virtual bool SetMonitorPowerState(DevicePowerState state) = 0;
  // Sends the system command that turns the monitors on (SC_MONITORPOWER -1)
  // to every top-level window, each send giving up after `timeout`.
  virtual void BroadcastMonitorOn(std::chrono::milliseconds timeout) = 0;
  // The same with the command that turns them off (SC_MONITORPOWER 2).
  virtual void BroadcastMonitorOff(std::chrono::milliseconds timeout) = 0;
};

// The display of the machine folder.
std::unique_ptr<Display> CreateDisplay();

// Fault switches for tests: an enumeration that fails.
struct DisplayFaults {
  std::atomic<bool> failEnumeration{false};
};
DisplayFaults& DisplayFaultSwitches();

}  // namespace platform
