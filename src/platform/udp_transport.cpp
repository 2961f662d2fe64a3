#include "platform/udp_transport.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/fault_switch.h"

namespace platform {

std::optional<std::uint32_t> UdpPeerOwnerMemory::OwnerOf(const Endpoint& peer) {
  const std::uint64_t key = (static_cast<std::uint64_t>(peer.address) << 16) | peer.port;
  const std::uint64_t now = clock_.TickCount64();
  {
    std::lock_guard lock(mutex_);
    if (const auto it = senders_.find(key); it != senders_.end() && now < it->second.until) return it->second.owner;
  }
  // Asked without the lock: the other readers of the socket go on meanwhile.
  const std::optional<std::uint32_t> owner = lookup_(peer);
  std::lock_guard lock(mutex_);
  if (senders_.size() >= kUdpPeerOwnersRemembered && !senders_.contains(key) && now >= earliestEnd_) {
    // Full: the senders out of time make room. Until the first of those left
    // is out of time too, nothing is looked through again.
    std::erase_if(senders_, [&](const auto& entry) { return now >= entry.second.until; });
    earliestEnd_ = std::numeric_limits<std::uint64_t>::max();
    for (const auto& entry : senders_) earliestEnd_ = std::min(earliestEnd_, entry.second.until);
  }
  if (senders_.size() < kUdpPeerOwnersRemembered || senders_.contains(key))
    senders_[key] = Remembered{owner, now + static_cast<std::uint64_t>(kUdpPeerOwnerMemory.count())};
  return owner;
}

void UdpPeerOwnerMemory::Forget() {
  std::lock_guard lock(mutex_);
  senders_.clear();
  earliestEnd_ = 0;
}

namespace {

class HostUdpTransport final : public UdpTransport {
 public:
  explicit HostUdpTransport(Clock& clock)
      : clock_(clock), owners_(clock, [this](const Endpoint& peer) -> std::optional<std::uint32_t> {
          const auto owner = MachineLoopbackPeers().OwnerOfUdpPeer(peer, Local());
          if (!owner) return std::nullopt;
          return owner->uid;
        }) {}

  long Create() override {
    if (TakeFault(NetFaultSwitches().create)) return kSocketTooManyOpen;
    Socket fresh;
    if (const long error = CreateUdpSocket(fresh); error != kErrorSuccess) return error;
    // A host that allows less keeps its own limit: the socket works either way.
    SetReceiveBuffer(fresh, kUdpReceiveBufferBytes);
    std::lock_guard lock(mutex_);
    socket_ = std::move(fresh);
    local_ = {};
    owners_.Forget();
    return kErrorSuccess;
  }

  long Bind(const Endpoint& local) override {
    std::lock_guard lock(mutex_);
    if (TakeFault(NetFaultSwitches().bind)) return kSocketAddressInUse;
    if (!socket_.IsValid()) return kSocketNotSocket;
    if (const long error = platform::Bind(socket_, local); error != kErrorSuccess) return error;
    return LocalEndpoint(socket_, local_);
  }

  Endpoint Local() const override {
    std::lock_guard lock(mutex_);
    return local_;
  }

  long Send(const Endpoint& to, std::span<const char> data) override {
    if (TakeFault(NetFaultSwitches().send)) return kSocketConnectionReset;
    if (!socket_.IsValid()) return kSocketNotSocket;
    return SendDatagram(socket_, to, data);
  }

  WaitResult Wait(std::chrono::milliseconds timeout, ManualResetEvent* stop) override {
    if (!socket_.IsValid()) return WaitResult::kFailed;
    if (stop != nullptr && stop->IsSet()) return WaitResult::kWoken;
    return WaitReadable(socket_.fd(), clock_, timeout, stop != nullptr ? stop->PollFd() : -1);
  }

  long Receive(std::span<char> buffer, std::size_t& received, Endpoint& from) override {
    received = 0;
    if (TakeFault(NetFaultSwitches().receive)) return kSocketConnectionReset;
    if (!socket_.IsValid()) return kSocketNotSocket;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ssize_t n;
    do {
      n = ::recvfrom(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                     reinterpret_cast<sockaddr*>(&address), &length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kSocketWouldBlock : SocketErrorFromErrno(errno);
    from = Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
    received = std::min(static_cast<std::size_t>(n), buffer.size());
    return static_cast<std::size_t>(n) > buffer.size() ? kSocketMessageTooLong : kErrorSuccess;
  }

  std::optional<std::uint32_t> PeerOwner(const Endpoint& peer) override { return owners_.OwnerOf(peer); }

  long Shutdown() override {
    if (TakeFault(NetFaultSwitches().shutdown)) return kSocketNotConnected;
    if (!socket_.IsValid()) return kSocketNotSocket;
    // A datagram socket is never connected: the shutdown's answer
    // (ENOTCONN) still wakes a thread that polls it.
    if (::shutdown(socket_.fd(), SHUT_RDWR) != 0 && errno != ENOTCONN) return SocketErrorFromErrno(errno);
    return kErrorSuccess;
  }

  long Close() override {
    std::lock_guard lock(mutex_);
    return socket_.Close();
  }

 private:
  Clock& clock_;
  mutable std::mutex mutex_;  // orders Create/Bind/Close with Local
  Socket socket_;
  Endpoint local_;
  UdpPeerOwnerMemory owners_;
};

}  // namespace

std::unique_ptr<UdpTransport> CreateUdpTransport(Clock& clock) { return std::make_unique<HostUdpTransport>(clock); }

}  // namespace platform
