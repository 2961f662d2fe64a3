// The session link's record that the rest of the agent reads and writes:
// whether it is bound, and the snooze answers; the link's own state is its
// object's (link/session_link.h). A command's extras and
// its answer are no part of it: each caller hands sendtouser its own extras
// and is handed its own answer (SendExtras, SendOutcome, link_wire.h). The
// link keeps it (user_link.h); the power actions and the scheduler read and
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
  std::atomic<std::int32_t> Bound{0};  // 1 while the socket is bound and served
  // The next heartbeat or input report restores the working brightness.
  std::atomic<std::int32_t> BrightnessRestorePending{0};
  std::array<std::atomic<std::int32_t>, kSnoozeJobs> SnoozeChosen{};
  std::array<std::atomic<std::int32_t>, kSnoozeJobs> SnoozeDeclined{};
  // The program each job's notice went to (its EndpointKey: address and
  // port), while the answer to that notice is awaited; 0 while none is. A
  // snooze answer counts only from that program, once, and only while its
  // socket is the user's the notice went to (SnoozeNoticeOwner), or root's.
  std::array<std::atomic<std::uint64_t>, kSnoozeJobs> SnoozeNoticePeer{};
  std::array<std::atomic<std::uint32_t>, kSnoozeJobs> SnoozeNoticeOwner{};
  // The endpoint's own: an idle report after a suspend is being looked at.
  std::atomic<std::int32_t> ResumeCheckPending{0};
};

LinkState& TheLinkState();

}  // namespace zlv
