// The real routines of the agent's subsystems, wired into the neighbour table
// (base/agent_neighbours.h) that start-up, the main loop and the stop call.
#pragma once

#include "agent/base/agent_neighbours.h"

namespace zlv {

// The table with every subsystem's real routine but the request service's
// two workers, which InstallRequestService adds.
AgentNeighbours RealNeighbours();

// Every hook back to its real routine. The program calls it once before
// start-up; tests call it to drop the fakes of an earlier test.
void ResetNeighbours();

// The hooks of the settings records that the power control fills (absent
// devices, the device control's run, the wake-on-LAN sender). The program
// calls it once before start-up; ResetAgentState leaves them empty, so a
// test installs only what it exercises.
void InstallRealHooks();

}  // namespace zlv
