// ZelvaneAgentSe: the power management agent.
//   ZelvaneAgentSe.exe [ZELVANEDEBUG [TRACKING]]
// SIGINT and SIGTERM stop it in order.

#include "agent/app/agent_main.h"
#include "agent/app/agent_seams.h"
#include "agent/requests/request_server.h"
#include "agent/requests/service_pipe.h"
#include "platform/hardware_key.h"

int main(int argc, char** argv) {
  // The registry's HARDWARE key describes the machine as it is at this start,
  // as Windows builds it at boot; without it the processor name stays empty.
  platform::BuildHardwareKey();
  zlv::WatchStopSignals();
  zlv::InstallAgentSeams({});
  // Every worker, the request service's listeners included.
  zlv::WorkerRoutines workers = zlv::RealWorkerRoutines();
  workers.CheckingStopSvc = zlv::CheckingStopSvc;
  workers.CheckingSocketRequest = zlv::CheckingSocketRequest;
  zlv::TheWorkerRoutines() = workers;
  zlv::InstallRealHooks();
  zlv::AgentMain(zlv::CommandLineOf(argc, argv));
  return 0;
}
