// The programs the link serves, as the users table (SessionUsers,
// power_state.h) knows them: entering one (a login, a program registered
// under its owner's account name, an actor's registration), with the path
// to match while the link is bound, and ending one whose socket is gone,
// which closes its path and forgets its silence. It numbers the datagrams
// in the order they came, which the table keeps with each registration, so
// that an event acted on late never moves an entry a later datagram
// registered.
//
// It owns that order (an atomic) and nothing else: the users table, the
// paths and the exchanges keep their own locks, and it holds none of them
// while it takes another.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "agent/base/power_state.h"
#include "agent/power/link/exchanges.h"
#include "agent/power/link/link_lines.h"
#include "agent/power/link/paths.h"
#include "platform/endpoint.h"

namespace zlv {

class LinkPrograms {
 public:
  // `bound` is the link's: whether its socket is bound and served. No path
  // opens while it is not.
  LinkPrograms(const std::atomic<bool>& bound, LinkPaths& paths, Exchanges& exchanges, LinkLines& lines)
      : bound_(bound), paths_(paths), exchanges_(exchanges), lines_(lines) {}
  LinkPrograms(const LinkPrograms&) = delete;
  LinkPrograms& operator=(const LinkPrograms&) = delete;

  // The order of a datagram received now: higher than every earlier one's.
  // A new link's orders start again at 1: the endpoint clears the users
  // table as it makes the link.
  std::uint64_t NextOrder() { return ++lastOrder_; }
  // Enters `name` with `program` in the users table (logging an entry
  // taken over), and keeps the paths to match (LinkPaths::Keep; a path that
  // cannot be opened is logged once per program and window:
  // "InfoS:UdpPathFailed\tPort:%d\tCode:%d"); a stale registration changes
  // nothing.
  LinkRegistration Enter(std::u16string_view name, const LinkProgram& program,
                         LinkRegister how = LinkRegister::kMove);
  // The program at `peer` of `owner`'s socket has ended (its socket is
  // gone, or another user's holds its address and port): its entries
  // address nobody (SessionUsers::EndProgram), its path closes and its
  // silence is forgotten.
  void End(const platform::Endpoint& peer, std::uint32_t owner);
  // A program of `owner` not yet registered (its login is not yet
  // confirmed) is offered a path while the link is bound (LinkPaths::Offer).
  void OfferPath(const platform::Endpoint& peer, std::uint32_t owner);

 private:
  const std::atomic<bool>& bound_;
  LinkPaths& paths_;
  Exchanges& exchanges_;
  LinkLines& lines_;
  std::atomic<std::uint64_t> lastOrder_{0};
};

}  // namespace zlv
