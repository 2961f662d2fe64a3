// The start of the after-logout idle thread and the flags it shares with its
// callers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace zlv {

// Start modes of InitiateLogoutThread.
inline constexpr int kLogoutCountFromLogoffTime = 0;  // the idle policy, after it logged the user off
inline constexpr int kLogoutCountFromZero = 1;        // every other caller


// The after-logout idle thread (AfterLogoutIdletimeThreadTracking of the
// power control) reads LogoutStartMode and UserActive, clears
// LogoutThreadRunning when it finds a console user and LogoutThreadStarted
// when it ends. Its minute counter starts again from 1 when it ends and
// after every suspend of the machine (the power actions).
struct LogoutFlags {
  std::atomic<std::int32_t> LogoutThreadStarted{0};  // 1 from the thread's start until it ends
  std::atomic<std::int32_t> LogoutThreadRunning{0};  // 1 while an after-logout phase runs
  std::atomic<std::int32_t> LogoutStartMode{0};      // kLogoutCountFromLogoffTime or kLogoutCountFromZero
  std::atomic<std::int32_t> UserActive{0};           // 1 when a user has been active since that phase
  std::atomic<std::int32_t> AfterLogoutMinute{1};    // the thread's minute counter
};
LogoutFlags& Logout();

// Starts AfterLogoutIdletimeThreadTracking as worker slot 6; the power
// control installs it. Returns 0, or the platform's error number when the
// thread could not be created.
using LogoutThreadStarter = std::function<long()>;
void SetLogoutThreadStarter(LogoutThreadStarter starter);

// Starts the after-logout idle thread unless it runs: sets UserActive to 0,
// LogoutThreadRunning to 1 and LogoutStartMode, then the starter; its
// failure logs "ErrorNo:69\tCode:%d". Without a starter only the flags change.
void InitiateLogoutThread(int startMode);


// Clears the flags and the starter (tests, restarts).
void ResetLogoutThread();

}  // namespace zlv
