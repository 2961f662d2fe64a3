/*
 * Reads operating system, processor, memory, power and network facts from the platform into the
 * caller's records, and works out the boot time and whether drive C has room for a hibernation
 * file. getsysteminfo fetches the version and the adapter list once and hands them on to OS,
 * getpwrcapbilties, getcpuinfo and getnetworkinfo. A failed read of a name, the memory or the
 * volume serial is logged and replaced by empty text or zero, so the remaining facts are still
 * filled. FillNetworkInfo, BootTimeBefore and IsVirtualMachine work on their arguments alone.
 */
#include "agent/machine/system_info.h"

#include <algorithm>

#include "agent/base/agent_events.h"
#include "agent/base/machine_power.h"
#include "common/log.h"
#include "common/machine_sources.h"

namespace zlv {
namespace {

using Trace = TraceScope::Style;

constexpr std::string_view kDriveC = "C:\\";
// The top byte of a descriptor-table base above this marks a relocated
// (hypervisor) table.
constexpr std::uint32_t kRelocatedTableByte = 0xD0;

std::u16string_view YesNo(bool yes) { return yes ? u"YES" : u"NO"; }

// The host address as the adapter slots compare it; empty when it cannot be
// found (nothing is logged here).
std::string HostAddressAgain() {
  // ResolveHost needs the name, so the calls run in this order. With an empty result no adapter
  // that has an address can match in FillNetworkInfo, and such adapters go to slots 1 and up.
  std::string name, address;
  if (SystemFacts().HostName(name) != 0) return {};
  if (SystemFacts().ResolveHost(name, address) != 0) return {};
  return address;
}

}  // namespace

SystemDetailsRecords& TheSystemDetails() {
  // Built on the first call and kept until the process ends, so callers share one set of records
  // and may hold the reference.
  static SystemDetailsRecords records;
  return records;
}

void getsysteminfo(OSInfo& os, PowerCapabilities& capabilities, CPUInfo& cpu, NetworkInfo& network) {
  TraceScope trace("getsysteminfo", Trace::kExecutionStart);
  Guarded("#28\tCode:%s", [&] {
    // The version comes from the emulated machine.
    const platform::OsIdentity identity = platform::ReadOsIdentity();
    std::vector<platform::AdapterInfo> adapters;
    if (const int error = platform::AdaptersInfo(SystemFacts(), adapters); error != 0) {
      LogError("ErrorNo:81\tCode:%d", error);
      // Drops whatever a failed call left behind. getnetworkinfo still runs on the empty list: it
      // writes no slot and sets AdapterCount to 1.
      adapters.clear();
    }
    OS(os, identity.version);
    // The capabilities through ZLVPowercapbilities (which also switches
    // hibernation on and reports its failures).
    getpwrcapbilties(ClearedPowerCapabilities(), capabilities);
    getcpuinfo(cpu);
    getnetworkinfo(adapters, network);
  });
}

void OS(OSInfo& os, const platform::OsVersionInfo& version) {
  TraceScope trace("OS", Trace::kExecutionStart);
  Guarded("#33\tCode:%s", [&] {
    os.Installed_Environment =
        IsVirtualMachine(SystemFacts().ReadDescriptorTables()) ? u"VirtualMachine" : u"NativeMachine";
    std::string dns, netbios;
    // Each lookup clears only its own name on failure, so one missing name does not cost the
    // other.
    if (const int error = SystemFacts().DnsName(dns); error != 0) {
      LogError("ErrorNo:79\tCode:%d", error);
      dns.clear();
    }
    if (const int error = SystemFacts().NetbiosName(netbios); error != 0) {
      LogError("ErrorNo:80\tCode:%d", error);
      netbios.clear();
    }
    os.Computer_DNS_Name = platform::Utf8ToUtf16(dns);
    os.Computer_NETBIOS_Name = platform::Utf8ToUtf16(netbios);
    os.ServicePack = platform::Utf8ToUtf16(version.csdVersion);
    os.BuildNo = version.buildNumber;
    os.MajorVersion = version.majorVersion;
  });
}

void getpwrcapbilties(const platform::SystemPowerCapabilities& source, PowerCapabilities& capabilities) {
  TraceScope trace("getpwrcapbilties", Trace::kExecutionStart);
  Guarded("#32\tCode:%s", [&] {
    capabilities.PowerButtonPresent = YesNo(source.PowerButtonPresent == 1);
    // Standby is worked out by CanStandBy; the other answers here each test a single flag.
    capabilities.SleepPresent = YesNo(CanStandBy(source));
    capabilities.HibernationPresent = YesNo(source.HiberFilePresent == 1);
    capabilities.Fullwake = YesNo(source.FullWake == 1);
    capabilities.ProcessorThrottle = YesNo(source.ProcessorThrottle == 1);
    capabilities.Processor_MinThrottle = source.ProcessorMinThrottle;
    capabilities.Processor_MaxThrottle = source.ProcessorMaxThrottle;
    capabilities.DiskSpinDown = YesNo(source.DiskSpinDown == 1);
    capabilities.SystemBatteriesPresent = YesNo(source.SystemBatteriesPresent == 1);
  });
}

void getcpuinfo(CPUInfo& cpu) {
  TraceScope trace("getcpuinfo", Trace::kExecutionStart);
  Guarded("#30\tCode:%s", [&] {
    platform::SystemInfo& system = SystemFacts();
    // The platform reads all come before the first write to cpu, so an exception in one of them
    // leaves the record as it was.
    const std::uint32_t processors = system.ProcessorCount();
    std::uint32_t serial = 0;
    if (const int error = system.VolumeSerial(kDriveC, serial); error != 0) {
      LogError("ErrorNo:85\tCode:%d", error);
      serial = 0;
    }
    platform::MemoryStatus memory;
    if (const int error = system.Memory(memory); error != 0) {
      LogError("ErrorNo:86\tCode:%d", error);
      memory = {};
    }
    cpu.No_of_Processors = processors;
    cpu.Memory_Used = memory.memoryLoad;
    // Integer division drops the fraction: 8,589,934,592 bytes give 8192, and one byte less gives
    // 8191.
    cpu.Total_RAM = memory.totalPhys / kBytesPerMiB;
    cpu.Available_FreeMemory = memory.availPhys / kBytesPerMiB;
    cpu.VolumeSerial = serial;
  });
}

void getnetworkinfo(const std::vector<platform::AdapterInfo>& adapters, NetworkInfo& network) {
  TraceScope trace("getnetworkinfo");
  Guarded("#31\tCode:%s", [&] { FillNetworkInfo(adapters, HostAddressAgain(), network); });
}

void FillNetworkInfo(const std::vector<platform::AdapterInfo>& adapters, std::string_view hostIp,
                     NetworkInfo& network) {
  // Slot 0 is reserved for the host's adapter, so the others start at 1. The walk ends once
  // nextFree reaches 10, which keeps the index inside the tables. Slots not written keep what the
  // record held on entry.
  std::size_t nextFree = 1;
  for (const platform::AdapterInfo& adapter : adapters) {
    if (nextFree >= kAdapterSlots) break;
    // nextFree moves only for an adapter that is not the host's. With adapters A, B and C, where B
    // holds the host address, A goes to slot 1, B to slot 0, C to slot 2, and AdapterCount ends at
    // 3.
    const std::size_t slot = platform::EqualsNoCase(adapter.IpAddress, hostIp) ? 0 : nextFree++;
    network.DHCP[slot] = YesNo(adapter.DhcpEnabled);
    network.WINS[slot] = YesNo(adapter.HaveWins);
    network.Adapter_Name[slot] = adapter.AdapterName;
    network.Adapter_Description[slot] = adapter.Description;
    network.IP_Address[slot] = adapter.IpAddress;
    network.Subnet_Mask[slot] = adapter.IpMask;
    network.Gateway[slot] = adapter.Gateway;
    auto& mac = network.MAC_Address[slot];
    mac.fill(0);
    // A hardware address shorter than six bytes is padded with zeros, and one that is longer is
    // cut. With AddressLength 4, entries 4 and 5 are 0.
    for (std::size_t i = 0; i < 6; ++i) mac[i] = i < adapter.AddressLength ? adapter.Address[i] : 0;
  }
  // Slot 0 is counted even when no adapter went there: two adapters without a host match give 3.
  // AdaptersChosen relies on this and passes over an empty slot 0.
  network.AdapterCount = static_cast<std::int32_t>(nextFree);
}

void BytesToMiB(std::uint64_t bytes, double& result) {
  // Both sides become double before the division, so the fraction stays: 1,572,864 bytes give 1.5.
  result = static_cast<double>(bytes) / static_cast<double>(kBytesPerMiB);
}

void Checksufficentspace(int& flag) {
  TraceScope trace("Checksufficentspace", Trace::kExecutionStart);
  Guarded("#29\tCode:%s", [&] {
    platform::SystemInfo& system = SystemFacts();
    platform::MemoryStatus memory;
    // The disk is read even after the memory read fails, so that each failure gets its own log
    // line before the result is decided.
    const int memoryError = system.Memory(memory);
    if (memoryError != 0) LogError("ErrorNo:83\tCode:%d", memoryError);
    platform::DiskSpace disk;
    const int diskError = system.DiskFreeSpace(kDriveC, disk);
    if (diskError != 0) LogError("ErrorNo:84\tCode:%d", diskError);
    // Without both figures there is no telling whether a hibernation file
    // fits: no room is assumed.
    if (memoryError != 0 || diskError != 0) {
      flag = 0;
      return;
    }
    double freeMiB = 0;
    BytesToMiB(disk.totalFreeBytes, freeMiB);
    double memoryMiB = 0;
    BytesToMiB(memory.totalPhys, memoryMiB);
    // Equal sizes count as enough. With 8192 MiB of memory, 8192 MiB free gives 1 and 8191.5 MiB
    // free gives 0.
    flag = memoryMiB <= freeMiB ? 1 : 0;
  });
}

BootTimeFields BootTimeBefore(const platform::LocalTime& now, std::uint64_t elapsedMs) {
  platform::LocalTime whole = now;
  // Both sides are cut to whole seconds, and the subtraction is done on file time so that it
  // borrows across days, months and years. At 00:00:10.700 with 15,900 ms elapsed, 15 seconds come
  // off 00:00:10, which gives 23:59:55 of the day before.
  whole.milliseconds = 0;
  const std::int64_t seconds = static_cast<std::int64_t>(elapsedMs / 1000);
  const platform::LocalTime boot =
      platform::FromFileTime(platform::ToFileTime(whole) - seconds * platform::kFileTimePerSecond);
  return {boot.year, boot.month, boot.day, boot.hour, boot.minute, boot.second};
}

void FindingUptime(BootTimeFields& bootTime, const std::uint64_t& uptimeMs, int& bootedToday) {
  TraceScope trace("FindingUptime", Trace::kExecutionStart);
  platform::Clock& clock = AgentClock();
  // The 32-bit tick count wraps after 49.7 days; the caller's own counter
  // carries a longer uptime.
  const std::uint64_t elapsed = std::max<std::uint64_t>(clock.TickCount(), uptimeMs);
  // The time is read once and used both for the subtraction and for the date comparison, so
  // midnight cannot fall between the two.
  const platform::LocalTime now = clock.Now();
  bootTime = BootTimeBefore(now, elapsed);
  if (bootTime[0] == now.year && bootTime[1] == now.month && bootTime[2] == now.day) bootedToday = 1;
}

bool IsVirtualMachine(const platform::DescriptorTables& tables) {
  // The selector 0x4058 passes because 0x40 and 0x58 are both nonzero; 0x0028 fails on its high
  // byte. Both table bases must pass as well, and the comparison is strict: a top byte of 0xD1
  // counts, 0xD0 does not.
  const bool selectorBytesSet = (tables.ldtSelector & 0x00FF) != 0 && (tables.ldtSelector & 0xFF00) != 0;
  return selectorBytesSet && (tables.idtBase >> 24) > kRelocatedTableByte &&
         (tables.gdtBase >> 24) > kRelocatedTableByte;
}

}  // namespace zlv
