// Named pipes of the emulated machine. "\\.\pipe\<name>" is an AF_UNIX
// SOCK_SEQPACKET socket at <machine>/pipe/<name>: message boundaries are kept
// as with a message-type pipe. The folder is private to its owner (0700) and
// the socket is 0600, so only the server's user (and root) can connect; the
// server sees the connected client's user (SO_PEERCRED). The server end is a
// listening socket; each client connection is one pipe instance.
//
// Calls answer with the platform's error numbers (errors.h and below).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/sync.h"

namespace platform {

// ---------------------------------------------------------------------------
// Constants

inline constexpr long kErrorBrokenPipe = 109;         // the other end has gone
inline constexpr long kErrorFilenameTooLong = 206;    // the socket path does not fit sun_path
inline constexpr long kErrorPipeBusy = 231;           // another live server holds the name
inline constexpr long kErrorPipeNotConnected = 233;   // no instance is connected
inline constexpr long kErrorOperationAborted = 995;   // the wait was woken
inline constexpr long kErrorSemTimeout = 121;         // the time of a wait ran out

// ---------------------------------------------------------------------------
// The server end

// The host path of a pipe name ("\\.\pipe\ZelvaneServicepipe"); the part after
// the last "\" names the socket. Empty for a name without one.
std::filesystem::path PipePath(std::string_view pipeName);

// Creates the server end of the pipe: the socket bound at PipePath (mode
// 0600) and listening. A socket file left by a server that has ended is
// replaced. kErrorSuccess with the descriptor in `fd`, else the error number
// and `fd` left as it was.
long CreatePipeServer(std::string_view pipeName, int& fd);
// Closes a server end and removes its socket file; false when `fd` is not open.
bool ClosePipeServer(std::string_view pipeName, int fd);

// Waits for the next client of the server end `serverFd` (ConnectNamedPipe)
// and gives its instance in `clientFd`. kErrorOperationAborted when `wakeFd`
// (an event's PollFd; -1 for none) became readable first.
long AcceptPipeClient(int serverFd, int& clientFd, int wakeFd = -1);
// The user of the other end of a connected instance; none when unknown.
std::optional<std::uint32_t> PipePeerUid(int fd);

// ---------------------------------------------------------------------------
// Messages (either end)

// Reads one message into `buffer`. A message longer than the buffer is cut
// (kErrorMoreData with the bytes that fit). kErrorBrokenPipe (0 bytes) when
// the other end has gone; kErrorOperationAborted when woken by `wakeFd`.
long ReadPipeMessage(int fd, std::span<char> buffer, std::size_t& bytesRead, int wakeFd = -1);
// Sends `message` as one message; kErrorBrokenPipe when the other end has gone.
long WritePipeMessage(int fd, std::string_view message);

// ---------------------------------------------------------------------------
// The client end

class PipeClient {
 public:
  PipeClient() = default;
  ~PipeClient() { Close(); }
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  // Connects to the pipe: kErrorFileNotFound when no server has created it,
  // kErrorPipeBusy when the server end no longer accepts, kErrorAccessDenied
  // when this user may not connect.
  long Open(std::string_view pipeName);
  bool IsOpen() const { return fd_ >= 0; }
  long Write(std::string_view message) { return WritePipeMessage(fd_, message); }
  long Read(std::span<char> buffer, std::size_t& bytesRead) { return ReadPipeMessage(fd_, buffer, bytesRead); }
  void Close();

 private:
  int fd_ = -1;
};

// Waits until the server of the pipe has created it, `stop` (when given) is
// set, or `timeout` has passed on `clock`: the wait sleeps until the pipe's
// folder changes, the stop or the deadline, nothing in between.
// kErrorSuccess when the pipe is there, kErrorOperationAborted when stopped,
// kErrorSemTimeout when the time ran out.
long WaitPipeCreated(std::string_view pipeName, Clock& clock, std::chrono::milliseconds timeout,
                     const ManualResetEvent* stop = nullptr);

// ---------------------------------------------------------------------------
// Fault switches (tests): each counter makes that many of the next calls fail.
struct PipeFaults {
  std::atomic<int> create{0};  // CreatePipeServer fails with kErrorAccessDenied
  std::atomic<int> accept{0};  // AcceptPipeClient fails with kErrorGenFailure
  std::atomic<int> read{0};    // ReadPipeMessage fails with kErrorBrokenPipe
  std::atomic<int> close{0};   // ClosePipeServer closes but answers false
  void Clear() {
    create = 0;
    accept = 0;
    read = 0;
    close = 0;
  }
};
PipeFaults& PipeFaultSwitches();

}  // namespace platform
