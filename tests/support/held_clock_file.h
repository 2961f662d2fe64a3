// The writer of a machine folder's held clock (platform/held_clock.h): the
// test creates it before it starts any program, then moves the time forward;
// the programs only read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "platform/held_clock.h"

namespace testing_support {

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
  platform::HeldClockShared* shared_ = nullptr;
};

}  // namespace testing_support
