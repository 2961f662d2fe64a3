// Whom the console request server serves: the peers it answers at all, and
// the one peer whose ServiceStop it takes.
#pragma once

#include <string_view>

#include "agent/base/peer_lines.h"
#include "agent/requests/request_connection.h"

namespace zlv {

// The user owning the peer's socket, as the kernel names it now; none when
// it does not (the peer closed, orphaned, not found).
PeerUser PeerUserOf(const RequestConnection& connection);

// True for "127.0.0.1" and the machine's own address (HostIP).
bool IsServedPeer(std::string_view peerText);

// Whether the peer's socket belongs to root, or is held by the service's
// process (registry value "PID", image kServiceImage).
bool PeerIsServiceOrRoot(const RequestConnection& connection);

// The line of a request refused for want of its right:
// "Request %s of user %s refused: not its right" with the operation and the
// peer's uid ("(unknown)" when the kernel does not name it). Like every line
// of another user's request, it is held to once per window (peer_lines.h).
void LogRefusedRequest(std::string_view operation, const PeerUser& user);

}  // namespace zlv
