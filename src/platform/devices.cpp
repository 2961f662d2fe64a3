/*
 * Emulates a machine's devices, network connections and firewall switch on top of one XML file in
 * the machine folder. The first access seeds that file from the host's sysfs and also fills in
 * missing registry values; after that the file, not the host, is the truth. Readers load it
 * without a lock, while changes go through Modify, which locks, loads, edits and replaces the
 * file. Monitors are the exception, being asked from the display at listing time. Public calls
 * first consult their fault counters, where they have one, and successful state changes are
 * written to the journal.
 */
#include "platform/devices.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <unistd.h>

#include "platform/fault_switch.h"
#include "platform/file_replace.h"
#include "platform/host_files.h"
#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/owned_files.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace platform {
namespace {

std::filesystem::path StoreFolder() { return MachineFolder() / "devices"; }
std::filesystem::path StoreFile() { return StoreFolder() / "devices.xml"; }

// The store's lock, held for one read-modify-write. Reads take none: the
// store is replaced whole, so a reader sees the old one or the new one. The
// lock file is private to its owner (root), so no other user can hold it.
class StoreLock {
 public:
  // The folder has to be there before the lock file inside it can be opened, which is why lock_ is
  // an optional filled in here. Callers must look at error() before touching the store; the
  // constructor reports failure in no other way.
  StoreLock() {
    if (!MakeOwnedFolder(StoreFolder())) {
      error_ = ErrorFromErrno(errno);
      return;
    }
    lock_.emplace(StoreFolder() / "devices.lock");
    if (!lock_->held()) error_ = ErrorFromErrno(lock_->error());
  }
  // kErrorSuccess while the lock is held.
  long error() const { return error_; }

