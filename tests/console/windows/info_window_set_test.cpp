// The settings and information windows inside the shell: the menu commands,
// the tables of the initial load, the request-failed handlers, the System
// Information lists from a fixture and from the real agent, the battery parts.

#include "console/windows/info_window_set.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QTextEdit>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTreeWidget>

#include <thread>

#include "agent_link_fixture.h"
#include "console/client/request_builders.h"
#include "shell_fixture.h"
#include "support/test_env.h"

namespace zlv::console {
namespace {

using namespace action_ids;
using testing::DetailsReply;

// Drives the settings and information windows from menu command to window content, mostly with a
// scripted agent and in one case with the real one. Data reaches the windows in two ways: a test
// hands a parsed reply straight to one of the shell's fill hooks, or it triggers an action, a
// refresh or the initial load and the reply comes through the link. Failures are made by having
// the scripted agent forget an answer, after which the tests look at the box captions, the hidden
// window and the state its controls were reset to.
std::u16string Fixture(const std::string& relative) {
  return platform::Utf8ToUtf16(testing_support::ReadFileBytes(testing_support::FixturePath(relative)));
}

// Reads top-level rows only, in display order; an empty list gives an empty vector.
std::vector<std::string> Column(const QTreeWidget* list, int column) {
  std::vector<std::string> texts;
  for (int i = 0; i < list->topLevelItemCount(); ++i) texts.push_back(list->topLevelItem(i)->text(column).toStdString());
  return texts;
}

// Member order matters here: the application must exist before the shell creates widgets, and the
// agent and prompter before the shell and window set that point to them. Destruction runs the
// other way, so the set goes before the shell it was built on.
class InfoWindowSetTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so the scripted answers are not yet there while the
  // shell and the window set are constructed.
  InfoWindowSetTest() { agent_.AnswerEverything(); }
  // A member whose only work is its constructor, placed first so that it runs ahead of the others;
  // a call in the fixture's constructor body would come too late.
  struct AppFirst {
    AppFirst() { testing::App(); }
  } app_;
  testing::ScriptedAgent agent_;
  testing::RecordingPrompter prompter_;
  ConsoleShell shell_{{.link = &agent_, .prompter = &prompter_, .isAdministrator = true}};
  InfoWindowSet set_{shell_, agent_, prompter_, true};
};

TEST(SystemInfoRules, os_pictures_by_name_and_monitor_state) {
  struct Case {
    const char16_t* name;
    int logo;
  };
  // The cases pin down how loose the match is: Ubuntu is found in lower case and without a
  // version, but "Windows 7" without "Microsoft" gives 0, as an unknown name does.
  const Case cases[] = {{u"Microsoft Windows 7 Professional", 1035},
                        {u"Windows 7", 0},
                        {u"Ubuntu 24.04 LTS", 1036},
                        {u"ubuntu", 1036},
                        {u"Debian GNU/Linux 12", 1074},
                        {u"FreeBSD", 0}};
  for (const Case& c : cases) EXPECT_EQ(OsLogoPicture(c.name), c.logo) << platform::Utf16ToUtf8(c.name);
  EXPECT_EQ(MonitorPicture(u"ON"), 1025);
  // Letter case does not matter, and an empty state gives the same picture as Off.
  EXPECT_EQ(MonitorPicture(u"on"), 1025);
  EXPECT_EQ(MonitorPicture(u"Off"), 1026);
  EXPECT_EQ(MonitorPicture(u""), 1026);
}

TEST_F(InfoWindowSetTest, system_information_lists_come_from_the_details_reply) {
  const auto details = ParseSystemDetails(Fixture("console_replies/system_details_two_adapters.xml"));
  ASSERT_TRUE(details);
  // The test never sets this hook itself; building the window set must have installed it.
  ASSERT_TRUE(shell_.fill.systemInfoLists);
  shell_.fill.systemInfoLists(*details);
  SystemInfoWindow& window = set_.systemInfo();
  EXPECT_EQ(Column(window.page(0)->list(), 0),
            (std::vector<std::string>{"Processor_Name", "Cores", "Total_Memory"}));
  EXPECT_EQ(Column(window.page(0)->list(), 1), (std::vector<std::string>{"Test Processor 3.2 GHz", "4", "8192 MB"}));
  EXPECT_EQ(window.page(1)->list()->topLevelItemCount(), 2);
  EXPECT_EQ(window.page(2)->list()->topLevelItem(4)->text(1), QStringLiteral("bench7.example"));
  // Two adapters, each followed by a blank row.
  EXPECT_EQ(Column(window.page(3)->list(), 1),
            (std::vector<std::string>{"eth0", "192.0.2.7", " ", "wlan0", "198.51.100.9", " "}));
  // This page carries two separate lists, and one details reply must fill both.
  EXPECT_EQ(window.page(4)->list()->topLevelItemCount(), 3);
  EXPECT_EQ(window.page(4)->logicalList()->topLevelItemCount(), 8);
  EXPECT_EQ(window.page(4)->logicalList()->topLevelItem(4)->text(1), QStringLiteral("D:"));
  // The pages live in the shell's page windows.
  EXPECT_EQ(window.page(3)->parentWidget(), shell_.windows().Page(WindowId::kSysInfoNetworkTab));
}

TEST_F(InfoWindowSetTest, tabs_show_one_page_and_the_close_returns_to_page_0_and_asks_for_a_background_refresh) {
  SystemInfoWindow& window = set_.systemInfo();
  ConsoleWindow* frame = shell_.windows().Window(WindowId::kSysInfo);
  // A child widget counts as visible only while its window is shown, so the frame must be on
  // screen before the pages are checked.
  frame->show();
  window.tabs()->setCurrentIndex(3);
  for (int i = 0; i < kSysInfoPageCount; ++i)
    EXPECT_EQ(window.page(i)->parentWidget()->isVisible(), i == 3) << i;
  frame->close();
  EXPECT_FALSE(frame->isVisible());
  EXPECT_EQ(window.currentPage(), 0);
  // The close leaves the wanted refresh as a command on the shell.
  EXPECT_EQ(shell_.refreshCommand(), kRefreshSystemDetails);
  EXPECT_TRUE(shell_.connection().mainWindowActive);
}

TEST_F(InfoWindowSetTest, a_failed_system_information_refresh_hides_the_window_and_selects_page_0) {
  SystemInfoWindow& window = set_.systemInfo();
  ConsoleWindow* frame = shell_.windows().Window(WindowId::kSysInfo);
  frame->show();
  // Leaves page 0 first, so that the later check for page 0 proves a reset.
  window.SwitchTab(2);
  // With its answer forgotten, the next details request fails and the window takes the
  // connection-lost path.
  agent_.Forget("GetSystemDetails");
  frame->onCommand(kSysInfoRefreshCommand);
  EXPECT_FALSE(frame->isVisible());
  EXPECT_EQ(window.currentPage(), 0);
  EXPECT_EQ(prompter_.Captions(), (std::vector<std::string>{"Connection Issue"}));
}

TEST_F(InfoWindowSetTest, battery_parts_hidden_without_a_battery_and_shown_with_one) {
  BatteryWindow& window = set_.battery();
  const auto none = ParseBatteryInfo(Fixture("console_replies/battery_on_ac_without_batteries.xml"));
  ASSERT_TRUE(none);
  ASSERT_TRUE(shell_.fill.batteryList);
  shell_.fill.batteryList(*none);
  // The list keeps its three rows without a battery; only the charge parts disappear.
  EXPECT_EQ(window.controls().list->topLevelItemCount(), 3);
  EXPECT_FALSE(window.batteryShown());
  // Asks whether the part would show if the window did. The window is never shown in this test, so
  // plain visibility would be false in both halves.
  EXPECT_FALSE(window.controls().bar->isVisibleTo(&window));
  EXPECT_FALSE(window.controls().charge->isVisibleTo(&window));

  const auto present = ParseBatteryInfo(testing::BatteryReply("High"));
  ASSERT_TRUE(present);
  shell_.fill.batteryList(*present);
  EXPECT_TRUE(window.batteryShown());
  EXPECT_TRUE(window.controls().bar->isVisibleTo(&window));
  EXPECT_EQ(window.controls().charge->text(), QStringLiteral("45 %"));
  // The same reading must arrive as text in the label and as a plain number in the bar.
  EXPECT_EQ(window.controls().bar->value(), 45);
}

TEST_F(InfoWindowSetTest, a_battery_refresh_repaints_the_main_window_when_the_power_mode_changes) {
  int repaints = 0;
  shell_.main.repaint = [&] { ++repaints; };
  BatteryWindow& window = set_.battery();
  // Queued replies are used up in order, one for each Refresh below.
  agent_.Queue("GetBatteryInfo", testing::BatteryReply("High"));
  agent_.Queue("GetBatteryInfo", testing::BatteryReply("High"));
  agent_.Queue("GetBatteryInfo",
               DetailsReply("<PowerMode>On AC</PowerMode><BatteryLife>46 %</BatteryLife><R>1</R><S>YES</S><H>YES</H>"
                            "<P>YES</P><C>High</C>"));
  window.Refresh();
  window.Refresh();
  // Two equal replies give one repaint in total, because the second finds the power mode
  // unchanged. The third reply brings "On AC" and raises the count to 2.
  EXPECT_EQ(repaints, 1);
  window.Refresh();
  EXPECT_EQ(repaints, 2);
  EXPECT_EQ(shell_.tables().battery.rows.at(0).value, u"On AC");
}

TEST_F(InfoWindowSetTest, snooze_and_proxy_commands_open_over_the_disabled_main_window) {
  agent_.Always("GetSnoozeSettings", DetailsReply("<a>yes</a><b>yes</b><c>2</c><d>15</d><e>45</e>"));
  ConsoleWindow* mainWindow = shell_.windows().Main();
  mainWindow->show();
  shell_.actions().Trigger(kSnooze);
  ConsoleWindow* snooze = shell_.windows().Window(WindowId::kSnooze);
  EXPECT_TRUE(snooze->isVisible());
  EXPECT_FALSE(mainWindow->isEnabled());
  EXPECT_EQ(set_.snooze().parentWidget(), snooze->client());
  // The 45 in the scripted reply must select the entry "45 Mins".
  EXPECT_EQ(set_.snooze().controls().duration->currentText(), QStringLiteral("45 Mins"));
  // A click on a disabled button does nothing in Qt, so this also needs OK to be enabled without a
  // prior change.
  set_.snooze().controls().ok->click();
  EXPECT_FALSE(snooze->isVisible());
  EXPECT_TRUE(mainWindow->isEnabled());

  shell_.actions().Trigger(kProxy);
  EXPECT_TRUE(shell_.windows().Window(WindowId::kProxy)->isVisible());
  EXPECT_EQ(set_.proxy().controls().hint->toPlainText().toStdU16String(), kProxyHint);
  // The fields open read-only, so this box cannot be used straight after opening.
  EXPECT_FALSE(set_.proxy().controls().useProxy->isEnabled());
}

TEST_F(InfoWindowSetTest, a_failed_snooze_fetch_leaves_the_window_read_only_without_the_old_values) {
  agent_.Always("GetSnoozeSettings", DetailsReply("<a>yes</a><b>yes</b><c>2</c><d>15</d><e>45</e>"));
  shell_.windows().Main()->show();
  shell_.actions().Trigger(kSnooze);
  // Enters editing first, so that the read-only state checked at the end is a real transition.
  set_.snooze().OnChange();
  agent_.Forget("GetSnoozeSettings");
  shell_.windows().Window(WindowId::kSnooze)->onCommand(kSnoozeRefreshCommand);
  EXPECT_FALSE(shell_.windows().Window(WindowId::kSnooze)->isVisible());
  EXPECT_EQ(prompter_.Captions(), (std::vector<std::string>{"Connection Issue"}));
  const auto& c = set_.snooze().controls();
  EXPECT_FALSE(c.idleAlert->isEnabled());
  // The window is hidden by now, so the buttons are tested relative to their parent: Change is
  // back and Set is gone.
  EXPECT_TRUE(c.change->isVisibleTo(&set_.snooze()));
  EXPECT_FALSE(c.set->isVisibleTo(&set_.snooze()));
}

TEST_F(InfoWindowSetTest, the_initial_load_fills_the_ports_and_the_proxy) {
  agent_.Always("GetCurrenthostsettings",
                DetailsReply("<Localhost>localhost</Localhost><TCPPort>47801</TCPPort><UDPPort>47802</UDPPort>"));
  agent_.Always("GetCurrentProxySettings",
                DetailsReply("<UseProxy>yes</UseProxy><ProxyServer>proxy.example</ProxyServer><ProxyPort>3128</ProxyPort>"
                             "<UseAuthentication>yes</UseAuthentication><UserName>ann</UserName><Password>x</Password>"
                             "<SavePassword>yes</SavePassword>"));
  // No window is opened here; the load alone must fill the controls of both.
  shell_.ConnectAndLoad();
  EXPECT_EQ(set_.ports().controls().tcp->text(), QStringLiteral("47801"));
  EXPECT_EQ(set_.ports().controls().udp->text(), QStringLiteral("47802"));
  EXPECT_EQ(set_.proxy().controls().server->text(), QStringLiteral("proxy.example"));
  // The reply's password is the single character x, yet the box holds 34 characters, so its text
  // is not the password received.
  EXPECT_EQ(set_.proxy().controls().password->text().size(), 34);
}

TEST_F(InfoWindowSetTest, communication_ports_open_without_a_request_and_a_failed_apply_reloads_once_more) {
  shell_.windows().Main()->show();
  shell_.actions().Trigger(kCommunicationPorts);
  EXPECT_TRUE(shell_.windows().Window(WindowId::kCommunicationPorts)->isVisible());
  // Opening sends nothing, which also gives the count below its starting point of 0.
  EXPECT_EQ(agent_.Count("GetCurrenthostsettings"), 0);
  set_.ports().OnChange();
  set_.ports().controls().tcp->setText(QStringLiteral("48000"));
  set_.ports().controls().udp->setText(QStringLiteral("48001"));
  // Removed only now, so that the reload after the failed apply fails as well.
  agent_.Forget("GetCurrenthostsettings");
  set_.ports().OnSet();  // no answer to the apply, nor to the reload
  // Two requests fail but there is one reload and one box. A reload that handled its own failure
  // like the first would ask again and show a second box.
  EXPECT_EQ(agent_.Count("GetCurrenthostsettings"), 1);
  EXPECT_EQ(prompter_.Captions(), (std::vector<std::string>{"Connection Issue"}));
  EXPECT_FALSE(shell_.windows().Window(WindowId::kCommunicationPorts)->isVisible());
}

TEST(InfoWindowSetAdmin, communication_ports_open_for_administrators_only) {
  testing::App();
  testing::ScriptedAgent agent;
  testing::RecordingPrompter prompter;
  ConsoleShell shell({.link = &agent, .prompter = &prompter});
  // The false here is the administrator flag, and the shell's options do not set theirs either.
  // The agent has no scripted answers, but opening this window needs none, so a missing reply
  // cannot be what keeps it closed.
  InfoWindowSet set(shell, agent, prompter, false);
  shell.actions().Trigger(kCommunicationPorts);
  EXPECT_FALSE(shell.windows().Window(WindowId::kCommunicationPorts)->isVisible());
}

// The request count tells whether the window reuses what it has: 1 after the first opening, still
// 1 after leaving with OK, and 2 once settings were applied with Set.
TEST_F(InfoWindowSetTest, system_security_asks_the_agent_only_when_settings_may_have_changed) {
  agent_.Always("GetCurrentDeviceSettings", Fixture("console_replies/devices_10.xml"));
  // An empty details reply is enough for the apply to succeed; without an answer the window would
  // close through the failure path instead.
  agent_.Always("ApplyDeviceSettings", DetailsReply(""));
  shell_.windows().Main()->show();
  ConsoleWindow* window = shell_.windows().Window(WindowId::kSystemSecurity);
  shell_.actions().Trigger(kSystemSecurity);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(agent_.Count("GetCurrentDeviceSettings"), 1);
  set_.security().OnOk();
  EXPECT_FALSE(window->isVisible());
  shell_.actions().Trigger(kSystemSecurity);
  EXPECT_EQ(agent_.Count("GetCurrentDeviceSettings"), 1);
  // The earlier close must not leave the window disabled when it opens again from the settings it
  // already has.
  EXPECT_TRUE(window->isEnabled());
  set_.security().OnEdit();
  set_.security().OnSet();
  EXPECT_FALSE(window->isVisible());
  shell_.actions().Trigger(kSystemSecurity);
  EXPECT_EQ(agent_.Count("GetCurrentDeviceSettings"), 2);
}

// The real agent on a staged install: its system details fill the lists.
TEST(InfoWindowsAgent, system_information_lists_from_the_real_agent) {
  using testing_support::AgentProcess;
  testing::App();
  ASSERT_TRUE(std::filesystem::exists(testing_support::kAgent));
  AgentProcess agent;
  const std::unique_ptr<ExchangeLink> link = testing::StartLinkedAgent(agent);
  ASSERT_TRUE(link) << agent.Log();

  testing::RecordingPrompter prompter;
  ConsoleShell shell({.link = link.get(), .prompter = &prompter, .isAdministrator = true});
  // Must be built before the load, so that its fill hooks are in place when the replies arrive.
  InfoWindowSet set(shell, *link, prompter, true);
  shell.ConnectAndLoad();
  ASSERT_TRUE(shell.connection().connected);
  const SystemDetailsTables& details = shell.tables().systemDetails;
  SystemInfoWindow& window = set.systemInfo();
  // Without this, an empty table and an empty list would agree at 0 rows and the size checks would
  // prove nothing.
  ASSERT_FALSE(details.cpu.empty());
  EXPECT_EQ(window.page(0)->list()->topLevelItemCount(), static_cast<int>(details.cpu.size()));
  EXPECT_EQ(window.page(2)->list()->topLevelItemCount(), static_cast<int>(details.os.size()));
  EXPECT_EQ(window.page(4)->logicalList()->topLevelItemCount(), static_cast<int>(details.logicalDisks.size()));
  // The host name sits in the fifth row of this page, the same row as in the fixture test.
  EXPECT_EQ(window.page(2)->list()->topLevelItem(4)->text(1).toStdU16String(), details.hostName);
  // The window's own refresh asks again and keeps the lists filled.
  EXPECT_TRUE(window.Refresh());
  // Compared with the tables as they stand after the refresh, not with a count saved earlier.
  EXPECT_EQ(window.page(0)->list()->topLevelItemCount(), static_cast<int>(shell.tables().systemDetails.cpu.size()));
  // The ports the agent was staged with.
  EXPECT_EQ(set.ports().controls().tcp->text().toStdString(), std::to_string(agent.port()));
  EXPECT_TRUE(prompter.boxes.empty());
  // The window set is destroyed before the shell, so the workers are stopped while both still
  // exist.
  shell.StopWorkers();
}

}  // namespace
}  // namespace zlv::console
