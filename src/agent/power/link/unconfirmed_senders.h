// What the link keeps of senders not yet confirmed (a program's first
// datagram, or one read before its socket could be named: it may be an
// earlier holder's of the port), until the program's next datagram from the
// same socket confirms it. Two records, each under its own lock, which
// neither holds while it takes another:
//
//   UnconfirmedLogins   the logins, each kept until it is confirmed; the
//                       console user's or root's is held by its actor
//                       meanwhile, which sends the program its working
//                       brightness to draw that next datagram
//   UnconfirmedReports  the reports, answered as they came, then acted on
//                       in the order they came once confirmed (in two
//                       rooms: the console session's user and root, and
//                       every other user, so that another user's senders,
//                       however many, never push the console user's out)
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "agent/power/link/link_records.h"
#include "agent/power/link/user_link.h"
#include "agent/power/link_wire.h"
#include "platform/loopback_owners.h"
#include "platform/net.h"

namespace zlv {

class UnconfirmedLogins {
 public:
  // Keeps the login `e` of `from`, sent by `socket`, as it is read, so that
  // a datagram read right behind it confirms it; the oldest makes way
  // beyond kMaxUnconfirmedLogins. The console user's or root's is marked as
  // its actor's.
  void Keep(const ParsedEvent& e, const platform::Endpoint& from, const platform::SocketOwner& socket,
            std::uint64_t order);
  // Its actor could not take the login of `from` received `order`th (its
  // queue was full): the reader leaves it for the actor once confirmed.
  void NotWithActor(const platform::Endpoint& from, std::uint64_t order);
  // A datagram of `from` whose sender is confirmed as the socket `inode`,
  // of `kind`: the login of that very socket it confirms, to register (and,
  // unless its actor holds it, to leave for its actor). A login of another
  // socket there is forgotten (its program has ended); a login confirms
  // none. None when nothing is confirmed.
  std::optional<link_records::UnconfirmedLogin> Confirm(const platform::Endpoint& from, std::uint64_t inode,
                                                        std::int32_t kind);
  // Takes `pending`'s login for its actor: none when it is gone (another
  // login of its program, or its program ended); one confirmed meanwhile is
  // the reader's no more.
  std::optional<link_records::UnconfirmedLogin> ForActor(const PendingLinkEvent& pending);
  // The actor has sent the program its working brightness: true when the
  // login was confirmed meanwhile (the actor acts on it); otherwise the
  // reader leaves it for the actor once a later datagram confirms it.
  bool ActorSentBrightness(const PendingLinkEvent& pending);

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, link_records::UnconfirmedLogin> bySender_;  // by EndpointKey
};

// A program's reports that came before its sender was confirmed (the
// first datagram of a program whose socket came after the socket's look
// at its start, or one read before its socket could be named): answered
// as they came, kept until the program's next confirmed datagram from the
// same socket, then acted on in the order they came, as fresh as they are
// by then, but those that datagram says again (a report of the same
// kind). A report that nothing confirms acts for nobody.
class UnconfirmedReports {
 public:
  // Keeps `report`: the sender least lately heard makes way beyond
  // kMaxSendersWithUnconfirmedReports in its room, the sender's oldest
  // report beyond kMaxUnconfirmedReportsPerSender; reports of another
  // socket at its address and port are forgotten.
  void Keep(const link_records::Received& report);
  // The reports kept for `from` that the socket `inode` sent, oldest first,
  // now confirmed and theirs no more; those of another socket there are
  // forgotten (its program has ended).
  std::deque<link_records::Received> TakeConfirmed(const platform::Endpoint& from, std::uint64_t inode);

 private:
  struct OfSender {
    std::uint64_t inode = 0;      // the socket named at the sender after they were read
    std::uint64_t lastOrder = 0;  // of its newest report: the sender least lately heard makes way
    std::deque<link_records::Received> reports;
  };
  std::mutex mutex_;
  std::array<std::map<std::uint64_t, OfSender>, 2> rooms_;  // by LinkQueue, each by EndpointKey
};

}  // namespace zlv
