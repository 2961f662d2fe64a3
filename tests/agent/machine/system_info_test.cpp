/*
 * Checks the routines that describe the machine, first as plain conversions and then over a fake
 * system. The conversion tests hand a source record to one function and compare the output record,
 * so they need no fixture. The SystemInfoTest cases put values or error codes into the fixture's
 * system and clock, call a routine, then read both its output and the numbered lines from
 * Errors(). Outputs are passed by reference, so some tests preload a stale value to tell a stored
 * result from an untouched one.
 */
#include "agent/machine/system_info.h"

#include <gtest/gtest.h>

#include "machine_fixture.h"

namespace {

using namespace testing_support;

// ---------------------------------------------------------------------------
// Pure parts

TEST(PowerCapabilitiesRecord, only_a_flag_of_exactly_1_is_yes) {
  platform::SystemPowerCapabilities source{};
  source.PowerButtonPresent = 1;
  source.HiberFilePresent = 2;  // true for the platform, but not 1
  source.FullWake = 0;
  source.ProcessorThrottle = 1;
  source.ProcessorMinThrottle = 5;
  source.ProcessorMaxThrottle = 100;
  source.DiskSpinDown = 1;
  source.SystemBatteriesPresent = 0;
  // SleepPresent is derived from these four fields together, so it can only come out NO while all
  // of them are 0.
  source.SystemS1 = source.SystemS2 = source.SystemS3 = source.SleepButtonPresent = 0;
  zlv::PowerCapabilities caps;
  zlv::getpwrcapbilties(source, caps);
  EXPECT_EQ(caps.PowerButtonPresent, u"YES");
  EXPECT_EQ(caps.SleepPresent, u"NO");
  EXPECT_EQ(caps.HibernationPresent, u"NO");
  EXPECT_EQ(caps.Fullwake, u"NO");
  EXPECT_EQ(caps.ProcessorThrottle, u"YES");
  // The throttle limits are carried over as numbers, while the flags around them become YES or NO.
  EXPECT_EQ(caps.Processor_MinThrottle, 5);
  EXPECT_EQ(caps.Processor_MaxThrottle, 100);
  EXPECT_EQ(caps.DiskSpinDown, u"YES");
  EXPECT_EQ(caps.SystemBatteriesPresent, u"NO");
}

// Each pass sets one flag through a pointer to member and leaves the other three 0. A condition
// that forgot one of the four would fail on exactly that pass.
TEST(PowerCapabilitiesRecord, sleep_is_present_with_any_sleep_state_or_the_button) {
  using Flag = std::uint8_t platform::SystemPowerCapabilities::*;
  for (const Flag flag : {&platform::SystemPowerCapabilities::SystemS1, &platform::SystemPowerCapabilities::SystemS2,
                          &platform::SystemPowerCapabilities::SystemS3,
                          &platform::SystemPowerCapabilities::SleepButtonPresent}) {
    platform::SystemPowerCapabilities source{};
    source.SystemS1 = source.SystemS2 = source.SystemS3 = source.SleepButtonPresent = 0;
    source.*flag = 1;
    zlv::PowerCapabilities caps;
    zlv::getpwrcapbilties(source, caps);
    EXPECT_EQ(caps.SleepPresent, u"YES");
  }
}

TEST(VirtualMachineTest, needs_both_selector_bytes_and_both_tables_relocated) {
  struct Case {
    // Written as selector, IDT base, GDT base.
    platform::DescriptorTables tables;
    bool virtualMachine;
  };
  // Each of the first four false rows breaks one condition while the others hold. The limit is
  // strict: 0xD1000000 has top byte 0xD1 and passes, 0xD0C18000 has 0xD0 and does not.
  const std::vector<Case> cases = {
      {{0x4060, 0xFFC18000u, 0xFFC07C00u}, true},
      {{0x0060, 0xFFC18000u, 0xFFC07C00u}, false},  // high selector byte 0
      {{0x4000, 0xFFC18000u, 0xFFC07C00u}, false},  // low selector byte 0
      {{0x4060, 0xD0C18000u, 0xFFC07C00u}, false},  // IDT top byte not above 0xD0
      {{0x4060, 0xD1C18000u, 0xD0007C00u}, false},  // GDT top byte not above 0xD0
      {{0x4060, 0xD1000000u, 0xD1000000u}, true},
      {platform::DescriptorTablesFor(true), true},
      {platform::DescriptorTablesFor(false), false},
  };
  for (const Case& c : cases) EXPECT_EQ(zlv::IsVirtualMachine(c.tables), c.virtualMachine) << std::hex << c.tables.idtBase;
}

// The adapter whose address equals the host address goes to slot 0 although it is second in the
// list. The others keep their list order from slot 1, so eth0 lands in 1 and eth1 in 2.
TEST(NetworkSlots, host_adapter_in_slot_0_others_from_slot_1) {
  platform::AdapterInfo wifi = Adapter("wlan0", "Wireless", "192.168.1.20", 9);
  wifi.DhcpEnabled = false;
  wifi.HaveWins = true;
  wifi.AddressLength = 4;  // bytes past the address length are 0
  const std::vector<platform::AdapterInfo> adapters = {Adapter("eth0", "Ethernet", "0.0.0.0", 1), wifi,
                                                       Adapter("eth1", "Ethernet 2", "10.0.0.5", 2)};
  zlv::NetworkInfo network;
  zlv::FillNetworkInfo(adapters, "192.168.1.20", network);
  EXPECT_EQ(network.AdapterCount, 3);
  EXPECT_EQ(network.Adapter_Name[0], std::string_view("wlan0"));
  EXPECT_EQ(network.Adapter_Name[1], std::string_view("eth0"));
  EXPECT_EQ(network.Adapter_Name[2], std::string_view("eth1"));
  EXPECT_EQ(network.DHCP[0], u"NO");
  EXPECT_EQ(network.WINS[0], u"YES");
  EXPECT_EQ(network.DHCP[1], u"YES");
  EXPECT_EQ(network.WINS[1], u"NO");
  EXPECT_EQ(network.MAC_Address[0], (std::array<std::int32_t, 7>{0x00, 0x1A, 0x2B, 0x3C, 0, 0, 0}));
  // The last argument of Adapter shows up as the sixth address byte, here 2. Slot 0 was made with
  // 9, but its length of 4 drops that byte and 0x4D.
  EXPECT_EQ(network.MAC_Address[2], (std::array<std::int32_t, 7>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 2, 0}));
  EXPECT_EQ(network.Subnet_Mask[2], std::string_view("255.255.255.0"));
  EXPECT_EQ(network.Gateway[2], std::string_view("192.168.1.1"));
}

