// The datagram socket of the session link: one IPv4 UDP socket bound to a
// loopback port, which sends, waits for and takes datagrams, and tells who
// owns the socket a datagram came from. The Linux class sits behind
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
#include <memory>
#include <optional>
#include <span>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/sync.h"

namespace platform {

// What the host's socket holds of datagrams not yet read: about 5,000 small
// ones. A burst of one program's datagrams then waits whole for the reader
// instead of being dropped by the host, which would drop another program's
// report that arrives during it as well.
inline constexpr int kUdpReceiveBufferBytes = 4 * 1024 * 1024;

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
  // The user owning the socket that sent from `peer`; none when unknown.
  virtual std::optional<std::uint32_t> PeerOwner(const Endpoint& peer) = 0;
  // Shuts the socket down (a waiting thread wakes) and closes it.
  virtual long Shutdown() = 0;
  virtual long Close() = 0;
};

// The host's UDP socket, its time-outs on `clock` (which must outlive it).
std::unique_ptr<UdpTransport> CreateUdpTransport(Clock& clock);

}  // namespace platform
