/*
 * Checks how power supply entries become a status record, first from entries built in memory, then
 * from files under a folder that stands in for sysfs. Reading yields a list of supplies, or
 * nothing when the class folder cannot be read; a conversion turns that list into line state,
 * battery flag, percent and seconds left. The root that GetSystemPowerStatus reads is shared by
 * the whole process, so the tests that move it put the old one back. The last tests drive a watch
 * that blocks until a supply changes or a stop descriptor is signalled.
 */
#include "platform/power_status.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// Attributes stay text, as sysfs files hold them, so the numbers in the cases below are strings
// too.
PowerSupplyEntry Supply(std::string name, std::map<std::string, std::string> attributes) {
  return {std::move(name), std::move(attributes)};
}

const PowerSupplyEntry kMainsOnline = Supply("AC", {{"type", "Mains"}, {"online", "1"}});
const PowerSupplyEntry kMainsOffline = Supply("AC", {{"type", "Mains"}, {"online", "0"}});

TEST(PowerStatus, status_from_the_supplies) {
  struct Case {
    const char* name;
    std::vector<PowerSupplyEntry> supplies;
    std::uint8_t ac, flag, percent;
    std::uint32_t life;
  };
  // Percent is the content over the full content, rounded: 900000 / 4000000 is 22.5 and gives 23.
  // Seconds left are content over rate times 3600: 22500000 / 16119400 gives 5025, and 900000 /
  // 1800000 gives 1800. Two batteries are summed before dividing, (30 + 0) / (30 + 10) = 75, where
  // the mean of their percentages would be 50. A discharging battery with no adapter listed means
  // mains offline; a battery without a status leaves the line unknown. A battery of scope Device
  // or a slot with present 0 is not a system battery.
  const Case cases[] = {
      {.name = "desktop without supplies",
       .supplies = {},
       .ac = kAcOnline, .flag = kNoSystemBattery, .percent = kPercentUnknown, .life = kLifeTimeUnknown},
      {.name = "desktop with a mouse battery",
       .supplies = {kMainsOnline, Supply("hid", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "40"}})},
       .ac = kAcOnline, .flag = kNoSystemBattery, .percent = kPercentUnknown, .life = kLifeTimeUnknown},
      {.name = "laptop on battery at 45 percent, 5025 s left",
       .supplies = {kMainsOffline, Supply("BAT0", {{"type", "Battery"}, {"status", "Discharging"},
                                                   {"energy_now", "22500000"}, {"energy_full", "50000000"},
                                                   {"power_now", "16119400"}})},
       .ac = kAcOffline, .flag = 0, .percent = 45, .life = 5025},
      {.name = "charging at 80 percent on mains",
       .supplies = {kMainsOnline, Supply("BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "80"}})},
       .ac = kAcOnline, .flag = kBatteryHigh | kBatteryCharging, .percent = 80, .life = kLifeTimeUnknown},
      {.name = "low, from charge counters, no adapter listed",
       .supplies = {Supply("BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"charge_now", "900000"},
                                    {"charge_full", "4000000"}, {"current_now", "1800000"}})},
       .ac = kAcOffline, .flag = kBatteryLow, .percent = 23, .life = 1800},
      {.name = "critical without a rate",
       .supplies = {kMainsOffline, Supply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "3"}})},
       .ac = kAcOffline, .flag = kBatteryCritical, .percent = 3, .life = kLifeTimeUnknown},
      {.name = "two batteries averaged by energy",
       .supplies = {kMainsOnline,
                    Supply("BAT0", {{"type", "Battery"}, {"status", "Full"}, {"energy_now", "30"}, {"energy_full", "30"}}),
                    Supply("BAT1", {{"type", "Battery"}, {"status", "Full"}, {"energy_now", "0"}, {"energy_full", "10"}})},
       .ac = kAcOnline, .flag = kBatteryHigh, .percent = 75, .life = kLifeTimeUnknown},
      {.name = "battery that says nothing",
       .supplies = {Supply("BAT0", {{"type", "Battery"}})},
       .ac = kAcUnknown, .flag = kBatteryUnknown, .percent = kPercentUnknown, .life = kLifeTimeUnknown},
      {.name = "battery slot without a battery",
       .supplies = {kMainsOnline, Supply("BAT0", {{"type", "Battery"}, {"present", "0"}, {"capacity", "0"}})},
       .ac = kAcOnline, .flag = kNoSystemBattery, .percent = kPercentUnknown, .life = kLifeTimeUnknown},
  };
  for (const Case& c : cases) {
    // The four checks below are shared by the whole table, so a failure needs the name of its
    // case.
    SCOPED_TRACE(c.name);
    const SystemPowerStatus s = PowerStatusFromSupplies(c.supplies);
    EXPECT_EQ(s.ACLineStatus, c.ac);
    EXPECT_EQ(s.BatteryFlag, c.flag);
    EXPECT_EQ(s.BatteryLifePercent, c.percent);
    EXPECT_EQ(s.BatteryLifeTime, c.life);
  }
}

