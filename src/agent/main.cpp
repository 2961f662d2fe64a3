// ZelvaneAgentSe: the power management agent.
//   ZelvaneAgentSe.exe [ZELVANEDEBUG [TRACKING]]
// SIGINT and SIGTERM stop it in order.

#include "agent/app/agent_main.h"
#include "agent/app/real_neighbours.h"
#include "agent/requests/request_server.h"

int main(int argc, char** argv) {
  zlv::WatchStopSignals();
  zlv::ResetNeighbours();
  zlv::InstallRequestService();
  zlv::InstallRealHooks();
  zlv::AgentMain(zlv::CommandLineOf(argc, argv));
  return 0;
}
