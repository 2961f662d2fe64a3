// The frame the agent's threads share: the command-line switches, the service
// pipe, the listening socket the stop closes, the state read from the
// previous run and the facts start-up gathers before the first worker starts.
// Start-up fills it on the main thread; afterwards the workers read it.
// Flags are atomics; the one text other threads change is swapped whole.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/live_record.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace zlv {

// The service's pipe, served by the pipe listener of worker slot 0.
inline constexpr std::string_view kServicePipeName = "\\\\.\\pipe\\ZelvaneServicepipe";

// The five shared events in their order of creation (AgentEvents).
inline constexpr std::size_t kSharedEvents = 5;

// A version record with every field 0, as a cleared OSVERSIONINFOEX.
platform::OsVersionInfo ClearedOsVersion();

struct FrameState {
  // Command line. DebugFlag: "ZELVANEDEBUG" was given (debug prints, no watch
  // on the service and the user-session program). TraceFlag: "TRACKING" too
  // (entry and exit traces).
  std::atomic<std::int32_t> DebugFlag{0};
  std::atomic<std::int32_t> TraceFlag{0};

  // The server end of the service pipe; -1 when its creation failed (the pipe
  // listener then creates it).
  std::atomic<int> ServicePipe{-1};
  // The console request server's listening socket, set by that server once
  // it listens; -1 while there is none. It leaves the frame once, by
  // ShutDownListeningSocket or TakeBackListeningSocket.
  std::atomic<int> ListeningSocket{-1};

  // Which of the five events were created (StopEvent first). A StopEvent
  // that could not be created makes the main loop's first wait fail.
  std::array<std::atomic<bool>, kSharedEvents> EventCreated{};
  // A stop was asked for (a signal) before or after the events existed.
  std::atomic<bool> StopRequested{false};
  // The events exist: a stop request may set them.
  std::atomic<bool> EventsReady{false};
  // When the stop began, as a tick count of the agent clock: the arrival of
  // the service's word "Machine", the console's shutdown event, or the
  // orderly stop itself when nothing came before it. None while the agent
  // runs. The service's window for the agent's end counts from here.
  LiveRecord<std::optional<std::uint64_t>> StopBegunAt;

  // 1 while the scheduler thread of worker slot 2 runs: its starters set it,
  // the thread clears it when it ends.
  std::atomic<std::int32_t> SchedulerThreadStarted{0};

  // The OS version, read once at start-up before any worker starts;
  // read-only afterwards. All zero when it could not be read.
  platform::OsVersionInfo OsVersion = ClearedOsVersion();
  // 1 when the OS name holds "2000" and the version is 5.0.
  std::atomic<std::int32_t> Windows2000Mode{0};
  // 1 when the machine reports a system battery.
  std::atomic<std::int32_t> BatteriesPresent{0};
  // The last local address (8-bit, 50 with the terminator): from the
  // active-scheme file, or the machine's own address. The system-details
  // request may replace it.
  LiveRecord<platform::NarrowField<50>> LastLocalIP;

  // The persisted totals were loaded: from then on every way out of the
  // process saves them (before it, a save would overwrite the store with zeros).
  std::atomic<bool> TotalsLoaded{false};
};

FrameState& TheFrameState();
// Back to the state of a fresh process (tests, and a simulated restart).
void ResetFrameState();

// Marks the stop's beginning now on the agent clock; an earlier mark holds.
// Returns the mark that holds.
std::uint64_t MarkStopBegun();

// The listening socket's way out of the frame. The orderly stop takes it and
// shuts it down, which ends its listener; the listener closes it as it ends,
// never while a shutdown of it is under way: both steps hold one mutex (the
// innermost, held alone), so that the number the stop shuts down is never one
// the listener has closed meanwhile and the process has given to another file.

// The orderly stop's step: takes the socket from the frame and shuts it down.
// 0 when there was none or it was shut down; else the shutdown's error.
int ShutDownListeningSocket();
// The listener's step as it ends, for its socket `fd`: true when it took the
// socket back from the frame (it shuts it down itself); false when the stop
// took it, whose shutdown has then ended. Either way the listener closes it.
bool TakeBackListeningSocket(int fd);

// Saves the persisted totals when they have been loaded (TotalsLoaded); before
// that, saving would overwrite the store with zeros.
void SaveTotalsIfLoaded();

}  // namespace zlv
