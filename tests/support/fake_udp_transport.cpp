#include "support/fake_udp_transport.h"

#include <algorithm>

namespace testing_support {

void FakeUdpTransport::Push(const platform::Endpoint& from, std::string bytes, std::chrono::milliseconds after) {
  std::lock_guard lock(mutex_);
  arrivals_.push_back({clock_.TickCount64() + static_cast<std::uint64_t>(after.count()), from, std::move(bytes)});
}

void FakeUdpTransport::SetOwner(std::uint16_t port, std::optional<std::uint32_t> uid) {
  std::lock_guard lock(mutex_);
  owners_[port] = uid;
}

namespace {
std::uint64_t KeyOf(const platform::Endpoint& peer) { return (static_cast<std::uint64_t>(peer.address) << 16) | peer.port; }
}  // namespace

void FakeUdpTransport::SetOwner(const platform::Endpoint& peer, std::optional<std::uint32_t> uid) {
  std::lock_guard lock(mutex_);
  peerOwners_[KeyOf(peer)] = uid;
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
  if (!createErrors.empty()) {
    const long error = createErrors.front();
    createErrors.pop_front();
    return error;
  }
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
  if (onSend) onSend(to, bytes);
  return platform::kErrorSuccess;
}

bool FakeUdpTransport::ReadyLocked() const {
  const std::uint64_t now = clock_.TickCount64();
  return std::any_of(arrivals_.begin(), arrivals_.end(), [&](const Arrival& a) { return a.dueTick <= now; });
}

platform::WaitResult FakeUdpTransport::Wait(std::chrono::milliseconds timeout, platform::ManualResetEvent* stop) {
  std::uint64_t step = 0;
  {
    std::lock_guard lock(mutex_);
    if (ReadyLocked()) return platform::WaitResult::kReady;
    if (stop != nullptr && stop->IsSet()) return platform::WaitResult::kWoken;
    const std::uint64_t now = clock_.TickCount64();
    const std::uint64_t deadline = now + static_cast<std::uint64_t>(timeout.count());
    std::uint64_t next = deadline;
    for (const Arrival& a : arrivals_) next = std::min(next, a.dueTick);
    step = next - now;
  }
  clock_.Advance(std::chrono::milliseconds(step));
  std::lock_guard lock(mutex_);
  return ReadyLocked() ? platform::WaitResult::kReady : platform::WaitResult::kTimedOut;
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
  if (afterReceive) afterReceive();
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
      const std::size_t kept = std::min(to.size(), it->bytes.size());
      std::copy_n(it->bytes.begin(), kept, to.begin());
      batch.Add(it->from, kept, it->bytes.size() > to.size());
      it = arrivals_.erase(it);
    }
  };
  take(true, batch.capacity() / 2);
  take(false, batch.capacity());
  take(true, batch.capacity());
}

platform::SenderOwner FakeUdpTransport::PeerOwner(const platform::Endpoint& peer) {
  std::lock_guard lock(mutex_);
  if (lookupsSpent && !HasPathLocked(peer)) return platform::SenderOwner{{}, true};
  if (const auto exact = peerOwners_.find(KeyOf(peer)); exact != peerOwners_.end()) return {exact->second};
  const auto it = owners_.find(peer.port);
  return {it != owners_.end() ? it->second : defaultOwner};
}

std::optional<std::uint32_t> FakeUdpTransport::OwnerNow(const platform::Endpoint& peer) const {
  std::lock_guard lock(mutex_);
  if (const auto exact = peerOwners_.find(KeyOf(peer)); exact != peerOwners_.end()) return exact->second;
  const auto it = owners_.find(peer.port);
  return it != owners_.end() ? it->second : defaultOwner;
}

long FakeUdpTransport::OpenPath(const platform::Endpoint& peer) {
  std::lock_guard lock(mutex_);
  if (!openPathErrors.empty()) {
    const long error = openPathErrors.front();
    openPathErrors.pop_front();
    return error;
  }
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
  std::lock_guard lock(mutex_);
  closed_ = true;
  paths_.clear();
  return closeError;
}

}  // namespace testing_support
