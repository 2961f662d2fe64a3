#include "platform/udp_transport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fault_switch.h"

namespace platform {

namespace {

std::uint64_t KeyOf(const Endpoint& peer) { return (static_cast<std::uint64_t>(peer.address) << 16) | peer.port; }

}  // namespace

UdpReceiverChoice ChooseUdpReceiver(std::span<const UdpSocketRecord> sockets, const Endpoint& peer,
                                    const Endpoint& local) {
  const auto first = std::lower_bound(sockets.begin(), sockets.end(), peer.port,
                                      [](const UdpSocketRecord& r, std::uint16_t port) { return r.local.port < port; });
  UdpReceiverChoice choice;
  for (auto it = first; it != sockets.end() && it->local.port == peer.port; ++it) {
    const UdpSocketRecord& r = *it;
    // As the kernel scores a receiver: every end the socket has set must be the datagram's.
    if (r.local.address != 0 && r.local.address != peer.address) continue;
    if (r.remote.address != 0 && r.remote.address != local.address) continue;
    if (r.remote.port != 0 && r.remote.port != local.port) continue;
    // A socket bound to a device takes the loopback's datagrams only when
    // that device is the loopback, and two owners could each be the one.
    if (r.boundToDevice || (choice.uid && *choice.uid != r.uid)) return UdpReceiverChoice{{}, true};
    choice.uid = r.uid;
  }
  return choice;
}

UdpSenderOwners::UdpSenderOwners(Clock& clock, Dump dump, Lookup lookup, int lookupsPerSecond)
    : clock_(clock), dump_(std::move(dump)), lookup_(std::move(lookup)), lookupsPerSecond_(lookupsPerSecond) {}

std::chrono::milliseconds UdpSenderOwners::UntilRoundAllowedLocked(std::uint64_t now) const {
  if (roundsTaken_ == 0) return std::chrono::milliseconds(0);
  // From the end of the round before, whatever it cost: a round that took
  // long keeps the reader free twenty times as long.
  const std::uint64_t spacing =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(kUdpOwnerRoundPeriod.count()), roundTook_ * kUdpOwnerRoundSpacing);
  const std::uint64_t since = now - roundEnd_;
  return std::chrono::milliseconds(since >= spacing ? 0 : static_cast<std::int64_t>(spacing - since));
}

bool UdpSenderOwners::DumpDueLocked(std::uint64_t now) const {
  return !dumpFailedAt_ || now - *dumpFailedAt_ >= static_cast<std::uint64_t>(kUdpOwnerDumpRetry.count());
}

std::chrono::milliseconds UdpSenderOwners::UntilRoundAllowed() {
  const std::uint64_t now = clock_.TickCount64();
  std::lock_guard lock(mutex_);
  return UntilRoundAllowedLocked(now);
}

std::uint64_t UdpSenderOwners::NextRound() {
  std::lock_guard lock(mutex_);
  return roundsBegun_ + 1;
}

bool UdpSenderOwners::Answered(const Endpoint& peer, std::uint64_t round) {
  std::lock_guard lock(mutex_);
  if (dumpRound_ >= round) return true;
  const auto it = answers_.find(KeyOf(peer));
  return it != answers_.end() && it->second.round >= round;
}

bool UdpSenderOwners::Undumpable() {
  const std::uint64_t now = clock_.TickCount64();
  std::lock_guard lock(mutex_);
  return !DumpDueLocked(now);
}

