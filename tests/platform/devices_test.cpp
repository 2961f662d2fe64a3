/*
 * Tests a stored model of a machine's devices, network connections and firewall. Seeding fills the
 * store and the registry from a fixture copy of a Linux host's system folders; other tests write a
 * small store by hand. A change made through the platform calls is then checked by reading the
 * store back and by the lines it left in the journal. The fault switches are shared by the whole
 * process, so they are cleared after use, by the fixture or at the end of a loop pass.
 */
#include "platform/devices.h"

#include <gtest/gtest.h>

#include "platform/journal.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/test_env.h"

namespace {

using platform::DeviceEntry;
using platform::DevicePowerState;
using platform::DeviceStore;
using testing_support::FixturePath;
using testing_support::TestMachine;
using testing_support::WriteFileBytes;

// The fields are filled by position, so the order proc, sys, etc, run, dev must match HostRoots.
// Reading the fixture tree keeps the expected devices the same on whatever host runs the tests.
platform::HostRoots FixtureRoots() {
  const auto root = FixturePath("linux_host");
  return {root / "proc", root / "sys", root / "etc", root / "run", root / "dev"};
}

// Gives a marker text instead of failing, so that a mismatch in EXPECT_EQ shows whether the key or
// the value was absent.
std::u16string RegText(std::string_view path, std::string_view name) {
  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, path, platform::RegAccess::kRead, key) != 0) return u"<no key>";
  std::u16string text;
  if (platform::RegQueryString(key, name, text, 1024) != 0) return u"<no value>";
  return text;
}

// Returns the first entry with this id, or null if there is none. The pointer leads into
// store.devices, so it is valid only while that store lives and its list is not changed.
const DeviceEntry* Find(const DeviceStore& store, std::string_view id) {
  for (const auto& d : store.devices)
    if (d.instanceId == id) return &d;
  return nullptr;
}

class DeviceStoreTest : public ::testing::Test {
 protected:
  // A fault that a test set but did not use up would otherwise strike a call in the next test.
  ~DeviceStoreTest() override { platform::DeviceFaultSwitches().Clear(); }
  TestMachine machine_;
};

TEST_F(DeviceStoreTest, seeding_names_each_host_device_in_the_words_device_control_looks_for) {
  ASSERT_EQ(platform::SeedDevices(FixtureRoots()), 0);
  DeviceStore store;
  ASSERT_EQ(platform::ReadDeviceStore(store), 0);
  struct Case {
    const char* id;
    std::string_view classGuid;
    const char* word;
  };
  const std::vector<Case> cases = {
      {"NET\\wlp2s0", platform::kClassNet, "Wireless Network"},
      {"NET\\enp3s0", platform::kClassNet, "Ethernet"},
      {"BTH\\hci0", platform::kClassBluetooth, "Bluetooth"},
      {"USB\\VIDEO\\video0", platform::kClassImage, "WebCam"},
      {"IDE\\CDROM\\sr0", platform::kClassCdrom, "CD-ROM"},
      {"USB\\STORAGE\\2-1", platform::kClassUsb, "USB Mass Storage"},
  };
  for (const Case& c : cases) {
    const DeviceEntry* d = Find(store, c.id);
    ASSERT_NE(d, nullptr) << c.id;
    EXPECT_EQ(d->classGuid, c.classGuid) << c.id;
    // Only the word has to occur in the description, because the rest of the text may hold details
    // of the host such as the interface name.
    EXPECT_NE(d->description.find(c.word), std::string::npos) << d->description;
    // A newly seeded device is switched on, present and at full power.
    EXPECT_TRUE(d->enabled && d->present && d->power == DevicePowerState::kD0) << c.id;
  }
  // The metadata node of the camera and the camera's own USB interface are
  // no further devices.
  EXPECT_EQ(Find(store, "USB\\VIDEO\\video1"), nullptr);
  EXPECT_EQ(Find(store, "USB\\STORAGE\\1-4"), nullptr);
  EXPECT_EQ(Find(store, "NET\\lo"), nullptr);
}

