/*
 * Runs the device switching code against a simulated machine and checks what it leaves behind: the
 * device store, the registry, the journal of changes, the log and the recorded process starts.
 * Most switching tests take a settings record as last applied and a fresh one that differs in some
 * fields, pass both to DeviceControl, then compare the journal and the status texts gathered in
 * the fresh record. Other tests call a single step directly, with fault switches set just before,
 * to show what happens when the platform refuses. The last groups go through the request handlers
 * and hooks, which share settings state across the process, so those tests reset that state
 * themselves.
 */
#include "agent/devices/device_control.h"

#include <gtest/gtest.h>

#include <map>

#include "agent/app/agent_reset.h"
#include "agent/app/agent_seams.h"
#include "agent/base/agent_events.h"
#include "agent/devices/device_classes.h"
#include "agent/requests/device_requests.h"
#include "platform/devices.h"
#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/fake_process_list.h"
#include "support/journal_clock.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using platform::DeviceEntry;
using platform::DevicePowerState;
using platform::DeviceStore;
using platform::NetConnection;
using testing_support::CapturingLog;
using testing_support::FakeProcessTable;
using testing_support::TestMachine;
using Lines = std::vector<std::string>;

// A camera, a drive, a radio, two USB devices, two wireless connections (one
// connected) and a wired one, the firewall on.
DeviceStore SampleStore() {
  // CAM2 is the one camera that starts switched off. Turning cameras off should therefore touch
  // CAM1 alone, and turning them on CAM2 alone, which shows that devices already in the wanted
  // state are left out.
  DeviceStore store;
  store.devices = {
      {"CAM1", std::string(platform::kClassImage), "USB WebCam (front)"},
      {"CAM2", std::string(platform::kClassImage), "USB WebCam (rear)", true, false, DevicePowerState::kD3},
      {"CD1", std::string(platform::kClassCdrom), "CD-ROM Drive (DVD-RAM UJ8E2)"},
      {"BT1", std::string(platform::kClassBluetooth), "Bluetooth Radio (hci0)"},
      {"USB1", std::string(platform::kClassUsb), "USB Mass Storage Device (Cruzer)"},
      {"USB2", std::string(platform::kClassUsb), "USB Composite Device"},
  };
  store.connections = {
      {"wlan0", "Wireless Network Connection", "Wireless Network Adapter (wlan0)", platform::kConnectionConnected, true},
      {"wlan1", "Wireless Network Connection 2", "Wireless Network Adapter (wlan1)", platform::kConnectionDisconnected,
       true},
      {"eth0", "Local Area Connection", "Ethernet Adapter (eth0)", platform::kConnectionConnected, true},
      {"BTPAN", "Bluetooth Network Connection", "Bluetooth PAN", platform::kConnectionConnected, true},
  };
  return store;
}

// A field set to "NO" means the device is not blocked, so it stays on, and "YES" switches it off.
// Tests start from this record and change the fields they are about.
DeviceControlSettings AllOn() {
  DeviceControlSettings s;
  for (auto* f : {&s.UsbStorage, &s.FireWall, &s.CDDVDRom, &s.WIFI, &s.WebCam, &s.BlueTooth, &s.WLAN})
    *f = u"NO";
  return s;
}

// Copies just the first StatusCount entries, in the order they were recorded, so a comparison
// checks both the texts and their order.
std::vector<std::u16string> Statuses(const DeviceControlSettings& s) {
  std::vector<std::u16string> out;
  for (int i = 0; i < s.StatusCount; ++i) out.push_back(s.StatusList[static_cast<std::size_t>(i)].str());
  return out;
}

// The result points into `store`. When a caller passes the temporary from Store(), the pointer
// must be used within that same expression. An unknown id gives nullptr.
const DeviceEntry* Device(const DeviceStore& store, std::string_view id) {
  for (const auto& d : store.devices)
    if (d.instanceId == id) return &d;
  return nullptr;
}

