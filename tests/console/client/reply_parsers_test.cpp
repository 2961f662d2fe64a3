// The console's parsers on replies as the agent writes them: small fixture
// files for the cases at the tables' edges, the agent's own golden replies
// for the rest.

#include "console/client/reply_parsers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/text.h"
#include "support/test_env.h"

namespace zlv::console {
namespace {

// Fixtures are read as bytes and decoded from UTF-8, because the parsers take UTF-16 text. The
// path is relative to the fixture root; below, console_replies/ holds the edge cases and replies/
// the agent's own output.
std::u16string Fixture(const std::string& relative) {
  return platform::Utf8ToUtf16(testing_support::ReadFileBytes(testing_support::FixturePath(relative)));
}

// A data reply around flat children.
std::u16string DataReply(const std::string& children) {
  // The children go in verbatim between the details tags, so a caller has to pass well-formed,
  // already escaped XML. An empty string is allowed and gives a details element without children.
  return platform::Utf8ToUtf16(
      "<?xml version='1.0'?><zlvp version=\"1.0\"><response><MessageId>m</MessageId>"
      "<status>Success</status><details>" +
      children + "</details></response></zlvp>");
}

// Calls child with 1 up to n, not from 0, so the number in a generated element name is its
// position counted from one. A parsed slot or row index is therefore one less than that number.
std::string Repeat(int n, const std::function<std::string(int)>& child) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += child(i);
  return text;
}

// The limit is all or nothing. Fifteen children fill the list, while sixteen still give a table,
// but one without entries: the list is not cut to fifteen, and the result is not nullopt either,
// which would mean an unreadable reply.
TEST(ReplyParsers, patch_list_is_read_up_to_15_children_and_not_at_16) {
  const auto fifteen = ParsePatchDetails(Fixture("console_replies/patches_15.xml"));
  ASSERT_TRUE(fifteen);
  ASSERT_EQ(fifteen->entries.size(), 15u);
  // An entry joins two texts with " : ". The first entry carries the date and patch id, the later
  // ones a file and its version.
  EXPECT_EQ(fifteen->entries[0], u"LastUpdated : 2026-01-05 (P-17)");
  EXPECT_EQ(fifteen->entries[14], u"file14.exe : 1.0.14");
  const auto sixteen = ParsePatchDetails(Fixture("console_replies/patches_16.xml"));
  ASSERT_TRUE(sixteen);
  EXPECT_TRUE(sixteen->entries.empty());
  // The agent's own reply.
  const auto agent = ParsePatchDetails(Fixture("replies/patch_details.xml"));
  ASSERT_TRUE(agent);
  // A file without a version still gets an entry, which ends in the separator. The trailing blank
  // in the last expected text is part of the format.
  EXPECT_EQ(agent->entries, (std::vector<std::u16string>{u"LastUpdated : 2026-01-05 (P-17)",
                                                         u"ZelvaneAgentSe.exe : 3.1.0.412", u"HwSwitch64.exe : "}));
}

TEST(ReplyParsers, ten_device_children_fill_the_switches_in_the_consoles_order) {
  // The reply and the table order the switches differently, so the parser has to map them. Copying
  // by position would put the first child's YES, which belongs to FireWall, into UsbStorage, the
  // table's first member, where NO is expected.
  const auto devices = ParseDeviceSettings(Fixture("console_replies/devices_10.xml"));
  ASSERT_TRUE(devices);
  // The agent wrote FireWall YES, UsbStorage NO, CDDVDRom NA, BlueTooth YES,
  // WIFI NO, WebCam NA, RegistryEdit YES, BiosSettingsPassword NO.
  EXPECT_EQ(devices->UsbStorage, u"NO");
  EXPECT_EQ(devices->CDDVDRom, u"NA");
  EXPECT_EQ(devices->WebCam, u"NA");
  EXPECT_EQ(devices->BlueTooth, u"YES");
  EXPECT_EQ(devices->WIFI, u"NO");
  EXPECT_EQ(devices->RegistryEdit, u"YES");
  EXPECT_EQ(devices->FireWall, u"YES");
  EXPECT_EQ(devices->BiosSettingsPassword, u"NO");
  // The password and WLAN follow the eight switches as the ninth and tenth children, and take the
  // same places in the table.
  EXPECT_EQ(devices->BiosPassWord, u"bios-pw");
  EXPECT_EQ(devices->WLAN, u"NA");
}

TEST(ReplyParsers, device_replies_of_unusual_length_stay_inside_the_table) {
  // One child cannot be placed: the caller keeps what it has.
  EXPECT_FALSE(ParseDeviceSettings(DataReply("<WLAN>NA</WLAN>")));
  // No children at all is refused in the same way as one. This is well-formed XML, so nullopt from
  // this parser does not by itself mean that the reply was unreadable.
  EXPECT_FALSE(ParseDeviceSettings(DataReply("")));
  // Two children are the password and WLAN; the switches stay empty.
  const auto two = ParseDeviceSettings(DataReply("<BiosPassWord>p</BiosPassWord><WLAN>YES</WLAN>"));
  // Two is the smallest count that gives a table. Neither child may be taken for a switch,
  // although FireWall would otherwise be filled from the first child.
  ASSERT_TRUE(two);
  EXPECT_EQ(two->BiosPassWord, u"p");
  EXPECT_EQ(two->WLAN, u"YES");
  EXPECT_EQ(two->FireWall, u"");
  // Twenty children: eight switches are filled, no more; over-long texts are cut to their slot.
  const auto many =
      ParseDeviceSettings(DataReply(Repeat(18,
                                           [](int i) {
                                             // Each text begins with its child's number, so the
                                             // kept part shows which child filled a slot. The
                                             // names S1 to S18 are no switch names, so the
                                             // switches can be found by position alone.
                                             return "<S" + std::to_string(i) + ">" + std::to_string(i) + "TOOLONG</S" +
                                                    std::to_string(i) + ">";
                                           }) +
                                    "<BiosPassWord>" + std::string(80, 'b') + "</BiosPassWord><WLAN>NA</WLAN>"));
  ASSERT_TRUE(many);
  // Child 1 has the text "1TOOLONG" and is cut to five characters, "1TOOL". Child 8 fills the last
  // switch, and children 9 to 18 go nowhere.
  EXPECT_EQ(many->FireWall, u"1TOOL");
  EXPECT_EQ(many->BiosSettingsPassword, u"8TOOL");
  // The password is the nineteenth child here, not the ninth, and still reaches its own field,
  // where 80 characters are cut to 49.
  EXPECT_EQ(many->BiosPassWord, std::u16string(49, u'b'));
}

TEST(ReplyParsers, battery_display_follows_the_level_and_the_power_source) {
  // An empty visible means that the reply says nothing about showing the gauge, which differs from
  // false, an order to hide it. When bar is false, the last three members are placeholders that
  // the loop never compares.
  struct Case {
    const char* file;
    std::optional<bool> visible;
    bool bar;
    BatteryDisplay::Colour colour;
    int position;
    std::u16string text;
  };
  // The first two files sit on either side of a colour edge: 19 is still red and 20 is already
  // orange. The third, at 45, falls in the yellow band.
  const Case cases[] = {
      {"console_replies/battery_19.xml", std::nullopt, true, {237, 28, 36}, 19, u"19 %"},
      {"console_replies/battery_20.xml", std::nullopt, true, {255, 128, 0}, 20, u"20 %"},
      {"replies/battery.xml", std::nullopt, true, {236, 218, 0}, 45, u"45 %"},
      // On AC without batteries: the gauge is hidden, the bars and text are left alone.
      {"console_replies/battery_on_ac_without_batteries.xml", false, false, {}, 0, u""},
  };
  for (const Case& c : cases) {
    const auto battery = ParseBatteryInfo(Fixture(c.file));
    ASSERT_TRUE(battery) << c.file;
    // Seven rows are expected even on AC without batteries, so the rows do not depend on whether a
    // bar is drawn.
    ASSERT_EQ(battery->rows.size(), 7u) << c.file;
    EXPECT_EQ(battery->rows[1].name, u"BatteryLife");
    EXPECT_EQ(battery->display.visible, c.visible) << c.file;
    ASSERT_EQ(battery->display.bar.has_value(), c.bar) << c.file;
    // Without a bar the optional is empty, and the dereferences below would be undefined
    // behaviour.
    if (!c.bar) continue;
    EXPECT_EQ(battery->display.bar->colour, c.colour) << c.file;
    EXPECT_EQ(battery->display.bar->position, c.position) << c.file;
    EXPECT_EQ(battery->display.bar->text, c.text) << c.file;
  }
  // This fixture was already parsed in the loop, whose ASSERT ends the test on failure, so the
  // result can be dereferenced here without another check.
  const auto low = ParseBatteryInfo(Fixture("console_replies/battery_19.xml"));
  EXPECT_EQ(low->standbyAvailable, true);
  EXPECT_EQ(low->hibernateAvailable, false);
}

TEST(ReplyParsers, no_battery_is_read_from_the_charge_status_row) {
  // The table is built by hand, so its length can be chosen. IsNoBattery has to compare that
  // length with kChargeStatusRow before it indexes, or the six-row table would be read past its
  // end.
  BatteryInfoTable battery;
  for (const char16_t* value : {u"On AC", u"NA", u"NA", u"YES", u"NO", u"NO"}) battery.rows.push_back({u"x", value});
  // Six rows: no ChargeStatus to read.
  EXPECT_FALSE(IsNoBattery(battery));
  struct Case {
    std::u16string status;
    bool noBattery;
  };
  const Case cases[] = {{u"No System battery", true}, {u"NO SYSTEM BATTERY", true}, {u"Charging", false}, {u"", false}};
  // This seventh row makes kChargeStatusRow a valid index. Without it the loop below would write
  // outside the vector.
  battery.rows.push_back({u"ChargeStatus", u""});
  for (const Case& c : cases) {
    // The status text is matched without regard to case. An empty status counts as a battery being
    // there, just as "Charging" does.
    battery.rows[kChargeStatusRow].value = c.status;
    EXPECT_EQ(IsNoBattery(battery), c.noBattery) << platform::Utf16ToUtf8(c.status);
  }
  // Only the ChargeStatus row counts.
  battery.rows[kChargeStatusRow].value = u"Charging";
  battery.rows[kBatteriesPresentRow].value = u"No System battery";
  EXPECT_FALSE(IsNoBattery(battery));
}

TEST(ReplyParsers, battery_levels_choose_their_colour_at_the_edges) {
  struct Case {
    int percent;
    BatteryDisplay::Colour colour;
    int position;
  };
  // The bands include their lower edge: orange ends at 39, yellow runs from 40 to 59, light green
  // from 60 to 79, and green starts at 80. A level over 100 keeps the top colour, but its position
  // is held at 100, as 255 shows.
  const Case cases[] = {{0, {237, 28, 36}, 0},   {39, {255, 128, 0}, 39},  {40, {236, 218, 0}, 40},
                        {59, {236, 218, 0}, 59}, {60, {128, 196, 16}, 60}, {79, {128, 196, 16}, 79},
                        {80, {64, 128, 0}, 80},  {100, {64, 128, 0}, 100}, {255, {64, 128, 0}, 100}};
  for (const Case& c : cases) {
    const auto bar = BatteryBar(c.percent, u"");
    EXPECT_EQ(bar.colour, c.colour) << c.percent;
    EXPECT_EQ(bar.position, c.position) << c.percent;
  }
}

TEST(ReplyParsers, a_reply_that_is_not_xml_gives_nothing_so_the_tables_stay) {
  // The three texts fail in different ways: no markup at all, elements opened but never closed,
  // and nothing to read. The second one matters because a parser could otherwise use the part of
  // the tree that was read before the error.
  for (const std::u16string& reply :
       {std::u16string(u"not xml"), std::u16string(u"<zlvp><response>"), std::u16string()}) {
    EXPECT_FALSE(ParseResponse(reply));
    EXPECT_FALSE(ParsePauseStatus(reply));
    EXPECT_FALSE(ParseUpdateReply(reply));
    EXPECT_FALSE(ParsePowerSchemes(reply));
    EXPECT_FALSE(ParsePolicies(reply));
    EXPECT_FALSE(ParseCurrentPowerSettings(reply));
    EXPECT_FALSE(ParseQueriedScheme(reply));
    EXPECT_FALSE(ParsePolicyDetails(reply));
    EXPECT_FALSE(ParseSnoozeSettings(reply));
    EXPECT_FALSE(ParseProxySettings(reply));
    EXPECT_FALSE(ParseHostSettings(reply));
    EXPECT_FALSE(ParseSavingsTillDate(reply));
    EXPECT_FALSE(ParsePatchDetails(reply));
    EXPECT_FALSE(ParsePowerConsumptionData(reply));
    EXPECT_FALSE(ParseBatteryInfo(reply));
    EXPECT_FALSE(ParseDeviceSettings(reply));
    EXPECT_FALSE(ParseSystemDetails(reply));
  }
  // A document without the expected element reads as an empty table.
  const auto empty = ParsePowerSchemes(u"<zlvp version=\"1.0\"><response/></zlvp>");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->names.empty());
}

