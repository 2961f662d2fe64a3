/*
 * Applies the device settings: it switches webcams, Bluetooth, optical drives and USB storage on
 * or off, sets wake-on-LAN for the chosen network adapter, and reads the monitors' power state.
 * The four class switches share RunClassSwitch, each with its own ClassSwitch record. Wake-on-LAN
 * first writes the driver's registry values and then has the adapter restarted. OsBits picks the
 * way a device is changed: in this process for 32, through HwSwitch64.exe for 64. In the settings
 * "Yes" asks for disabling and "No" for enabling, and the switches note their texts in the
 * settings' StatusList.
 */
#include "agent/devices/device_classes.h"

#include <algorithm>
#include <vector>

#include "agent/base/agent_events.h"
#include "agent/base/os_version.h"
#include "agent/base/program_launch.h"
#include "common/install_path.h"
#include "common/log.h"
#include "platform/devices.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace zlv {
namespace {

// The driver values read and written here are bounded as the suite reads them.
constexpr std::size_t kDriverDescBytes = 512;
constexpr std::size_t kConnectionNameBytes = 256;
// "PnPCapabilities": wake-on-LAN off and on, before Vista and from Vista on.
constexpr std::uint32_t kPnpWakeOffXp = 0x130;
constexpr std::uint32_t kPnpWakeOnXp = 0x120;
constexpr std::uint32_t kPnpWakeOffVista = 0x110;
constexpr std::uint32_t kPnpWakeOnVista = 0x100;

using Field = platform::WideField<5> DeviceControlSettings::*;

// What sets one device class apart from another for RunClassSwitch. `field` is a pointer to
// member, so the same code can read a different setting for each class.
struct ClassSwitch {
  const char* trace;
  std::string_view classGuid;  // empty: every class, filtered by kUsbStorageWords
  Field field;
  std::u16string_view disableText;
  std::u16string_view enableText;
  std::u16string_view word;  // HwSwitch64's
  const char* catchText;
};

// Looked for as a case-sensitive part of the device description.
constexpr std::string_view kUsbStorageWords = "USB Mass Storage";

bool IsWord(std::u16string_view value, std::u16string_view word) { return platform::EqualsNoCase(value, word); }

std::u16string HwSwitchPath() { return platform::Utf8ToUtf16(InstallPath() + "bin\\HwSwitch64.exe"); }

bool VistaOrLater() {
  platform::OsVersionInfo version;
  // Set beforehand, so the test below has a defined value even if the call leaves the field alone.
  version.majorVersion = 0;
  GetOsVersionInfo(version);
  return IsVistaOrLater(version.majorVersion);
}

// The log number tells at which step a change failed: 1002 for kParams, 1003 for any other.
void LogChangeFailure(platform::DeviceChangeStep step, long error) {
  if (step == platform::DeviceChangeStep::kParams)
    LogError("ErrorNo:1002\tCode:%d", static_cast<int>(error));
  else
    LogError("ErrorNo:1003\tCode:%d", static_cast<int>(error));
}

// One state change in this process; false when it failed (logged).
bool ChangeInProcess(const platform::DeviceEntry& device, bool enable, platform::DeviceChangeStep& step) {
  // `step` goes back to the caller as well, since RestartInProcess decides by it whether to go on.
  const long error = platform::ChangeDeviceState(device.instanceId, enable, step);
  if (error == platform::kErrorSuccess) return true;
  LogChangeFailure(step, error);
  return false;
}

// Lists the class's devices and changes those whose enabled state differs from what the setting
// asks for. A device that cannot be queried or changed does not keep the following ones from their
// turn.
void RunClassSwitch(const ClassSwitch& s, DeviceControlSettings& settings) {
  TraceScope trace(s.trace);
  Guarded(s.catchText, [&] {
    std::vector<platform::DeviceEntry> devices;
    if (const long error = platform::ListDevices(s.classGuid, devices); error != platform::kErrorSuccess) {
      LogError("ErrorNo:M1001\tCode:%d", static_cast<int>(error));
      return;
    }
    const std::u16string_view field = (settings.*s.field).view();
    for (const platform::DeviceEntry& device : devices) {
      if (s.classGuid.empty()) {
        std::string description;  // an unreadable description is empty
        if (platform::DeviceDescription(device, description) != platform::kErrorSuccess) description.clear();
        // With every class listed, this filter is what keeps the USB setting from touching
        // unrelated devices; a device without a readable description is passed over too.
        if (description.find(kUsbStorageWords) == std::string::npos) continue;
      }
      platform::DevicePowerState power;
      // Only the success of this query counts here: a device whose power data cannot be read is
      // left alone.
      if (platform::DevicePowerData(device, power) != platform::kErrorSuccess) continue;
      // The enabled state decides: a disabled device may still report D0
      // while it winds down, and one that sleeps is still enabled.
      int argument = -1;
      // An enabled device with "Yes" gets argument 1, a disabled one with "No" gets 0. A device
      // already in the wanted state, or a setting with any other text, keeps -1 and nothing is
      // done.
      if (device.enabled && IsWord(field, u"Yes")) {
        // Noted before the change is tried and once per device, so the text tells what was asked
        // for, not how it ended.
        AppendDeviceStatus(settings, s.disableText);
        argument = 1;
      } else if (!device.enabled && IsWord(field, u"No")) {
        AppendDeviceStatus(settings, s.enableText);
        argument = 0;
      }
      if (argument < 0) continue;
      if (settings.OsBits == 32) {
        platform::DeviceChangeStep step;
        // `argument` counts disabling as 1 while ChangeInProcess takes `enable`, hence the
        // comparison with 0. A failure has been logged there, and the loop goes on.
        ChangeInProcess(device, argument == 0, step);
      } else if (settings.OsBits == 64) {
        InvokeProcess(HwSwitchPath(), HwSwitchCommandLine(s.word, argument == 1 ? u"1" : u"0"));
      }
    }
  });
}

// An empty `part` would be found at position 0 of any text, so it is ruled out first and counts as
// not contained.
bool ContainsText(std::u16string_view text, std::u16string_view part) {
  return !part.empty() && text.find(part) != std::u16string_view::npos;
}

// Disables the adapter, pauses and enables it again; an enable that fails is
// tried again, so the adapter is not left disabled by a passing failure.
// False when the adapter could not be restarted (the next one is tried).
bool RestartInProcess(const platform::DeviceEntry& adapter) {
  platform::DeviceChangeStep step;
  // A disable that fails at kParams ends the restart at once. One that fails at another step still
  // goes on to the enable attempts.
  if (!ChangeInProcess(adapter, false, step) && step == platform::DeviceChangeStep::kParams) return false;
  for (int attempt = 1; attempt <= kAdapterEnableAttempts; ++attempt) {
    // The pause comes before each attempt, the first included, so it separates the disable from
    // the enable as well as one attempt from the next.
    AgentClock().Sleep(kAdapterRestartPause);
    if (ChangeInProcess(adapter, true, step)) return true;
  }
  LogError("Adapter left disabled after %d enable attempts: %s", kAdapterEnableAttempts, adapter.description.c_str());
  return false;
}

bool OpenNetClassSubkey(std::string_view subkey, platform::RegAccess access, platform::RegKey& key) {
  return platform::RegOpenKey(platform::Hive::kLocalMachine, std::string(platform::kNetClassKey) + "\\" +
                                                                  std::string(subkey),
                              access, key) == platform::kErrorSuccess;
}

// A read tried twice, as the suite does for the driver values.
template <class Read>
long ReadTwice(Read&& read) {
  // When both reads fail, the caller gets the second error. The callable runs again in full, so it
  // must be fit to be repeated.
  const long first = read();
  return first == platform::kErrorSuccess ? first : read();
}

void LogNoAdapter() { LogInfo("InfoS:Wake up Lan not applied: no network adapter chosen"); }

const ClassSwitch kWebCam{"ControlWebCamDevice", platform::kClassImage, &DeviceControlSettings::WebCam,
                          u"WebcamDisabled", u"WebcamEnabled", u"WebCam", "#000M11\tCode:%s"};
const ClassSwitch kBlueTooth{"ControlBlueToothDevice", platform::kClassBluetooth, &DeviceControlSettings::BlueTooth,
                             u"BluetoothDisabled", u"BluetoothEnabled", u"BlueTooth", "0#M11\tCode:%s"};
const ClassSwitch kCdRom{"ControlCDROMDevice", platform::kClassCdrom, &DeviceControlSettings::CDDVDRom,
                         u"CD\\DVDDisabled", u"CD\\DVDEnabled", u"CD", "00#M11\tCode:%s"};
// The empty class GUID makes RunClassSwitch list every class and filter by description.
const ClassSwitch kUsb{"ControlUSBDevice", "", &DeviceControlSettings::UsbStorage,
                       u"UsbStorageDisabled", u"UsbStorageEnabled", u"USB", "#000M11\tCode:%s"};

}  // namespace

