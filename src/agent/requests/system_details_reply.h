// The system details reply (GetSystemDetails), read by the console's system
// information window and the diagnostic program: each selects a section by
// name and reads its children by position.
//
//   details: CPUInfo, OSInfo, PowerCapabilities, NetworkInfo (one Adapter per
//            adapter), DiskInfo (PhysicalDiskInfo with PhysicalDisk elements,
//            LogicalDiskInfo with LogicalDisk elements)
//
// This reply alone declares "version = '1.0' encoding = 'UTF-8'".
#pragma once

#include <string>
#include <string_view>

#include "agent/machine/system_info.h"
#include "common/reply_envelope.h"
#include "platform/text.h"

namespace zlv {


// The two state texts the request handler prepares.
struct SystemStateTexts {
  platform::WideField<50> MonitorState;  // "On" or "Off"
  platform::WideField<50> SystemState;   // "Active", the idle-since text, or "NA"
};

// A decimal byte count as gibibytes, "%03.02f GB" ("465.76 GB"; an empty or
// unreadable text gives "0.00 GB").
std::u16string GiBText(std::u16string_view bytes);

// The reply. The processor name is read from the registry into `cpu` first
// (empty when it cannot be). `reply` is left as it was when a step of the
// document fails; "#43\tCode:catch" on an exception.
void XmlSYSWriter(const OSInfo& os, const PowerCapabilities& capabilities, CPUInfo& cpu, const NetworkInfo& network,
                  std::u16string& reply, const SystemStateTexts& states, const ConsoleRequest& request,
                  const DiskInfo& disks);

}  // namespace zlv
