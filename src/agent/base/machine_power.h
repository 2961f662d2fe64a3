// The machine's power manager as every agent routine reaches it (a seam:
// tests hand in a recording one), and the machine's power capabilities read
// through it.
#pragma once

#include <cstdint>

#include "platform/power.h"

namespace zlv {

// The outcome of one call of the agent's power manager: whether it did what
// it was asked and, when it did not, the error number of that very call (0
// when it did), whatever other threads call meanwhile.
struct PowerCallResult {
  bool ok = false;
  std::uint32_t error = 0;
  friend bool operator==(const PowerCallResult&, const PowerCallResult&) = default;
};

// The power manager every agent routine calls: the machine folder's on the
// agent's clock unless one was handed in. Any thread may call it. The
// machine folder's keeps no LastError (0): a caller that reads an error
// uses the calls below, each answering with its own.
platform::PowerManager& AgentPowerManager();
// Hands in `manager` (nullptr: back to the machine folder's). Only while no
// agent thread runs; the caller keeps it alive while it is in use.
void SetAgentPowerManager(platform::PowerManager* manager);

// The calls of AgentPowerManager() that can fail, each answering with its
// own error. SetSuspendState returns once the machine has resumed.
PowerCallResult SuspendMachine(bool hibernate, bool force, bool disableWakeEvents);
PowerCallResult ExitMachine(platform::ExitKind kind, bool force, std::uint32_t reason);
// The capabilities into `capabilities` (unchanged on failure); `found` false
// when the library lacks the function.
PowerCallResult ReadMachinePowerCapabilities(platform::SystemPowerCapabilities& capabilities, bool& found);

// Switches hibernation on ("powercfg hibernate on", recorded) and fills the
// caller's cleared record with the machine's capabilities; the record stays
// cleared when they cannot be read ("ErrorNo:77" with the error).
void ZLVPowercapbilities(platform::SystemPowerCapabilities& capabilities);

// ZLVPowercapbilities into a record cleared first (every flag 0).
platform::SystemPowerCapabilities ClearedPowerCapabilities();

// Whether `capabilities` let the machine stand by: the sleep state S1, S2 or
// S3, or a sleep button, each flag counting when it is 1. The idle policy,
// the console's and the scheduler's stand-by, the system information and the
// battery reply all ask it of the record each of them reads.
bool CanStandBy(const platform::SystemPowerCapabilities& capabilities);

}  // namespace zlv
