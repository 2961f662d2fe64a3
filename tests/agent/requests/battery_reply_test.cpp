/*
 * Checks the replies about battery and printers that the agent gives its console. The payload is
 * first tested as a pure function of a power status and the machine's capabilities, then the whole
 * handler runs on a made-up power supply folder and is compared byte for byte with a stored reply.
 * The printer reply is read back through the XML reader, so its escaping is covered too.
 */
#include "agent/requests/battery_reply.h"

#include <gtest/gtest.h>

#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using platform::SystemPowerStatus;
using testing_support::FixturePath;
using testing_support::ReadFileBytes;
using testing_support::ReadReply;
using testing_support::TestMachine;
using testing_support::WriteFileBytes;

// Shared by several rows because this text is also the answer for flag values that have no text of
// their own.
constexpr std::u16string_view kHigh = u"High\u2014the battery capacity is at more than 66 percent";

// Drops the element names, so the table compares only the texts and their order.
std::vector<std::u16string> Texts(const std::vector<ReplyChild>& children) {
  std::vector<std::u16string> texts;
  for (const auto& child : children) texts.push_back(child.text);
  return texts;
}

TEST(BatteryReply, payload_table) {
  platform::SystemPowerCapabilities laptop;
  laptop.SystemS3 = 1;
  laptop.HiberFilePresent = 1;
  laptop.SystemBatteriesPresent = 1;
  // The fields are set to zero one by one so that the three NO answers do not depend on the
  // struct's defaults.
  platform::SystemPowerCapabilities none{};
  none.PowerButtonPresent = 0;
  none.SleepButtonPresent = 0;
  none.SystemS3 = 0;
  none.HiberFilePresent = 0;

  struct Case {
    const char* name;
    std::optional<SystemPowerStatus> status;
    platform::SystemPowerCapabilities capabilities;
    std::vector<std::u16string> texts;
  };
  // A percentage of 255 and a life time of 0xFFFFFFFF both read as NA. Other life times are
  // seconds: 5025 is 1 hour, 23 minutes and 45 seconds, and 100000 gives 27:46:40 because hours do
  // not wrap at a day. The last text follows the flag and not the percentage, so 45 % with flag 0
  // still reads High. A line status of 255 counts as On AC.
  const Case cases[] = {
      {.name = "desktop on mains without battery",
       .status = SystemPowerStatus{.ACLineStatus = 1, .BatteryFlag = 128, .BatteryLifePercent = 255,
                                   .BatteryLifeTime = 0xFFFFFFFF},
       .capabilities = none,
       .texts = {u"On AC", u"NA", u"NA", u"NO", u"NO", u"NO", u"No system battery"}},
      {.name = "laptop on battery",
       .status = SystemPowerStatus{.ACLineStatus = 0, .BatteryFlag = 0, .BatteryLifePercent = 45,
                                   .BatteryLifeTime = 5025},
       .capabilities = laptop,
       .texts = {u"On DC", u"45 %", u"1:23:45", u"YES", u"YES", u"YES", std::u16string(kHigh)}},
      {.name = "hours past a day",
       .status = SystemPowerStatus{.ACLineStatus = 0, .BatteryFlag = 1, .BatteryLifePercent = 99,
                                   .BatteryLifeTime = 100000},
       .capabilities = laptop,
       .texts = {u"On DC", u"99 %", u"27:46:40", u"YES", u"YES", u"YES", std::u16string(kHigh)}},
      {.name = "charging alone",
       .status = SystemPowerStatus{.ACLineStatus = 1, .BatteryFlag = 8, .BatteryLifePercent = 50,
                                   .BatteryLifeTime = 0xFFFFFFFF},
       .capabilities = laptop,
       .texts = {u"On AC", u"50 %", u"NA", u"YES", u"YES", u"YES", u"Charging"}},
      {.name = "high and charging is the high text",
       .status = SystemPowerStatus{.ACLineStatus = 255, .BatteryFlag = 9, .BatteryLifePercent = 70,
                                   .BatteryLifeTime = 0},
       .capabilities = laptop,
       .texts = {u"On AC", u"70 %", u"0:00:00", u"YES", u"YES", u"YES", std::u16string(kHigh)}},
      {.name = "flag unknown",
       .status = SystemPowerStatus{.ACLineStatus = 1, .BatteryFlag = 255, .BatteryLifePercent = 255,
                                   .BatteryLifeTime = 0xFFFFFFFF},
       .capabilities = laptop,
       .texts = {u"On AC", u"NA", u"NA", u"YES", u"YES", u"YES", u"Unable to read the battery information"}},
      {.name = "status that could not be read",
       .status = std::nullopt,
       .capabilities = laptop,
       .texts = {u"NA", u"NA", u"NA", u"YES", u"YES", u"YES", u"Unable to read the battery information"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = BatteryPayload(c.status, c.capabilities);
    EXPECT_EQ(Texts(payload), c.texts);
  }
}

// The low and critical texts need their flag alone: 6 is 2 and 4 together and falls back to the
// high text, as does 0.
TEST(BatteryReply, charge_texts_of_the_single_flags) {
  EXPECT_EQ(ChargeStatusText(2), u"Low\u2014the battery capacity is at less than 33 percent");
  EXPECT_EQ(ChargeStatusText(4), u"Critical\u2014the battery capacity is at less than five percent");
  EXPECT_EQ(ChargeStatusText(6), kHigh);
  EXPECT_EQ(ChargeStatusText(0), kHigh);
}

// The figures repeat the laptop row of the table: 22500000 of 50000000 is 45 percent, and 22500000
// divided by 16119400 is about 1.396 hours, or 5025 seconds.
TEST(BatteryReply, golden_reply_from_the_power_supply_class_and_the_machine) {
  TestMachine machine;
  const auto sys = machine.root() / "sys";
  const auto supplies = sys / "class" / "power_supply";
  WriteFileBytes(supplies / "AC" / "type", "Mains\n");
  WriteFileBytes(supplies / "AC" / "online", "0\n");
  WriteFileBytes(supplies / "BAT0" / "type", "Battery\n");
  WriteFileBytes(supplies / "BAT0" / "status", "Discharging\n");
  WriteFileBytes(supplies / "BAT0" / "energy_now", "22500000\n");
  WriteFileBytes(supplies / "BAT0" / "energy_full", "50000000\n");
  WriteFileBytes(supplies / "BAT0" / "power_now", "16119400\n");
  platform::OsIdentity identity;
  identity.power.SystemBatteriesPresent = 1;
  ASSERT_TRUE(platform::WriteOsIdentity(identity));
  // The folder setting outlives the test, so the old value is kept and put back right after the
  // call. The assertion that can leave the test early stands before the switch.
  const std::filesystem::path previous = platform::PowerSupplySysRoot();
  platform::SetPowerSupplySysRoot(sys);

  const std::u16string reply = HandleGetBatteryInfo(MakeRequest(u"agent-7"), u"");
  platform::SetPowerSupplySysRoot(previous);
  EXPECT_EQ(platform::Utf16ToUtf8(reply), ReadFileBytes(FixturePath("replies/battery.xml")));
  // The dash stays one UTF-16 unit, U+2014.
  EXPECT_NE(reply.find(u"High\u2014the"), std::u16string::npos);
}

// Index 0 of the table becomes Printer_1. The ampersand must survive the trip through XML, since
// ReadReply returns it as plain text.
TEST(BatteryReply, printers_are_numbered_from_one_in_table_order) {
  PrinterNameTable printers;
  printers.PrinterNames[0] = u"Office Laser";
  printers.PrinterNames[1] = u"Label & Tag";
  printers.PrinterNames[2] = u"Photo";
  printers.PrinterCount = 3;
  std::u16string reply;
  ConnectedPrinterInformation(reply, printers, MakeRequest(u"abc"));
  const auto view = ReadReply(reply);
  EXPECT_EQ(view.response, (std::vector<std::string>{"MessageId", "status", "AgentID", "reserve1", "details"}));
  EXPECT_EQ(view.details, (std::vector<std::pair<std::string, std::string>>{
                              {"Printer_1", "Office Laser"}, {"Printer_2", "Label & Tag"}, {"Printer_3", "Photo"}}));

  // Cleared so that nothing of the first reply can be read as part of the second. An empty table
  // still gives Success, with no details.
  reply.clear();
  ConnectedPrinterInformation(reply, PrinterNameTable{}, MakeRequest());
  EXPECT_EQ(ReadReply(reply).status, "Success");
  EXPECT_TRUE(ReadReply(reply).details.empty());
}

}  // namespace
