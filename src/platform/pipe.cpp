/*
 * Carries message pipes over Unix sockets. A server calls CreatePipeServer once, then
 * AcceptPipeClient for each client, and uses the descriptor it gets with ReadPipeMessage and
 * WritePipeMessage; PipeClient uses the same two calls from the other end once Open has connected.
 * Accepting and reading first sleep in WaitFor, so a wake descriptor can end them, while a write
 * has no such way out. WaitPipeCreated lets a client sleep until the socket file appears. The
 * fault counters are shared by the whole process.
 */
#include "platform/pipe.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/fault_switch.h"
#include "platform/machine.h"
#include "platform/owned_files.h"

namespace platform {
namespace {

// The listen queue: clients beyond it wait in connect, as further pipe
// clients wait for a free instance.
constexpr int kPipeBacklog = 16;

bool FillAddress(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string text = path.string();
  // A path exactly as long as sun_path is refused too, because the closing zero copied below needs
  // a byte of its own.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// True when a server answers at `address`: its socket file is in use.
bool ServerAnswers(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  // A live server sees this probe as a client that connects and leaves at once, so an accepted
  // instance may give kErrorBrokenPipe on its first read.
  const bool answers = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return answers;
}

long PipeErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    // connect gives ECONNREFUSED when the socket file exists but nothing listens behind it.
    case ECONNREFUSED:
    case EAGAIN: return kErrorPipeBusy;
    case EPIPE:
    case ECONNRESET: return kErrorBrokenPipe;
    case ENOTCONN: return kErrorPipeNotConnected;
    case EBADF: return kErrorInvalidHandle;
    default: return ErrorFromErrno(error);
  }
}

// Waits until `fd` or `wakeFd` is readable: 0 for fd, 1 woken, -1 failed.
int WaitFor(int fd, int wakeFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const nfds_t count = wakeFd >= 0 ? 2 : 1;
  for (;;) {
    const int n = ::poll(fds, count, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // The wake is looked at first: when both are ready it wins, and the waiting client or message
    // stays queued for the next call.
    if (count == 2 && (fds[1].revents & POLLIN) != 0) return 1;
    // Any event counts, not only POLLIN: after a hang-up the caller's own accept or recv reports
    // what happened.
    if (fds[0].revents != 0) return 0;
  }
}

}  // namespace

std::filesystem::path PipePath(std::string_view pipeName) {
  const std::size_t slash = pipeName.find_last_of('\\');
  // "\\.\pipe\abc" gives "abc"; "\\.\pipe\" ends in the separator and so names nothing.
  if (slash == std::string_view::npos || slash + 1 == pipeName.size()) return {};
  return MachineFolder() / "pipe" / std::string(pipeName.substr(slash + 1));
}

long CreatePipeServer(std::string_view pipeName, int& fd) {
  if (TakeFault(PipeFaultSwitches().create)) return kErrorAccessDenied;
  const std::filesystem::path path = PipePath(pipeName);
  if (path.empty()) return kErrorInvalidParameter;
  sockaddr_un address{};
  if (!FillAddress(path, address)) return kErrorFilenameTooLong;

  // The folder keeps every other user away from the socket from the moment
  // it is bound until its own mode is set.
  if (!MakeOwnedFolder(path.parent_path(), 0700)) return ErrorFromErrno(errno);
  // Sets the mode exactly, since a folder that was there before may have another one.
  if (::chmod(path.parent_path().c_str(), 0700) != 0) return PipeErrorFromErrno(errno);

  const int server = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (server < 0) return ErrorFromErrno(errno);
  auto bindServer = [&] { return ::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0; };
  bool bound = bindServer();
  if (!bound && errno == EADDRINUSE) {
    // A socket file without a server behind it is what an ended server left.
    if (ServerAnswers(address)) {
      ::close(server);
      return kErrorPipeBusy;
    }
    ::unlink(address.sun_path);
    bound = bindServer();
  }
  // The mode is set before listen: until then connect is refused, so no client gets in under the
  // mode that bind gave the file.
  if (!bound || ::chmod(address.sun_path, 0600) != 0 || ::listen(server, kPipeBacklog) != 0) {
    // Kept before close, which may change errno.
    const int error = errno;
    ::close(server);
    return ErrorFromErrno(error);
  }
  fd = server;
  return kErrorSuccess;
}

bool ClosePipeServer(std::string_view pipeName, int fd) {
  if (fd < 0) return false;
  const bool closed = ::close(fd) == 0;
  const std::filesystem::path path = PipePath(pipeName);
  if (closed && !path.empty()) ::unlink(path.c_str());
  if (TakeFault(PipeFaultSwitches().close)) return false;
  return closed;
}

long AcceptPipeClient(int serverFd, int& clientFd, int wakeFd) {
  if (serverFd < 0) return kErrorInvalidHandle;
  if (TakeFault(PipeFaultSwitches().accept)) return kErrorGenFailure;
  for (;;) {
    const int ready = WaitFor(serverFd, wakeFd);
    if (ready == 1) return kErrorOperationAborted;
    if (ready < 0) return PipeErrorFromErrno(errno);
    const int fd = ::accept4(serverFd, nullptr, nullptr, SOCK_CLOEXEC);
    // A client that gave up between the wait and accept4 is no failure of the server; it waits for
    // the next one.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)) continue;
    if (fd < 0) return PipeErrorFromErrno(errno);
    clientFd = fd;
    return kErrorSuccess;
  }
}

std::optional<std::uint32_t> PipePeerUid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel records these credentials when the connection is made, so a client that changes its
  // user later still shows the earlier one.
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(credentials.uid);
}

