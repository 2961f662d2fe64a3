/*
 * Checks how the ten device settings travel between conf/DeviceControl.xml, the console's requests
 * and the live settings in memory. The first tests call the writer and the reader directly on
 * records of their own. The fixture's tests store a sample file, load it as the live settings,
 * drive the apply and get handlers, and look for the outcome in the live settings, the file, the
 * reply, the event and the pending change. Live settings and events are reached through global
 * accessors, so the fixture resets them before and after its tests.
 */
#include "agent/settings/device_settings.h"

#include <gtest/gtest.h>

#include "agent/app/agent_reset.h"
#include "agent/base/agent_events.h"
#include "agent/requests/device_requests.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::CapturingLog;
using testing_support::Details;
using testing_support::FixturePath;
using testing_support::ReadFileBytes;
using testing_support::ReadReply;
using testing_support::RequestXml;
using testing_support::TestMachine;

// The spellings differ on purpose: "YES" beside "Yes" and "NO" beside "No" show that a round trip
// keeps the text as written, since the tests compare it exactly. The password is filled so that a
// test can search the output for it.
DeviceControlSettings Sample() {
  DeviceControlSettings d;
  d.FireWall = u"YES";
  d.UsbStorage = u"NO";
  d.CDDVDRom = u"NA";
  d.BlueTooth = u"Yes";
  d.WIFI = u"No";
  d.WebCam = u"NA";
  d.RegistryEdit = u"YES";
  d.BiosSettingsPassword = u"NO";
  d.BiosPassWord = u"bios-secret";
  d.WLAN = u"NO";
  return d;
}

// The ten switches in file order.
std::vector<std::u16string> Switches(const DeviceControlSettings& d) {
  // The order here matches the children's places in the file, so index 8 is the password, the one
  // entry that a file written from a record does not give back.
  return {d.FireWall.str(),     d.UsbStorage.str(),   d.CDDVDRom.str(),
          d.BlueTooth.str(),    d.WIFI.str(),         d.WebCam.str(),
          d.RegistryEdit.str(), d.BiosSettingsPassword.str(), d.BiosPassWord.str(),
          d.WLAN.str()};
}

// The children are named c0, c1 and so on, which match no setting, so a value can reach its field
// only by its place. With ten values, the one at index 8 becomes c8, the ninth child, and lands in
// BiosPassWord.
std::string TenChildren(const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> children;
  for (std::size_t i = 0; i < values.size(); ++i) children.push_back({"c" + std::to_string(i), values[i]});
  return Details(children);
}

TEST(DeviceSettingsFile, golden_file_and_round_trip_without_the_bios_password) {
  TestMachine machine;
  std::u16string unused;
  // In file mode the result goes to conf/DeviceControl.xml, and the text parameter has no use
  // here.
  ASSERT_TRUE(CreateDeviceSettings(Sample(), kModeFile, unused, MakeRequest()));
  EXPECT_EQ(machine.ReadInstallFile("conf/DeviceControl.xml"), ReadFileBytes(FixturePath("settings/DeviceControl.xml")));

  DeviceControlSettings back;
  std::u16string reply;
  // In file mode the text passed in is empty and the record comes from the file just written. The
  // reader still fills in a reply, which is checked below.
  ASSERT_EQ(XmlDeviceParse(u"", reply, back, kModeFile, MakeRequest()), ReadOutcome::kRead);
  DeviceControlSettings want = Sample();
  // The file does not hold the password, so the expected record drops it before the other nine are
  // compared.
  want.BiosPassWord.clear();
  EXPECT_EQ(Switches(back), Switches(want));
  EXPECT_EQ(ReadReply(reply).status, "Success");
}

