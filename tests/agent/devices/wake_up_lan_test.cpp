// Wake-on-LAN of the chosen adapter: its driver values and its restart.
#include <gtest/gtest.h>

#include "agent/app/agent_reset.h"
#include "agent/base/agent_events.h"
#include "agent/devices/device_classes.h"
#include "agent/devices/device_control.h"
#include "platform/devices.h"
#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/fake_process_list.h"
#include "support/journal_clock.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using platform::DeviceStore;
using testing_support::CapturingLog;
using testing_support::FakeProcessTable;
using testing_support::TestMachine;
using Lines = std::vector<std::string>;

// The first description is the beginning of the second. A search by partial match could therefore
// take the wrong adapter, and several tests below depend on that.
constexpr const char* kWired = "Intel(R) Ethernet Connection";
constexpr const char* kWired2 = "Intel(R) Ethernet Connection 2";

// The version decides how the adapter is restarted: through netsh from major version 6 on, and
// before that as a device, either in process or by the helper on 64-bit Windows.
void SetOs(std::uint32_t major, int bits) {
  platform::OsIdentity identity;
  identity.version.majorVersion = major;
  identity.version.minorVersion = major == 5 ? 1 : 0;  // Windows XP, not 2000
  identity.nativeBits = bits;
  ASSERT_TRUE(platform::WriteOsIdentity(identity));
}

// Creating a key that exists opens it, so this serves both for writing an adapter and for reading
// its values back later.
platform::RegKey ClassSubkey(const std::string& name) {
  platform::RegKey key;
  EXPECT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, std::string(platform::kNetClassKey) + "\\" + name,
                                   platform::RegAccess::kAll, key),
            0);
  return key;
}

// Writes the two registry places that together describe an adapter. The class subkey ties the
// driver description to the adapter's id, and the key under that id holds the connection name that
// netsh needs.
void Adapter(const std::string& subkey, const char* description, const char* guid, const char* connection) {
  platform::RegKey key = ClassSubkey(subkey);
  platform::RegSetStringA(key, "DriverDesc", description);
  platform::RegSetStringA(key, "NetCfgInstanceId", guid);
  platform::RegKey c;
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine,
                                   std::string(platform::kNetConnectionsKey) + "\\" + guid + "\\Connection",
                                   platform::RegAccess::kAll, c),
            0);
  platform::RegSetStringA(c, "Name", connection);
}

// A default object stands for an adapter to which nothing was written: two empty byte lists and 0.
struct WakeValues {
  std::vector<std::uint8_t> pattern;
  std::vector<std::uint8_t> magic;
  std::uint32_t pnp = 0;
  friend bool operator==(const WakeValues&, const WakeValues&) = default;
};

// The results of the queries are not checked, since a value that is not there is a normal answer
// here and must compare equal to WakeValues{}.
WakeValues Values(const std::string& subkey) {
  WakeValues v;
  platform::RegKey key = ClassSubkey(subkey);
  std::uint32_t type = 0;
  platform::RegQueryValue(key, "*WakeOnPattern", type, v.pattern);
  platform::RegQueryValue(key, "*WakeOnMagicPacket", type, v.magic);
  platform::RegQueryDword(key, "PnPCapabilities", v.pnp);
  return v;
}

using testing_support::JournalClock;

class WakeUpLan : public ::testing::Test {
 protected:
  WakeUpLan() {
    SetAgentClock(&clock_);
    SetOs(10, 32);
    Adapter("0002", kWired, "eth0", "Local Area Connection");
    Adapter("0003", kWired2, "eth1", "Local Area Connection 2");
    DeviceStore store;
    store.devices = {{"NET\\eth0", std::string(platform::kClassNet), kWired},
                     {"NET\\eth1", std::string(platform::kClassNet), kWired2}};
    store.connections = {{"eth0", "Local Area Connection", kWired, platform::kConnectionConnected, true},
                         {"eth1", "Local Area Connection 2", kWired2, platform::kConnectionConnected, true}};
    EXPECT_EQ(platform::WriteDeviceStore(store), 0);
    // The chosen adapter is eth1: index 3 leads to subkey "0003", and the description and name
    // agree with it. eth0 in "0002" is the neighbour that must stay untouched.
    details_.AdapterIndex = 3;
    details_.AdapterDescription = platform::Utf8ToUtf16(kWired2);
    details_.AdapterName = u"eth1";
  }
  ~WakeUpLan() override {
    ResetAgentState();
    // Must come before clock_ is destroyed, which happens once this body has ended.
    SetAgentClock(nullptr);
  }
  // The two records differ in WLAN alone, so no other device is switched. The returned record
  // carries the status texts of the run.
  DeviceControlSettings Change(const char16_t* from, const char16_t* to) {
    applied_.WLAN = from;
    DeviceControlSettings fresh = applied_;
    fresh.WLAN = to;
    DeviceControl(fresh, details_, applied_);
    return fresh;
  }

