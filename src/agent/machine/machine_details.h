// The records of the machine's identity: what the agent knows of the machine
// (filled by machine_identity and the management queries) and of its host.
#pragma once

#include <cstdint>

#include "platform/text.h"

namespace zlv {

struct MachineDetails {
  platform::WideField<256> BiosSerial;
  platform::WideField<256> OsCaption;
  platform::WideField<256> Manufacturer;
  platform::WideField<256> Model;
  platform::WideField<256> Domain;
  platform::WideField<256> ProcessorId;
  platform::WideField<256> DiskSerial;
  platform::WideField<256> MacDash;   // "%.2x-%.2x-%.2x-%.2x-%.2x-%.2x"
  platform::WideField<256> MacColon;  // "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x"
  platform::NarrowField<50> IpAddress;
  platform::WideField<256> DiskModel;
  std::uint32_t VolumeSerial = 0;
  std::int32_t AdapterIndex = 0;
  platform::WideField<256> AdapterDescription;
  platform::WideField<256> AdapterName;
};

// The host's name (as the host-name call gives it) and its first address.
struct HostIdentity {
  platform::NarrowField<256> HostName;
  platform::NarrowField<50> HostIP;
};

}  // namespace zlv
