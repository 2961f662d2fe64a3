// Idle handling while nobody is logged on: no session program reports idle
// time then, so the after-logout thread (worker slot 6, started through
// InitiateLogoutThread) counts the minutes since the logoff and hands them to
// the idle policy once a minute, keeps the monitor off, and ends as soon as a
// user is back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/live_record.h"
#include "platform/text.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// The thread's pass.
inline constexpr std::chrono::milliseconds kAfterLogoutPass{60'000};
// The display timeout set while nobody is logged on: at the first pass, then
// at every later one.
inline constexpr std::uint32_t kFirstDisplayTimeoutSeconds = 10;
inline constexpr std::uint32_t kLaterDisplayTimeoutSeconds = 30;

// ---------------------------------------------------------------------------
// State

// The thread's own record (its minute counter, which the power actions set
// back after a suspend, is Logout().AfterLogoutMinute).
struct AfterLogoutState {
  // Set by the first run; from the second run on the logoff audit line is written.
  std::atomic<std::int32_t> LogoutThreadRanBefore{0};
  // "Yes" when the console's last logoff request asked for the monitor off.
  LiveRecord<platform::WideField<10>> LogoffMonitorOff;
};
AfterLogoutState& TheAfterLogoutState();
void ResetAfterLogoutState();

// ---------------------------------------------------------------------------
// Routines

// The thread routine of worker slot 6. "#113" on a failure inside.
void AfterLogoutIdletimeThreadTracking();

}  // namespace zlv
