// Facts about the machine the suite asks the platform for: memory, space on
// drive C:, the network adapters, the host's names and address, the identify
// data of the first disk, the descriptor-table values of the virtual-machine
// test and the user at the console. Each call returns 0 or the error code the
// caller logs (an errno value, or the platform's own code where noted).
//
// The Linux readers (CreateLinuxSystemInfo) read /proc, /sys, /etc and /run
// under roots that tests point at fixture folders; the routines of the suite
// take any SystemInfo, so a test hands in a fake.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------
// Constants

// The error codes the adapter list reports, as the platform call does.
inline constexpr int kErrorBufferOverflow = 111;  // more adapters than the buffer holds
inline constexpr int kErrorNoData = 232;          // no adapter at all
// A host name that does not resolve.
inline constexpr int kErrorHostNotFound = 11001;

// The suite's adapter buffer of 10,368 bytes holds 16 adapter records.
inline constexpr std::size_t kMaxAdapters = 16;

// ---------------------------------------------------------------------------
// Records

// Where the Linux readers look; tests point them at fixture folders.
struct HostRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path etc = "/etc";
  std::filesystem::path run = "/run";
  std::filesystem::path dev = "/dev";
};

struct MemoryStatus {
  std::uint32_t memoryLoad = 0;  // percent of physical memory in use
  std::uint64_t totalPhys = 0;   // bytes
  std::uint64_t availPhys = 0;   // bytes
};

struct DiskSpace {
  std::uint64_t freeBytesToCaller = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t totalFreeBytes = 0;
};

// One network adapter, as the adapter list gives it.
struct AdapterInfo {
  std::string AdapterName;   // the interface name ("eth0")
  std::string Description;   // contains "Wireless" for a wireless adapter
  std::array<std::uint8_t, 8> Address{};
  std::uint32_t AddressLength = 0;
  std::uint32_t Index = 0;   // interface index
  bool DhcpEnabled = false;
  bool HaveWins = false;
  std::string IpAddress = "0.0.0.0";  // first IPv4 address; "0.0.0.0" for none
  std::string IpMask = "0.0.0.0";
  std::string Gateway = "0.0.0.0";    // first gateway; "0.0.0.0" for none
};

// The three values the virtual-machine test looks at: the local descriptor
// table selector and the bases of the interrupt and global descriptor tables.
struct DescriptorTables {
  std::uint16_t ldtSelector = 0;
  std::uint32_t idtBase = 0;
  std::uint32_t gdtBase = 0;
};

// The identify data of an ATA disk: 256 words.
using IdentifyWords = std::array<std::uint16_t, 256>;
// Where the identify data holds the serial number (20 characters) and the
// model (40 characters): two characters a word, the first in the high byte.
inline constexpr std::size_t kIdentifySerialWord = 10;
inline constexpr std::size_t kIdentifySerialWords = 10;
inline constexpr std::size_t kIdentifyModelWord = 27;
inline constexpr std::size_t kIdentifyModelWords = 20;

// A disk's serial number and model as the system describes it.
struct DiskIdentity {
  std::string serial;  // empty when the disk reports none
  std::string model;
};

struct DiskIdentifyResult {
  enum class Failure { kNone, kOpen, kCommand };
  Failure failure = Failure::kNone;
  int error = 0;
  IdentifyWords words{};
};

// ---------------------------------------------------------------------------
// The readers

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  virtual int Memory(MemoryStatus& status) = 0;
  // The drive's space; `windowsRoot` is a drive root such as "C:\".
  virtual int DiskFreeSpace(std::string_view windowsRoot, DiskSpace& space) = 0;
  // The drive's volume serial number; fails when the drive does not exist.
  virtual int VolumeSerial(std::string_view windowsRoot, std::uint32_t& serial) = 0;
  // Logical processors.
  virtual std::uint32_t ProcessorCount() = 0;
  // Every network adapter but the loopback, in interface order (no limit:
  // AdaptersInfo applies the platform call's).
  virtual int NetworkAdapters(std::vector<AdapterInfo>& adapters) = 0;
  virtual int HostName(std::string& name) = 0;
  // The first IPv4 address of `name` as dotted text. The machine's own name
  // gives its adapters' first address, or "127.0.0.1" when none has one.
  virtual int ResolveHost(std::string_view name, std::string& address) = 0;
  // The fully qualified DNS name, and the NetBIOS name (the host name's
  // first label, upper case, at most 15 characters).
  virtual int DnsName(std::string& name) = 0;
  virtual int NetbiosName(std::string& name) = 0;
  // Disk 0's identify data. The Linux reader builds it from the system's
  // description of the disk (ReadDiskIdentity) and never opens the device:
  // kOpen (ENOENT) when the machine has no disk, kCommand when its
  // description cannot be read. A disk without a serial number is no failure.
  virtual DiskIdentifyResult Disk0Identify() = 0;
  virtual DescriptorTables ReadDescriptorTables() = 0;
  // The user at the console; empty when nobody is logged on there. The Linux
  // reader gives ConsoleSessionUser's name (session.h) under its run root.
  virtual int ConsoleUserName(std::string& name) = 0;
};

// The Linux readers under `roots`. Descriptor-table values come from
// <machine>/descriptor-tables.txt when it exists (three hexadecimal numbers:
// selector, IDT base, GDT base), else from the hypervisor flag of cpuinfo;
// the instructions themselves are never executed.
std::unique_ptr<SystemInfo> CreateLinuxSystemInfo(const HostRoots& roots = {});

// The adapter list as the platform call gives it: kErrorNoData when there is
// none, kErrorBufferOverflow when more than kMaxAdapters (then `adapters` is
// empty), else the first error of the reader.
int AdaptersInfo(SystemInfo& system, std::vector<AdapterInfo>& adapters);

// ---------------------------------------------------------------------------
// Parsers of the Linux files (pure, for the readers and their tests)

// /proc/meminfo: MemTotal and MemAvailable (MemFree + Buffers + Cached on old
// kernels); false when MemTotal is missing.
bool ParseMeminfo(std::string_view text, MemoryStatus& status);
// /proc/net/route: the gateway of the first default route of `interfaceName`,
// dotted; empty when it has none.
std::string DefaultGateway(std::string_view routeText, std::string_view interfaceName);
// /proc/cpuinfo: whether the processor reports running under a hypervisor.
bool CpuinfoHasHypervisor(std::string_view cpuinfo);
// The values the descriptor-table test sees on a virtual or a native machine.
DescriptorTables DescriptorTablesFor(bool virtualMachine);
// The machine's physical disks: the /sys/block entries backed by a device,
// but CD and floppy drives, in the order that numbers them from 0.
std::vector<std::string> PhysicalDisks(const HostRoots& roots);
// The serial number and model of `disk` (a /sys/block name): the serial from
// device/serial, else the disk's own serial, else the udev database's
// ID_SERIAL_SHORT (/run/udev/data/b<major>:<minor>); the model from
// device/model, else ID_MODEL_ENC, else ID_MODEL. Padding blanks on the right
// are cut. 0, or the errno when the disk's device folder cannot be read.
int ReadDiskIdentity(const HostRoots& roots, const std::string& disk, DiskIdentity& identity);
// Identify data holding `serial` and `model` (cut to 20 and 40 characters)
// where a disk's own identify data holds them; every other word is 0.
IdentifyWords IdentifyDataFor(std::string_view serial, std::string_view model);

}  // namespace platform
