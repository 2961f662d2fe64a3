// The paths of the console session's programs (paths.h).

#include "agent/power/link/paths.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "agent/base/console_user.h"
#include "agent/power/link/user_link.h"

namespace zlv {

namespace {

template <typename Paths>
void CloseOpenPath(platform::UdpTransport& socket, Paths& open, typename Paths::iterator it) {
  socket.ClosePath(it->peer);
  open.erase(it);
}

// Forgets the paths that the socket closed by itself (its lookup named
// another socket than the program's, none, or a port shared): they count
// toward no limit, and their program may be given a path again.
template <typename Paths>
void ForgetClosedBySocket(const platform::UdpTransport& socket, Paths& open) {
  const std::vector<platform::Endpoint> still = socket.Paths();
  std::erase_if(open, [&](const auto& p) { return std::find(still.begin(), still.end(), p.peer) == still.end(); });
}

}  // namespace

long LinkPaths::Keep(const LinkRegistration& registration, const platform::Endpoint& peer, std::uint32_t owner) {
  platform::UdpTransport& socket = socket_;
  std::lock_guard lock(mutex_);
  std::vector<OpenPath>& open = open_;
  ForgetClosedBySocket(socket, open);
  const auto at = [&](const platform::Endpoint& program) {
    return std::find_if(open.begin(), open.end(), [&](const OpenPath& p) { return p.peer == program; });
  };
  // A user who no longer acts for the console session (it changed hands)
  // keeps no path.
  for (auto it = open.begin(); it != open.end();) {
    if (IsRootOrConsoleUser(it->owner)) {
      ++it;
    } else {
      socket.ClosePath(it->peer);
      it = open.erase(it);
    }
  }
  // A program replaced in its entry (a restarted program, the entry taken
  // over) keeps its path only while another entry still holds it.
  const platform::Endpoint replaced = registration.previous;
  if (replaced.port != 0 && replaced != peer && !ThePowerControlState().Users.AtPeer(replaced)) {
    if (const auto it = at(replaced); it != open.end()) CloseOpenPath(socket, open, it);
  }
  if (registration.index < 0) return platform::kErrorSuccess;
  if (!IsRootOrConsoleUser(owner)) {
    // Another user's socket that took the address and port of a program with a path.
    if (const auto it = at(peer); it != open.end()) CloseOpenPath(socket, open, it);
    return platform::kErrorSuccess;
  }
  if (const auto it = at(peer); it != open.end()) {
    // Registered again: the most recent now, of the socket's owner now.
    OpenPath kept = *it;
    kept.owner = owner;
    kept.offered = false;
    open.erase(it);
    open.push_back(kept);
    return platform::kErrorSuccess;
  }
  if (open.size() >= kMaxLinkPaths) CloseOpenPath(socket, open, open.begin());  // the one registered longest ago
  if (const long code = socket.OpenPath(peer); code != platform::kErrorSuccess) return code;
  open.push_back(OpenPath{peer, owner});
  return platform::kErrorSuccess;
}

void LinkPaths::Offer(const platform::Endpoint& peer, std::uint32_t owner) {
  if (!IsRootOrConsoleUser(owner)) return;
  platform::UdpTransport& socket = socket_;
  std::lock_guard lock(mutex_);
  std::vector<OpenPath>& open = open_;
  ForgetClosedBySocket(socket, open);
  if (std::any_of(open.begin(), open.end(), [&](const OpenPath& p) { return p.peer == peer; })) return;
  if (open.size() >= kMaxLinkPaths) {
    // Only a path offered to an earlier login still unconfirmed makes way
    // (the one offered longest ago); a registered program keeps its own.
    const auto earlier = std::find_if(open.begin(), open.end(), [](const OpenPath& p) { return p.offered; });
    if (earlier == open.end()) return;
    CloseOpenPath(socket, open, earlier);
  }
  // A path that cannot be opened is no loss: the program's datagrams go on
  // arriving at the socket, and its registration tries again.
  if (socket.OpenPath(peer) == platform::kErrorSuccess) open.push_back(OpenPath{peer, owner, true});
}

void LinkPaths::CloseOf(const platform::Endpoint& peer) {
  if (ThePowerControlState().Users.AtPeer(peer)) return;  // another entry still holds it
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(open_.begin(), open_.end(), [&](const OpenPath& p) { return p.peer == peer; });
  if (it == open_.end()) return;
  socket_.ClosePath(peer);
  open_.erase(it);
}

void LinkPaths::Forget() {
  std::lock_guard lock(mutex_);
  open_.clear();
}

}  // namespace zlv
