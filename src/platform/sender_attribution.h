// Who sent a datagram, decided from what the kernel's lookups told: the
// session link's first safety rule, as pure functions over marks and
// answers, so that the rule can be read and tested in one place. The reader
// that gathers the marks and asks the kernel is HeldDatagrams
// (held_datagrams.h).
//
// The rule. A lookup names who holds a port now, not who sent what came
// before: a program ends, and another user's socket may take its port
// between a datagram's arrival and the lookup. So a datagram is its named
// socket's own (confirmed) only when a lookup that ended before the datagram
// came already named that same socket (its inode) at the sender's address
// and port, and the lookup made after it was read names it still: the
// socket held the port throughout. Otherwise the datagram is given with the
// socket named after it, unconfirmed: it is answered, and acts for nobody.
//
// A socket that was there before the reader began counts as named before
// any datagram came: the look at root's and the console user's sockets as
// the link's socket starts (HeldDatagrams::NameAtStart) begins its run at a
// mark below every mark of the new socket, so that a program that ran
// across an agent restart is heard at its first datagram.
//
// "Before it came" needs no clock. The reader numbers its steps in order
// (marks): each lookup's start and end, each receive, each time a socket is
// found empty. The host keeps a socket's datagrams in the order they came,
// so a datagram read after a receive that found its socket empty came after
// that receive (its `emptyBefore` mark), and after every lookup that ended
// before it.
//
// A port shared is nobody's. The lookup names the one socket that would
// take our answer; another socket may hold the port beside it and have sent
// the datagram. So, for the users whose datagrams act for the console session
// or root, the sockets at the port are looked at after the lookup
// (SharedPortVerdict): anything but the named socket alone there makes its
// datagrams nobody's, and a look the kernel could not answer makes them
// "not asked". Every error errs toward less right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/endpoint.h"
#include "platform/loopback_owners.h"

