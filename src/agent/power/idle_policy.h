// The idle policy: what the agent does when the user has been idle for a
// number of minutes. The active scheme's thresholds fire dim, monitor off,
// screen lock, logoff, stand-by, hibernate and shutdown in that order, each
// once per idle period, unless a guard objects (an application of the
// scheme's policy, the processor load, a switched-on printer, a transfer,
// the user's refusal). Notices warn before stand-by, hibernate and shutdown;
// a console pause holds everything back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/machine/wmi_queries.h"
#include "agent/settings/policy_files.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace zlv {

// Reports that come sooner than this after the last decision only tell the
// session program that tracking is paused.
inline constexpr std::chrono::seconds kIdleDecisionSpacing{50};

enum class IdleAction { kDim, kMonitorOff, kLock, kLogoff, kStandby, kHibernate, kShutdown };

// The measurements the guards take. Defaults: getcpuload, the paced
// transfer check, ZLVPrinter, Checksufficentspace and the process scan of
// the policy's applications. Change only while no agent thread runs.
struct IdleSensors {
  std::function<std::int32_t()> ProcessorLoad;
  // True when no transfer runs; otherwise `reason` says what runs.
  std::function<bool(platform::WideField<255>& reason)> NoTransfer;
  std::function<void(LocalPrinterTable& printers)> Printers;
  std::function<bool()> HibernationRoom;
  // Sets AppRunning of the policy's applications that run now (cleared first).
  std::function<void(Appctrlsettings& policy)> RunningApplications;
};
IdleSensors& TheIdleSensors();
void ResetIdleSensors();

// ---------------------------------------------------------------------------
// Pure parts

// A threshold is reached when it is at most `minutes`, both as unsigned
// 32-bit numbers (a threshold of 0 counts as reached).
bool ThresholdReached(std::uint32_t minutes, std::int32_t threshold);
// A decision is due when none was taken yet (year or day 0) or at least
// kIdleDecisionSpacing has passed; a negative span (the clock went back) is not due.
bool IdleDecisionDue(const platform::LocalTime& lastDecision, std::int64_t secondsSince);
// The first application of `policy` that runs, is "Enabled" and says "NO"
// for `action` (all words without regard to case); none when nothing blocks.
std::optional<std::u16string> BlockingApplication(const Appctrlsettings& policy, IdleAction action);
// The countdown notice before stand-by, hibernate or shutdown.
std::string IdleNoticeText(IdleAction action, const platform::LocalTime& now, std::int32_t minutes);

// ---------------------------------------------------------------------------
// Routines

// One decision for `minutes` of idleness. Fewer than 1 minute is ignored.
// Runs one call at a time (its callers are the UDP endpoint and the
// after-logout thread). "#114\tCode:%s" on a failure inside.
void processmain(std::int64_t minutes);

}  // namespace zlv
