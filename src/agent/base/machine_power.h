// The machine's power manager as every agent routine reaches it (a seam:
// tests hand in a recording one), and the machine's power capabilities read
// through it.
#pragma once

#include "platform/power.h"

namespace zlv {

// The power manager every agent routine calls: the machine folder's on the
// agent's clock unless one was handed in. Any thread may call it.
platform::PowerManager& AgentPowerManager();
// Hands in `manager` (nullptr: back to the machine folder's). Only while no
// agent thread runs; the caller keeps it alive while it is in use.
void SetAgentPowerManager(platform::PowerManager* manager);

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
