// Named pipes of the emulated machine: "\\.\pipe\<name>" is an AF_UNIX
// SOCK_SEQPACKET socket <machine>/pipe/<name>, so each write arrives as one
// message, as on a message-type pipe. The folder is created 0700 and the
// socket 0600: only the user who runs the server (and root) can connect; the
// server sees the connected client's user (SO_PEERCRED).
//
// Calls answer with the platform's error numbers (errors.h and below).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace platform {

// ---------------------------------------------------------------------------
// Constants

inline constexpr long kErrorBrokenPipe = 109;         // the other end has gone
inline constexpr long kErrorInvalidName = 123;        // not a pipe name
inline constexpr long kErrorPipeBusy = 231;           // the server takes no connection
inline constexpr long kErrorPipeNotConnected = 233;   // no client is connected
inline constexpr long kErrorPipeConnected = 535;      // a client is connected already
inline constexpr long kErrorOperationAborted = 995;   // the wait was woken

// "\\.\pipe\" (the prefix of every pipe name).
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// ---------------------------------------------------------------------------
// Names

// <machine>/pipe/<name> of "\\.\pipe\<name>" (prefix compared without regard
// to case); none for another text, an empty name, or a name holding a
// separator, "..", or a control character.
std::optional<std::filesystem::path> PipePath(std::string_view pipeName);

// ---------------------------------------------------------------------------
// The server end

// One server end serving one client at a time, used by one thread. A wait is
// ended from another thread through the wake descriptor, never by closing.
class PipeServer {
 public:
  PipeServer() = default;
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the pipe, replacing a socket left by an earlier run. kErrorSuccess,
  // kErrorInvalidName, kErrorAccessDenied or kErrorGenFailure.
  long Create(std::string_view pipeName);
  bool IsValid() const { return listenFd_ >= 0; }

  // Waits for a client (or returns at once with kErrorPipeConnected when one
  // is connected). kErrorOperationAborted when `wakeFd` (an event's PollFd;
  // -1 for none) became readable first; kErrorInvalidHandle without a pipe.
  long Connect(int wakeFd = -1);
  // The connected client's user; none without a client.
  std::optional<std::uint32_t> ClientUid() const;

  // Reads one message. A message longer than the buffer is cut
  // (kErrorMoreData with the bytes that fit). kErrorBrokenPipe (0 bytes) when
  // the client has gone; kErrorOperationAborted when woken by `wakeFd`.
  long Read(std::span<char> buffer, std::size_t& bytesRead, int wakeFd = -1);
  long Write(std::string_view message);

  // Drops the client (the server end stays for the next one).
  long Disconnect();
  // Closes the pipe and removes its socket. kErrorInvalidHandle when it was not open.
  long Close();

 private:
  int listenFd_ = -1;
  int clientFd_ = -1;
  std::filesystem::path path_;
};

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
  // Sends `message` as one message.
  long Write(std::string_view message);
  // Reads one message; kErrorBrokenPipe (0 bytes) when the server has gone.
  long Read(std::span<char> buffer, std::size_t& bytesRead);
  void Close();

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Fault switches (tests): each counter makes that many of the next calls of
// the step fail (create and connect with kErrorGenFailure, read with
// kErrorBrokenPipe, close with kErrorInvalidHandle).
struct PipeFaults {
  std::atomic<int> create{0};
  std::atomic<int> connect{0};
  std::atomic<int> read{0};
  std::atomic<int> close{0};
  void Clear();
};
PipeFaults& PipeFaultSwitches();

}  // namespace platform
