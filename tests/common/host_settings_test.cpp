/*
 * Follows the host settings along their whole path: a Hostsettings is written to conf/hconfig.xml
 * or into a reply, read back from the file or from a request, and its port texts are turned into
 * numbers. The mode argument picks the side: kModeFile works on the file in the install folder,
 * kModeRequest on the strings passed in. Tests that touch the file build a TestMachine first,
 * since it stands for the install folder that the code reads and writes. The port tests climb from
 * a bare text, to a named setting with its error line, to the element each of two programs picks
 * from one file.
 */
#include "common/host_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::FixturePath;
using testing_support::ReadFileBytes;
using testing_support::ReadReply;
using testing_support::TestMachine;

Hostsettings Sample() {
  Hostsettings h;
  h.Localhost = u"127.0.0.1";
  h.TCPPort = u"47801";
  h.UDPPort = u"47802";
  h.MonitoringTCPPort = u"9000";
  h.MonitoringIP = u"10.1.2.3";
  h.ConsoleHost = u"console.example";
  h.RemoteManager1 = u"rm1";
  h.RemoteManager2 = u"rm2";
  h.RemoteManager1Enable = u"Yes";
  h.RemoteManager2Enable = u"No";
  h.MonitoringIPEnable = u"No";
  h.ConsoleHostEnable = u"Yes";
  return h;
}

// The write is compared byte for byte, so even a change of spacing or declaration that means the
// same XML fails here.
TEST(HostSettings, file_golden_and_round_trip_of_every_field) {
  TestMachine machine;
  std::u16string unused;
  ASSERT_TRUE(CreateHostsettXml(Sample(), kModeFile, unused, MakeRequest()));
  EXPECT_EQ(machine.ReadInstallFile("conf/hconfig.xml"), ReadFileBytes(FixturePath("settings/hconfig.xml")));

  // Starts without Sample's values, so each match below has to come from the file just written.
  Hostsettings back;
  std::u16string reply;
  // The request text is empty because file mode takes its input from conf/hconfig.xml; a reply is
  // still built, and its status is checked last.
  EXPECT_EQ(xmlhostparsesettings(u"", reply, back, kModeFile, MakeRequest()), ReadOutcome::kRead);
  const Hostsettings want = Sample();
  EXPECT_EQ(back.Localhost, want.Localhost);
  EXPECT_EQ(back.TCPPort, want.TCPPort);
  EXPECT_EQ(back.UDPPort, want.UDPPort);
  EXPECT_EQ(back.MonitoringTCPPort, want.MonitoringTCPPort);
  EXPECT_EQ(back.MonitoringIP, want.MonitoringIP);
  EXPECT_EQ(back.ConsoleHost, want.ConsoleHost);
  EXPECT_EQ(back.RemoteManager1, want.RemoteManager1);
  EXPECT_EQ(back.RemoteManager2, want.RemoteManager2);
  EXPECT_EQ(back.RemoteManager1Enable, want.RemoteManager1Enable);
  EXPECT_EQ(back.RemoteManager2Enable, want.RemoteManager2Enable);
  EXPECT_EQ(back.MonitoringIPEnable, want.MonitoringIPEnable);
  EXPECT_EQ(back.ConsoleHostEnable, want.ConsoleHostEnable);
  EXPECT_EQ(ReadReply(reply).status, "Success");
}

TEST(HostSettings, reply_lists_the_twelve_in_file_order_after_the_echo) {
  std::u16string reply;
  ASSERT_TRUE(CreateHostsettXml(Sample(), kModeRequest, reply, MakeRequest(u"abc")));
  const auto view = ReadReply(reply);
  // Comparing whole vectors pins the order as well as the names: a swapped, extra or absent child
  // fails.
  EXPECT_EQ(view.response, (std::vector<std::string>{"MessageId", "status", "AgentID", "reserve1", "details"}));
  std::vector<std::string> names;
  for (const auto& [name, text] : view.details) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Localhost", "TCPPort", "UDPPort", "MonitoringIP", "MonitoringTCPPort",
                                             "RemoteManager1", "RemoteManager1Enable", "RemoteManager2",
                                             "RemoteManager2Enable", "ConsoleHost", "ConsoleHostEnable",
                                             "MonitoringIPEnable"}));
  // The names alone would not show two texts exchanged. MonitoringIP stands before
  // MonitoringTCPPort here, the reverse of the order in Sample, so these two places are checked by
  // value.
  EXPECT_EQ(view.details[3].second, "10.1.2.3");
  EXPECT_EQ(view.details[4].second, "9000");
}

