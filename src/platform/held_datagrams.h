// The datagrams the session link's reader has read, held until the kernel
// names their senders (HeldDatagrams), and how its pieces work together
// (below). The transport (udp_transport.h) reads and hands them here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/expiring_ports.h"
#include "platform/held_store.h"
#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "platform/round_plan.h"
#include "platform/sender_attribution.h"

namespace platform {

// ---------------------------------------------------------------------------
// Who sent a datagram
//
// HeldDatagrams below carries out what four pieces decide or keep, each in
// a file of its own: the rule of who sent a datagram and the verdict on a
// port shared (sender_attribution.h), the room, the lines and the eviction
// of what is held (held_store.h), and the rounds' schedule and plan
// (round_plan.h). This is how they work together.
//
// Who sent a datagram is the rule's to say (sender_attribution.h): its
// socket's only when a lookup ended before it came and one made after it
// name the same socket, and no other socket could have sent it from that
// port; otherwise it is answered and acts for nobody (SenderOwner). What
// follows is how the reader gathers what the rule needs. The look at root's
// and the console user's sockets as the socket starts names theirs as a
// lookup would, before anything is read (NameAtStart).
//
// "Before it came" needs no clock: the host keeps a socket's datagrams in the
// order they came, so every datagram read after a receive that found the
// socket empty came after that receive, and after every lookup that ended
// before it. A path's datagrams all came after the path was made. So the
// reader numbers its steps in order (marks): each lookup's start and end,
// each receive, each time a socket is found empty and each path made. A
// lane takes its marks from the same count: the last time its socket was
// found empty, taken before the receive that found it so, goes with what
// is read off it after; after a round the reader looks at the group's
// sockets (a peek) so that what a program sends once its lookup has ended
// is seen to have come after it.
//
// Every datagram waits, held, for a lookup of its sender begun after it was
// read; a path's program is looked up as soon as it has sent (one lookup
// for what it sent together) when the share allows one now, else first in
// the next round: its lookups come out of the same share as the rounds', so
// that what comes through a path (another user may send through a dead
// program's path from its port, or name its address as a source) never
// postpones the rounds beyond their share. A path whose lookup names another
// socket than its program's, or none, or a shared port, is closed at once
// (TakeClosedPaths): its sender's datagrams then wait in line as any other's.
// The socket's senders are looked up in rounds, bounded by the time they
// take, not by a count:
// - fair: senders are taken in the order of their oldest datagram not yet
//   answered for, so a sender that always has a datagram waiting goes
//   behind those that came meanwhile once it was named;
// - within a share of the reader's time: a round ends once it has taken
//   kUdpOwnerRoundTime, and the next begins no sooner than
//   kUdpOwnerShareDivisor - 1 times what it took after its end, whatever a
//   lookup cost (a crowded kernel slot makes one slow); while more than
//   kUdpPressedHeldBytes are held, kUdpOwnerPressedShareDivisor - 1 times:
//   the rounds then take up to half of the reader's time, so that what
//   waits is named within tens of milliseconds, before newcomers push it
//   out of a full room, and no spray, however fast or slow to look up,
//   makes them take more;
// - each round by exact lookups (the kernel's lookup of one socket each), or
//   by dumps of the host's UDP sockets at the waiting senders' ports (one
//   after another, the oldest senders first, while the round's time lasts),
//   whichever costs less as measured (while more than kUdpPressedHeldBytes
//   wait, a dump of a whole dump's worth unless it costs more than
//   kUdpPressedDumpFactor times their lookups): what a round's lookups took (as their
//   mean, so that one rare slow lookup weighs as one of many) and each
//   dump's time are kept (running means), and a round dumps when its
//   senders' lookups would cost more than a dump; a round that dumps looks
//   its oldest sender up by itself first, so a lookup's cost goes on being
//   learnt (while a lookup has cost more than a dump, only now and then).
//   A round's exact lookups are asked together, in growing numbers up to
//   kUdpLookupsAtOnce. No count of sockets another user may hold decides it.
// What waits is bounded (kUdpHeldBytes); a datagram that comes when the room
// is full takes the place of one of the sender that holds most, or, while
// every sender holds one, of one of kUdpEvictionDraws senders drawn at
// random whose address holds most (held_store.h).
//
// A port's check (CheckPortSharing of sender_attribution.h) is made only
// for a datagram whose lookup names a socket of root or of the console
// session's user (ActingUsers): the lookups of the sockets bound to every
// address at the port for each such datagram (microseconds, a walk of that
// port's slot only); a dump of every socket at the port and the probe of
// SO_REUSEADDR at the port's first such datagram and again once
// kUdpLonePortTime has passed. A port where another is found is nobody's
// (SenderOwner::shared) for kUdpSharedPortTime: its datagrams are given so
// without a look meanwhile, so that sending more from it costs nothing more.
// Not seen: a socket of the same user's beside it (SO_REUSEPORT, which only
// one user's sockets share) bound within kUdpLonePortTime of the port's
// last dump.
// The checks are made in the rounds' time, the oldest first: what another
// user's sharers make them cost comes out of the rounds' share. Errors go
// toward less right: a check the kernel could not answer gives the datagram
// as not asked, and one that finds the named socket gone, as no socket's.

// A port learnt slow stays so this long (its next sender is then looked
// up once more to learn it again); at most this many are kept, the one
// whose time ends first forgotten first.
inline constexpr std::chrono::seconds kUdpSlowPortTime{60};
inline constexpr std::size_t kUdpSlowPortsAtMost = 1024;
// A port a dump found one socket's is dumped again no sooner than this for
// that socket's datagrams (each is still checked by the lookups of the
// sockets bound to every address there): a dump walks every UDP socket of
// the host (docs/performance.md, owner_lookup_bench), so another user's
// sockets raise what one costs, never how often one is made.
inline constexpr std::chrono::seconds kUdpLonePortTime{10};
// Lone ports remembered at most (the one whose time ends first is forgotten
// first: its next datagram is dumped for again).
inline constexpr std::size_t kUdpLonePortsAtMost = 1024;
// A port found shared stays nobody's this long without another dump: a
// sharer that stays is found again at its end, and one that left makes the
// port its program's again within that time.
inline constexpr std::chrono::seconds kUdpSharedPortTime{30};
// Shared ports remembered at most (the one whose time ends first is
// forgotten first: its next datagram is checked again, one dump).
inline constexpr std::size_t kUdpSharedPortsAtMost = 1024;

// The look at root's and the console user's sockets as a new socket starts
// (HeldDatagrams::NameAtStart) is cut short after this long: the kernel's
// filter cannot leave out another user's sockets on the loopback network,
// and a slot of its table crowded with them makes each part of the reply
// walk it again (docs/performance.md, "The look at the start").
inline constexpr std::chrono::milliseconds kUdpStartLookTime{500};

// Which socket takes a datagram that we (`local`) send to `peer`, as the
// kernel chooses among the records of a dump: a socket at `peer`'s port,
// bound to `peer`'s address or to every address, and not connected
// elsewhere (its remote address and port, where set, are ours).
struct UdpReceiverChoice {
  std::optional<SocketOwner> socket;  // the one socket that takes it
  // Several such sockets (of one user or more), or one bound to a device:
  // which one the kernel picks, and which one sent, cannot be told.
  bool ambiguous = false;
  friend bool operator==(const UdpReceiverChoice&, const UdpReceiverChoice&) = default;
};
// `sockets` sorted by their local port.
UdpReceiverChoice ChooseUdpReceiver(std::span<const UdpSocketRecord> sockets, const Endpoint& peer,
                                    const Endpoint& local);

// The datagrams a reader has read, held until a lookup begun after each was
// read names its sender, then given in the order they were read with who
// sent them (above). It asks the kernel and times it, keeps what it learnt
// of ports (slow, crowded, shared, alone), of the paths' programs and of
// each sender (the run of its lookups naming one socket, by the store's id
// for it; a sender whose port's check waits it pins in the store), and
// carries out what the pieces decide: it keeps the datagrams in a HeldStore,
// names their senders by AttributeDatagram and SharedPortVerdict, and takes
// its rounds as NextRoundAt, UntilTurn and PlanRound say. One thread uses it (the reader); Mark may be called
// from any thread (a path being made).
class HeldDatagrams {
 public:
  // The kernel's exact answers for senders, asked together, in their
  // order: the socket our datagrams to each reach.
  using Lookup = std::function<std::vector<OwnerAnswer>(std::span<const Endpoint> peers)>;
  // The host's UDP sockets that can take our datagrams at any of `ports`;
  // none when the kernel cannot be asked. A reply that brings more than
  // `most` is broken off, with what came so far (more than `most`).
  using Dump =
      std::function<std::optional<std::vector<UdpSocketRecord>>(std::span<const std::uint16_t> ports, std::size_t most)>;
  // A monotonic time, in which lookups are timed and rounds spaced.
  using Monotonic = std::function<std::chrono::nanoseconds()>;
  // The host's sockets at a port that can send from it (UdpIpv4SendersAt):
  // none when the kernel cannot be asked; broken off past `most`.
  using Senders =
      std::function<std::optional<std::vector<UdpSocketRecord>>(std::uint16_t port, std::size_t most)>;
  // The sockets bound to every address at a port (UdpWildcardSocketsAt):
  // none when the kernel cannot be asked.
  using Wildcards = std::function<std::optional<std::vector<SocketOwner>>(std::uint16_t port)>;
  // Whether the socket at `at` lets another bind beside it (it set
  // SO_REUSEADDR): a socket of ours with SO_REUSEADDR binds `at` and lets it
  // go at once; none when that cannot be told.
  using Shareable = std::function<std::optional<bool>(const Endpoint& at)>;
  // The users whose sockets' datagrams act for the console session or root
  // (root and the console user), asked once a round.
  using ActingUsers = std::function<std::vector<std::uint32_t>()>;
  // The sockets of `users` that can take IPv4 datagrams on the loopback
  // network (LoopbackPeers::LoopbackUdpSocketsOf): none when the kernel
  // cannot be asked.
  using SocketsOf =
      std::function<std::optional<std::vector<UdpSocketRecord>>(std::span<const std::uint32_t> users)>;

