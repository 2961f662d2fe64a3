// The sockets library of a process: starting and stopping it, and closing a
// listening socket so that a thread blocked in accept() on it wakes up.
// Socket failures are reported with the platform's socket error numbers
// (10000 and up), as the suite logs them.
#pragma once

#include <atomic>

namespace platform {

// Socket error numbers.
inline constexpr int kSocketInterrupted = 10004;    // the call was interrupted
inline constexpr int kSocketInvalidArgument = 10022;
inline constexpr int kSocketNotSocket = 10038;      // the descriptor is no open socket
inline constexpr int kSocketNotConnected = 10057;
inline constexpr int kSocketSystemNotReady = 10091;  // the library cannot start
inline constexpr int kSocketNotInitialised = 10093;  // stopped more often than started

// The socket error number of a host errno.
int SocketErrorFromErrno(int error);

// Starts the library for the process (version 2.2): 0, or the error number.
// Nothing needs starting on this host; the library counts its users so that
// every start is matched by one stop.
int SocketsStartup();
// Stops one start: 0, or kSocketNotInitialised when no start is left.
int SocketsCleanup();

// Shuts a socket down in both directions, which wakes a thread waiting in
// accept() on it, then closes it. The shutdown's own result is not looked at
// (a listening socket is never connected); returns 0 or the close's error number.
int ShutdownAndClose(int fd);

// Fault switches (tests): each counter makes that many of the next calls fail.
struct NetFaults {
  std::atomic<int> startup{0};  // SocketsStartup gives kSocketSystemNotReady
  std::atomic<int> cleanup{0};  // SocketsCleanup gives kSocketNotInitialised
  void Clear() {
    startup = 0;
    cleanup = 0;
  }
};
NetFaults& NetFaultSwitches();

}  // namespace platform
