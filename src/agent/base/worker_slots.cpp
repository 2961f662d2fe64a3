#include "agent/base/worker_slots.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "agent/base/agent_events.h"
#include "platform/fault_switch.h"
#include "platform/loopback_owners.h"

namespace zlv {
namespace {

// One run of a worker: `ended` once its routine has returned; `forced` once
// the stop let it go while it still ran.
struct Run {
  std::atomic<bool> ended{false};
  std::atomic<bool> forced{false};
};

// The run of the calling thread, when StartWorker started it.
thread_local const Run* tRun = nullptr;

struct Slot {
  std::thread thread;  // ThreadHandles
  std::thread::id id;  // ThreadIds
  std::shared_ptr<Run> run;
};

struct Table {
  std::mutex mutex;  // guards `slots`
  std::array<Slot, kWorkerSlots> slots;
  // One start of a slot at a time: a starter waits here while another one
  // waits for the slot's previous thread to return.
  std::array<std::mutex, kWorkerSlots> starting;

  // Threads started here that have not yet left the agent's code, detached
  // ones included.
  std::mutex exitMutex;
  std::condition_variable exited;
  int live = 0;
};

Table& TheTable() {
  static Table table;
  return table;
}

// Joins an ended thread, detaches a running one. Under the table's mutex.
bool Release(Slot& slot) {
  bool detached = false;
  if (slot.thread.joinable()) {
    if (slot.run && slot.run->ended) {
      slot.thread.join();
    } else {
      slot.thread.detach();
      detached = true;
    }
  }
  slot = Slot{};
  return detached;
}

}  // namespace

long StartWorker(std::size_t slot, std::function<void()> routine) {
  if (slot >= kWorkerSlots) return kThreadCreateFailure;
  if (platform::TakeFault(WorkerFaultSwitches().create[slot])) return kThreadCreateFailure;
  Table& table = TheTable();
  const std::lock_guard starting(table.starting[slot]);
  std::shared_ptr<Run> previous;
  {
    std::lock_guard lock(table.mutex);
    previous = table.slots[slot].run;
  }
  if (previous && !previous->ended) {
    // A thread never waits for itself: its slot is started again by others.
    if (tRun == previous.get()) return kThreadCreateFailure;
    // The previous thread is never let go to make room: its starters start
    // the slot again only once its flag says that it is on its way out, so
    // this waits for its last lines.
    std::unique_lock lock(table.exitMutex);
    table.exited.wait(lock, [&previous] { return previous->ended.load(); });
  }
  auto run = std::make_shared<Run>();
  {
    std::lock_guard lock(table.exitMutex);
    ++table.live;
  }
  std::thread thread;
  try {
    thread = std::thread([run, routine = std::move(routine), &table] {
      tRun = run.get();
      // A worker may look a peer's owner up (a request's, a command's
      // program): its netlink socket is opened with it, not at that first
      // lookup, so the agent's descriptors stay as they are once it has started.
      platform::PrepareOwnerLookups();
      try {
        routine();
      } catch (...) {
        // The routine's own catch-all line has been written.
      }
      run->ended = true;
      AgentClock().Wake();  // the stop may be waiting for this slot
      std::lock_guard lock(table.exitMutex);
      --table.live;
      table.exited.notify_all();
    });
  } catch (const std::system_error&) {
    std::lock_guard lock(table.exitMutex);
    --table.live;
    return kThreadCreateFailure;
  }
  std::lock_guard lock(table.mutex);
  Slot& held = table.slots[slot];
  Release(held);  // an ended thread: joined
  held.id = thread.get_id();
  held.thread = std::move(thread);
  held.run = std::move(run);
  return 0;
}

bool WorkerStarted(std::size_t slot) {
  if (slot >= kWorkerSlots) return false;
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  return table.slots[slot].run != nullptr;
}

bool WorkerRunning(std::size_t slot) {
  if (slot >= kWorkerSlots) return false;
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  const auto& run = table.slots[slot].run;
  return run != nullptr && !run->ended;
}

std::thread::id WorkerThreadId(std::size_t slot) {
  if (slot >= kWorkerSlots) return {};
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  return table.slots[slot].id;
}

bool WaitForWorkers(std::span<const std::size_t> slots, std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<Run>> runs;
  {
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    for (const std::size_t slot : slots)
      if (slot < kWorkerSlots && table.slots[slot].run) runs.push_back(table.slots[slot].run);
  }
  return AgentClock().WaitFor(timeout, [&runs] {
    for (const auto& run : runs)
      if (!run->ended) return false;
    return true;
  });
}

void WaitForWorkerEnd(std::size_t slot) {
  if (slot >= kWorkerSlots) return;
  Table& table = TheTable();
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(table.mutex);
    run = table.slots[slot].run;
  }
  if (!run || tRun == run.get()) return;
  std::unique_lock lock(table.exitMutex);
  table.exited.wait(lock, [&run] { return run->ended.load(); });
}

bool ReleaseWorker(std::size_t slot) {
  if (slot >= kWorkerSlots) return false;
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  Slot& held = table.slots[slot];
  if (held.run && !held.run->ended) held.run->forced = true;
  return Release(held);
}

bool StoppedByForce() { return tRun != nullptr && tRun->forced; }

bool WaitForAllWorkersToExit(std::chrono::milliseconds limit) {
  Table& table = TheTable();
  std::unique_lock lock(table.exitMutex);
  return table.exited.wait_for(lock, limit, [&table] { return table.live == 0; });
}

void ResetWorkerSlots() {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  for (Slot& slot : table.slots) Release(slot);
  WorkerFaultSwitches().Clear();
}

void WorkerFaults::Clear() {
  for (auto& counter : create) counter = 0;
}

WorkerFaults& WorkerFaultSwitches() {
  static WorkerFaults faults;
  return faults;
}

}  // namespace zlv