  // `local` names our end for the dumps' choice (ChooseUdpReceiver).
  HeldDatagrams(Monotonic now, Lookup lookup, Dump dump, std::function<Endpoint()> local);
  // Checks the ports of the datagrams whose lookups name a socket of
  // `acting`'s users for a socket beside it (above). Until it is called,
  // none is checked.
  void CheckSharing(Senders senders, Wildcards wildcards, Shareable shareable, ActingUsers acting);

  // One look, as a new socket starts and before anything is read from it,
  // at the sockets of the acting users (CheckSharing's; none until it is
  // called) on the loopback network, each taken as named by a lookup that
  // ended with the look: a socket that was there before a datagram came was
  // named before it came, however it was learnt. So the first datagram of a
  // program of root's or the console user's that ran before the reader
  // started is its own, as its next would be, when a lookup after it names
  // the same socket there (and its port is found its alone); a socket that
  // has since been replaced by another at its address and port names
  // nothing (its run ends with the lookup that names the other). A sender
  // is learnt so at 127.0.0.1 and the port of a socket bound to every
  // address (where the companion's datagrams to the link come from), or at
  // the address of one bound to a loopback address, when that socket alone
  // of those found would take our datagrams there; one connected elsewhere,
  // or bound to a device, is passed over. Every error errs toward less
  // right: a look the kernel could not answer, or one cut short, names
  // fewer.
  void NameAtStart(const SocketsOf& socketsOf);

