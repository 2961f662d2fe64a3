// The emulated Windows machine: one folder (ZELVANE_MACHINE) shared by every
// program of the suite on this machine. Drive letters map to sub-folders of it
// ("C:\Users" -> <machine>/C/Users). The machine's Windows identity (version,
// product type, bitness, volume serial, power capabilities) stands in
// <machine>/os.xml; what the file does not say takes the defaults below, a
// current 64-bit Windows 10 desktop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

// The machine folder: the one set by SetMachineFolder, else ZELVANE_MACHINE,
// else "./machine". It need not exist yet.
std::filesystem::path MachineFolder();
// Points this process at another machine folder (tests: a temporary one).
void SetMachineFolder(const std::filesystem::path& folder);

// The major version of Windows Vista (6.0): from it on the suite's programs
// take their newer paths (user folders under "C:\Users", the newer power,
// device and firewall interfaces, no processor throttle limits to show).
inline constexpr std::uint32_t kVistaMajor = 6;

// The Windows version record (OSVERSIONINFOEX).
struct OsVersionInfo {
  std::uint32_t majorVersion = 10;
  std::uint32_t minorVersion = 0;
  std::uint32_t buildNumber = 19045;
  std::uint32_t platformId = 2;          // VER_PLATFORM_WIN32_NT
  std::string csdVersion;                // service pack text, "Service Pack 3"; empty for none
  std::uint16_t servicePackMajor = 0;
  std::uint16_t servicePackMinor = 0;
  std::uint16_t suiteMask = 0x0100;      // VER_SUITE_SINGLEUSERTS
  std::uint8_t productType = 1;          // 1 workstation, 2 domain controller, 3 server
};

// The power capabilities record (SYSTEM_POWER_CAPABILITIES); each flag is a
// boolean byte, 1 for true.
struct SystemPowerCapabilities {
  std::uint8_t PowerButtonPresent = 1;
  std::uint8_t SleepButtonPresent = 1;
  std::uint8_t LidPresent = 0;
  std::uint8_t SystemS1 = 0;
  std::uint8_t SystemS2 = 0;
  std::uint8_t SystemS3 = 1;
  std::uint8_t SystemS4 = 1;
  std::uint8_t SystemS5 = 1;
  std::uint8_t HiberFilePresent = 1;
  std::uint8_t FullWake = 1;
  std::uint8_t VideoDimPresent = 0;
  std::uint8_t ApmPresent = 0;
  std::uint8_t UpsPresent = 0;
  std::uint8_t ThermalControl = 1;
  std::uint8_t ProcessorThrottle = 1;
  std::uint8_t ProcessorMinThrottle = 5;
  std::uint8_t ProcessorMaxThrottle = 100;
  std::uint8_t FastSystemS4 = 0;
  std::uint8_t DiskSpinDown = 1;
  std::uint8_t SystemBatteriesPresent = 0;
  std::uint8_t BatteriesAreShortTerm = 0;
};

struct OsIdentity {
  OsVersionInfo version;
  int nativeBits = 64;                        // 32 or 64
  std::uint32_t volumeSerialC = 0x5A3C19E2;   // serial number of volume C:
  SystemPowerCapabilities power;
  // Datagrams to addresses beyond this machine are really sent only when set
  // (<realBroadcasts>1</realBroadcasts>); otherwise they go to the loopback
  // network (MachineDatagramAddress, net.h).
  bool realBroadcasts = false;
};

// Reads <machine>/os.xml. A missing or unreadable file, or a missing element,
// gives the defaults above. Layout (every element optional):
//   <os><major>5</major><minor>1</minor><build>2600</build>
//       <servicePack>Service Pack 3</servicePack><servicePackMajor>3</servicePackMajor>
//       <servicePackMinor>0</servicePackMinor><productType>1</productType>
//       <suiteMask>256</suiteMask><nativeBits>32</nativeBits><volumeSerial>1234ABCD</volumeSerial>
//       <power><SystemS3>0</SystemS3><SystemBatteriesPresent>1</SystemBatteriesPresent>...</power>
//       <realBroadcasts>0</realBroadcasts></os>
// volumeSerial is hexadecimal; the power children are named as the record's fields.
OsIdentity ReadOsIdentity();
// Writes <machine>/os.xml from `identity` (tests and scripts/run), replacing it whole.
bool WriteOsIdentity(const OsIdentity& identity);

}  // namespace platform
