/*
 * Tests how power, login and network events are reported, either as a length-prefixed UTF-16 frame
 * to a monitoring server or as a form post to the console. The pure builders for the frame, the
 * XML message, the address and the request are checked on their own; the other tests call
 * SendEventToMonitoring and read what a loopback server received. Settings choose the channel, so
 * a test sets the server before it sends. Reports that fail are kept in PendingReports, which is
 * state shared between calls: a later send delivers them first or, when the channel has changed,
 * drops them.
 */
#include "agent/reports/event_reports.h"

#include <gtest/gtest.h>

#include "agent/base/core_state.h"
#include "agent/machine/machine_identity.h"
#include "agent/reports/report_post.h"
#include "agent/settings/settings_records.h"
#include "reports_env.h"
#include "support/loopback.h"

namespace {

using namespace zlv;
using reports_test::FormKeys;
using reports_test::FormValues;
using reports_test::FrameListener;
using reports_test::Receiver;

class EventReports : public reports_test::ReportsTest {};

// Writes each character as its low byte and a zero, which is UTF-16 in little-endian order: "ab"
// becomes 61 00 62 00. This holds for ASCII only; other letters need a real conversion.
std::string Utf16Bytes(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The count in the header covers the whole frame, its own 16 bytes included, and is given in
// bytes, not in letters.
TEST_F(EventReports, the_monitor_frame_counts_its_header_message_and_terminator) {
  // 16 bytes of digits + 4 units of message + 2 bytes of terminator = 26.
  EXPECT_EQ(MonitorFrame(u"<a/>"), Utf16Bytes("00000026<a/>") + std::string(2, '\0'));
  // Three letters are 6 bytes in UTF-16 but 5 in UTF-8, so the expected 16 + 6 + 2 = 24 fails if
  // the length is taken from the UTF-8 form.
  const std::u16string wide = u"\u00e9t\u00e9";  // one UTF-16 unit per letter
  EXPECT_EQ(MonitorFrame(wide).size(), 16u + 6u + 2u);
  EXPECT_EQ(MonitorFrame(wide).substr(0, 16), Utf16Bytes("00000024"));
}

// The whole text is compared, so the order of the fields is fixed as well as their values. The
// user name "a<b" must come out as "a&lt;b", or it would open a tag inside the message.
TEST_F(EventReports, the_monitor_message_carries_the_six_fields_in_order) {
  const MonitorEvent event{.ZLVGUID = "agent-1",
                           .PowerEvent = u"Hibernate",
                           .HostName = "WorkPC-07",
                           .IP = "192.168.1.20",
                           .LoginUser = u"a<b",
                           .TimeStamp = "2026-03-02 08:00:00"};
  EXPECT_EQ(CreateMonitorXml(event),
            u"<?xml version=\"1.0\"?><zlvp version=\"1.0\"><response><MessageId>777777777</MessageId>"
            u"<status>Success</status></response><details><ZLVGUID>agent-1</ZLVGUID><PowerEvent>Hibernate</PowerEvent>"
            u"<HostName>WorkPC-07</HostName><IP>192.168.1.20</IP><LoginUser>a&lt;b</LoginUser>"
            u"<TimeStamp>2026-03-02 08:00:00</TimeStamp></details></zlvp>");
}

TEST_F(EventReports, a_hibernate_report_reaches_the_monitoring_server_as_one_frame) {
  FrameListener listener;
  UseMonitor(listener.port());
  SendEventToMonitoring(u"Hibernate", ProxySettings{}, "");
  const std::vector<std::string> frames = listener.Frames(1);
  ASSERT_EQ(frames.size(), 1u);
  const std::string& frame = frames[0];
  // Eight digits take 16 bytes and the terminator 2, so a frame with no more than 18 bytes has no
  // message; the check also keeps the indexing below inside the string.
  ASSERT_GT(frame.size(), 18u);
  std::string digits;
  // Takes the low byte of each of the eight digit units. The number they form has to equal the
  // length of the frame received.
  for (std::size_t i = 0; i < 16; i += 2) digits.push_back(frame[i]);
  EXPECT_EQ(std::stoul(digits), frame.size());
  EXPECT_EQ(frame.substr(frame.size() - 2), std::string(2, '\0'));
  std::u16string message;
  // The condition i + 2 < size leaves out the terminator: in a frame of 26 bytes i takes 16, 18,
  // 20 and 22, and stops at 24. The low byte is made unsigned first, since a negative char would
  // otherwise set the high bits of the unit.
  for (std::size_t i = 16; i + 2 < frame.size(); i += 2)
    message.push_back(static_cast<char16_t>(static_cast<unsigned char>(frame[i]) | (frame[i + 1] << 8)));
  EXPECT_NE(message.find(u"<details><ZLVGUID>agent-1</ZLVGUID><PowerEvent>Hibernate</PowerEvent><HostName>WorkPC-07"
                         u"</HostName><IP>192.168.1.20</IP><LoginUser>alice</LoginUser><TimeStamp>2026-03-02 08:00:00"
                         u"</TimeStamp></details>"),
            std::u16string::npos);
  EXPECT_TRUE(PendingReports().entries.empty());
}

TEST_F(EventReports, console_bodies_carry_the_event_information_the_event_takes) {
  Receiver console;
  UseConsole(console.Host16());
  Settings().ActiveSchemeName.Replace(platform::WideField<256>(u"Office & Home"));
  // Only the SystemUp case uses this: it reports the time of the boot instead of the current time,
  // and 6, 5, 4 must be padded to 06:05:04.
  TheCoreState().BootTime.Replace(BootTimeRecord{2026, 3, 2, 6, 5, 4});
  struct Case {
    std::u16string event;
    std::string text;
    std::string info;  // "-": no EventInfo
    std::string timeStamp;
  };
  // Whether a text is passed on depends on the event and on the text. StandBy sends its long text
  // but not "ab", and Shutdown drops even a long one. PowerSchemeChanged sends the active scheme's
  // name, whose "&" must survive the form encoding. IpChanged sends the field with an empty value,
  // which is why "-" and "" are kept apart here.
  const std::vector<Case> cases = {
      {u"StandBy", "StandBy Not Support by System", "StandBy Not Support by System", "2026-03-02 08:00:00"},
      {u"StandBy", "ab", "-", "2026-03-02 08:00:00"},
      {u"Hibernate", "InsufficientSpace for Hibernation", "InsufficientSpace for Hibernation", "2026-03-02 08:00:00"},
      {u"Shutdown", "a longer text", "-", "2026-03-02 08:00:00"},
      {u"PowerSchemeChanged", "", "Office & Home", "2026-03-02 08:00:00"},
      {u"IpChanged", "", "", "2026-03-02 08:00:00"},
      {u"SystemUp", "", "-", "2026-03-02 06:05:04"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SendEventToMonitoring(c.event, ProxySettings{}, c.text);
    const auto posts = console.Posts();
    // One receiver serves the whole table and its posts add up, so after case i there must be i +
    // 1 of them and the last one belongs to this case.
    ASSERT_EQ(posts.size(), i + 1);
    const auto& post = posts.back();
    EXPECT_EQ(post.path, "/Zelvane_Enterprise_Console/lib/utils/Event_Notifier.php");
    EXPECT_EQ(post.Header("Content-Type"), "application/x-www-form-urlencoded");
    std::vector<std::string> keys = {"ZLVGUID", "PowerEvent", "HostName", "IP", "LoginUser", "TimeStamp"};
    // When the field is sent, it comes after the six fixed ones; FormKeys is compared with its
    // order.
    if (c.info != "-") keys.push_back("EventInfo");
    EXPECT_EQ(FormKeys(post.body), keys) << post.body;
    auto values = FormValues(post.body);
    EXPECT_EQ(values["ZLVGUID"], "agent-1");
    EXPECT_EQ(values["PowerEvent"], platform::Utf16ToUtf8(c.event));
    EXPECT_EQ(values["HostName"], "WorkPC-07");
    EXPECT_EQ(values["IP"], "192.168.1.20");
    EXPECT_EQ(values["LoginUser"], "alice");
    EXPECT_EQ(values["TimeStamp"], c.timeStamp);
    if (c.info != "-") {
      EXPECT_EQ(values["EventInfo"], c.info);
    }
  }
  EXPECT_TRUE(log.Has("LastEvent : Shutdown, TimeStamp : 2026-03-02 08:00:00, Username : alice", kLogInfo));
}

TEST_F(EventReports, a_loopback_host_address_is_replaced_for_the_report) {
  struct Case {
    std::string hostIp, adapterIp, lastLocal;
    AddressRule rule;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5", "192.168.1.20", "172.16.0.1", AddressRule::kEventReport, "10.0.0.5"},
      {"127.0.0.1", "192.168.1.20", "172.16.0.1", AddressRule::kEventReport, "192.168.1.20"},
      {"0.0.0.0", "192.168.1.20", "172.16.0.1", AddressRule::kEventReport, "192.168.1.20"},
      {"127.0.0.1", "0.0.0.0", "172.16.0.1", AddressRule::kEventReport, "172.16.0.1"},
      {"127.0.0.1", "192.168.1.20", "172.16.0.1", AddressRule::kPull, "192.168.1.20"},
      {"0.0.0.0", "192.168.1.20", "172.16.0.1", AddressRule::kPull, "0.0.0.0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReportAddress(c.hostIp, c.adapterIp, c.lastLocal, c.rule), c.expected) << c.hostIp << c.adapterIp;
}

TEST_F(EventReports, values_are_percent_encoded_so_a_name_cannot_add_fields) {
  Receiver console;
  UseConsole(console.Host16());
  system.consoleUser = "eve&PowerEvent=Fake";
  SendEventToMonitoring(u"Login", ProxySettings{}, "");
  const auto posts = console.Posts();
  ASSERT_EQ(posts.size(), 1u);
  // Sent as it is, the "&" in the user name would add a second PowerEvent to this list. The
  // decoded name below must still be the full text.
  EXPECT_EQ(FormKeys(posts[0].body),
            (std::vector<std::string>{"ZLVGUID", "PowerEvent", "HostName", "IP", "LoginUser", "TimeStamp"}));
  EXPECT_EQ(FormValues(posts[0].body)["LoginUser"], "eve&PowerEvent=Fake");
  EXPECT_EQ(FormValues(posts[0].body)["PowerEvent"], "Login");
}

TEST_F(EventReports, twelve_failed_reports_keep_the_latest_and_go_out_in_order_when_the_console_answers) {
  const testing_support::ClosedLoopbackPort closed(SOCK_STREAM);
  UseConsole(platform::Utf8ToUtf16("127.0.0.1:" + std::to_string(closed.port())));
  for (int i = 1; i <= 12; ++i) {
    // The loop counter becomes the seconds of the time stamp, so each report can be recognised
    // later by its stamp.
    clock.SetLocalTime({2026, 3, 1, 2, 8, 0, static_cast<std::uint16_t>(i), 0});
    SendEventToMonitoring(u"Login", ProxySettings{}, "");
    // The queue grows to nine and stays there: from the tenth failure on, each new report pushes
    // out the oldest.
    EXPECT_EQ(PendingReports().entries.size(), static_cast<std::size_t>(std::min(i, 9))) << i;
  }
  Receiver console;
  // Only the console's address changes, not the channel, so the kept reports stay and go to the
  // new address.
  UseConsole(console.Host16());
  clock.SetLocalTime({2026, 3, 1, 2, 8, 0, 13, 0});
  SendEventToMonitoring(u"Logoff", ProxySettings{}, "");
  const auto posts = console.Posts();
  // The nine kept from earlier calls (the oldest three dropped), then the new one.
  ASSERT_EQ(posts.size(), 10u);
  for (std::size_t i = 0; i < posts.size(); ++i) {
    auto values = FormValues(posts[i].body);
    // Reports 1 to 3 were pushed out, so post 0 carries second 04, post 8 second 12, and post 9,
    // the new Logoff, second 13.
    EXPECT_EQ(values["TimeStamp"], platform::FormatC("2026-03-02 08:00:%02zu", i + 4)) << i;
    EXPECT_EQ(values["PowerEvent"], i == 9 ? "Logoff" : "Login") << i;
  }
  EXPECT_TRUE(PendingReports().entries.empty());
  // Nothing is sent twice.
  SendEventToMonitoring(u"Login", ProxySettings{}, "");
  EXPECT_EQ(console.Posts().size(), 11u);
}

TEST_F(EventReports, a_change_of_channel_drops_the_reports_kept_for_the_other) {
  const testing_support::ClosedLoopbackPort closed(SOCK_STREAM);
  UseConsole(platform::Utf8ToUtf16("127.0.0.1:" + std::to_string(closed.port())));
  SendEventToMonitoring(u"Login", ProxySettings{}, "");
  SendEventToMonitoring(u"Logoff", ProxySettings{}, "");
  ASSERT_EQ(PendingReports().entries.size(), 2u);
  FrameListener listener;
  UseMonitor(listener.port());
  SendEventToMonitoring(u"StandBy", ProxySettings{}, "");
  // Only the StandBy report arrives: the two kept for the console are dropped, not turned into
  // frames.
  EXPECT_EQ(listener.Frames(1).size(), 1u);
  EXPECT_TRUE(PendingReports().entries.empty());
}

TEST_F(EventReports, nothing_is_done_when_neither_server_is_configured) {
  // Both channels are switched on, but the console has no host and the monitor's address is
  // 0.0.0.0. The switch alone does not make a server configured, and the report is not kept for
  // later either.
  zlv::LiveHostsettings().Update([](Hostsettings& h) {
    h.ConsoleHost = u"";
    h.ConsoleHostEnable = u"Yes";
    h.MonitoringIP = u"0.0.0.0";
    h.MonitoringTCPPort = u"4000";
    h.MonitoringIPEnable = u"Yes";
  });
  SendEventToMonitoring(u"Login", ProxySettings{}, "");
  EXPECT_TRUE(PendingReports().entries.empty());
  // Not even the identity was looked up again.
  EXPECT_TRUE(CurrentHost().HostName.empty());
}

TEST_F(EventReports, the_console_wins_when_both_servers_are_enabled) {
  Receiver console;
  FrameListener listener;
  UseConsole(console.Host16());
  // Changes the monitor's fields only, so the console set up just before stays enabled beside it.
  zlv::LiveHostsettings().Update([&](Hostsettings& h) {
    h.MonitoringIP = u"127.0.0.1";
    h.MonitoringTCPPort = platform::Utf8ToUtf16(std::to_string(listener.port()));
    h.MonitoringIPEnable = u"Yes";
  });
  SendEventToMonitoring(u"Login", ProxySettings{}, "");
  EXPECT_EQ(console.Posts().size(), 1u);
}

}  // namespace

namespace {

TEST_F(EventReports, proxy_credentials_go_to_the_proxy_and_never_to_the_console) {
  Receiver proxy;
  // This name need not resolve: the post goes to the proxy's address, and the console appears only
  // in the URL and the Host header.
  UseConsole(u"console.example:8080");
  ProxySettings settings;
  // Lower case on purpose: the switch is read without regard to case, as "YES" below is the other
  // spelling.
  settings.UseProxy = u"yes";
  settings.ProxyServer = u"127.0.0.1";
  settings.ProxyPort = platform::Utf8ToUtf16(std::to_string(proxy.port()));
  settings.UserName = u"alice";
  settings.Password = u"p@ss word";

  const platform::HttpRequest request =
      FormPostRequest(ConsoleUrl(u"console.example:8080", kEventPage), settings, kShortReceiveTimeout);
  EXPECT_EQ(request.proxy, "127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(request.proxyUser, "alice");
  EXPECT_EQ(request.proxyPassword, "p@ss word");
  // The list is compared as a whole, so a header that carried the user name or password would show
  // here.
  EXPECT_EQ(request.headers, std::vector<std::string>{"content-type: application/x-www-form-urlencoded"});

  SendEventToMonitoring(u"Login", settings, "");
  const auto posts = proxy.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Authorization"), "");
  EXPECT_EQ(posts[0].Header("Host"), "console.example:8080");
  EXPECT_EQ(FormValues(posts[0].body)["PowerEvent"], "Login");

  // Without "YES", or with a server of one character, no proxy is used.
  for (const auto& [use, server] :
       std::vector<std::pair<std::u16string, std::u16string>>{{u"NO", u"127.0.0.1"}, {u"YES", u"x"}}) {
    // The port, user and password stay set from above, which shows that they do not bring a proxy
    // into use by themselves.
    settings.UseProxy = use;
    settings.ProxyServer = server;
    EXPECT_TRUE(FormPostRequest("http://a/", settings, kShortReceiveTimeout).proxy.empty());
  }
}

}  // namespace
