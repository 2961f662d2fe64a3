// The console's control events as the agent takes them: a logoff starts the
// after-logout tracking (after_logout.h), a shutdown the work before a
// shutdown and an orderly stop.
#pragma once

#include <chrono>

namespace zlv {

// The shutdown event leaves the threads this long to end before the
// machine's own power settings are restored.
inline constexpr std::chrono::milliseconds kShutdownEventSettle{2'000};

// The console control handler: 5 logoff (the after-logout tracking, unless it
// runs), 6 shutdown (the work before a shutdown, every shared event set, the
// machine's own power settings restored after kShutdownEventSettle). Returns
// 0 (not handled) for every event, so the next handler runs too.
int ControlExternalevents(int controlType);

}  // namespace zlv