// Returns void because the ASSERT macros need it; a failure in here ends this helper and not the
// calling test. In these tests 3 is the start value with USB storage on, and 4 stands for a driver
// that is already switched off.
void SetUsbStart(std::uint32_t start) {
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, platform::kUsbStorKey, platform::RegAccess::kAll, key),
            0);
  ASSERT_EQ(platform::RegSetDword(key, "Start", start), 0);
}

// Ignores the results of both calls and begins from 0, a value no test here writes, leaving it to
// the caller's comparison with 3 to show a problem.
std::uint32_t UsbStart() {
  platform::RegKey key;
  std::uint32_t start = 0;
  platform::RegOpenKey(platform::Hive::kLocalMachine, platform::kUsbStorKey, platform::RegAccess::kRead, key);
  platform::RegQueryDword(key, "Start", start);
  return start;
}

// Picks the branch the tested code will take. With 32 bits the devices are switched in process,
// with 64 bits a helper program is started. The major version decides which netsh command serves
// as the fallback for the firewall.
void SetOs(std::uint32_t major, int bits) {
  platform::OsIdentity identity;
  identity.version.majorVersion = major;
  identity.version.minorVersion = major == 5 ? 1 : 0;  // Windows XP, not 2000
  identity.nativeBits = bits;
  ASSERT_TRUE(platform::WriteOsIdentity(identity));
}

using testing_support::JournalClock;

class DeviceControlTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so machine_ already exists when the operating
  // system identity, the driver start and the sample store are written to it.
  DeviceControlTest() {
    SetAgentClock(&clock_);
    SetOs(10, 32);
    SetUsbStart(3);
    EXPECT_EQ(platform::WriteDeviceStore(SampleStore()), 0);
  }
  ~DeviceControlTest() override {
    ResetAgentState();  // the hooks InstallDeviceControl set, the fault switches
    // clock_ is destroyed after this body, so the agent has to drop its pointer here or it would
    // keep one to a dead object.
    SetAgentClock(nullptr);
  }
  // Reads the store again on each call, so a test sees what the code under test has written and
  // not the copy it set up.
  static DeviceStore Store() {
    DeviceStore store;
    EXPECT_EQ(platform::ReadDeviceStore(store), 0);
    return store;
  }
  static Lines Journal() { return platform::ReadJournal(); }

  TestMachine machine_;
  CapturingLog log_;
  FakeProcessTable processes_;
  JournalClock clock_;
  MachineDetails details_;
};

// The sample machine would betray a false change: its firewall is on, so treating "yEs" as new
// would switch it off, and CAM2 is off, so treating "no" as new would enable it. Either would
// leave a line in the journal.
TEST_F(DeviceControlTest, settings_equal_to_those_applied_in_any_case_switch_nothing) {
  DeviceControlSettings applied = AllOn();
  DeviceControlSettings fresh = AllOn();
  for (auto* f : {&fresh.UsbStorage, &fresh.FireWall, &fresh.CDDVDRom, &fresh.WIFI, &fresh.WebCam, &fresh.BlueTooth,
                  &fresh.WLAN})
    *f = u"no";
  applied.FireWall = u"Yes";
  fresh.FireWall = u"yEs";
  DeviceControl(fresh, details_, applied);
  EXPECT_EQ(fresh.StatusCount, 0);
  EXPECT_TRUE(Journal().empty());
  EXPECT_TRUE(processes_.Starts().empty());
}

