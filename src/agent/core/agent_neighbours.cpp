#include "agent/core/agent_neighbours.h"

namespace zlv {
namespace {

AgentNeighbours Defaults() {
  AgentNeighbours n;
  // Until the power control reads them itself, the emulated machine's record.
  n.ZLVPowercapbilities = [](platform::SystemPowerCapabilities& capabilities) {
    capabilities = platform::ReadOsIdentity().power;
  };
  return n;
}

}  // namespace

AgentNeighbours& Neighbours() {
  static AgentNeighbours neighbours = Defaults();
  return neighbours;
}

void ResetNeighbours() { Neighbours() = Defaults(); }

}  // namespace zlv
