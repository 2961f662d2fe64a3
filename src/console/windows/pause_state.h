// What a pause-status text of the agent means for the console: resumed, paused
// for one to five hours, or nothing the console knows (which changes nothing).
#pragma once

#include <string_view>

namespace zlv::console {

struct PauseStatusDecision {
  enum class Kind { kUnknown, kResumed, kPaused };
  Kind kind = Kind::kUnknown;
  int hours = 0;  // 1 to 5 when paused
  friend bool operator==(const PauseStatusDecision&, const PauseStatusDecision&) = default;
};

// "Resumed" in any case gives resumed; "1" to "5" paused for that many hours;
// any other text (empty, "0", "6", " 3") unknown.
PauseStatusDecision DecidePauseStatus(std::u16string_view text);

}  // namespace zlv::console
