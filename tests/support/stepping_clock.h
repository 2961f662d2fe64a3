// A fake clock on which a sleep does not block: it moves the fake time on by
// the sleep's length at once and records it. For routines that pause between
// two steps on the calling thread. A wait looks at its condition every
// millisecond of real time until it holds or the fake time passes its
// deadline. A wait without a deadline never moves the time.
//
// While `idle` is set, a timed wait whose condition does not hold moves the
// fake time on by itself once all is quiet: to the earliest deadline of the
// clock's timed waits, or to `nextDue` if that comes first. All is quiet
// when `idle` says nothing else is under way (a reader asleep with nothing
// due) and every wait on this clock has looked at its condition since the
// clock was last woken or moved (FakeClock::Generation). Whoever hands a
// waiter something wakes the clock (Clock::Wake; an event set while a wait
// on the clock reads it does so), so what was handed on is seen by the wait
// it was meant for before the time moves: a wait that has not looked since,
// or whose condition holds and that has not returned yet, holds the time
// where it is. The move itself is made only if nothing woke the clock
// between what the deciding wait saw and the move (FakeClock::AdvanceToIf).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace testing_support {

class SteppingClock final : public platform::Clock {
 public:
  platform::LocalTime Now() const override { return fake.Now(); }
  std::uint64_t TickCount64() const override { return fake.TickCount64(); }
  void Sleep(std::chrono::milliseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
    }
    fake.Advance(duration);
  }
  // Looks at `ready` with no lock of the fake clock's held, so that a
  // condition may take the locks of the code under test whatever those
  // take around the clock's wake (an event set under a lock wakes its
  // clock's waiters).
  bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& ready) override {
    const bool infinite = timeout == platform::kInfinite;
    const std::uint64_t deadline = infinite ? 0 : fake.TickCount64() + static_cast<std::uint64_t>(timeout.count());
    const Registration self(*this, infinite ? std::nullopt : std::optional<std::uint64_t>(deadline));
    std::optional<std::uint64_t> noted;  // the generation this wait was last counted as blocked in
    for (;;) {
      // Read before the condition: a wake after it (something handed on)
      // is one this look may have missed, and keeps the time where it is.
      const std::uint64_t generation = fake.Generation();
      if (ready()) return true;
      const std::uint64_t now = fake.TickCount64();
      if (!infinite && now >= deadline) return false;
      self.Looked(generation);
      if (!infinite && idle && idle()) {
        if (const std::optional<std::uint64_t> until = QuietUntil(generation, now);
            until && fake.AdvanceToIf(generation, *until))
          continue;
      }
      // Blocked as the fake clock's own waiters are counted.
      if (const std::uint64_t current = fake.Generation(); noted != current) {
        fake.NoteBlocked();
        noted = current;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Wake() override { fake.Wake(); }

  std::vector<std::chrono::milliseconds> Sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  FakeClock fake;
  std::function<bool()> idle;
  std::function<std::optional<std::uint64_t>()> nextDue;

 private:
  struct Waiter {
    std::optional<std::uint64_t> deadline;  // none: a wait without one
    std::optional<std::uint64_t> looked;    // the generation its condition was last found false in
  };

  // A wait on this clock, counted while it runs.
  class Registration {
   public:
    Registration(SteppingClock& clock, std::optional<std::uint64_t> deadline) : clock_(clock) {
      std::lock_guard lock(clock_.mutex_);
      self_ = clock_.waiters_.insert(clock_.waiters_.end(), Waiter{deadline, std::nullopt});
    }
    ~Registration() {
      std::lock_guard lock(clock_.mutex_);
      clock_.waiters_.erase(self_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    void Looked(std::uint64_t generation) const {
      std::lock_guard lock(clock_.mutex_);
      self_->looked = generation;
    }

   private:
    SteppingClock& clock_;
    std::list<Waiter>::iterator self_;
  };

  // Where the time may move from `now`, as seen at `generation`: none while
  // a wait has not looked at its condition in that generation; else the
  // earliest deadline of the timed waits, or the next arrival if sooner.
  std::optional<std::uint64_t> QuietUntil(std::uint64_t generation, std::uint64_t now) const {
    std::optional<std::uint64_t> until;
    {
      std::lock_guard lock(mutex_);
      for (const Waiter& w : waiters_) {
        if (w.looked != generation) return std::nullopt;
        if (w.deadline) until = until ? std::min(*until, *w.deadline) : *w.deadline;
      }
    }
    if (!until) return std::nullopt;
    if (nextDue) {
      if (const std::optional<std::uint64_t> due = nextDue(); due && *due > now) until = std::min(*until, *due);
    }
    return until;
  }

  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::list<Waiter> waiters_;
};

}  // namespace testing_support
