// The held clock of a test's machine folder (platform/held_clock.h), moved by
// the test: time runs only while the test waits for something and lets it,
// in small steps between its looks, and never past a point the test names.
// A step the test waits for is therefore never overtaken by time, however
// busy the machine is. Programs started with kHeldClockVariable in their
// environment read it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "platform/held_clock.h"
#include "support/held_clock_file.h"

namespace testing_support {

inline constexpr const char* kHeldClockVariable = "ZELVANE_HELD_CLOCK=1";

class HeldTime {
 public:
  // How much emulated time one step moves, and the real pause after each
  // look: about one emulated minute a real second on an idle machine.
  static constexpr std::chrono::milliseconds kStep{300};
  static constexpr std::chrono::milliseconds kLookPause{5};
  // How long a test waits in real time for what it checks.
  static constexpr std::chrono::minutes kPatience{3};
  static constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

  // The clock of `machine` standing at `startMs` (emulated local time,
  // milliseconds since 1970).
  HeldTime(const std::filesystem::path& machine, std::int64_t startMs);

  std::int64_t NowMs() const { return file_.NowMs(); }
  platform::LocalTime Now() const { return view_->Now(); }

  // Moves time on at once by `by`: every waiter whose deadline it passes ends.
  void Jump(std::chrono::milliseconds by) { file_.Advance(by); }

  // Looks at `ready()` and moves time on by a step after each look that
  // fails, until it holds; time never passes `limitMs`, and at the limit the
  // looks go on in real time. Time stands still once it returns. Returns the
  // last value of `ready()`, false when the patience ran out.
  template <class F>
  bool RunUntil(F ready, std::int64_t limitMs = kNoLimit) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return ready();
      const std::int64_t now = NowMs();
      if (now < limitMs) Jump(std::chrono::milliseconds(std::min<std::int64_t>(kStep.count(), limitMs - now)));
      std::this_thread::sleep_for(kLookPause);
    }
    return true;
  }

  // Moves time on in steps until it stands at `epochMs`.
  void RunTo(std::int64_t epochMs) {
    RunUntil([&] { return NowMs() >= epochMs; }, epochMs);
  }

  // Waits in real time, with time standing still, until `ready()` holds;
  // false when the patience ran out.
  template <class F>
  static bool WaitFor(F ready) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return ready();
      std::this_thread::sleep_for(kLookPause);
    }
    return true;
  }

 private:
  HeldClockFile file_;
  // The same clock as the programs read it.
  std::unique_ptr<platform::Clock> view_;
};

}  // namespace testing_support
