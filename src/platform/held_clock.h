// A clock that every process of a machine folder shares and that only a test
// moves: the emulated time stands still until the test advances it, so a
// step of a program under test is never overtaken by time while the machine
// is busy. The time lives in <machine>/held-clock, a small file mapped by
// each process (ZELVANE_HELD_CLOCK=1 selects it); waits look at it in short
// real slices.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/clock.h"

namespace platform {

// The mapped record of held-clock (held_clock.cpp).
struct HeldClockShared;

// The tick count of the emulated machine when its held time begins: a machine
// started an hour before.
inline constexpr std::uint64_t kHeldClockBootTicks = 3'600'000;

// The shared time of a machine folder: created by the test before it starts
// any program, then moved forward.
class HeldClockFile {
 public:
  // Creates (or resets) <machine>/held-clock standing at `startEpochMs`
  // (emulated local time as milliseconds since 1970). Throws std::system_error
  // when the file cannot be made.
  HeldClockFile(const std::filesystem::path& machineFolder, std::int64_t startEpochMs);
  ~HeldClockFile();
  HeldClockFile(const HeldClockFile&) = delete;
  HeldClockFile& operator=(const HeldClockFile&) = delete;

  // The emulated time now, milliseconds since 1970.
  std::int64_t NowMs() const;
  // Moves the time on; it never goes back.
  void Advance(std::chrono::milliseconds by);

 private:
  HeldClockShared* shared_ = nullptr;
};

// The clock of a process on a machine folder with a held clock; null when
// <machine>/held-clock is missing or unreadable.
std::unique_ptr<Clock> OpenHeldClock(const std::filesystem::path& machineFolder);

}  // namespace platform