TEST(DeviceSettingsFile, position_decides_not_the_name_and_an_eleventh_child_is_ignored) {
  TestMachine machine;
  // The first two names are swapped: the child called UsbStorage stands first, so its YES goes to
  // FireWall. The children c to h take places three to eight, which puts the password ninth, WLAN
  // tenth and extra eleventh.
  machine.WriteInstallFile("conf/DeviceControl.xml",
                           "<DeviceControlSettings><UsbStorage>YES</UsbStorage><FireWall>NO</FireWall><c/><d/><e/>"
                           "<f/><g/><h/><BiosPassWord>in-file</BiosPassWord><WLAN>YES</WLAN><extra>x</extra>"
                           "</DeviceControlSettings>");
  DeviceControlSettings d;
  std::u16string reply;
  ASSERT_EQ(XmlDeviceParse(u"", reply, d, kModeFile, MakeRequest()), ReadOutcome::kRead);
  EXPECT_EQ(d.FireWall.view(), u"YES");
  EXPECT_EQ(d.UsbStorage.view(), u"NO");
  EXPECT_EQ(d.WLAN.view(), u"YES");
  // A text in the file is still read into the record.
  EXPECT_EQ(d.BiosPassWord.view(), u"in-file");
}

TEST(DeviceSettingsFile, reply_lists_the_ten_in_file_order) {
  std::u16string reply;
  // In request mode the result is the reply text, so this test sets up no machine to hold files.
  ASSERT_TRUE(CreateDeviceSettings(Sample(), kModeRequest, reply, MakeRequest(u"abc")));
  const auto view = ReadReply(reply);
  EXPECT_EQ(view.response, (std::vector<std::string>{"MessageId", "status", "AgentID", "reserve1", "details"}));
  std::vector<std::string> names;
  for (const auto& [name, text] : view.details) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"FireWall", "UsbStorage", "CDDVDRom", "BlueTooth", "WIFI", "WebCam",
                                             "RegistryEdit", "BiosSettingsPassword", "BiosPassWord", "WLAN"}));
  // The password's element stays in its place with no text. Leaving it out would move WLAN up to
  // the ninth place for a reader that goes by position.
  EXPECT_EQ(view.details[8].second, "");
  EXPECT_EQ(reply.find(u"bios-secret"), std::u16string::npos);
}

// Starts each test with the sample both in the file and in memory, except for the password, which
// the file does not carry. The machine is a member, so it exists before SetUp writes to it and
// still stands while TearDown resets the agent's state.
class DeviceRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAgentState();
    CreateAgentEvents();
    std::u16string unused;
    // The file has to be there before the load, or the switches would come up empty, as the last
    // test in this file shows. A failure here ends SetUp, and the test body is not run.
    ASSERT_TRUE(CreateDeviceSettings(Sample(), kModeFile, unused, MakeRequest()));
    LoadDeviceSettings();
  }
  void TearDown() override { ResetAgentState(); }

  TestMachine machine_;
};

TEST_F(DeviceRequests, a_status_the_link_appends_while_a_request_works_on_its_copy_is_kept) {
  struct Case {
    const char* what;
    void (*write)(const DeviceControlSettings&);
    bool pending;
  };
  const Case cases[] = {
      {"the detection's marks", [](const DeviceControlSettings& r) { TheDeviceSettings().ReplaceCurrent(r); }, false},
      {"an applied change", [](const DeviceControlSettings& r) { TheDeviceSettings().ApplyChange(r); }, true},
  };
  for (const Case& c : cases) {
    // Loads from the file again, so that the second case does not start from the record which the
    // first one wrote.
    LoadDeviceSettings();
    // The request copies the live settings, the link appends meanwhile, then
    // the request writes its copy back.
    auto copy = TheDeviceSettings().Current();
    TheDeviceSettings().AppendStatus(u"RegistryEditDisabled");
    copy->WebCam = u"NA";
    // The copy now claims to have no status at all. If the write took it over whole, the entry
    // appended above would vanish; the count of 1 below shows that the live list survives.
    copy->StatusCount = 0;
    c.write(*copy);
    const auto live = TheDeviceSettings().Current();
    EXPECT_EQ(live->WebCam.view(), u"NA") << c.what;
    EXPECT_EQ(live->FireWall.view(), u"YES") << c.what;
    ASSERT_EQ(live->StatusCount, 1) << c.what;
    EXPECT_EQ(live->StatusList[0].view(), u"RegistryEditDisabled") << c.what;
    // Both writes change the live record, but only the applied change is left waiting to be
    // switched.
    EXPECT_EQ(TheDeviceSettings().ChangePending(), c.pending) << c.what;
  }
}

