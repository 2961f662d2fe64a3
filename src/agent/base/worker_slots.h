// The worker slot table (ThreadHandles, ThreadIds): one slot per worker
// thread of the agent, started by start-up and by the requests that start the
// scheduler or the pause expiry again or send wake-on-LAN packets, watched by
// the orderly stop.
//
// No thread is ever killed. Each worker ends by itself when the stop wakes it
// (StopEvent, a socket shutdown, a time-out); the stop's "forced" end of a
// worker that still runs detaches it: it runs on unwatched, and from then on
// the agent log takes no line of it, as of a thread that was ended.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <thread>

namespace zlv {

inline constexpr std::size_t kWorkerSlots = 9;
// Slot 3 never holds a thread.
inline constexpr std::size_t kSlotServicePipe = 0;     // CheckingStopSvc
inline constexpr std::size_t kSlotRequestServer = 1;   // CheckingSocketRequest
inline constexpr std::size_t kSlotScheduler = 2;       // SchedulerTracking
inline constexpr std::size_t kSlotIdleTracking = 4;    // IdletimeTracking
inline constexpr std::size_t kSlotPauseExpiry = 5;     // PauseTimeExpire
inline constexpr std::size_t kSlotAfterLogout = 6;     // AfterLogoutIdletimeThreadTracking
inline constexpr std::size_t kSlotEventDispatch = 7;   // Eventsendingthread
inline constexpr std::size_t kSlotWakeOnLan = 8;       // WakeOnLanSender, the latest one started

// The platform's error number of a thread that cannot be created (not enough memory).
inline constexpr long kThreadCreateFailure = 8;

// Starts `routine` on a new thread in `slot`. 0, or kThreadCreateFailure
// when the thread cannot be created (the slot then keeps what it held). A
// previous thread of the slot that still runs is waited for until it has
// returned, then joined: a running thread is never let go to start another.
// Its starters start a slot again only once the previous thread is on its
// way out (its flag cleared, its event set), so the wait is for its last
// lines. A thread starting its own slot gets kThreadCreateFailure.
// An exception that leaves the routine ends its thread quietly: every thread
// routine logs its own catch-all line.
long StartWorker(std::size_t slot, std::function<void()> routine);

// The slot holds a thread started by StartWorker (its handle is set) (tests).
bool WorkerStarted(std::size_t slot);
// The slot's thread has not yet returned from its routine.
bool WorkerRunning(std::size_t slot);
// The slot's thread id (ThreadIds); a default id for an empty slot (tests).
std::thread::id WorkerThreadId(std::size_t slot);

// Waits on the agent clock, all at once, until no slot of `slots` holds a
// running thread, at most `timeout`. True when all of them have ended.
bool WaitForWorkers(std::span<const std::size_t> slots, std::chrono::milliseconds timeout);

// Waits, without a limit, until the slot's thread (if any) has returned
// from its routine. For a starter that has woken that thread.
void WaitForWorkerEnd(std::size_t slot);

// Lets go of the slot's thread: one that has ended is joined, one that still
// runs is detached and counts as stopped by force. True when a running thread
// was detached.
bool ReleaseWorker(std::size_t slot);
// The calling thread is a worker that ReleaseWorker stopped by force; false
// on any thread StartWorker did not start.
bool StoppedByForce();

// Tests: waits in real time, at most `limit`, until every thread started
// here (detached ones included) has left the agent's code. True when so.
bool WaitForAllWorkersToExit(std::chrono::milliseconds limit);
// Tests and a simulated restart: releases every slot. Only once the threads
// have ended (WaitForAllWorkersToExit), or they run on detached.
void ResetWorkerSlots();

// Fault switches (tests): each counter makes that many of the next thread
// creations of its slot fail with kThreadCreateFailure.
struct WorkerFaults {
  std::array<std::atomic<int>, kWorkerSlots> create{};
  void Clear();
};
WorkerFaults& WorkerFaultSwitches();

}  // namespace zlv
