// ZelvaneAgentSe: the power management agent.
//   ZelvaneAgentSe.exe [ZELVANEDEBUG [TRACKING]]
// SIGINT and SIGTERM stop it in order.

#include "agent/app/agent_main.h"
#include "agent/app/real_neighbours.h"
#include "agent/requests/request_server.h"
#include "platform/hardware_key.h"

int main(int argc, char** argv) {
  // The registry's HARDWARE key describes the machine as it is at this start,
  // as Windows builds it at boot; without it the processor name stays empty.
  platform::BuildHardwareKey();
  zlv::WatchStopSignals();
  zlv::ResetNeighbours();
  zlv::InstallRequestService();
  zlv::InstallRealHooks();
  zlv::AgentMain(zlv::CommandLineOf(argc, argv));
  return 0;
}
