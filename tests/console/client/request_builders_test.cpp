// The console's requests, read back element by element as the agent reads them.

#include "console/client/request_builders.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/xmlutils.h"
#include "console/client/console_xml.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

using Children = std::vector<std::pair<std::string, std::string>>;

// What the agent reads of a request: the children of `request` and of
// `details` (names and texts), and the operation.
struct RequestView {
  // Stays false when the text cannot be loaded, which tells an unreadable request from one that
  // merely has no children.
  bool parsed = false;
  // Both lists keep document order and repeated names, because the tests compare order as well as
  // content. A details element is itself listed here, as one of the children of request.
  Children request;
  Children details;
  // The operation is taken by position, as the second child, whatever its name. A request too
  // short for that gives empty text, so a comparison fails and nothing is read past the end.
  std::string operation() const { return request.size() > 1 ? request[1].second : ""; }
  std::string messageId() const { return request.empty() ? "" : request[0].second; }
};

// A text that does not load comes back as an empty view with parsed false. Read itself raises no
// test failure, so a test that ignores parsed sees missing values instead.
RequestView Read(const std::u16string& text) {
  RequestView view;
  XmlDoc doc;
  if (!LoadXmlText(doc, text).parsed()) return view;
  view.parsed = true;
  for (XmlNode child : ElementChildren(doc.child("zlvp").child("request")))
    view.request.emplace_back(child.name(), NodeText(child));
  // Covers one level only: for a policy, the cells inside an AppNo entry do not appear as pairs of
  // their own. A request without details simply leaves this list empty.
  for (XmlNode child : ElementChildren(doc.child("zlvp").child("request").child("details")))
    view.details.emplace_back(child.name(), NodeText(child));
  return view;
}

// Drops the texts so that order can be compared even where a text differs from run to run, as the
// MessageId does.
std::vector<std::string> Names(const Children& children) {
  std::vector<std::string> names;
  for (const auto& [name, text] : children) names.push_back(name);
  return names;
}

// Returns the first element of that name. A missing one is recorded as a failure, because the
// empty text returned for it would otherwise pass for an element that is present but empty. The
// test goes on afterwards.
std::string Value(const Children& children, const std::string& name) {
  for (const auto& [n, text] : children)
    if (n == name) return text;
  ADD_FAILURE() << "no " << name;
  return {};
}