  // The next mark: after every mark taken before it.
  std::uint64_t Mark();

  // Holds datagram `i` of `batch`, read at mark `read` from a socket last
  // found empty at mark `emptyBefore` (it came after that). Beyond the room
  // another datagram makes way for it (above).
  void Hold(const DatagramBatch& batch, std::size_t i, std::uint64_t read, std::uint64_t emptyBefore);
  // Holds every datagram of `batch` so, in their order, but an empty one
  // (no event: nothing to keep); the memory of their senders is readied for
  // the whole batch first.
  void HoldAll(const DatagramBatch& batch, std::uint64_t read, std::uint64_t emptyBefore);
  // Looks `peer` up (a path's program that has sent) now when the share
  // allows a lookup now, else first in the next round: what it holds is
  // answered for. The time it takes counts against the share.
  void LookUpNow(const Endpoint& peer);
  // Takes a round for the senders that wait when one may be taken now, and
  // a lookup of the slow line when its share allows: true when it took one.
  bool RoundIfDue();
  // How long until a round or a slow lookup may be taken; none when no
  // sender waits for one.
  std::optional<std::chrono::nanoseconds> UntilRound();
  // Whether datagrams answered for wait to be given.
  bool Ready() const { return store_.Ready(); }
  // Gives the datagrams answered for into the free room of `batch`, in the
  // order they were read, each with who sent it.
  void Give(DatagramBatch& batch);
  // The paths' programs: their lookups are kept whatever their number. A
  // path's program is the socket last named at its peer when the path is
  // first kept (else the one its first lookup names).
  void Keep(std::vector<Endpoint> peers);
  // The paths whose lookup named another socket than their program's, or
  // none, or whose port was found shared, since the last call: to be closed.
  std::vector<Endpoint> TakeClosedPaths();
  // Lets everything go (a new socket).
  void Clear();

