// The paths of the console session's programs: which programs have a socket
// of their own connected to them (UdpTransport::OpenPath), so that their
// datagrams reach the link whatever other users send to its socket. It owns
// the list of open paths, under its own lock, on the link's socket; it asks
// the users table (SessionUsers) whether another entry still holds a
// program, and takes no other lock while it holds its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "agent/base/power_state.h"
#include "platform/net.h"
#include "platform/udp_transport.h"

namespace zlv {

class LinkPaths {
 public:
  explicit LinkPaths(platform::UdpTransport& socket) : socket_(socket) {}
  LinkPaths(const LinkPaths&) = delete;
  LinkPaths& operator=(const LinkPaths&) = delete;

  // After `registration` of `peer`, whose socket `owner` owns: the programs
  // of a user who no longer acts for the console session lose their paths,
  // and so does a program that lost its entry to `peer` and holds no other;
  // `peer` gets one when `owner` acts for the console session (its user, or
  // root), the one registered longest ago giving its own up beyond
  // kMaxLinkPaths. The error of a path that could not be opened, else
  // kErrorSuccess (the program's datagrams go on arriving at the socket).
  long Keep(const LinkRegistration& registration, const platform::Endpoint& peer, std::uint32_t owner);
  // A program of `owner` that is not registered yet (its login is not yet
  // confirmed) gets a path when `owner` acts for the console session and a
  // path is free, or one offered to an earlier login still unconfirmed (the
  // one offered longest ago) makes way: it takes no registered program's
  // path.
  void Offer(const platform::Endpoint& peer, std::uint32_t owner);
  // `peer`'s program has ended: its path closes, unless another entry still
  // holds `peer`.
  void CloseOf(const platform::Endpoint& peer);
  // The socket closes: it closes the paths with itself, and none counts any more.
  void Forget();

 private:
  struct OpenPath {
    platform::Endpoint peer;
    std::uint32_t owner = 0;
    // Offered to a login not yet confirmed: its program may have ended
    // already (a restart sends a new login at once), so a newer login takes
    // it when no path is free.
    bool offered = false;
  };

  platform::UdpTransport& socket_;
  std::mutex mutex_;
  std::vector<OpenPath> open_;  // the one registered longest ago first
};

}  // namespace zlv
