#include "platform/pipe.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/fault_switch.h"
#include "platform/machine.h"

namespace platform {
namespace {

// The listen queue: clients beyond it wait in connect, as further pipe
// clients wait for a free instance.
constexpr int kPipeBacklog = 16;

bool FillAddress(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string text = path.string();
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
  const bool answers = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return answers;
}

}  // namespace

std::filesystem::path PipePath(std::string_view pipeName) {
  const std::size_t slash = pipeName.find_last_of('\\');
  if (slash == std::string_view::npos || slash + 1 == pipeName.size()) return {};
  return MachineFolder() / "pipe" / std::string(pipeName.substr(slash + 1));
}

long CreatePipeServer(std::string_view pipeName, int& fd) {
  if (TakeFault(PipeFaultSwitches().create)) return kErrorAccessDenied;
  const std::filesystem::path path = PipePath(pipeName);
  if (path.empty()) return kErrorInvalidParameter;
  sockaddr_un address{};
  if (!FillAddress(path, address)) return kErrorFilenameTooLong;

  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return ErrorFromErrno(ec.value());
  ::chmod(path.parent_path().c_str(), 0700);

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
  if (!bound || ::listen(server, kPipeBacklog) != 0) {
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
  return closed;
}

PipeFaults& PipeFaultSwitches() {
  static PipeFaults faults;
  return faults;
}

}  // namespace platform
