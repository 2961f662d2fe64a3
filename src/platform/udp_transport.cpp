#include "platform/udp_transport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "platform/fault_switch.h"
#include "platform/receive_lanes.h"
#include "platform/sender_attribution.h"
#include "platform/session.h"
#include "platform/sock_diag.h"

namespace platform {

// ---------------------------------------------------------------------------
// ReadPace

void ReadPace::Looked(std::size_t count, std::chrono::nanoseconds now) {
  lastLook_ = now;
  windowCount_ += count;
  const std::chrono::nanoseconds passed = now - windowStart_;
  // The rate over the window: a stream that passes it within the window
  // is busy at once; at the window's end the window begins anew.
  const auto above = [&](std::chrono::nanoseconds over) {
    return static_cast<double>(windowCount_) * 1e9 >=
           static_cast<double>(kUdpGatherAbove) * static_cast<double>(over.count());
  };
  if (passed >= kUdpGatherWindow) {
    busy_ = above(passed);
    windowStart_ = now;
    windowCount_ = 0;
  } else if (!busy_ && above(kUdpGatherWindow)) {
    busy_ = true;
  }
}

std::chrono::nanoseconds ReadPace::GatherUntil(std::chrono::nanoseconds now) const {
  // Quiet for two windows: whatever came before, the next datagram is looked at at once.
  if (!busy_ || now - windowStart_ >= 2 * kUdpGatherWindow) return now;
  return lastLook_ + std::chrono::nanoseconds(kUdpGatherTime);
}

// ---------------------------------------------------------------------------
// HeldDatagrams

// ---------------------------------------------------------------------------
// UdpTransport

long UdpTransport::Receive(std::span<char> buffer, std::size_t& received, Endpoint& from, SenderOwner* owner) {
  received = 0;
  DatagramBatch batch(1, buffer.size());
  if (const long code = ReceiveBatch(batch); code != kErrorSuccess) return code;
  const std::string_view bytes = batch.bytes(0);
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  received = bytes.size();
  from = batch.from(0);
  if (owner != nullptr) *owner = batch.owner(0);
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

std::chrono::nanoseconds SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// The longest datagram the transport keeps whole; a longer one is cut and
// marked, as no event of the link is half as long.
constexpr std::size_t kReadBytes = 2048;
// Datagrams taken off a socket in one call.
constexpr std::size_t kReadChunk = 64;
// The batches each lane reads into while the reader holds others: about
// 64 KiB of datagrams a batch.
constexpr std::size_t kLaneBatches = 4;

class HostUdpTransport final : public UdpTransport {
 public:
  explicit HostUdpTransport(Clock& clock)
      : clock_(clock),
        held_(
            SteadyNow,
            [this](std::span<const Endpoint> peers) { return MachineLoopbackPeers().UdpPeerOwnersNow(peers, Local()); },
            [](std::span<const std::uint16_t> ports, std::size_t most) {
              return MachineLoopbackPeers().LoopbackUdpSocketsAt(ports, most);
            },
            [this] { return Local(); }),
        scratch_(kReadChunk, kReadBytes) {
    held_.CheckSharing(
        [](std::uint16_t port, std::size_t most) { return MachineLoopbackPeers().UdpIpv4SendersAt(port, most); },
        [](std::uint16_t port) { return MachineLoopbackPeers().UdpWildcardSocketsAt(port); },
        ReuseAddressBindsBeside,
        [] {
          // Root's and the console user's datagrams act for the console session.
          std::vector<std::uint32_t> users{0};
          if (const std::optional<std::uint32_t> console = ConsoleSessionUser().uid) users.push_back(*console);
          return users;
        });
  }

  long Create() override {
    if (TakeFault(NetFaultSwitches().create)) return kSocketTooManyOpen;
    Socket fresh;
    if (const long error = CreateUdpSocket(fresh); error != kErrorSuccess) return error;
    // Set before the bind: the paths join the socket's group at its address and port.
    if (const long error = SetReusePort(fresh); error != kErrorSuccess) return error;
    // A host that allows less keeps its own limit: the socket works either way.
    SetReceiveBuffer(fresh, kUdpReceiveBufferBytes);
    std::lock_guard lock(mutex_);
    lanes_.Stop();
    laneSockets_.clear();
    paths_.clear();
    socket_ = std::make_shared<Reading>();
    // A new socket has nothing waiting: whatever it reads came after this.
    socket_->empty = held_.Mark();
    socket_->socket = std::move(fresh);
    watched_ = std::make_unique<ReadableSet>();
    watched_->Add(lanes_.ReadyFd());
    SetLocal({});
    held_.Clear();
    // Root's and the console user's sockets as they are before the socket
    // is bound: their programs that ran before it are heard at their first
    // datagram (NameAtStart).
    held_.NameAtStart([](std::span<const std::uint32_t> users) {
      return MachineLoopbackPeers().LoopbackUdpSocketsOf(users, kUdpStartLookTime);
    });
    // Whatever the new socket reads came after that look.
    socket_->empty = held_.Mark();
    return kErrorSuccess;
  }

  long Bind(const Endpoint& local) override {
    std::lock_guard lock(mutex_);
    if (TakeFault(NetFaultSwitches().bind)) return kSocketAddressInUse;
    if (!socket_ || !socket_->socket.IsValid()) return kSocketNotSocket;
    // The port is held on every address, so that no other user's socket can
    // bind it on another address and send from there naming `local`'s
    // address as its source; the host drops before the buffer whatever is
    // not sent to that address, so the link still takes only what `local`
    // takes. Another socket at the port on any address, even one of this
    // user's that asked for a group (an earlier run still ending), holds it:
    // the socket binds only a port free on every address, as it did before
    // it had paths.
    Endpoint free{0, local.port};
    if (const long error = ProbeFree(free); error != kErrorSuccess) return error;
    if (local.address != 0) {
      if (const long error = KeepOnlyDatagramsTo(socket_->socket, local.address); error != kErrorSuccess) return error;
    }
    if (const long error = BindQuietly(socket_->socket, free); error != kErrorSuccess) return error;
    Endpoint bound;
    if (const long error = LocalEndpoint(socket_->socket, bound); error != kErrorSuccess) return error;
    SetLocal({local.address, bound.port});
    StartLanes(bound, local.address);
    return kErrorSuccess;
  }

  Endpoint Local() const override {
    return EndpointOfKey(local_.load());
  }

  long Send(const Endpoint& to, std::span<const char> data) override {
    if (TakeFault(NetFaultSwitches().send)) return kSocketConnectionReset;
    std::shared_ptr<Reading> socket;
    {
      std::lock_guard lock(mutex_);
      socket = socket_;
    }
    if (!socket || !socket->socket.IsValid()) return kSocketNotSocket;
    return SendDatagram(socket->socket, to, data);
  }

  WaitResult Wait(std::chrono::milliseconds timeout, ManualResetEvent* stop, ManualResetEvent* wake) override {
    int watched = -1;
    {
      std::lock_guard lock(mutex_);
      if (!socket_ || !socket_->socket.IsValid() || !watched_) return WaitResult::kFailed;
      watched = watched_->fd();
    }
    const std::uint64_t start = clock_.TickCount64();
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
    for (;;) {
      if ((stop != nullptr && stop->IsSet()) || (wake != nullptr && wake->IsSet())) return WaitResult::kWoken;
      if (held_.Ready()) return WaitResult::kReady;
      // A busy stream gathers for a moment first (ReadPace), woken only by
      // the stop and what the exchanges hand back.
      if (const WaitResult gathered = Gather(timeout, start, stop, wake); gathered != WaitResult::kReady)
        return gathered;
      const std::optional<std::chrono::nanoseconds> round = held_.UntilRound();
      if (round && round->count() == 0) return WaitResult::kReady;
      int pollMs = -1;
      if (timeout != kInfinite) {
        // A wait of no time still looks at the sockets once.
        const std::uint64_t passed = clock_.TickCount64() - start;
        const std::uint64_t left = passed >= limit ? 0 : limit - passed;
        pollMs = PollTimeoutFor(clock_, std::chrono::milliseconds(static_cast<std::int64_t>(left)));
      }
      if (round) {
        // Rounded up: a wake a little late costs nothing, one too early a turn.
        const auto roundMs = static_cast<int>((round->count() + 999'999) / 1'000'000);
        pollMs = pollMs < 0 ? roundMs : std::min(pollMs, roundMs);
      }
      std::array<pollfd, 3> fds{pollfd{watched, POLLIN, 0}, pollfd{-1, POLLIN, 0}, pollfd{-1, POLLIN, 0}};
      if (stop != nullptr) fds[1].fd = stop->PollFd();
      if (wake != nullptr) fds[2].fd = wake->PollFd();
      int n;
      do {
        n = ::poll(fds.data(), fds.size(), pollMs);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return WaitResult::kFailed;
      if ((fds[1].revents | fds[2].revents) != 0) return WaitResult::kWoken;
      if (fds[0].revents != 0) return WaitResult::kReady;
      if (timeout != kInfinite && clock_.TickCount64() - start >= limit && !held_.Ready() &&
          !(held_.UntilRound() && held_.UntilRound()->count() == 0))
        return WaitResult::kTimedOut;
    }
  }

  long ReceiveBatch(DatagramBatch& batch) override {
    batch.Clear();
    if (TakeFault(NetFaultSwitches().receive)) return kSocketConnectionReset;
    std::shared_ptr<Reading> socket;
    std::vector<std::shared_ptr<Reading>> paths;
    std::vector<Endpoint> peers;
    {
      std::lock_guard lock(mutex_);
      socket = socket_;
      for (const Path& path : paths_) {
        paths.push_back(path.reading);
        peers.push_back(path.peer);
      }
    }
    if (!socket || !socket->socket.IsValid()) return kSocketNotSocket;
    held_.Keep(peers);
    const long code = TakeFromLanes();
    // A path's program is looked up for all it sent, at once when the share
    // allows, else first in the next round: another user's senders, however
    // many, never hold it up, and what comes through it never holds up them.
    bool looked = false;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (Read(*paths[i]) > 0) {
        held_.LookUpNow(peers[i]);
        looked = true;
      }
    }
    looked = held_.RoundIfDue() || looked;
    // Each socket is looked at again once its senders were named: found
    // empty, whatever comes to it from now on came after those lookups, and
    // is its sender's when they named the same socket. What a socket or a
    // path holds is read, and waits for the next lookup; a socket a lane
    // reads is peeked at besides, as its lane may have read it empty before
    // the lookups.
    long again = 0;
    if (looked) {
      again = TakeFromLanes();
      lanes_.LookEmpty();
      for (const auto& path : paths) Read(*path);
    }
    // A path whose lookup named another socket than its program's (its
    // program ended, another holds its port), none, or a shared port: its
    // sender's datagrams wait in line from now on, as any other's.
    for (const Endpoint& peer : held_.TakeClosedPaths()) ClosePath(peer);
    pace_.Looked(static_cast<std::size_t>(std::max(code, 0L) + std::max(again, 0L)), SteadyNow());
    held_.Give(batch);
    if (batch.size() > 0) return kErrorSuccess;
    return code < 0 ? -code : kSocketWouldBlock;
  }

  long OpenPath(const Endpoint& peer) override {
    std::lock_guard lock(mutex_);
    const Endpoint local = Local();
    if (!socket_ || !socket_->socket.IsValid() || !watched_ || local.port == 0) return kSocketNotSocket;
    if (std::any_of(paths_.begin(), paths_.end(), [&](const Path& p) { return p.peer == peer; }))
      return kErrorSuccess;
    auto path = std::make_shared<Reading>();
    // Taken before the socket exists: all it will ever hold comes after.
    path->empty = held_.Mark();
    if (const long error = CreateUdpSocket(path->socket); error != kErrorSuccess) return error;
    if (const long error = SetReusePort(path->socket); error != kErrorSuccess) return error;
    if (const long error = BindQuietly(path->socket, local); error != kErrorSuccess) return error;
    if (const long error = ConnectDatagram(path->socket, peer); error != kErrorSuccess) return error;
    if (!watched_->Add(path->socket.fd())) return kSocketNoBuffers;
    paths_.push_back(Path{peer, std::move(path)});
    return kErrorSuccess;
  }

  void ClosePath(const Endpoint& peer) override {
    std::shared_ptr<Reading> closing;
    {
      std::lock_guard lock(mutex_);
      const auto it = std::find_if(paths_.begin(), paths_.end(), [&](const Path& p) { return p.peer == peer; });
      if (it == paths_.end()) return;
      closing = std::move(it->reading);
      paths_.erase(it);
      if (watched_) watched_->Remove(closing->socket.fd());
    }
    // Closed here, or by the reader still holding it: no descriptor is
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
    std::shared_ptr<Reading> socket;
    {
      std::lock_guard lock(mutex_);
      socket = socket_;
    }
    if (!socket || !socket->socket.IsValid()) return kSocketNotSocket;
    {
      // Nothing is read from now on; a thread that waits wakes.
      std::lock_guard lock(mutex_);
      lanes_.Stop();
      lanes_.Wake();
    }
    // A datagram socket is never connected: the shutdown's answer
    // (ENOTCONN) still wakes a thread that polls it.
    if (::shutdown(socket->socket.fd(), SHUT_RDWR) != 0 && errno != ENOTCONN) return SocketErrorFromErrno(errno);
    return kErrorSuccess;
  }

  long Close() override {
    std::lock_guard lock(mutex_);
    lanes_.Stop();
    laneSockets_.clear();
    paths_.clear();
    if (!socket_) return kSocketNotSocket;
    return socket_->socket.Close();
  }

 private:
  // A socket the reader reads, and the mark of the last time it found it
  // empty (for a path: when it was made).
  struct Reading {
    Socket socket;
    std::atomic<std::uint64_t> empty{0};
  };
  struct Path {
    Endpoint peer;
    std::shared_ptr<Reading> reading;
  };

  // Sleeps until the gathering time of a busy stream has passed (ReadPace):
  // kReady then (or at once when none is due), kWoken when the stop or the
  // wake was set meanwhile, kTimedOut when the wait's `timeout` from
  // `start` passed first.
  WaitResult Gather(std::chrono::milliseconds timeout, std::uint64_t start, ManualResetEvent* stop,
                    ManualResetEvent* wake) {
    const std::chrono::nanoseconds now = SteadyNow();
    const std::chrono::nanoseconds until = pace_.GatherUntil(now);
    if (until <= now) return WaitResult::kReady;
    // A lane reads: the reader has fallen behind, and each batch it leaves
    // waiting holds its lane up, while the socket's buffer fills.
    if (lanes_.reading() > 0) return WaitResult::kReady;
    std::chrono::nanoseconds left = until - now;
    if (timeout != kInfinite) {
      const std::uint64_t passed = clock_.TickCount64() - start;
      const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
      // The wait's own end comes first: its caller looks at the sockets then.
      if (passed >= limit) return WaitResult::kReady;
      left = std::min(left, std::chrono::nanoseconds(std::chrono::milliseconds(limit - passed)));
    }
    std::array<pollfd, 2> fds{pollfd{-1, POLLIN, 0}, pollfd{-1, POLLIN, 0}};
    if (stop != nullptr) fds[0].fd = stop->PollFd();
    if (wake != nullptr) fds[1].fd = wake->PollFd();
    const timespec span{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    int n;
    do {
      n = ::ppoll(fds.data(), fds.size(), &span, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n > 0 && (fds[0].revents | fds[1].revents) != 0) return WaitResult::kWoken;
    return WaitResult::kReady;
  }

  // Reads what waits on `from` into the held datagrams, up to
  // kUdpReadsPerLook: the count read, or minus the error number of a
  // receive that failed with nothing read.
  long Read(Reading& from) {
    return ReadUntilEmpty(from.socket, from.empty, scratch_, kReadChunk, kUdpReadsPerLook, marks_, hold_);
  }

  // Lanes for the socket and for kUdpReceiveLanes - 1 more of its group
  // bound to `bound`, taking only what is sent to `speaksOn` (0: all). A
  // socket the host refuses leaves one lane fewer: the host gives the
  // group's datagrams to the sockets it has.
  void StartLanes(const Endpoint& bound, std::uint32_t speaksOn) {
    std::vector<Socket*> sockets{&socket_->socket};
    std::vector<std::uint64_t> emptySince{socket_->empty.load()};
    for (std::size_t i = 1; i < kUdpReceiveLanes; ++i) {
      // Taken before the socket exists: all it will ever hold comes after.
      const std::uint64_t before = held_.Mark();
      Socket lane;
      if (CreateUdpSocket(lane) != kErrorSuccess || SetReusePort(lane) != kErrorSuccess) break;
      if (speaksOn != 0 && KeepOnlyDatagramsTo(lane, speaksOn) != kErrorSuccess) break;
      SetReceiveBuffer(lane, kUdpReceiveBufferBytes);
      if (BindQuietly(lane, bound) != kErrorSuccess) break;
      laneSockets_.push_back(std::move(lane));
      emptySince.push_back(before);
    }
    for (Socket& lane : laneSockets_) sockets.push_back(&lane);
    lanes_.Start(std::move(sockets), std::move(emptySince), marks_);
  }

  // Holds what waits on the group's sockets (read here, or by their lanes),
  // up to kUdpReadsPerLook of each: the count, or minus the error number
  // of a receive that failed with none read.
  long TakeFromLanes() { return lanes_.Take(kUdpReadsPerLook, hold_); }

  void SetLocal(const Endpoint& local) {
    local_ = EndpointKey(local);
  }

  Clock& clock_;
  mutable std::mutex mutex_;  // orders Create/Bind/Close and the paths with their reader
  // Shared with the reader that took it: a socket closes only once no reader holds it.
  std::shared_ptr<Reading> socket_;
  std::unique_ptr<ReadableSet> watched_;  // the socket and every path
  std::vector<Path> paths_;
  std::atomic<std::uint64_t> local_{0};  // the bound address and port
  HeldDatagrams held_;                   // the reader's
  DatagramBatch scratch_;                // the reader's
  ReadPace pace_;                        // the reader's
  std::vector<Socket> laneSockets_;      // the group's sockets beside socket_, each a lane's
  ReceiveLanes::Marks marks_ = [this] { return held_.Mark(); };
  // What the reader does with each receive's datagrams: holds them, read at
  // this mark at the latest (a lookup begun after it began after they were read).
  ReceiveLanes::Hold hold_ = [this](const DatagramBatch& batch, std::uint64_t emptyBefore) {
    held_.HoldAll(batch, held_.Mark(), emptyBefore);
  };
  // Last: its threads end before the sockets they read and the marks they take go.
  ReceiveLanes lanes_{kLaneBatches, kReadChunk, kReadBytes};
};

}  // namespace

std::unique_ptr<UdpTransport> CreateUdpTransport(Clock& clock) { return std::make_unique<HostUdpTransport>(clock); }

}  // namespace platform
