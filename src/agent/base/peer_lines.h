// What a request's peer can make the agent write. Any local user can send
// requests, broken or refused ones as fast as it likes, and every routine
// that serves them may write a line. So while a thread serves the request of
// a peer without any right on the machine (neither root, nor an
// administrator of it, nor the console user, platform::ConsoleSessionUser();
// a peer whose owner is unknown has none), whatever it writes is held to
// once per sender and window (repeated_lines.h):
// - each agent-log line, by its text: the first of the sender's window is
//   written, the rest of the window counted in one line once it has ended,
//   "Repeated\tCount:%llu\tSince:%s\tLine:%s" naming the line and "User:" the
//   sender's uid (or "unknown");
// - its audit lines (audit_file.h), by the sender and the operation.
// The lines of the requests of root, an administrator and the console user
// are written as they come, and so is every line written outside such a
// request (the agent's start, its workers' lines). The bound keeps those in
// the log (and its copy) through any flood of another user's. An error met
// while serving another user's request is that request's line: the first of
// its window is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/log.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// The sender of held lines whose peer's owner is unknown: above every uid.
inline constexpr std::uint64_t kUnknownPeerUser = std::uint64_t{1} << 32;

// ---------------------------------------------------------------------------
// Records

// The user a request's peer is counted for: the uid owning the peer's
// socket, none when the kernel does not name it (closed, orphaned, not found).
using PeerUser = std::optional<std::uint32_t>;

// A request's peer as the agent serves it: the user owning its socket,
// looked up once for the request, the dotted address it connected from, and
// what that user may do, each asked of the machine on its first need and
// kept for the request (root needs no look; another user's requests need the
// console's session and the machine's administrators). One thread serves a
// request: a RequestPeer is not shared between threads.
class RequestPeer {
 public:
  // `address`: the dotted IPv4 address of the peer's connection; empty for
  // a peer known only by its user (the reception's parse and busy answer).
  explicit RequestPeer(PeerUser user, std::string address = {}) : user_(user), address_(std::move(address)) {}

  const PeerUser& user() const { return user_; }
  // What the request's audit line names after "Client:" and the console's
  // activity is judged by (IsServedPeer).
  const std::string& address() const { return address_; }
  // Root or the console session's user: the person at the machine
  // (IsRootOrConsoleUser, console_user.h).
  bool RootOrConsoleUser() const;
  // Root or an administrator of the machine (platform::IsMachineAdministrator).
  bool Administrator() const;
  // Root, an administrator or the console user: any right beyond asking for
  // information. The lines of such a peer's requests are written as they come.
  bool HasAnyRight() const;

 private:
  PeerUser user_;
  std::string address_;
  mutable std::optional<bool> rootOrConsoleUser_;
  mutable std::optional<bool> administrator_;
};

// ---------------------------------------------------------------------------
// Routines

// The sender of a user's held lines in a RepeatKey: the uid, or
// kUnknownPeerUser for a peer whose owner is unknown.
std::uint64_t PeerSender(const PeerUser& user);
// How lines name a sender: the uid, or "unknown".
std::string PeerSenderText(std::uint64_t sender);

// The gate of the lines a thread writes while it serves a request of
// `peer`: a line of a peer without any right passes when it is the first of
// its text from that user in the window; a peer with a right passes every
// line.
class PeerLineGate final : public LineGate {
 public:
  explicit PeerLineGate(const RequestPeer& peer) : peer_(peer) {}
  bool Pass(std::string_view text, int kind) override;

 private:
  const RequestPeer& peer_;
};

// Marks the lines this thread writes until the scope ends as caused by the
// request of `peer` (which must outlive the scope). Root's lines pass no
// gate; any other peer's pass this scope's PeerLineGate, which asks what
// the user may do only when a line is written. Scopes nest: the outer gate
// comes back at the end.
class PeerLinesScope {
 public:
  explicit PeerLinesScope(const RequestPeer& peer);
  PeerLinesScope(const PeerLinesScope&) = delete;
  PeerLinesScope& operator=(const PeerLinesScope&) = delete;

 private:
  PeerLineGate gate_;
  ScopedLineGate scoped_;  // this scope's gate, or none for root
};

// Writes the count lines of the agent-log windows that have ended.
void PrunePeerLines();
// Forgets every window without writing its count (a reset).
void ResetPeerLines();

}  // namespace zlv
