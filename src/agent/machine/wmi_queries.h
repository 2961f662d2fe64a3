// The agent's management queries: the inventory of the system-details reply,
// the identity fields of MachineDetails, the local printers the power guards
// look at, the chosen adapter's index and the processor clock.
#pragma once

#include <array>
#include <cstdint>

#include "agent/machine/machine_details.h"
#include "agent/machine/system_info.h"
#include "common/wmi_query.h"
#include "platform/text.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Query texts

inline constexpr std::u16string_view kProcessorQuery = u"Select * from Win32_Processor";
inline constexpr std::u16string_view kOperatingSystemQuery = u"Select * from Win32_OperatingSystem";
inline constexpr std::u16string_view kComputerSystemQuery = u"Select * from Win32_ComputerSystem";
inline constexpr std::u16string_view kBiosQuery = u"Select * from Win32_bios";
inline constexpr std::u16string_view kPrinterQuery = u"Select * from Win32_Printer";
inline constexpr std::u16string_view kLogicalDiskQuery = u"Select * from Win32_LogicalDisk";
inline constexpr std::u16string_view kDiskDriveQuery = u"Select * from Win32_DiskDrive";
inline constexpr std::u16string_view kAdapterByMacQuery =
    u"Select * From Win32_NetworkAdapterConfiguration Where MACAddress = '%s'";

// ---------------------------------------------------------------------------
// Records

// The local printers and whether each is switched off; the caller clears it.
struct LocalPrinterTable {
  std::array<std::int32_t, kPrinterSlots> WorkOffline{};  // -1 switched off, 0 online
  std::int32_t PrinterCount = 0;
  std::array<platform::WideField<256>, kPrinterSlots> PrinterNames;
};

// ---------------------------------------------------------------------------
// Routines (failures go to the agent log; none returns a result)

// The inventory into records the caller cleared: processor, OS caption,
// computer system, BIOS serial, printers, logical and physical disks.
void wmiobiects(CPUInfo& cpu, OSInfo& os, PrinterNameTable& printers, DiskInfo& disks);
// BiosSerial, ProcessorId, Manufacturer, Model, Domain and OsCaption.
void GettingSerialnoDetails(MachineDetails& details);
// The local printers (not networked, not named "Microsoft", on a COM, LPT or
// USB port) with their offline state, at most 10.
void ZLVPrinter(LocalPrinterTable& printers);
// AdapterIndex of the adapter whose MAC is MacColon; unchanged on any failure.
void GettingWLANSettings(MachineDetails& details);
// The processor's current and maximum clock in MHz; each is set only when
// its property was read.
void GettingClockSpeed(int& maximumMhz, int& currentMhz);

}  // namespace zlv