TEST(ReplyParsers, name_lists_are_clamped_to_100_names_of_99_characters) {
  // Of 105 names the first 100 are kept and the rest dropped, unlike the patch list, which comes
  // back empty when it is too long. The first name has 150 characters and is cut to 99.
  const auto names = ParsePowerSchemes(DataReply(Repeat(105, [](int i) {
    return "<Scheme" + std::to_string(i) + ">" + (i == 1 ? std::string(150, 'n') : std::to_string(i)) + "</Scheme" +
           std::to_string(i) + ">";
  })));
  ASSERT_TRUE(names);
  ASSERT_EQ(names->names.size(), 100u);
  EXPECT_EQ(names->names[0], std::u16string(99, u'n'));
  // Index 99 holds the hundredth child, so names are dropped from the end of the list and those
  // kept stay in the reply's order.
  EXPECT_EQ(names->names[99], u"100");
}

TEST(ReplyParsers, status_replies_read_the_children_of_response_by_position) {
  // MessageId is child one and status child two, so third() gives whatever follows them: the
  // reason in a failure, the pause status in the reply below.
  const auto failure = ParseResponse(
      u"<?xml version='1.0'?><zlvp version=\"1.0\"><response><MessageId>m</MessageId>"
      u"<status>Failure</status><reason>XML is not full filled</reason></response></zlvp>");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->status(), u"Failure");
  EXPECT_EQ(failure->third(), u"XML is not full filled");
  const auto pause = ParsePauseStatus(
      u"<zlvp><response><MessageId>m</MessageId><status>Success</status>"
      u"<Pausestatus>3</Pausestatus><AgentID>x</AgentID><reserve1/></response></zlvp>");
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->third(), u"3");
  // Slots count from zero over the same children, so third() corresponds to index 2 and index 3 is
  // the fourth child, AgentID.
  EXPECT_EQ(pause->slots[3], u"x");
}