long ReadPipeMessage(int fd, std::span<char> buffer, std::size_t& bytesRead, int wakeFd) {
  // Cleared first, so every error return below, except kErrorMoreData, leaves 0 here.
  bytesRead = 0;
  if (fd < 0) return kErrorInvalidHandle;
  if (TakeFault(PipeFaultSwitches().read)) return kErrorBrokenPipe;
  const int ready = WaitFor(fd, wakeFd);
  if (ready == 1) return kErrorOperationAborted;
  if (ready < 0) return PipeErrorFromErrno(errno);
  ssize_t n;
  do {
    // MSG_TRUNC makes recv return the full length of the message even when it does not fit. With
    // 10 bytes sent and a buffer of 4, n is 10, bytesRead becomes 4 and the answer is
    // kErrorMoreData; the other 6 bytes are dropped, and the next read starts at the next message.
    n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return PipeErrorFromErrno(errno);
  // recv gives 0 once the other end has closed; a message of no bytes looks the same here.
  if (n == 0) return kErrorBrokenPipe;
  bytesRead = std::min(static_cast<std::size_t>(n), buffer.size());
  return static_cast<std::size_t>(n) > buffer.size() ? kErrorMoreData : kErrorSuccess;
}

long WritePipeMessage(int fd, std::string_view message) {
  if (fd < 0) return kErrorInvalidHandle;
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, writing to an end that has gone would raise SIGPIPE, which by default
    // ends the process; with it, send fails with EPIPE. A message on this socket type goes out
    // whole or not at all, so there is no rest to send.
    n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? PipeErrorFromErrno(errno) : kErrorSuccess;
}

long PipeClient::Open(std::string_view pipeName) {
  // An earlier connection is given up even when the new one then fails.
  Close();
  const std::filesystem::path path = PipePath(pipeName);
  if (path.empty()) return kErrorInvalidParameter;
  sockaddr_un address{};
  if (!FillAddress(path, address)) return kErrorFilenameTooLong;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrorFromErrno(errno);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const long error = PipeErrorFromErrno(errno);
    ::close(fd);
    return error;
  }
  // Stored only once connected, so a failed Open leaves IsOpen false.
  fd_ = fd;
  return kErrorSuccess;
}

void PipeClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, such as the destructor's, do nothing.
  fd_ = -1;
}

PipeFaults& PipeFaultSwitches() {
  static PipeFaults faults;
  return faults;
}

// ---------------------------------------------------------------------------
// Waiting for a pipe

long WaitPipeCreated(std::string_view pipeName, Clock& clock, std::chrono::milliseconds timeout,
                     const ManualResetEvent* stop) {
  const std::filesystem::path file = PipePath(pipeName);
  if (file.empty()) return kErrorFileNotFound;
  auto exists = [&] {
    struct stat info {};
    // Tells only that the name exists. A server between bind and listen already passes, so Open
    // may still answer kErrorPipeBusy.
    return ::lstat(file.c_str(), &info) == 0;
  };
  auto stopped = [&] { return stop != nullptr && stop->IsSet(); };
  if (exists()) return kErrorSuccess;

  // Non-blocking, so the loop that empties it in the watcher ends when no events are left instead
  // of sleeping there.
  const int changes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const int quit = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The pipe's folder, or while it is missing the folder above, where the
  // server makes it first.
  auto watch = [&] {
    if (changes < 0) return;
    const std::filesystem::path folder = file.parent_path();
    // Adding a folder that is already watched only updates its watch, so this may run after every
    // change.
    if (::inotify_add_watch(changes, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
      ::inotify_add_watch(changes, folder.parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
  };
  watch();
  // Each change wakes the clock's waiters, which then look for the pipe; the
  // watch is renewed first, so a pipe made right after its folder is seen.
  std::thread watcher;
  if (changes >= 0 && quit >= 0) {
    // The thread uses this function's locals by reference, so it must be joined before any of them
    // goes.
    watcher = std::thread([&] {
      for (;;) {
        pollfd fds[2] = {{changes, POLLIN, 0}, {quit, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        char events[4096];
        // The events themselves are not read for names; emptying the queue only keeps poll from
        // returning at once again.
        while (::read(changes, events, sizeof events) > 0) {
        }
        watch();
        clock.Wake();
      }
    });
  }
  {
    const ManualResetEvent::ClockWaiter stopWakes(stop);
    clock.WaitFor(timeout, [&] { return exists() || stopped(); });
  }
  if (watcher.joinable()) {
    const std::uint64_t one = 1;
    // Makes `quit` readable, which ends the watcher's poll, as that has no timeout of its own.
    [[maybe_unused]] const auto n = ::write(quit, &one, sizeof one);
    watcher.join();
  }
  // Closed only after the join, since the watcher polls and reads these descriptors.
  if (changes >= 0) ::close(changes);
  if (quit >= 0) ::close(quit);
  // Looked at once more, so a pipe that appeared just at the deadline or together with the stop
  // still counts as success.
  if (exists()) return kErrorSuccess;
  return stopped() ? kErrorOperationAborted : kErrorSemTimeout;
}

}  // namespace platform
