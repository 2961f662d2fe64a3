// The operations that change the machine's power state or prepare for such a
// change: the idle stand-by and hibernate with their guards and failure
// check (checkingstanhib), the bookkeeping of a stand-by or hibernate that
// the console asks for or the service reports
// (BeforeHibernateAndStandByEventSetting), shutdown and restart (shutdownsys)
// with the work before any shutdown (BeforeShutdownEventSetting), the screen
// lock, the working-brightness refresh and the machine's power capabilities.
// They run on their callers' threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/machine_power.h"
#include "agent/power/link_wire.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/power.h"
#include "platform/text.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// Kinds of checkingstanhib.
inline constexpr int kStanhibStandby = 1;
inline constexpr int kStanhibHibernate = 2;
// Kinds of BeforeHibernateAndStandByEventSetting.
inline constexpr int kRequestedHibernate = 0;
inline constexpr int kRequestedStandby = 1;
// Kinds and origins of shutdownsys.
inline constexpr int kShutdownMachine = 2;
inline constexpr int kRestartMachine = 3;
inline constexpr int kShutdownByIdlePolicy = 0;  // and by the scheduler
inline constexpr int kShutdownByConsole = 1;
// Kinds of ZLVScreenLock.
inline constexpr int kLockOnly = 0;
inline constexpr int kLockAndMonitorOff = 1;

// A suspend that returns sooner than this did not really suspend the machine.
inline constexpr std::chrono::milliseconds kSuspendFailureSpan{5000};
// A resume this close to the time set for hibernation (-14 to +24 whole
// seconds) came from the machine's own hibernate timer: the agent then
// hibernates the machine itself.
inline constexpr std::int64_t kHibernateWindowBefore = -14;
inline constexpr std::int64_t kHibernateWindowAfter = 24;
// The power-off script is given this long before the shutdown goes on.
inline constexpr std::chrono::milliseconds kPowerOffScriptWait{20'000};
// After a failed requested suspend the session program is given this long to suspend.
inline constexpr std::chrono::milliseconds kSessionSuspendWait{5'000};
// Between the lowered and the working brightness.
inline constexpr std::chrono::milliseconds kBrightnessStepPause{50};

inline constexpr std::string_view kStandbyFailureText = "StandBy Failure:Check your hardware";
inline constexpr std::string_view kHibernateFailureText = "Hibernate Failure:Check your hardware";
inline constexpr std::string_view kPowerOffScript = "bin\\Zelvane_Poweroff.bat";

// ShutdownExitWindows reason: planned, application, other.
inline constexpr std::uint32_t kShutdownReason = 0x80000000u | 0x00040000u | 0x00000000u;

// ---------------------------------------------------------------------------
// Pure parts

// A suspend failed when it returned within kSuspendFailureSpan on the tick
// count (which counts the time suspended); an instant return is a failure too.
bool SuspendFailed(std::uint64_t ticksBefore, std::uint64_t ticksAfter);

// The time at which a stand-by begun at `now` is to turn into hibernation:
// `minutes` later (calendar roll-over included).
platform::LocalTime HibernateAtAfter(const platform::LocalTime& now, std::int64_t minutes);

// True when `now` is within the hibernate window around `hibernateAt`.
bool InHibernateWindow(const platform::LocalTime& hibernateAt, const platform::LocalTime& now);

// The two brightness values SettingWorkingbrightness sends: the working one
// lowered by 5 but never below 0 (raised by 5 when it is 0), then the working one.
std::pair<std::int32_t, std::int32_t> BrightnessSteps(std::int32_t working);

// ---------------------------------------------------------------------------
// Surroundings

// The state of the power actions.
struct PowerActionState {
  // The hibernate time of the stand-by in progress; none when unset.
  std::optional<platform::LocalTime> HibernateAt;
};
PowerActionState& ThePowerActionState();
void ResetPowerActionState();

// ---------------------------------------------------------------------------
// Routines

// The idle stand-by (kStanhibStandby) or hibernate (kStanhibHibernate) with
// its guards; its commands to the session go to `replyTo` (the program whose
// idle report decided it), else to the console user's program. "#13" on a
// failure inside.
void checkingstanhib(int kind, const std::optional<ReplyTo>& replyTo = std::nullopt);

// The bookkeeping before a requested hibernate (kRequestedHibernate) or
// stand-by (kRequestedStandby); with suspend 1 the agent suspends the
// machine itself.
void BeforeHibernateAndStandByEventSetting(int kind, int suspend);

// Shuts the machine down (kShutdownMachine) or restarts it (kRestartMachine),
// forced, after the shutdown privilege and BeforeShutdownEventSetting. "#11"
// on a failure inside.
void shutdownsys(int kind, int origin);

// The work before any shutdown, once per run (ShutdownState moves from
// kShutdownArmed to kShutdownRecorded in one step): the power-off script, the events-file record, the
// active-scheme file, the persisted totals.
void BeforeShutdownEventSetting();

// Locks the console session (kLockOnly) or locks it and turns the monitor off
// (kLockAndMonitorOff) through the console user's session program, while no
// after-logout phase runs. True when the program acknowledged the lock (the
// lock flag of IdleActionArmed is then cleared); false when it did not, when
// nobody is logged on, or on a failure inside ("#14"). A caller that answers
// the console answers by it.
bool ZLVScreenLock(int kind);

// Makes the session program apply the working brightness again: `replyTo`
// (the program whose event is acted on), else the console user's program.
void SettingWorkingbrightness(const std::optional<ReplyTo>& replyTo = std::nullopt);

// The working brightness of a login whose program is not yet confirmed, as
// SettingWorkingbrightness sends it, to that program (`login`), also in the
// after-logout phase: the program's answer confirms the login, which then
// ends that phase. True when the program answered both commands.
bool SendLoginBrightness(const ReplyTo& login);

}  // namespace zlv
