// Process-wide state of the agent core that the day-file writers, start-up
// and the request service share: how the previous run ended, whether event
// recording is frozen, the start of the current idle phase and the machine's
// boot time. Flags are atomics; texts and the boot time are swapped whole.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/live_record.h"
#include "platform/text.h"

namespace zlv {

// The machine's boot time, local, field by field.
struct BootTimeRecord {
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;

  friend bool operator==(const BootTimeRecord&, const BootTimeRecord&) = default;
};

struct CoreState {
  // How the previous run ended and which power figures are in use, both read
  // from ActiveScheme.xml at start-up. ShutdownEventFlag: 0 a shutdown other
  // than the idle one (or no value), 1 the idle shutdown, 2 no shutdown was
  // recorded; it becomes 2 at the first start tag of a run.
  // PowerCalcFlag: 0 automatic figures, other manual.
  std::atomic<std::int32_t> ShutdownEventFlag{0};
  std::atomic<std::int32_t> PowerCalcFlag{0};

  // 1 after a stand-by, hibernate or shutdown line: no event line is written
  // until the resume clears it.
  std::atomic<std::int32_t> EventsFrozen{0};
  // "Idlesince:" and the start of the current idle phase (50 units), shown by
  // the system-details reply.
  LiveRecord<platform::WideField<50>> IdleSince;

  // The boot time, filled at each start tag from now minus the uptime.
  LiveRecord<BootTimeRecord> BootTime;
  // 1 once the machine is known to have been started today; never cleared.
  std::atomic<std::int32_t> BootedToday{0};
  // The machine's uptime in milliseconds, kept growing past the wrap of the
  // 32-bit tick count by the main loop.
  std::atomic<std::uint64_t> UptimeMs{0};
};

CoreState& TheCoreState();
// Back to the values of a fresh process (tests, and a simulated restart).
void ResetCoreState();

}  // namespace zlv
