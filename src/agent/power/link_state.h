// The session link's record that the rest of the agent reads and writes:
// the brightness to restore and the snooze answers; the link's own state
// (whether it is bound, the notices whose answers it awaits) is its
// object's (link/session_link.h). A command's extras and
// its answer are no part of it: each caller hands sendtouser its own extras
// and is handed its own answer (SendExtras, SendOutcome, link_wire.h). The
// link keeps it (link/user_link.h); the power actions and the scheduler read and
// set their parts of it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/live_record.h"
#include "platform/net.h"
#include "platform/udp_transport.h"

namespace zlv {

// Scheduler jobs whose snooze answers are kept.
inline constexpr std::size_t kSnoozeJobs = 10;

struct LinkState {
  // The next heartbeat or input report restores the working brightness.
  std::atomic<std::int32_t> BrightnessRestorePending{0};
  std::array<std::atomic<std::int32_t>, kSnoozeJobs> SnoozeChosen{};
  std::array<std::atomic<std::int32_t>, kSnoozeJobs> SnoozeDeclined{};
};

LinkState& TheLinkState();

}  // namespace zlv