TEST(PowerStatus, reads_the_power_supply_class_under_its_root) {
  TempDir sys;
  const auto folder = sys.path() / "class" / "power_supply";
  WriteFileBytes(folder / "AC" / "type", "Mains\n");
  WriteFileBytes(folder / "AC" / "online", "0\n");
  WriteFileBytes(folder / "BAT0" / "type", "Battery\n");
  WriteFileBytes(folder / "BAT0" / "status", "Discharging\n");
  WriteFileBytes(folder / "BAT0" / "capacity", "45\n");
  WriteFileBytes(folder / "BAT0" / "energy_now", "22500000\n");
  WriteFileBytes(folder / "BAT0" / "energy_full", "50000000\n");
  WriteFileBytes(folder / "BAT0" / "power_now", "16119400\n");

  const auto supplies = ReadPowerSupplies(sys.path());
  ASSERT_TRUE(supplies);
  ASSERT_EQ(supplies->size(), 2u);
  // Index 1 counts on AC being placed before BAT0, an order that directory iteration by itself
  // does not promise.
  EXPECT_EQ((*supplies)[1].name, "BAT0");
  // The file ends in a newline but the attribute must not, or comparing it with a plain word would
  // fail.
  EXPECT_EQ((*supplies)[1].attributes.at("status"), "Discharging");

  const std::filesystem::path previous = PowerSupplySysRoot();
  SetPowerSupplySysRoot(sys.path());
  const auto status = GetSystemPowerStatus();
  // Put back before the ASSERT below, which leaves the function on failure and would leave later
  // tests reading this temporary folder.
  SetPowerSupplySysRoot(previous);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ACLineStatus, kAcOffline);
  EXPECT_EQ(status->BatteryLifePercent, 45);
  EXPECT_EQ(status->BatteryLifeTime, 5025u);
}

TEST(PowerStatus, an_empty_class_is_a_machine_without_battery_and_a_missing_one_cannot_be_read) {
  TempDir sys;
  std::filesystem::create_directories(sys.path() / "class" / "power_supply");
  const auto empty = ReadPowerSupplies(sys.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(PowerStatusFromSupplies(*empty).BatteryFlag, kNoSystemBattery);

  // An unreadable class gives no list at all, unlike the empty list above, so a caller can tell a
  // machine without a battery from a failed read.
  EXPECT_FALSE(ReadPowerSupplies(sys.path() / "missing"));
  const std::filesystem::path previous = PowerSupplySysRoot();
  SetPowerSupplySysRoot(sys.path() / "missing");
  // EXPECT goes on after a failure, so the root is still restored on the next line.
  EXPECT_FALSE(GetSystemPowerStatus());
  SetPowerSupplySysRoot(previous);
}

// ---------------------------------------------------------------------------
// The watch of the power supplies on a folder built in place of sysfs: a
// change of a supply's file wakes it, the stop descriptor ends it.

TEST(PowerSupplyWatch, a_changed_supply_file_wakes_it_and_the_stop_ends_it) {
  TempDir sys;
  const std::filesystem::path supplies = sys.path() / "class" / "power_supply";
  WriteFileBytes(supplies / "AC" / "type", "Mains\n");
  WriteFileBytes(supplies / "AC" / "online", "1\n");
  PowerSupplyWatch watch(sys.path());
  ASSERT_TRUE(watch.watching());
  // Used for its descriptor: while unset it leaves Wait to the supply changes, and once set it
  // makes Wait return false.
  ManualResetEvent stop(SystemClock());

  // A change made before the wait is not lost.
  WriteFileBytes(supplies / "AC" / "online", "0\n");
  // The change came before this call, so watching has to begin in the constructor and not in Wait.
  EXPECT_TRUE(watch.Wait(stop.PollFd()));
  // A change made while it waits wakes it.
  std::thread plug([&] { WriteFileBytes(supplies / "AC" / "online", "1\n"); });
  EXPECT_TRUE(watch.Wait(stop.PollFd()));
  // Joined before the stop is set, so the write is over; destroying a thread that is still
  // joinable would terminate the program.
  plug.join();

  stop.Set();
  EXPECT_FALSE(watch.Wait(stop.PollFd()));
}

TEST(PowerSupplyWatch, a_new_supply_in_the_folder_wakes_it) {
  TempDir sys;
  const std::filesystem::path supplies = sys.path() / "class" / "power_supply";
  std::filesystem::create_directories(supplies);
  PowerSupplyWatch watch(sys.path());
  ManualResetEvent stop(SystemClock());
  // A bare directory without attribute files: the class folder itself has to be watched, as there
  // was no supply in it when the watch was built.
  std::filesystem::create_directories(supplies / "BAT0");
  EXPECT_TRUE(watch.Wait(stop.PollFd()));
}

}  // namespace
