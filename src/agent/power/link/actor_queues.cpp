// The queues of events waiting for the link's actors (actor_queues.h).

#include "agent/power/link/actor_queues.h"

#include <algorithm>
#include <utility>

#include "agent/base/console_user.h"
#include "agent/power/link/link_helpers.h"
#include "agent/power/link_wire.h"

namespace zlv {

using link_records::IndexOf;

bool ActorQueues::Add(PendingLinkEvent& pending) {
  // Chosen before mutex_ is taken, so the lookup of the console user does not run under this lock.
  const LinkQueue queue = IsRootOrConsoleUser(pending.owner) ? LinkQueue::kConsoleUser : LinkQueue::kOtherUsers;
  std::lock_guard lock(mutex_);
  std::deque<PendingLinkEvent>& events = queues_[IndexOf(queue)];
  if (pending.event.kind == LinkEvent::Interrupt) {
    // Searches from the back for the sender's latest event. Heartbeat, login, heartbeat stay three
    // events, because the last one waiting is the login; a further heartbeat then replaces the
    // third in its place, even in a full queue.
    const auto last = std::find_if(events.rbegin(), events.rend(),
                                   [&](const PendingLinkEvent& e) { return e.from == pending.from; });
    if (last != events.rend() && last->event.kind == LinkEvent::Interrupt) {
      *last = std::move(pending);
      return true;
    }
  }
  // Tested before the move, so a refused event is still whole for the caller.
  if (events.size() >= kMaxWaitingLinkEvents) return false;
  events.push_back(std::move(pending));
  added_[IndexOf(queue)].notify_one();
  return true;
}

std::optional<PendingLinkEvent> ActorQueues::Take(LinkQueue queue) {
  std::lock_guard lock(mutex_);
  std::deque<PendingLinkEvent>& events = queues_[IndexOf(queue)];
  if (events.empty()) return std::nullopt;
  PendingLinkEvent pending = std::move(events.front());
  events.pop_front();
  return pending;
}

bool ActorQueues::Wait(LinkQueue queue) {
  std::unique_lock lock(mutex_);
  // Stopping ends the wait even while events are left, and the result is then false.
  added_[IndexOf(queue)].wait(lock, [&] { return stopping_ || !queues_[IndexOf(queue)].empty(); });
  return !stopping_;
}

void ActorQueues::Open() {
  std::lock_guard lock(mutex_);
  stopping_ = false;
  // Drops whatever was still waiting when the last actors left.
  for (auto& queue : queues_) queue.clear();
}

void ActorQueues::Close() {
  {
    // Setting the flag under the lock keeps a waiter that has just tested it from missing the
    // wake-up below.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  for (auto& cv : added_) cv.notify_all();
}

}  // namespace zlv