TEST(HostSettings, request_children_land_by_position_whatever_their_names) {
  // The console names children 9 and 10 MonitoringURL and MonitoringURLEnable.
  const std::u16string request = testing_support::RequestXml(
      "ApplyHostSettings",
      "<details><a>127.0.0.1</a><b>5000</b><c>5001</c><d>1.1.1.1</d><e>81</e><f>r1</f><g>No</g>"
      "<h>r2</h><i>No</i><MonitoringURL>web</MonitoringURL><MonitoringURLEnable>Yes</MonitoringURLEnable>"
      "<l>No</l><thirteenth>ignored</thirteenth></details>");
  // Starting from Sample shows what the request replaced: TCPPort goes from 47801 to 5000 through
  // the second child, ConsoleHost from console.example to "web" through the tenth. The thirteenth
  // child has no field to land in and does not make the read fail.
  Hostsettings h = Sample();
  std::u16string reply;
  EXPECT_EQ(xmlhostparsesettings(request, reply, h, kModeRequest, MakeRequest()), ReadOutcome::kRead);
  EXPECT_EQ(h.TCPPort.view(), u"5000");
  EXPECT_EQ(h.MonitoringIP.view(), u"1.1.1.1");
  EXPECT_EQ(h.MonitoringTCPPort.view(), u"81");
  EXPECT_EQ(h.ConsoleHost.view(), u"web");
  EXPECT_EQ(h.ConsoleHostEnable.view(), u"Yes");
  EXPECT_EQ(h.MonitoringIPEnable.view(), u"No");
}

TEST(HostSettings, fewer_children_change_only_the_leading_fields_and_long_texts_are_cut) {
  // Longer than the field for ConsoleHost, to show the cut when the text comes from the file.
  const std::string longHost(300, 'h');
  const std::u16string request = testing_support::RequestXml(
      "ApplyHostSettings", "<details><a>::1</a><b>123456789012</b></details>");
  Hostsettings h = Sample();
  std::u16string reply;
  EXPECT_EQ(xmlhostparsesettings(request, reply, h, kModeRequest, MakeRequest()), ReadOutcome::kRead);
  EXPECT_EQ(h.Localhost.view(), u"::1");
  EXPECT_EQ(h.TCPPort.view(), u"123456789");  // 10 units with the terminator
  // The request has no third child, so this field keeps the value from Sample instead of being
  // emptied.
  EXPECT_EQ(h.UDPPort.view(), u"47802");

  TestMachine machine;
  // Nine empty children come first so that the long text stands tenth, the place of ConsoleHost;
  // the name j plays no part.
  machine.WriteInstallFile("conf/hconfig.xml", "<Hostsettings><a/><b/><c/><d/><e/><f/><g/><h/><i/><j>" +
                                                   longHost + "</j></Hostsettings>");
  EXPECT_EQ(xmlhostparsesettings(u"", reply, h, kModeFile, MakeRequest()), ReadOutcome::kRead);
  // 255 of the 300 letters remain, and the read still counts as done: a long text is shortened,
  // not refused.
  EXPECT_EQ(h.ConsoleHost.size(), 255u);
}

// The condition looks at length, not at meaning: "lo" with port "80" is saved, while "lo" with "8"
// and "1" with "47801" are each one character short.
TEST(HostSettings, save_condition_needs_two_characters_in_localhost_and_tcp_port) {
  struct Case {
    std::u16string_view localhost, port;
    bool saved;
  };
  const Case cases[] = {
      {.localhost = u"127.0.0.1", .port = u"47801", .saved = true},
      {.localhost = u"", .port = u"47801", .saved = false},
      {.localhost = u"1", .port = u"47801", .saved = false},
      {.localhost = u"lo", .port = u"8", .saved = false},
      {.localhost = u"lo", .port = u"80", .saved = true},
  };
  for (const auto& c : cases) {
    TestMachine machine;
    // Earlier content makes both outcomes visible: a save replaces it, and a refused save has to
    // leave it as it was, neither emptied nor removed.
    machine.WriteInstallFile("conf/hconfig.xml", "old");
    Hostsettings h = Sample();
    h.Localhost = c.localhost;
    h.TCPPort = c.port;
    std::u16string unused;
    EXPECT_EQ(CreateHostsettXml(h, kModeFile, unused, MakeRequest()), c.saved);
    EXPECT_EQ(machine.ReadInstallFile("conf/hconfig.xml") != "old", c.saved);
  }
}