void ControlWebCamDevice(DeviceControlSettings& settings) { RunClassSwitch(kWebCam, settings); }
void ControlBlueToothDevice(DeviceControlSettings& settings) { RunClassSwitch(kBlueTooth, settings); }
void ControlCDROMDevice(DeviceControlSettings& settings) { RunClassSwitch(kCdRom, settings); }
void ControlUSBDevice(DeviceControlSettings& settings) { RunClassSwitch(kUsb, settings); }

// Finds the adapter by its description, writes the wake-on-LAN values and restarts it. In the
// 32-bit case an adapter that does not restart is dropped from the candidates and the next match
// is tried; the 64-bit case hands over to the helper program once and ends.
void ControlWakeUpLan(DeviceControlSettings& settings, const MachineDetails& details) {
  TraceScope trace("ControlWakeUpLan");
  Guarded("#000M11\tCode:%s", [&] {
    if (details.AdapterDescription.empty()) {
      LogNoAdapter();
      return;
    }
    std::vector<platform::DeviceEntry> devices;
    if (const long error = platform::ListDevices(platform::kClassNet, devices); error != platform::kErrorSuccess) {
      LogError("ErrorNo:M1001\tCode:%d", static_cast<int>(error));
      return;
    }
    // The matching works on the descriptions as read; an unreadable one is passed over.
    std::vector<platform::DeviceEntry> readable;
    for (platform::DeviceEntry& device : devices) {
      std::string description;
      if (platform::DeviceDescription(device, description) != platform::kErrorSuccess) continue;
      // The text just read replaces the listed one, so the search below and the log line in
      // RestartInProcess use the same description.
      device.description = description;
      readable.push_back(device);
    }
    const std::string wanted = platform::Utf16ToUtf8(details.AdapterDescription.view());
    for (;;) {
      const std::size_t at = platform::FindAdapterByDescription(readable, wanted);
      if (at == std::string::npos) return;
      // Written before the restart, so that the adapter comes up again with the new values.
      SetWakeOnLanRegistry(settings, details);
      if (settings.OsBits == 64) {
        InvokeProcess(HwSwitchPath(), HwSwitchCommandLine(u"WLAN", details.AdapterDescription.view()));
        return;
      }
      if (settings.OsBits == 32 && RestartInProcess(readable[at])) {
        LogInfo("Wake up Lan Settings successfully applied");
        return;
      }
      // Without this the next search would find the same adapter again. Each pass either returns
      // or removes one entry, so the loop ends at the latest when no candidate is left.
      readable.erase(readable.begin() + static_cast<std::ptrdiff_t>(at));
    }
  });
}

