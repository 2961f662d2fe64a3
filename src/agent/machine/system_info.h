// The system-information records of the system-details reply (operating
// system, processor and memory, power capabilities, network adapters, disks,
// printers), the routines that fill them from the platform, the hibernation
// room check and the boot time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/gathering_stamp.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/sysinfo.h"
#include "platform/text.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// Slots of the adapter, disk and printer tables.
inline constexpr std::size_t kAdapterSlots = 10;
inline constexpr std::size_t kDiskSlots = 10;
inline constexpr std::size_t kPrinterSlots = 10;
inline constexpr std::uint64_t kBytesPerMiB = 1'048'576;

// The registry key and value of the processor's name, under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kProcessorKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
inline constexpr std::string_view kProcessorNameValue = "ProcessorNameString";

// ---------------------------------------------------------------------------
// Records (declared order is the reply's)

struct OSInfo {
  platform::WideField<1000> LoginUsers;
  platform::WideField<256> Computer_DNS_Name;
  platform::WideField<256> Computer_NETBIOS_Name;
  platform::WideField<50> ServicePack;
  platform::WideField<256> OS;
  platform::WideField<30> UpSince;
  platform::WideField<16> Installed_Environment;  // "VirtualMachine" or "NativeMachine"
  std::uint32_t BuildNo = 0;
  std::uint32_t MajorVersion = 0;
  platform::WideField<25> IPAddress;
};

struct CPUInfo {
  platform::WideField<256> Processor_Name;
  platform::WideField<256> System_Manufacturer;
  platform::WideField<256> System_Model;
  platform::WideField<256> System_SerialNo;
  platform::WideField<20> Processor_CurrentSpeed;  // MHz, decimal text
  platform::WideField<5> No_of_Cores;
  platform::WideField<5> No_of_Logicalprocessors;
  std::uint32_t VolumeSerial = 0;
  std::uint32_t No_of_Processors = 0;
  std::uint32_t Memory_Used = 0;            // percent
  std::uint64_t Total_RAM = 0;              // MiB
  std::uint64_t Available_FreeMemory = 0;   // MiB
};

// Each text holds "YES" or "NO".
struct PowerCapabilities {
  platform::WideField<5> PowerButtonPresent;
  platform::WideField<5> SleepPresent;
  platform::WideField<5> HibernationPresent;
  platform::WideField<5> Fullwake;
  platform::WideField<5> ProcessorThrottle;
  std::uint8_t Processor_MinThrottle = 0;  // percent
  std::uint8_t Processor_MaxThrottle = 0;  // percent
  platform::WideField<5> DiskSpinDown;
  platform::WideField<5> SystemBatteriesPresent;
};

// Slot 0 is the adapter that holds the host address; the others follow from 1.
struct NetworkInfo {
  std::array<platform::NarrowField<256>, kAdapterSlots> Adapter_Name;
  std::array<platform::NarrowField<256>, kAdapterSlots> Adapter_Description;
  std::array<platform::WideField<5>, kAdapterSlots> DHCP;
  // The first six bytes of the hardware address, one per integer; the seventh stays 0.
  std::array<std::array<std::int32_t, 7>, kAdapterSlots> MAC_Address{};
  std::array<platform::WideField<5>, kAdapterSlots> WINS;
  std::array<platform::NarrowField<25>, kAdapterSlots> IP_Address;
  std::array<platform::NarrowField<25>, kAdapterSlots> Subnet_Mask;
  std::array<platform::NarrowField<25>, kAdapterSlots> Gateway;
  std::int32_t AdapterCount = 0;  // slots in use, slot 0 counted
};

// Logical drives first, then physical disks (slot 0: physical drive 0).
// Sizes are decimal byte counts as text.
struct DiskInfo {
  std::array<platform::WideField<20>, kDiskSlots> Drive_Name;
  std::array<platform::WideField<20>, kDiskSlots> Total_Size;  // logical
  std::array<platform::WideField<20>, kDiskSlots> Free_Size;   // logical
  std::array<platform::WideField<256>, kDiskSlots> Model;
  std::array<platform::WideField<256>, kDiskSlots> SerialNumber;
  std::array<platform::WideField<20>, kDiskSlots> Physical_Total_Size;
  std::array<platform::WideField<20>, kDiskSlots> Physical_Free_Size;  // nothing fills it
  std::int32_t LogicalDiskCount = 0;
  std::int32_t PhysicalDiskCount = 0;  // slot 0 counted
};

struct PrinterNameTable {
  std::array<platform::WideField<256>, kPrinterSlots> PrinterNames;
  std::int32_t PrinterCount = 0;
};

// The boot time: year, month, day, hour, minute, second.
using BootTimeFields = std::array<std::uint16_t, 6>;

// The global records of the system-details reply; the request server thread
// alone fills and reads them.
struct SystemDetailsRecords {
  OSInfo os;
  CPUInfo cpu;
  DiskInfo disks;
  PrinterNameTable printers;
  // When they were last gathered whole (none before the first gathering).
  GatheringStamp gathered;
};
SystemDetailsRecords& TheSystemDetails();

// ---------------------------------------------------------------------------
// Routines (failures go to the agent log; none returns a result)

// Fills the parts of the four records that the platform gives directly.
void getsysteminfo(OSInfo& os, PowerCapabilities& capabilities, CPUInfo& cpu, NetworkInfo& network);
// Machine kind, computer names (empty after a failure), service pack, build
// and major version.
void OS(OSInfo& os, const platform::OsVersionInfo& version);
// Each flag exactly 1 gives "YES", anything else "NO"; throttles copied.
void getpwrcapbilties(const platform::SystemPowerCapabilities& source, PowerCapabilities& capabilities);
// Processor count, memory (MiB, rounded down) and the volume serial of C:.
void getcpuinfo(CPUInfo& cpu);
// The adapter list into the slots around the host address (looked up again).
void getnetworkinfo(const std::vector<platform::AdapterInfo>& adapters, NetworkInfo& network);
// 1 when drive C: has at least as many free MiB as the machine has memory;
// 0 otherwise, and 0 when either side could not be read.
void Checksufficentspace(int& flag);
void BytesToMiB(std::uint64_t bytes, double& result);
// Fills `bootTime` with now minus the uptime (the larger of the tick count
// and `uptimeMs`) and sets `bootedToday` to 1 when that is today's date;
// `bootedToday` is never set to 0.
void FindingUptime(BootTimeFields& bootTime, const std::uint64_t& uptimeMs, int& bootedToday);

// ---------------------------------------------------------------------------
// Pure parts

// The virtual-machine test: both bytes of the LDT selector set and the top
// bytes of the IDT and GDT bases above 0xD0.
bool IsVirtualMachine(const platform::DescriptorTables& tables);
// The adapters into the slots: the one whose first address is `hostIp` to
// slot 0 (a later one replaces it), the others from slot 1 in list order,
// until slot 10 would be needed.
void FillNetworkInfo(const std::vector<platform::AdapterInfo>& adapters, std::string_view hostIp,
                     NetworkInfo& network);
// `now` minus `elapsedMs` (whole seconds), field by field.
BootTimeFields BootTimeBefore(const platform::LocalTime& now, std::uint64_t elapsedMs);

}  // namespace zlv
