/*
 * Checks that a power scheme survives the way from a Powersettings record through
 * CreatePowerSchemeXml and back through xmlparsesettings, as a file under conf/schemes or as a
 * reply. Further tests fix how the reader treats number texts, children out of place, short
 * documents and a read that breaks off. The last two cover which scheme names may be loaded or
 * saved. Office supplies the filled record that most comparisons start from.
 */
#include "agent/settings/scheme_files.h"

#include <gtest/gtest.h>

#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::CapturingLog;
using testing_support::ReadReply;
using testing_support::TestMachine;

// Each number differs from the others, so two values stored in each other's place would fail the
// comparison. The -1 covers the sign. LocalIP and PowerCalcflag are left alone because a scheme
// does not carry them.
Powersettings Office() {
  Powersettings s;
  s.PowerScheme = u"Office";
  s.CPUSpeed = u"Adaptive";
  s.Screensaver = u"yes";
  s.LockScreentime = 3;
  s.Wbrightvalue = 100;
  s.Ibrightvalue = 40;
  s.Dimtime = 5;
  s.Monitortime = 10;
  s.StandBytime = 30;
  s.Hibernatetime = 60;
  s.HardDiskTimeOut = 20;
  s.Logofftime = 90;
  s.Shutdowntime = -1;
  s.Shutdownflag = u"no";
  s.DownloadsFlag = u"YES";
  s.PPasswordprotected = u"NO";
  s.Appsensorname = u"Office apps";
  s.RunScriptBeforePowerOff = u"yes";
  s.IdleCPULoad = 15;
  s.IdleCPULoadFlag = u"YES";
  s.TrackingPrinterFlag = u"NO";
  return s;
}

// Covers the 21 fields that a scheme carries. A new field has to be added here and in Office, or
// the round trips pass without testing it.
void ExpectSameScheme(const Powersettings& a, const Powersettings& b) {
  EXPECT_EQ(a.PowerScheme, b.PowerScheme);
  EXPECT_EQ(a.CPUSpeed, b.CPUSpeed);
  EXPECT_EQ(a.Screensaver, b.Screensaver);
  EXPECT_EQ(a.LockScreentime, b.LockScreentime);
  EXPECT_EQ(a.Wbrightvalue, b.Wbrightvalue);
  EXPECT_EQ(a.Ibrightvalue, b.Ibrightvalue);
  EXPECT_EQ(a.Dimtime, b.Dimtime);
  EXPECT_EQ(a.Monitortime, b.Monitortime);
  EXPECT_EQ(a.StandBytime, b.StandBytime);
  EXPECT_EQ(a.Hibernatetime, b.Hibernatetime);
  EXPECT_EQ(a.HardDiskTimeOut, b.HardDiskTimeOut);
  EXPECT_EQ(a.Logofftime, b.Logofftime);
  EXPECT_EQ(a.Shutdowntime, b.Shutdowntime);
  EXPECT_EQ(a.Shutdownflag, b.Shutdownflag);
  EXPECT_EQ(a.DownloadsFlag, b.DownloadsFlag);
  EXPECT_EQ(a.PPasswordprotected, b.PPasswordprotected);
  EXPECT_EQ(a.Appsensorname, b.Appsensorname);
  EXPECT_EQ(a.RunScriptBeforePowerOff, b.RunScriptBeforePowerOff);
  EXPECT_EQ(a.IdleCPULoad, b.IdleCPULoad);
  EXPECT_EQ(a.IdleCPULoadFlag, b.IdleCPULoadFlag);
  EXPECT_EQ(a.TrackingPrinterFlag, b.TrackingPrinterFlag);
}

TEST(SchemeFiles, file_golden_and_round_trip_of_every_field) {
  TestMachine machine;
  std::u16string unused;
  ASSERT_TRUE(CreatePowerSchemeXml(Office(), kModeFile, unused, MakeRequest()));
  // The file takes its name from PowerScheme, and its bytes must equal the fixture, white space
  // included.
  EXPECT_EQ(machine.ReadInstallFile("conf/schemes/Office.xml"),
            testing_support::ReadFileBytes(testing_support::FixturePath("settings/Office.xml")));

  Powersettings back;
  back.LocalIP = u"10.0.0.5";  // not part of a scheme: the reader leaves it
  back.PowerCalcflag = 1;
  std::u16string reply;
  // The scheme was saved as Office.xml but is asked for as office, so the lookup must not depend
  // on case.
  EXPECT_EQ(xmlparsesettings(u"", reply, back, kModeFile, u"office", MakeRequest()), ReadOutcome::kRead);
  ExpectSameScheme(back, Office());
  EXPECT_EQ(back.LocalIP.view(), u"10.0.0.5");
  EXPECT_EQ(back.PowerCalcflag, 1);
  EXPECT_EQ(ReadReply(reply).status, "Success");
}

