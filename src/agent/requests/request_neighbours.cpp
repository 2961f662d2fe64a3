/*
 * Keeps one process-wide set of hooks; both wrappers test for an empty one first, because calling
 * an empty std::function throws.
 */
#include "agent/requests/request_neighbours.h"

namespace zlv {

RequestNeighbours& TheRequestNeighbours() {
  static RequestNeighbours neighbours;
  return neighbours;
}

// Assigned in place, so references already handed out stay valid.
void ResetRequestNeighbours() { TheRequestNeighbours() = RequestNeighbours{}; }

int SendToUser(int command, int mode) {
  const auto& hook = TheRequestNeighbours().sendtouser;
  return hook ? hook(command, mode) : 0;
}

void RestoreMachinePowerSettings() {
  if (const auto& hook = TheRequestNeighbours().RestoreMachinePowerSettings) hook();
}

}  // namespace zlv