// Seeding writes each adapter to the store and to the registry, and both must agree with what
// NetworkAdapters reports for the same roots. Otherwise code that takes a description from one
// place would not find the adapter in another.
TEST_F(DeviceStoreTest, seeded_adapters_agree_with_the_adapter_list_and_the_registry) {
  ASSERT_EQ(platform::SeedDevices(FixtureRoots()), 0);
  std::vector<platform::AdapterInfo> adapters;
  ASSERT_EQ(platform::CreateLinuxSystemInfo(FixtureRoots())->NetworkAdapters(adapters), 0);
  // With an empty list the loop below would check nothing and still pass.
  ASSERT_FALSE(adapters.empty());
  DeviceStore store;
  ASSERT_EQ(platform::ReadDeviceStore(store), 0);
  for (const auto& a : adapters) {
    const DeviceEntry* d = Find(store, "NET\\" + a.AdapterName);
    ASSERT_NE(d, nullptr) << a.AdapterName;
    EXPECT_EQ(d->description, a.Description);
    // The class subkey is the adapter's index padded to four digits: index 7 gives "\0007".
    const std::string subkey = std::string(platform::kNetClassKey) + platform::FormatC("\\%04u", a.Index);
    EXPECT_EQ(RegText(subkey, "DriverDesc"), platform::Utf8ToUtf16(a.Description));
    EXPECT_EQ(RegText(subkey, "NetCfgInstanceId"), platform::Utf8ToUtf16(a.AdapterName));
  }
  // The connection's key is named after the adapter, here wlp2s0, and its Name value is the text
  // shown to the user.
  const std::string wireless = std::string(platform::kNetConnectionsKey) + "\\wlp2s0\\Connection";
  EXPECT_EQ(RegText(wireless, "Name"), u"Wireless Network Connection");

  std::vector<platform::NetConnection> connections;
  ASSERT_EQ(platform::ListConnections(connections), 0);
  // The status checks in the loop run only for connections that are listed. These flags make the
  // test fail if the wireless or the Bluetooth connection is absent altogether.
  bool sawWireless = false, sawBluetooth = false;
  for (const auto& c : connections) {
    if (c.guid == "wlp2s0") {
      sawWireless = true;
      EXPECT_EQ(c.status, platform::kConnectionConnected);  // operstate "up"
    }
    if (c.guid == "enp3s0") {
      EXPECT_EQ(c.status, platform::kConnectionDisconnected);
    }
    if (c.name.find("Bluetooth") != std::string::npos) sawBluetooth = true;
  }
  EXPECT_TRUE(sawWireless);
  EXPECT_TRUE(sawBluetooth);

  platform::RegKey usb;
  ASSERT_EQ(platform::RegOpenKey(platform::Hive::kLocalMachine, platform::kUsbStorKey, platform::RegAccess::kRead, usb), 0);
  std::uint32_t start = 0;
  ASSERT_EQ(platform::RegQueryDword(usb, "Start", start), 0);
  EXPECT_EQ(start, 3u);
}

// Seeding again succeeds but does not rebuild the store. The drive was switched off after the
// first seed; had the second written the host's devices afresh, it would be enabled again.
TEST_F(DeviceStoreTest, a_second_seed_keeps_the_store_as_it_was_changed) {
  ASSERT_EQ(platform::SeedDevices(FixtureRoots()), 0);
  platform::DeviceChangeStep step;
  ASSERT_EQ(platform::ChangeDeviceState("IDE\\CDROM\\sr0", false, step), 0);
  ASSERT_EQ(platform::SeedDevices(FixtureRoots()), 0);
  DeviceStore store;
  ASSERT_EQ(platform::ReadDeviceStore(store), 0);
  EXPECT_FALSE(Find(store, "IDE\\CDROM\\sr0")->enabled);
}