TEST_F(DeviceRequests, start_up_reads_the_file_and_switches_nothing) {
  EXPECT_EQ(TheDeviceSettings().Current()->FireWall.view(), u"YES");
  // SetUp has already done the load. It counts as taking up settings, not as changing them, so
  // nobody is woken to switch devices.
  EXPECT_FALSE(TheDeviceSettings().ChangePending());
  EXPECT_FALSE(Events().EventCodeEvent.IsSet());
}

TEST_F(DeviceRequests, apply_keeps_the_previous_settings_stores_and_hands_the_change_on) {
  const auto reply = HandleApplyDeviceSettings(
      MakeRequest(), RequestXml("ApplyDeviceSettings", Details({{"FireWall", "NO"}, {"UsbStorage", "YES"}})));
  EXPECT_EQ(ReadReply(reply).status, "Success");
  // Two children change two fields; the file holds all ten.
  const auto current = TheDeviceSettings().Current();
  EXPECT_EQ(current->FireWall.view(), u"NO");
  EXPECT_EQ(current->UsbStorage.view(), u"YES");
  EXPECT_EQ(current->RegistryEdit.view(), u"YES");
  DeviceControlSettings fromFile;
  std::u16string unused;
  XmlDeviceParse(u"", unused, fromFile, kModeFile, MakeRequest());
  // Comparing with the live record shows that the eight settings not named in the request were
  // stored along with the two that were.
  DeviceControlSettings want = *current;
  want.BiosPassWord.clear();
  EXPECT_EQ(Switches(fromFile), Switches(want));

  // The slot says what happened and the event wakes whoever waits for it, so both have to be set.
  EXPECT_EQ(TheEventSlot().Get().EventCode, AgentEventCode::kDeviceSettingsChanged);
  EXPECT_TRUE(Events().EventCodeEvent.IsSet());
  // Taking the change also clears it, which is why the pending flag is checked only afterwards.
  const auto change = TheDeviceSettings().TakeChange();
  EXPECT_EQ(change->Previous.FireWall.view(), u"YES");
  EXPECT_EQ(change->Current.FireWall.view(), u"NO");
  EXPECT_FALSE(TheDeviceSettings().ChangePending());
}

TEST_F(DeviceRequests, a_second_change_before_the_first_is_switched_keeps_both_visible) {
  HandleApplyDeviceSettings(MakeRequest(), RequestXml("ApplyDeviceSettings", Details({{"FireWall", "NO"}})));
  // By now the live FireWall is already NO. If this apply took its previous settings from there,
  // the change would read NO to NO and the firewall would not be switched. The previous settings
  // therefore stay those of before the first apply: FireWall YES, UsbStorage NO.
  HandleApplyDeviceSettings(MakeRequest(),
                            RequestXml("ApplyDeviceSettings", Details({{"FireWall", "NO"}, {"UsbStorage", "YES"}})));
  const auto change = TheDeviceSettings().TakeChange();
  EXPECT_EQ(change->Previous.FireWall.view(), u"YES");  // the firewall change is not lost
  EXPECT_EQ(change->Previous.UsbStorage.view(), u"NO");
  EXPECT_EQ(change->Current.FireWall.view(), u"NO");
  EXPECT_EQ(change->Current.UsbStorage.view(), u"YES");

  // After the take the next change starts from the settings then in force.
  HandleApplyDeviceSettings(MakeRequest(), RequestXml("ApplyDeviceSettings", Details({{"FireWall", "YES"}})));
  const auto next = TheDeviceSettings().TakeChange();
  EXPECT_EQ(next->Previous.FireWall.view(), u"NO");
  EXPECT_EQ(next->Current.FireWall.view(), u"YES");
}