 private:
  long error_ = kErrorSuccess;
  std::optional<FileLock> lock_;
};

// Uses the overload that does not throw; a path that cannot be examined counts as absent.
bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Clears `store` first, so an error leaves it with default values and not with old entries. A
// missing file and an unreadable one give different codes.
long Load(DeviceStore& store) {
  store = DeviceStore{};
  if (!Exists(StoreFile())) return kErrorFileNotFound;
  pugi::xml_document doc;
  if (!doc.load_file(StoreFile().c_str())) return kErrorBadDatabase;
  const pugi::xml_node root = doc.child("devices");
  if (!root) return kErrorBadDatabase;
  // Attributes that are absent get defaults: the firewall, presence, enabled and interface flags
  // read as true, power as D0 and a connection's status as disconnected. A new attribute needs
  // such a default too, or stores already on disk will load wrongly.
  store.firewallEnabled = root.attribute("firewall").as_bool(true);
  for (pugi::xml_node d : root.children("device")) {
    DeviceEntry e;
    e.instanceId = d.attribute("id").value();
    e.classGuid = d.attribute("class").value();
    e.description = d.attribute("description").value();
    e.present = d.attribute("present").as_bool(true);
    e.enabled = d.attribute("enabled").as_bool(true);
    e.power = ParseDevicePowerState(d.attribute("power").as_string("D0"));
    store.devices.push_back(std::move(e));
  }
  for (pugi::xml_node c : root.children("connection")) {
    NetConnection n;
    n.guid = c.attribute("guid").value();
    n.name = c.attribute("name").value();
    n.deviceName = c.attribute("device").value();
    n.status = c.attribute("status").as_int(kConnectionDisconnected);
    n.interfaceEnabled = c.attribute("interface").as_bool(true);
    store.connections.push_back(std::move(n));
  }
  return kErrorSuccess;
}

// The store is replaced whole: readers see the old store or the new one.
// Called under StoreLock, which made and checked the folder.
long Save(const DeviceStore& store) {
  // Element and attribute names must match those in Load, since a mismatch there gives no error,
  // only default values. Flags are written as 1 or 0, which as_bool reads back.
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("devices");
  root.append_attribute("firewall").set_value(store.firewallEnabled ? 1 : 0);
  for (const DeviceEntry& e : store.devices) {
    pugi::xml_node d = root.append_child("device");
    d.append_attribute("id").set_value(e.instanceId.c_str());
    d.append_attribute("class").set_value(e.classGuid.c_str());
    d.append_attribute("description").set_value(e.description.c_str());
    d.append_attribute("present").set_value(e.present ? 1 : 0);
    d.append_attribute("enabled").set_value(e.enabled ? 1 : 0);
    d.append_attribute("power").set_value(DevicePowerStateName(e.power));
  }
  for (const NetConnection& n : store.connections) {
    pugi::xml_node c = root.append_child("connection");
    c.append_attribute("guid").set_value(n.guid.c_str());
    c.append_attribute("name").set_value(n.name.c_str());
    c.append_attribute("device").set_value(n.deviceName.c_str());
    c.append_attribute("status").set_value(n.status);
    c.append_attribute("interface").set_value(n.interfaceEnabled ? 1 : 0);
  }
  std::ostringstream text;
  doc.save(text, "  ");
  const ReplaceResult replaced = ReplaceFileWhole(StoreFile(), text.str());
  return replaced ? kErrorSuccess : ErrorFromErrno(replaced.error);
}

// ---------------------------------------------------------------------------
// Seeding from the host

std::string HostText(const std::filesystem::path& file) { return TrimAscii(ReadHostFile(file).value_or("")); }

// Directory order is unspecified, so the paths are sorted to make seeding the same host give the
// same device order. A folder that cannot be opened, such as a class the host lacks, yields an
// empty list.
std::vector<std::filesystem::path> Entries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

void SetStringIfMissing(const RegKey& key, std::string_view name, std::string_view text) {
  std::u16string existing;
  // Writes only when the value is reported as absent. Any other outcome, a read error included,
  // leaves the registry alone, so values set earlier outlive a new seeding.
  if (RegQueryString(key, name, existing, 4096) == kErrorFileNotFound) RegSetStringA(key, name, text);
}

// The adapters, their class subkeys and connection keys, and their connections.
void SeedAdapters(const HostRoots& roots, DeviceStore& store) {
  std::vector<AdapterInfo> adapters;
  if (CreateLinuxSystemInfo(roots)->NetworkAdapters(adapters) != 0) return;
  int wired = 0;
  int wireless = 0;
  for (const AdapterInfo& a : adapters) {
    store.devices.push_back({"NET\\" + a.AdapterName, std::string(kClassNet), a.Description});
    const bool isWireless = a.Description.find("Wireless") != std::string::npos;
    // Wired and wireless adapters are numbered apart, and the first of each kind has no number.
    // Two wired and one wireless adapter give "Local Area Connection", "Local Area Connection 2"
    // and "Wireless Network Connection".
    int& count = isWireless ? wireless : wired;
    std::string name = isWireless ? "Wireless Network Connection" : "Local Area Connection";
    if (++count > 1) name += FormatC(" %d", count);
    const std::string operstate = HostText(roots.sys / "class" / "net" / a.AdapterName / "operstate");
    // The connection refers to its device by description, the same text as in the entry above;
    // RunNetsh relies on the two being equal. Only an operstate of "up" counts as connected, so an
    // unreadable or "unknown" one is disconnected.
    store.connections.push_back({a.AdapterName, name, a.Description,
                                 operstate == "up" ? kConnectionConnected : kConnectionDisconnected, true});

    RegKey key;
    // Class subkeys are the adapter index padded to four digits, so index 7 opens "\0007".
    if (RegCreateKey(Hive::kLocalMachine, std::string(kNetClassKey) + FormatC("\\%04u", a.Index), RegAccess::kAll,
                     key) == kErrorSuccess) {
      SetStringIfMissing(key, "DriverDesc", a.Description);
      SetStringIfMissing(key, "NetCfgInstanceId", a.AdapterName);
      SetStringIfMissing(key, "*WakeOnPattern", "1");
      SetStringIfMissing(key, "*WakeOnMagicPacket", "1");
    }
    RegKey connection;
    if (RegCreateKey(Hive::kLocalMachine, std::string(kNetConnectionsKey) + "\\" + a.AdapterName + "\\Connection",
                     RegAccess::kAll, connection) == kErrorSuccess)
      SetStringIfMissing(connection, "Name", name);
  }
}

void SeedBluetooth(const HostRoots& roots, DeviceStore& store) {
  for (const auto& entry : Entries(roots.sys / "class" / "bluetooth")) {
    const std::string radio = entry.filename().string();
    // rfind with position 0 is a prefix test: "hci0" passes, other entries are skipped.
    if (radio.rfind("hci", 0) != 0) continue;
    store.devices.push_back({"BTH\\" + radio, std::string(kClassBluetooth), "Bluetooth Radio (" + radio + ")"});
    // Each radio brings its personal-area-network adapter and connection.
    const std::string pan = "Bluetooth Device (Personal Area Network) (" + radio + ")";
    // `pan` is used for both the device and its connection, because the description is what ties
    // them together.
    store.devices.push_back({"BTH\\PAN\\" + radio, std::string(kClassNet), pan});
    store.connections.push_back({"BTPAN-" + radio, "Bluetooth Network Connection", pan, kConnectionDisconnected, true});
  }
}

void SeedCameras(const HostRoots& roots, DeviceStore& store) {
  for (const auto& entry : Entries(roots.sys / "class" / "video4linux")) {
    // A camera shows several nodes (capture, metadata); its first has index 0.
    const std::string index = HostText(entry / "index");
    // A node without an index file is kept, as nothing shows it to be a secondary one.
    if (!index.empty() && index != "0") continue;
    std::string name = HostText(entry / "name");
    if (name.empty()) name = entry.filename().string();
    store.devices.push_back(
        {"USB\\VIDEO\\" + entry.filename().string(), std::string(kClassImage), "USB WebCam (" + name + ")"});
  }
}

void SeedOpticalDrives(const HostRoots& roots, DeviceStore& store) {
  for (const auto& entry : Entries(roots.sys / "block")) {
    const std::string drive = entry.filename().string();
    if (drive.rfind("sr", 0) != 0) continue;
    std::string model = HostText(entry / "device" / "model");
    if (model.empty()) model = drive;
    store.devices.push_back({"IDE\\CDROM\\" + drive, std::string(kClassCdrom), "CD-ROM Drive (" + model + ")"});
  }
}

void SeedUsbStorage(const HostRoots& roots, DeviceStore& store) {
  const std::filesystem::path usb = roots.sys / "bus" / "usb" / "devices";
  std::vector<std::string> seen;
  for (const auto& entry : Entries(usb)) {
    const std::string name = entry.filename().string();
    // Interface folders carry a colon and device folders do not: "1-2:1.0" is an interface of
    // device "1-2". The class is read from the interface, the product name from the device.
    const std::size_t colon = name.find(':');
    if (colon == std::string::npos || HostText(entry / "bInterfaceClass") != "08") continue;
    const std::string parent = name.substr(0, colon);
    // A device with several storage interfaces is listed once, under its parent's name.
    if (std::find(seen.begin(), seen.end(), parent) != seen.end()) continue;
    seen.push_back(parent);
    std::string product = HostText(usb / parent / "product");
    if (product.empty()) product = parent;
    store.devices.push_back(
        {"USB\\STORAGE\\" + parent, std::string(kClassUsb), "USB Mass Storage Device (" + product + ")"});
  }
}

void SeedRegistry() {
  RegKey key;
  if (RegCreateKey(Hive::kLocalMachine, kUsbStorKey, RegAccess::kAll, key) != kErrorSuccess) return;
  std::uint32_t start = 0;
  // Only an absent value is filled in, so a start type chosen earlier stays. Failure here does not
  // stop the store from being seeded.
  if (RegQueryDword(key, "Start", start) == kErrorFileNotFound) RegSetDword(key, "Start", 3);  // demand start
}

// The caller must hold StoreLock. Existence is checked again here because another process may have
// seeded the store between the caller's unlocked check and its getting the lock. An existing store
// is left as it is and counts as success.
long SeedLocked(const HostRoots& roots) {
  if (Exists(StoreFile())) return kErrorSuccess;
  DeviceStore store;
  SeedAdapters(roots, store);
  SeedBluetooth(roots, store);
  SeedCameras(roots, store);
  SeedOpticalDrives(roots, store);
  SeedUsbStorage(roots, store);
  SeedRegistry();
  return Save(store);
}

// Runs `body(store)` under the exclusive lock and saves when it returns true.
template <class Body>
long Modify(Body&& body) {
  // The lock covers loading, editing and saving, so two changes cannot overwrite each other.
  // `body` returns false to leave the file untouched and puts the reason in its second argument,
  // which becomes the return value.
  StoreLock lock;
  if (lock.error() != kErrorSuccess) return lock.error();
  // Calls SeedLocked directly because the lock is already held here, whereas SeedDevices would
  // take it a second time. If seeding fails to produce a file, Load below reports it as not found.
  if (!Exists(StoreFile())) SeedLocked(HostRoots{});
  DeviceStore store;
  if (const long error = Load(store); error != kErrorSuccess) return error;
  long result = kErrorSuccess;
  if (!body(store, result)) return result;
  if (const long error = Save(store); error != kErrorSuccess) return error;
  return result;
}

// Adds the monitors as they are now, with ids made from their position. A monitor in D3 is shown
// as disabled. When the display cannot be asked, the list stays as it was.
void MonitorsInto(std::vector<DeviceEntry>& devices) {
  std::vector<DevicePowerState> states;
  if (!CreateDisplay()->MonitorPowerStates(states)) return;
  for (std::size_t i = 0; i < states.size(); ++i) {
    devices.push_back({FormatC("DISPLAY\\MONITOR\\%zu", i), std::string(kClassMonitor), "Generic PnP Monitor", true,
                       states[i] != DevicePowerState::kD3, states[i]});
  }
}

// Texts from the store or a caller go into one journal line: a control
// character never starts a line of its own.
std::string OneLine(std::string_view text) {
  std::string out(text);
  // The cast matters where char is signed: bytes of 0x80 and up, as in UTF-8 text, would be
  // negative and turn into spaces.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

// Puts a backslash before quotes and backslashes so the ends of a word stay visible in the
// journal: a"b becomes "a\"b".
std::string QuoteForJournal(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  }
  out.push_back('"');
  return out;
}

// Compares only the leading arguments, ignoring case, and an empty word matches anything. Extra
// arguments are accepted, so callers that need an exact count test the size themselves.
bool Is(const std::vector<std::string>& args, std::initializer_list<std::string_view> words) {
  if (args.size() < words.size()) return false;
  std::size_t i = 0;
  for (std::string_view w : words) {
    if (!w.empty() && !EqualsNoCase(args[i], w)) return false;
    ++i;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The store

long ReadDeviceStore(DeviceStore& store) {
  // The usual path takes no lock. Only a missing store leads to SeedDevices, which locks and copes
  // with another process having seeded it first.
  if (Exists(StoreFile())) return Load(store);
  if (const long error = SeedDevices(); error != kErrorSuccess) return error;
  return Load(store);
}

// Replaces the whole store without looking at what is there, so changes saved since the caller
// read its copy are lost. Changes to single fields belong in Modify.
long WriteDeviceStore(const DeviceStore& store) {
  StoreLock lock;
  if (lock.error() != kErrorSuccess) return lock.error();
  return Save(store);
}

long SeedDevices(const HostRoots& roots) {
  StoreLock lock;
  if (lock.error() != kErrorSuccess) return lock.error();
  return SeedLocked(roots);
}

// ---------------------------------------------------------------------------
// Device installation

long ListDevices(std::string_view classGuid, std::vector<DeviceEntry>& devices) {
  // Cleared before anything can fail, so an error never leaves entries from an earlier call.
  devices.clear();
  if (TakeFault(DeviceFaultSwitches().listDevices)) return kErrorInvalidHandle;
  DeviceStore store;
  if (const long error = ReadDeviceStore(store); error != kErrorSuccess) return error;
  // Absent devices are dropped but disabled ones stay in the list. An empty class matches all
  // classes, and moving the entries out is fine because `store` is a local copy.
  for (DeviceEntry& e : store.devices)
    if (e.present && (classGuid.empty() || EqualsNoCase(e.classGuid, classGuid))) devices.push_back(std::move(e));
  if (classGuid.empty() || EqualsNoCase(classGuid, kClassMonitor)) MonitorsInto(devices);
  return kErrorSuccess;
}

long DeviceDescription(const DeviceEntry& device, std::string& description) {
  if (TakeFault(DeviceFaultSwitches().readDescription)) return kErrorInvalidParameter;
  // Answers from the entry the caller already holds, without reading the store again, so later
  // changes do not show. On failure `description` is left unchanged.
  description = device.description;
  return kErrorSuccess;
}

long DevicePowerData(const DeviceEntry& device, DevicePowerState& state) {
  if (TakeFault(DeviceFaultSwitches().readPower)) return kErrorInvalidParameter;
  state = device.power;
  return kErrorSuccess;
}

long ChangeDeviceState(std::string_view instanceId, bool enable, DeviceChangeStep& failed) {
  failed = DeviceChangeStep::kNone;
  if (TakeFault(DeviceFaultSwitches().setParams)) {
    failed = DeviceChangeStep::kParams;
    return kErrorInvalidParameter;
  }
  // The enable counter is tested only when enabling, and only if the general installer fault did
  // not strike, so a disable call does not use it up.
  if (TakeFault(DeviceFaultSwitches().callInstaller) ||
      (enable && TakeFault(DeviceFaultSwitches().enableInstaller))) {
    failed = DeviceChangeStep::kInstaller;
    return kErrorGenFailure;
  }
  std::string description;
  const long result = Modify([&](DeviceStore& store, long& outcome) {
    for (DeviceEntry& e : store.devices) {
      if (!EqualsNoCase(e.instanceId, instanceId)) continue;
      // The enabled flag and the power state change together: D0 when enabled, D3 when disabled.
      // The description is copied out because the store exists only inside Modify, while the
      // journal line is written after it.
      e.enabled = enable;
      e.power = enable ? DevicePowerState::kD0 : DevicePowerState::kD3;
      description = e.description;
      return true;
    }
    outcome = kErrorFileNotFound;
    return false;
  });
  // The journal is written only once the new state is saved. Errors from Modify, an unknown id
  // included, are reported as the installer step.
  if (result == kErrorSuccess)
    Journal("devices", std::string(enable ? "enable " : "disable ") + OneLine(instanceId) + " " + OneLine(description));
  else
    failed = DeviceChangeStep::kInstaller;
  return result;
}

std::size_t FindAdapterByDescription(const std::vector<DeviceEntry>& devices, std::string_view text) {
  // An empty text would be found inside any description and so pick the first device.
  if (text.empty()) return std::string::npos;
  // Exact matches get a full pass of their own. With "Ethernet Adapter 2" listed before "Ethernet
  // Adapter", the text "Ethernet Adapter" gives index 1; a single pass with partial matching would
  // stop at 0.
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (devices[i].description == text) return i;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::string& d = devices[i].description;
    if (d.empty()) continue;
    // Either text may contain the other, so a name with an added suffix still finds its adapter.
    // Empty descriptions are skipped above because they are contained in any text.
    if (d.find(text) != std::string::npos || text.find(d) != std::string_view::npos) return i;
  }
  return std::string::npos;
}

// ---------------------------------------------------------------------------
// Firewall

std::uint32_t OpenFirewallProfile(FirewallStep& failed) {
  failed = FirewallStep::kNone;
  // The steps are tried in order and the first fault ends the chain, leaving the counters of later
  // steps unused.
  if (TakeFault(DeviceFaultSwitches().firewallCreate)) failed = FirewallStep::kCreate;
  else if (TakeFault(DeviceFaultSwitches().firewallPolicy)) failed = FirewallStep::kPolicy;
  else if (TakeFault(DeviceFaultSwitches().firewallProfile)) failed = FirewallStep::kProfile;
  return failed == FirewallStep::kNone ? 0 : kDeviceCallFailure;
}

std::uint32_t ReadFirewallEnabled(bool& enabled) {
  // False is also what the caller sees on failure, so the return value must be checked to tell
  // "off" from "unknown".
  enabled = false;
  if (TakeFault(DeviceFaultSwitches().firewallRead)) return kDeviceCallFailure;
  DeviceStore store;
  if (ReadDeviceStore(store) != kErrorSuccess) return kDeviceCallFailure;
  enabled = store.firewallEnabled;
  return 0;
}

std::uint32_t SetFirewallEnabled(bool enabled) {
  if (TakeFault(DeviceFaultSwitches().firewallWrite)) return kDeviceCallFailure;
  const long result = Modify([&](DeviceStore& store, long&) {
    store.firewallEnabled = enabled;
    return true;
  });
  if (result != kErrorSuccess) return kDeviceCallFailure;
  Journal("firewall", enabled ? "enabled" : "disabled");
  return 0;
}

// ---------------------------------------------------------------------------
// Network connections

std::uint32_t OpenConnectionManager() {
  return TakeFault(DeviceFaultSwitches().connectionManager) ? kDeviceCallFailure : 0;
}

long ListConnections(std::vector<NetConnection>& connections) {
  DeviceStore store;
  const long error = ReadDeviceStore(store);
  // Assigned on errors too: the store then has no connections, so the caller's old list is
  // emptied.
  connections = std::move(store.connections);
  return error;
}

long SetConnectionState(std::string_view guid, bool connect) {
  std::string name;
  const long result = Modify([&](DeviceStore& store, long& outcome) {
    for (NetConnection& c : store.connections) {
      // The guid must match exactly, case included. Only the status changes; whether the interface
      // is enabled is a separate flag, set through RunNetsh.
      if (c.guid != guid) continue;
      c.status = connect ? kConnectionConnected : kConnectionDisconnected;
      name = c.name;
      return true;
    }
    outcome = kErrorFileNotFound;
    return false;
  });
  if (result == kErrorSuccess) Journal("network", std::string(connect ? "connect " : "disconnect ") + OneLine(name));
  return result;
}

// ---------------------------------------------------------------------------
// netsh

int RunNetsh(const std::vector<std::string>& arguments) {
  // Returns an exit code: 0 when the command was carried out, 1 otherwise. The command line is
  // journalled before the fault check and the parsing, so refused and unknown commands are
  // recorded too.
  std::string line = "[";
  for (std::size_t i = 0; i < arguments.size(); ++i) line += (i == 0 ? "" : ", ") + QuoteForJournal(arguments[i]);
  line += "]";
  Journal("netsh", line);
  if (TakeFault(DeviceFaultSwitches().netsh)) return 1;

  const auto& a = arguments;
  // Gives 1, 0 or -1 for any other word, so a misspelt state is refused and not taken as "off".
  auto onOff = [](std::string_view word, std::string_view on, std::string_view off) -> int {
    if (EqualsNoCase(word, on)) return 1;
    if (EqualsNoCase(word, off)) return 0;
    return -1;
  };
  int firewall = -1;
  // The pattern covers five words and the size test demands six, which leaves a[5] as the state.
  // The older form has four fixed words with the state in a[4].
  if (a.size() == 6 && Is(a, {"netsh", "advfirewall", "set", "allprofiles", "state"}))
    firewall = onOff(a[5], "on", "off");
  else if (a.size() == 5 && Is(a, {"netsh", "firewall", "set", "opmode"}))
    firewall = onOff(a[4], "enable", "disable");
  if (firewall >= 0) {
    return Modify([&](DeviceStore& store, long&) {
             store.firewallEnabled = firewall == 1;
             return true;
           }) == kErrorSuccess
               ? 0
               : 1;
  }
  // Here a[4] is the connection's name and a[5] the wanted state.
  if (a.size() == 6 && Is(a, {"netsh", "interface", "set", "interface"})) {
    const int enable = onOff(a[5], "enabled", "disabled");
    if (enable < 0) return 1;
    const long result = Modify([&](DeviceStore& store, long& outcome) {
      NetConnection* connection = nullptr;
      for (NetConnection& c : store.connections)
        if (EqualsNoCase(c.name, a[4])) connection = &c;
      if (connection == nullptr) {
        outcome = kErrorFileNotFound;
        return false;
      }
      connection->interfaceEnabled = enable == 1;
      for (DeviceEntry& e : store.devices) {
        // Network devices whose description equals the connection's device name are switched along
        // with it, so ListDevices and ListConnections agree afterwards.
        if (EqualsNoCase(e.classGuid, kClassNet) && e.description == connection->deviceName) {
          e.enabled = enable == 1;
          e.power = enable == 1 ? DevicePowerState::kD0 : DevicePowerState::kD3;
        }
      }
      return true;
    });
    return result == kErrorSuccess ? 0 : 1;
  }
  return 1;
}

void DeviceFaults::Clear() {
  // The counters are listed by hand, so a new one must be added here or it will survive Clear and
  // affect later calls.
  for (std::atomic<int>* c : {&listDevices, &readDescription, &readPower, &setParams, &callInstaller, &enableInstaller,
                              &firewallCreate, &firewallPolicy, &firewallProfile, &firewallRead, &firewallWrite,
                              &connectionManager, &netsh})
    c->store(0);
}

DeviceFaults& DeviceFaultSwitches() {
  static DeviceFaults faults;
  return faults;
}

}  // namespace platform
