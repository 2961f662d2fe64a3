// The system information the report gathers itself when the agent does not answer.

#include <gtest/gtest.h>

#include "diagnostic/local_system_info.h"
#include "support/fake_sysinfo.h"
#include "support/fake_wmi.h"

namespace {

using testing_support::FakeSystemInfo;
using testing_support::FakeWmi;
using testing_support::Rec;
namespace diag = zlv::diagnostic;

std::string Value(const diag::DiagInfoTable& table, std::size_t group, std::size_t row) {
  return platform::Utf16ToUtf8(table.Row(group, row).value.view());
}
std::string Name(const diag::DiagInfoTable& table, std::size_t group, std::size_t row) {
  return platform::Utf16ToUtf8(table.Row(group, row).name.view());
}

TEST(VirtualMachine, needs_both_selector_bytes_and_both_high_table_bases) {
  struct Case {
    std::uint16_t selector;
    std::uint32_t idt;
    std::uint32_t gdt;
    bool virtualMachine;
  };
  const Case cases[] = {
      {0x4D58, 0xFF000000, 0xFF100000, true},   {0x0058, 0xFF000000, 0xFF100000, false},
      {0x4D00, 0xFF000000, 0xFF100000, false},  {0x4D58, 0xD0FFFFFF, 0xFF100000, false},
      {0x4D58, 0xFF000000, 0xD0000000, false},  {0x4D58, 0xD1000000, 0xD1000000, true},
      {0x0000, 0x80000000, 0x80000000, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(diag::IsVirtualMachine({c.selector, c.idt, c.gdt}), c.virtualMachine)
        << std::hex << c.selector << " " << c.idt << " " << c.gdt;
  EXPECT_TRUE(diag::IsVirtualMachine(platform::DescriptorTablesFor(true)));
  EXPECT_FALSE(diag::IsVirtualMachine(platform::DescriptorTablesFor(false)));
}

TEST(LocalInformation, fills_the_labelled_rows_from_the_machine) {
  FakeSystemInfo system;
  system.processors = 6;
  system.memory = {42, 4096ull << 20, 1500ull << 20};
  system.tables = platform::DescriptorTablesFor(true);
  FakeWmi wmi;
  wmi.SetClass(u"Win32_Processor", {Rec({{u"Name", testing_support::Text(u"CPU X")},
                                         {u"CurrentClockSpeed", testing_support::Int(3100)}})});
  wmi.SetClass(u"Win32_OperatingSystem", {Rec({{u"Caption", testing_support::Text(u"Windows XP")}})});
  wmi.SetClass(u"Win32_ComputerSystem", {Rec({{u"Manufacturer", testing_support::Text(u"M")},
                                              {u"Model", testing_support::Text(u"Model 1")}})});
  platform::OsIdentity os;
  os.version.csdVersion = "Service Pack 2";
  os.version.buildNumber = 3790;
  diag::DiagInfoTable table;
  diag::FillLocalSystemInformation(os, system, wmi, table);
  const std::vector<std::pair<std::string, std::string>> cpu = {
      {"Processor_Name", "CPU X"},   {"No_of_Processors", "6"},         {"Processor_CurrentSpeed", "3100"},
      {"Memory_Used", "42%"},        {"Total_RAM", "4096 MB"},          {"Available_FreeMemory", "1500 MB"},
      {"SystemManufacturer", "M"},   {"SystemModel", "Model 1"}};
  for (std::size_t row = 0; row < cpu.size(); ++row) {
    EXPECT_EQ(Name(table, diag::kCpuGroup, row), cpu[row].first);
    EXPECT_EQ(Value(table, diag::kCpuGroup, row), cpu[row].second) << cpu[row].first;
  }
  EXPECT_EQ(Value(table, diag::kOsGroup, 0), "Windows XP");
  EXPECT_EQ(Value(table, diag::kOsGroup, 1), "Service Pack 2");
  EXPECT_EQ(Value(table, diag::kOsGroup, 2), "3790");
  EXPECT_EQ(Value(table, diag::kOsGroup, 3), "VirtualMachine");
  EXPECT_FALSE(table.AgentDataUsed);
}

TEST(LocalInformation, a_failed_query_leaves_its_values_and_those_after_it_empty) {
  FakeSystemInfo system;
  FakeWmi wmi;
  wmi.SetClass(u"Win32_Processor", {Rec({{u"Name", testing_support::Text(u"CPU X")},
                                         {u"CurrentClockSpeed", testing_support::Int(3100)}})});
  // Win32_OperatingSystem has no objects; Win32_ComputerSystem answers but comes after it.
  wmi.SetClass(u"Win32_ComputerSystem", {Rec({{u"Manufacturer", testing_support::Text(u"M")}})});
  system.memoryError = 12;
  diag::DiagInfoTable table;
  diag::FillLocalSystemInformation(platform::OsIdentity{}, system, wmi, table);
  EXPECT_EQ(Value(table, diag::kCpuGroup, 0), "CPU X");
  EXPECT_EQ(Value(table, diag::kOsGroup, 0), "");
  EXPECT_EQ(Value(table, diag::kCpuGroup, 6), "");
  EXPECT_EQ(Name(table, diag::kCpuGroup, 6), "SystemManufacturer") << "labels stand without values";
  EXPECT_EQ(Value(table, diag::kCpuGroup, 3), "") << "memory that cannot be read";
  EXPECT_EQ(Value(table, diag::kCpuGroup, 1), "4");
}

TEST(PowerCapabilities, show_the_throttle_limits_only_before_vista) {
  platform::SystemPowerCapabilities p;
  p.ProcessorThrottle = 1;
  p.ProcessorMinThrottle = 12;
  p.ProcessorMaxThrottle = 100;
  p.PowerButtonPresent = 0;
  p.HiberFilePresent = 1;
  p.SystemBatteriesPresent = 1;
  struct Case {
    std::uint32_t major;
    std::vector<std::pair<std::string, std::string>> rows;
  };
  const Case cases[] = {
      {6,
       {{"ProcessorThrottle", "YES"}, {"PowerButtonPresent", "NO"}, {"SleepButtonPresent", "YES"},
        {"HibernationPresent", "YES"}, {"Fullwake", "YES"}, {"DiskSpinDown", "YES"},
        {"SystemBatteriesPresent", "YES"}, {"", ""}}},
      {5,
       {{"ProcessorThrottle", "YES"}, {"Processor_MinThrottle", "12%"}, {"Processor_MaxThrottle", "100%"},
        {"PowerButtonPresent", "NO"}, {"SleepButtonPresent", "YES"}, {"HibernationPresent", "YES"},
        {"Fullwake", "YES"}, {"DiskSpinDown", "YES"}, {"SystemBatteriesPresent", "YES"}, {"", ""}}},
  };
  for (const Case& c : cases) {
    diag::DiagInfoTable table;
    diag::FillPowerCapabilities(p, c.major, table);
    for (std::size_t row = 0; row < c.rows.size(); ++row) {
      EXPECT_EQ(Name(table, diag::kPowerGroup, row), c.rows[row].first) << c.major << " row " << row;
      EXPECT_EQ(Value(table, diag::kPowerGroup, row), c.rows[row].second) << c.major << " row " << row;
    }
  }
}

}  // namespace
