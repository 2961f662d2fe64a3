// The event dispatch thread: takes the code that any thread leaves in the
// event slot and does the slow work for it on its own thread (reports to the
// servers, the device control, the session program's commands, the pulls,
// the log upload).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace zlv {

// Codes with work of their own; the others report an event name.
inline constexpr int kEventRestart = 12;
inline constexpr int kEventBrightness = 16;
inline constexpr int kEventDevices = 18;
inline constexpr int kEventSchemePull = 19;
inline constexpr int kEventLogUpload = 22;
inline constexpr int kEventSchedulerPull = 23;
// Left in the slot after a "Restart" report: the power-off line that
// follows does not replace it with the shutdown code.
inline constexpr int kRestartMarker = -1;

enum class DispatchWork { kDrop, kReport, kBrightness, kDevices, kSchemePull, kLogUpload, kSchedulerPull };

// What a code asks for: the work and, for a report, the event's name.
struct DispatchAction {
  DispatchWork work = DispatchWork::kDrop;
  std::u16string_view event;
};
DispatchAction ActionForCode(int code);

// The session program's commands for a change of RegistryEdit: 19 when it
// became "NO", 18 when it became "YES" (case ignored); none when it is
// unchanged or anything else ("NA").
std::optional<int> RegistryToolsCommand(std::u16string_view previous, std::u16string_view current);

// The routines the dispatch calls; ResetEventDispatch installs the real ones,
// tests replace them. An empty routine does nothing.
struct DispatchRoutines {
  std::function<void(std::u16string_view event, std::string_view eventText)> Report;
  std::function<int(int command, int mode)> SendToUser;
  std::function<void()> Screensaver;
  std::function<void()> RunDeviceControl;
  std::function<int()> SendAgentLogs;  // 1 when uploaded
  std::function<void()> PullScheme;
  std::function<void()> PullScheduler;
};
DispatchRoutines& TheDispatchRoutines();
DispatchRoutines RealDispatchRoutines();

// The scheme that code 19 asks the console for.
platform::WideField<256> RequestedSchemeName();
void SetRequestedSchemeName(std::u16string_view name);

void ResetEventDispatch();

// Handles one code taken from the slot (with the text taken with it).
void HandleEventCode(int code, std::string_view eventText);

// One take: resets EventCodeEvent first, then exchanges the slot for empty,
// so that a code posted meanwhile is either taken now or finds the event set
// for the next pass. Then the code's work, and the device settings change
// that a later code replaced in the slot before it was taken.
void DispatchOnce();

// The thread: waits for EventCodeEvent or StopEvent; handles each code; ends
// when StopEvent is set and no code is signalled.
void Eventsendingthread();

// Code 19 and code 23: the pulls from the console and what follows them.
void RunSchemePull();
void RunSchedulerPull();

}  // namespace zlv