TEST_F(DeviceControlTest, each_changed_field_switches_its_devices_in_the_fixed_order) {
  // `change` edits a copy of the applied settings, so each case differs from them in just the
  // field it sets. Both function pointers take lambdas without captures.
  struct Case {
    const char* name;
    void (*change)(DeviceControlSettings&);
    void (*prepare)();  // the machine before the run, nullptr: as sampled
    Lines journal;
    std::vector<std::u16string> statuses;
  };
  // Statuses and journal lines do not match one to one. With BlueTooth "YES" the radio is disabled
  // first and gives "BluetoothDisabled"; the connections follow, where the two wireless ones share
  // one "WirelessNetworkEnabled" and the Bluetooth one gives "BlueToothDisabled", spelled with a
  // capital T. With USB storage at start 3, the driver and the device each give a text but only
  // the device leaves a journal line, so start 4 leaves one text.
  const std::vector<Case> cases = {
      {"firewall off", [](DeviceControlSettings& s) { s.FireWall = u"yes"; }, nullptr, {"firewall: disabled"},
       {u"FirewallDisabled"}},
      {"firewall already off",
       [](DeviceControlSettings& s) { s.FireWall = u"yes"; },
       [] { platform::SetFirewallEnabled(false); },
       {"firewall: disabled"},  // the preparation's own line
       {}},
      {"wireless off: both connections, one text",
       [](DeviceControlSettings& s) { s.WIFI = u"yes"; },
       nullptr,
       // The Bluetooth connections follow their own "NO" too, whatever their state.
       {"network: disconnect Wireless Network Connection", "network: disconnect Wireless Network Connection 2",
        "network: connect Bluetooth Network Connection"},
       {u"WirelessNetworkDisabled"}},
      {"bluetooth: the radio first, the connection later",
       [](DeviceControlSettings& s) { s.BlueTooth = u"YES"; },
       nullptr,
       {"devices: disable BT1 Bluetooth Radio (hci0)", "network: connect Wireless Network Connection",
        "network: connect Wireless Network Connection 2", "network: disconnect Bluetooth Network Connection"},
       {u"BluetoothDisabled", u"WirelessNetworkEnabled", u"BlueToothDisabled"}},
      {"usb storage with start 3: the driver and the storage device, not the composite one",
       [](DeviceControlSettings& s) { s.UsbStorage = u"YES"; },
       nullptr,
       {"devices: disable USB1 USB Mass Storage Device (Cruzer)"},
       {u"UsbStorageDisabled", u"UsbStorageDisabled"}},
      {"usb storage with start 4: only the device",
       [](DeviceControlSettings& s) { s.UsbStorage = u"YES"; },
       [] { SetUsbStart(4); },
       {"devices: disable USB1 USB Mass Storage Device (Cruzer)"},
       {u"UsbStorageDisabled"}},
      {"webcam off: the one that is on",
       [](DeviceControlSettings& s) { s.WebCam = u"Yes"; },
       nullptr,
       {"devices: disable CAM1 USB WebCam (front)"},
       {u"WebcamDisabled"}},
      {"webcam on: the one that is off",
       [](DeviceControlSettings& s) { s.WebCam = u"No"; },
       nullptr,  // applied "NA" below
       {"devices: enable CAM2 USB WebCam (rear)"},
       {u"WebcamEnabled"}},
      {"cd on with every drive on", [](DeviceControlSettings& s) { s.CDDVDRom = u"no"; }, nullptr, {}, {}},
      {"cd off", [](DeviceControlSettings& s) { s.CDDVDRom = u"YES"; }, nullptr,
       {"devices: disable CD1 CD-ROM Drive (DVD-RAM UJ8E2)"}, {u"CD\\DVDDisabled"}},
  };
  for (const Case& c : cases) {
    // Each case gets its own machine, hiding the fixture's, so that journals and stores do not run
    // into each other. The identity, driver start and store must then be written again, because
    // the constructor prepared the fixture's machine only.
    TestMachine machine;
    SetOs(10, 32);
    SetUsbStart(3);
    ASSERT_EQ(platform::WriteDeviceStore(SampleStore()), 0);
    if (c.prepare != nullptr) c.prepare();
    DeviceControlSettings applied = AllOn();
    // The two "on" cases set "no" or "No", which would equal an applied "NO" and count as no
    // change. Starting these fields from "NA" makes them real changes, while the other cases have
    // "NA" on both sides and leave them alone.
    applied.CDDVDRom = u"NA";
    applied.WebCam = u"NA";
    DeviceControlSettings fresh = applied;
    c.change(fresh);
    DeviceControl(fresh, details_, applied);
    EXPECT_EQ(Journal(), c.journal) << c.name;
    EXPECT_EQ(Statuses(fresh), c.statuses) << c.name;
    // AllOn does not set OsBits; the run fills it in from the machine's identity.
    EXPECT_EQ(fresh.OsBits, 32) << c.name;
  }
}

