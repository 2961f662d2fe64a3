/*
 * Brings the machine's devices in line with changed settings and marks the devices it lacks.
 * DeviceControl compares fields with those last applied and calls a switching routine where they
 * differ; the firewall, connection and USB driver switches are here, the device-class and adapter
 * switches are not. The routines share one settings record: they read their fields from it and
 * append status texts to it. Presence marking takes a separate path, through a hook, and writes
 * "NA" or "NO" into the same fields the switches read. InstallDeviceControl must run before either
 * path can be reached through the hooks.
 */
#include "agent/devices/device_control.h"

#include <vector>

#include "agent/base/os_version.h"
#include "agent/devices/device_classes.h"
#include "agent/devices/wake_on_lan.h"
#include "agent/settings/snooze_settings.h"
#include "common/log.h"
#include "platform/devices.h"
#include "platform/registry.h"

namespace zlv {
namespace {

// The USB mass-storage driver's start types: on demand, disabled.
constexpr std::uint32_t kStartDemand = 3;
constexpr std::uint32_t kStartDisabled = 4;
// The longest device description the suite reads, in UTF-16 units.
constexpr std::size_t kDescriptionUnits = 132;

// Case does not count, so going from "YES" to "yes" is no change and switches nothing.
bool Same(const platform::WideField<5>& a, const platform::WideField<5>& b) {
  return platform::EqualsNoCase(a.view(), b.view());
}

// The whole field has to match the word, so a field of "NA" is neither "yes" nor "NO" and the
// switches in this file leave it alone.
bool IsWord(const platform::WideField<5>& field, std::u16string_view word) {
  return platform::EqualsNoCase(field.view(), word);
}

// Tests each pair of neighbouring characters, so "na" is found anywhere in the field, while "n/a"
// does not count. The bound i + 2 <= size also holds for fields shorter than two characters, where
// size - 2 would wrap around.
bool HoldsNa(const platform::WideField<5>& field) {
  const std::u16string_view v = field.view();
  for (std::size_t i = 0; i + 2 <= v.size(); ++i)
    if (platform::EqualsNoCase(v.substr(i, 2), u"NA")) return true;
  return false;
}

// "NA" when the machine lacks the device; a field marked "NA" becomes "NO"
// once the device is there.
void MarkPresence(platform::WideField<5>& field, bool present) {
  if (!present)
    field = u"NA";
  else if (HoldsNa(field))
    field = u"NO";
}

// Zeroing the major version first gives the comparison a defined value even if the query fills in
// nothing; `known` tells the caller separately whether the query succeeded.
bool VersionBeforeVista(bool& known) {
  platform::OsVersionInfo version;
  version.majorVersion = 0;
  known = GetOsVersionInfo(version);
  return !IsVistaOrLater(version.majorVersion);
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

void DeviceControl(DeviceControlSettings& settings, const MachineDetails& details,
                   const DeviceControlSettings& applied) {
  TraceScope trace("DeviceControl");
  Guarded("#00M11\tCode:%s", [&] {
    // Emptied before any switch runs, because the routines append to this list and texts of an
    // earlier run would stay in front of the new ones.
    settings.StatusCount = 0;
    settings.OsBits = GetNativeOsBits();
    bool known = false;
    const bool beforeVista = VersionBeforeVista(known);

    if (!Same(settings.WLAN, applied.WLAN)) {
      if (beforeVista) {
        ControlWakeUpLan(settings, details);
      } else {
        // Without a chosen adapter neither the values nor a restart (logged there).
        SetWakeOnLanRegistry(settings, details);
        if (!details.AdapterDescription.empty()) RestartWakeOnLanConnection(details.AdapterName.view());
      }
    }
    if (!Same(settings.BlueTooth, applied.BlueTooth)) ControlBlueToothDevice(settings);
    if (!Same(settings.CDDVDRom, applied.CDDVDRom)) ControlCDROMDevice(settings);
    if (!Same(settings.WebCam, applied.WebCam)) ControlWebCamDevice(settings);
    // DisableNetwork works from both fields, so a change of one also applies the other again: when
    // WIFI goes from "NO" to "YES" and BlueTooth stays "NO", Bluetooth connections are told to
    // connect once more.
    if (!Same(settings.WIFI, applied.WIFI) || !Same(settings.BlueTooth, applied.BlueTooth)) DisableNetwork(settings);
    if (!Same(settings.FireWall, applied.FireWall)) FirewallControl(settings);
    // The start type governs later loads of the driver, while ControlUSBDevice switches devices
    // that are already present, so the setting needs both.
    if (!Same(settings.UsbStorage, applied.UsbStorage)) {
      StorageDeviceControl(settings);
      ControlUSBDevice(settings);
    }
  });
}

std::uint32_t WindowsFirewallInitialize() {
  return Guarded("#M011\tCode:%s", platform::kDeviceCallFailure, [] {
    platform::FirewallStep step;
    const std::uint32_t result = platform::OpenFirewallProfile(step);
    const unsigned long code = result;
    if (step == platform::FirewallStep::kCreate) LogError("ErrorNo:1012\tCode:0x%08lx", code);
    if (step == platform::FirewallStep::kPolicy) LogError("ErrorNo:1013\tCode:0x%08lx", code);
    if (step == platform::FirewallStep::kProfile) LogError("ErrorNo:1014\tCode:0x%08lx", code);
    return result;
  });
}

std::uint32_t WindowsFirewallIsOn(bool& on) {
  // Cleared before the call and again after a failure, so a caller can use `on` without looking at
  // the result.
  on = false;
  return Guarded("#M0011\tCode:%s", platform::kDeviceCallFailure, [&] {
    const std::uint32_t result = platform::ReadFirewallEnabled(on);
    if (result != 0) {
      LogError("ErrorNo:1015\tCode:0x%08lx", static_cast<unsigned long>(result));
      on = false;
    }
    return result;
  });
}

void FirewallControl(DeviceControlSettings& settings) {
  TraceScope trace("FirewallControl");
  Guarded("#M00011\tCode:%s", [&] {
    bool known = false;
    const bool beforeVista = VersionBeforeVista(known);
    if (!known) LogError("ErrorNo:78\tCode:%d", static_cast<int>(platform::kErrorInvalidParameter));
    if (const std::uint32_t result = WindowsFirewallInitialize(); result != 0) {
      LogError("ErrorNo:1007\tCode:0x%08lx", static_cast<unsigned long>(result));
      return;
    }
    bool on = false;
    // A failed read leaves `on` false: "yes" then changes nothing, and "NO" still tries to enable
    // the firewall.
    WindowsFirewallIsOn(on);
    if (IsWord(settings.FireWall, u"yes") && on) {
      AppendDeviceStatus(settings, u"FirewallDisabled");
      // netsh is the second way, taken only when the profile call fails. The advfirewall commands
      // exist from Vista on, so older systems get the "firewall set opmode" form.
      if (platform::SetFirewallEnabled(false) != 0) {
        platform::RunNetsh(beforeVista
                               ? std::vector<std::string>{"netsh", "firewall", "set", "opmode", "disable"}
                               : std::vector<std::string>{"netsh", "advfirewall", "set", "allprofiles", "state", "off"});
      }
    } else if (IsWord(settings.FireWall, u"NO") && !on) {
      AppendDeviceStatus(settings, u"FirewallEnabled");
      if (platform::SetFirewallEnabled(true) != 0) {
        platform::RunNetsh(beforeVista
                               ? std::vector<std::string>{"netsh", "firewall", "set", "opmode", "enable"}
                               : std::vector<std::string>{"netsh", "advfirewall", "set", "allprofiles", "state", "on"});
      }
    }
  });
}

void DisableNetwork(DeviceControlSettings& settings) {
  TraceScope trace("DisableNetwork");
  Guarded("#M000011\tCode:%s", [&] {
    if (platform::OpenConnectionManager() != 0) return;
    std::vector<platform::NetConnection> connections;
    if (platform::ListConnections(connections) != platform::kErrorSuccess) return;
    auto handle = [&](const platform::NetConnection& c, const platform::WideField<5>& field,
                      std::u16string_view disabledText, std::u16string_view enabledText) {
      if (IsWord(field, u"yes")) {
        // The text is appended only for a connection that was connected, yet the state is set
        // whatever the status. A wireless connection already disconnected is thus disabled under
        // "yes" without a status text.
        if (c.status == platform::kConnectionConnected) AppendDeviceStatus(settings, disabledText);
        platform::SetConnectionState(c.guid, false);
      } else if (IsWord(field, u"NO")) {
        if (c.status == platform::kConnectionDisconnected) AppendDeviceStatus(settings, enabledText);
        platform::SetConnectionState(c.guid, true);
      }
    };
    for (const platform::NetConnection& c : connections) {
      // A name with both words is handled twice.
      if (Contains(c.name, "Wireless Network"))
        handle(c, settings.WIFI, u"WirelessNetworkDisabled", u"WirelessNetworkEnabled");
      if (Contains(c.name, "Bluetooth")) handle(c, settings.BlueTooth, u"BlueToothDisabled", u"BlueToothEnabled");
    }
  });
}

void StorageDeviceControl(DeviceControlSettings& settings) {
  TraceScope trace("StorageDeviceControl");
  Guarded("#0M11\tCode:%s", [&] {
    platform::RegKey key;
    if (const long error =
            platform::RegOpenKey(platform::Hive::kLocalMachine, platform::kUsbStorKey, platform::RegAccess::kAll, key);
        error != platform::kErrorSuccess) {
      LogError("ErrorNo:1010\tCode:%d", static_cast<int>(error));
      return;
    }
    std::uint32_t start = 0;
    if (platform::RegQueryDword(key, "Start", start) != platform::kErrorSuccess &&
        platform::RegQueryDword(key, "Start", start) != platform::kErrorSuccess)
      start = 0;  // an unread value counts as 0 and is not written back
    // Only 3 with "YES" and 4 with "NO" change the value and add a text; a driver with another
    // start type, such as 2, keeps it.
    if (start == kStartDemand && IsWord(settings.UsbStorage, u"YES")) {
      AppendDeviceStatus(settings, u"UsbStorageDisabled");
      start = kStartDisabled;
    } else if (start == kStartDisabled && IsWord(settings.UsbStorage, u"NO")) {
      AppendDeviceStatus(settings, u"UsbStorageEnabled");
      start = kStartDemand;
    }
    // A value other than 0 is written whether or not it changed: 4 under "YES" goes back as 4. A
    // failed write is tried once more.
    if (start != 0 && platform::RegSetDword(key, "Start", start) != platform::kErrorSuccess)
      platform::RegSetDword(key, "Start", start);
  });
}

void DetectingNetworks(DeviceControlSettings& settings) {
  TraceScope trace("DetectingNetworks");
  Guarded("#M1100\tCode:%s", [&] {
    if (platform::OpenConnectionManager() != 0) return;
    std::vector<platform::NetConnection> connections;
    // Returning on failure leaves both fields as they were, whereas an empty list from a
    // successful call marks both "NA".
    if (platform::ListConnections(connections) != platform::kErrorSuccess) return;
    bool wireless = false;
    bool bluetooth = false;
    for (const platform::NetConnection& c : connections) {
      wireless = wireless || Contains(c.name, "Wireless Network");
      bluetooth = bluetooth || Contains(c.name, "Bluetooth");
    }
    MarkPresence(settings.BlueTooth, bluetooth);
    MarkPresence(settings.WIFI, wireless);
  });
}

void DeviceDetecter(DeviceControlSettings& settings) {
  TraceScope trace("DeviceDetecter");
  Guarded("#M1001\tCode:%s", [&] {
    std::vector<platform::DeviceEntry> devices;
    if (const long error = platform::ListDevices("", devices); error != platform::kErrorSuccess) {
      LogError("ErrorNo:1001\tCode:%d", static_cast<int>(error));
      return;
    }
    bool cd = false;
    bool camera = false;
    bool bluetooth = false;
    for (const platform::DeviceEntry& device : devices) {
      std::string description;
      if (platform::DeviceDescription(device, description) != platform::kErrorSuccess) description.clear();
      // The limit counts UTF-16 units, hence the way through UTF-16 and back; a word beyond the
      // limit is not found. The searches below are case-sensitive, which is why several spellings
      // are listed.
      const std::u16string bounded = platform::WideField<kDescriptionUnits>(platform::Utf8ToUtf16(description)).str();
      const std::string d = platform::Utf16ToUtf8(bounded);
      cd = cd || Contains(d, "CD-ROM") || Contains(d, "DVD") || Contains(d, "Cd-ROM");
      camera = camera || Contains(d, "WebCam") || Contains(d, "webcam") || Contains(d, "Webcam");
      bluetooth = bluetooth || Contains(d, "Bluetooth");
    }
    MarkPresence(settings.CDDVDRom, cd);
    MarkPresence(settings.WebCam, camera);
    MarkPresence(settings.BlueTooth, bluetooth);
  });
}

void RunDeviceSettingsChange() {
  const auto change = TheDeviceSettings().TakeChange();
  DeviceControl(change->Current, TheMachineDetails(), change->Previous);
}

void InstallDeviceControl() {
  DeviceSettingsHooks& hooks = TheDeviceSettingsHooks();
  // The order matters for BlueTooth, which both routines mark: when the device list can be read,
  // it has the last word. With a radio present but no Bluetooth connection, the field becomes "NA"
  // first and then "NO".
  hooks.DetectAbsentDevices = [](DeviceControlSettings& settings) {
    DetectingNetworks(settings);
    DeviceDetecter(settings);
  };
  hooks.RunDeviceControl = RunDeviceSettingsChange;
  TheWakeUpHooks().StartWakeOnLanSender = StartWakeOnLanSender;
}

void LoadDeviceSettingsWithStore() {
  // The first start takes the machine's devices into the device store, so
  // that the store and its registry keys exist before anything reads them.
  if (const long error = platform::SeedDevices(); error != platform::kErrorSuccess)
    LogError("Device store cannot be created\tCode:%d", static_cast<int>(error));
  // Runs even when seeding failed, so a store problem is logged but does not stop the attempt to
  // read the settings.
  LoadDeviceSettings();
}

}  // namespace zlv
