// The request server's lines that a peer causes by connecting: a connection
// dropped before its request was whole ("recvdata\tCode:%d"), a reply the
// peer did not stay for ("ErrorN0:37\tCode:%ld"), a confirmation answer that
// came when none was awaited. Any local user can connect and close at will,
// so each is logged once per peer user, line, code and window, with the
// count of the others of the window in a line of its own (repeated_lines.h).
// Root's and the console user's programs are counted the same way: a
// program of theirs that fails in a loop would fill the log as well, and
// the first line of every sender's window still reads as it always did.
#pragma once

#include <cstdint>
#include <optional>

#include "agent/base/repeated_lines.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// The lines, each with its own text.
enum class ConnectionLine : std::uint32_t {
  kRecvdata,          // "recvdata\tCode:%d"
  kReplyNotSent,      // "ErrorN0:37\tCode:%ld"
  kLateConfirmation,  // "Confirmation answer dropped: no power action waits for it"
};

// ---------------------------------------------------------------------------
// Routines

// True when the line of `user` (the uid owning the peer's socket; none when
// the kernel does not name it: closed, orphaned, not found, which all count
// as one sender) and `code` is to be written now: the first of its window.
bool FirstConnectionLine(ConnectionLine line, std::optional<std::uint32_t> user, long code, int kind);
// Writes the count lines of the windows that have ended (the listener calls
// it for each connection it takes, so a flood's count is written when the
// next connection comes).
void PruneConnectionLines();
// Forgets every window (a reset).
void ResetConnectionLines();

}  // namespace zlv
