// What a benchmark that runs a piece of the agent in its own process needs:
// a machine folder and an install folder of its own under the temporary
// folder (removed at the end), the agent's events and logs, and a loopback
// port that no one is bound to.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/day_files.h"
#include "common/install_path.h"
#include "platform/machine.h"
#include "platform/net.h"
#include "platform/process.h"

namespace bench {

// The exit code of a benchmark whose agent asked to end the process with 0.
inline constexpr int kAgentEndedExitCode = 3;

class BenchMachine {
 public:
  BenchMachine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zlvbench-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    for (const char* folder : {"machine/C", "install/conf/schemes", "install/logs", "install/dat"})
      std::filesystem::create_directories(root_ / folder);
    platform::SetMachineFolder(root_ / "machine");
    // A piece of the agent that would end the process (a stop request from
    // another program that found this port, a port that could not be bound)
    // ends the benchmark loudly, never with exit code 0 half way.
    platform::SetExitHook([](int code) {
      std::fprintf(stderr, "benchmark ended: the agent asked to end the process with code %d\n", code);
      std::fflush(nullptr);
      std::_Exit(code == 0 ? kAgentEndedExitCode : code);
    });
    zlv::SetInstallPath((root_ / "install").string() + "/");
    zlv::CreateAgentEvents();
    zlv::Intiliazelogs(1);
  }
  // The agent's worker must have ended first.
  ~BenchMachine() {
    zlv::CloseLogFiles();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  BenchMachine(const BenchMachine&) = delete;
  BenchMachine& operator=(const BenchMachine&) = delete;

  std::filesystem::path install() const { return root_ / "install"; }

 private:
  std::filesystem::path root_;
};

// A port on 127.0.0.1 that the OS has just given out and taken back.
inline std::uint16_t FreeLoopbackPort(bool udp) {
  platform::Socket probe;
  if (udp)
    platform::CreateUdpSocket(probe);
  else
    platform::CreateTcpSocket(probe);
  platform::Bind(probe, {platform::kLoopbackAddress, 0});
  platform::Endpoint at;
  platform::LocalEndpoint(probe, at);
  return at.port;
}

}  // namespace bench