  // What was asked and held: the measure by which the tests hold the rounds
  // to their share and to what they may ask of the kernel beside another
  // user's senders, and the benchmarks report it. Increments only; the link
  // does not act on it.
  struct Counts {
    std::uint64_t lookups = 0;    // exact lookups
    std::uint64_t dumps = 0;      // dumps taken (each failed one too)
    std::uint64_t brokenOff = 0;  // dumps broken off at a crowded port
    std::uint64_t rounds = 0;
    std::uint64_t evicted = 0;    // datagrams that made way for another
    std::uint64_t wildcardChecks = 0;  // lookups of the sockets bound to every address at a port
    std::uint64_t shareChecks = 0;   // dumps of a port for a socket beside the one named (and binds beside it)
    std::uint64_t sharedFound = 0;   // of them, those that found one
    std::uint64_t slowLookups = 0;   // lookups of the slow line
    std::uint64_t namedAtStart = 0;  // senders learnt by the look at the start (NameAtStart)
    std::size_t heldBytes = 0;    // now, with their keeping
    std::size_t senders = 0;      // whose lookups are kept now
  };
  Counts counts() const;

 private:
  using Sender = HeldStore::Sender;
  using Datagram = HeldStore::Datagram;
  // A sender whose lookup named a socket of an acting user, and whose
  // datagrams read before that lookup began wait for a dump of its port.
  struct Check {
    std::uint64_t key = 0;
    SocketOwner named;
    std::uint64_t before = 0;      // the lookup's start mark
    std::uint64_t namedSince = 0;  // the sender's run of lookups naming `named` then
  };
  // The lookup's answer for `key`'s waiting datagrams, begun at mark `start`
  // and ended at `end`; `asked` false: the kernel could not be asked. Those
  // of a socket of an acting user wait for their port's check.
  void Answer(std::uint64_t key, const OwnerAnswer& answer, std::uint64_t start, std::uint64_t end);
  // Gives `key`'s waiting datagrams read before mark `before`, each with
  // `ownerOf(datagram)`; the sender goes back in line when some remain.
  template <class OwnerOf>
  void GiveWaiting(std::uint64_t key, std::uint64_t before, const OwnerOf& ownerOf);
  // Whether the sender's port's check waits (a Check in checks_): the
  // sender is pinned in the store then, and only then, so that it is kept
  // for its check however idle; it is out of line meanwhile.
  static bool CheckWaits(const Sender& sender) { return sender.pinned; }
  // Dumps the port of the oldest waiting check and answers for its sender.
  void RunCheck();
  bool ActsFor(std::uint32_t uid) const;
  // A path's program named `owner` (none: no socket; shared: its port is
  // shared): the path closes unless that is its program.
  void NamePathsProgram(std::uint64_t key, const std::optional<SocketOwner>& owner, bool shared);
  bool Shared(std::uint16_t port, std::chrono::nanoseconds now);
  // Exact lookups of `keys`' senders, asked together.
  void Exact(std::span<const std::uint64_t> keys);
  // Dumps the ports of `keys`' senders and answers for them: false when the
  // dump failed or was broken off (a crowded port, remembered), and nobody
  // was answered for.
  bool DumpRound(const std::vector<std::uint64_t>& keys);
  bool Crowded(std::uint16_t port, std::chrono::nanoseconds now);
  // Where the sender waits for its lookup: the slow line when its port was
  // learnt slow (at its front when only taken for slow), never for a path's
  // program (it is looked up first in its round, whatever its port costs).
  LinePlace PlaceOf(const Sender& sender) const;
  // The sender's run of lookups naming one socket (none begun when it was
  // never named).
  NamingRun& RunOf(const Sender& sender);
  // Learns from a lookup of `peers` together that took `took` whether their
  // ports are slow.
  void LearnCost(std::span<const Endpoint> peers, std::chrono::nanoseconds took, std::chrono::nanoseconds now);
  // Looks the slow line's first sender up when its share allows: true when it did.
  bool SlowIfDue();
  // A round of the line, when one is due: true when it took one.
  bool Round();
  // The senders in line from its front, at most `count`, looking at no more
  // than `lookAtMost` places (one whose port was learnt slow goes to the slow line).
  std::vector<std::uint64_t> Line(std::size_t count, std::size_t lookAtMost);
  void SpaceAfter(std::chrono::nanoseconds start, std::chrono::nanoseconds took);

