#include "platform/udp_transport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/fault_switch.h"

namespace platform {

SenderOwner UdpPeerOwnerMemory::OwnerOf(const Endpoint& peer, OwnerLookup lookup) {
  const std::uint64_t key = (static_cast<std::uint64_t>(peer.address) << 16) | peer.port;
  const std::uint64_t now = clock_.TickCount64();
  {
    std::lock_guard lock(mutex_);
    if (const auto it = senders_.find(key); it != senders_.end() && now < it->second.until)
      return SenderOwner{it->second.owner};
    constexpr std::uint64_t kSecondMs = 1000;
    if (lookupsThisSecond_ == 0 || now - secondStart_ >= kSecondMs) {
      secondStart_ = now;
      lookupsThisSecond_ = 0;
    }
    // A program with a path is asked whatever the count, and counted.
    if (lookup == OwnerLookup::kWithinCap && lookupsThisSecond_ >= lookupsPerSecond_) return SenderOwner{{}, true};
    ++lookupsThisSecond_;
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
  return SenderOwner{owner};
}

void UdpPeerOwnerMemory::Forget() {
  std::lock_guard lock(mutex_);
  senders_.clear();
  earliestEnd_ = 0;
  lookupsThisSecond_ = 0;
}

long UdpTransport::Receive(std::span<char> buffer, std::size_t& received, Endpoint& from) {
  received = 0;
  DatagramBatch batch(1, buffer.size());
  if (const long code = ReceiveBatch(batch); code != kErrorSuccess) return code;
  const std::string_view bytes = batch.bytes(0);
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  received = bytes.size();
  from = batch.from(0);
  return batch.truncated(0) ? kSocketMessageTooLong : kErrorSuccess;
}

namespace {

// A bind outside the fault switches: the transport takes its own switch once per Bind.
long BindQuietly(const Socket& socket, const Endpoint& local) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(local.address);
  address.sin_port = htons(local.port);
  return ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
             ? kErrorSuccess
             : SocketErrorFromErrno(errno);
}

// Whether `local` is free: a socket outside any group binds it (port 0: the
// host picks a free one, written back). The probe lets the port go at once;
// in the moment between, only a socket of the same user that asks for a
// group could join the transport's.
long ProbeFree(Endpoint& local) {
  Socket probe;
  if (const long error = CreateUdpSocket(probe); error != kErrorSuccess) return error;
  if (const long error = BindQuietly(probe, local); error != kErrorSuccess) return error;
  return LocalEndpoint(probe, local);
}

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
    // Set before the bind: the paths join the socket's group at its address and port.
    if (const long error = SetReusePort(fresh); error != kErrorSuccess) return error;
    // A host that allows less keeps its own limit: the socket works either way.
    SetReceiveBuffer(fresh, kUdpReceiveBufferBytes);
    std::lock_guard lock(mutex_);
    paths_.clear();
    socket_ = std::make_shared<Socket>(std::move(fresh));
    watched_ = std::make_unique<ReadableSet>();
    watched_->Add(socket_->fd());
    local_ = {};
    owners_.Forget();
    return kErrorSuccess;
  }

  long Bind(const Endpoint& local) override {
    std::lock_guard lock(mutex_);
    if (TakeFault(NetFaultSwitches().bind)) return kSocketAddressInUse;
    if (!socket_ || !socket_->IsValid()) return kSocketNotSocket;
    // Another socket at the port, even one of this user's that asked for a
    // group (an earlier run still ending), holds it: the socket binds only a
    // free port, as it did before it had paths.
    Endpoint free = local;
    if (const long error = ProbeFree(free); error != kErrorSuccess) return error;
    if (const long error = BindQuietly(*socket_, free); error != kErrorSuccess) return error;
    return LocalEndpoint(*socket_, local_);
  }

  Endpoint Local() const override {
    std::lock_guard lock(mutex_);
    return local_;
  }

  long Send(const Endpoint& to, std::span<const char> data) override {
    if (TakeFault(NetFaultSwitches().send)) return kSocketConnectionReset;
    const std::shared_ptr<Socket> socket = Main();
    if (!socket || !socket->IsValid()) return kSocketNotSocket;
    return SendDatagram(*socket, to, data);
  }

  WaitResult Wait(std::chrono::milliseconds timeout, ManualResetEvent* stop) override {
    int watched = -1;
    {
      std::lock_guard lock(mutex_);
      if (!socket_ || !socket_->IsValid() || !watched_) return WaitResult::kFailed;
      watched = watched_->fd();
    }
    if (stop != nullptr && stop->IsSet()) return WaitResult::kWoken;
    // The set is readable while the socket or a path is: one wait for all,
    // and a path opened meanwhile is seen at once.
    return WaitReadable(watched, clock_, timeout, stop != nullptr ? stop->PollFd() : -1);
  }

