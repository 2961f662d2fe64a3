// The session link's records, shared by the link's own files
// (agent/power/link) and included by them alone: the datagrams as the link
// hands them on, what an exchange waits in, a login not yet confirmed, the
// lines logged once, and the limits of what the link keeps. No behaviour:
// the helpers that keep no state are link_helpers.h's, the link's state is
// its object's (session_link.h, whose head maps the folder's files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "agent/power/link_wire.h"
#include "platform/clock.h"
#include "platform/endpoint.h"
#include "platform/sync.h"

namespace zlv::link_records {

// ---------------------------------------------------------------------------
// Constants

// Datagrams taken off the socket in one receive. The endpoint looks at its
// stop, and at what the exchanges handed back, after each such batch.
inline constexpr std::size_t kDatagramsPerLook = 64;
// Logins whose senders are not yet confirmed (each its program's first
// datagram) kept at most: a session program sends one at its start, so a
// few users' programs fit many times over; beyond it the oldest is
// forgotten (its program's next login or heartbeat registers it).
inline constexpr std::size_t kMaxUnconfirmedLogins = 64;
// Senders whose reports wait for their confirmation at most, in each of two
// rooms (the console session's user and root; every other user), and
// reports kept for one sender at most. A program confirms its sender with
// the datagram after its first, so one report a sender is the rule; the
// oldest sender, or a sender's oldest report, makes way beyond them.
inline constexpr std::size_t kMaxSendersWithUnconfirmedReports = 64;
inline constexpr std::size_t kMaxUnconfirmedReportsPerSender = 8;

// ---------------------------------------------------------------------------
// Senders

// One number for a sender, its address and port (platform::EndpointKey): a
// program is its address and port. 0 is no sender.
using platform::EndpointKey;

// ---------------------------------------------------------------------------
// Lines logged once (LinkLines::First)

// What a once-only line is about; each has its own format.
enum class OnceLine {
  kMalformed,
  kRefused,
  kQueueFull,
  kNotConsoleUser,
  kSnoozeNotAsked,
  kPathFailed,
  kNoProgram,     // one line for every command that found no program of the console user
  kOwnerNotKnown, // one line for every command whose program's owner the kernel could not be asked
  kUnconfirmed,   // a datagram whose sender was not named before it came acts for nobody
};

// ---------------------------------------------------------------------------
// Datagrams and exchanges

// A datagram as the endpoint hands it on, in the order it came: to the
// exchange that waits for its program, or to its own answer.
struct Received {
  ParsedEvent event;
  std::string bytes;
  platform::Endpoint from;
  std::uint32_t owner = 0;   // the user owning the socket named at `from` after it was read
  std::uint64_t inode = 0;   // that socket
  bool fresh = false;
  std::uint64_t order = 0;  // the link's order of datagrams as it was received
  // That socket was named there before it came too: it sent it. Otherwise
  // it is answered and acts for nobody (it may be an earlier holder's of
  // the port); it still tells an exchange whose program it is now.
  bool confirmed = true;
  // A report answered as it came, unconfirmed, whose program's next
  // datagram has confirmed it since: it acts now, and is not answered again.
  bool answered = false;
  // From a port that another socket shares: nobody's, and never kept.
  bool shared = false;
  // When it was received (the agent's clock).
  platform::LocalTime came;
};

// What the datagrams of one exchange's program go into.
struct Mailbox {
  std::deque<Received> items;
  platform::ManualResetEvent* arrived = nullptr;  // set while items wait
};

// One sendtouser call waiting for its turn, or running.
struct Ticket {
  std::uint64_t peer = 0;  // the EndpointKey of its program
  std::string key;  // the command and its values; empty: never shared
  bool started = false;
  bool done = false;
  SendOutcome outcome;  // once done: its callers' (a joined copy shares the exchange)
};

// ---------------------------------------------------------------------------
// Logins not yet confirmed

// A login whose sender was not named before it came (a program's first
// datagram), kept until its program's next datagram confirms it: the login
// then registers and acts as it would have. The console user's or root's
// login is handed to their actor at once, which sends the program its
// working brightness (the login's first command, which goes only to the
// socket the kernel names there now, the owner's): the program's answer is
// that next datagram.
struct UnconfirmedLogin {
  ParsedEvent event;
  platform::Endpoint from;
  std::uint32_t owner = 0;   // of the socket named there after it was read
  std::uint64_t inode = 0;   // that socket
  std::uint64_t order = 0;
  bool withActor = false;    // its actor holds it (elicits the next datagram)
  bool confirmed = false;    // confirmed while its actor held it: the actor acts on it
};

}  // namespace zlv::link_records
