// A message box that closes by itself: the console's close question ends the
// console when nobody answers it in time, and the update window uses it too.
#pragma once

#include <chrono>

#include "console/windows/prompter.h"
#include "platform/clock.h"

namespace zlv::console {

// Shows `box` through `prompter` and closes it (CloseBox) when `time` has
// passed on `clock`; returns the box's answer, or kIdTimedOut when the time
// ran out first. The owner, when one is given and enabled, is enabled again at
// the time-out. User-interface thread only; a helper thread waits on the clock
// and posts the close to the user-interface thread.
int MessageBoxWithTimeout(Prompter& prompter, platform::Clock& clock, MessageBox box, std::chrono::milliseconds time);

}  // namespace zlv::console
