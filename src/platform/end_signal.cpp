/*
 * Turns SIGTERM and SIGHUP into a readable pipe end, so that the program can end outside the
 * handler. The first EndSignalFd call installs everything; later calls return the same descriptor,
 * or the same -1, without a retry.
 */
#include "platform/end_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform {
namespace {

// Written by the handler, which may use nothing but async-signal-safe calls.
volatile sig_atomic_t g_writeEnd = -1;

extern "C" void OnEndSignal(int) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const char byte = 1;
  // A full pipe already says the same.
  [[maybe_unused]] const ssize_t ignored = ::write(g_writeEnd, &byte, 1);
  errno = saved;
}

int Install() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  // Set before the handlers are installed, so a signal arriving at once finds the pipe.
  g_writeEnd = ends[1];
  struct sigaction action {};
  action.sa_handler = OnEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGHUP, &action, nullptr) != 0) {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    ::close(ends[0]);
    ::close(ends[1]);
    g_writeEnd = -1;
    return -1;
  }
  return ends[0];
}

}  // namespace

int EndSignalFd() {
  static std::once_flag once;
  static int readEnd = -1;
  std::call_once(once, [] { readEnd = Install(); });
  return readEnd;
}

}  // namespace platform