TEST(ReplyParsers, the_current_scheme_gives_its_policy_name) {
  // The policy name is the seventeenth of the 21 children. The element names C1 to C21 carry no
  // meaning, so the parser has to find it by position.
  const auto settings = ParseCurrentPowerSettings(DataReply(Repeat(21, [](int i) {
    return "<C" + std::to_string(i) + ">" + (i == 17 ? "Office" : "v" + std::to_string(i)) + "</C" + std::to_string(i) +
           ">";
  })));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->scheme.slots[0], u"v1");
  EXPECT_EQ(settings->scheme.slots[20], u"v21");
  // The table has at least one slot more than the record has children, and a slot without a child
  // reads as empty text.
  EXPECT_EQ(settings->scheme.slots[21], u"");
  EXPECT_EQ(settings->CurrentPolicyName, u"Office");
}

TEST(ReplyParsers, a_policy_gives_its_name_and_one_row_per_entry) {
  // The first child is the name and each later one a row, so a record with a single child has no
  // rows.
  const auto nameOnly = ParsePolicyDetails(DataReply("<PolicyName>Office</PolicyName>"));
  ASSERT_TRUE(nameOnly);
  EXPECT_EQ(nameOnly->policyName, u"Office");
  EXPECT_TRUE(nameOnly->rows.empty());
  // A record without any child: no name, no rows, never a negative count.
  const auto none = ParsePolicyDetails(DataReply(""));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());

  // The two entries differ in length, with two cells and three. Cells are reached by row and then
  // by position in the entry, so Dim_Monitor is cell 2 of the second row.
  const auto two = ParsePolicyDetails(
      DataReply("<PolicyName>Office</PolicyName>"
                "<AppNo_1><Application_Name>a.exe</Application_Name><Rule_Status>Enabled</Rule_Status></AppNo_1>"
                "<AppNo_2><Application_Name>b.exe</Application_Name><Rule_Status>Disabled</Rule_Status>"
                "<Dim_Monitor>Yes</Dim_Monitor></AppNo_2>"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->rows.size(), 2u);
  EXPECT_EQ(two->rows[0][0], u"a.exe");
  EXPECT_EQ(two->rows[1][1], u"Disabled");
  EXPECT_EQ(two->rows[1][2], u"Yes");
}

