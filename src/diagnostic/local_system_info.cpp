/*
 * Gathers processor, memory, operating system and power facts on this machine and stores them as
 * name and value texts in fixed rows of the table. FillLocalSystemInformation drives the work: it
 * writes the labels of groups 0 and 1 first and then lets the other routines add values, while the
 * power routine writes its own labels because its row positions depend on the Windows version. The
 * row numbers used here must agree with the label arrays and with the print formats in
 * WriteSystemInformation. A source that fails leaves its remaining values untouched, and the other
 * sources still run.
 */
#include "diagnostic/local_system_info.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace zlv::diagnostic {
namespace {

// The top byte of a relocated descriptor table's base under a hypervisor.
constexpr std::uint32_t kRelocatedTableByte = 0xD0;
// Division by this truncates: 8,589,934,591 bytes, one short of 8 GiB, show as 8191 MB.
constexpr std::uint64_t kBytesPerMiB = 1'048'576;

void Set(DiagInfoTable& table, std::size_t group, std::size_t row, std::u16string_view name,
         std::u16string_view value) {
  table.groups[group][row].name = name;
  table.groups[group][row].value = value;
}

void SetValue(DiagInfoTable& table, std::size_t group, std::size_t row, std::u16string_view value) {
  table.groups[group][row].value = value;
}

std::u16string_view YesNo(std::uint8_t flag) { return flag != 0 ? u"YES" : u"NO"; }

// The first object of `wql`; none when a step fails.
std::optional<platform::WmiObject> FirstObject(platform::WmiServices& services, std::u16string_view wql) {
  std::unique_ptr<platform::WmiEnumerator> results;
  if (services.ExecQuery(wql, results) != platform::kWmiOk || !results) return std::nullopt;
  std::optional<platform::WmiObject> object;
  // A query that succeeds without a match also ends here, with `object` still empty.
  if (results->Next(object) != platform::kWmiOk || !object) return std::nullopt;
  return object;
}

}  // namespace

void FillPowerCapabilities(const platform::SystemPowerCapabilities& p, std::uint32_t majorVersion,
                           DiagInfoTable& table) {
  constexpr std::size_t g = kPowerGroup;
  // The index advances with each row written, so the two throttle rows push the later ones down:
  // PowerButtonPresent is row 1 from Vista on and row 3 before it, and the last row is 6 or 8.
  std::size_t row = 0;
  Set(table, g, row++, u"ProcessorThrottle", YesNo(p.ProcessorThrottle));
  if (majorVersion < platform::kVistaMajor) {
    Set(table, g, row++, u"Processor_MinThrottle", platform::FormatC16("%d%%", p.ProcessorMinThrottle));
    Set(table, g, row++, u"Processor_MaxThrottle", platform::FormatC16("%d%%", p.ProcessorMaxThrottle));
  }
  Set(table, g, row++, u"PowerButtonPresent", YesNo(p.PowerButtonPresent));
  Set(table, g, row++, u"SleepButtonPresent", YesNo(p.SleepButtonPresent));
  Set(table, g, row++, u"HibernationPresent", YesNo(p.HiberFilePresent));
  Set(table, g, row++, u"Fullwake", YesNo(p.FullWake));
  Set(table, g, row++, u"DiskSpinDown", YesNo(p.DiskSpinDown));
  Set(table, g, row, u"SystemBatteriesPresent", YesNo(p.SystemBatteriesPresent));
}

bool IsVirtualMachine(const platform::DescriptorTables& tables) {
  // A selector of 0x4058 passes this test; 0x0058 does not, as its high byte is zero.
  const bool selectorBytesSet = (tables.ldtSelector & 0x00FF) != 0 && (tables.ldtSelector & 0xFF00) != 0;
  // The comparison is strict: a base of 0xD1000000 counts as relocated, 0xD0FFFFFF does not. Both
  // tables must pass, so one high base alone still gives a native machine.
  return selectorBytesSet && (tables.idtBase >> 24) > kRelocatedTableByte &&
         (tables.gdtBase >> 24) > kRelocatedTableByte;
}

