// Device control: switches the machine's devices as the device control
// settings say ("YES" off, "NO" on, "NA" not on this machine), only where a
// field changed against the settings last applied, in a fixed order. Also
// the marking of absent devices before the console shows the settings.
// Failures go to the agent log; nothing is reported to the caller.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/machine/machine_identity.h"
#include "agent/settings/device_settings.h"

namespace zlv {

// Switches what differs between `settings` and `applied` (compared without
// regard to case): wake-on-LAN, Bluetooth devices, CD/DVD drives, webcams,
// the wireless and Bluetooth connections, the firewall, USB storage. Empties
// and fills the status list and sets OsBits of `settings`. Each step runs
// whether or not an earlier one succeeded.
void DeviceControl(DeviceControlSettings& settings, const MachineDetails& details,
                   const DeviceControlSettings& applied);

// The firewall: "yes" turns an enabled firewall off, "NO" a disabled one on;
// when the profile refuses, the netsh command of the Windows version does it.
void FirewallControl(DeviceControlSettings& settings);
// The current firewall profile; 0 or the failure (logged).
std::uint32_t WindowsFirewallInitialize();
// Whether the firewall is on; off after a failure (logged). 0 or the failure.
std::uint32_t WindowsFirewallIsOn(bool& on);

// Connects or disconnects the wireless ("Wireless Network" in the name) and
// the Bluetooth network connections by WIFI and BlueTooth.
void DisableNetwork(DeviceControlSettings& settings);
// The USB mass-storage driver's "Start": 3 -> 4 for "YES", 4 -> 3 for "NO".
void StorageDeviceControl(DeviceControlSettings& settings);

// "NA" for WIFI and BlueTooth without such a connection; "NA" becomes "NO"
// when one exists.
void DetectingNetworks(DeviceControlSettings& settings);
// The same for CDDVDRom, WebCam and BlueTooth by the present devices.
void DeviceDetecter(DeviceControlSettings& settings);

// The event dispatch's work at a device settings change: takes the waiting
// change and runs DeviceControl over it with the machine details.
void RunDeviceSettingsChange();

// Installs the device control's routines in the hooks of the device
// settings and the wake-up request (before the agent's threads start).
void InstallDeviceControl();

// Start-up's reading of the device settings with device control: the device
// store is created from the host's devices when it does not exist, then the
// settings are read (LoadDeviceSettings).
void LoadDeviceSettingsWithStore();

}  // namespace zlv