  Monotonic now_;
  Lookup lookup_;
  Dump dump_;
  std::function<Endpoint()> local_;
  std::atomic<std::uint64_t> marks_{0};
  HeldStore store_;  // the datagrams, their senders and lines, and the room
  // Each sender's run of lookups naming one socket, by its id in the store
  // (Sender::id), up to the last id named. A forgotten sender's is let go
  // as the store tells (HeldStore::Forgotten), and all of them by Clear, so
  // that a sender given the id later starts afresh. The lookups' answers
  // read and write it; holding a datagram never does.
  std::vector<NamingRun> runs_;
  // Ports learnt slow, until then.
  struct SlowPort {
    bool alone = false;  // a lookup by itself was slow (else: asked with a slow one)
  };
  ExpiringPorts<SlowPort> slowPorts_{kUdpSlowPortsAtMost};
  std::chrono::nanoseconds nextSlow_{0};
  std::map<std::uint64_t, std::optional<SocketOwner>> pathOwners_;  // by key: the paths' programs
  std::vector<Endpoint> closedPaths_;
  std::deque<std::uint64_t> urgent_;  // paths' programs to look up first in the next round
  std::chrono::nanoseconds nextRound_{0};
  RoundCostModel costs_;  // what lookups and dumps have cost
  ExpiringPorts<> crowded_{kUdpCrowdedPortsAtMost};  // ports left out of dumps, until then
  PortLookups portLookups_;  // wildcards, dump, probe
  // Ports a dump found one socket's (its inode), until then.
  ExpiringPorts<std::uint64_t> lonePorts_{kUdpLonePortsAtMost};
  ActingUsers acting_;
  std::vector<std::uint32_t> actingNow_;  // acting_'s answer, asked once a round
  std::deque<Check> checks_;              // in the order the lookups named them
  ExpiringPorts<> shared_{kUdpSharedPortsAtMost};  // ports found shared: nobody's until then
  Counts counts_;
};

}  // namespace platform
