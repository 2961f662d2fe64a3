#include "agent/base/agent_neighbours.h"

namespace zlv {

AgentNeighbours& Neighbours() {
  static AgentNeighbours neighbours;
  return neighbours;
}

}  // namespace zlv
