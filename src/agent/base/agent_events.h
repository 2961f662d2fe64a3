// What every thread of the agent shares to coordinate: the agent's clock, the
// five manual-reset events, the codes of the event slot, and the slot that
// any thread fills and the event dispatch thread empties.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/sync.h"

namespace zlv {

// The clock every agent routine reads and waits on: the platform's
// SystemClock() unless a test installs its own.
platform::Clock& AgentClock();
// Installs `clock` (nullptr: back to SystemClock()) and re-creates the events
// on it. Only while no agent thread runs.
void SetAgentClock(platform::Clock* clock);

// The five unnamed manual-reset events, created clear in this order at
// start-up. StopEvent is never reset.
struct AgentEvents {
  explicit AgentEvents(platform::Clock& clock)
      : StopEvent(clock), EventCodeEvent(clock), PauseEndEvent(clock), PerfmonChangedEvent(clock),
        SchedulerChangedEvent(clock) {}
  platform::ManualResetEvent StopEvent;
  platform::ManualResetEvent EventCodeEvent;
  platform::ManualResetEvent PauseEndEvent;
  platform::ManualResetEvent PerfmonChangedEvent;  // nothing waits on it
  platform::ManualResetEvent SchedulerChangedEvent;
};

AgentEvents& Events();
// Creates a fresh, clear set of events on AgentClock() (start-up, and tests
// that simulate a restart). Only while no agent thread runs.
void CreateAgentEvents();

// The codes of the event slot, each with what the event dispatch thread does
// for it (requests/event_dispatch.cpp holds the table). The numbers are the
// suite's own. Several codes have no poster in the agent: the dispatch still
// handles them as listed, should one ever be posted.
enum class AgentEventCode : std::int32_t {
  kNone = 0,                    // the empty slot
  kResumed = 1,                 // report "Resumed" (no poster)
  kServiceStopped = 2,          // report "ServiceStopped" (no poster)
  kPaused = 3,                  // report "ZelvanePaused" (no poster)
  kStandBy = 4,                 // report "StandBy": a stand-by recorded, or one refused
  kSystemUp = 5,                // report "SystemUp": the agent's start finds the system up again
  kServiceStarted = 6,          // report "ServiceStarted" (no poster)
  kHibernate = 7,               // report "Hibernate": a hibernation recorded, or one refused
  kShutdown = 8,                // report "Shutdown": a shutdown or restart recorded
  kLogin = 9,                   // report "Login" (no poster)
  kLogoff = 10,                 // report "Logoff" (no poster)
  kPauseEnded = 11,             // report "ZelvaneResumed" (no poster)
  kRestart = 12,                // report "Restart", then the restart marker (no poster)
  kIpChanged = 14,              // report "IpChanged" (no poster)
  kSchemeApplied = 16,          // the working brightness and the screen saver of a new active scheme
  kPowerSchemeChanged = 17,     // report "PowerSchemeChanged" (no poster)
  kDeviceSettingsChanged = 18,  // the registry-editing commands and the device control
  kSchemePull = 19,             // the power scheme pull from the enterprise console (no poster)
  kNodeActive = 20,             // report "NodeActive" (no poster)
  kResumedFromStandby = 21,     // report "ResumedFromStandby" (no poster)
  kLogUpload = 22,              // the log upload to the enterprise console
  kSchedulerPull = 23,          // the scheduled jobs pull from the enterprise console (no poster)
  // Left in the slot after a "Restart" report: the day-file writer's
  // power-off record does not replace it with kShutdown, and the dispatch
  // drops it at the next wake.
  kRestartMarker = -1,
};

// The event slot: one code and its text. Any thread writes it; the event
// dispatch thread takes it when EventCodeEvent is set. A second code written
// before the take replaces the first.
class EventSlot {
 public:
  struct Value {
    AgentEventCode EventCode = AgentEventCode::kNone;
    std::string EventText;
  };
  // Writes the code and leaves the text as it is.
  void SetCode(AgentEventCode code);
  // Writes the text and leaves the code as it is (a code posted meanwhile stays).
  void SetText(std::string_view text);
  // Writes code and text together.
  void Set(AgentEventCode code, std::string_view text);
  Value Get() const;
  // Returns the value and clears the slot (kNone, empty text).
  Value Take();
  void Clear();

 private:
  mutable std::mutex mutex_;
  Value value_;
};

EventSlot& TheEventSlot();

// Posts `code` for the event dispatch thread: stores it in the slot (the
// text stays as it is) and then sets EventCodeEvent.
void PostEventCode(AgentEventCode code);
// Posts `code` with the text that goes with it: both into the slot, then
// EventCodeEvent.
void PostEventCode(AgentEventCode code, std::string_view text);

}  // namespace zlv