// Slot 0 is counted even when nothing fills it, so AdapterCount is 1 plus the adapters that are
// not the host's. An empty list therefore gives 1, and a reader has to look at the name to see
// that the slot is empty.
TEST(NetworkSlots, a_second_host_adapter_replaces_slot_0_and_none_leaves_it_empty) {
  zlv::NetworkInfo network;
  zlv::FillNetworkInfo({Adapter("a", "A", "10.0.0.1", 1), Adapter("b", "B", "10.0.0.1", 2)}, "10.0.0.1", network);
  EXPECT_EQ(network.Adapter_Name[0], std::string_view("b"));
  EXPECT_EQ(network.AdapterCount, 1);

  zlv::NetworkInfo none;
  zlv::FillNetworkInfo({}, "10.0.0.1", none);
  EXPECT_EQ(none.AdapterCount, 1);
  EXPECT_TRUE(none.Adapter_Name[0].empty());
}

// Milliseconds are cut to whole seconds before the subtraction: 31'999 ms count as 31 s, which
// takes 00:00:30 on 1 January to 23:59:59 on 31 December, and 999 ms change nothing. The other
// rows cross the end of February in a common and a leap year.
TEST(BootTime, lies_back_by_the_elapsed_whole_seconds) {
  struct Case {
    platform::LocalTime now;
    std::uint64_t elapsedMs;
    zlv::BootTimeFields boot;
  };
  const std::vector<Case> cases = {
      {MakeTime(2026, 3, 2, 8, 0, 0), 30ull * 86'400'000, {2026, 1, 31, 8, 0, 0}},
      {MakeTime(2026, 1, 1, 0, 0, 30), 31'999, {2025, 12, 31, 23, 59, 59}},
      {MakeTime(2024, 3, 1, 12, 0, 0), 86'400'000, {2024, 2, 29, 12, 0, 0}},
      {MakeTime(2026, 3, 2, 8, 0, 0), 999, {2026, 3, 2, 8, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(zlv::BootTimeBefore(c.now, c.elapsedMs), c.boot);
}

// ---------------------------------------------------------------------------
// Routines over the fake machine

using SystemInfoTest = MachineTest;

TEST_F(SystemInfoTest, getsysteminfo_fills_os_power_cpu_and_network) {
  platform::OsIdentity id;
  id.version.majorVersion = 5;
  id.version.minorVersion = 1;
  id.version.buildNumber = 2600;
  id.version.csdVersion = "Service Pack 3";
  id.power.SystemBatteriesPresent = 1;
  // getsysteminfo gets no identity as an argument and reads the stored one, so the checks on
  // version, service pack and battery mean nothing unless this write succeeds.
  ASSERT_TRUE(platform::WriteOsIdentity(id));
  system.tables = platform::DescriptorTablesFor(true);

  zlv::OSInfo os;
  zlv::PowerCapabilities caps;
  zlv::CPUInfo cpu;
  zlv::NetworkInfo network;
  zlv::getsysteminfo(os, caps, cpu, network);
  EXPECT_EQ(os.Installed_Environment, u"VirtualMachine");
  EXPECT_EQ(os.Computer_DNS_Name, u"desk7.example.org");
  EXPECT_EQ(os.Computer_NETBIOS_Name, u"DESK7");
  EXPECT_EQ(os.ServicePack, u"Service Pack 3");
  EXPECT_EQ(os.BuildNo, 2600u);
  EXPECT_EQ(os.MajorVersion, 5u);
  EXPECT_EQ(caps.SystemBatteriesPresent, u"YES");
  EXPECT_EQ(cpu.No_of_Processors, 4u);
  EXPECT_EQ(cpu.VolumeSerial, 0x1234ABCDu);
  EXPECT_EQ(network.AdapterCount, 1);
  EXPECT_EQ(network.Adapter_Name[0], std::string_view("eth0"));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(SystemInfoTest, failed_adapter_list_logs_81_and_leaves_an_empty_slot_0) {
  struct Case {
    std::size_t adapters;
    const char* line;
  };
  for (const Case& c : {Case{0, "ErrorNo:81\tCode:232"}, Case{17, "ErrorNo:81\tCode:111"}}) {
    // Lines pile up in the log across passes; without this the second pass would also find the
    // first one's line.
    log.Clear();
    system.adapters.assign(c.adapters, Adapter("eth0", "Ethernet", "10.0.0.9"));
    zlv::OSInfo os;
    zlv::PowerCapabilities caps;
    zlv::CPUInfo cpu;
    zlv::NetworkInfo network;
    zlv::getsysteminfo(os, caps, cpu, network);
    EXPECT_EQ(Errors(), std::vector<std::string>{c.line});
    EXPECT_EQ(network.AdapterCount, 1);
    EXPECT_TRUE(network.Adapter_Name[0].empty());
  }
}

// A failed name lookup overwrites the old name with an empty one, and the DNS failure does not
// keep the NetBIOS lookup from running. The caption is not this routine's to fill, so it must
// survive.
TEST_F(SystemInfoTest, os_stores_empty_names_after_their_failures) {
  system.dnsError = 1460;
  system.netbiosError = 1461;
  zlv::OSInfo os;
  os.Computer_DNS_Name = u"stale";
  os.OS = u"caption stays";
  zlv::OS(os, platform::OsVersionInfo{});
  EXPECT_TRUE(os.Computer_DNS_Name.empty());
  EXPECT_TRUE(os.Computer_NETBIOS_Name.empty());
  EXPECT_EQ(os.OS, u"caption stays");
  EXPECT_EQ(os.Installed_Environment, u"NativeMachine");
  EXPECT_EQ(Errors(), (std::vector<std::string>{"ErrorNo:79\tCode:1460", "ErrorNo:80\tCode:1461"}));
}

TEST_F(SystemInfoTest, cpuinfo_memory_is_in_whole_mib_rounded_down) {
  // One byte short of 4097 MiB, which must round down to 4096; the available memory below is one
  // byte short of 1 MiB and gives 0.
  system.memory.totalPhys = 4096ull * zlv::kBytesPerMiB + zlv::kBytesPerMiB - 1;
  system.memory.availPhys = zlv::kBytesPerMiB - 1;
  system.memory.memoryLoad = 99;
  zlv::CPUInfo cpu;
  zlv::getcpuinfo(cpu);
  EXPECT_EQ(cpu.Total_RAM, 4096u);
  EXPECT_EQ(cpu.Available_FreeMemory, 0u);
  EXPECT_EQ(cpu.Memory_Used, 99u);
}

// The two reads fail independently: each writes its own line, and the processor count is still
// filled.
TEST_F(SystemInfoTest, cpuinfo_failures_are_logged_and_leave_zero) {
  system.volumeError = 21;
  system.memoryError = 8;
  zlv::CPUInfo cpu;
  zlv::getcpuinfo(cpu);
  EXPECT_EQ(cpu.VolumeSerial, 0u);
  EXPECT_EQ(cpu.Total_RAM, 0u);
  EXPECT_EQ(cpu.No_of_Processors, 4u);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"ErrorNo:85\tCode:21", "ErrorNo:86\tCode:8"}));
}

TEST_F(SystemInfoTest, room_for_hibernation_when_free_mib_reach_the_memory) {
  struct Case {
    std::uint64_t freeMiB;
    int flag;
  };
  // 4 x 2^30 bytes are 4096 MiB, so 4096 free MiB are just enough and 4095 are one short.
  system.memory.totalPhys = 4ull << 30;  // 4 GiB
  for (const Case& c : {Case{4096, 1}, Case{4095, 0}, Case{100000, 1}}) {
    system.disk.totalFreeBytes = c.freeMiB * zlv::kBytesPerMiB;
    system.disk.freeBytesToCaller = 0;  // a quota does not matter: total free bytes count
    // Neither possible answer, so a flag that was never written would show.
    int flag = -1;
    zlv::Checksufficentspace(flag);
    EXPECT_EQ(flag, c.flag) << c.freeMiB;
  }
}

TEST_F(SystemInfoTest, no_room_is_assumed_when_a_side_cannot_be_read) {
  system.disk.totalFreeBytes = 1ull << 40;
  // Starts at 1 so that the expected 0 proves the routine wrote it; the 1 TiB free above would not
  // be the reason for a refusal.
  int flag = 1;
  system.memoryError = 8;
  zlv::Checksufficentspace(flag);
  EXPECT_EQ(flag, 0);
  system.memoryError = 0;
  system.diskError = 5;
  flag = 1;
  zlv::Checksufficentspace(flag);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"ErrorNo:83\tCode:8", "ErrorNo:84\tCode:5"}));
}

