// The settings files an install ships: each reads through its reader without
// a failure reply, and its writer gives the same bytes back.
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

#include "agent/base/request_parse.h"
#include "agent/settings/device_settings.h"
#include "agent/settings/perfmon_settings.h"
#include "agent/settings/settings_records.h"
#include "agent/settings/snooze_settings.h"
#include "common/proxy_settings.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::CapturingLog;
using testing_support::ReadReply;
using testing_support::TestMachine;

// Leads from the fixtures directory to the settings that are really shipped, so a change to one of
// those files is tested without a second copy to keep in step.
const std::filesystem::path kDistConf = std::filesystem::path(ZLV_FIXTURES_DIR) / ".." / ".." / "dist" / "conf";

// Gives each test its own copy of the shipped settings in the machine's install directory. Readers
// and writers work on that copy, while the expected bytes come from the source directory, which
// the tests only read.
class ShippedConf : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy has to be recursive to bring in the schemes and policies directories. Without
    // overwrite_existing it would throw on a file that the machine's install already holds.
    std::filesystem::copy(kDistConf, machine_.install() / "conf",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    shipped_ = [](const std::string& relative) { return testing_support::ReadFileBytes(kDistConf / relative); };
  }
  // Writes `relative` again from what was read and compares with the shipped bytes.
  void ExpectRewrittenSame(const std::string& relative) {
    EXPECT_EQ(machine_.ReadInstallFile("conf/" + relative), shipped_(relative)) << relative;
  }

  TestMachine machine_;
  std::function<std::string(const std::string&)> shipped_;
};

TEST_F(ShippedConf, every_file_reads_without_failure_and_writes_back_the_same_bytes) {
  CapturingLog log;
  const ConsoleRequest none;
  std::u16string reply;
  std::u16string unused;

  Hostsettings host;
  ASSERT_EQ(xmlhostparsesettings(u"", reply, host, kModeFile, none), ReadOutcome::kRead);
  EXPECT_EQ(ReadReply(reply).status, "Success");
  EXPECT_EQ(host.Localhost.view(), u"127.0.0.1");
  // Ports below 1024 are the system ports, which a shipped default should stay clear of.
  EXPECT_GE(platform::ParseInt32(host.TCPPort.view()), 1024);
  EXPECT_GE(platform::ParseInt32(host.UDPPort.view()), 1024);
  for (const auto* flag : {&host.RemoteManager1Enable, &host.RemoteManager2Enable, &host.ConsoleHostEnable,
                           &host.MonitoringIPEnable})
    EXPECT_TRUE(platform::EqualsNoCase(flag->view(), u"No"));
  // With the file gone, the bytes compared next can come only from the writer.
  std::filesystem::remove(machine_.install() / "conf/hconfig.xml");
  ASSERT_TRUE(CreateHostsettXml(host, kModeFile, unused, none));
  ExpectRewrittenSame("hconfig.xml");

  NameList schemes;
  xmlPowerschOrAppparse(kSchemeNames, schemes);
  ASSERT_EQ(schemes.NameCount, 4);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::u16string name = schemes.Names[i].str();
    Powersettings s;
    // The scheme's name selects the file to read, and the next check makes sure that the record
    // inside carries the same name.
    ASSERT_EQ(xmlparsesettings(u"", reply, s, kModeFile, name, none), ReadOutcome::kRead);
    EXPECT_EQ(s.PowerScheme.view(), name);
    EXPECT_TRUE(SchemeComplete(s));
    EXPECT_TRUE(CreatePowerSchemeXml(s, kModeFile, unused, none));
    ExpectRewrittenSame("schemes/" + platform::Utf16ToUtf8(name) + ".xml");
    // Every scheme's policy is there to read.
    auto policy = std::make_unique<Appctrlsettings>();
    // The scheme record passed in decides which policy is read, so this also shows that no shipped
    // scheme refers to a policy that cannot be read.
    EXPECT_EQ(xmlappparse(u"", reply, *policy, kModeFile, s, none), ReadOutcome::kRead);
  }
  // The lists are rewritten with their names as read (NameCount lowered by
  // one: the writer writes the slots up to NameCount).
  NameList schemesOut = schemes;
  // Four names stand in slots 0 to 3. The writer includes the slot at NameCount, so 3 makes it
  // write exactly these four, while 4 would add a fifth slot.
  schemesOut.NameCount -= 1;
  ASSERT_TRUE(CreateXml(schemesOut, unused, kSchemeNames, kListWrite, kModeFile, none));
  ExpectRewrittenSame("schemes/PowerSchemes.xml");

  NameList policies;
  xmlPowerschOrAppparse(kPolicyNames, policies);
  EXPECT_EQ(policies.NameCount, 0);
  // The same rule for an empty list: 0 would still write slot 0, so -1 is what gives a list
  // without entries.
  policies.NameCount = -1;
  ASSERT_TRUE(CreateXml(policies, unused, kPolicyNames, kListWrite, kModeFile, none));
  ExpectRewrittenSame("policies/ASPolicies.xml");

  ConsoleRequest active;
  ASSERT_EQ(xmlparse(u"", active, 0), ParseOutcome::kParsed);
  // This reader hands the active scheme's name back in the request's MessageId field.
  EXPECT_EQ(active.MessageId.view(), u"Balanced");
  const ActiveSchemeState state = ReadActiveSchemeState("10.0.0.5");
  Powersettings activeRecord;
  // The name is the only field filled in, and it is enough to write the active scheme file again.
  activeRecord.PowerScheme = state.ActiveSchemeName;
  ASSERT_TRUE(StoreActscheme(activeRecord));
  ExpectRewrittenSame("schemes/ActiveScheme.xml");

  Powersettings usesNone;
  // A scheme whose policy name is "none" leads to the policy without applications, which is
  // written back below as (None).xml.
  usesNone.Appsensorname = u"none";
  auto empty = std::make_unique<Appctrlsettings>();
  ASSERT_EQ(xmlappparse(u"", reply, *empty, kModeFile, usesNone, none), ReadOutcome::kRead);
  EXPECT_EQ(empty->AppCount, 0);
  ASSERT_TRUE(CreateAppsettings(*empty, kModeFile, unused, none));
  ExpectRewrittenSame("policies/(None).xml");

  auto jobs = std::make_unique<SchedulerSettings>();
  ASSERT_EQ(XMLSchedulerParse(u"", reply, *jobs, kModeFile, none), ReadOutcome::kRead);
  EXPECT_EQ(jobs->JobCount, 0);
  ASSERT_TRUE(CreateSchedulerSettings(*jobs, kModeFile, unused, none));
  ExpectRewrittenSame("Scheduler.xml");

  // The message is evaluated only when the check fails, and then the log has at least one line, so
  // index 0 is not read from an empty list.
  EXPECT_EQ(log.size(), 0u) << log.Lines()[0].second;
}