  long ReceiveBatch(DatagramBatch& batch) override {
    batch.Clear();
    if (TakeFault(NetFaultSwitches().receive)) return kSocketConnectionReset;
    std::shared_ptr<Socket> socket;
    std::vector<std::shared_ptr<Socket>> paths;
    {
      std::lock_guard lock(mutex_);
      socket = socket_;
      for (const Path& path : paths_) paths.push_back(path.socket);
    }
    if (!socket || !socket->IsValid()) return kSocketNotSocket;
    // The paths first, in at most half the batch, so that the socket's
    // waiting datagrams still get their turn; then the socket; then the
    // paths again in what room is left. A path's error (the program's port
    // closed and the host said so) is taken with the read and passed over.
    const auto readPaths = [&](std::size_t upTo) {
      for (const auto& path : paths) {
        if (batch.size() >= upTo) break;
        ReceiveDatagramBatch(*path, batch, upTo);
      }
    };
    readPaths(batch.capacity() / 2);
    long code = ReceiveDatagramBatch(*socket, batch);
    readPaths(batch.capacity());
    if (batch.size() > 0) return kErrorSuccess;
    return code == kErrorSuccess ? kSocketWouldBlock : code;
  }

  SenderOwner PeerOwner(const Endpoint& peer) override {
    bool hasPath = false;
    {
      std::lock_guard lock(mutex_);
      hasPath = std::any_of(paths_.begin(), paths_.end(), [&](const Path& p) { return p.peer == peer; });
    }
    return owners_.OwnerOf(peer, hasPath ? OwnerLookup::kAlways : OwnerLookup::kWithinCap);
  }

  long OpenPath(const Endpoint& peer) override {
    std::lock_guard lock(mutex_);
    if (!socket_ || !socket_->IsValid() || !watched_ || local_.port == 0) return kSocketNotSocket;
    if (std::any_of(paths_.begin(), paths_.end(), [&](const Path& p) { return p.peer == peer; }))
      return kErrorSuccess;
    auto path = std::make_shared<Socket>();
    if (const long error = CreateUdpSocket(*path); error != kErrorSuccess) return error;
    if (const long error = SetReusePort(*path); error != kErrorSuccess) return error;
    if (const long error = BindQuietly(*path, local_); error != kErrorSuccess) return error;
    if (const long error = ConnectDatagram(*path, peer); error != kErrorSuccess) return error;
    if (!watched_->Add(path->fd())) return kSocketNoBuffers;
    paths_.push_back(Path{peer, std::move(path)});
    return kErrorSuccess;
  }

  void ClosePath(const Endpoint& peer) override {
    std::shared_ptr<Socket> closing;
    {
      std::lock_guard lock(mutex_);
      const auto it = std::find_if(paths_.begin(), paths_.end(), [&](const Path& p) { return p.peer == peer; });
      if (it == paths_.end()) return;
      closing = std::move(it->socket);
      paths_.erase(it);
      if (watched_) watched_->Remove(closing->fd());
    }
    // Closed here, or by the last reader still holding it: no descriptor is
    // closed under a thread that reads it.
  }

  std::vector<Endpoint> Paths() const override {
    std::lock_guard lock(mutex_);
    std::vector<Endpoint> peers;
    for (const Path& path : paths_) peers.push_back(path.peer);
    return peers;
  }

  long Shutdown() override {
    if (TakeFault(NetFaultSwitches().shutdown)) return kSocketNotConnected;
    const std::shared_ptr<Socket> socket = Main();
    if (!socket || !socket->IsValid()) return kSocketNotSocket;
    // A datagram socket is never connected: the shutdown's answer
    // (ENOTCONN) still wakes a thread that polls it.
    if (::shutdown(socket->fd(), SHUT_RDWR) != 0 && errno != ENOTCONN) return SocketErrorFromErrno(errno);
    return kErrorSuccess;
  }

  long Close() override {
    std::lock_guard lock(mutex_);
    paths_.clear();
    if (!socket_) return kSocketNotSocket;
    if (watched_ && socket_->IsValid()) watched_->Remove(socket_->fd());
    return socket_->Close();
  }

 private:
  struct Path {
    Endpoint peer;
    std::shared_ptr<Socket> socket;
  };

  std::shared_ptr<Socket> Main() const {
    std::lock_guard lock(mutex_);
    return socket_;
  }

  Clock& clock_;
  mutable std::mutex mutex_;  // orders Create/Bind/Close and the paths with their readers
  // Shared with a reader that took it: a socket closes only once no reader holds it.
  std::shared_ptr<Socket> socket_;
  std::unique_ptr<ReadableSet> watched_;  // the socket and every path
  std::vector<Path> paths_;
  Endpoint local_;
  UdpPeerOwnerMemory owners_;
};

}  // namespace

std::unique_ptr<UdpTransport> CreateUdpTransport(Clock& clock) { return std::make_unique<HostUdpTransport>(clock); }

}  // namespace platform