TEST(RequestBuilders, an_operation_request_is_MessageId_and_operation_indented_by_level) {
  // The output starts with old text, so a builder that appended to it would produce something that
  // no longer loads as a request.
  std::u16string out = u"stale";
  ASSERT_TRUE(BuildOperationRequest(out, u"GetSystemstatus"));
  const RequestView view = Read(out);
  ASSERT_TRUE(view.parsed);
  EXPECT_EQ(Names(view.request), (std::vector<std::string>{"MessageId", "operation"}));
  EXPECT_EQ(view.operation(), "GetSystemstatus");
  // The id has to be a GUID in braces with upper-case hex digits, in groups of 8, 4, 4, 4 and 12.
  EXPECT_TRUE(std::regex_match(view.messageId(),
                               std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
      << view.messageId();
  // The layout is checked on the raw text, since the parsed view does not show the white space
  // between elements. The root has no tab, request has one, and its children have two.
  const std::string text = platform::Utf16ToUtf8(out);
  EXPECT_NE(text.find("<zlvp version=\"1.0\">\n\t<request>\n\t\t<MessageId>"), std::string::npos) << text;
  EXPECT_NE(text.find("</operation>\n\t</request>\n</zlvp>"), std::string::npos) << text;
  // Every request has a MessageId of its own.
  std::u16string second;
  ASSERT_TRUE(BuildOperationRequest(second, u"GetSystemstatus"));
  EXPECT_NE(Read(second).messageId(), view.messageId());
}

TEST(RequestBuilders, a_request_without_a_guid_keeps_an_empty_MessageId_element) {
  // Passing the id in directly gives the test an empty one without making the GUID source fail. If
  // the element were left out, operation would become the first child, and a reader that goes by
  // position, as RequestView does, would find no operation.
  RequestDocument doc(u"GetSystemstatus", std::u16string());
  const auto text = doc.Finish(kGenericRequestUnits);
  ASSERT_TRUE(text);
  const RequestView view = Read(*text);
  EXPECT_EQ(view.request, (Children{{"MessageId", ""}, {"operation", "GetSystemstatus"}}));
}

TEST(RequestBuilders, parameter_requests_carry_one_named_element) {
  struct Case {
    bool built;
    std::u16string out;
    std::string operation, parameter, value;
  };
  // The vector gets its full size at once, because each builder below writes straight into the out
  // member of its own case.
  std::vector<Case> cases(6);
  // The last two arguments name the elements and the two texts before them are their values:
  // "GetZLVEvents" goes into operation and "12142026" into fordate.
  cases[0].built = BuildOperationRequestWithParam(cases[0].out, u"GetZLVEvents", u"12142026", "operation", "fordate");
  cases[0].operation = "GetZLVEvents", cases[0].parameter = "fordate", cases[0].value = "12142026";
  // The ampersand has to be escaped on writing and come back as one character on reading.
  // Unescaped, it would keep the request from loading.
  cases[1].built = BuildApplySchemeRequest(cases[1].out, u"Balanced & quiet");
  cases[1].operation = "ApplyPowerScheme", cases[1].parameter = "scheme", cases[1].value = "Balanced & quiet";
  // A policy name of 120 characters is shortened to 99, and the request is still built.
  cases[2].built = BuildQueryPolicyRequest(cases[2].out, std::u16string(120, u'p'));
  cases[2].operation = "QueryPolicy", cases[2].parameter = "PolicyName", cases[2].value = std::string(99, 'p');
  cases[3].built = BuildQuerySchemeRequest(cases[3].out, u"Night");
  cases[3].operation = "QueryPowerScheme", cases[3].parameter = "scheme", cases[3].value = "Night";
  cases[4].built = BuildPauseRequest(cases[4].out, u"3");
  cases[4].operation = "Pause", cases[4].parameter = "duration", cases[4].value = "3";
  cases[5].built = BuildOperationRequestWithParam(cases[5].out, u"logoff", u"Yes", "operation", "monitoroff");
  cases[5].operation = "logoff", cases[5].parameter = "monitoroff", cases[5].value = "Yes";
  for (const Case& c : cases) {
    ASSERT_TRUE(c.built) << c.operation;
    const RequestView view = Read(c.out);
    // Exactly three children means that the parameter stands directly under request, after
    // MessageId and operation, and not inside a details element.
    ASSERT_EQ(view.request.size(), 3u) << c.operation;
    EXPECT_EQ(view.operation(), c.operation);
    EXPECT_EQ(view.request[2], (std::pair<std::string, std::string>{c.parameter, c.value})) << c.operation;
  }
}

TEST(RequestBuilders, a_request_that_does_not_fit_its_text_is_not_built_and_leaves_it_empty) {
  std::u16string out = u"an earlier request";
  // A scheme name this long is not shortened to make the request fit; the build is refused.
  // Applying a shortened name could select another scheme.
  EXPECT_FALSE(BuildApplySchemeRequest(out, std::u16string(1'200, u's')));
  EXPECT_TRUE(out.empty());
  // The text is set again because the first call emptied it. Otherwise the second check would pass
  // even if BuildPauseRequest left its output alone.
  out = u"an earlier request";
  EXPECT_FALSE(BuildPauseRequest(out, std::u16string(200, u'1')));
  EXPECT_TRUE(out.empty());
}

TEST(RequestBuilders, a_document_that_cannot_be_made_builds_nothing) {
  std::u16string out = u"an earlier request";
  // The switch is shared state outside this test. It has to be cleared before other requests are
  // built, and since EXPECT does not end the test, Clear is reached even when the check fails.
  XmlFaultSwitches().createDom = 1;
  EXPECT_FALSE(BuildOperationRequest(out, u"GetSystemstatus"));
  XmlFaultSwitches().Clear();
  EXPECT_TRUE(out.empty());
  out = u"an earlier request";
  // This failure comes later, when the document exists and is being turned into text. The caller
  // sees the same result as before: false and an empty output.
  XmlFaultSwitches().serialize = 1;
  EXPECT_FALSE(BuildDeviceSettingsRequest(out, DeviceSettingsTable{}));
  XmlFaultSwitches().Clear();
  EXPECT_TRUE(out.empty());
}

TEST(RequestBuilders, minutes_and_brightness_of_list_entries) {
  // An entry has to read "After", a number and a unit, with nothing behind it. Hours are
  // multiplied by 60, so "After 6 Hrs" gives 360. Anything else gives "0", the same as "Never", so
  // the result does not tell a malformed entry from one that is switched off.
  const std::pair<std::u16string, std::string> minutes[] = {
      {u"After 1 Min", "1"}, {u"After 5 Mins", "5"},   {u"After 1 Hr", "60"},   {u"After 6 Hrs", "360"},
      {u"Never", "0"},       {u"Disabled", "0"},       {u"After 5 Hrs x", "0"}, {u"5 Mins", "0"},
      {u"After Mins", "0"},  {u"After 45 Mins", "45"},
  };
  for (const auto& [entry, expected] : minutes)
    EXPECT_EQ(platform::Utf16ToUtf8(MinutesOfEntry(entry)), expected) << platform::Utf16ToUtf8(entry);
  EXPECT_EQ(BrightnessOfPosition(0), u"0");
  EXPECT_EQ(BrightnessOfPosition(4), u"60");
  // The steps are not even: position 4 gives 60, where a straight line from 0 to 128 would give
  // 64. Positions run from 0 to 8, and one outside that range gives empty text, not "0".
  EXPECT_EQ(BrightnessOfPosition(8), u"128");
  EXPECT_EQ(BrightnessOfPosition(9), u"");
  EXPECT_EQ(BrightnessOfPosition(-1), u"");
}

TEST(RequestBuilders, a_scheme_record_has_its_21_children_in_the_agents_order) {
  SchemeForm form;
  form.PowerScheme = u"Night";
  form.CPUSpeed = u"Adaptive";
  form.Screensaver = Check::kChecked;
  form.LockScreentime = u"After 10 Mins";
  // The form holds a list position here, not a brightness. BrightnessOfPosition turns 8 into "128"
  // and 0 into "0".
  form.WorkingBrightness = 8;
  form.IdleBrightness = 0;
  form.Dimtime = u"After 6 Hrs";
  form.Monitortime = u"After 1 Hr";
  form.StandBytime = u"Never";
  form.Hibernatetime = u"Disabled";
  // No selection for the hard disk goes out as empty text. Dimtime without a selection, tried
  // further down, goes out as "0", so the two fields must not share one rule.
  form.HardDiskTimeOut = std::nullopt;
  form.Logofftime = u"After 3 Mins";
  form.Shutdowntime = u"After 2 Hrs";
  form.ShutdownSelected = true;
  // A box in its third state gives empty text, neither Yes nor No, and the element is still
  // written.
  form.DownloadsFlag = Check::kIndeterminate;
  form.PPasswordprotected = Check::kCleared;
  form.Appsensorname = u"Office";
  form.RunScriptBeforePowerOff = Check::kCleared;
  form.IdleCPULoad = u"20";
  form.IdleCPULoadFlag = Check::kChecked;
  form.TrackingPrinterFlag = Check::kChecked;
  std::u16string out;
  // The last argument chooses the operation: 1 applies the settings, 2 creates a scheme, and
  // another number such as 3 is refused.
  ASSERT_TRUE(BuildSchemeRequest(out, form, 1));
  const RequestView view = Read(out);
  EXPECT_EQ(view.operation(), "ApplyPowerSettings");
  // The whole list is compared, so a missing, extra or moved element fails the test.
  // ParseCurrentPowerSettings reads its record by position, and there too the policy name is the
  // seventeenth of 21 children.
  EXPECT_EQ(view.details,
            (Children{{"PowerScheme", "Night"},     {"CPUSpeed", "Adaptive"},    {"Screensaver", "Yes"},
                      {"LockScreentime", "10"},     {"Wbrightvalue", "128"},     {"Ibrightvalue", "0"},
                      {"Dimtime", "360"},           {"Monitortime", "60"},       {"StandBytime", "0"},
                      {"Hibernatetime", "0"},       {"HardDiskTimeOut", ""},     {"Logofftime", "3"},
                      {"Shutdowntime", "120"},      {"Shutdownflag", "Yes"},     {"DownloadsFlag", ""},
                      {"PPasswordprotected", "No"}, {"Appsensorname", "Office"}, {"RunScriptBeforePowerOff", "No"},
                      {"IdleCPULoad", "20"},        {"IdleCPULoadFlag", "Yes"},  {"TrackingPrinterFlag", "Yes"}}));
  form.Dimtime.reset();
  // The name is shortened to 99 characters within the form's request. BuildApplySchemeRequest, by
  // contrast, refuses a name that is far too long.
  form.PowerScheme = std::u16string(150, u'n');
  ASSERT_TRUE(BuildSchemeRequest(out, form, 2));
  const RequestView created = Read(out);
  EXPECT_EQ(created.operation(), "CreateScheme");
  EXPECT_EQ(Value(created.details, "PowerScheme"), std::string(99, 'n'));
  EXPECT_EQ(Value(created.details, "Dimtime"), "0");
  // At this point out still holds the request built just before, so the check after it shows that
  // a refused number clears the output as well.
  EXPECT_FALSE(BuildSchemeRequest(out, form, 3));
  EXPECT_TRUE(out.empty());
}

TEST(RequestBuilders, a_policy_numbers_its_rules_from_one_in_list_order) {
  PolicyForm form;
  form.PolicyName = u"Office";
  std::u16string out;
  // A policy without rules is still a valid request, whose details hold nothing but the name.
  ASSERT_TRUE(BuildPolicyRequest(out, form, 2));
  EXPECT_EQ(Read(out).operation(), "CreatePolicy");
  EXPECT_EQ(Read(out).details, (Children{{"PolicyName", "Office"}}));

  // Four fields of each rule are set and the others keep their defaults, which shows further down
  // that unset fields are written too. TO_Harddisk is made too long on purpose.
  for (const char16_t* app : {u"a.exe", u"b.exe", u"c.exe"}) {
    PolicyRule rule;
    rule.Application_Name = app;
    rule.Rule_Status = u"Enabled";
    rule.TO_Harddisk = std::u16string(30, u'h');
    rule.Description = u"why";
    form.rules.push_back(rule);
  }
  ASSERT_TRUE(BuildPolicyRequest(out, form, 1));
  EXPECT_EQ(Read(out).operation(), "SetPolicySettings");
  // The document is loaded again here because Read stops at the children of details, and the cells
  // sit inside the AppNo entries.
  XmlDoc doc;
  ASSERT_TRUE(LoadXmlText(doc, out).parsed());
  const auto entries = ElementChildren(doc.child("zlvp").child("request").child("details"));
  // One name and three rules make four entries. With the name at index 0, the entry at index i is
  // AppNo_i, which is why the loop starts at 1.
  ASSERT_EQ(entries.size(), 4u);
  const char* const apps[] = {"a.exe", "b.exe", "c.exe"};
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(std::string(entries[i].name()), "AppNo_" + std::to_string(i));
    const auto cells = ElementChildren(entries[i]);
    // Eleven cells are written even for fields that were never set. Leaving out the empty ones
    // would move TO_Harddisk away from index 5 and Description from index 10.
    ASSERT_EQ(cells.size(), 11u);
    EXPECT_EQ(std::string(cells[0].name()), "Application_Name");
    EXPECT_EQ(NodeText(cells[0]), apps[i - 1]);
    EXPECT_EQ(std::string(cells[5].name()), "TO_Harddisk");
    // The 30 characters given are cut to 23.
    EXPECT_EQ(NodeText(cells[5]), std::string(23, 'h'));
    EXPECT_EQ(std::string(cells[10].name()), "Description");
    EXPECT_EQ(NodeText(cells[10]), "why");
  }
  // The cells sit one level deeper than the entry.
  EXPECT_NE(platform::Utf16ToUtf8(out).find("\n\t\t\t<AppNo_1>\n\t\t\t\t<Application_Name>"), std::string::npos);
}

TEST(RequestBuilders, snooze_values_follow_their_boxes) {
  struct Case {
    SnoozeForm form;
    Children expected;
  };
  // The form's members are, in order, the idle box, the scheduler box, the two notification times
  // and the snooze time. List texts become minutes, so "1 Hour" goes out as 60. The defaults are
  // 5, 10 and 20. "9 Mins" also gives 5, so the text has to match a known entry; its number is not
  // simply read out.
  const Case cases[] = {
      {{Check::kChecked, Check::kChecked, u"3 Mins", u"15 Mins", u"1 Hour"},
       {{"SnoozeForIdlePwrAction", "Yes"},
        {"SnoozeForSchedulerPwrAction", "Yes"},
        {"SnoozeNotifiTimeoutForIdlePwrAction", "3"},
        {"SnoozeNotifiTimeoutForSchedulerPwrAction", "15"},
        {"SnoozeTimeout", "60"}}},
      // Cleared boxes give the defaults whatever the lists show.
      {{Check::kCleared, Check::kCleared, u"3 Mins", u"15 Mins", u"45 Mins"},
       {{"SnoozeForIdlePwrAction", "No"},
        {"SnoozeForSchedulerPwrAction", "No"},
        {"SnoozeNotifiTimeoutForIdlePwrAction", "5"},
        {"SnoozeNotifiTimeoutForSchedulerPwrAction", "10"},
        {"SnoozeTimeout", "20"}}},
      // Texts that are no entry give the defaults too.
      {{Check::kChecked, Check::kChecked, u"9 Mins", u"", u"2 Hours"},
       {{"SnoozeForIdlePwrAction", "Yes"},
        {"SnoozeForSchedulerPwrAction", "Yes"},
        {"SnoozeNotifiTimeoutForIdlePwrAction", "5"},
        {"SnoozeNotifiTimeoutForSchedulerPwrAction", "10"},
        {"SnoozeTimeout", "20"}}},
  };
  for (const Case& c : cases) {
    std::u16string out;
    ASSERT_TRUE(BuildSnoozeRequest(out, c.form));
    EXPECT_EQ(Read(out).details, c.expected);
  }
}

TEST(RequestBuilders, the_proxy_password_travels_only_when_typed_and_the_element_is_always_there) {
  struct Case {
    const char* name;
    ProxyForm form;
    Children expected;
  };
  // The form holds a password from the start, but passwordEdited is not set. The "untouched" case
  // can thus show that the flag decides, not whether the field has text in it.
  ProxyForm base;
  base.UseProxy = Check::kChecked;
  base.ProxyServer = u"proxy.example";
  base.ProxyPort = u"8080";
  base.UseAuthentication = Check::kChecked;
  base.UserName = u"ann";
  base.Password = u"s3cret";
  base.SavePassword = Check::kChecked;
  // Each variant is copied from an earlier one and changes a single field, so a difference in the
  // expected elements comes from that field alone.
  ProxyForm typed = base;
  typed.passwordEdited = true;
  ProxyForm notSaved = typed;
  notSaved.SavePassword = Check::kCleared;
  ProxyForm notSavedUntouched = notSaved;
  notSavedUntouched.passwordEdited = false;
  // With the proxy switched off, the other six elements are still written but empty. This holds
  // even for a password that was typed, and for the two boxes, which give neither Yes nor No.
  ProxyForm off = typed;
  off.UseProxy = Check::kCleared;
  const Case cases[] = {
      {"typed",
       typed,
       {{"UseProxy", "Yes"},
        {"ProxyServer", "proxy.example"},
        {"ProxyPort", "8080"},
        {"UseAuthentication", "Yes"},
        {"UserName", "ann"},
        {"Password", "s3cret"},
        {"SavePassword", "Yes"}}},
      {"untouched",
       base,
       {{"UseProxy", "Yes"},
        {"ProxyServer", "proxy.example"},
        {"ProxyPort", "8080"},
        {"UseAuthentication", "Yes"},
        {"UserName", "ann"},
        {"Password", ""},
        {"SavePassword", "Yes"}}},
      // Typed but not to be saved: the agent keeps it for its session.
      {"not_saved",
       notSaved,
       {{"UseProxy", "Yes"},
        {"ProxyServer", "proxy.example"},
        {"ProxyPort", "8080"},
        {"UseAuthentication", "Yes"},
        {"UserName", "ann"},
        {"Password", "s3cret"},
        {"SavePassword", "No"}}},
      {"not_saved_untouched",
       notSavedUntouched,
       {{"UseProxy", "Yes"},
        {"ProxyServer", "proxy.example"},
        {"ProxyPort", "8080"},
        {"UseAuthentication", "Yes"},
        {"UserName", "ann"},
        {"Password", ""},
        {"SavePassword", "No"}}},
      {"no_proxy",
       off,
       {{"UseProxy", "No"},
        {"ProxyServer", ""},
        {"ProxyPort", ""},
        {"UseAuthentication", ""},
        {"UserName", ""},
        {"Password", ""},
        {"SavePassword", ""}}},
  };
  for (const Case& c : cases) {
    std::u16string out;
    ASSERT_TRUE(BuildProxyRequest(out, c.form)) << c.name;
    EXPECT_EQ(Read(out).details, c.expected) << c.name;
  }
}

TEST(RequestBuilders, host_settings_change_the_ports_and_carry_everything_else_back) {
  HostSettingsTable last;
  // Slots 3, 5, 7 and 9 are empty, the way ParseHostSettings leaves them, because their values are
  // held in the four fields below. The builder has to take the addresses from those fields;
  // reading the slots would send empty ones.
  last.slots = {u"127.0.0.1", u"47801", u"47802", u"", u"9090", u"", u"YES", u"", u"NO", u"", u"YES", u"NO"};
  last.MonitoringIP = u"10.0.0.5";
  last.RemoteManager1 = u"rm1.example";
  last.RemoteManager2 = u"rm2.example";
  // The address has 224 characters, so it also shows that the 99-character limit on names does not
  // apply to it.
  last.ConsoleHost = u"https://console.example/" + std::u16string(200, u'x');
  std::u16string out;
  // The two port arguments take the place of slots 1 and 2, so the old 47801 and 47802 must not
  // turn up in the request.
  ASSERT_TRUE(BuildHostSettingsRequest(out, u"5000", u"5001", last));
  const RequestView view = Read(out);
  EXPECT_EQ(view.operation(), "ApplyHostSettings");
  // The names are not the same in both directions: what the reply calls ConsoleHost and
  // ConsoleHostEnable is sent back as MonitoringURL and MonitoringURLEnable.
  EXPECT_EQ(view.details, (Children{{"Localhost", "127.0.0.1"},
                                    {"TCPPort", "5000"},
                                    {"UDPPort", "5001"},
                                    {"MonitoringIP", "10.0.0.5"},
                                    {"MonitoringTCPPort", "9090"},
                                    {"RemoteManager1", "rm1.example"},
                                    {"RemoteManager1Enable", "YES"},
                                    {"RemoteManager2", "rm2.example"},
                                    {"RemoteManager2Enable", "NO"},
                                    {"MonitoringURL", platform::Utf16ToUtf8(last.ConsoleHost)},
                                    {"MonitoringURLEnable", "YES"},
                                    {"MonitoringIPEnable", "NO"}}))
      << "no output? " << out.empty();
}

TEST(RequestBuilders, power_consumption_keeps_the_machines_figures_of_the_last_reply) {
  PowerConsumptionForm form;
  // Manual entry being off only sets ManualSetFlag to "No". The form's figures are sent all the
  // same.
  form.manualEntry = false;
  form.MonitorType = u"LCD";
  form.MonitorSize = u"17 inch";
  // Thirteen digits are cut to nine, giving "123456789". The request is still built.
  form.MonitorONPower = u"1234567890123";
  form.MonitorOFFPower = u"1";
  form.CPUMaxPower = u"95";
  form.CPUIdlePower = u"40";
  form.CPUStandbyPower = u"5";
  form.CPUOffPower = u"2";
  PowerConsumptionTable last;
  // The last four elements come from this table and not from the form: systemType first, then the
  // three rows in their order. A builder that ignored the table would lose the machine's
  // description.
  last.systemType = u"Desktop";
  last.rows = {{u"Processor_Type", u"x86"}, {u"System_Manufacturer", u"Acme"}, {u"System_Model", u"M1"}};
  std::u16string out;
  ASSERT_TRUE(BuildPowerConsumptionRequest(out, form, last));
  EXPECT_EQ(Read(out).details, (Children{{"ManualSetFlag", "No"},
                                         {"MonitorType", "LCD"},
                                         {"MonitorSize", "17 inch"},
                                         {"MonitorONPower", "123456789"},
                                         {"MonitorOFFPower", "1"},
                                         {"CPUMaxPower", "95"},
                                         {"CPUIdlePower", "40"},
                                         {"CPUStandbyPower", "5"},
                                         {"CPUOffPower", "2"},
                                         {"System_Type", "Desktop"},
                                         {"Processor_Type", "x86"},
                                         {"System_Manufacturer", "Acme"},
                                         {"System_Model", "M1"}}));
}

TEST(RequestBuilders, device_switches_go_out_in_the_agents_record_order) {
  // The braces fill the members by position in the console's order, so reordering the struct means
  // reordering this line. The ten values all differ, which makes two swapped switches visible. FW
  // is seventh here and goes out first, and W moves from third to sixth: the reverse of the
  // mapping in ParseDeviceSettings.
  DeviceSettingsTable devices{u"U", u"C", u"W", u"B", u"F", u"R", u"FW", u"BS", u"pw", u"WL"};
  std::u16string out;
  ASSERT_TRUE(BuildDeviceSettingsRequest(out, devices));
  EXPECT_EQ(Read(out).details, (Children{{"FireWall", "FW"},
                                         {"UsbStorage", "U"},
                                         {"CDDVDRom", "C"},
                                         {"BlueTooth", "B"},
                                         {"WIFI", "F"},
                                         {"WebCam", "W"},
                                         {"RegistryEdit", "R"},
                                         {"BiosSettingsPassword", "BS"},
                                         {"BiosPassWord", "pw"},
                                         {"WLAN", "WL"}}));
}

}  // namespace
}  // namespace zlv::console
