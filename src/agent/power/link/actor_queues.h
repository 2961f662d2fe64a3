// The queues of events waiting for the link's two actors: one for the
// console session's user and root, one for every other user, so that
// another user's reports never queue the console user's behind them. It
// owns the two queues and their waits, under its own lock, which it never
// holds while it takes another.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "agent/power/link/user_link.h"

namespace zlv {

class ActorQueues {
 public:
  // Leaves `pending` for its actor (the queue of its owner), after
  // everything that waits already; only a heartbeat collapses into the
  // program's last waiting event when that is a heartbeat too. False, and
  // `pending` left as it was, when its queue holds kMaxWaitingLinkEvents.
  bool Add(PendingLinkEvent& pending);
  // The next waiting event of `queue`, oldest first; none when it is empty.
  std::optional<PendingLinkEvent> Take(LinkQueue queue);
  // Waits until `queue` holds an event or the actors end; false then.
  bool Wait(LinkQueue queue);
  // The actors start with nothing waiting (Open), and leave (Close): every
  // wait ends.
  void Open();
  void Close();

 private:
  std::mutex mutex_;
  std::array<std::condition_variable, 2> added_;  // by queue
  std::array<std::deque<PendingLinkEvent>, 2> queues_;
  bool stopping_ = false;  // the actors leave
};

}  // namespace zlv
