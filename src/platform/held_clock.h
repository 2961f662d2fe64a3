// A clock that every process of a machine folder shares and that only a test
// moves: the emulated time stands still until the test advances it, so a
// step of a program under test is never overtaken by time while the machine
// is busy. The time lives in <machine>/held-clock, a small file mapped by
// each process (ZELVANE_HELD_CLOCK=1 selects it); waits look at it in short
// real slices.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/clock.h"

namespace platform {

// The tick count of the emulated machine when its held time begins: a machine
// started an hour before.
inline constexpr std::uint64_t kHeldClockBootTicks = 3'600'000;

// The file's name in the machine folder.
inline constexpr std::string_view kHeldClockFileName = "held-clock";

// The mapped file: where the held time began and where it stands now
// (emulated local time, milliseconds since 1970). Both are lock-free 64-bit
// atomics, which work across processes in shared memory. Only a test writes
// it (tests/support/held_clock_file.h): it creates the file before it starts
// any program, then moves the time forward.
struct HeldClockShared {
  std::atomic<std::int64_t> startMs;
  std::atomic<std::int64_t> nowMs;
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// The clock of a process on a machine folder with a held clock; null when
// <machine>/held-clock is missing or unreadable.
std::unique_ptr<Clock> OpenHeldClock(const std::filesystem::path& machineFolder);

}  // namespace platform
