#include "platform/sync.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <poll.h>
#include <optional>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {
namespace {

// Waits longer than this are taken as this long, so that a deadline cannot
// overflow the steady clock.
constexpr std::chrono::milliseconds kLongestWait{100LL * 365 * 24 * 3600 * 1000};

}  // namespace

ManualResetEvent::ManualResetEvent(Clock& clock, bool initiallySet) : clock_(clock), set_(initiallySet) {}

ManualResetEvent::~ManualResetEvent() {
  if (fd_ >= 0) close(fd_);
}

void ManualResetEvent::Set() {
  {
    std::lock_guard lock(fdMutex_);
    const bool was = set_.exchange(true);
    if (!was && fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
    }
  }
  setCv_.notify_all();
  if (clockWaiters_.load() > 0) clock_.Wake();
}

void ManualResetEvent::Reset() {
  std::lock_guard lock(fdMutex_);
  const bool was = set_.exchange(false);
  if (was && fd_ >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = read(fd_, &count, sizeof count);
  }
}

bool ManualResetEvent::Wait(std::chrono::milliseconds timeout) {
  const std::optional<std::chrono::milliseconds> real = clock_.RealDuration(timeout);
  if (!real) {
    // A clock moved by hand: its Advance ends the wait.
    ++clockWaiters_;
    const bool set = clock_.WaitFor(timeout, [this] { return set_.load(); });
    --clockWaiters_;
    return set;
  }
  if (set_.load()) return true;
  // Each waiter sleeps in poll on the event's descriptor, so waiters share no
  // lock: two threads whose waits end at the same moment (two one-minute
  // rhythms started together) do not wake each other on the way out.
  if (const int fd = PollFd(); fd >= 0) return PollUntilSet(fd, *real);
  // Without a descriptor, on the event's own condition.
  std::unique_lock lock(fdMutex_);
  const auto isSet = [this] { return set_.load(); };
  if (*real == kInfinite || *real > kLongestWait) {
    if (*real == kInfinite) {
      setCv_.wait(lock, isSet);
      return true;
    }
    return setCv_.wait_for(lock, kLongestWait, isSet);
  }
  return setCv_.wait_for(lock, *real, isSet);
}

bool ManualResetEvent::PollUntilSet(int fd, std::chrono::milliseconds real) {
  using Steady = std::chrono::steady_clock;
  constexpr auto kLongestPoll = std::chrono::milliseconds(std::numeric_limits<int>::max());
  const bool forever = real == kInfinite;
  const Steady::time_point deadline = forever ? Steady::time_point::max() : Steady::now() + std::min(real, kLongestWait);
  for (;;) {
    if (set_.load()) return true;
    int pollMs = -1;
    if (!forever) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
      if (left.count() <= 0) return set_.load();
      pollMs = static_cast<int>(std::min(left, kLongestPoll).count());
    }
    pollfd watched{fd, POLLIN, 0};
    const int n = ::poll(&watched, 1, pollMs);
    if (n < 0 && errno != EINTR) return set_.load();
  }
}

int ManualResetEvent::PollFd() {
  std::lock_guard lock(fdMutex_);
  if (fd_ < 0) {
    fd_ = eventfd(set_.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return fd_;
}

int WaitAny(std::initializer_list<ManualResetEvent*> events, std::chrono::milliseconds timeout) {
  if (events.size() == 0) return -1;
  auto firstSet = [&] {
    int i = 0;
    for (auto* e : events) {
      if (e->IsSet()) return i;
      ++i;
    }
    return -1;
  };
  for (auto* e : events) ++e->clockWaiters_;
  (*events.begin())->clock().WaitFor(timeout, [&] { return firstSet() >= 0; });
  for (auto* e : events) --e->clockWaiters_;
  return firstSet();
}

}  // namespace platform
