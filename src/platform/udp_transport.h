// The datagram socket of the session link: one IPv4 UDP socket bound to a
// loopback port, which sends, waits for and takes datagrams, and tells who
// owns the socket a datagram came from (remembered a short while). The Linux class sits behind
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
#include <unordered_map>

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

// The owners of datagram senders, each remembered for kUdpPeerOwnerMemory on
// a clock, an unknown owner too (a sender that closed its socket is asked
// about no more often than one that lives). Safe to call from several threads.
class UdpPeerOwnerMemory {
 public:
  using Lookup = std::function<std::optional<std::uint32_t>(const Endpoint& peer)>;
  // `clock` must outlive the memory.
  UdpPeerOwnerMemory(Clock& clock, Lookup lookup) : clock_(clock), lookup_(std::move(lookup)) {}

  // The owner of `peer`: remembered, else looked up (and remembered).
  std::optional<std::uint32_t> OwnerOf(const Endpoint& peer);
  // Forgets every sender (a new socket).
  void Forget();

 private:
  struct Remembered {
    std::optional<std::uint32_t> owner;
    std::uint64_t until = 0;  // tick count
  };
  Clock& clock_;
  Lookup lookup_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Remembered> senders_;  // by address and port
  std::uint64_t earliestEnd_ = 0;  // while full: no sender is out of time before this tick
};

class UdpTransport {
 public:
  virtual ~UdpTransport() = default;

  // A fresh socket (an open one is closed first), with room for
  // kUdpReceiveBufferBytes of waiting datagrams where the host allows it.
  virtual long Create() = 0;
  virtual long Bind(const Endpoint& local) = 0;
  // The bound address (port 0 before the bind).
  virtual Endpoint Local() const = 0;
  // One datagram of exactly `data`.
  virtual long Send(const Endpoint& to, std::span<const char> data) = 0;
  // Waits until a datagram is waiting (kReady), `stop` is set (kWoken; null:
  // no stop) or `timeout` has passed on the transport's clock (kTimedOut).
  virtual WaitResult Wait(std::chrono::milliseconds timeout, ManualResetEvent* stop) = 0;
  // Takes one waiting datagram without blocking: kSocketWouldBlock when none
  // is waiting; a longer one than the buffer is cut (kSocketMessageTooLong,
  // `received` the bytes kept).
  virtual long Receive(std::span<char> buffer, std::size_t& received, Endpoint& from) = 0;
  // The user owning the socket at `peer` (the one this socket's datagrams to
  // `peer` reach); none when unknown. The host's transport remembers each
  // sender's owner for kUdpPeerOwnerMemory.
  virtual std::optional<std::uint32_t> PeerOwner(const Endpoint& peer) = 0;
  // Shuts the socket down (a waiting thread wakes) and closes it.
  virtual long Shutdown() = 0;
  virtual long Close() = 0;
};

// The host's UDP socket, its time-outs on `clock` (which must outlive it).
std::unique_ptr<UdpTransport> CreateUdpTransport(Clock& clock);

}  // namespace platform
