// Named pipes of the emulated machine. "\\.\pipe\<name>" is an AF_UNIX
// SOCK_SEQPACKET socket at <machine>/pipe/<name> (the folder private to its
// owner, mode 0700): message boundaries are kept as with a message-type pipe.
// The server end is a listening socket; each client connection is one pipe
// instance.
#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

namespace platform {

// Error numbers of the pipe calls beyond those of errors.h.
inline constexpr long kErrorFilenameTooLong = 206;  // the socket path does not fit sun_path
inline constexpr long kErrorPipeBusy = 231;         // another live server holds the name

// The host path of a pipe name ("\\.\pipe\ZelvaneServicepipe"); the part after
// the last "\" names the socket. Empty for a name without one.
std::filesystem::path PipePath(std::string_view pipeName);

// Creates the server end of the pipe: the socket bound at PipePath and
// listening. A socket file left by a server that has ended is replaced.
// kErrorSuccess with the descriptor in `fd`, else the error number and `fd`
// left as it was.
long CreatePipeServer(std::string_view pipeName, int& fd);
// Closes a server end and removes its socket file; false when `fd` is not open.
bool ClosePipeServer(std::string_view pipeName, int fd);

// Fault switches (tests): each counter makes that many of the next calls fail.
struct PipeFaults {
  std::atomic<int> create{0};  // CreatePipeServer fails with kErrorAccessDenied
  void Clear() { create = 0; }
};
PipeFaults& PipeFaultSwitches();

}  // namespace platform