TEST_F(DeviceRequests, apply_that_does_not_parse_reads_the_file_back_and_sets_no_event) {
  CapturingLog log;
  // The text breaks off before its closing tags. The NO that could be read before the break must
  // not reach the live settings, which still show the file's YES.
  const auto view = ReadReply(HandleApplyDeviceSettings(MakeRequest(), u"<zlvp><details><FireWall>NO"));
  EXPECT_EQ(view.status, "Failure");
  EXPECT_EQ(view.reason, "Query Message Mismatch");
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load DeviceXml"));
  EXPECT_EQ(TheDeviceSettings().Current()->FireWall.view(), u"YES");
  EXPECT_FALSE(Events().EventCodeEvent.IsSet());
  EXPECT_FALSE(TheDeviceSettings().ChangePending());
}

TEST_F(DeviceRequests, the_bios_password_is_kept_in_memory_only) {
  HandleApplyDeviceSettings(MakeRequest(), RequestXml("ApplyDeviceSettings",
                                                  TenChildren({"YES", "NO", "NO", "NO", "NO", "NO", "NO", "YES",
                                                               "typed-bios", "NO"})));
  EXPECT_EQ(TheDeviceSettings().Current()->BiosPassWord.view(), u"typed-bios");
  EXPECT_EQ(machine_.ReadInstallFile("conf/DeviceControl.xml").find("typed-bios"), std::string::npos);
  const auto reply = HandleGetCurrentDeviceSettings(MakeRequest(), u"");
  EXPECT_EQ(reply.find(u"typed-bios"), std::u16string::npos);
  // Index 7 is BiosSettingsPassword, the eighth value sent. The sample had NO there, so the YES
  // proves that the apply took effect although the password itself is held back.
  EXPECT_EQ(ReadReply(reply).details[7].second, "YES");
}

TEST_F(DeviceRequests, get_marks_absent_devices_in_memory_until_the_next_apply_writes_them) {
  // Stands in for the detection of missing hardware and marks one device, which the sample has as
  // "Yes".
  TheDeviceSettingsHooks().DetectAbsentDevices = [](DeviceControlSettings& d) { d.BlueTooth = u"NA"; };
  const auto view = ReadReply(HandleGetCurrentDeviceSettings(MakeRequest(), u""));
  ASSERT_EQ(view.details.size(), 10u);
  EXPECT_EQ(view.details[3], (std::pair<std::string, std::string>{"BlueTooth", "NA"}));
  // The get puts the mark into the reply and the live settings but does not write the file.
  EXPECT_NE(machine_.ReadInstallFile("conf/DeviceControl.xml").find("<BlueTooth>Yes</BlueTooth>"), std::string::npos);
  EXPECT_EQ(TheDeviceSettings().Current()->BlueTooth.view(), u"NA");

  // The request names only FireWall, yet the file is written from the whole live record, so the
  // earlier NA for BlueTooth goes out with it.
  HandleApplyDeviceSettings(MakeRequest(), RequestXml("ApplyDeviceSettings", Details({{"FireWall", "NO"}})));
  EXPECT_NE(machine_.ReadInstallFile("conf/DeviceControl.xml").find("<BlueTooth>NA</BlueTooth>"), std::string::npos);
}

TEST(DeviceRequestsWithoutFile, a_start_without_the_file_leaves_every_switch_empty) {
  TestMachine machine;
  // This test does without the fixture, so it clears what earlier tests in the same process may
  // have left in the live settings.
  ResetDeviceSettings();
  LoadDeviceSettings();
  EXPECT_EQ(Switches(*TheDeviceSettings().Current()), std::vector<std::u16string>(10));
}

}  // namespace
