// The session link's private pieces, shared by its files and included by
// them alone (power/user_link*.cpp): the lines logged once, the events
// waiting for the actors, the exchanges' record and the helpers each part
// of the link uses.
//
//   user_link.cpp           the link's state, these helpers
//   user_link_endpoint.cpp  reading (the socket's one reader), who may
//                           speak, the logins not yet confirmed, the waiting
//                           queues, the actors and the endpoint thread
//   user_link_events.cpp    the actions on events and the proxy report
//   user_link_exchange.cpp  sendtouser: tickets, turns, mailboxes
//   user_link_paths.cpp     the paths of the console session's programs
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/base/power_state.h"
#include "agent/power/link_budget.h"
#include "agent/power/link_wire.h"
#include "agent/power/user_link.h"
#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/udp_transport.h"

namespace zlv::link_internal {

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
// Lines logged once (user_link.cpp)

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

// True when `line` for `who` (a port, an address and port, or a user id)
// and `kind` is the first of its window (repeated_lines.h): the caller
// writes it. The further ones of the window are counted and written as one
// count line once it has ended.
bool FirstTime(OnceLine line, std::uint64_t who, std::int32_t kind);

// The order of a datagram received now: higher than every earlier one's.
// The users table keeps it with each registration, so an event acted on
// late never moves an entry that a later datagram registered.
std::uint64_t NextLinkOrder();

// ---------------------------------------------------------------------------
// Events waiting for the actors (user_link_endpoint.cpp)

struct WaitingEvents {
  std::mutex mutex;
  std::array<std::condition_variable, 2> added;  // by queue
  std::array<std::deque<PendingLinkEvent>, 2> queues;
  bool stopping = false;  // the endpoint ends: the actors leave
};

WaitingEvents& Waiting();
// The place of `queue` in WaitingEvents' arrays.
std::size_t IndexOf(LinkQueue queue);

// ---------------------------------------------------------------------------
// Exchanges (user_link_exchange.cpp)

// A datagram as the endpoint hands it on, in the order it came: to the
// exchange that waits for its program, or to its own answer.
struct Received {
  ParsedEvent event;
  std::string bytes;
  platform::Endpoint from;
  std::uint32_t owner = 0;   // the user owning the socket named at `from` after it was read
  std::uint64_t inode = 0;   // that socket
  bool fresh = false;
  std::uint64_t order = 0;  // NextLinkOrder as it was received
  // That socket was named there before it came too: it sent it. Otherwise
  // it is answered and acts for nobody (it may be an earlier holder's of
  // the port); it still tells an exchange whose program it is now.
  bool confirmed = true;
  // A report answered as it came, unconfirmed, whose program's next
  // datagram has confirmed it since: it acts now, and is not answered again.
  bool answered = false;
  // From a port that another socket shares: nobody's, and never kept.
  bool shared = false;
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

struct LinkExchanges {
  std::mutex mutex;
  std::condition_variable changed;              // an exchange ended, or the link closes
  std::list<std::shared_ptr<Ticket>> tickets;   // waiting and running, in call order
  std::map<std::uint64_t, Mailbox*> running;    // by the EndpointKey of the program
  std::set<std::uint64_t> silent;               // programs (EndpointKey) that left an exchange unanswered
  bool closing = false;                         // the socket is about to close: nothing starts
  // What the endpoint answers and leaves for the actors, in the order it
  // came: each datagram that no exchange took, and what an exchange's
  // program sent that was not its answer (handed back in order), so that a
  // program's datagrams are acted on in the order it sent them.
  std::deque<Received> forEndpoint;
  // Set while forEndpoint holds something: the endpoint's wait ends.
  platform::ManualResetEvent* endpointWake = nullptr;
  // Held while forEndpoint is answered, so that its datagrams are answered
  // one at a time and in order, whichever thread answers them (the
  // endpoint, or a test that hands datagrams in itself).
  std::mutex answering;
  // Counts the changes that wake WaitExchanges' waiters: a wait on the
  // clock looks at it alone, so that no lock is taken under the clock's.
  std::atomic<std::uint64_t> changes{0};
};

LinkExchanges& Exchanges();
// Waits, with the exchanges' mutex held by `lock`, until `ready()` holds.
void WaitExchanges(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);
// Leaves `received` for the endpoint, after what waits for it already, and
// wakes it; the exchanges' mutex is held by the caller.
void LeaveForEndpointLocked(LinkExchanges& x, Received received);

// ---------------------------------------------------------------------------
// Helpers of every part (user_link.cpp)

// Whether the agent's debug flag asks for the link's console lines.
bool Debug();
// The link's socket; none before the first endpoint started.
std::shared_ptr<platform::UdpTransport> CurrentSocket();
void SendAck(platform::UdpTransport& socket, const platform::Endpoint& to);
std::unique_ptr<platform::UdpTransport> HostTransport();
// The console user's name (Findusername); empty when nobody is at the console.
std::u16string FindConsoleUser();
// The console session user's uid; none when nobody is at the console.
std::optional<std::uint32_t> ConsoleUserId();
// The host uid of the user a session program names (its domain dropped,
// then as spelt, then in lower case); none when the host does not know it.
std::optional<std::uint32_t> UserIdOfName(std::u16string_view name);
// The host's account name of `uid`; none when it has none.
std::optional<std::u16string> AccountNameOf(std::uint32_t uid);
void SetCurrentUserEverywhere(std::u16string_view name);
// Enters `name` with `program` in the users table (logging an entry taken
// over), and keeps the paths to match (KeepPaths); a stale registration
// changes nothing.
LinkRegistration Enter(std::u16string_view name, const LinkProgram& program,
                       LinkRegister how = LinkRegister::kMove);
// The owner of the socket at `peer` as the kernel names it now: an exact
// lookup of the socket our datagrams to `peer` reach, never a remembered
// one (`asked` false: the kernel could not be asked, the owner is not known
// either way).
platform::OwnerAnswer SocketOwnerNow(const platform::UdpTransport& socket, const platform::Endpoint& peer);
// Whether that answer still names the program that `owner`'s socket
// registered there: the kernel names `owner`, or root, as its owner now.
// Not so (another user's socket is there, or none) is an ended program,
// unless the kernel could not be asked.
bool StillItsProgram(const platform::OwnerAnswer& now, std::uint32_t owner);
// The program at `peer` of `owner`'s socket has ended (its socket is gone,
// or another user's holds its address and port): its entries address nobody
// (SessionUsers::EndProgram), its path closes and its silence is forgotten.
void EndProgram(const platform::Endpoint& peer, std::uint32_t owner);
// The name a login registers: its own when it has at least two
// characters, else the console user's.
std::u16string LoginName(const ParsedEvent& e);
// The login line of `name` (normalised) in the audit file, for a program
// whose socket `owner` owns (WriteAuditLogin): each one of root's and the
// console user's; of another user, the first of its window, the further
// ones counted in one line of the audit file. So another user's logins, at
// whatever rate, add two lines a minute.
void WriteLoginLine(std::u16string_view name, std::uint32_t owner);

// ---------------------------------------------------------------------------
// The endpoint's (user_link_endpoint.cpp)

// Each owner's datagrams handled in the present second.
LinkBudget& Budget();
// Another user's report was acknowledged and starts nothing; one log line
// per user and kind, however often it comes.
void NoteOtherUsersReport(std::int32_t kind, std::uint32_t owner);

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
// Takes `pending`'s unconfirmed login off the endpoint for its actor: none
// when it is gone (another login of its program, or its program ended).
std::optional<UnconfirmedLogin> UnconfirmedLoginOf(const PendingLinkEvent& pending);
// The actor has sent the program its working brightness: true when the
// login was confirmed meanwhile (the actor acts on it); otherwise the
// endpoint leaves it for the actor once a later datagram confirms it, and
// its brightness goes again then.
bool ActorSentBrightness(const PendingLinkEvent& pending);
// Forgets every unconfirmed login and report (a reset, a new endpoint).
void ForgetUnconfirmedLogins();

// ---------------------------------------------------------------------------
// Paths (user_link_paths.cpp)

// After `registration` of `peer`, whose socket `owner` owns: the programs of
// a user who no longer acts for the console session lose their paths, and
// so does a program that lost its entry to `peer` and holds no other; `peer`
// gets one when `owner` acts for the console session (its user, or root),
// the one registered longest ago giving its own up beyond kMaxLinkPaths. A path
// that cannot be opened is logged once per program and window
// ("InfoS:UdpPathFailed\tPort:%d\tCode:%d"); the program's datagrams go on
// arriving at the socket.
void KeepPaths(const LinkRegistration& registration, const platform::Endpoint& peer, std::uint32_t owner);
// `peer`'s program has ended: its path closes, unless another entry still
// holds `peer`.
void ClosePathOf(const platform::Endpoint& peer);
// A program of `owner` that is not registered yet (its login is not yet
// confirmed) gets a path when `owner` acts for the console session and a
// path is free, or one offered to an earlier login still unconfirmed (the
// one offered longest ago) makes way: it takes no registered program's path.
void OfferPath(const platform::Endpoint& peer, std::uint32_t owner);
// Forgets every path (the socket closes with them, or a new one begins).
void ForgetPaths();

}  // namespace zlv::link_internal
