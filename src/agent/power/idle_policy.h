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
#include <string>

#include "agent/power/idle_sensors.h"
#include "agent/power/link_wire.h"
#include "platform/clock.h"

namespace zlv {

// Reports that come sooner than this after the last decision only tell the
// session program that tracking is paused.
inline constexpr std::chrono::seconds kIdleDecisionSpacing{50};

// ---------------------------------------------------------------------------
// Pure parts

// A threshold is reached when it is at most `minutes`, both as unsigned
// 32-bit numbers (a threshold of 0 counts as reached).
bool ThresholdReached(std::uint32_t minutes, std::int32_t threshold);
// A decision is due when none was taken yet (year or day 0) or at least
// kIdleDecisionSpacing has passed; a negative span (the clock went back) is not due.
bool IdleDecisionDue(const platform::LocalTime& lastDecision, std::int64_t secondsSince);
// The countdown notice before stand-by, hibernate or shutdown.
std::string IdleNoticeText(IdleAction action, const platform::LocalTime& now, std::int32_t minutes);

// ---------------------------------------------------------------------------
// Routines

// One decision for `minutes` of idleness. Fewer than 1 minute is ignored.
// Runs one call at a time (its callers are the UDP endpoint and the
// after-logout thread). Its commands to the session go to `replyTo` (the
// program whose idle report it decides on), else to the console user's
// program. "#114\tCode:%s" on a failure inside.
void processmain(std::int64_t minutes, const std::optional<ReplyTo>& replyTo = std::nullopt);

// ---------------------------------------------------------------------------
// The decider

// What the session link and the after-logout tracking hand the minutes of
// idleness to (a seam: their tests hand in a recorder, to see which reports
// reach the policy, with which minutes and when, without the policy
// sending, suspending or shutting anything down). The real one is processmain.
class IdleDecider {
 public:
  virtual ~IdleDecider() = default;
  virtual void Decide(std::int64_t minutes, const std::optional<ReplyTo>& replyTo) = 0;
};

// Hands in `decider` (nullptr: back to processmain). Only while no agent
// thread runs; the caller keeps it alive while it is in use.
void SetIdleDecider(IdleDecider* decider);

// The decider in use's Decide; any thread may call it.
void DecideIdle(std::int64_t minutes, const std::optional<ReplyTo>& replyTo = std::nullopt);

}  // namespace zlv