TEST(ReplyParsers, system_details_give_item_rows_with_a_separator_after_each_item) {
  // Eight children and one separator make nine rows for an adapter. Two adapters give 18 rows,
  // with separators at 8 and 17 and the second adapter starting at 9.
  const std::string adapter =
      Repeat(8, [](int i) { return "<A" + std::to_string(i) + ">x</A" + std::to_string(i) + ">"; });
  // The one-letter elements are filler that keeps Computer_DNS_Name the fifth child of OSInfo and
  // MonitorState the ninth.
  const auto details = ParseSystemDetails(platform::Utf8ToUtf16(
      "<zlvp><response><details><OSInfo><a>1</a><b>2</b><c>3</c><d>4</d><Computer_DNS_Name>desk</Computer_DNS_Name>"
      "<f/><g/><h/><MonitorState>Off</MonitorState></OSInfo><NetworkInfo><Adapter>" +
      adapter + "</Adapter><Adapter>" + adapter + "</Adapter></NetworkInfo></details></response></zlvp>"));
  ASSERT_TRUE(details);
  ASSERT_EQ(details->network.size(), 18u);
  EXPECT_EQ(details->network[8].name, u" ");
  EXPECT_EQ(details->network[8].value, u" ");
  EXPECT_EQ(details->network[9].name, u"A1");
  EXPECT_EQ(details->network[17].name, u" ");
  EXPECT_EQ(details->hostName, u"desk");
  EXPECT_EQ(details->monitorState, u"Off");

  const auto agent = ParseSystemDetails(Fixture("replies/system_details.xml"));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->hostName, u"desk7.example.org");
  EXPECT_EQ(agent->monitorState, u"On");
  EXPECT_FALSE(agent->cpu.empty());
  EXPECT_EQ(agent->network.front().name, u"Adapter_Name");
  EXPECT_EQ(agent->network.back().name, u" ");
  EXPECT_FALSE(agent->physicalDisks.empty());
  EXPECT_FALSE(agent->logicalDisks.empty());
}

