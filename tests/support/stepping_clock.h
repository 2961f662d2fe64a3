// A fake clock on which a sleep does not block: it moves the fake time on by
// the sleep's length at once and records it. For routines that pause between
// two steps on the calling thread. A wait looks at its condition every
// millisecond of real time until it holds or the fake time passes its
// deadline. While `idle` is set, a timed wait whose
// condition does not hold moves the fake time on as soon as `idle` says
// nothing else is under way (a reader asleep with nothing due), to its
// deadline or to `nextDue` if that comes first; until then it looks again
// after a moment of real time. A wait without a deadline never moves it.
#pragma once

#include <chrono>
#include <algorithm>
#include <functional>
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
    std::optional<std::uint64_t> noted;  // the generation this wait was last counted as blocked in
    for (;;) {
      if (ready()) return true;
      const std::uint64_t now = fake.TickCount64();
      if (!infinite && now >= deadline) return false;
      if (!infinite && idle && idle()) {
        std::uint64_t until = deadline;
        if (nextDue) {
          if (const std::optional<std::uint64_t> due = nextDue(); due && *due > now) until = std::min(until, *due);
        }
        fake.Advance(std::chrono::milliseconds(until - now));
        continue;
      }
      // Blocked as the fake clock's own waiters are counted.
      if (const std::uint64_t generation = fake.Generation(); noted != generation) {
        fake.NoteBlocked();
        noted = generation;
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
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace testing_support