// Both halves of USB storage are off at the start: the driver by its start value of 4, the device
// by ChangeDeviceState. Going from "YES" to "NO" must undo both, and each half records its own
// text.
TEST_F(DeviceControlTest, usb_storage_on_sets_the_driver_start_back_and_enables_the_device) {
  SetUsbStart(4);
  platform::DeviceChangeStep step;
  ASSERT_EQ(platform::ChangeDeviceState("USB1", false, step), 0);
  DeviceControlSettings applied = AllOn();
  applied.UsbStorage = u"YES";
  DeviceControlSettings fresh = AllOn();
  DeviceControl(fresh, details_, applied);
  EXPECT_EQ(UsbStart(), 3u);
  EXPECT_TRUE(Device(Store(), "USB1")->enabled);
  EXPECT_EQ(Statuses(fresh), (std::vector<std::u16string>{u"UsbStorageEnabled", u"UsbStorageEnabled"}));
}

// The switches add up to one more than the list holds: the firewall, five cameras that are on
// (CAM1 and four added; CAM2 is already off) and five drives (CD1 and four added) make 11 texts
// for 10 places. The count must stop at 10 without stopping the switching.
TEST_F(DeviceControlTest, a_full_status_list_records_ten_texts_and_every_switch_is_made) {
  DeviceStore store = SampleStore();
  for (int i = 0; i < 4; ++i) {
    store.devices.push_back({"CAMX" + std::to_string(i), std::string(platform::kClassImage), "USB WebCam"});
    store.devices.push_back({"CDX" + std::to_string(i), std::string(platform::kClassCdrom), "CD-ROM Drive"});
  }
  ASSERT_EQ(platform::WriteDeviceStore(store), 0);
  DeviceControlSettings applied = AllOn();
  DeviceControlSettings fresh = AllOn();
  fresh.WebCam = u"YES";
  fresh.CDDVDRom = u"YES";
  fresh.FireWall = u"YES";
  DeviceControl(fresh, details_, applied);
  EXPECT_EQ(fresh.StatusCount, 10);
  const DeviceStore after = Store();
  // Looks at each camera and drive, since the journal and the status list alone would not show a
  // device that was passed over once the list was full.
  for (const auto& d : after.devices)
    if (d.classGuid == platform::kClassImage || d.classGuid == platform::kClassCdrom) {
      EXPECT_FALSE(d.enabled) << d.instanceId;
    }
  EXPECT_FALSE(after.firewallEnabled);
}

// The helper is started once for each camera that is on, and a status text is recorded for each
// start, although the journal stays empty because this process switches nothing itself.
TEST_F(DeviceControlTest, on_64_bit_windows_each_device_to_change_starts_the_helper_and_nothing_changes_here) {
  SetOs(10, 64);
  DeviceStore store = SampleStore();
  // CAM2 is turned on as well, so that two starts are expected and a single start for the whole
  // class would be noticed.
  store.devices[1].enabled = true;  // both cameras on
  store.devices[1].power = DevicePowerState::kD0;
  ASSERT_EQ(platform::WriteDeviceStore(store), 0);
  DeviceControlSettings applied = AllOn();
  DeviceControlSettings fresh = AllOn();
  fresh.WebCam = u"Yes";
  DeviceControl(fresh, details_, applied);
  const auto starts = processes_.Starts();
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& s : starts) {
    // Compared as plain text, so the forward slash before "bin" and the backslash after it both
    // belong to the expected path.
    EXPECT_EQ(s.request.program, machine_.install().string() + "/bin\\HwSwitch64.exe");
    EXPECT_EQ(s.request.commandLine, u"WebCam 1");
  }
  EXPECT_EQ(fresh.OsBits, 64);
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(Statuses(fresh), (std::vector<std::u16string>{u"WebcamDisabled", u"WebcamDisabled"}));
}