bool UdpSenderOwners::RoundIfAllowed(std::span<const Endpoint> waiting) {
  if (waiting.empty()) return false;
  std::lock_guard rounding(rounding_);
  std::uint64_t number = 0;
  std::uint64_t start = 0;
  bool dumps = false;
  {
    std::lock_guard lock(mutex_);
    start = clock_.TickCount64();
    if (UntilRoundAllowedLocked(start).count() > 0) return false;
    number = ++roundsBegun_;
    dumps = waiting.size() > kUdpExactSendersPerRound && DumpDueLocked(start);
  }
  // Asked without the lock: the other readers go on with the answers kept meanwhile.
  std::optional<std::vector<UdpSocketRecord>> sockets;
  if (dumps) {
    sockets = dump_();
    if (sockets)
      std::sort(sockets->begin(), sockets->end(),
                [](const UdpSocketRecord& a, const UdpSocketRecord& b) { return a.local.port < b.local.port; });
  }
  std::vector<std::pair<std::uint64_t, std::optional<std::uint32_t>>> exact;
  if (!sockets) {
    for (const Endpoint& peer : waiting.first(std::min(waiting.size(), kUdpExactSendersPerRound)))
      exact.emplace_back(KeyOf(peer), lookup_(peer));
  }
  const std::uint64_t end = clock_.TickCount64();
  std::lock_guard lock(mutex_);
  if (sockets) {
    sockets_ = std::move(*sockets);
    dumpRound_ = number;
    dumpFailedAt_.reset();
  } else if (dumps) {
    dumpFailedAt_ = end;
  }
  for (auto& [key, uid] : exact) answers_[key] = Answer{number, uid};
  roundsTaken_ = number;
  roundEnd_ = end;
  roundTook_ = end - start;
  // The answers of rounds long past are let go: a datagram they answered
  // for was handed on long ago (OwnerOf asks afresh for one that was not).
  if (number > kKeptRounds) {
    keptFrom_ = number - kKeptRounds;
    std::erase_if(answers_, [&](const auto& entry) { return entry.second.round < keptFrom_; });
  }
  return true;
}

SenderOwner UdpSenderOwners::OwnerOf(const Endpoint& peer, const Endpoint& local, OwnerLookup lookup) {
  // Asked now, after whatever it sent arrived: no round to wait for.
  if (lookup == OwnerLookup::kAtOnce) return SenderOwner{lookup_(peer)};
  {
    std::lock_guard lock(mutex_);
    // The newest answer: a dump may be older than a datagram whose own
    // round's answer was let go, so only one newer than every answer let go
    // speaks without that answer.
    const auto it = answers_.find(KeyOf(peer));
    if (it != answers_.end() && it->second.round >= dumpRound_) return SenderOwner{it->second.uid};
    if (dumpRound_ != 0 && dumpRound_ >= keptFrom_) {
      const UdpReceiverChoice choice = ChooseUdpReceiver(sockets_, peer, local);
      if (!choice.ambiguous) return SenderOwner{choice.uid};  // none: not named, a socket that has closed
    }
  }
  return Exactly(peer);
}

SenderOwner UdpSenderOwners::Exactly(const Endpoint& peer) {
  const std::uint64_t key = KeyOf(peer);
  std::uint64_t round = 0;
  {
    const std::uint64_t now = clock_.TickCount64();
    std::lock_guard lock(mutex_);
    constexpr std::uint64_t kSecondMs = 1000;
    if (lookupsThisSecond_ == 0 || now - secondStart_ >= kSecondMs) {
      secondStart_ = now;
      lookupsThisSecond_ = 0;
    }
    if (lookupsThisSecond_ >= lookupsPerSecond_) return SenderOwner{{}, true};
    ++lookupsThisSecond_;
    round = roundsBegun_;
  }
  // Asked without the lock: the other readers of the socket go on meanwhile.
  const std::optional<std::uint32_t> owner = lookup_(peer);
  std::lock_guard lock(mutex_);
  // Asked after the latest round began: it answers for what that round
  // answers for, and is kept as its answer unless a newer one came meanwhile.
  const auto it = answers_.find(key);
  if (round >= keptFrom_ && (it == answers_.end() || it->second.round <= round)) answers_[key] = Answer{round, owner};
  return SenderOwner{owner};
}

