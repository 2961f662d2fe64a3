// The datagram socket of the session link: one IPv4 UDP socket bound to a
// loopback port, which sends, waits for and takes datagrams, and tells who
// owns the socket a datagram came from (asked of the kernel in rounds,
// below: a datagram waits for the first round after its arrival).
// Beside it, a path of its own for a few chosen programs: a second socket
// bound to the same address and port and connected to that program, into
// which the host puts that program's datagrams, so that a flood that fills
// the first socket's buffer never drops them. The Linux class sits behind
// CreateUdpTransport; tests hand in a fake that runs on a fake clock.
//
// Every call answers with a socket error number (0 or a kSocket... number of
// net.h), as the suite logs them in its "Code:%d" lines. The real transport
// obeys the fault switches of net.h (create, bind, send, receive, close,
// shutdown).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "platform/sync.h"

namespace platform {

// What the host's socket holds of datagrams not yet read: about 5,000 small
// ones. A burst of one program's datagrams then waits whole for the reader
// instead of being dropped by the host, which would drop another program's
// report that arrives during it as well.
inline constexpr int kUdpReceiveBufferBytes = 4 * 1024 * 1024;

// Who owns the sender of a datagram is asked of the kernel in rounds, each
// after the datagrams it answers for arrived, never by a lookup per
// datagram: a datagram of the socket waits for the first round to begin
// after it arrived that names its sender's owner. The transport holds it
// until then, in the order it came (at once on a quiet link; while
// datagrams keep coming, at most one round each kUdpOwnerRoundPeriod). So an
// owner is as fresh as the kernel's exact lookup after the datagram's
// arrival: a port that changes hands (a program ends, another user's socket
// takes its port) is its new owner's from the new owner's first datagram on,
// and a sender that the round does not name is nobody (its socket has
// closed).
//
// A round asks for what the senders that wait need, and its cost follows
// them, not what other users hold:
// - a few senders (at most kUdpExactSendersPerRound): the kernel's exact
//   lookup of each (LoopbackPeers::OwnerOfUdpPeer), about ten microseconds
//   each however many sockets the host holds;
// - more (a spray of new senders): one dump of the host's UDP sockets on the
//   loopback network (LoopbackPeers::LoopbackUdpSockets), which names every
//   one of them in one request, however many and however fast they come,
//   while the host holds few enough sockets for a dump to cost little
//   (kLoopbackUdpDumpSockets); on a host that holds more (a dump would walk
//   them all, and another user's sockets crowded on one port again for every
//   part of its reply), the exact lookups of the first
//   kUdpExactSendersPerRound, the others left for the next round.
// Rounds are spaced from the end of the one before, by kUdpOwnerRoundPeriod
// or kUdpOwnerRoundSpacing times what that one took, whichever is longer, so
// that they take a small share of the reader's time whatever one costs. A
// link that nobody talks to asks nothing. A program with a path of its own
// (below; at most a few) waits for no round: its owner is the kernel's exact
// answer, asked when its datagram is taken. These times are real time
// (CreateUdpTransport).

// The shortest time from the end of one round to the start of the next: the
// longest a datagram waits for its owner while datagrams keep coming and
// rounds cost little, and what bounds them to 40 a second. Short enough that
// what is read meanwhile and must be held stays small (kUdpHeldBytes).
inline constexpr std::chrono::milliseconds kUdpOwnerRoundPeriod{25};
// A round that took longer spaces the next by this many times what it
// took, so that rounds take at most about a twentieth of the reader's time.
inline constexpr int kUdpOwnerRoundSpacing = 20;
// The senders a round looks up one by one at most; more senders waiting at
// once are answered by a dump where the host's table can be dumped.
inline constexpr std::size_t kUdpExactSendersPerRound = 16;
// A host whose table cannot be dumped, or holds too many sockets for a
// dump, is asked for a dump again after this long; meanwhile its rounds
// look up their senders one by one.
inline constexpr std::chrono::milliseconds kUdpOwnerDumpRetry{1000};
// Datagrams held for the next round at most, in bytes, each counted with
// kUdpHeldDatagramCost more for its keeping: what a reader takes in one
// kUdpOwnerRoundPeriod (a few thousand datagrams) many times over, up to the
// size of the socket's own buffer (kUdpReceiveBufferBytes). Beyond it a
// datagram is dropped unread, as the host drops one its socket's buffer
// cannot take. The paths' datagrams (the console session's programs) are
// never held: their senders are asked of the kernel at once (OwnerLookup's
// kAtOnce), so another user's flood neither drops nor delays them.
inline constexpr std::size_t kUdpHeldBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kUdpHeldDatagramCost = 64;
// Exact lookups outside the rounds, in one second of the clock: a sender a
// dump cannot tell (several sockets of different owners could take our
// datagrams to it: two binds with SO_REUSEADDR, one bound to a device), or
// one whose round's answer has been let go meanwhile (a reader that was held
// up for many rounds). Each costs about ten microseconds, so the cap holds
// them to about 1 % of a core; beyond it such a sender is not asked until the
// next second. A program with a path of its own is asked apart from them,
// whatever the count (kAtOnce).
inline constexpr int kUdpOwnerLookupsPerSecond = 1000;

// What the transport knows of a sender's owner.
struct SenderOwner {
  std::optional<std::uint32_t> uid;  // none: nobody (closed, not found), or not asked
  // The sender needed an exact lookup and the second's were spent: not
  // asked, so its owner is not known either way.
  bool notAsked = false;
  friend bool operator==(const SenderOwner&, const SenderOwner&) = default;
};

// How a sender's owner is found.
enum class OwnerLookup {
  // A sender whose datagram the transport gave: the newest round's answer
  // for it; where a dump cannot tell, or no answer is kept, exactly, within
  // kUdpOwnerLookupsPerSecond (not asked once the second's are spent).
  kFromRounds,
  // A program with a path of its own: exactly, now, whatever the count and
  // whatever the rounds said; so what it sent is answered for without a round.
  kAtOnce,
};

// Which socket takes a datagram that we (`local`) send to `peer`, as the
// kernel chooses among the records of a dump: a socket at `peer`'s port,
// bound to `peer`'s address or to every address, and not connected
// elsewhere (its remote address and port, where set, are ours).
struct UdpReceiverChoice {
  std::optional<std::uint32_t> uid;  // the one owner of every such socket
  // Such sockets of different owners, or one bound to a device: which one
  // the kernel picks is for its exact lookup to say.
  bool ambiguous = false;
  friend bool operator==(const UdpReceiverChoice&, const UdpReceiverChoice&) = default;
};
// `sockets` sorted by their local port, as UdpSenderOwners keeps them.
UdpReceiverChoice ChooseUdpReceiver(std::span<const UdpSocketRecord> sockets, const Endpoint& peer,
                                    const Endpoint& local);

// The owners of datagram senders on the loopback network, asked of the
// kernel in numbered rounds taken on a clock (above): each round answers for
// the senders that wait, by their exact lookups or by a dump, and keeps its
// answers for the datagrams that arrived before it began. Safe to call from
// several threads; a round runs outside the lock of the others, one at a time.
class UdpSenderOwners {
 public:
  // Every socket that can take our datagrams; none when the kernel cannot
  // be asked or the host holds too many sockets to dump.
  using Dump = std::function<std::optional<std::vector<UdpSocketRecord>>()>;
  // The kernel's exact answer for one sender.
  using Lookup = std::function<std::optional<std::uint32_t>(const Endpoint& peer)>;
  // `clock` must outlive the owners.
  UdpSenderOwners(Clock& clock, Dump dump, Lookup lookup, int lookupsPerSecond = kUdpOwnerLookupsPerSecond);