// A fault switch holds the number of calls that are to fail. The one failed power read hits CAM1,
// the first camera, and the one failed installer call is then left for CAM2. Had CAM1 gone on to
// its change, it would have used up that second fault and CAM2 would have been switched off.
TEST_F(DeviceControlTest, a_device_whose_state_cannot_be_read_or_changed_is_passed_over_and_logged) {
  DeviceStore store = SampleStore();
  store.devices[1].enabled = true;
  ASSERT_EQ(platform::WriteDeviceStore(store), 0);
  platform::DeviceFaultSwitches().readPower = 1;     // CAM1 is skipped
  platform::DeviceFaultSwitches().callInstaller = 1;  // CAM2's change fails
  DeviceControlSettings settings = AllOn();
  // DeviceControl normally fills in OsBits. The camera step is called directly here, so the test
  // has to set it.
  settings.OsBits = 32;
  settings.WebCam = u"YES";
  ControlWebCamDevice(settings);
  EXPECT_TRUE(Device(Store(), "CAM1")->enabled);
  EXPECT_TRUE(Device(Store(), "CAM2")->enabled);
  EXPECT_TRUE(log_.Has("ErrorNo:1003\tCode:31"));
  // Now the listing itself fails, before any single device is looked at, and this is logged under
  // a different number from a failed change.
  platform::DeviceFaultSwitches().listDevices = 1;
  ControlWebCamDevice(settings);
  EXPECT_TRUE(log_.Has("ErrorNo:M1001\tCode:6"));
}

// ---------------------------------------------------------------------------
// Firewall, driver start and the registry

TEST_F(DeviceControlTest, a_firewall_that_refuses_is_switched_by_the_netsh_command_of_the_version) {
  struct Case {
    std::uint32_t major;
    const char* off;
  };
  for (const Case c : {Case{10, R"(netsh: ["netsh", "advfirewall", "set", "allprofiles", "state", "off"])"},
                       Case{5, R"(netsh: ["netsh", "firewall", "set", "opmode", "disable"])"}}) {
    TestMachine machine;
    SetOs(c.major, 32);
    ASSERT_EQ(platform::WriteDeviceStore(SampleStore()), 0);
    // Set in each round because the count is used up by the one refused write. That write leaves
    // no journal line, so the netsh line stands alone, and the store shows that the fallback did
    // turn the firewall off.
    platform::DeviceFaultSwitches().firewallWrite = 1;
    DeviceControlSettings settings = AllOn();
    settings.FireWall = u"YES";
    FirewallControl(settings);
    EXPECT_EQ(Journal(), Lines{c.off});
    EXPECT_FALSE(Store().firewallEnabled);
  }
}

// In contrast to a refused write, a failure to open the profile does not end with the firewall
// off: it stays on, no status text is recorded, and the one fault produces two log lines with the
// same code.
TEST_F(DeviceControlTest, a_firewall_profile_that_cannot_be_opened_changes_nothing) {
  platform::DeviceFaultSwitches().firewallPolicy = 1;
  DeviceControlSettings settings = AllOn();
  settings.FireWall = u"YES";
  FirewallControl(settings);
  EXPECT_TRUE(log_.Has("ErrorNo:1013\tCode:0x80004005"));
  EXPECT_TRUE(log_.Has("ErrorNo:1007\tCode:0x80004005"));
  EXPECT_TRUE(Store().firewallEnabled);
  EXPECT_EQ(settings.StatusCount, 0);
}

// StatusCount must stay 0, so that no text reports a driver as switched off when its key was never
// opened.
TEST_F(DeviceControlTest, the_usb_storage_key_that_cannot_be_opened_is_logged) {
  platform::RegistryFaultSwitches().FailOpen(platform::Hive::kLocalMachine, platform::kUsbStorKey);
  DeviceControlSettings settings = AllOn();
  settings.UsbStorage = u"YES";
  StorageDeviceControl(settings);
  EXPECT_TRUE(log_.Has("ErrorNo:1010\tCode:5"));
  EXPECT_EQ(settings.StatusCount, 0);
}

// ---------------------------------------------------------------------------
// Absent devices

