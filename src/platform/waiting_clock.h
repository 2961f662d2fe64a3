// The waits of the clocks whose waiters sleep on the clock's own condition
// variable (the real or scaled clock, the held clock): a sleep is a wait for
// nothing, a wait without a deadline waits for its condition alone, and
// Wake makes every waiter look at its condition again. Each clock says only
// when a timed wait ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/clock.h"

namespace platform {

class WaitingClock : public Clock {
 public:
  void Sleep(std::chrono::milliseconds duration) final {
    WaitFor(duration, [] { return false; });
  }

  bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& ready) final {
    std::unique_lock lock(mutex_);
    if (timeout == kInfinite) {
      wake_.wait(lock, ready);
      return true;
    }
    return WaitTimed(lock, timeout, ready);
  }

  void Wake() final {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }

 protected:
  // Waits on wake() under `lock` until `ready()` holds or the finite
  // `timeout` has passed on this clock; returns the last value of `ready()`.
  virtual bool WaitTimed(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                         const std::function<bool()>& ready) = 0;

  std::condition_variable& wake() { return wake_; }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace platform
