// A clock that tests set and step. Sleeps and timed waits on it end when the
// fake time reaches their deadline (or their condition holds), never by the
// passing of real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace testing_support {

class FakeClock final : public platform::Clock {
 public:
  // Starts at 2026-03-02 08:00:00 (a Monday) with a tick count of one hour.
  FakeClock();
  explicit FakeClock(const platform::LocalTime& start);

  platform::LocalTime Now() const override;
  std::uint64_t TickCount64() const override;
  void Sleep(std::chrono::milliseconds duration) override;
  bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& ready) override;
  void Wake() override;

  // Sets the local time (the tick count runs on unchanged).
  void SetLocalTime(const platform::LocalTime& t);
  void SetTickCount(std::uint64_t ms);
  // Moves local time and ticks forward and wakes every waiter whose deadline passed.
  void Advance(std::chrono::milliseconds step);
  // Moves the time on to tick `tick` as Advance does, but only while nothing
  // moved it or woke its waiters since `generation` (Generation()) and it is
  // still short of `tick`: a clock that steps by itself decides on what it
  // saw at `generation`, and whatever happened since may change the decision.
  // Whether it moved.
  bool AdvanceToIf(std::uint64_t generation, std::uint64_t tick);

  // Blocks (in real time, at most `limit`) until `count` threads are waiting on
  // this clock since its last Advance or Wake. False when the limit passed:
  // a test then fails instead of hanging.
  bool WaitForBlocked(int count, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // For a clock that waits on this one's time in its own way: one waiter
  // more is blocked since the last Advance or Wake (as WaitForBlocked
  // counts them), and how often time moved or waiters were woken so far.
  void NoteBlocked();
  std::uint64_t Generation() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;   // time moved or a condition may hold
  std::condition_variable blockedCv_; // a waiter blocked
  std::int64_t fileTime_ = 0;
  std::uint64_t tick_ = 0;
  std::uint64_t generation_ = 0;
  int blocked_ = 0;
};

// A convenient way to write a date in a test.
platform::LocalTime MakeTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace testing_support
