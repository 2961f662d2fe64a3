#include "agent/base/power_state.h"

#include "agent/base/agent_events.h"
#include "agent/base/day_files.h"

namespace zlv {

std::u16string SessionUsers::UserAt(std::int32_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= UsersTable.size()) return {};
  std::lock_guard lock(mutex_);
  return UsersTable[static_cast<std::size_t>(index)].str();
}

void SessionUsers::SetUserAt(std::int32_t index, std::u16string_view name) {
  if (index < 0 || static_cast<std::size_t>(index) >= UsersTable.size()) return;
  std::lock_guard lock(mutex_);
  UsersTable[static_cast<std::size_t>(index)] = name;
}

std::u16string SessionUsers::CurrentUser() const {
  std::lock_guard lock(mutex_);
  return CurrentUser_.str();
}

void SessionUsers::SetCurrentUser(std::u16string_view name) {
  std::lock_guard lock(mutex_);
  CurrentUser_ = name;
}

std::u16string SessionUsers::TakeCurrentUser() {
  std::lock_guard lock(mutex_);
  std::u16string name = CurrentUser_.str();
  CurrentUser_.clear();
  return name;
}

void SessionUsers::Clear() {
  std::lock_guard lock(mutex_);
  for (UserName& name : UsersTable) name.clear();
  CurrentUser_.clear();
  UserCount = 0;
}

PowerControlState& ThePowerControlState() {
  static PowerControlState state;
  return state;
}

void ResetPowerControlState() {
  PowerControlState& s = ThePowerControlState();
  s.PowerState = 0;
  s.IdleState = 1;
  s.ShutdownState = 0;
  s.NotPaused = 1;
  s.SystemAwake = 1;
  s.RemoteDesktopSession = 0;
  s.JustResumed = 0;
  s.LastTransition.Set({});
  s.MinutesToMidnight = 0;
  for (auto& armed : s.IdleActionArmed) armed = 1;
  s.SuspendByAgent = 0;
  s.StandbyFailed = 0;
  s.HibernateFailed = 0;
  s.IdleMinutes = 0;
  s.CheckActivitiesFlag = 0;
  s.AdminNoticeFlag = 0;
  s.Users.Clear();
}

void ResetIdleActions() {
  PowerControlState& s = ThePowerControlState();
  for (auto& armed : s.IdleActionArmed) armed = 1;
  if (s.PowerState > 0) settime(kSettimePowerLevelEnd);
}

std::int64_t MinutesToMidnightAt(const platform::LocalTime& now) {
  platform::LocalTime lastSecond = now;
  lastSecond.hour = 23;
  lastSecond.minute = 59;
  lastSecond.second = 59;
  lastSecond.milliseconds = 0;
  // Whole seconds, cut toward zero: 23:59:59.500 gives 0, not -1.
  const std::int64_t seconds =
      (platform::ToFileTime(lastSecond) - platform::ToFileTime(now)) / platform::kFileTimePerSecond;
  return (seconds + 1) / 60;
}

void CalculateTimeRemain() {
  ThePowerControlState().MinutesToMidnight = MinutesToMidnightAt(AgentClock().Now());
}

}  // namespace zlv
