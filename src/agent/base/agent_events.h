// What every thread of the agent shares to coordinate: the agent's clock, the
// five manual-reset events, and the event slot that any thread fills and the
// event dispatch thread empties.
#pragma once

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

// The event slot: one code and its text. Any thread writes it; the event
// dispatch thread takes it when EventCodeEvent is set. A second code written
// before the take replaces the first.
class EventSlot {
 public:
  struct Value {
    int EventCode = 0;
    std::string EventText;
  };
  // Writes the code and leaves the text as it is.
  void SetCode(int code);
  // Writes the text and leaves the code as it is (a code posted meanwhile stays).
  void SetText(std::string_view text);
  // Writes code and text together.
  void Set(int code, std::string_view text);
  Value Get() const;
  // Returns the value and clears the slot (code 0, empty text).
  Value Take();
  void Clear();

 private:
  mutable std::mutex mutex_;
  Value value_;
};

EventSlot& TheEventSlot();

}  // namespace zlv