void UdpSenderOwners::Forget() {
  std::lock_guard rounding(rounding_);
  std::lock_guard lock(mutex_);
  roundsBegun_ = 0;
  roundsTaken_ = 0;
  roundEnd_ = 0;
  roundTook_ = 0;
  sockets_.clear();
  dumpRound_ = 0;
  dumpFailedAt_.reset();
  answers_.clear();
  keptFrom_ = 0;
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

// Datagrams of the socket read before a round named their senders' owners,
// each with the number of the first round to begin after it arrived, which
// answers for its sender; in the order they were read. At most
// kUdpHeldBytes. Safe to call from several threads.
class HeldDatagrams {
 public:
  HeldDatagrams() : signal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~HeldDatagrams() {
    if (signal_ >= 0) ::close(signal_);
  }
  HeldDatagrams(const HeldDatagrams&) = delete;
  HeldDatagrams& operator=(const HeldDatagrams&) = delete;

  // Readable while anything is held. A reader that saw nothing held waits
  // on it beside the socket: when another reader holds what it read off the
  // socket, the socket is no longer readable, and this wakes the waiting one
  // to wait for the round instead (else the held datagram would wait for the
  // next one to arrive). -1 when it could not be made.
  int SignalFd() const { return signal_; }

  // Holds the datagrams of `batch` that `held` names behind the others,
  // taking them out of the batch. Beyond the room a datagram is dropped.
  void Hold(DatagramBatch& batch, const std::function<bool(std::size_t)>& held, UdpSenderOwners& owners) {
    const std::uint64_t round = owners.NextRound();
    std::lock_guard lock(mutex_);
    const bool wasEmpty = datagrams_.empty();
    batch.KeepIf([&](std::size_t i) {
      if (!held(i)) return true;
      const std::string_view bytes = batch.bytes(i);
      const std::size_t cost = bytes.size() + kUdpHeldDatagramCost;
      if (bytes_ + cost > kUdpHeldBytes) return false;  // dropped
      bytes_ += cost;
      datagrams_.push_back(Datagram{batch.from(i), std::string(bytes), batch.truncated(i), round});
      const auto [it, added] = senders_.try_emplace(KeyOf(batch.from(i)));
      Sender& sender = it->second;
      if (added) {
        sender.from = batch.from(i);
        sender.place = order_.insert(order_.end(), it->first);
      }
      ++sender.held;
      sender.newest = round;
      return false;
    });
    if (wasEmpty && !datagrams_.empty() && signal_ >= 0) ::eventfd_write(signal_, 1);
  }
  // Takes a round for the held datagrams' senders when the oldest one waits
  // for one and one may be taken, then moves into the free room of `batch`
  // the held datagrams that a round begun after they came answered for,
  // oldest first.
  void Release(DatagramBatch& batch, UdpSenderOwners& owners) {
    std::vector<Endpoint> waiting;
    {
      std::lock_guard lock(mutex_);
      if (datagrams_.empty()) return;
      const Datagram& oldest = datagrams_.front();
      if (!owners.Answered(oldest.from, oldest.round) && owners.UntilRoundAllowed().count() == 0) {
        // The oldest one's sender first, so that every round moves the
        // line on; then the others that a round has not answered for, in
        // the order they came, one more than a round looks up alone (more
        // than that many are dumped where the host can be).
        waiting.push_back(oldest.from);
        for (const std::uint64_t key : order_) {
          if (waiting.size() > kUdpExactSendersPerRound) break;
          const Sender& sender = senders_.at(key);
          if (sender.from != oldest.from && !owners.Answered(sender.from, sender.newest))
            waiting.push_back(sender.from);
        }
      }
    }
    // Taken without the lock: a round costs what its lookups or its dump cost.
    if (!waiting.empty()) owners.RoundIfAllowed(waiting);
    std::lock_guard lock(mutex_);
    while (!datagrams_.empty() && !batch.full() && owners.Answered(datagrams_.front().from, datagrams_.front().round)) {
      const Datagram& d = datagrams_.front();
      const std::span<char> to = batch.BufferAt(batch.size());
      const std::size_t kept = std::min(to.size(), d.bytes.size());
      std::copy_n(d.bytes.begin(), kept, to.begin());
      batch.Add(d.from, kept, d.truncated || d.bytes.size() > to.size());
      bytes_ -= d.bytes.size() + kUdpHeldDatagramCost;
      if (const auto it = senders_.find(KeyOf(d.from)); it != senders_.end() && --it->second.held == 0) {
        order_.erase(it->second.place);
        senders_.erase(it);
      }
      datagrams_.pop_front();
    }
    if (datagrams_.empty()) Unsignal();
  }
  // None when nothing is held; else how long until the held may be taken
  // (0: now, or once a round is taken).
  std::optional<std::chrono::milliseconds> Waiting(UdpSenderOwners& owners) {
    std::lock_guard lock(mutex_);
    if (datagrams_.empty()) return std::nullopt;
    if (owners.Answered(datagrams_.front().from, datagrams_.front().round)) return std::chrono::milliseconds(0);
    return owners.UntilRoundAllowed();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    datagrams_.clear();
    senders_.clear();
    order_.clear();
    bytes_ = 0;
    Unsignal();
  }

 private:
  void Unsignal() {
    eventfd_t value = 0;
    if (signal_ >= 0) ::eventfd_read(signal_, &value);
  }

  struct Datagram {
    Endpoint from;
    std::string bytes;
    bool truncated = false;
    std::uint64_t round = 0;  // the number of the round that answers for it
  };
  // A sender of held datagrams: how many it has held, the round its newest
  // one waits for, and its place in order_.
  struct Sender {
    Endpoint from;
    std::size_t held = 0;
    std::uint64_t newest = 0;
    std::list<std::uint64_t>::iterator place;
  };
  std::mutex mutex_;
  std::deque<Datagram> datagrams_;
  std::unordered_map<std::uint64_t, Sender> senders_;  // by address and port
  std::list<std::uint64_t> order_;  // the senders of senders_, in the order they came first
  std::size_t bytes_ = 0;  // held, with their cost
  int signal_;             // readable while datagrams_ is not empty
};

class HostUdpTransport final : public UdpTransport {
 public:
  HostUdpTransport(Clock& clock, Clock* dumpClock)
      : clock_(clock),
        machineClock_(dumpClock != nullptr ? nullptr : CreateRealClock()),
        dumpClock_(dumpClock != nullptr ? *dumpClock : *machineClock_),
        owners_(
            dumpClock_, [] { return MachineLoopbackPeers().LoopbackUdpSockets(); },
            [this](const Endpoint& peer) -> std::optional<std::uint32_t> {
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
    watchedOrHeld_ = std::make_unique<ReadableSet>();
    watchedOrHeld_->Add(watched_->fd());
    watchedOrHeld_->Add(held_.SignalFd());
    SetLocal({});
    owners_.Forget();
    held_.Clear();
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
    Endpoint bound;
    if (const long error = LocalEndpoint(*socket_, bound); error != kErrorSuccess) return error;
    SetLocal(bound);
    return kErrorSuccess;
  }

  // Without the mutex: a round asks for it while Create, under the mutex,
  // waits for the round to end (UdpSenderOwners::Forget).
  Endpoint Local() const override {
    const std::uint64_t packed = local_.load();
    return Endpoint{static_cast<std::uint32_t>(packed >> 16), static_cast<std::uint16_t>(packed & 0xFFFF)};
  }

  long Send(const Endpoint& to, std::span<const char> data) override {
    if (TakeFault(NetFaultSwitches().send)) return kSocketConnectionReset;
    const std::shared_ptr<Socket> socket = Main();
    if (!socket || !socket->IsValid()) return kSocketNotSocket;
    return SendDatagram(*socket, to, data);
  }

  WaitResult Wait(std::chrono::milliseconds timeout, ManualResetEvent* stop) override {
    int watched = -1;
    int watchedOrHeld = -1;
    {
      std::lock_guard lock(mutex_);
      if (!socket_ || !socket_->IsValid() || !watched_) return WaitResult::kFailed;
      watched = watched_->fd();
      watchedOrHeld = watchedOrHeld_->fd();
    }
    if (stop != nullptr && stop->IsSet()) return WaitResult::kWoken;
    const int wake = stop != nullptr ? stop->PollFd() : -1;
    // Datagrams held for a round: ready once it may be taken, on the
    // rounds' clock (the two clocks' milliseconds are taken as alike: a wake
    // that comes early finds nothing and the caller waits again).
    const std::optional<std::chrono::milliseconds> heldFor = held_.Waiting(owners_);
    if (heldFor && heldFor->count() == 0) return WaitResult::kReady;
    // The set is readable while the socket or a path is: one wait for all,
    // and a path opened meanwhile is seen at once. With nothing held, what
    // another reader holds meanwhile ends the wait too.
    if (!heldFor) return WaitReadable(watchedOrHeld, clock_, timeout, wake);
    if (*heldFor >= timeout) return WaitReadable(watched, clock_, timeout, wake);
    const WaitResult result = WaitReadable(watched, dumpClock_, *heldFor, wake);
    return result == WaitResult::kTimedOut ? WaitResult::kReady : result;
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
    // What a round taken since answers for comes first: it came first.
    held_.Release(batch, owners_);
    // The paths first, in at most half the batch, so that the socket's
    // waiting datagrams still get their turn; then the socket; then the
    // paths again in what room is left. A path's error (the program's port
    // closed and the host said so) is taken with the read and passed over.
    std::array<std::pair<std::size_t, std::size_t>, 2> pathRanges{};  // [first, end) of the paths' two reads
    const auto readPaths = [&](std::size_t upTo, std::pair<std::size_t, std::size_t>& range) {
      range.first = batch.size();
      for (const auto& path : paths) {
        if (batch.size() >= upTo) break;
        ReceiveDatagramBatch(*path, batch, upTo);
      }
      range.second = batch.size();
    };
    readPaths(batch.capacity() / 2, pathRanges[0]);
    const long code = ReceiveDatagramBatch(*socket, batch);
    readPaths(batch.capacity(), pathRanges[1]);
    // What the socket gave waits for a round begun after it arrived: one
    // now, for its senders, when one may be taken (a quiet link waits for
    // nothing); else it is held, behind what is held already, for the next.
    // The paths' datagrams are never held: their programs are asked of the
    // kernel at once (PeerOwner), so another user's flood delays them by
    // nothing.
    if (pathRanges[1].first > pathRanges[0].second) {
      const auto fromSocket = [&](std::size_t i) { return i >= pathRanges[0].second && i < pathRanges[1].first; };
      held_.Hold(batch, fromSocket, owners_);
      held_.Release(batch, owners_);
    }
    if (batch.size() > 0) return kErrorSuccess;
    return code == kErrorSuccess ? kSocketWouldBlock : code;
  }

  SenderOwner PeerOwner(const Endpoint& peer) override {
    bool hasPath = false;
    {
      std::lock_guard lock(mutex_);
      hasPath = std::any_of(paths_.begin(), paths_.end(), [&](const Path& p) { return p.peer == peer; });
    }
    return owners_.OwnerOf(peer, Local(), hasPath ? OwnerLookup::kAtOnce : OwnerLookup::kFromRounds);
  }

  long OpenPath(const Endpoint& peer) override {
    std::lock_guard lock(mutex_);
    const Endpoint local = Local();
    if (!socket_ || !socket_->IsValid() || !watched_ || local.port == 0) return kSocketNotSocket;
    if (std::any_of(paths_.begin(), paths_.end(), [&](const Path& p) { return p.peer == peer; }))
      return kErrorSuccess;
    auto path = std::make_shared<Socket>();
    if (const long error = CreateUdpSocket(*path); error != kErrorSuccess) return error;
    if (const long error = SetReusePort(*path); error != kErrorSuccess) return error;
    if (const long error = BindQuietly(*path, local); error != kErrorSuccess) return error;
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
    held_.Clear();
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

  void SetLocal(const Endpoint& local) { local_ = KeyOf(local); }

  std::shared_ptr<Socket> Main() const {
    std::lock_guard lock(mutex_);
    return socket_;
  }

  Clock& clock_;
  std::unique_ptr<Clock> machineClock_;  // the dumps' clock, unless one was given
  Clock& dumpClock_;
  mutable std::mutex mutex_;  // orders Create/Bind/Close and the paths with their readers
  // Shared with a reader that took it: a socket closes only once no reader holds it.
  std::shared_ptr<Socket> socket_;
  std::unique_ptr<ReadableSet> watched_;  // the socket and every path
  std::unique_ptr<ReadableSet> watchedOrHeld_;  // watched_ and the held datagrams' signal
  std::vector<Path> paths_;
  std::atomic<std::uint64_t> local_{0};  // the bound address and port (KeyOf)
  UdpSenderOwners owners_;
  HeldDatagrams held_;
};

}  // namespace

std::unique_ptr<UdpTransport> CreateUdpTransport(Clock& clock, Clock* dumpClock) {
  return std::make_unique<HostUdpTransport>(clock, dumpClock);
}

}  // namespace platform
