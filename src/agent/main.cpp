// ZelvaneAgentSe: the power management agent.
//   ZelvaneAgentSe.exe [ZELVANEDEBUG [TRACKING]]
// SIGINT and SIGTERM stop it in order.

#include "agent/core/agent_main.h"
#include "agent/devices/device_control.h"
#include "agent/requests/request_server.h"

int main(int argc, char** argv) {
  zlv::WatchStopSignals();
  zlv::InstallRequestService();
  zlv::InstallDeviceControl();
  zlv::AgentMain(zlv::CommandLineOf(argc, argv));
  return 0;
}
