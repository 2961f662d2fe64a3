// The event dispatch thread: takes the code that any thread leaves in the
// event slot and does the slow work for it on its own thread (reports to the
// servers, the device control, the session program's commands, the pulls,
// the log upload).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/base/agent_events.h"
#include "platform/text.h"

namespace zlv {

// The session program's commands for a change of RegistryEdit:
// EnableRegistryToolsCommand when it became "NO", DisableRegistryToolsCommand
// when it became "YES" (case ignored); none when it is unchanged or anything
// else ("NA").
std::optional<int> RegistryToolsCommand(std::u16string_view previous, std::u16string_view current);

// The scheme that the scheme pull asks the console for.
platform::WideField<256> RequestedSchemeName();
void SetRequestedSchemeName(std::u16string_view name);

// Clears the requested scheme and the reports not yet delivered.
void ResetEventDispatch();

// Runs the work of one code taken from the slot (with the text taken with
// it). A code the table does not hold (kNone, the restart marker, 13, 15, any
// other number) is dropped without a line.
void HandleEventCode(AgentEventCode code, std::string_view eventText);

// One take: resets EventCodeEvent first, then exchanges the slot for empty,
// so that a code posted meanwhile is either taken now or finds the event set
// for the next pass. Then the code's work, and the device settings change
// that a later code replaced in the slot before it was taken.
void DispatchOnce();

// The thread: waits for EventCodeEvent or StopEvent; handles each code; ends
// when StopEvent is set and no code is signalled.
void Eventsendingthread();

// The pulls from the enterprise console and what follows them
// (kSchemePull, kSchedulerPull). Nothing in the agent posts either code; the
// dispatch runs them should one ever come.
void RunSchemePull();
void RunSchedulerPull();

}  // namespace zlv
