/*
 * Holds the hook table, built on first use, and a power read that still answers when its hook is
 * empty.
 */
#include "agent/base/agent_neighbours.h"

#include <cstring>

namespace zlv {

AgentNeighbours& Neighbours() {
  static AgentNeighbours neighbours;
  return neighbours;
}

platform::SystemPowerCapabilities ReadPowerCapabilitiesThroughNeighbours() {
  // A reference, not a copy: the hook must not be replaced while it runs.
  const auto& read = Neighbours().ZLVPowercapbilities;
  if (!read) return platform::ReadOsIdentity().power;
  platform::SystemPowerCapabilities capabilities;
  std::memset(static_cast<void*>(&capabilities), 0, sizeof capabilities);  // cleared, as the routine expects
  read(capabilities);
  return capabilities;
}

}  // namespace zlv