  TestMachine machine_;
  CapturingLog log_;
  FakeProcessTable processes_;
  JournalClock clock_;
  MachineDetails details_;
  DeviceControlSettings applied_;
};

TEST_F(WakeUpLan, off_from_vista_on_writes_the_values_and_restarts_the_connection_with_a_pause) {
  const DeviceControlSettings after = Change(u"NO", u"yes");
  // Both wake values are four bytes, the character '0' and three zero bytes, and 272 is the 0x110
  // of the table in the next test.
  EXPECT_EQ(Values("0003"), (WakeValues{{'0', 0, 0, 0}, {'0', 0, 0, 0}, 272}));
  EXPECT_EQ(Values("0002"), WakeValues{});
  EXPECT_EQ(after.StatusList[0].view(), u"WakeUpLanDisabled");
  const Lines journal = platform::ReadJournal();
  ASSERT_EQ(journal, (Lines{R"(netsh: ["netsh", "interface", "set", "interface", "Local Area Connection 2", "disabled"])",
                            R"(netsh: ["netsh", "interface", "set", "interface", "Local Area Connection 2", "enabled"])"}));
  // The pause lies between the two lines and is at least 100 ms.
  ASSERT_EQ(clock_.sleeps.size(), 1u);
  // The clock notes how many journal lines existed at each sleep. A 1 here means that the disable
  // had been written and the enable had not.
  EXPECT_EQ(clock_.sleeps[0].first, 1u);
  EXPECT_GE(clock_.sleeps[0].second, std::chrono::milliseconds(100));
}

TEST_F(WakeUpLan, the_values_by_version_and_setting) {
  struct Case {
    std::uint32_t major;
    const char16_t* to;
    WakeValues want;
  };
  // The number is built from parts: 0x100 in each written case, 0x10 more when the setting is
  // "yes", and 0x20 more on major version 5. So version 5 with "yes" gives 0x130. "NA" writes none
  // of the three values.
  const std::vector<Case> cases = {
      {10, u"YES", {{'0', 0, 0, 0}, {'0', 0, 0, 0}, 0x110}},
      {10, u"no", {{'1', 0, 0, 0}, {'1', 0, 0, 0}, 0x100}},
      {5, u"yes", {{'0', 0, 0, 0}, {'0', 0, 0, 0}, 0x130}},
      {5, u"No", {{'1', 0, 0, 0}, {'1', 0, 0, 0}, 0x120}},
      {10, u"NA", {}},
  };
  for (const Case& c : cases) {
    SetOs(c.major, 32);
    ClassSubkey("0003");
    platform::RegKey key = ClassSubkey("0003");
    // Removes what the case before wrote. Without this the "NA" case, which expects nothing, would
    // find old values.
    for (const char* v : {"*WakeOnPattern", "*WakeOnMagicPacket", "PnPCapabilities"}) platform::RegDeleteValue(key, v);
    DeviceControlSettings s;
    s.WLAN = c.to;
    SetWakeOnLanRegistry(s, details_);
    EXPECT_EQ(Values("0003"), c.want) << c.major << " " << platform::Utf16ToUtf8(c.to);
  }
}

// The index alone is not trusted: subkey "0002" describes the other adapter, so the right one is
// looked up by the adapter's id. That lookup ignores case, as "ETH1" finds "0003", and an empty id
// leaves the output as it was.
TEST_F(WakeUpLan, an_index_subkey_of_another_adapter_sends_the_values_to_the_adapters_own_subkey) {
  details_.AdapterIndex = 2;  // "0002" describes eth0
  DeviceControlSettings s;
  s.WLAN = u"yes";
  SetWakeOnLanRegistry(s, details_);
  EXPECT_EQ(Values("0003").pnp, 0x110u);
  EXPECT_EQ(Values("0002"), WakeValues{});
  platform::WideField<256> subkey(u"unchanged");
  QueryNetworkDriver(u"ETH1", subkey);
  EXPECT_EQ(subkey.view(), u"0003");
  subkey = u"unchanged";
  QueryNetworkDriver(u"", subkey);
  EXPECT_EQ(subkey.view(), u"unchanged");
}

// The index and name still point to eth1, yet without a description nothing is written or
// restarted and no status is recorded. Version 5 is run too, because its restart takes a different
// path.
TEST_F(WakeUpLan, an_empty_adapter_description_changes_nothing_and_is_logged) {
  details_.AdapterDescription.clear();
  const DeviceControlSettings after = Change(u"NO", u"yes");
  EXPECT_EQ(Values("0003"), WakeValues{});
  EXPECT_EQ(Values("0002"), WakeValues{});
  EXPECT_TRUE(platform::ReadJournal().empty());
  EXPECT_EQ(after.StatusCount, 0);
  EXPECT_TRUE(log_.Has("InfoS:Wake up Lan not applied: no network adapter chosen", kLogInfo));

  SetOs(5, 32);
  Change(u"NO", u"yes");
  EXPECT_TRUE(platform::ReadJournal().empty());
}