TEST(DeviceStoreTable, a_change_switches_one_device_and_is_journaled_unless_a_step_fails) {
  struct Case {
    const char* name;
    // A pointer to a member picks the switch, so that one table can cover faults in different
    // fields.
    std::atomic<int> platform::DeviceFaults::*fault;  // nullptr: no fault
    bool enable;
    long result;
    platform::DeviceChangeStep step;
  };
  const std::vector<Case> cases = {
      {"disable", nullptr, false, 0, platform::DeviceChangeStep::kNone},
      {"enable", nullptr, true, 0, platform::DeviceChangeStep::kNone},
      {"params", &platform::DeviceFaults::setParams, false, platform::kErrorInvalidParameter,
       platform::DeviceChangeStep::kParams},
      {"installer", &platform::DeviceFaults::callInstaller, false, platform::kErrorGenFailure,
       platform::DeviceChangeStep::kInstaller},
      {"enable installer", &platform::DeviceFaults::enableInstaller, true, platform::kErrorGenFailure,
       platform::DeviceChangeStep::kInstaller},
  };
  for (const Case& c : cases) {
    TestMachine machine;
    DeviceStore store;
    // Device A starts in the opposite state to the one asked for: to be enabled, it starts
    // disabled and in D3. A call that did nothing can then be told from one that worked. B takes
    // the default state and must not be touched.
    store.devices = {{"A", std::string(platform::kClassImage), "USB WebCam A", true, !c.enable,
                      c.enable ? DevicePowerState::kD3 : DevicePowerState::kD0},
                     {"B", std::string(platform::kClassImage), "USB WebCam B"}};
    ASSERT_EQ(platform::WriteDeviceStore(store), 0);
    if (c.fault != nullptr) platform::DeviceFaultSwitches().*c.fault = 1;
    platform::DeviceChangeStep step;
    EXPECT_EQ(platform::ChangeDeviceState("A", c.enable, step), c.result) << c.name;
    // On failure, step names the stage that broke; on success it is kNone.
    EXPECT_EQ(step, c.step) << c.name;
    DeviceStore after;
    ASSERT_EQ(platform::ReadDeviceStore(after), 0);
    const bool changed = c.result == 0;
    // After a failed call the device must still be in its starting state, which is !c.enable. In
    // the "params" case A was enabled, the disable fails, and A stays enabled.
    EXPECT_EQ(after.devices[0].enabled, changed ? c.enable : !c.enable) << c.name;
    // Power follows the enabled flag: D0 when on, another state when off.
    EXPECT_EQ(after.devices[0].power == DevicePowerState::kD0, after.devices[0].enabled) << c.name;
    EXPECT_TRUE(after.devices[1].enabled) << c.name;
    const auto journal = platform::ReadJournal();
    // The journal records changes that took effect, so a failed call must leave it empty.
    if (changed) {
      ASSERT_EQ(journal.size(), 1u) << c.name;
      EXPECT_EQ(journal[0], std::string("devices: ") + (c.enable ? "enable" : "disable") + " A USB WebCam A");
    } else {
      EXPECT_TRUE(journal.empty()) << c.name;
    }
    // These cases run without the fixture, whose destructor would do this, so each pass clears its
    // own fault before the next.
    platform::DeviceFaultSwitches().Clear();
  }
}

// An unknown id is an error and leaves no journal line; it does not add a device.
TEST_F(DeviceStoreTest, a_device_not_in_the_store_is_not_changed) {
  ASSERT_EQ(platform::WriteDeviceStore(DeviceStore{}), 0);
  platform::DeviceChangeStep step;
  EXPECT_EQ(platform::ChangeDeviceState("nowhere", false, step), platform::kErrorFileNotFound);
  EXPECT_TRUE(platform::ReadJournal().empty());
}

