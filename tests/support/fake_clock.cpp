/*
 * Keeps a local time and a tick count that move only when a test sets or steps them, and lets
 * threads wait on that time. WaitFor blocks until the generation changes; Advance, AdvanceToIf and
 * Wake change it, and a woken waiter then checks its condition and deadline again. One mutex
 * guards the whole state.
 */
#include "support/fake_clock.h"

namespace testing_support {

platform::LocalTime MakeTime(int year, int month, int day, int hour, int minute, int second) {
  platform::LocalTime t;
  t.year = static_cast<std::uint16_t>(year);
  t.month = static_cast<std::uint16_t>(month);
  t.day = static_cast<std::uint16_t>(day);
  t.hour = static_cast<std::uint16_t>(hour);
  t.minute = static_cast<std::uint16_t>(minute);
  t.second = static_cast<std::uint16_t>(second);
  // Normalise the day of week through the file-time round trip.
  return platform::FromFileTime(platform::ToFileTime(t));
}

FakeClock::FakeClock() : FakeClock(MakeTime(2026, 3, 2, 8, 0, 0)) {}

FakeClock::FakeClock(const platform::LocalTime& start)
    : fileTime_(platform::ToFileTime(start)), tick_(3'600'000) {}

platform::LocalTime FakeClock::Now() const {
  std::lock_guard lock(mutex_);
  return platform::FromFileTime(fileTime_);
}

std::uint64_t FakeClock::TickCount64() const {
  std::lock_guard lock(mutex_);
  return tick_;
}

void FakeClock::Sleep(std::chrono::milliseconds duration) {
  WaitFor(duration, [] { return false; });
}

bool FakeClock::WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  const bool infinite = timeout == platform::kInfinite;
  const std::uint64_t deadline = infinite ? 0 : tick_ + static_cast<std::uint64_t>(timeout.count());
  for (;;) {
    // `ready` runs with the mutex held, so it must not call this clock. It is asked before the
    // deadline is checked: a condition that holds just as the time runs out still gives true.
    if (ready()) return true;
    if (!infinite && tick_ >= deadline) return false;
    // A waiter woken short of its deadline comes round and counts itself again, since the wake set
    // the count to 0.
    ++blocked_;
    blockedCv_.notify_all();
    const std::uint64_t seen = generation_;
    changed_.wait(lock, [&] { return generation_ != seen; });
  }
}

void FakeClock::Wake() {
  std::lock_guard lock(mutex_);
  ++generation_;
  blocked_ = 0;
  changed_.notify_all();
}

void FakeClock::SetLocalTime(const platform::LocalTime& t) {
  std::lock_guard lock(mutex_);
  fileTime_ = platform::ToFileTime(t);
}

// Wakes nobody: a blocked waiter compares its deadline with the new count only after the next
// Advance, AdvanceToIf or Wake.
void FakeClock::SetTickCount(std::uint64_t ms) {
  std::lock_guard lock(mutex_);
  tick_ = ms;
}

void FakeClock::Advance(std::chrono::milliseconds step) {
  std::lock_guard lock(mutex_);
  tick_ += static_cast<std::uint64_t>(step.count());
  fileTime_ += step.count() * platform::kFileTimePerMs;
  ++generation_;
  blocked_ = 0;
  changed_.notify_all();
}

bool FakeClock::AdvanceToIf(std::uint64_t generation, std::uint64_t tick) {
  std::lock_guard lock(mutex_);
  // With ticks at 3,600,000 and `tick` 3,600,500 the step is 500 ms. At or past `tick` nothing
  // moves, which also keeps the unsigned subtraction from wrapping.
  if (generation_ != generation || tick_ >= tick) return false;
  const std::uint64_t step = tick - tick_;
  tick_ = tick;
  fileTime_ += static_cast<std::int64_t>(step) * platform::kFileTimePerMs;
  ++generation_;
  blocked_ = 0;
  changed_.notify_all();
  return true;
}

void FakeClock::NoteBlocked() {
  std::lock_guard lock(mutex_);
  ++blocked_;
  blockedCv_.notify_all();
}

std::uint64_t FakeClock::Generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool FakeClock::WaitForBlocked(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The count is tested before waiting, so waiters that blocked before this call are seen too.
  return blockedCv_.wait_for(lock, limit, [&] { return blocked_ >= count; });
}

}  // namespace testing_support