// Opens the adapter's driver key by index, checks it against the description, and falls back to a
// search by GUID. The values are then written according to the WLAN setting.
void SetWakeOnLanRegistry(DeviceControlSettings& settings, const MachineDetails& details) {
  TraceScope trace("SetWakeOnLanRegistry");
  Guarded(nullptr, [&] {
    // An empty description is contained in every driver description: it
    // names no adapter.
    if (details.AdapterDescription.empty()) {
      LogNoAdapter();
      return;
    }
    platform::RegKey key;
    // The index is padded to four digits to form the subkey's name: 7 becomes "0007".
    if (!OpenNetClassSubkey(platform::FormatC("%04d", details.AdapterIndex), platform::RegAccess::kAll, key)) return;
    std::u16string driverDesc;
    if (ReadTwice([&] { return platform::RegQueryString(key, "DriverDesc", driverDesc, kDriverDescBytes); }) !=
        platform::kErrorSuccess)
      driverDesc.clear();
    // The index alone is not relied on. A description that could not be read is empty here, fails
    // this check and leads to the search by GUID.
    if (!ContainsText(driverDesc, details.AdapterDescription.view())) {
      // Closed before the search, so that if no subkey is found `key` stays closed and `write`
      // does not touch the other adapter's values.
      key.Close();
      // The subkey numbered by the index belongs to another adapter: find it by its GUID.
      platform::WideField<256> subkey;
      QueryNetworkDriver(details.AdapterName.view(), subkey);
      if (!subkey.empty()) OpenNetClassSubkey(platform::Utf16ToUtf8(subkey.view()), platform::RegAccess::kAll, key);
    }
    const bool vista = VistaOrLater();
    auto write = [&](std::u16string_view digit, std::uint32_t pnp) {
      if (!key.IsOpen()) return;
      platform::RegSetString(key, "*WakeOnPattern", digit);
      platform::RegSetString(key, "*WakeOnMagicPacket", digit);
      platform::RegSetDword(key, "PnPCapabilities", pnp);
    };
    // "Yes" turns wake-on-LAN off: from Vista on, both pattern values become "0" and
    // PnPCapabilities 0x110. "No" on an older system writes "1" and 0x120. Any other text writes
    // nothing and notes no status.
    if (IsWord(settings.WLAN.view(), u"yes")) {
      write(u"0", vista ? kPnpWakeOffVista : kPnpWakeOffXp);
      AppendDeviceStatus(settings, u"WakeUpLanDisabled");
    } else if (IsWord(settings.WLAN.view(), u"No")) {
      write(u"1", vista ? kPnpWakeOnVista : kPnpWakeOnXp);
      AppendDeviceStatus(settings, u"WakeUpLanEnabled");
    }
  });
}

