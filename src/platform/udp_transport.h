// The datagram socket of the session link: one IPv4 UDP socket bound to a
// loopback port, which sends, waits for and takes datagrams, and tells who
// owns the socket a datagram came from (from dumps of the host's UDP
// sockets, below: a datagram waits for the first dump after its arrival).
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
#include "platform/net.h"
#include "platform/sync.h"

namespace platform {

// What the host's socket holds of datagrams not yet read: about 5,000 small
// ones. A burst of one program's datagrams then waits whole for the reader
// instead of being dropped by the host, which would drop another program's
// report that arrives during it as well.
inline constexpr int kUdpReceiveBufferBytes = 4 * 1024 * 1024;

// Who owns the sender of a datagram is taken from dumps of the host's UDP
// sockets on the loopback network (LoopbackPeers::LoopbackUdpSockets), never
// from a lookup per sender: a dump costs what the number of sockets costs
// (about 25 us for each family on a host with few, 1 us more for each
// socket), and however many senders a spray brings, however fast, they cost
// at most one dump each kUdpOwnerDumpPeriod. A datagram is answered for by
// the first dump taken after it arrived: the transport holds it until then
// (at once on a quiet link; at most kUdpOwnerDumpPeriod on a host with few
// sockets while datagrams keep coming). So an owner is as fresh as the
// kernel's exact lookup after the datagram's arrival was: a port that
// changes hands (a program ends, another user's socket takes its port) is
// its new owner's from the new owner's first datagram on, and a sender that
// the dump does not name is nobody (its socket has closed). A program with a
// path of its own (below; at most a few) waits for no dump: its owner is
// the kernel's exact answer, asked when its datagram is taken. These times
// are real time (CreateUdpTransport).

// The shortest time between the starts of two dumps: the longest a datagram
// waits for its owner on a host with few sockets while datagrams keep
// coming, and what bounds the dumps a spray of new senders causes to 40 a
// second (about 0.2 % of a core). Short enough that what is read meanwhile
// and must be held stays small (kUdpHeldBytes).
inline constexpr std::chrono::milliseconds kUdpOwnerDumpPeriod{25};
// A dump of many sockets takes longer: the time between the starts of two
// dumps is at least this many times the last one took, so that dumps take at
// most a twentieth of the reader's time whatever the number of sockets (a
// user with 10,000 open sockets makes a dump take about 10 ms: one every
// 200 ms) ...
inline constexpr int kUdpOwnerDumpSpacing = 20;
// ... and never longer than this. A host whose table cannot be dumped is
// asked again after this long; meanwhile each sender is looked up exactly
// and its answer stands until then.
inline constexpr std::chrono::milliseconds kUdpOwnerDumpPeriodMax{1000};
// Datagrams held for the next dump at most, in bytes, each counted with
// kUdpHeldDatagramCost more for its keeping: what a reader takes in one
// kUdpOwnerDumpPeriod (a few thousand datagrams) many times over, up to the
// size of the socket's own buffer (kUdpReceiveBufferBytes). Beyond it a
// datagram is dropped unread, as the host drops one its socket's buffer
// cannot take. The paths' datagrams (the console session's programs) are
// never held: their senders are asked of the kernel at once (OwnerLookup's
// kAtOnce), so another user's flood neither drops nor delays them.
inline constexpr std::size_t kUdpHeldBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kUdpHeldDatagramCost = 64;
// Exact lookups of senders (the kernel's own choice of receiver, through
// LoopbackPeers::OwnerOfUdpPeer) in one second of the clock. They are asked
// only where a dump cannot tell: several sockets of different owners could
// take our datagrams to the sender (two binds with SO_REUSEADDR, one bound to
// a device), or the host's table cannot be dumped. Each costs about ten
// microseconds, so the cap holds them to about 1 % of a core; beyond it such
// a sender is not asked until the next second. A program with a path of its
// own is asked apart from them, whatever the count (kAtOnce).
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
  // Any sender: from the latest dump; where it cannot tell, exactly, within
  // kUdpOwnerLookupsPerSecond (not asked once the second's are spent).
  kFromDump,
  // A program with a path of its own: exactly, now, whatever the count and
  // whatever the dump says; so what it sent is answered for without a dump.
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

// The owners of datagram senders on the loopback network, from dumps of the
// host's UDP sockets taken on a clock, never sooner after the one before than
// kUdpOwnerDumpPeriod (or kUdpOwnerDumpSpacing times what that one took, up
// to kUdpOwnerDumpPeriodMax). A sender the dump cannot tell
// (UdpReceiverChoice's `ambiguous`), and every sender while the host's table
// cannot be dumped, is looked up exactly, at most `lookupsPerSecond` a
// second, each answer kept until the next dump. Safe to call from several
// threads; a dump runs outside the lock of the others.
class UdpSenderOwners {
 public:
  // Every socket that can take our datagrams; none when the kernel cannot be asked.
  using Dump = std::function<std::optional<std::vector<UdpSocketRecord>>()>;
  // The kernel's exact answer for one sender.
  using Lookup = std::function<std::optional<std::uint32_t>(const Endpoint& peer)>;
  // `clock` must outlive the owners.
  UdpSenderOwners(Clock& clock, Dump dump, Lookup lookup, int lookupsPerSecond = kUdpOwnerLookupsPerSecond);

