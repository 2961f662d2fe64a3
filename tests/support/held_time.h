// The held clock of a test's machine folder (platform/held_clock.h), moved by
// the test: time runs only when the test lets it, up to a point the test
// names, and stands there while the programs catch up however busy the
// machine is. Programs started with kHeldClockVariable in their environment
// read it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/held_clock.h"

namespace testing_support {

inline constexpr const char* kHeldClockVariable = "ZELVANE_HELD_CLOCK=1";

class HeldTime {
 public:
  // How much emulated time one step of the running clock moves, and how
  // often a step is made in real time: one emulated minute a real second.
  static constexpr std::chrono::milliseconds kStep{300};
  static constexpr std::chrono::milliseconds kStepPause{5};
  // How long a test waits in real time for what it checks.
  static constexpr std::chrono::minutes kPatience{3};

  // The clock of `machine` standing at `startMs` (emulated local time,
  // milliseconds since 1970).
  HeldTime(const std::filesystem::path& machine, std::int64_t startMs);
  ~HeldTime();

  std::int64_t NowMs() const { return file_.NowMs(); }
  platform::LocalTime Now() const;

  // Lets time run until it stands at `epochMs`, then holds it there; returns at once.
  void RunTo(std::int64_t epochMs);
  // Lets time run without a limit.
  void Run() { RunTo(std::numeric_limits<std::int64_t>::max()); }
  // Stops time where it stands now.
  void Hold() { RunTo(NowMs()); }
  // Moves time on at once by `by` (every waiter whose deadline it passes ends).
  void Jump(std::chrono::milliseconds by) { file_.Advance(by); }

  // Lets time run until `ready()` holds, then holds it; time never passes
  // `limitMs`, and the wait goes on at the limit until the patience is over.
  // Returns the last value of `ready()`.
  template <class F>
  bool RunUntil(F ready, std::int64_t limitMs = std::numeric_limits<std::int64_t>::max()) {
    RunTo(limitMs);
    const bool met = WaitFor(ready);
    Hold();
    return met;
  }

  // Waits in real time, with the clock as it is, until `ready()` holds or the patience is over.
  template <class F>
  static bool WaitFor(F ready) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return ready();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  void Pump();

  platform::HeldClockFile file_;
  // The same clock as the programs read it.
  std::unique_ptr<platform::Clock> view_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t target_;
  bool ending_ = false;
  std::thread pump_;
};

}  // namespace testing_support
