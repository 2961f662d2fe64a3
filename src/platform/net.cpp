#include "platform/net.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fault_switch.h"

namespace platform {
namespace {

std::atomic<int> g_starts{0};

}  // namespace

int SocketErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return 0;
    case EINTR:
      return kSocketInterrupted;
    case EBADF:
    case ENOTSOCK:
      return kSocketNotSocket;
    case ENOTCONN:
      return kSocketNotConnected;
    default:
      return kSocketInvalidArgument;
  }
}

int SocketsStartup() {
  if (TakeFault(NetFaultSwitches().startup)) return kSocketSystemNotReady;
  ++g_starts;
  return 0;
}

int SocketsCleanup() {
  if (TakeFault(NetFaultSwitches().cleanup)) return kSocketNotInitialised;
  int starts = g_starts.load();
  do {
    if (starts <= 0) return kSocketNotInitialised;
  } while (!g_starts.compare_exchange_weak(starts, starts - 1));
  return 0;
}

int ShutdownAndClose(int fd) {
  if (fd < 0) return kSocketNotSocket;
  ::shutdown(fd, SHUT_RDWR);
  if (::close(fd) != 0) return SocketErrorFromErrno(errno);
  return 0;
}

NetFaults& NetFaultSwitches() {
  static NetFaults faults;
  return faults;
}

}  // namespace platform