TEST(SchemeFiles, reply_mode_carries_the_21_children_and_reads_back_the_same) {
  std::u16string reply;
  ASSERT_TRUE(CreatePowerSchemeXml(Office(), kModeRequest, reply, MakeRequest()));
  const auto view = ReadReply(reply);
  ASSERT_EQ(view.details.size(), 21u);
  // Positions count from 0, so this is the fourth child. The order matters as much as the names,
  // because the reader goes by position.
  EXPECT_EQ(view.details[3], (std::pair<std::string, std::string>{"LockScreentime", "3"}));
  EXPECT_EQ(view.details[12], (std::pair<std::string, std::string>{"Shutdowntime", "-1"}));
  EXPECT_EQ(view.details[16], (std::pair<std::string, std::string>{"Appsensorname", "Office apps"}));

  // A reply's details are a request's details.
  Powersettings back;
  std::u16string status;
  EXPECT_EQ(xmlparsesettings(reply, status, back, kModeRequest, u"", MakeRequest()), ReadOutcome::kRead);
  ExpectSameScheme(back, Office());
}

// Leading blanks are skipped and digits are read up to the first other character, so 15abc gives
// 15. A text without digits gives 0, and a value out of range stops at the 32-bit limit:
// 99999999999 becomes INT32_MAX.
TEST(SchemeFiles, numbers_read_with_strtol_semantics) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  const Case cases[] = {
      {.text = "15abc", .value = 15}, {.text = " -3", .value = -3},        {.text = "abc", .value = 0},
      {.text = "", .value = 0},       {.text = "99999999999", .value = INT32_MAX},
      {.text = "-99999999999", .value = INT32_MIN},
  };
  for (const auto& c : cases) {
    TestMachine machine;
    // The number is the fourth child, after name, processor speed and screensaver, so it lands in
    // LockScreentime although its tag is d.
    machine.WriteInstallFile("conf/schemes/N.xml",
                             std::string("<Powersettings><a>N</a><b>Adaptive</b><c/><d>") + c.text + "</d></Powersettings>");
    Powersettings s;
    std::u16string reply;
    EXPECT_EQ(xmlparsesettings(u"", reply, s, kModeFile, u"N", MakeRequest()), ReadOutcome::kRead);
    EXPECT_EQ(s.LockScreentime, c.value) << c.text;
  }
}

TEST(SchemeFiles, children_count_by_position_and_missing_numbers_become_zero) {
  TestMachine machine;
  // Dimtime and Monitortime swapped, names not compared.
  machine.WriteInstallFile("conf/schemes/Swapped.xml",
                           "<Powersettings><x>Swapped</x><y>Maximum</y><z>no</z><a>1</a><b>2</b><c>3</c>"
                           "<Monitortime>7</Monitortime><Dimtime>4</Dimtime></Powersettings>");
  Powersettings s;
  std::u16string reply;
  ASSERT_EQ(xmlparsesettings(u"", reply, s, kModeFile, u"Swapped", MakeRequest()), ReadOutcome::kRead);
  // The seventh child fills Dimtime even though it is tagged Monitortime, so the two values arrive
  // exchanged.
  EXPECT_EQ(s.Dimtime, 7);
  EXPECT_EQ(s.Monitortime, 4);

  // Only the first five children: two numbers read, the other nine become 0,
  // the texts without a child keep what they held.
  machine.WriteInstallFile("conf/schemes/Five.xml",
                           "<Powersettings><a>Five</a><b>Minimum</b><c>yes</c><d>8</d><e>90</e></Powersettings>");
  // Starting from a filled record shows the difference between numbers reset to 0, such as
  // Ibrightvalue from 40, and texts left as they were.
  Powersettings held = Office();
  ASSERT_EQ(xmlparsesettings(u"", reply, held, kModeFile, u"Five", MakeRequest()), ReadOutcome::kRead);
  EXPECT_EQ(ReadReply(reply).status, "Success");
  EXPECT_EQ(held.PowerScheme.view(), u"Five");
  EXPECT_EQ(held.LockScreentime, 8);
  EXPECT_EQ(held.Wbrightvalue, 90);
  EXPECT_EQ(held.Ibrightvalue, 0);
  EXPECT_EQ(held.Shutdowntime, 0);
  EXPECT_EQ(held.IdleCPULoad, 0);
  EXPECT_EQ(held.Appsensorname.view(), u"Office apps");
  EXPECT_EQ(held.TrackingPrinterFlag.view(), u"NO");
}

