// udp-port-holder: whether one of the processes named holds the UDP socket
// that a datagram to 127.0.0.1:<port> reaches, as the kernel's exact lookup
// of that one socket names it (tools/port_wait/port_wait.h), and that socket
// is root's or the user's who runs the tool. scripts/run waits so for the
// agent's session-link port before it starts the companion.
//   udp-port-holder <port> [<pid>...]
// Exit status 0: one of them holds it; 1: no socket is there; 2: another
// process's socket is, or another user's; 3: the kernel could not be asked;
// 64: usage.

#include <unistd.h>

#include <cstdio>
#include <span>

#include "tools/port_wait/port_wait.h"

int main(int argc, char** argv) {
  const auto arguments = zlv::ParsePortWaitArguments(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
  if (!arguments) {
    std::fprintf(stderr, "usage: udp-port-holder <port> [<pid>...]\n");
    return zlv::kPortWaitUsageStatus;
  }
  const auto peers = platform::CreateLinuxLoopbackPeers();
  return zlv::ExitStatusOf(zlv::HolderOfUdpPort(*peers, arguments->port, arguments->pids, ::getuid()));
}
