// The machine's devices as the device installation functions, the firewall
// and the network connection manager see them: one store in
// <machine>/devices/devices.xml shared by every program of the machine (the
// agent and HwSwitch64), locked with flock and replaced whole on a change.
//
// The store is seeded once, when it is missing, from what Linux reports
// (network adapters, Bluetooth radios, video capture devices, optical drives,
// USB mass storage); those sources are only read, and nothing is ever
// switched on the real machine. Seeded descriptions carry the words device
// control looks for ("Wireless Network", "CD-ROM", "WebCam", "Bluetooth",
// "USB Mass Storage"), and the network adapters agree with the adapter list
// of sysinfo.h: the class subkey "%04u" of the adapter's interface index holds
// its description ("DriverDesc") and name ("NetCfgInstanceId"), and its
// connection key holds the connection's "Name".
//
// Monitors are not stored here: the monitor class follows the display
// facility's monitor power (display.h).
//
// Every change writes a journal line; netsh command lines are never run,
// they are journaled as an argument vector and applied to the store.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display.h"
#include "platform/errors.h"
#include "platform/sysinfo.h"

namespace platform {

// ---------------------------------------------------------------------------
// Constants

// Device setup classes.
inline constexpr std::string_view kClassCdrom = "{4D36E965-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view kClassBluetooth = "{E0CBF06C-CD8B-4647-BB8A-263B43F0F974}";
inline constexpr std::string_view kClassImage = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
inline constexpr std::string_view kClassNet = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view kClassMonitor = "{4D36E96E-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view kClassUsb = "{36FC9E60-C465-11CF-8056-444553540000}";

// Registry keys of HKEY_LOCAL_MACHINE that belong to the devices.
inline constexpr std::string_view kNetClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}";
inline constexpr std::string_view kNetConnectionsKey =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002bE10318}";
inline constexpr std::string_view kUsbStorKey = "SYSTEM\\CurrentControlSet\\Services\\USBSTOR";

// The connection states the connection manager reports.
inline constexpr int kConnectionDisconnected = 0;
inline constexpr int kConnectionConnected = 2;

// The failure the firewall and connection manager steps report (E_FAIL).
inline constexpr std::uint32_t kDeviceCallFailure = 0x80004005u;

// ---------------------------------------------------------------------------
// Records

struct DeviceEntry {
  std::string instanceId;   // unique in the store ("NET\\wlp2s0")
  std::string classGuid;    // one of the kClass... texts
  std::string description;  // the device description (UTF-8)
  bool present = true;
  bool enabled = true;
  DevicePowerState power = DevicePowerState::kD0;  // a disabled device is in D3
};

struct NetConnection {
  std::string guid;         // the adapter's name, as the adapter list gives it
  std::string name;         // "Wireless Network Connection"
  std::string deviceName;   // the adapter's description
  int status = kConnectionDisconnected;
  bool interfaceEnabled = true;  // netsh "interface set interface ... disabled" clears it
};

struct DeviceStore {
  std::vector<DeviceEntry> devices;  // without the monitors
  std::vector<NetConnection> connections;
  bool firewallEnabled = true;
};

// ---------------------------------------------------------------------------
// The store

// The whole store. A missing store is seeded from the host first (SeedDevices
// with the real roots). kErrorBadDatabase when the file cannot be parsed.
long ReadDeviceStore(DeviceStore& store);
// Replaces the store whole (tests and scripts set up a machine with it).
long WriteDeviceStore(const DeviceStore& store);
// Creates the store from the host under `roots` when it does not exist yet,
// with the registry keys named above (values already set are kept). Only
// reads the host.
long SeedDevices(const HostRoots& roots = {});

// ---------------------------------------------------------------------------
// Device installation

// The present devices of `classGuid` (empty: of every class), monitors
// included, in store order. kErrorInvalidHandle when the list cannot be made.
long ListDevices(std::string_view classGuid, std::vector<DeviceEntry>& devices);
// A device's description and power state as the property reads give them;
// kErrorInvalidParameter when the property cannot be read.
long DeviceDescription(const DeviceEntry& device, std::string& description);
long DevicePowerData(const DeviceEntry& device, DevicePowerState& state);

enum class DeviceChangeStep { kNone, kParams, kInstaller };
// Disables or enables a stored device (disabled: D3, enabled: D0) and writes
// the journal line "devices: disable|enable <id> <description>". On failure
// `failed` names the step (parameters set, class installer call) and the
// device is unchanged; kErrorFileNotFound for a device not in the store.
long ChangeDeviceState(std::string_view instanceId, bool enable, DeviceChangeStep& failed);

// The adapter among `devices` that a description names: the first whose
// description equals `text`, else the first whose description contains it or
// is contained in it (case-sensitive). Devices with an empty description are
// never taken, and an empty text names none. Returns the index or npos.
std::size_t FindAdapterByDescription(const std::vector<DeviceEntry>& devices, std::string_view text);

// ---------------------------------------------------------------------------
// Firewall

enum class FirewallStep { kNone, kCreate, kPolicy, kProfile };
// Opens the current firewall profile: 0, or kDeviceCallFailure with the step.
std::uint32_t OpenFirewallProfile(FirewallStep& failed);
std::uint32_t ReadFirewallEnabled(bool& enabled);
// Journal "firewall: enabled|disabled".
std::uint32_t SetFirewallEnabled(bool enabled);

// ---------------------------------------------------------------------------
// Network connections

// 0, or kDeviceCallFailure when the connection manager cannot be created.
std::uint32_t OpenConnectionManager();
long ListConnections(std::vector<NetConnection>& connections);
// Connects or disconnects the connection of adapter `guid`; journal
// "network: connect|disconnect <name>".
long SetConnectionState(std::string_view guid, bool connect);

// ---------------------------------------------------------------------------
// netsh

// Records the command as the journal line `netsh: ["netsh", ...]` and applies
// the forms the suite uses: "advfirewall set allprofiles state on|off",
// "firewall set opmode enable|disable", "interface set interface <name>
// enabled|disabled" (the connection's interface and its adapter). 0 when
// applied, 1 for a command it does not know or a name it does not find.
int RunNetsh(const std::vector<std::string>& arguments);

// ---------------------------------------------------------------------------
// Fault switches (tests): each counter makes that many of the next uses of
// the step fail.
struct DeviceFaults {
  std::atomic<int> listDevices{0};
  std::atomic<int> readDescription{0};
  std::atomic<int> readPower{0};
  std::atomic<int> setParams{0};
  std::atomic<int> callInstaller{0};
  std::atomic<int> enableInstaller{0};  // only the enabling installer calls fail
  std::atomic<int> firewallCreate{0};
  std::atomic<int> firewallPolicy{0};
  std::atomic<int> firewallProfile{0};
  std::atomic<int> firewallRead{0};
  std::atomic<int> firewallWrite{0};
  std::atomic<int> connectionManager{0};
  std::atomic<int> netsh{0};
  void Clear();
};
DeviceFaults& DeviceFaultSwitches();

}  // namespace platform