// Restarts the connection through netsh, which takes the connection's name; the name is first
// looked up in the registry under the adapter's own key.
void RestartWakeOnLanConnection(std::u16string_view adapterName) {
  TraceScope trace("RestartWakeOnLanConnection");
  Guarded(nullptr, [&] {
    std::string name;
    platform::RegKey key;
    const std::string path =
        std::string(platform::kNetConnectionsKey) + "\\" + platform::Utf16ToUtf8(adapterName) + "\\Connection";
    if (!adapterName.empty() &&
        platform::RegOpenKey(platform::Hive::kLocalMachine, path, platform::RegAccess::kAll, key) ==
            platform::kErrorSuccess) {
      if (ReadTwice([&] { return platform::RegQueryStringA(key, "Name", name, kConnectionNameBytes); }) !=
          platform::kErrorSuccess)
        name.clear();
    }
    // One check covers an empty adapter name, a key that does not open, a name that cannot be read
    // and a name stored empty.
    if (name.empty()) {
      LogError("Wake up Lan connection restart skipped: no connection name for the adapter");
      return;
    }
    // The enable is tried even when the disable failed: the interface may
    // have been down already. Only a disable that took place can leave it
    // disabled.
    const bool disabled = platform::RunNetsh({"netsh", "interface", "set", "interface", name, "disabled"}) == 0;
    for (int attempt = 1; attempt <= kAdapterEnableAttempts; ++attempt) {
      AgentClock().Sleep(kAdapterRestartPause);
      if (platform::RunNetsh({"netsh", "interface", "set", "interface", name, "enabled"}) == 0) return;
    }
    if (disabled)
      LogError("Connection left disabled after %d enable attempts: %s", kAdapterEnableAttempts, name.c_str());
    else
      LogError("Connection not restarted, neither disable nor %d enable attempts took: %s", kAdapterEnableAttempts,
               name.c_str());
  });
}