TEST(SchemeFiles, a_read_that_stops_early_makes_no_reply_and_stores_no_number) {
  TestMachine machine;
  machine.WriteInstallFile("conf/schemes/Office.xml", "<Powersettings><a>Other</a><b>X</b><c/><d>1</d></Powersettings>");
  Powersettings s = Office();
  // A text set beforehand tells a reply that was never written from one that was emptied.
  std::u16string reply = u"untouched";
  // Makes a step of the XML read fail on purpose. The switch outlives the call and must be cleared
  // before another read. The check in between is an EXPECT, so Clear runs even when the outcome is
  // wrong.
  XmlFaultSwitches().getItem = 1;
  EXPECT_EQ(xmlparsesettings(u"", reply, s, kModeFile, u"Office", MakeRequest()), ReadOutcome::kStepFailed);
  XmlFaultSwitches().Clear();
  EXPECT_EQ(reply, u"untouched");
  // A completed read of this file would have stored 1 here and, for want of a fifth child, 0 in
  // Wbrightvalue. The old numbers show that a broken read does not store a part of them.
  EXPECT_EQ(s.LockScreentime, 3);
  EXPECT_EQ(s.Wbrightvalue, 100);
}

TEST(SchemeFiles, missing_file_or_refused_name_is_a_mismatch) {
  TestMachine machine;
  // This file lies one folder above the schemes, just where ..\hconfig would lead. It exists and
  // parses, so a mismatch for that name means that the name was refused, not that the file was
  // missing.
  machine.WriteInstallFile("conf/hconfig.xml", "<Powersettings><a>Escaped</a></Powersettings>");
  for (std::u16string_view name : {u"NoSuch", u"..\\hconfig", u"../../install/hconfig", u"ActiveScheme"}) {
    CapturingLog log;
    Powersettings s = Office();
    std::u16string reply;
    EXPECT_EQ(xmlparsesettings(u"", reply, s, kModeFile, name, MakeRequest()), ReadOutcome::kNotParsed);
    EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load SchemeXml"));
    const auto view = ReadReply(reply);
    EXPECT_EQ(view.status, "Failure");
    EXPECT_EQ(view.reason, "Query Message Mismatch");
    // The record must still hold Office, so a failed load leaves the scheme name in use as it was.
    EXPECT_EQ(s.PowerScheme.view(), u"Office");
  }
}

TEST(SchemeFiles, file_is_saved_only_for_a_named_scheme_with_a_processor_speed) {
  struct Case {
    std::u16string_view name, cpu;
    const char* file;
    bool saved;
  };
  // The file column is the place where the name would lead if used as it stands; ..\hconfig would
  // end up outside the schemes folder. Office appears twice to show that a processor speed of one
  // character is enough to prevent saving.
  const Case cases[] = {
      {.name = u"Office", .cpu = u"Adaptive", .file = "conf/schemes/Office.xml", .saved = true},
      {.name = u"Office", .cpu = u"A", .file = "conf/schemes/Office.xml", .saved = false},
      {.name = u"", .cpu = u"Adaptive", .file = "conf/schemes/.xml", .saved = false},
      {.name = u"PowerSchemes", .cpu = u"Adaptive", .file = "conf/schemes/PowerSchemes.xml", .saved = false},
      {.name = u"..\\hconfig", .cpu = u"Adaptive", .file = "conf/hconfig.xml", .saved = false},
  };
  for (const auto& c : cases) {
    // Made anew for each case, because the second case expects no Office.xml right after the first
    // has saved one.
    TestMachine machine;
    Powersettings s = Office();
    s.PowerScheme = c.name;
    s.CPUSpeed = c.cpu;
    std::u16string unused;
    EXPECT_EQ(CreatePowerSchemeXml(s, kModeFile, unused, MakeRequest()), c.saved);
    // The return value alone is not enough: a refused save must not leave a file behind either.
    EXPECT_EQ(machine.InstallFileExists(c.file), c.saved) << c.file;
  }
}

}  // namespace
