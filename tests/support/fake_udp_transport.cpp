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

long FakeUdpTransport::Receive(std::span<char> buffer, std::size_t& received, platform::Endpoint& from) {
  std::lock_guard lock(mutex_);
  received = 0;
  const std::uint64_t now = clock_.TickCount64();
  const auto it = std::find_if(arrivals_.begin(), arrivals_.end(), [&](const Arrival& a) { return a.dueTick <= now; });
  if (it == arrivals_.end()) return platform::kSocketWouldBlock;
  from = it->from;
  received = std::min(buffer.size(), it->bytes.size());
  std::copy_n(it->bytes.begin(), received, buffer.begin());
  const bool cut = it->bytes.size() > buffer.size();
  arrivals_.erase(it);
  return cut ? platform::kSocketMessageTooLong : platform::kErrorSuccess;
}

std::optional<std::uint32_t> FakeUdpTransport::PeerOwner(const platform::Endpoint& peer) {
  std::lock_guard lock(mutex_);
  if (const auto exact = peerOwners_.find(KeyOf(peer)); exact != peerOwners_.end()) return exact->second;
  const auto it = owners_.find(peer.port);
  return it != owners_.end() ? it->second : defaultOwner;
}

long FakeUdpTransport::Shutdown() { return shutdownError; }

long FakeUdpTransport::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  return closeError;
}

}  // namespace testing_support