TEST_F(DeviceControlTest, absent_devices_become_na_and_present_ones_marked_na_become_no) {
  struct Case {
    const char* name;
    DeviceStore store;
    const char16_t* before;
    std::vector<std::u16string> want;  // WIFI, BlueTooth, CDDVDRom, WebCam
  };
  DeviceStore empty;
  DeviceStore dvdOnly;
  // The description contains "DVD" but not "CD", so the drive is recognised only if the detection
  // does not insist on "CD" in the name.
  dvdOnly.devices = {{"D", std::string(platform::kClassCdrom), "HL-DT-ST DVD+-RW"}};
  DeviceStore panWithoutRadio;  // a Bluetooth connection but no Bluetooth device
  panWithoutRadio.connections = {{"p", "Bluetooth Network Connection", "PAN", 0, true}};
  const std::vector<Case> cases = {
      {"nothing there", empty, u"YES", {u"NA", u"NA", u"NA", u"NA"}},
      {"everything there, marked NA", SampleStore(), u"NA", {u"NO", u"NO", u"NO", u"NO"}},
      {"everything there, kept", SampleStore(), u"YES", {u"YES", u"YES", u"YES", u"YES"}},
      {"a DVD drive counts as CD", dvdOnly, u"NA", {u"NA", u"NA", u"NO", u"NA"}},
      {"the device test decides Bluetooth", panWithoutRadio, u"NA", {u"NA", u"NA", u"NA", u"NA"}},
  };
  for (const Case& c : cases) {
    TestMachine machine;
    ASSERT_EQ(platform::WriteDeviceStore(c.store), 0);
    DeviceControlSettings s;
    for (auto* f : {&s.WIFI, &s.BlueTooth, &s.CDDVDRom, &s.WebCam}) *f = c.before;
    // The device test runs second, so its answer for Bluetooth is the one that stands. With a
    // Bluetooth connection but no radio, the field ends as "NA".
    DetectingNetworks(s);
    DeviceDetecter(s);
    EXPECT_EQ((std::vector<std::u16string>{s.WIFI.str(), s.BlueTooth.str(), s.CDDVDRom.str(), s.WebCam.str()}), c.want)
        << c.name;
  }
}

// The store is empty, so a detection that worked would turn all four fields to "NA". They must
// stay "NO", because failing to look is not the same as finding nothing. One failed listing covers
// Bluetooth, drives and cameras together.
TEST_F(DeviceControlTest, a_detection_that_cannot_look_leaves_the_fields_as_they_were) {
  ASSERT_EQ(platform::WriteDeviceStore(DeviceStore{}), 0);  // nothing present
  DeviceControlSettings s = AllOn();
  platform::DeviceFaultSwitches().connectionManager = 1;
  DetectingNetworks(s);
  platform::DeviceFaultSwitches().listDevices = 1;
  DeviceDetecter(s);
  EXPECT_EQ((std::vector<std::u16string>{s.WIFI.str(), s.BlueTooth.str(), s.CDDVDRom.str(), s.WebCam.str()}),
            (std::vector<std::u16string>{u"NO", u"NO", u"NO", u"NO"}));
  EXPECT_TRUE(log_.Has("ErrorNo:1001\tCode:6"));
}

// The file holds "NO" for each field, so each "NA" in the reply must come from detection through
// the installed hooks. The settings are shared by the whole process, hence the reset before the
// test and again once the reply has been read.
TEST_F(DeviceControlTest, the_settings_reply_marks_absent_devices_once_device_control_is_installed) {
  ResetDeviceSettings();
  DeviceStore store;
  store.devices = {{"CAM1", std::string(platform::kClassImage), "USB WebCam"}};
  ASSERT_EQ(platform::WriteDeviceStore(store), 0);
  DeviceControlSettings file = AllOn();
  std::u16string unused;
  ASSERT_TRUE(CreateDeviceSettings(file, kModeFile, unused, testing_support::MakeRequest()));
  LoadDeviceSettings();
  InstallDeviceControl();
  const auto view =
      testing_support::ReadReply(HandleGetCurrentDeviceSettings(testing_support::MakeRequest(), u""));
  ResetDeviceSettings();
  // Looking up a name missing from the reply gives an empty string, so an absent field fails its
  // comparison just as a wrong one does.
  std::map<std::string, std::string> fields(view.details.begin(), view.details.end());
  EXPECT_EQ(fields["WIFI"], "NA");
  EXPECT_EQ(fields["BlueTooth"], "NA");
  EXPECT_EQ(fields["CDDVDRom"], "NA");
  EXPECT_EQ(fields["WebCam"], "NO");
  EXPECT_EQ(fields["FireWall"], "NO");
}

