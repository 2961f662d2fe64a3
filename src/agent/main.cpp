// ZelvaneAgentSe: the power management agent.
//   ZelvaneAgentSe.exe [ZELVANEDEBUG [TRACKING]]
// SIGINT and SIGTERM stop it in order.

#include "agent/core/agent_main.h"

int main(int argc, char** argv) {
  zlv::WatchStopSignals();
  zlv::AgentMain(zlv::CommandLineOf(argc, argv));
  return 0;
}
