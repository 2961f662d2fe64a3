#include "agent/app/agent_main.h"

#include <csignal>
#include <pthread.h>
#include <thread>

#include "agent/app/agent_stop.h"
#include "agent/app/main_loop.h"
#include "agent/app/startup.h"
#include "common/log.h"
#include "platform/loopback_owners.h"
#include "platform/process.h"

namespace zlv {

std::string CommandLineOf(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line.push_back(' ');
    line.append(argv[i]);
  }
  return line;
}

void WatchStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // The thread lives until the process ends, which never waits for it.
  std::thread([stopSignals] {
    bool stopping = false;
    for (;;) {
      int signal = 0;
      if (sigwait(&stopSignals, &signal) != 0) continue;
      if (stopping) continue;  // the stop is under way; it ends within seconds
      stopping = true;
      StopOnSignal();
    }
  }).detach();
}

void AgentMain(std::string_view commandLine) {
  bool ended = false;
  try {
    ReadCommandLineSwitches(commandLine);  // tracing is on before main's entry line
    {
      TraceScope trace("main", TraceScope::Style::kSpacedColon);
      if (!RunStartupAfterSwitches()) return;
      // The main loop's commands ask who holds their program's port.
      platform::PrepareOwnerLookups();
      ended = RunMainLoop() == LoopEnd::kExited;
    }
    if (ended) return;
    OrderlyStop();
  } catch (...) {
    LogCatch("#1\tCode:%s");
    platform::ExitProcess(0);
  }
}

}  // namespace zlv
