/*
 * Checks the texts built for savings, discovery and monitor messages, either byte for byte against
 * stored XML files or by parsing the text back and reading single details. Figures() and Event()
 * supply fixed inputs, so the stored files stay comparable from run to run. The discovery tests
 * also route machine lookups through fakes for the length of the call.
 */
#include "agent/requests/savings_replies.h"

#include <gtest/gtest.h>

#include "common/machine_sources.h"
#include "support/fake_sysinfo.h"
#include "support/fake_wmi.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::FixturePath;
using testing_support::ReadFileBytes;
using testing_support::ReadReply;

SavingsTillDate Figures() {
  // Co2 comes to about 8641.92 grams, which is on the kilogram side of Co2Text. The percentage has
  // four decimals, so output with two and with three decimals differs: 12.35 against 12.346.
  SavingsTillDate f;
  f.Saved = 12.3456f;
  f.Co2 = 12.3456f * 700;
  f.Percent = 12.3456f;
  f.Consumed = 87.654f;
  f.Spare = 99.0f;
  f.TillDate = u"2026-03-02";
  return f;
}

TEST(SavingsReplies, co2_is_in_grams_below_a_kilogram_and_in_kg_from_it) {
  struct Case {
    float grams;
    const char16_t* text;
  };
  // Exactly 1000 grams already counts as kilograms, while 999.99 must not be rounded up into them.
  // 1000.01 grams is 1.00001 kg and prints as 1.00.
  const Case cases[] = {
      {.grams = 700.0f, .text = u"700.00 grams"},   {.grams = 2500.0f, .text = u"2.50 kg"},
      {.grams = 999.99f, .text = u"999.99 grams"},  {.grams = 1000.01f, .text = u"1.00 kg"},
      {.grams = 1000.0f, .text = u"1.00 kg"},       {.grams = 0.0f, .text = u"0.00 grams"},
  };
  for (const Case& c : cases) EXPECT_EQ(Co2Text(c.grams), c.text) << c.grams;
}

TEST(SavingsReplies, golden_savings_till_date_reply) {
  std::u16string reply;
  ZelvanePowerSaveInformation(Figures(), reply, MakeRequest());
  EXPECT_EQ(platform::Utf16ToUtf8(reply), ReadFileBytes(FixturePath("replies/savings_till_date.xml")));
}

TEST(SavingsReplies, zero_percent_has_two_decimals_in_savings_and_three_in_discovery) {
  SavingsTillDate zero;
  std::u16string savings;
  ZelvanePowerSaveInformation(zero, savings, MakeRequest());
  const auto s = ReadReply(savings);
  // The count is asserted first because the indexed reads below would run past the end of a
  // shorter list.
  ASSERT_EQ(s.details.size(), 5u);
  EXPECT_EQ(s.details[2].second, "0.00 %");
  EXPECT_EQ(s.details[0].second, "");

  testing_support::FakeSystemInfo system;
  testing_support::FakeWmi wmi;
  SetMachineSources(&system, &wmi);
  std::u16string discovery;
  DiscoveryInformation(discovery, MachineDetails{}, MakeRequest(), zero);
  // The sources point at locals of this test, so they are cleared before the ASSERT below can
  // return early and leave them dangling.
  SetMachineSources(nullptr, nullptr);
  const auto d = ReadReply(discovery);
  ASSERT_EQ(d.details.size(), 9u);
  EXPECT_EQ(d.details[7].second, "0.000 %");
  EXPECT_EQ(d.details[1].second, "");  // a missing vendor is an empty element
}

TEST(SavingsReplies, golden_discovery_reply_reads_host_and_user_at_the_call) {
  testing_support::FakeSystemInfo system;
  testing_support::FakeWmi wmi;
  SetMachineSources(&system, &wmi);
  // Identity state is reset before the call, so the fakes installed above are what gets read, and
  // again afterwards, so later tests do not inherit it.
  ResetMachineIdentityState();
  MachineDetails machine;
  machine.Manufacturer = u"Contoso";
  machine.Model = u"Desk 7";
  machine.BiosSerial = u"SN-1";
  machine.OsCaption = u"Windows 10 Pro";
  std::u16string reply;
  DiscoveryInformation(reply, machine, MakeRequest(u"agent-7"), Figures());
  SetMachineSources(nullptr, nullptr);
  ResetMachineIdentityState();
  EXPECT_EQ(platform::Utf16ToUtf8(reply), ReadFileBytes(FixturePath("replies/discovery.xml")));
}

MonitorEvent Event() {
  MonitorEvent e;
  e.ZLVGUID = u"bc0b609fb3ef0ef9102439a725eeb74dd92143db";
  e.PowerEvent = u"SystemUp";
  e.HostName = u"desk7";
  e.IP = u"192.168.1.20";
  e.LoginUser = u"alice";
  e.TimeStamp = u"2026-03-02 07:59:10";
  return e;
}

TEST(SavingsReplies, golden_monitor_message_has_the_fixed_id_and_no_agent_id) {
  std::u16string message;
  CreateMonitorXml(Event(), message);
  EXPECT_EQ(platform::Utf16ToUtf8(message), ReadFileBytes(FixturePath("replies/monitor_event.xml")));
  EXPECT_EQ(ReadReply(message).response, (std::vector<std::string>{"MessageId", "status", "details"}));
}

TEST(SavingsReplies, a_monitor_message_with_long_names_is_shortened_to_its_slot) {
  MonitorEvent e = Event();
  // Escaped, the two names alone need 255 + 200 * 5 = 1255 units. The id and the time stamp must
  // survive whole, and the shortened text must still parse into six details.
  e.HostName = std::u16string(255, u'h');
  e.LoginUser = std::u16string(200, u'&');  // each one is five units once escaped
  std::u16string message;
  CreateMonitorXml(e, message);
  ASSERT_FALSE(message.empty());
  EXPECT_LT(message.size(), kMonitorMessageUnits);
  const auto view = ReadReply(message);
  ASSERT_EQ(view.details.size(), 6u);
  EXPECT_EQ(view.details[0].second, "bc0b609fb3ef0ef9102439a725eeb74dd92143db");
  EXPECT_EQ(view.details[5].second, "2026-03-02 07:59:10");
  EXPECT_FALSE(view.details[2].second.empty());
}

}  // namespace
