// The datagram socket of the session link: one IPv4 UDP socket bound to a
// loopback port, which sends, waits for and takes datagrams, and tells who
// owns the socket a datagram came from (remembered a short while). Beside
// it, a path of its own for a few chosen programs: a second socket bound to
// the same address and port and connected to that program, into which the
// host puts that program's datagrams, so that a flood that fills the first
// socket's buffer never drops them. The Linux class sits behind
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

// How long the owner the kernel named for a sender (its address and port) is
// taken as that sender's owner without asking again. Remembering spares a
// flood from a few sockets one kernel lookup per datagram. The price: a
// socket that closes frees its port for any user, and until this time has
// passed a datagram from another user's socket that took the port counts as
// the first owner's (or as nobody's, when the first sender was already
// gone). One second keeps that window short while the kernel is still asked
// at most once a second for each sender.
inline constexpr std::chrono::milliseconds kUdpPeerOwnerMemory{1000};
// Senders remembered at once at most: beyond it (more senders than this
// within kUdpPeerOwnerMemory) a new sender is looked up every time.
inline constexpr std::size_t kUdpPeerOwnersRemembered = 4096;
// Kernel lookups of senders not remembered, in one second of the clock. Each
// costs about ten microseconds (a netlink request and its answer), so the cap
// holds them to about 1 % of a core; a sender that opens a new socket every
// few datagrams would otherwise make the reader look up nearly every one. The
// link's own senders (a few dozen session programs, each looked up again
// after kUdpPeerOwnerMemory of silence) need a few a second. Beyond it a
// sender not remembered is not looked up until the next second; a program
// with a connected path of its own is looked up whatever the count.
inline constexpr int kUdpOwnerLookupsPerSecond = 1000;

// What the transport knows of a sender's owner.
struct SenderOwner {
  std::optional<std::uint32_t> uid;  // none: nobody (closed, not found), or not asked
  // The second's lookups were spent and the sender was not remembered: not
  // asked, so its owner is not known either way.
  bool notAsked = false;
  friend bool operator==(const SenderOwner&, const SenderOwner&) = default;
};

// Whether a lookup counts against kUdpOwnerLookupsPerSecond.
enum class OwnerLookup {
  kWithinCap,  // any sender: not asked once the second's lookups are spent
  kAlways,     // a program with a path of its own: always asked
};

// The owners of datagram senders, each remembered for kUdpPeerOwnerMemory on
// a clock, an unknown owner too (a sender that closed its socket is asked
// about no more often than one that lives), with at most `lookupsPerSecond`
// lookups of senders not remembered in each second of the clock. Safe to
// call from several threads.
class UdpPeerOwnerMemory {
 public:
  using Lookup = std::function<std::optional<std::uint32_t>(const Endpoint& peer)>;
  // `clock` must outlive the memory.
  UdpPeerOwnerMemory(Clock& clock, Lookup lookup, int lookupsPerSecond = kUdpOwnerLookupsPerSecond)
      : clock_(clock), lookup_(std::move(lookup)), lookupsPerSecond_(lookupsPerSecond) {}

  // The owner of `peer`: remembered, else looked up (and remembered); not
  // asked (and not remembered) when `lookup` is kWithinCap and this second's
  // lookups are spent.
  SenderOwner OwnerOf(const Endpoint& peer, OwnerLookup lookup = OwnerLookup::kWithinCap);
  // Forgets every sender (a new socket).
  void Forget();

 private:
  struct Remembered {
    std::optional<std::uint32_t> owner;
    std::uint64_t until = 0;  // tick count
  };
  Clock& clock_;
  Lookup lookup_;
  const int lookupsPerSecond_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Remembered> senders_;  // by address and port
  std::uint64_t earliestEnd_ = 0;  // while full: no sender is out of time before this tick
  std::uint64_t secondStart_ = 0;  // tick count of the present second's first lookup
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
  // Waits until a datagram is waiting on the socket or a path (kReady),
  // `stop` is set (kWoken; null: no stop) or `timeout` has passed on the
  // transport's clock (kTimedOut). A path opened meanwhile is waited on too.
  virtual WaitResult Wait(std::chrono::milliseconds timeout, ManualResetEvent* stop) = 0;
  // Takes the waiting datagrams into `batch` (emptied first) without
  // blocking: the paths' first (at most half the batch while the socket has
  // some waiting too), then the socket's. 0 when one or more were taken,
  // kSocketWouldBlock when none was waiting. A datagram longer than the
  // batch's buffers is cut and marked.
  virtual long ReceiveBatch(DatagramBatch& batch) = 0;
  // The user owning the socket at `peer` (the one this socket's datagrams to
  // `peer` reach). The host's transport remembers each sender's owner for
  // kUdpPeerOwnerMemory and looks up at most kUdpOwnerLookupsPerSecond
  // senders a second, but a program with a path always.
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

// The host's UDP socket, its time-outs on `clock` (which must outlive it).
std::unique_ptr<UdpTransport> CreateUdpTransport(Clock& clock);

}  // namespace platform