  // The owner of `peer` (we being `local`) by the newest round that answered
  // for it (a dump, or its exact lookup); nobody when that one does not name
  // it. Where that dump cannot tell, or no answer of it is kept, the kernel
  // is asked exactly now, within the second's lookups (not asked beyond
  // them). kAtOnce: the kernel's exact answer now.
  SenderOwner OwnerOf(const Endpoint& peer, const Endpoint& local, OwnerLookup lookup = OwnerLookup::kFromRounds);

  // The number of the first round to begin from now on: a datagram that has
  // arrived by now is answered for once Answered(its sender, that number) holds.
  std::uint64_t NextRound();
  // Whether round `round` or a later one answered for `peer`: a dump, or an
  // exact lookup of it.
  bool Answered(const Endpoint& peer, std::uint64_t round);
  // How long until a round may be taken (0: now).
  std::chrono::milliseconds UntilRoundAllowed();
  // Takes a round for the senders that wait, `waiting` (the oldest datagram's
  // first), when one may be taken now: true when this call took one. More
  // than kUdpExactSendersPerRound of them are dumped when the host can be
  // (else the first ones are looked up); fewer are looked up one by one.
  bool RoundIfAllowed(std::span<const Endpoint> waiting);
  // Whether the latest dump tried failed (the table cannot be dumped, or
  // holds too many sockets) within kUdpOwnerDumpRetry: rounds look their
  // senders up one by one meanwhile.
  bool Undumpable();
  // Forgets every round and answer (a new socket).
  void Forget();

 private:
  // An exact answer for one sender, and the round it belongs to: it answers
  // for the datagrams that arrived before that round began.
  struct Answer {
    std::uint64_t round = 0;
    std::optional<std::uint32_t> uid;
  };
  // Rounds whose exact answers are kept: a reader hands the transport's
  // owner of a datagram on long before so many more rounds have passed.
  static constexpr std::uint64_t kKeptRounds = 64;

  std::chrono::milliseconds UntilRoundAllowedLocked(std::uint64_t now) const;
  bool DumpDueLocked(std::uint64_t now) const;
  SenderOwner Exactly(const Endpoint& peer);

