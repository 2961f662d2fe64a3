// The system information the report gathers on this machine when the agent
// does not give it: processor and memory, the operating system and the power
// capabilities (groups 0, 1 and 3 of the table).
#pragma once

#include <cstdint>

#include "diagnostic/diag_info_table.h"
#include "platform/machine.h"
#include "platform/sysinfo.h"
#include "platform/wmi.h"

namespace zlv::diagnostic {

// Group 3 from the power capabilities: "YES"/"NO" flags, and on systems
// before Windows Vista (platform::kVistaMajor) the throttle limits ("%d%%")
// as rows 1 and 2.
void FillPowerCapabilities(const platform::SystemPowerCapabilities& capabilities, std::uint32_t majorVersion,
                           DiagInfoTable& table);

// The virtual-machine test over the descriptor-table values: both bytes of
// the LDT selector non-zero, and the top bytes of the IDT and GDT bases both
// above 0xD0.
bool IsVirtualMachine(const platform::DescriptorTables& tables);
// Group 1, row 3: "VirtualMachine" or "NativeMachine".
void DetectMachineEnvironment(const platform::DescriptorTables& tables, DiagInfoTable& table);

// Group 0, rows 1 and 3 to 5: processors, memory load and sizes. A memory
// reader that fails leaves its rows empty.
void FillMemoryInformation(platform::SystemInfo& system, DiagInfoTable& table);

// Group 0 rows 0, 2, 6, 7 and group 1 row 0 from the first object of the
// processor, operating system and computer system queries. The first step
// that fails leaves the values after it empty.
void QueryWmiSystemInformation(platform::WmiProvider& provider, DiagInfoTable& table);

// Every local row with its label: the four routines above, and the service
// pack and build number of `version`.
void FillLocalSystemInformation(const platform::OsIdentity& identity, platform::SystemInfo& system,
                                platform::WmiProvider& provider, DiagInfoTable& table);

}  // namespace zlv::diagnostic