// The one reading of TCPPort and UDPPort for the agent and the session
// program: the decimal number 1 to 65535 or nothing, never a wrapped value.
TEST(HostPorts, a_port_text_is_a_port_from_1_to_65535_or_none) {
  struct Case {
    const char16_t* text;
    std::optional<std::uint16_t> port;
  };
  // The large numbers are chosen for what they would become in a narrower type: 70000 - 65536 is
  // 4464, 131072 is twice 65536, and 4294967297 is 2^32 + 1, which would wrap to the valid port 1.
  // Twenty nines do not fit in 64 bits either. The signs and spaces are there because common
  // number parsers accept some of them.
  const std::vector<Case> cases = {
      {u"47801", 47801},
      {u"1", 1},
      {u"65535", 65535},
      {u"047802", 47802},  // leading zeros are still decimal
      {u"000000001", 1},
      {u"65536", std::nullopt},
      {u"70000", std::nullopt},  // not 4464
      {u"131072", std::nullopt},  // not 0
      {u"4294967297", std::nullopt},
      {u"99999999999999999999", std::nullopt},
      {u"0", std::nullopt},
      {u"00", std::nullopt},
      {u"", std::nullopt},
      {u"-1", std::nullopt},
      {u"+80", std::nullopt},
      {u" 80", std::nullopt},
      {u"80 ", std::nullopt},
      {u"80a", std::nullopt},
      {u"0x50", std::nullopt},
      {u"8\u0660", std::nullopt},  // a digit of another script
      {u"\uFF18\uFF10", std::nullopt},  // full-width digits
  };
  for (const Case& c : cases) EXPECT_EQ(HostPortNumber(c.text), c.port) << platform::Utf16ToUtf8(c.text);
}

TEST(HostPorts, a_text_that_is_no_port_is_an_error_line_naming_it) {
  testing_support::CapturingLog log;
  // The good reading comes first, while the log is still empty, to show that a valid port writes
  // no line.
  EXPECT_EQ(ReadHostPort("UDPPort", u"47802"), 47802);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(ReadHostPort("UDPPort", u"70000"), std::nullopt);
  EXPECT_TRUE(log.Has("Hostsettings UDPPort \"70000\" is not a port (1-65535)"));
  // A long text is shown cut.
  EXPECT_EQ(ReadHostPort("TCPPort", std::u16string(300, u'9')), std::nullopt);
  // Of the 300 nines only the first 16 reach the line, so a damaged file cannot flood the log.
  EXPECT_TRUE(log.Has("Hostsettings TCPPort \"" + std::string(16, '9') + "\" is not a port (1-65535)"));
}