TEST(ReplyParsers, host_settings_keep_the_long_addresses_apart) {
  // The prefix has 8 characters and the filler 2,039, together 2,047. The address has to come back
  // whole, not cut to the length of a slot.
  const std::string consoleHost = "https://" + std::string(2'039, 'c');
  const auto host =
      ParseHostSettings(DataReply("<Localhost>127.0.0.1</Localhost><TCPPort>47801</TCPPort><UDPPort>47802</UDPPort>"
                                  "<MonitoringIP>10.0.0.5</MonitoringIP><MonitoringTCPPort>9090</MonitoringTCPPort>"
                                  "<RemoteManager1>rm1</RemoteManager1><RemoteManager1Enable>YES</RemoteManager1Enable>"
                                  "<RemoteManager2>rm2</RemoteManager2><RemoteManager2Enable>NO</RemoteManager2Enable>"
                                  "<ConsoleHost>" +
                                  consoleHost +
                                  "</ConsoleHost><ConsoleHostEnable>YES</ConsoleHostEnable>"
                                  "<MonitoringIPEnable>NO</MonitoringIPEnable>"));
  ASSERT_TRUE(host);
  EXPECT_EQ(host->ConsoleHost.size(), 2'047u);
  EXPECT_EQ(host->MonitoringIP, u"10.0.0.5");
  EXPECT_EQ(host->RemoteManager1, u"rm1");
  EXPECT_EQ(host->RemoteManager2, u"rm2");
  // Slot numbers follow the children's positions from zero: TCPPort is the second child and slot
  // 1, ConsoleHostEnable the eleventh and slot 10.
  EXPECT_EQ(host->slots[1], u"47801");
  EXPECT_EQ(host->slots[10], u"YES");
  // The four addresses live in fields of their own, and their positions stay behind as empty
  // slots. Closing those gaps would shift the ports and flags that follow.
  for (const std::size_t empty : {3, 5, 7, 9}) EXPECT_EQ(host->slots[empty], u"") << empty;
}

TEST(ReplyParsers, savings_proxy_and_power_consumption_by_position) {
  // count gives the number of values the reply held, so the last one filled is slot 4.
  const auto savings = ParseSavingsTillDate(Fixture("replies/savings_till_date.xml"));
  ASSERT_TRUE(savings);
  EXPECT_EQ(savings->count, 5u);
  EXPECT_EQ(savings->slots[0], u"2026-03-02");
  EXPECT_EQ(savings->slots[4], u"87.654 kWh");

  // The server has its own field and, unlike the host addresses, leaves no gap in the slots.
  // ProxyPort is the third child but slot 1, and SavePassword the seventh but slot 5.
  const auto proxy = ParseProxySettings(DataReply(
      "<UseProxy>YES</UseProxy><ProxyServer>proxy.example</ProxyServer><ProxyPort>8080</ProxyPort>"
      "<UseAuthentication>NO</UseAuthentication><UserName>ann</UserName><Password/><SavePassword>YES</SavePassword>"));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->server, u"proxy.example");
  EXPECT_EQ(proxy->slots[0], u"YES");
  EXPECT_EQ(proxy->slots[1], u"8080");
  EXPECT_EQ(proxy->slots[3], u"ann");
  EXPECT_EQ(proxy->slots[5], u"YES");

  // The reply has fifteen children: ten figures, then named facts about the machine. The tenth
  // child is both slot 9 and systemType.
  const auto power = ParsePowerConsumptionData(
      DataReply(Repeat(10,
                       [](int i) {
                         return "<P" + std::to_string(i) + ">" + std::to_string(i) + "</P" + std::to_string(i) + ">";
                       }) +
                "<Processor_Type>x86</Processor_Type><System_Manufacturer>Acme</System_Manufacturer>"
                "<System_Model>M1</System_Model><Extra1>e</Extra1><Extra2>e</Extra2>"));
  ASSERT_TRUE(power);
  EXPECT_EQ(power->slots[9], u"10");
  EXPECT_EQ(power->systemType, u"10");
  // Five children follow the figures but four rows are kept, so Extra2 is dropped. RowValue counts
  // these rows from zero, which makes System_Model row 2.
  ASSERT_EQ(power->rows.size(), 4u);
  EXPECT_EQ(power->rows[0].name, u"Processor_Type");
  EXPECT_EQ(power->RowValue(2), u"M1");
}

}  // namespace
}  // namespace zlv::console

