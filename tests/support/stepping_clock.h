// A fake clock on which a sleep does not block: it moves the fake time on by
// the sleep's length at once and records it. For routines that pause between
// two steps on the calling thread.
#pragma once

#include <chrono>
#include <mutex>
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
  bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& ready) override {
    return fake.WaitFor(timeout, ready);
  }
  void Wake() override { fake.Wake(); }

  std::vector<std::chrono::milliseconds> Sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  FakeClock fake;

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace testing_support
