/*
 * Lets exchanges through to the inner link until a thread takes the hold; other threads then sleep
 * in poll() until the gate's event or their own wake descriptor is ready. The flag, the holder and
 * the counts share one mutex, which is released around the exchange itself and around deferred
 * work.
 */
#include "console/windows/exchange_gate.h"

#include <poll.h>

namespace zlv::console {

ExchangeGate::ExchangeGate(ExchangeLink& inner, platform::Clock* clock)
    : inner_(inner), free_(clock != nullptr ? *clock : platform::SystemClock(), true) {}

ExchangeResult ExchangeGate::Exchange(const AgentChannel& channel, std::u16string_view request, int wakeFd) {
  {
    std::unique_lock lock(mutex_);
    if (held_ && holder_ == std::this_thread::get_id()) {
      lock.unlock();
      return inner_.Exchange(channel, request, wakeFd);
    }
    ++waiting_;
    // Loops because another Hold may slip in between the wake-up and the lock.
    while (held_) {
      lock.unlock();
      // Both descriptors are level-triggered: the gate's while it is free,
      // the caller's once its stop is set.
      pollfd fds[2] = {{free_.PollFd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      ::poll(fds, wakeFd >= 0 ? 2 : 1, -1);
      lock.lock();
      // The caller's stop wins even if the gate opened at the same moment.
      if (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0) {
        --waiting_;
        return {ExchangeStatus::kCancelled, {}};
      }
    }
    --waiting_;
    ++inFlight_;
  }
  ExchangeResult result = inner_.Exchange(channel, request, wakeFd);
  {
    std::lock_guard lock(mutex_);
    --inFlight_;
  }
  drained_.notify_all();
  return result;
}

void ExchangeGate::Hold() {
  std::unique_lock lock(mutex_);
  held_ = true;
  holder_ = std::this_thread::get_id();
  free_.Reset();
  // held_ is already set, so inFlight_ can only fall during this wait.
  drained_.wait(lock, [this] { return inFlight_ == 0; });
}

void ExchangeGate::Release() {
  std::vector<std::function<void()>> deferred;
  {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    held_ = false;
    holder_ = {};
    deferred.swap(deferred_);
    free_.Set();
  }
  // Runs unlocked, so the work may call back into the gate.
  for (const std::function<void()>& work : deferred) work();
}

bool ExchangeGate::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void ExchangeGate::RunWhenFree(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      deferred_.push_back(std::move(work));
      return;
    }
  }
  work();
}

int ExchangeGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace zlv::console
