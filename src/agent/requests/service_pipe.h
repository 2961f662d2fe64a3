// The agent's side of the service's pipe "\\.\pipe\ZelvaneServicepipe" and
// of the ServiceStop request. The service writes one word per message:
//
//   "Machine"    the machine shuts down: book the day, stop the agent in order
//   "StandBy"    the machine suspends / hibernates (unless the agent started it)
//   "Hibernate"
//   "Resume"     the machine is back: accept requests, re-arm the idle actions
//   "User"       the service is stopped: end the service, stop the agent in order
//
// A message is matched by substring, with regard to case, against the words
// in this order; the first word it contains decides ("HibernateResume" is a
// hibernate). ServiceStop ends the service and then the agent at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/pipe.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::string_view kServicePipeName = "\\\\.\\pipe\\ZelvaneServicepipe";
// At most this many bytes of a message are looked at.
inline constexpr std::size_t kPipeReadBytes = 511;
// A pipe that cannot be created, or a wait for the service that fails, is
// tried again after this pause.
inline constexpr std::chrono::milliseconds kPipeRetryPause{5'000};
// After "Machine" and "User": time for the other threads to see the events
// before the machine's power settings come back.
inline constexpr std::chrono::milliseconds kStopSettleWait{2'000};
// After ServiceStop: the pause before the process ends.
inline constexpr std::chrono::milliseconds kServiceStopExitWait{1'000};
// Each of the last two power samples stands for this many hours.
inline constexpr double kSampleHours = 0.0834;

enum class PipeWord { kNone, kMachine, kStandBy, kHibernate, kResume, kUser };

// ---------------------------------------------------------------------------
// State

struct ServicePipeState {
  // The server end, created by start-up and again by the listener while it is
  // not valid. Used by the listener thread only once it runs.
  platform::PipeServer ServicePipe;
};
ServicePipeState& TheServicePipe();
// Closes the pipe (tests; only while no listener runs).
void ResetServicePipeState();

// ---------------------------------------------------------------------------
// Functions

// The word of a message: its text up to the first NUL, matched with regard
// to case against "Machine", "StandBy", "Hibernate", "Resume", "User" in
// this order.
PipeWord WordOf(std::string_view message);

// Creates the pipe (start-up, before the listener runs); a failure is
// logged "ErrorN0:5\tCode:%d". True when it is valid.
bool CreateServicePipe();

// The pipe listener (worker slot 0). Returns after "Machine" or "User", or
// when StopEvent is set. A client whose user is neither root nor the agent's
// own is disconnected unheard.
void CheckingStopSvc();

// Acts on one word; true when the listener ends after it ("Machine", "User").
bool ActOnPipeWord(PipeWord word);

// The service's process id: the REG_DWORD "PID" of the product key (read
// twice); none when it cannot be read.
std::optional<std::uint32_t> ReadServicePid();

// The stop shared by "User" and ServiceStop: ends the service process (only
// when its image is ZelvaneService.exe), tells the session program to end,
// writes ActiveScheme.xml when a shutdown is armed, saves the persisted
// totals, and sets SchedulerChangedEvent, PauseEndEvent, PerfmonChangedEvent
// and StopEvent.
void AgentStopSequence();

// The ServiceStop request: the stop sequence, the machine's own power
// settings back, "InfoSs:SerStop", a pause, and the end of the process with
// code 0 without the orderly stop. Sends no reply.
void HandleServiceStopRequest();

}  // namespace zlv
