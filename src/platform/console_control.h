// Console control events of the process: the notices a console program gets
// when its user logs off or the machine shuts down. On the emulated machine
// they are raised by whoever acts for the machine (a test, a script); each
// installed handler runs in the order installed, on the raising thread, until
// one answers true (handled).
#pragma once

#include <atomic>
#include <functional>

namespace platform {

// The platform's control types.
enum class ConsoleControlEvent : int { kCtrlC = 0, kBreak = 1, kClose = 2, kLogoff = 5, kShutdown = 6 };

// True when the event was handled; false lets the next handler run.
using ConsoleControlHandler = std::function<bool(ConsoleControlEvent)>;

// Adds `handler` to the process's chain. False when it cannot be installed.
bool InstallConsoleControlHandler(ConsoleControlHandler handler);
// Runs the chain for `event`; true when a handler handled it.
bool RaiseConsoleControlEvent(ConsoleControlEvent event);
// Removes every handler (tests, a simulated restart).
void ClearConsoleControlHandlers();

// Fault switch (tests): that many of the next installs fail.
struct ConsoleControlFaults {
  std::atomic<int> install{0};
};
ConsoleControlFaults& ConsoleControlFaultSwitches();

}  // namespace platform