void DetectMachineEnvironment(const platform::DescriptorTables& tables, DiagInfoTable& table) {
  SetValue(table, kOsGroup, 3, IsVirtualMachine(tables) ? u"VirtualMachine" : u"NativeMachine");
}

void FillMemoryInformation(platform::SystemInfo& system, DiagInfoTable& table) {
  // Stored before the memory query, so the processor count survives when that query fails.
  SetValue(table, kCpuGroup, 1, platform::FormatC16("%u", system.ProcessorCount()));
  platform::MemoryStatus memory;
  if (system.Memory(memory) != 0) return;
  SetValue(table, kCpuGroup, 3, platform::FormatC16("%u%%", memory.memoryLoad));
  SetValue(table, kCpuGroup, 4,
           platform::FormatC16("%llu MB", static_cast<unsigned long long>(memory.totalPhys / kBytesPerMiB)));
  SetValue(table, kCpuGroup, 5,
           platform::FormatC16("%llu MB", static_cast<unsigned long long>(memory.availPhys / kBytesPerMiB)));
}

void QueryWmiSystemInformation(platform::WmiProvider& provider, DiagInfoTable& table) {
  std::unique_ptr<platform::WmiLocator> locator;
  if (platform::CreateWmiLocator(provider, locator) != platform::kWmiOk || !locator) return;
  std::unique_ptr<platform::WmiServices> services;
  if (locator->ConnectServer(platform::kWmiNamespace, services) != platform::kWmiOk || !services) return;

  struct Property {
    std::u16string_view name;
    std::size_t group;
    std::size_t row;
  };
  // The backing arrays of the property lists live as long as `queries` because its elements are
  // initialised in place; a Query built in a function and returned would refer to dead storage.
  struct Query {
    std::u16string_view wql;
    std::initializer_list<Property> properties;
  };
  const Query queries[] = {
      {u"Select * from Win32_Processor", {{u"Name", kCpuGroup, 0}, {u"CurrentClockSpeed", kCpuGroup, 2}}},
      {u"Select * from Win32_OperatingSystem", {{u"Caption", kOsGroup, 0}}},
      {u"Select * from Win32_ComputerSystem", {{u"Manufacturer", kCpuGroup, 6}, {u"Model", kCpuGroup, 7}}},
  };
  // The order decides what a failure costs: when the operating system query yields no object, the
  // processor name and speed are already stored, but manufacturer and model are not asked for.
  for (const Query& query : queries) {
    const auto object = FirstObject(*services, query.wql);
    if (!object) return;
    for (const Property& property : query.properties) {
      platform::WmiValue value;
      if (object->Get(property.name, value) != platform::kWmiOk) return;
      // A Null property (a model the machine does not name) is empty text.
      SetValue(table, property.group, property.row, platform::WmiValueText(value).value_or(std::u16string()));
    }
  }
}

void FillLocalSystemInformation(const platform::OsIdentity& identity, platform::SystemInfo& system,
                                platform::WmiProvider& provider, DiagInfoTable& table) {
  static constexpr std::u16string_view kCpuLabels[] = {
      u"Processor_Name", u"No_of_Processors",     u"Processor_CurrentSpeed", u"Memory_Used",
      u"Total_RAM",      u"Available_FreeMemory", u"SystemManufacturer",     u"SystemModel"};
  static constexpr std::u16string_view kOsLabels[] = {u"OS", u"ServicePack", u"BuildNo", u"Installed_Environment"};
  for (std::size_t row = 0; row < std::size(kCpuLabels); ++row) table.groups[kCpuGroup][row].name = kCpuLabels[row];
  for (std::size_t row = 0; row < std::size(kOsLabels); ++row) table.groups[kOsGroup][row].name = kOsLabels[row];

  FillPowerCapabilities(identity.power, identity.version.majorVersion, table);
  DetectMachineEnvironment(system.ReadDescriptorTables(), table);
  FillMemoryInformation(system, table);
  SetValue(table, kOsGroup, 1, platform::Utf8ToUtf16(identity.version.csdVersion));
  SetValue(table, kOsGroup, 2, platform::FormatC16("%u", identity.version.buildNumber));
  // An early return in this call costs only WMI values, since the others are already stored.
  QueryWmiSystemInformation(provider, table);
}

}  // namespace zlv::diagnostic
