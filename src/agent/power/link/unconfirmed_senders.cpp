// What the link keeps of senders not yet confirmed (unconfirmed_senders.h).

#include "agent/power/link/unconfirmed_senders.h"

#include <algorithm>
#include <utility>

#include "agent/base/console_user.h"
#include "agent/power/link/link_helpers.h"

namespace zlv {

using namespace link_records;

// ---------------------------------------------------------------------------
// Logins

void UnconfirmedLogins::Keep(const ParsedEvent& e, const platform::Endpoint& from,
                             const platform::SocketOwner& socket, std::uint64_t order) {
  // Worked out before the lock is taken, so the lookup never holds up other users of the map.
  const bool console = IsRootOrConsoleUser(socket.uid);
  std::lock_guard lock(mutex_);
  // A sender already in the map overwrites its own entry, so it pushes nobody out even when the
  // map is full. The map is sorted by endpoint, not age, hence the scan for the lowest order.
  if (bySender_.size() >= kMaxUnconfirmedLogins && !bySender_.contains(EndpointKey(from))) {
    const auto oldest = std::min_element(bySender_.begin(), bySender_.end(),
                                         [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    bySender_.erase(oldest);
  }
  bySender_[EndpointKey(from)] = UnconfirmedLogin{e, from, socket.uid, socket.inode, order, console};
}

void UnconfirmedLogins::NotWithActor(const platform::Endpoint& from, std::uint64_t order) {
  std::lock_guard lock(mutex_);
  // The order must match because a newer login may have replaced this one: if login 7 was refused
  // but 9 is now kept, 9 keeps its flag.
  if (auto it = bySender_.find(EndpointKey(from)); it != bySender_.end() && it->second.order == order)
    it->second.withActor = false;
}

std::optional<UnconfirmedLogin> UnconfirmedLogins::Confirm(const platform::Endpoint& from, std::uint64_t inode,
                                                           std::int32_t kind) {
  std::lock_guard lock(mutex_);
  const auto it = bySender_.find(EndpointKey(from));
  if (it == bySender_.end()) return std::nullopt;
  // A mismatched inode means the port changed hands; a further login supersedes the kept one, even
  // from the same socket. Either way the old entry goes.
  if (it->second.inode != inode || kind == LinkEvent::LoginUser) {
    bySender_.erase(it);
    return std::nullopt;
  }
  // A confirmed entry stays only until its actor comes for it; later datagrams must not hand it
  // out again.
  if (it->second.confirmed) return std::nullopt;
  std::optional<UnconfirmedLogin> confirmed = it->second;
  // While an actor holds the login, the entry stays, marked, so that ForActor or
  // ActorSentBrightness finds the mark and erases it. Otherwise no one returns for it and it goes
  // now.
  if (it->second.withActor) {
    it->second.confirmed = true;
  } else {
    bySender_.erase(it);
  }
  return confirmed;
}

std::optional<UnconfirmedLogin> UnconfirmedLogins::ForActor(const PendingLinkEvent& pending) {
  std::lock_guard lock(mutex_);
  const auto it = bySender_.find(EndpointKey(pending.from));
  if (it == bySender_.end() || it->second.order != pending.order) return std::nullopt;
  UnconfirmedLogin login = it->second;
  // Confirmed while its actor held it: the actor acts on it, and it is
  // the reader's no more.
  if (login.confirmed) bySender_.erase(it);
  return login;
}

bool UnconfirmedLogins::ActorSentBrightness(const PendingLinkEvent& pending) {
  std::lock_guard lock(mutex_);
  const auto it = bySender_.find(EndpointKey(pending.from));
  if (it == bySender_.end() || it->second.order != pending.order) return false;
  // Confirm sets this mark under the same mutex, so exactly one side ends up with the login: the
  // actor if confirmation came first, the reader if not.
  if (it->second.confirmed) {
    bySender_.erase(it);
    return true;
  }
  // Not yet: the reader leaves it for the actor once a later datagram
  // confirms it.
  it->second.withActor = false;
  return false;
}

// ---------------------------------------------------------------------------
// Reports

void UnconfirmedReports::Keep(const Received& report) {
  std::lock_guard lock(mutex_);
  const LinkQueue queue = IsRootOrConsoleUser(report.owner) ? LinkQueue::kConsoleUser : LinkQueue::kOtherUsers;
  std::map<std::uint64_t, OfSender>& room = rooms_[IndexOf(queue)];
  auto it = room.find(EndpointKey(report.from));
  if (it != room.end() && it->second.inode != report.inode) {
    room.erase(it);  // another socket's: the program that sent those has ended
    it = room.end();
  }
  if (it == room.end()) {
    // Reached only for a sender new to this room, and the limit counts this room alone, so senders
    // of the other room are never evicted here.
    if (room.size() >= kMaxSendersWithUnconfirmedReports) {
      const auto least = std::min_element(room.begin(), room.end(), [](const auto& a, const auto& b) {
        return a.second.lastOrder < b.second.lastOrder;
      });
      room.erase(least);
    }
    it = room.emplace(EndpointKey(report.from), OfSender{report.inode}).first;
  }
  std::deque<Received>& reports = it->second.reports;
  if (reports.size() >= kMaxUnconfirmedReportsPerSender) reports.pop_front();
  reports.push_back(report);
  it->second.lastOrder = report.order;
}

std::deque<Received> UnconfirmedReports::TakeConfirmed(const platform::Endpoint& from, std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  std::deque<Received> confirmed;
  // Both rooms are searched because the room was chosen by who was at the console when each report
  // was kept, and that can change between two reports of one sender.
  for (auto& room : rooms_) {
    const auto it = room.find(EndpointKey(from));
    if (it == room.end()) continue;
    if (it->second.inode == inode)
      for (Received& report : it->second.reports) confirmed.push_back(std::move(report));
    // Erased whether or not the inode matched, so a report is handed out at most once.
    room.erase(it);
  }
  // Merges what the two rooms held: orders 4 and 9 from one and 6 from the other come out as 4, 6,
  // 9.
  std::sort(confirmed.begin(), confirmed.end(), [](const Received& a, const Received& b) { return a.order < b.order; });
  for (Received& report : confirmed) {
    report.confirmed = true;
    report.answered = true;
  }
  return confirmed;
}

}  // namespace zlv
