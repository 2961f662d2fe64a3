// The device switches that work on hardware devices: whole device classes
// (webcams, Bluetooth radios, CD/DVD drives, USB mass storage), wake-on-LAN
// of the chosen network adapter with its restart, and the monitors' power
// state. On a 32-bit Windows the agent changes devices itself; on a 64-bit
// one it starts bin\HwSwitch64.exe once for each device to change and does
// not wait for it. Failures are logged; none is reported to the caller.
//
// Called on the event dispatch thread (through DeviceControl), but
// GettingMonitorPowerState, which runs on its caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/machine/machine_identity.h"
#include "agent/settings/device_settings.h"
#include "platform/display.h"
#include "platform/text.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// The pause between disabling and enabling an adapter: the driver must have
// let go of the device before it is started again.
inline constexpr std::chrono::milliseconds kAdapterRestartPause{100};
// Enabling an adapter the agent disabled is tried this often (with the same
// pause between tries), so that a passing failure never leaves it disabled.
inline constexpr int kAdapterEnableAttempts = 3;
// The size of the power data the callers pass (CM_POWER_DATA).
inline constexpr std::uint32_t kPowerDataSize = 56;

// ---------------------------------------------------------------------------
// Records

// The part of a device's power data the suite reads.
struct CmPowerData {
  std::uint32_t PD_Size = kPowerDataSize;
  // kUnspecified: no monitor could be read ("unknown").
  platform::DevicePowerState PD_MostRecentPowerState = platform::DevicePowerState::kUnspecified;
};

// ---------------------------------------------------------------------------
// Class switches: a field of "Yes" disables every enabled device of the
// class, "No" enables every disabled one, anything else changes nothing.
// Each change appends the switch's status text.

void ControlWebCamDevice(DeviceControlSettings& settings);
void ControlBlueToothDevice(DeviceControlSettings& settings);
void ControlCDROMDevice(DeviceControlSettings& settings);
// Every present device whose description contains "USB Mass Storage".
void ControlUSBDevice(DeviceControlSettings& settings);

// ---------------------------------------------------------------------------
// Wake-on-LAN of the chosen adapter. An empty AdapterDescription chooses no
// adapter: nothing is written or restarted, and the agent log says so.

// Before Windows Vista: the adapter's registry values, then its restart
// (disable, pause, enable) in process, or HwSwitch64 "WLAN <description>".
// The adapter whose description equals AdapterDescription is taken first.
void ControlWakeUpLan(DeviceControlSettings& settings, const MachineDetails& details);
// The adapter's driver values "*WakeOnPattern", "*WakeOnMagicPacket" and
// "PnPCapabilities" by WLAN ("yes": off, "No": on).
void SetWakeOnLanRegistry(DeviceControlSettings& settings, const MachineDetails& details);
// From Vista on: the adapter's connection is disabled and enabled again with
// netsh (journaled, never run).
void RestartWakeOnLanConnection(std::u16string_view adapterName);
// The network-class subkey whose NetCfgInstanceId equals `adapterGuid`
// (without regard to case); `subkey` unchanged when none does or the GUID is empty.
void QueryNetworkDriver(std::u16string_view adapterGuid, platform::WideField<256>& subkey);

// ---------------------------------------------------------------------------
// Monitors

// The first monitor that is on (D0), else the last one read; "unknown"
// (kUnspecified) when no monitor can be read.
void GettingMonitorPowerState(CmPowerData& data);

// ---------------------------------------------------------------------------
// Shared with device control

// Appends `text` to the status list unless it is full.
void AppendDeviceStatus(DeviceControlSettings& settings, std::u16string_view text);
// The command line HwSwitch64 receives for a class switch or an adapter:
// the word, a blank and the argument, the description quoted so that it
// reaches the program as one argument, whatever it holds.
std::u16string HwSwitchCommandLine(std::u16string_view word, std::u16string_view argument);

}  // namespace zlv
