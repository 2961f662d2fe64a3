/*
 * Keeps one process-wide list of handlers behind a mutex and offers an event to them in turn until
 * one accepts it. Raising works on a copy taken under the lock, so installs and clears made
 * meanwhile count from the next event.
 */
#include "platform/console_control.h"

#include <mutex>
#include <vector>

#include "platform/fault_switch.h"

namespace platform {
namespace {

struct HandlerChain {
  std::mutex mutex;
  std::vector<ConsoleControlHandler> handlers;
};

// Built on first use, so code that runs during static initialisation can already install a
// handler.
HandlerChain& Chain() {
  static HandlerChain chain;
  return chain;
}

}  // namespace

bool InstallConsoleControlHandler(ConsoleControlHandler handler) {
  if (TakeFault(ConsoleControlFaultSwitches().install) || !handler) return false;
  HandlerChain& chain = Chain();
  std::lock_guard lock(chain.mutex);
  chain.handlers.push_back(std::move(handler));
  return true;
}

bool RaiseConsoleControlEvent(ConsoleControlEvent event) {
  std::vector<ConsoleControlHandler> handlers;
  {
    HandlerChain& chain = Chain();
    std::lock_guard lock(chain.mutex);
    handlers = chain.handlers;
  }
  // Outside the lock: a handler may install another or take its time.
  for (const ConsoleControlHandler& handler : handlers)
    if (handler(event)) return true;
  return false;
}

void ClearConsoleControlHandlers() {
  HandlerChain& chain = Chain();
  std::lock_guard lock(chain.mutex);
  chain.handlers.clear();
}

ConsoleControlFaults& ConsoleControlFaultSwitches() {
  static ConsoleControlFaults faults;
  return faults;
}

}  // namespace platform
