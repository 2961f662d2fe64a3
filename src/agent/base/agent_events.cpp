/*
 * Holds the process's one clock pointer, one set of events and one event slot, and posts codes
 * through them. A post fills the slot under the slot's own mutex, then sets EventCodeEvent on the
 * current set. Events() builds that set on first use.
 */
#include "agent/base/agent_events.h"

#include <atomic>
#include <memory>

namespace zlv {
namespace {

std::atomic<platform::Clock*> g_clock{nullptr};
std::unique_ptr<AgentEvents> g_events;
std::mutex g_eventsMutex;

}  // namespace

platform::Clock& AgentClock() {
  platform::Clock* clock = g_clock.load();
  return clock != nullptr ? *clock : platform::SystemClock();
}

void SetAgentClock(platform::Clock* clock) {
  g_clock.store(clock);
  // Rebuilt after the store, not before it, because CreateAgentEvents builds the new events on
  // whatever AgentClock() returns.
  CreateAgentEvents();
}

AgentEvents& Events() {
  std::lock_guard lock(g_eventsMutex);
  if (!g_events) g_events = std::make_unique<AgentEvents>(AgentClock());
  return *g_events;
}

void CreateAgentEvents() {
  std::lock_guard lock(g_eventsMutex);
  g_events = std::make_unique<AgentEvents>(AgentClock());
}

void EventSlot::SetCode(AgentEventCode code) {
  std::lock_guard lock(mutex_);
  value_.EventCode = code;
}

void EventSlot::SetText(std::string_view text) {
  std::lock_guard lock(mutex_);
  value_.EventText = text;
}

void EventSlot::Set(AgentEventCode code, std::string_view text) {
  std::lock_guard lock(mutex_);
  value_.EventCode = code;
  value_.EventText.assign(text);
}

EventSlot::Value EventSlot::Get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

EventSlot::Value EventSlot::Take() {
  std::lock_guard lock(mutex_);
  Value taken = std::move(value_);
  // A move leaves the enum as it was and the string unspecified, so without this the same code
  // could be taken twice.
  value_ = Value{};
  return taken;
}

void EventSlot::Clear() {
  std::lock_guard lock(mutex_);
  value_ = Value{};
}

EventSlot& TheEventSlot() {
  static EventSlot slot;
  return slot;
}

void PostEventCode(AgentEventCode code) {
  // Slot first: a thread woken by the event must already find the code there.
  TheEventSlot().SetCode(code);
  Events().EventCodeEvent.Set();
}

void PostEventCode(AgentEventCode code, std::string_view text) {
  TheEventSlot().Set(code, text);
  Events().EventCodeEvent.Set();
}

}  // namespace zlv
