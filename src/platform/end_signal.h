// The end of the process asked from outside: SIGTERM (the desktop's session
// manager, or whoever ends the program) and SIGHUP (the session it ran in is
// gone). The handler only writes a byte into a pipe; the program watches the
// pipe's other end on its own thread and ends in its own order.
#pragma once

namespace platform {

// Installs the handlers (once per process) and returns the descriptor that
// becomes readable when an end was asked; -1 when the pipe or the handlers
// could not be set up (the signals then keep their default action).
int EndSignalFd();

}  // namespace platform
