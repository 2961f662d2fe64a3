// How the agent ends: the orderly stop after the main loop, the request for it
// from outside (SIGINT, SIGTERM), and the immediate exit when the service is
// gone. Every way out saves the persisted totals once they have been loaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "agent/base/agent_frame.h"

namespace zlv {

// The workers see StopEvent during this pause and end by themselves.
inline constexpr std::chrono::milliseconds kStopGracePause{5'000};
// After the pause, the longest wait for the workers that may still run.
inline constexpr std::chrono::milliseconds kStopWorkerWait{1'000};
// Then the longest further wait for the service pipe, the request server
// and the UDP endpoint, which end by themselves once the work they were in
// when the stop came is done (a pipe word, an operation, an exchange): the
// request server's second thread and the link's two actors are joined by
// them, so their last lines come before "Out of Main Wait-Sleep".
inline constexpr std::chrono::milliseconds kStopWindDownWait{20'000};

// The service ends the agent kAgentEndWait after its word "Machine", and the
// stop may begin late in that window: "Machine" first records the shutdown,
// which waits 20 s for the power-off script. So the pause and both waits above
// take at most what is left of the window, less this margin, counted from
// the stop's beginning (MarkStopBegun). The margin covers what follows the
// waits (the forced end, the sockets, the totals, "InfoSs:Main", the logs'
// close) and the moment between the word's arrival and the service's first
// look at the clock, so that the last lines are written before the service
// ends the process.
inline constexpr std::chrono::milliseconds kStopEndMargin{3'000};

inline constexpr std::string_view kServiceGoneLine =
    "Zelvane Service is not Running,Please start the Zelvane Service.";

// Asks for the orderly stop, as the pipe word "User" does, without its work
// for the service: sets EventCodeEvent, PauseEndEvent, SchedulerChangedEvent,
// PerfmonChangedEvent and StopEvent, in this order, so that every worker wakes.
// Safe from any thread at any time: before the events exist the request is
// kept and start-up sets them as soon as they do.
void RequestOrderlyStop();

// What SIGINT and SIGTERM do, on the thread that received them: the stop of
// the pipe word "User" without its work for the service. RequestOrderlyStop,
// then, once the workers had kStopSignalSettle to stop applying the scheme,
// the machine's own power settings back (SetActScheme mode 0). No shutdown is
// recorded and no power-off script runs: a stopped agent is not a machine
// shutting down.
inline constexpr std::chrono::milliseconds kStopSignalSettle{2'000};
void StopOnSignal();

// What is left at tick `now` of the stop's window that began at tick
// `begun`: kAgentEndWait less kStopEndMargin from `begun`; zero once that
// has passed.
std::chrono::milliseconds StopWindowLeft(std::uint64_t begun, std::uint64_t now);

// The orderly stop, on the main thread once the loop has ended: the five
// events set (StopEvent with the other four, in case a path set it alone),
// the 5-second pause, the wait of up to 1 second for the workers that may
// still run, the wait of up to kStopWindDownWait for slots 0, 1 and 4 to end
// their work (the pause and each wait cut to what is left of the stop's
// window), the information line "Out of Main Wait-Sleep", the forced end of
// what still runs, the listening socket and the sockets library, the
// persisted totals, the counts of other users' commands held back
// (WriteAllHeldCommands), "InfoSs:Main", the log files closed, and the process
// ended with code 0. A stop that nothing marked before begins here.
void OrderlyStop();

// The service was found gone: logs kServiceGoneLine, writes the held audit
// counts (WriteAllHeldCommands), writes ActiveScheme.xml
// from the active scheme, saves the persisted totals, sets EventCodeEvent,
// SchedulerChangedEvent, PerfmonChangedEvent and StopEvent in this order and
// ends the process with code 0 at once, without waiting for the workers.
void ServiceGoneExit();

}  // namespace zlv