// The result keeps its fraction, unlike the whole MiB of getcpuinfo: 1'572'864 / 1'048'576 = 1.5.
TEST(BytesToMiBTest, divides_by_2_to_the_20) {
  double mib = 0;
  zlv::BytesToMiB(1'572'864, mib);
  EXPECT_DOUBLE_EQ(mib, 1.5);
}

// ---------------------------------------------------------------------------
// FindingUptime on the agent's clock

TEST_F(SystemInfoTest, uptime_of_30_days_puts_the_boot_30_days_back) {
  clock.fake.SetLocalTime(MakeTime(2026, 3, 2, 8, 0, 0));
  clock.fake.SetTickCount(1000);  // the 32-bit counter wrapped; the caller's counter knows better
  // The extra 5 s move the boot from 08:00:00 to 07:59:55. Had the tick count of 1000 ms been
  // used, the boot would fall on today's date and set the flag.
  const std::uint64_t uptime = 30ull * 86'400'000 + 5'000;
  zlv::BootTimeFields boot{};
  int today = 0;
  zlv::FindingUptime(boot, uptime, today);
  EXPECT_EQ(boot, (zlv::BootTimeFields{2026, 1, 31, 7, 59, 55}));
  EXPECT_EQ(today, 0);
}

// 28 days before 14 March 2026 is 14 February, so a comparison of the day number alone would
// wrongly report today. The routine only ever raises the flag; clearing it is left to the caller.
TEST_F(SystemInfoTest, booted_today_compares_the_whole_date) {
  struct Case {
    std::uint64_t tickMs;
    int before;
    int after;
  };
  clock.fake.SetLocalTime(MakeTime(2026, 3, 14, 9, 0, 0));
  const std::vector<Case> cases = {
      {2ull * 3'600'000, 0, 1},    // started at 07:00 today
      {28ull * 86'400'000, 0, 0},  // started on the 14th of last month
      {28ull * 86'400'000, 1, 1},  // never set back to 0
  };
  for (const Case& c : cases) {
    clock.fake.SetTickCount(c.tickMs);
    zlv::BootTimeFields boot{};
    int today = c.before;
    // With 0 as the caller's uptime, the clock's tick count decides.
    zlv::FindingUptime(boot, 0, today);
    EXPECT_EQ(today, c.after) << c.tickMs;
  }
}

}  // namespace
