/*
 * Lets callers start one after-logout idle thread at a time. LogoutThreadStarted goes from 0 to 1
 * in one atomic step, and the caller that wins it fills in the other flags and runs the installed
 * starter. The flags are atomics used without a lock; the mutex covers only the starter.
 */
#include "agent/base/logout_thread.h"

#include <mutex>

#include "common/log.h"
#include "platform/errors.h"

namespace zlv {
namespace {

struct LogoutState {
  LogoutFlags flags;
  std::mutex mutex;  // guards the starter
  LogoutThreadStarter starter;
};

LogoutState& State() {
  static LogoutState state;
  return state;
}

}  // namespace

LogoutFlags& Logout() { return State().flags; }

void SetLogoutThreadStarter(LogoutThreadStarter starter) {
  std::lock_guard lock(State().mutex);
  State().starter = std::move(starter);
}

void ResetLogoutThread() {
  LogoutFlags& flags = Logout();
  flags.LogoutThreadStarted = 0;
  flags.LogoutThreadRunning = 0;
  flags.LogoutStartMode = 0;
  flags.UserActive = 0;
  flags.AfterLogoutMinute = 1;
  SetLogoutThreadStarter(nullptr);
}

void InitiateLogoutThread(int startMode) {
  TraceScope trace("InitiateLogoutThread", TraceScope::Style::kSpacedColon);
  LogoutFlags& flags = Logout();
  // Test and set in one step, so two callers never start two threads.
  std::int32_t idle = 0;
  if (!flags.LogoutThreadStarted.compare_exchange_strong(idle, 1)) return;
  // Set before the starter runs, so the new thread finds its mode and a cleared UserActive.
  flags.UserActive = 0;
  flags.LogoutThreadRunning = 1;
  flags.LogoutStartMode = startMode;
  LogoutThreadStarter starter;
  {
    // Copied under the mutex but called after its release, so a starter may itself use
    // SetLogoutThreadStarter.
    std::lock_guard lock(State().mutex);
    starter = State().starter;
  }
  if (!starter) {
    flags.LogoutThreadStarted = 0;  // no thread runs
    return;
  }
  if (const long error = starter(); error != platform::kErrorSuccess) {
    LogError("ErrorNo:69\tCode:%d", static_cast<int>(error));
    // Gives the claim back, so a later call can try again.
    flags.LogoutThreadStarted = 0;
  }
}

}  // namespace zlv