namespace platform {

// ---------------------------------------------------------------------------
// A datagram's own socket

// The run of lookups that named one socket at a sender's address and port.
struct NamingRun {
  std::optional<SocketOwner> named;  // by its latest lookup that could ask; none: no socket there
  std::uint64_t since = 0;           // end mark of the run's first lookup; 0: no socket named
  friend bool operator==(const NamingRun&, const NamingRun&) = default;
};

// The run after a lookup that ended at mark `end` gave `answer`: the same
// socket named again keeps the run's start; another socket begins a run at
// `end`; no socket ends it. A lookup that could not ask says nothing of the
// socket there, so the run goes on across it.
NamingRun ContinueNamingRun(const NamingRun& run, const OwnerAnswer& answer, std::uint64_t end);

// The rule itself: a socket named by a run that began at mark `namedSince`
// sent a datagram whose socket was last found empty at `emptyBefore` only
// when that run's first lookup ended before the empty look, so before the
// datagram came. `namedSince` 0 (no socket named) never confirms.
constexpr bool NamedBeforeItCame(std::uint64_t namedSince, std::uint64_t emptyBefore) {
  return namedSince != 0 && namedSince < emptyBefore;
}

// Who sent one datagram, by the lookup made after it was read (`answer`)
// and the run of lookups naming that socket (`namedSince`, as the run stood
// after `answer`): the kernel not asked gives no socket and `asked` false;
// no socket there gives no socket; else the named socket, confirmed by
// NamedBeforeItCame. Never shared: that is SharedPortVerdict's to say.
SenderOwner AttributeDatagram(const OwnerAnswer& answer, std::uint64_t namedSince, std::uint64_t emptyBefore);

// ---------------------------------------------------------------------------
// A port shared

// One of the kernel's answers as a port's check gathers it: not asked yet,
// asked and not answered (`value` none), or its answer.
template <class T>
struct KernelAnswer {
  bool asked = false;
  std::optional<T> value;
};

// What is known of the port of a sender whose lookup named socket `named`
// (its inode), gathered in this order, each asked only while the ones before
// leave the verdict open.
struct PortLook {
  std::uint64_t named = 0;
  // The user of a group of sockets at the port (SO_REUSEPORT, which the host
  // forms of one user's sockets only) that counts as one with `named`, which
  // is that user's: the agent's sockets at its port, where the socket that
  // takes a program's datagrams may be a connected one of the group. None:
  // `named` itself must be the port's one socket.
  std::optional<std::uint32_t> group;
  // Found shared within kUdpSharedPortTime: nobody's without another look.
  bool sharedLately = false;
  // A dump within kUdpLonePortTime found `named` alone there: the wildcards'
  // look suffices until then.
  bool aloneLately = false;
  // The sockets bound to every address at the port, of either family
  // (UdpWildcardSocketsAt).
  KernelAnswer<std::vector<SocketOwner>> wildcards;
  // Every socket at the port that can send IPv4 from it, whatever its address
  // (UdpIpv4SendersAt, broken off past one, or for a group past
  // kUdpGroupSocketsAtMost: one record more tells).
  KernelAnswer<std::vector<UdpSocketRecord>> dump;
  // Whether a socket of ours with SO_REUSEADDR could bind the sender's
  // address and port beside `named` (it set SO_REUSEADDR).
  KernelAnswer<bool> shareable;
};

// The verdict on a port, or what is to be asked next to reach one.
enum class PortSharing {
  kAlone,       // `named` alone there, no other may bind beside it: its datagrams may be its own
  kShared,      // another socket shares the port, or may bind beside it for a moment: nobody's
  kCannotTell,  // the kernel could not answer a look: the datagrams are given as not asked
  kGone,        // `named` has left the port since its lookup: the datagrams are no socket's
  kAskWildcards,
  kAskDump,
  kAskProbe,
};

// The sockets of a group at a port that a dump may bring before it is taken
// for shared: the agent's link holds its receiving sockets and a path for
// each of a few programs there (a handful); a dump is broken off one past it.
inline constexpr std::size_t kUdpGroupSocketsAtMost = 16;

// The verdict from what `look` holds. Shared: another socket on every
// address; `named` not among the sockets on every address (bound to one
// address, or connected: its port is free on every other address of the
// host, where another user's socket may bind, send naming this address as
// its source and close before any look); a dump with a second socket; the
// probe able to bind beside it. Alone: the wildcards name `named` alone, and
// either a recent dump found it alone or the dump names it alone and the
// probe could not bind beside it. Asks for the next look while those
// before it leave the verdict open.
//
// With a `group`, its sockets count as one: the sockets on every address are
// all the group's (at least one), the dump brings the group's alone (more
// than kUdpGroupSocketsAtMost: shared), `named` among them, and the probe
// cannot bind beside them. A socket of the group on every address without
// SO_REUSEADDR leaves the port to no other user on any address, so `named`
// may be one of the group bound to one address or connected.
PortSharing SharedPortVerdict(const PortLook& look);

// The kernel's looks that a port's check asks for, in the order it asks:
// the sockets on every address at a port, every socket there that can send
// IPv4 (at most `most` wanted), and whether a socket of ours with
// SO_REUSEADDR binds an address and port beside what holds it. Each answers
// none when the kernel could not be asked.
struct PortLookups {
  std::function<std::optional<std::vector<SocketOwner>>(std::uint16_t port)> wildcards;
  std::function<std::optional<std::vector<UdpSocketRecord>>(std::uint16_t port, std::size_t most)> dump;
  std::function<std::optional<bool>(const Endpoint& at)> shareable;
};

// Asks `ask` for each look that SharedPortVerdict wants for the port of
// `at`, in turn, until it gives a verdict; `look` keeps what was asked (the
// caller learns from it which looks were made). Both ends of the session
// link judge a port by it: the agent its programs' ports, the session
// program the agent's.
PortSharing CheckPortSharing(PortLook& look, const Endpoint& at, const PortLookups& ask);

// Who sent a datagram of a port found other than alone (kShared,
// kCannotTell, kGone): nobody's (shared), not asked, or no socket.
SenderOwner OwnerOfPort(PortSharing verdict);

}  // namespace platform