TEST_F(DeviceStoreTest, lists_present_devices_of_a_class_and_monitors_from_the_display) {
  DeviceStore store;
  store.devices = {{"CAM", std::string(platform::kClassImage), "USB WebCam"},
                   {"GONE", std::string(platform::kClassImage), "Old WebCam", false},
                   {"CD", std::string(platform::kClassCdrom), "CD-ROM Drive"}};
  ASSERT_EQ(platform::WriteDeviceStore(store), 0);
  // Monitors do not come from the device store but from this file, with one power state per line.
  // The two lines give two monitors, the first in D3 and the second in D0.
  WriteFileBytes(machine_.machine() / "display" / "monitors", "D3\nD0\n");

  std::vector<DeviceEntry> devices;
  ASSERT_EQ(platform::ListDevices(platform::kClassImage, devices), 0);
  // GONE has the same class but is marked as not present, so it is left out.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].instanceId, "CAM");

  ASSERT_EQ(platform::ListDevices(platform::kClassMonitor, devices), 0);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].power, DevicePowerState::kD3);
  EXPECT_EQ(devices[1].power, DevicePowerState::kD0);

  // An empty class means no filter by class; absent devices are still left out, so GONE is not
  // among the four.
  ASSERT_EQ(platform::ListDevices("", devices), 0);
  EXPECT_EQ(devices.size(), 4u);  // two stored, two monitors

  platform::DeviceFaultSwitches().listDevices = 1;
  EXPECT_EQ(platform::ListDevices("", devices), platform::kErrorInvalidHandle);
  // The list held four entries before this call. A failed call must empty it, so that a caller
  // does not go on with old results.
  EXPECT_TRUE(devices.empty());
}

// An exact match wins wherever it stands in the list; only without one does it count that one text
// contains the other. An empty string is contained in every string, so empty descriptions and an
// empty search text must be ruled out explicitly or they would match anything.
TEST(FindAdapterByDescription, prefers_the_exact_description_and_never_takes_an_empty_one) {
  auto adapters = [](std::vector<std::string> descriptions) {
    std::vector<DeviceEntry> list;
    // Id and class are the same for every entry, so the description alone can decide the result.
    for (auto& d : descriptions) list.push_back({"id", std::string(platform::kClassNet), d});
    return list;
  };
  struct Case {
    std::vector<std::string> descriptions;
    std::string text;
    std::size_t want;
  };
  // npos is also what the function returns when nothing matches.
  const std::size_t none = std::string::npos;
  // In the first two rows the partial match comes first: "Intel Ethernet" is contained in "Intel
  // Ethernet 2", yet index 1 is wanted because that entry is equal to the text. Taking the first
  // partial match would give 0.
  const std::vector<Case> cases = {
      {{"Intel Ethernet", "Intel Ethernet 2"}, "Intel Ethernet 2", 1},
      {{"Intel Ethernet 2", "Intel Ethernet"}, "Intel Ethernet", 1},
      {{"", "Intel Ethernet"}, "Intel Ethernet", 1},
      {{"", "Intel Ethernet"}, "Ethernet", 1},                 // contained in the description
      {{"Realtek", "Intel"}, "Intel(R) Wireless Network", 1},  // the description contained in the text
      {{"Intel Ethernet"}, "", none},
      {{""}, "anything", none},
      {{"Intel Ethernet"}, "Broadcom", none},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::FindAdapterByDescription(adapters(c.descriptions), c.text), c.want) << c.text;
}

