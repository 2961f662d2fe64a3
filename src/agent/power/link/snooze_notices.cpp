/*
 * Keeps one slot per scheduler job naming the program whose answer is awaited: Await fills it,
 * TakeAnswer empties it for a matching sender, and End or EndAll empties it unconditionally.
 */
#include "agent/power/link/snooze_notices.h"

namespace zlv {

void SnoozeNotices::Await(std::size_t job, const platform::Endpoint& peer, std::uint32_t owner) {
  if (job >= kSnoozeJobs) return;
  Notice& notice = notices_[job];
  // The owner first: the program's key opens the notice to an answer.
  notice.owner = owner;
  notice.peer = platform::EndpointKey(peer);
}

bool SnoozeNotices::TakeAnswer(std::size_t job, const platform::Endpoint& from, std::uint32_t owner) {
  if (job >= kSnoozeJobs || from.port == 0) return false;
  Notice& notice = notices_[job];
  std::uint64_t asked = platform::EndpointKey(from);
  if (notice.peer != asked) return false;
  if (owner != notice.owner && owner != 0) return false;
  // Two threads can both pass the checks above, but only one swaps the key for 0, so an answer
  // counts once.
  return notice.peer.compare_exchange_strong(asked, 0);
}

void SnoozeNotices::End(std::size_t job) {
  if (job < kSnoozeJobs) notices_[job].peer = 0;
}

void SnoozeNotices::EndAll() {
  for (Notice& notice : notices_) notice.peer = 0;
}

}  // namespace zlv
