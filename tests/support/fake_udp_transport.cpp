/*
 * Holds pushed datagrams in one list, each stamped with a due tick of the fake clock, and hands
 * the due ones to a reader that calls Wait and then ReceiveBatch. One mutex guards the lists, the
 * owner tables and the closed flag. Methods ending in Locked expect it to be held already; it is
 * not recursive, so code holding it must call those and not the public forms. The hooks run with
 * the mutex released, which lets a callback call back into this object.
 */
#include "support/fake_udp_transport.h"

#include <algorithm>

namespace testing_support {

void FakeUdpTransport::Push(const platform::Endpoint& from, std::string bytes, std::chrono::milliseconds after,
                            bool confirmed) {
  {
    // The lock ends before the clock is woken, because Idle and NextDue, which are then asked
    // again, take the same mutex.
    std::lock_guard lock(mutex_);
    arrivals_.push_back(
        {clock_.TickCount64() + static_cast<std::uint64_t>(after.count()), from, std::move(bytes), confirmed});
  }
  arrived_.notify_all();
  // A clock that moves by itself while the reader is idle decides on what
  // it saw before this arrival: woken, it looks again (NextDue, Idle).
  clock_.Wake();
}

void FakeUdpTransport::SetOwner(std::uint16_t port, std::optional<std::uint32_t> uid) {
  std::lock_guard lock(mutex_);
  // An empty uid is stored as well and differs from having no entry: that sender has no known
  // owner, while a port never set falls back to `defaultOwner`.
  owners_[port] = uid;
}

void FakeUdpTransport::SetOwner(const platform::Endpoint& peer, std::optional<std::uint32_t> uid) {
  std::lock_guard lock(mutex_);
  peerOwners_[platform::EndpointKey(peer)] = uid;
}

std::vector<FakeUdpTransport::Sent> FakeUdpTransport::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void FakeUdpTransport::ClearSent() {
  std::lock_guard lock(mutex_);
  sent_.clear();
}

bool FakeUdpTransport::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

long FakeUdpTransport::Create() {
  std::lock_guard lock(mutex_);
  // Each queued error fails one call and is used up; with two queued, the third call succeeds. A
  // failed call leaves the closed flag as it was.
  if (!createErrors.empty()) {
    const long error = createErrors.front();
    createErrors.pop_front();
    return error;
  }
  // Opening again after Close starts without paths, but earlier arrivals and recorded sends are
  // still there.
  closed_ = false;
  return platform::kErrorSuccess;
}

long FakeUdpTransport::Bind(const platform::Endpoint& local) {
  std::lock_guard lock(mutex_);
  if (!bindErrors.empty()) {
    const long error = bindErrors.front();
    bindErrors.pop_front();
    return error;
  }
  local_ = local;
  return platform::kErrorSuccess;
}

platform::Endpoint FakeUdpTransport::Local() const {
  std::lock_guard lock(mutex_);
  return local_;
}

long FakeUdpTransport::Send(const platform::Endpoint& to, std::span<const char> data) {
  const std::string bytes(data.data(), data.size());
  {
    std::lock_guard lock(mutex_);
    sent_.push_back({to, bytes});
  }
  // Called without the lock: a scripted peer answers from here through Push, which would otherwise
  // deadlock on the mutex.
  onSend(to, bytes);
  return platform::kErrorSuccess;
}

bool FakeUdpTransport::ReadyLocked() const {
  // The list is in push order, not due order, so a later entry may be due first and the whole list
  // has to be searched.
  const std::uint64_t now = clock_.TickCount64();
  return std::any_of(arrivals_.begin(), arrivals_.end(), [&](const Arrival& a) { return a.dueTick <= now; });
}

platform::WaitResult FakeUdpTransport::Wait(std::chrono::milliseconds timeout, platform::ManualResetEvent* stop,
                                            platform::ManualResetEvent* wake) {
  const std::uint64_t start = clock_.TickCount64();
  std::unique_lock lock(mutex_);
  for (;;) {
    // The order of these checks is their priority: due data beats a set event, an event beats a
    // closed socket, and that beats the timeout. A reader told to stop therefore still gets kReady
    // until it has taken what is due.
    if (ReadyLocked()) return platform::WaitResult::kReady;
    if ((stop != nullptr && stop->IsSet()) || (wake != nullptr && wake->IsSet())) return platform::WaitResult::kWoken;
    if (closed_) return platform::WaitResult::kFailed;
    // Time is measured on the fake clock only. Started at tick 1000 with a timeout of 200, the
    // wait ends once the clock reads 1200, however long that really took; a timeout of 0 ends in
    // the first pass.
    if (timeout != platform::kInfinite && clock_.TickCount64() - start >= static_cast<std::uint64_t>(timeout.count()))
      return platform::WaitResult::kTimedOut;
    // Asleep in real time: the events and the fake clock are looked at
    // again every few milliseconds, a push wakes it at once.
    readerIdle_ = true;
    // Not cleared after the wait: Idle follows this pointer only while `readerIdle_` is true, so
    // the event has to live just as long as this call.
    readerWake_ = wake;
    arrived_.wait_for(lock, std::chrono::milliseconds(2));
    readerIdle_ = false;
  }
}

bool FakeUdpTransport::Idle() const {
  // Due data is checked besides the flag, because after a push the flag stays true until the
  // reader has the lock again.
  std::lock_guard lock(mutex_);
  // Woken for work of its own (what an exchange handed back), it is not idle.
  return readerIdle_ && !ReadyLocked() && !(readerWake_ != nullptr && readerWake_->IsSet());
}

std::optional<std::uint64_t> FakeUdpTransport::NextDue() const {
  std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> next;
  // The earliest tick of all arrivals, which may already lie in the past if the reader has not
  // taken that one yet.
  for (const Arrival& a : arrivals_) next = next ? std::min(*next, a.dueTick) : a.dueTick;
  return next;
}

bool FakeUdpTransport::HasPathLocked(const platform::Endpoint& peer) const {
  return std::find(paths_.begin(), paths_.end(), peer) != paths_.end();
}

long FakeUdpTransport::ReceiveBatch(platform::DatagramBatch& batch) {
  {
    std::lock_guard lock(mutex_);
    TakeArrivalsLocked(batch);
  }
  if (batch.size() == 0) return platform::kSocketWouldBlock;
  // Runs without the lock, so a test that holds the reader here can still push, send and inspect.
  afterReceive();
  return platform::kErrorSuccess;
}

void FakeUdpTransport::TakeArrivalsLocked(platform::DatagramBatch& batch) {
  batch.Clear();
  const std::uint64_t now = clock_.TickCount64();
  // Takes the due arrivals of peers with a path (or of the others), in push
  // order, until the batch holds `upTo`.
  const auto take = [&](bool fromPaths, std::size_t upTo) {
    for (auto it = arrivals_.begin(); it != arrivals_.end() && batch.size() < upTo;) {
      if (it->dueTick > now || HasPathLocked(it->from) != fromPaths) {
        ++it;
        continue;
      }
      const std::span<char> to = batch.BufferAt(batch.size());
      // A datagram longer than the buffer is cut and flagged: 6 bytes into a 4-byte buffer keep 4,
      // and the rest is lost. The owner is looked up now, not at the push, so a SetOwner made in
      // between counts.
      const std::size_t kept = std::min(to.size(), it->bytes.size());
      std::copy_n(it->bytes.begin(), kept, to.begin());
      batch.Add(it->from, kept, it->bytes.size() > to.size(), SenderOfLocked(it->from, it->confirmed));
      it = arrivals_.erase(it);
    }
  };
  // Three passes keep either group from crowding out the other without wasting room. With a
  // capacity of 8, 6 due from path peers and 3 from others, the passes take 4, 3 and 1, and 2 from
  // path peers wait for the next batch. With a capacity of 1 the half is 0, so the others go
  // first.
  take(true, batch.capacity() / 2);
  take(false, batch.capacity());
  take(true, batch.capacity());
}

std::optional<std::uint32_t> FakeUdpTransport::OwnerNowLocked(const platform::Endpoint& peer) const {
  if (const auto exact = peerOwners_.find(platform::EndpointKey(peer)); exact != peerOwners_.end()) return exact->second;
  const auto it = owners_.find(peer.port);
  return it != owners_.end() ? it->second : defaultOwner;
}

std::optional<std::uint32_t> FakeUdpTransport::OwnerNow(const platform::Endpoint& peer) const {
  std::lock_guard lock(mutex_);
  return OwnerNowLocked(peer);
}

void FakeUdpTransport::SetInode(const platform::Endpoint& peer, std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  inodes_[platform::EndpointKey(peer)] = inode;
}

std::uint64_t FakeUdpTransport::InodeOf(const platform::Endpoint& peer) const {
  std::lock_guard lock(mutex_);
  const auto it = inodes_.find(platform::EndpointKey(peer));
  // Without a set inode the endpoint's key serves as one, so the same address and port give the
  // same socket every time. SenderOfLocked uses the same fallback, and the two must agree.
  return it != inodes_.end() ? it->second : platform::EndpointKey(peer);
}

void FakeUdpTransport::SetShared(std::uint16_t port, bool shared) {
  std::lock_guard lock(mutex_);
  if (shared) shared_.insert(port);
  else shared_.erase(port);
}

platform::SenderOwner FakeUdpTransport::SenderOfLocked(const platform::Endpoint& peer, bool confirmed) const {
  // Sharing is decided before any owner lookup, so it overrides both owner tables and drops
  // `confirmed`.
  if (shared_.contains(peer.port)) return platform::OwnerOfPort(platform::PortSharing::kShared);
  const std::optional<std::uint32_t> uid = OwnerNowLocked(peer);
  if (!uid) return platform::SenderOwner{};
  const auto it = inodes_.find(platform::EndpointKey(peer));
  const std::uint64_t inode = it != inodes_.end() ? it->second : platform::EndpointKey(peer);
  return platform::SenderOwner{{true, platform::SocketOwner{*uid, inode}}, confirmed};
}

platform::SenderOwner FakeUdpTransport::SenderOf(const platform::Endpoint& peer, bool confirmed) const {
  std::lock_guard lock(mutex_);
  return SenderOfLocked(peer, confirmed);
}

long FakeUdpTransport::OpenPath(const platform::Endpoint& peer) {
  std::lock_guard lock(mutex_);
  if (!openPathErrors.empty()) {
    const long error = openPathErrors.front();
    openPathErrors.pop_front();
    return error;
  }
  // A path opened twice is held once, so a single ClosePath ends it.
  if (!HasPathLocked(peer)) paths_.push_back(peer);
  return platform::kErrorSuccess;
}

void FakeUdpTransport::ClosePath(const platform::Endpoint& peer) {
  std::lock_guard lock(mutex_);
  std::erase(paths_, peer);
}

std::vector<platform::Endpoint> FakeUdpTransport::Paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

long FakeUdpTransport::Shutdown() { return shutdownError; }

long FakeUdpTransport::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    paths_.clear();
  }
  // Wakes a reader asleep in Wait so that it sees the closed flag at once. The close takes effect
  // even when `closeError` is set.
  arrived_.notify_all();
  return closeError;
}

}  // namespace testing_support