// RunNetsh carries out a few known commands on the store. It returns 1 for the others, for a state
// it does not know and for a connection that does not exist, and then the store stays as it was.
TEST(DeviceStoreTable, netsh_is_journaled_as_an_argument_vector_and_applied_to_the_store) {
  struct Case {
    std::vector<std::string> args;
    int result;
    bool firewall;
    bool interfaceEnabled;
  };
  const std::vector<Case> cases = {
      {{"netsh", "advfirewall", "set", "allprofiles", "state", "off"}, 0, false, true},
      {{"netsh", "firewall", "set", "opmode", "disable"}, 0, false, true},
      {{"netsh", "advfirewall", "set", "allprofiles", "state", "sideways"}, 1, true, true},
      {{"netsh", "interface", "set", "interface", "Wireless Network Connection", "disabled"}, 0, true, false},
      {{"netsh", "interface", "set", "interface", "No Such Connection", "disabled"}, 1, true, true},
      {{"netsh", "wlan", "show", "profiles"}, 1, true, true},
  };
  for (const Case& c : cases) {
    TestMachine machine;
    DeviceStore store;
    store.devices = {{"NET\\wlp2s0", std::string(platform::kClassNet), "Wireless Network Adapter (wlp2s0)"}};
    // The connection and the device above describe the same adapter, so that the effect of one
    // command can be seen in both.
    store.connections = {{"wlp2s0", "Wireless Network Connection", "Wireless Network Adapter (wlp2s0)",
                          platform::kConnectionConnected, true}};
    ASSERT_EQ(platform::WriteDeviceStore(store), 0);
    EXPECT_EQ(platform::RunNetsh(c.args), c.result) << c.args[1];
    DeviceStore after;
    ASSERT_EQ(platform::ReadDeviceStore(after), 0);
    EXPECT_EQ(after.firewallEnabled, c.firewall) << c.args[1];
    EXPECT_EQ(after.connections[0].interfaceEnabled, c.interfaceEnabled) << c.args[1];
    // Disabling the interface also switches off its device entry; the firewall commands leave both
    // enabled.
    EXPECT_EQ(after.devices[0].enabled, c.interfaceEnabled) << c.args[1];
    // Unlike a device change, a netsh call is journaled even when it fails, so each case leaves
    // exactly one line.
    ASSERT_EQ(platform::ReadJournal().size(), 1u);
  }
  // A fresh machine gives an empty journal, so the line is at index 0. The arguments stay separate
  // in it, and quotes and backslashes are escaped, so a name with spaces or quotes cannot be
  // mistaken for several arguments.
  TestMachine machine;
  platform::RunNetsh({"netsh", "interface", "set", "interface", "Say \"hi\" \\ there", "enabled"});
  EXPECT_EQ(platform::ReadJournal().at(0),
            R"(netsh: ["netsh", "interface", "set", "interface", "Say \"hi\" \\ there", "enabled"])");
}

// These calls change the same store as netsh but write journal lines of their own.
TEST_F(DeviceStoreTest, the_firewall_and_connections_change_through_their_own_calls) {
  DeviceStore store;
  store.connections = {{"eth0", "Local Area Connection", "Ethernet", platform::kConnectionConnected, true}};
  ASSERT_EQ(platform::WriteDeviceStore(store), 0);
  ASSERT_EQ(platform::SetFirewallEnabled(false), 0u);
  // Starts as true so that the check below fails if the call reports success without writing the
  // value.
  bool on = true;
  ASSERT_EQ(platform::ReadFirewallEnabled(on), 0u);
  EXPECT_FALSE(on);
  ASSERT_EQ(platform::SetConnectionState("eth0", false), 0);
  std::vector<platform::NetConnection> connections;
  ASSERT_EQ(platform::ListConnections(connections), 0);
  EXPECT_EQ(connections[0].status, platform::kConnectionDisconnected);
  // The connection is addressed by its id, eth0, but journaled under its display name. The lines
  // stand in the order of the calls.
  EXPECT_EQ(platform::ReadJournal(),
            (std::vector<std::string>{"firewall: disabled", "network: disconnect Local Area Connection"}));

  platform::DeviceFaultSwitches().firewallRead = 1;
  EXPECT_EQ(platform::ReadFirewallEnabled(on), platform::kDeviceCallFailure);
  // The read fault was spent by the call before, so only the write fails now, and the read after
  // it shows that the firewall is still off.
  platform::DeviceFaultSwitches().firewallWrite = 1;
  EXPECT_EQ(platform::SetFirewallEnabled(true), platform::kDeviceCallFailure);
  ASSERT_EQ(platform::ReadFirewallEnabled(on), 0u);
  EXPECT_FALSE(on);
}

}  // namespace
