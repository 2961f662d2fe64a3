// What a request's peer can make the agent write. Any local user can send
// requests, broken or refused ones as fast as it likes, and every routine
// that serves them may write a line. So while a thread serves the request of
// a peer other than root or the console user (platform::ConsoleSessionUser();
// a peer whose owner is unknown counts as another user), whatever it writes
// is held to once per sender and window (repeated_lines.h):
// - each agent-log line, by its text: the first of the sender's window is
//   written, the rest of the window counted in one line once it has ended,
//   "Repeated\tCount:%llu\tSince:%s\tLine:%s" naming the line and "User:" the
//   sender's uid (or "unknown");
// - its audit lines (audit_file.h), by the sender alone.
// The lines of root's and the console user's requests are written as they
// come, and so is every line written outside such a request (the agent's
// start, its workers' lines). The bound keeps those in the log (and its
// copy) through any flood of another user's. An error met while serving
// another user's request is that request's line: the first of its window is
// written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/log.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Records

// The user a request's peer is counted for: the uid owning the peer's
// socket, none when the kernel does not name it (closed, orphaned, not found).
using PeerUser = std::optional<std::uint32_t>;

// ---------------------------------------------------------------------------
// Routines

// True for root and the console user: the lines of their requests are
// written as they come.
bool IsRootOrConsoleUser(const PeerUser& user);

// The sender of a user's held lines in a RepeatKey: the uid, or a value above
// every uid for a peer whose owner is unknown.
std::uint64_t PeerSender(const PeerUser& user);
// How lines name a user: the uid, or "unknown".
std::string PeerUserText(const PeerUser& user);

// Marks the lines this thread writes until the scope ends as caused by the
// request of `user` (which it looks up as root, the console user or another
// user). Scopes nest: the outer one comes back at the end.
class PeerLinesScope {
 public:
  explicit PeerLinesScope(const PeerUser& user);
  ~PeerLinesScope();
  PeerLinesScope(const PeerLinesScope&) = delete;
  PeerLinesScope& operator=(const PeerLinesScope&) = delete;

 private:
  std::optional<PeerUser> previousUser_;
  bool previousHeld_;
  bool held_;
  ScopedLineGate gate_;  // the gate of held lines, or none
};

// The user whose request this thread serves; none outside a PeerLinesScope.
std::optional<PeerUser> ServedPeer();
// The user whose lines this thread holds to once per window: set inside a
// PeerLinesScope of a user other than root or the console user.
std::optional<PeerUser> HeldPeer();

// Writes the count lines of the agent-log windows that have ended.
void PrunePeerLines();
// Forgets every window without writing its count (a reset).
void ResetPeerLines();

}  // namespace zlv