TEST_F(ShippedConf, device_proxy_snooze_and_monitoring_files_read_and_write_back_the_same_bytes) {
  CapturingLog log;
  const ConsoleRequest none;
  std::u16string reply;
  std::u16string unused;

  DeviceControlSettings devices;
  ASSERT_EQ(XmlDeviceParse(u"", reply, devices, kModeFile, none), ReadOutcome::kRead);
  // Nothing is kept disabled on a fresh install.
  for (const auto* s : {&devices.FireWall, &devices.UsbStorage, &devices.CDDVDRom, &devices.BlueTooth, &devices.WIFI,
                        &devices.WebCam, &devices.RegistryEdit, &devices.WLAN})
    EXPECT_TRUE(platform::EqualsNoCase(s->view(), u"NO"));
  ASSERT_TRUE(CreateDeviceSettings(devices, kModeFile, unused, none));
  ExpectRewrittenSame("DeviceControl.xml");

  ProxySettings proxy;
  // Here the record and the mode come before the reply, unlike in the device and snooze readers.
  ASSERT_EQ(xmlparseCred(u"", proxy, kModeFile, reply, none), ReadOutcome::kRead);
  EXPECT_TRUE(platform::EqualsNoCase(proxy.UseProxy.view(), u"NO"));
  EXPECT_TRUE(proxy.ProxyServer.empty());
  EXPECT_TRUE(proxy.Password.empty());
  ASSERT_TRUE(CreateProxyXml(unused, proxy, kModeFile, none));
  ExpectRewrittenSame("ProxyConfig.xml");

  SnoozePwrSettings snooze;
  ASSERT_EQ(XMLPwrSnoozeParseSettings(u"", reply, snooze, kModeFile, none), ReadOutcome::kRead);
  EXPECT_TRUE(SnoozeSettingsComplete(snooze));
  EXPECT_GT(snooze.SnoozeTimeout, 0);
  ASSERT_TRUE(CreatePwrSnoozeSettXml(snooze, kModeFile, unused, none));
  ExpectRewrittenSame("SnoozeSettings.xml");

  PerfmonSettings perfmon;
  ASSERT_EQ(xmlparsePerfmon(u"", perfmon, kModeFile, reply, none), ReadOutcome::kRead);
  EXPECT_GT(perfmon.PerformanceFrequency, 0);
  ASSERT_TRUE(CreatePerfmonXml(unused, perfmon, kModeFile, none));
  ExpectRewrittenSame("PerfmonConfig.xml");

  EXPECT_EQ(log.size(), 0u);
}

TEST_F(ShippedConf, start_up_steps_load_the_shipped_settings) {
  // This has to come first, because the flag it returns is passed on to the load of the active
  // scheme.
  const ActiveSchemeState state = LoadActiveSchemeState("10.0.0.5");
  LoadActiveScheme(u"10.0.0.5", state.PowerCalcFlag);
  LoadHostSettings(10);
  LoadActivePolicy();
  EXPECT_EQ(LoadSchedulerSettings(), 0);
  LoadNameLists();
  EXPECT_EQ(Settings().ActiveScheme.Copy()->PowerScheme.view(), u"Balanced");
  EXPECT_EQ(Settings().ActivePolicy.Copy()->PolicyName.view(), u"(None)");
  EXPECT_EQ(Settings().PowerSchemeNames.Copy()->NameCount, 4);
  EXPECT_EQ(LiveHostsettings().Copy()->TCPPort.view(), u"47801");
  EXPECT_TRUE(std::filesystem::exists(machine_.machine() / "C/Users/Public/Documents/hconfig.xml"));
  // The loaded settings are global and would otherwise be seen by later tests in the same process.
  // The checks above are all EXPECTs, so a failed one does not keep this line from running.
  ResetSettings();
}

}  // namespace
