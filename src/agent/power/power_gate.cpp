#include "agent/power/power_gate.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zlv {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable freed;
  std::thread::id holder;
  int depth = 0;  // entries of the holder
  int waiting = 0;
};

Gate& TheGate() {
  static Gate gate;
  return gate;
}

}  // namespace

PowerTransition::PowerTransition() {
  Gate& gate = TheGate();
  std::unique_lock lock(gate.mutex);
  const std::thread::id self = std::this_thread::get_id();
  if (gate.depth > 0 && gate.holder == self) {
    ++gate.depth;
    return;
  }
  if (gate.depth > 0) {
    waited_ = true;
    ++gate.waiting;
    // No time-out: the holder's transition ends when the machine has
    // resumed, however long it slept.
    gate.freed.wait(lock, [&] { return gate.depth == 0; });
    --gate.waiting;
  }
  gate.holder = self;
  gate.depth = 1;
}

PowerTransition::~PowerTransition() {
  Gate& gate = TheGate();
  std::lock_guard lock(gate.mutex);
  if (--gate.depth == 0) {
    gate.holder = std::thread::id{};
    gate.freed.notify_all();
  }
}

int PowerTransitionsWaiting() {
  Gate& gate = TheGate();
  std::lock_guard lock(gate.mutex);
  return gate.waiting;
}

}  // namespace zlv
