// The agent's life from its command line to the end of the process: start-up,
// the main loop and the stop. The program's main() only joins its arguments,
// arranges for SIGINT and SIGTERM and calls AgentMain.
#pragma once

#include <string>
#include <string_view>

namespace zlv {

// The command line the switches are looked for in: the arguments after the
// program's name, joined by blanks.
std::string CommandLineOf(int argc, const char* const* argv);

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later) and starts a thread that takes them and asks for the orderly
// stop (StopOnSignal). Call first in main(), before any other thread exists.
void WatchStopSignals();

// Runs start-up, the main loop and the orderly stop; every path ends the
// process with exit code 0 (platform::ExitProcess). An exception that escapes
// is logged "#1\tCode:catch" and the process ends with code 0. With an exit
// hook installed (tests) it returns once the path has called it.
void AgentMain(std::string_view commandLine);

}  // namespace zlv