  // The owner of `peer` (we being `local`) from the latest dump, a new one
  // taken first when one may be taken now; nobody when the dump does not
  // name `peer`. Not asked when `peer` needs an exact lookup beyond the
  // second's. kAtOnce: the kernel's exact answer now.
  SenderOwner OwnerOf(const Endpoint& peer, const Endpoint& local, OwnerLookup lookup = OwnerLookup::kFromDump);

  // The number of the first dump to begin from now on: a datagram that has
  // arrived by now is answered for once DumpTaken(that number) holds.
  std::uint64_t NextDump();
  bool DumpTaken(std::uint64_t dump);
  // How long until a dump may be taken (0: now).
  std::chrono::milliseconds UntilDumpAllowed();
  // Takes a dump when one may be taken now: true when this call took one.
  bool DumpIfAllowed();
  // Whether the latest dump failed (the host's table cannot be dumped): its
  // senders are looked up exactly until the next try, with nothing to wait for.
  bool Undumpable();
  // Forgets the dump and every answer (a new socket).
  void Forget();

 private:
  std::chrono::milliseconds UntilDumpAllowedLocked(std::uint64_t now) const;
  SenderOwner Exactly(const Endpoint& peer);

  Clock& clock_;
  Dump dump_;
  Lookup lookup_;
  const int lookupsPerSecond_;
  std::mutex dumping_;  // one dump at a time; taken before mutex_
  std::mutex mutex_;
  std::vector<UdpSocketRecord> sockets_;  // of the latest dump, by local port
  bool dumped_ = false;                   // the latest dump was whole (false: none, or it failed)
  std::uint64_t dumpsBegun_ = 0;
  std::uint64_t dumpsTaken_ = 0;          // the number of the latest dump that ended
  std::uint64_t dumpStart_ = 0;           // tick count at its start
  std::uint64_t dumpTook_ = 0;            // its duration, ms
  std::unordered_map<std::uint64_t, std::optional<std::uint32_t>> exact_;  // by address and port, until the next dump
  std::uint64_t secondStart_ = 0;         // tick count of the present second's first exact lookup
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
  // may be taken (its dump is due), or another reader held what it read
  // while this one waited for nothing held (kReady: a receive that then
  // finds nothing to give is followed by a wait for the held one's dump),
  // `stop` is set (kWoken; null: no stop) or `timeout` has passed on the
  // transport's clock (kTimedOut). A path opened meanwhile is waited on too.
  virtual WaitResult Wait(std::chrono::milliseconds timeout, ManualResetEvent* stop) = 0;
  // Takes the datagrams whose owners can be told into `batch` (emptied
  // first) without blocking: first those held for a dump that has been
  // taken since they came, then what is waiting: the paths' (at most half
  // the batch while the socket has some waiting too), then the socket's. A
  // datagram of the socket is given only once a dump taken after it arrived
  // can answer for its sender: what waits when no dump may be taken yet is
  // held, in the order it came, until the next; a path's is given at once.
  // 0 when one or more were taken, kSocketWouldBlock when none was (nothing
  // waiting, or all of it held). A datagram longer than the batch's buffers
  // is cut and marked.
  virtual long ReceiveBatch(DatagramBatch& batch) = 0;
  // The user owning the socket at `peer` (the one this socket's datagrams to
  // `peer` reach), as UdpSenderOwners::OwnerOf answers: for a datagram that
  // ReceiveBatch gave, from a dump taken after it arrived (nobody when that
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

// The host's UDP socket, its time-outs on `clock`, its dumps of the host's
// sockets paced on `dumpClock`: none, the machine's own clock, for a dump
// costs real time and a port changes hands in real time, whatever time the
// program's clock emulates (a scaled or held one included). Both clocks must
// outlive it.
std::unique_ptr<UdpTransport> CreateUdpTransport(Clock& clock, Clock* dumpClock = nullptr);

}  // namespace platform