namespace zlv::console {
namespace {

TEST(ReplyParsers, system_detail_sections_stop_at_their_tables_end) {
  // 60 logical disks of 9 children: 600 rows with separators, the table holds 500.
  const std::string disk =
      Repeat(9, [](int i) { return "<D" + std::to_string(i) + ">d</D" + std::to_string(i) + ">"; });
  const std::string cpu =
      Repeat(25, [](int i) { return "<C" + std::to_string(i) + ">c</C" + std::to_string(i) + ">"; });
  const auto details = ParseSystemDetails(
      platform::Utf8ToUtf16("<zlvp><response><details><CPUInfo>" + cpu + "</CPUInfo><LogicalDiskInfo>" +
                            Repeat(60, [&](int) { return "<LogicalDisk>" + disk + "</LogicalDisk>"; }) +
                            "</LogicalDiskInfo></details></response></zlvp>"));
  ASSERT_TRUE(details);
  // The CPU section has its own, smaller limit: 25 children are cut to 20 rows, and the sections
  // after it are still read.
  EXPECT_EQ(details->cpu.size(), 20u);
  // Each disk takes ten rows, nine children and a separator, so the 500 rows hold exactly 50 disks
  // and the last ten are left out.
  EXPECT_EQ(details->logicalDisks.size(), 500u);
  EXPECT_EQ(details->logicalDisks[9].name, u" ");
  // The reply has no OSInfo section. That leaves the host name empty and does not make the parse
  // fail.
  EXPECT_TRUE(details->hostName.empty());
}

}  // namespace
}  // namespace zlv::console