// SetUsbStart ran in the constructor, before `fresh` existed, and the test does not call it again.
// The driver start of 3 is expected from the start-up itself.
TEST_F(DeviceControlTest, start_up_creates_the_device_store_once_device_control_is_installed) {
  TestMachine fresh;  // no store yet
  LoadDeviceSettingsWithStore();
  EXPECT_TRUE(std::filesystem::exists(fresh.machine() / "devices" / "devices.xml"));
  EXPECT_EQ(UsbStart(), 3u);
}

// ---------------------------------------------------------------------------
// The change handed over by the requests

TEST_F(DeviceControlTest, two_requests_before_one_run_are_compared_with_what_was_last_applied) {
  ResetDeviceSettings();
  CreateAgentEvents();
  DeviceControlSettings file = AllOn();
  std::u16string unused;
  ASSERT_TRUE(CreateDeviceSettings(file, kModeFile, unused, testing_support::MakeRequest()));
  LoadDeviceSettings();
  InstallDeviceControl();
  using testing_support::Details;
  using testing_support::RequestXml;
  HandleApplyDeviceSettings(testing_support::MakeRequest(), RequestXml("ApplyDeviceSettings", Details({{"FireWall", "YES"}})));
  HandleApplyDeviceSettings(testing_support::MakeRequest(),
                            RequestXml("ApplyDeviceSettings", Details({{"FireWall", "YES"}, {"UsbStorage", "YES"}})));
  TheDeviceSettingsHooks().RunDeviceControl();
  EXPECT_FALSE(Store().firewallEnabled);
  EXPECT_FALSE(Device(Store(), "USB1")->enabled);

  // A run without a new request switches nothing again; the next change
  // starts from what was applied.
  TheDeviceSettingsHooks().RunDeviceControl();
  HandleApplyDeviceSettings(testing_support::MakeRequest(), RequestXml("ApplyDeviceSettings", Details({{"FireWall", "NO"}})));
  TheDeviceSettingsHooks().RunDeviceControl();
  EXPECT_TRUE(Store().firewallEnabled);
  // Three lines for three runs: the first run made two changes, the second none and the third one.
  // The last request names FireWall alone, and USB1 is not enabled again by it.
  EXPECT_EQ(Journal(), (Lines{"firewall: disabled", "devices: disable USB1 USB Mass Storage Device (Cruzer)",
                              "firewall: enabled"}));
  ResetDeviceSettings();
}

// ---------------------------------------------------------------------------
// Monitors

TEST_F(DeviceControlTest, the_monitor_state_is_the_first_monitor_on_else_the_last_else_unknown) {
  struct Case {
    const char* monitors;
    bool failEnumeration;
    DevicePowerState want;
  };
  // With "D3" then "D0" the second monitor is on and decides. With "D2" then "D3" none is on, so
  // the last state is reported. A failed enumeration gives the unknown state even though the list
  // holds a monitor that is on.
  const std::vector<Case> cases = {
      {"D3\nD0\n", false, DevicePowerState::kD0},
      {"D0\nD3\n", false, DevicePowerState::kD0},
      {"D2\nD3\n", false, DevicePowerState::kD3},
      {"", false, DevicePowerState::kUnspecified},  // no monitor at all
      {"D0\n", true, DevicePowerState::kUnspecified},
  };
  for (const Case& c : cases) {
    testing_support::WriteFileBytes(machine_.machine() / "display" / "monitors", c.monitors);
    platform::DisplayFaultSwitches().failEnumeration = c.failEnumeration;
    CmPowerData data;
    data.PD_MostRecentPowerState = DevicePowerState::kD1;  // whatever the caller left there
    GettingMonitorPowerState(data);
    EXPECT_EQ(data.PD_MostRecentPowerState, c.want) << c.monitors;
  }
}

}  // namespace