TEST_F(WakeUpLan, before_vista_the_exactly_described_adapter_is_restarted_in_process) {
  SetOs(5, 32);
  // "Intel(R) Ethernet Connection" is contained in the chosen description;
  // the exact one is taken first.
  Change(u"NO", u"yes");
  EXPECT_EQ(platform::ReadJournal(), (Lines{"devices: disable NET\\eth1 Intel(R) Ethernet Connection 2",
                                            "devices: enable NET\\eth1 Intel(R) Ethernet Connection 2"}));
  EXPECT_TRUE(log_.Has("Wake up Lan Settings successfully applied", kLogInfo));
  ASSERT_EQ(clock_.sleeps.size(), 1u);
  EXPECT_EQ(clock_.sleeps[0].first, 1u);
}

// The first two enables fail and the third works. The three sleeps are the pause after the disable
// and one before each of the two retries.
TEST_F(WakeUpLan, a_failed_enable_is_tried_again_so_the_adapter_is_not_left_disabled) {
  SetOs(5, 32);
  platform::DeviceFaultSwitches().enableInstaller = 2;
  Change(u"NO", u"yes");
  DeviceStore store;
  ASSERT_EQ(platform::ReadDeviceStore(store), 0);
  EXPECT_TRUE(store.devices[1].enabled);
  EXPECT_EQ(clock_.sleeps.size(), 3u);
  std::size_t failures = 0;
  // Counted by hand because Has() tells only that a line is present, and here exactly two failures
  // must have been logged.
  for (const auto& [kind, text] : log_.Lines()) failures += text == "ErrorNo:1003\tCode:31" ? 1 : 0;
  EXPECT_EQ(failures, 2u);
  EXPECT_TRUE(log_.Has("Wake up Lan Settings successfully applied", kLogInfo));
}

TEST_F(WakeUpLan, a_netsh_enable_that_fails_is_tried_again) {
  // The interface is down; the restart's disable and first enable fail.
  platform::RunNetsh({"netsh", "interface", "set", "interface", "Local Area Connection 2", "disabled"});
  platform::DeviceFaultSwitches().netsh = 2;
  RestartWakeOnLanConnection(u"eth1");
  DeviceStore store;
  ASSERT_EQ(platform::ReadDeviceStore(store), 0);
  EXPECT_TRUE(store.connections[1].interfaceEnabled);
  EXPECT_TRUE(store.devices[1].enabled);
  EXPECT_EQ(clock_.sleeps.size(), 2u);
  EXPECT_EQ(platform::ReadJournal().size(), 4u);
}

// With four faults the disable and three enables all fail, after which the restart gives up. The
// interface was never taken down, so the log must say that it was not restarted and must not claim
// it was left disabled.
TEST_F(WakeUpLan, a_restart_whose_disable_failed_does_not_report_the_connection_left_disabled) {
  platform::DeviceFaultSwitches().netsh = 4;  // the disable and all three enables
  RestartWakeOnLanConnection(u"eth1");
  EXPECT_EQ(clock_.sleeps.size(), 3u);
  bool leftDisabled = false;
  bool notRestarted = false;
  for (const auto& [kind, text] : log_.Lines()) {
    leftDisabled = leftDisabled || text.find("left disabled") != std::string::npos;
    notRestarted = notRestarted || text.find("Connection not restarted") != std::string::npos;
  }
  EXPECT_FALSE(leftDisabled);
  EXPECT_TRUE(notRestarted);
  DeviceStore store;
  ASSERT_EQ(platform::ReadDeviceStore(store), 0);
  EXPECT_TRUE(store.connections[1].interfaceEnabled);
}

TEST_F(WakeUpLan, on_64_bit_windows_the_helper_gets_the_description_as_one_argument) {
  SetOs(5, 64);
  // Spaces, quotation marks and a closing backslash are the characters that break a command line
  // if they are not escaped. Splitting the line again must give back the exact description as one
  // word.
  const std::u16string description = u"Intel(R) Ethernet Connection 2 \"CD\" \\";
  details_.AdapterDescription = description;
  DeviceStore store;
  ASSERT_EQ(platform::ReadDeviceStore(store), 0);
  // The store must carry the same changed description, since before Vista the adapter is found by
  // its description.
  store.devices[1].description = platform::Utf16ToUtf8(description);
  ASSERT_EQ(platform::WriteDeviceStore(store), 0);
  Change(u"NO", u"yes");
  const auto starts = processes_.Starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto words = platform::SplitCommandLine(starts[0].request.commandLine);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], u"WLAN");
  EXPECT_EQ(words[1], description);
  EXPECT_TRUE(platform::ReadJournal().empty());
}

}  // namespace