// The request port as the console and the diagnostic program read it from
// the file: each takes the element by its own rule (the console the second
// child, the diagnostic program the first whose name contains "TCPPort"), and
// both read its text as every port is read.
TEST(HostPorts, the_request_port_is_the_element_each_program_names_read_as_every_port) {
  // What one program reads: its port, and whether the "is not a port" line came.
  struct Reading {
    std::optional<std::uint16_t> port;
    // Tells apart two readings that both give no port: true when an element was found but its text
    // refused, false when there was nothing to read.
    bool line = false;
  };
  struct Case {
    const char* what;
    std::string hconfig;  // none written when empty
    Reading second;       // the console's rule
    Reading named;        // the diagnostic program's rule
  };
  // Wraps the children in the two outer elements of the settings file, so that a case states only
  // what matters to it: which children there are and in what order.
  const auto file = [](std::string_view children) {
    return "<?xml version=\"1.0\"?><zlvp><Hostsettings>" + std::string(children) + "</Hostsettings></zlvp>";
  };
  // Nothing to read, and so no line: the element is not there, the file is missing, or it is not
  // XML.
  const Reading none{std::nullopt, false};
  // The element was found and its text refused. An empty TCPPort belongs here, unlike an absent
  // one.
  const Reading notAPort{std::nullopt, true};
  // The two rules part when names and places disagree. With MonitoringTCPPort 9000 first and
  // TCPPort 47801 second, the second child gives 47801, while the search by name stops at the
  // first element and gives 9000. With TCPPort third, the second child is Localhost with text "x",
  // which is refused with a line.
  const std::vector<Case> cases = {
      {"the shipped order", file("<Localhost>127.0.0.1</Localhost><TCPPort>47801</TCPPort><UDPPort>5</UDPPort>"),
       {47801}, {47801}},
      // The console goes by place: whatever stands second is its port.
      {"another name in second place",
       file("<Localhost>127.0.0.1</Localhost><Port>5000</Port><TCPPort>47801</TCPPort>"), {5000}, {47801}},
      {"TCPPort moved to third place", file("<UDPPort>5</UDPPort><Localhost>x</Localhost><TCPPort>47801</TCPPort>"),
       notAPort, {47801}},
      // The diagnostic program takes the first name that contains "TCPPort".
      {"a longer name that contains it comes first",
       file("<MonitoringTCPPort>9000</MonitoringTCPPort><TCPPort>47801</TCPPort>"), {47801}, {9000}},
      {"only a longer name", file("<Localhost>x</Localhost><MonitoringTCPPort>9000</MonitoringTCPPort>"), {9000},
       {9000}},
      {"a single child", file("<TCPPort>47801</TCPPort>"), none, {47801}},
      {"nine characters with leading zeros", file("<Localhost>x</Localhost><TCPPort>000005000</TCPPort>"), {5000},
       {5000}},
      // Ten characters do not fit the field: refused, not cut to "000000500".
      {"longer than the field", file("<Localhost>x</Localhost><TCPPort>0000005000</TCPPort>"), notAPort, notAPort},
      {"past 65535", file("<Localhost>x</Localhost><TCPPort>65536</TCPPort>"), notAPort, notAPort},
      {"not digits", file("<Localhost>x</Localhost><TCPPort>50x0</TCPPort>"), notAPort, notAPort},
      {"a sign", file("<Localhost>x</Localhost><TCPPort>-1</TCPPort>"), notAPort, notAPort},
      {"empty", file("<Localhost>x</Localhost><TCPPort></TCPPort>"), notAPort, notAPort},
      {"no such element", file("<Localhost>127.0.0.1</Localhost>"), none, none},
      {"not XML", "<Hostsettings><TCPPort>47801", none, none},
      {"no file", "", none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case, so that "no file" does not find the file of the case before it.
    TestMachine machine;
    if (!c.hconfig.empty()) machine.WriteInstallFile("conf/hconfig.xml", c.hconfig);
    // Runs both rules over the same file, each paired with the reading expected of it.
    for (const auto& [element, reading] : {std::pair{RequestPortElement::kSecondChild, c.second},
                                           std::pair{RequestPortElement::kFirstNameContainingTCPPort, c.named}}) {
      SCOPED_TRACE(element == RequestPortElement::kSecondChild ? "second child" : "first name containing TCPPort");
      // Created inside the loop so that a line written under one rule is not counted for the
      // other.
      testing_support::CapturingLog log;
      // The install path with and without its closing separator.
      EXPECT_EQ(ReadRequestPort(machine.install().string() + "/", element), reading.port);
      EXPECT_EQ(ReadRequestPort(machine.install().string(), element), reading.port);
      // Both reads above share this log: an expected line may come from either, but where none is
      // expected both must have been silent.
      EXPECT_EQ(log.HasPart("is not a port (1-65535)"), reading.line);
    }
  }
}

// Major version 5 has its own folder; 6 and 10 share the public documents folder.
TEST(HostSettings, public_copy_goes_where_the_windows_version_keeps_it) {
  struct Case {
    unsigned major;
    const char* path;
  };
  const Case cases[] = {
      {.major = 5, .path = "C:\\Documents and Settings\\hconfig.xml"},
      {.major = 6, .path = "C:\\Users\\Public\\Documents\\hconfig.xml"},
      {.major = 10, .path = "C:\\Users\\Public\\Documents\\hconfig.xml"},
  };
  for (const auto& c : cases) {
    TestMachine machine;
    // Without a source file the copy reports failure through its result.
    EXPECT_FALSE(CopyHostSettingsToPublic(c.major));  // no file to copy yet
    machine.WriteInstallFile("conf/hconfig.xml", "<Hostsettings>new</Hostsettings>");
    // An older copy is already in place, so the comparison below shows that it is replaced whole,
    // not kept or added to.
    testing_support::WriteFileBytes(platform::HostPath(c.path), "old copy");
    EXPECT_EQ(PublicHostSettingsPath(c.major), c.path);
    EXPECT_TRUE(CopyHostSettingsToPublic(c.major));
    EXPECT_EQ(ReadFileBytes(platform::HostPath(c.path)), "<Hostsettings>new</Hostsettings>");
  }
}

}  // namespace