  Clock& clock_;
  Dump dump_;
  Lookup lookup_;
  const int lookupsPerSecond_;
  std::mutex rounding_;  // one round at a time; taken before mutex_
  std::mutex mutex_;
  std::uint64_t roundsBegun_ = 0;
  std::uint64_t roundsTaken_ = 0;         // rounds ended
  std::uint64_t roundEnd_ = 0;            // tick count at the end of the latest
  std::uint64_t roundTook_ = 0;           // its duration, ms
  std::vector<UdpSocketRecord> sockets_;  // of the latest whole dump, by local port
  std::uint64_t dumpRound_ = 0;           // its round; 0: none
  std::optional<std::uint64_t> dumpFailedAt_;  // tick count of the latest dump that failed, since the last whole one
  std::unordered_map<std::uint64_t, Answer> answers_;  // by address and port
  std::uint64_t keptFrom_ = 0;            // answers of rounds before this one are let go
  std::uint64_t secondStart_ = 0;         // tick count of the present second's first exact lookup outside a round
  int lookupsThisSecond_ = 0;
};

class UdpTransport {
 public:
  virtual ~UdpTransport() = default;

  // A fresh socket (an open one is closed first, with every path), with
  // room for kUdpReceiveBufferBytes of waiting datagrams where the host
  // allows it.
  virtual long Create() = 0;
  // Binds the socket to `local` (port 0: a free port) when no other socket
  // holds that address and port, as one socket of the transport's own group:
  // only this process's paths join it. kSocketAddressInUse when the port is
  // held, whoever holds it.
  virtual long Bind(const Endpoint& local) = 0;
  // The bound address (port 0 before the bind).
  virtual Endpoint Local() const = 0;
  // One datagram of exactly `data`, from the bound address and port.
  virtual long Send(const Endpoint& to, std::span<const char> data) = 0;
  // Waits until a datagram is waiting on the socket or a path, or a held one
  // may be taken (its round is due), or another reader held what it read
  // while this one waited for nothing held (kReady: a receive that then
  // finds nothing to give is followed by a wait for the held one's round),
  // `stop` is set (kWoken; null: no stop) or `timeout` has passed on the
  // transport's clock (kTimedOut). A path opened meanwhile is waited on too.
  virtual WaitResult Wait(std::chrono::milliseconds timeout, ManualResetEvent* stop) = 0;
  // Takes the datagrams whose owners can be told into `batch` (emptied
  // first) without blocking: first those held for a round that has been
  // taken since they came, then what is waiting: the paths' (at most half
  // the batch while the socket has some waiting too), then the socket's. A
  // datagram of the socket is given only once a round begun after it
  // arrived has answered for its sender: what waits when no round may be
  // taken yet is held, in the order it came, until one does; a path's is
  // given at once.
  // 0 when one or more were taken, kSocketWouldBlock when none was (nothing
  // waiting, or all of it held). A datagram longer than the batch's buffers
  // is cut and marked.
  virtual long ReceiveBatch(DatagramBatch& batch) = 0;
  // The user owning the socket at `peer` (the one this socket's datagrams to
  // `peer` reach), as UdpSenderOwners::OwnerOf answers: for a datagram that
  // ReceiveBatch gave, from a round begun after it arrived (nobody when that
  // one does not name its sender). A program with a path is looked up
  // exactly, now, whatever the count.
  virtual SenderOwner PeerOwner(const Endpoint& peer) = 0;

  // A path of its own for `peer`: a second socket bound to the same address
  // and port and connected to `peer`, into which the host puts `peer`'s
  // datagrams from then on. It grants nothing by itself: a datagram that
  // comes through it is one like any other. 0 when it is open (or was
  // already), else the error number (the socket is not bound, the host
  // refused); the datagrams then go on arriving at the socket.
  virtual long OpenPath(const Endpoint& peer) = 0;
  // Closes `peer`'s path; its datagrams arrive at the socket again. What the
  // path held unread is dropped, as the host drops a datagram it cannot
  // deliver. Nothing happens when `peer` has none.
  virtual void ClosePath(const Endpoint& peer) = 0;
  // The peers with a path, in the order they were opened.
  virtual std::vector<Endpoint> Paths() const = 0;

  // Shuts the socket down (a waiting thread wakes) and closes it, and with it every path.
  virtual long Shutdown() = 0;
  virtual long Close() = 0;

  // One waiting datagram (ReceiveBatch with room for one), without blocking:
  // kSocketWouldBlock when none is waiting; a longer one than the buffer is
  // cut (kSocketMessageTooLong, `received` the bytes kept).
  long Receive(std::span<char> buffer, std::size_t& received, Endpoint& from);
};

// The host's UDP socket, its time-outs on `clock`, its rounds of owners
// paced on `dumpClock`: none, the machine's own clock, for a round costs
// real time and a port changes hands in real time, whatever time the
// program's clock emulates (a scaled or held one included). Both clocks must
// outlive it.
std::unique_ptr<UdpTransport> CreateUdpTransport(Clock& clock, Clock* dumpClock = nullptr);

}  // namespace platform