// Walks the network class's subkeys until one has the adapter's GUID as its NetCfgInstanceId.
// `subkey` is written only on a match, so a caller that passes an empty field can tell by it that
// nothing was found.
void QueryNetworkDriver(std::u16string_view adapterGuid, platform::WideField<256>& subkey) {
  TraceScope trace("QueryNetworkDriver");
  Guarded(nullptr, [&] {
    if (adapterGuid.empty()) return;
    platform::RegKey classKey;
    if (platform::RegOpenKey(platform::Hive::kLocalMachine, platform::kNetClassKey, platform::RegAccess::kRead,
                             classKey) != platform::kErrorSuccess)
      return;
    platform::RegKeyInfo info;
    if (platform::RegQueryInfoKey(classKey, info) != platform::kErrorSuccess) return;
    for (std::uint32_t i = 0; i < info.subKeys; ++i) {
      std::string name;
      // A subkey that cannot be listed, opened or read is passed over; the adapter may still be
      // among the later ones.
      if (platform::RegEnumKey(classKey, i, name) != platform::kErrorSuccess) continue;
      platform::RegKey key;
      if (!OpenNetClassSubkey(name, platform::RegAccess::kRead, key)) continue;
      std::u16string id;
      if (ReadTwice([&] { return platform::RegQueryString(key, "NetCfgInstanceId", id, kDriverDescBytes); }) !=
          platform::kErrorSuccess)
        continue;
      // GUID texts may differ in the case of their hex digits, so case is ignored.
      if (platform::EqualsNoCase(id, adapterGuid)) {
        subkey = platform::Utf8ToUtf16(name);
        return;
      }
    }
  });
}

// Reports D0 as soon as one monitor is in it, otherwise the state of the last monitor that could
// be read: D3, D0, D3 gives D0, while D1, D3 gives D3. The field is set to kUnspecified first, so
// that is what remains when the list fails or no monitor answers.
void GettingMonitorPowerState(CmPowerData& data) {
  TraceScope trace("GettingMonitorPowerState");
  data.PD_MostRecentPowerState = platform::DevicePowerState::kUnspecified;
  Guarded("000#M11\tCode:%s", [&] {
    std::vector<platform::DeviceEntry> monitors;
    if (const long error = platform::ListDevices(platform::kClassMonitor, monitors); error != platform::kErrorSuccess) {
      LogError("ErrorNo:M1001\tCode:%d", static_cast<int>(error));
      return;
    }
    for (const platform::DeviceEntry& monitor : monitors) {
      platform::DevicePowerState state;
      if (platform::DevicePowerData(monitor, state) != platform::kErrorSuccess) continue;
      data.PD_MostRecentPowerState = state;
      if (state == platform::DevicePowerState::kD0) return;
    }
  });
}

// Adds one text at the end of the status list. StatusCount is both the number of texts held and
// the index of the next free entry; a negative count is refused before the cast could turn it into
// a huge index.
void AppendDeviceStatus(DeviceControlSettings& settings, std::u16string_view text) {
  // A full list does not stop the switch; its text is not recorded.
  if (settings.StatusCount < 0 || static_cast<std::size_t>(settings.StatusCount) >= kDeviceStatusEntries) return;
  settings.StatusList[static_cast<std::size_t>(settings.StatusCount)] = text;
  ++settings.StatusCount;
}

// Only the argument is quoted, as an adapter description may hold spaces. `word` goes in as it is,
// so it must be a single word.
std::u16string HwSwitchCommandLine(std::u16string_view word, std::u16string_view argument) {
  return std::u16string(word) + u" " + platform::QuoteCommandLineArgument(argument);
}

}  // namespace zlv
