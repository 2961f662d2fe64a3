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
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// At most this many bytes of a message are looked at.
inline constexpr std::size_t kPipeReadBytes = 511;
// Clients connected at once. The service holds one connection; the rest can
// only be other programs of the agent's user, which must not crowd it out.
inline constexpr std::size_t kMaxPipeClients = 8;
// A pipe that cannot be created, or a wait for the service that fails, is
// tried again after this pause.
inline constexpr std::chrono::milliseconds kPipeRetryPause{5'000};
// After "Machine" and "User": time for the other threads to see the events
// before the machine's power settings come back.
inline constexpr std::chrono::milliseconds kStopSettleWait{2'000};
// After ServiceStop: the pause before the process ends.
inline constexpr std::chrono::milliseconds kServiceStopExitWait{1'000};

enum class PipeWord { kNone, kMachine, kStandBy, kHibernate, kResume, kUser };

// ---------------------------------------------------------------------------
// Functions

// The word of a message: its text up to the first NUL, matched with regard
// to case against "Machine", "StandBy", "Hibernate", "Resume", "User" in
// this order.
PipeWord WordOf(std::string_view message);

// The pipe listener (worker slot 0). Serves the server end that start-up
// created in the frame's ServicePipe, creating it again while there is none
// ("ErrorN0:5\tCode:%d" per failure). Returns after "Machine" or "User", or
// when StopEvent is set, and closes the pipe. A client whose user is neither
// root nor the agent's own is disconnected unheard.
void CheckingStopSvc();

// Acts on one word; true when the listener ends after it ("Machine", "User").
// "Machine" marks the stop's beginning (MarkStopBegun) before anything else.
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
