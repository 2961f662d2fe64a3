#include "platform/pipe.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/fault_switch.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace platform {
namespace {

// Connections waiting for the server's accept: the service is the one client.
constexpr int kPipeBacklog = 16;

bool FillAddress(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string text = path.string();
  if (text.size() + 1 > sizeof address.sun_path) return false;
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

long PipeErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case ECONNREFUSED:
    case EAGAIN: return kErrorPipeBusy;
    case EPIPE:
    case ECONNRESET: return kErrorBrokenPipe;
    case ENOTCONN: return kErrorPipeNotConnected;
    case EBADF: return kErrorInvalidHandle;
    default: return kErrorGenFailure;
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
    if (count == 2 && (fds[1].revents & POLLIN) != 0) return 1;
    if (fds[0].revents != 0) return 0;
  }
}

long ReadMessage(int fd, std::span<char> buffer, std::size_t& bytesRead) {
  bytesRead = 0;
  ssize_t n;
  do {
    n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return PipeErrorFromErrno(errno);
  if (n == 0) return kErrorBrokenPipe;
  bytesRead = std::min(static_cast<std::size_t>(n), buffer.size());
  return static_cast<std::size_t>(n) > buffer.size() ? kErrorMoreData : kErrorSuccess;
}

long WriteMessage(int fd, std::string_view message) {
  ssize_t n;
  do {
    n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? PipeErrorFromErrno(errno) : kErrorSuccess;
}

}  // namespace

std::optional<std::filesystem::path> PipePath(std::string_view pipeName) {
  if (pipeName.size() <= kPipePrefix.size() ||
      !EqualsNoCase(pipeName.substr(0, kPipePrefix.size()), kPipePrefix))
    return std::nullopt;
  const std::string_view name = pipeName.substr(kPipePrefix.size());
  if (name == "." || name.find("..") != std::string_view::npos) return std::nullopt;
  for (const char c : name) {
    if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  return MachineFolder() / "pipe" / std::string(name);
}

// ---------------------------------------------------------------------------
// Server

PipeServer::~PipeServer() { Close(); }

long PipeServer::Create(std::string_view pipeName) {
  if (TakeFault(PipeFaultSwitches().create)) return kErrorGenFailure;
  Close();
  const auto path = PipePath(pipeName);
  if (!path) return kErrorInvalidName;
  sockaddr_un address;
  if (!FillAddress(*path, address)) return kErrorInvalidName;

  // The folder keeps every other user away from the socket from the moment
  // it is bound until its own mode is set.
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (::chmod(path->parent_path().c_str(), 0700) != 0) return PipeErrorFromErrno(errno);
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return kErrorAccessDenied;
    ::unlink(path->c_str());
  }

  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return PipeErrorFromErrno(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path->c_str(), 0600) != 0 || ::listen(fd, kPipeBacklog) != 0) {
    const long error = PipeErrorFromErrno(errno);
    ::close(fd);
    ::unlink(path->c_str());
    return error;
  }
  listenFd_ = fd;
  path_ = *path;
  return kErrorSuccess;
}

long PipeServer::Connect(int wakeFd) {
  if (listenFd_ < 0) return kErrorInvalidHandle;
  if (clientFd_ >= 0) return kErrorPipeConnected;
  if (TakeFault(PipeFaultSwitches().connect)) return kErrorGenFailure;
  for (;;) {
    const int ready = WaitFor(listenFd_, wakeFd);
    if (ready == 1) return kErrorOperationAborted;
    if (ready < 0) return PipeErrorFromErrno(errno);
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)) continue;
    if (fd < 0) return PipeErrorFromErrno(errno);
    clientFd_ = fd;
    return kErrorSuccess;
  }
}

std::optional<std::uint32_t> PipeServer::ClientUid() const {
  if (clientFd_ < 0) return std::nullopt;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(clientFd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(credentials.uid);
}

long PipeServer::Read(std::span<char> buffer, std::size_t& bytesRead, int wakeFd) {
  bytesRead = 0;
  if (clientFd_ < 0) return kErrorPipeNotConnected;
  if (TakeFault(PipeFaultSwitches().read)) return kErrorBrokenPipe;
  const int ready = WaitFor(clientFd_, wakeFd);
  if (ready == 1) return kErrorOperationAborted;
  if (ready < 0) return PipeErrorFromErrno(errno);
  return ReadMessage(clientFd_, buffer, bytesRead);
}

long PipeServer::Write(std::string_view message) {
  if (clientFd_ < 0) return kErrorPipeNotConnected;
  return WriteMessage(clientFd_, message);
}

long PipeServer::Disconnect() {
  if (clientFd_ < 0) return kErrorPipeNotConnected;
  ::close(clientFd_);
  clientFd_ = -1;
  return kErrorSuccess;
}

long PipeServer::Close() {
  if (clientFd_ >= 0) Disconnect();
  if (listenFd_ < 0) return kErrorInvalidHandle;
  ::close(listenFd_);
  listenFd_ = -1;
  ::unlink(path_.c_str());
  path_.clear();
  if (TakeFault(PipeFaultSwitches().close)) return kErrorInvalidHandle;
  return kErrorSuccess;
}

// ---------------------------------------------------------------------------
// Client

long PipeClient::Open(std::string_view pipeName) {
  Close();
  const auto path = PipePath(pipeName);
  if (!path) return kErrorInvalidName;
  sockaddr_un address;
  if (!FillAddress(*path, address)) return kErrorInvalidName;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return PipeErrorFromErrno(errno);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const long error = PipeErrorFromErrno(errno);
    ::close(fd);
    return error;
  }
  fd_ = fd;
  return kErrorSuccess;
}

long PipeClient::Write(std::string_view message) {
  if (fd_ < 0) return kErrorInvalidHandle;
  return WriteMessage(fd_, message);
}

long PipeClient::Read(std::span<char> buffer, std::size_t& bytesRead) {
  bytesRead = 0;
  if (fd_ < 0) return kErrorInvalidHandle;
  return ReadMessage(fd_, buffer, bytesRead);
}

void PipeClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------------------
// Fault switches

void PipeFaults::Clear() {
  create = 0;
  connect = 0;
  read = 0;
  close = 0;
}

PipeFaults& PipeFaultSwitches() {
  static PipeFaults faults;
  return faults;
}

}  // namespace platform
