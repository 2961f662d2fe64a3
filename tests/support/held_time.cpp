/*
 * Builds the clock in order: the folder, the file in it, then its reading view.
 */
#include "support/held_time.h"

namespace testing_support {

HeldTime::HeldTime(const std::filesystem::path& machine, std::int64_t startMs)
    : file_((std::filesystem::create_directories(machine), machine), startMs),
      view_(platform::OpenHeldClock(machine)) {}

}  // namespace testing_support
