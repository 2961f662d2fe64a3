// Synchronisation the suite's threads share: manual-reset events whose timed
// waits run on a Clock, and the re-entrant lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>

#include "platform/clock.h"

namespace platform {

// An event that stays set until it is reset; every waiter sees it.
class ManualResetEvent {
 public:
  explicit ManualResetEvent(Clock& clock, bool initiallySet = false);
  ~ManualResetEvent();
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const { return set_.load(); }

  // True when the event is set within `timeout` of the event's clock.
  bool Wait(std::chrono::milliseconds timeout = kInfinite);

  // A descriptor that poll() sees readable while the event is set, for
  // threads that wait on a socket and the event at once. Created on first use.
  int PollFd();

  Clock& clock() const { return clock_; }

  // While one lives, Set() also wakes every waiter of the event's clock. For
  // a wait on the clock (Clock::WaitFor) whose condition reads this event:
  // otherwise setting an event wakes only the event's own waiters.
  class ClockWaiter {
   public:
    explicit ClockWaiter(const ManualResetEvent* event) : event_(event) {
      if (event_ != nullptr) ++event_->clockWaiters_;
    }
    ~ClockWaiter() {
      if (event_ != nullptr) --event_->clockWaiters_;
    }
    ClockWaiter(const ClockWaiter&) = delete;
    ClockWaiter& operator=(const ClockWaiter&) = delete;

   private:
    const ManualResetEvent* event_;
  };

 private:
  friend int WaitAny(std::initializer_list<ManualResetEvent*> events, std::chrono::milliseconds timeout);

  // Sleeps in poll on `fd` (the event's descriptor) until the event is set
  // or `real` has passed (kInfinite: never); whether it is set.
  bool PollUntilSet(int fd, std::chrono::milliseconds real);

  Clock& clock_;
  std::atomic<bool> set_;
  std::mutex fdMutex_;  // orders Set/Reset with the descriptor's state and the waiters
  // Waiters of this event alone on a clock that runs by itself, when its
  // descriptor cannot be made (they sleep in poll on it otherwise).
  std::condition_variable setCv_;
  // Waiters that sleep on the clock (WaitAny, a clock moved by hand): only
  // while there are any does Set() wake the clock's waiters, so that setting
  // an event wakes no thread that waits for something else.
  mutable std::atomic<int> clockWaiters_{0};
  int fd_ = -1;
};

// Index in `events` of the first event that is set, or -1 when `timeout`
// passes first. All events must run on the same clock.
int WaitAny(std::initializer_list<ManualResetEvent*> events, std::chrono::milliseconds timeout);

// The suite's critical sections: the owning thread may enter again.
using ReentrantLock = std::recursive_mutex;

}  // namespace platform
