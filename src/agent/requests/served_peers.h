// Whom the console request server serves: the peers it answers at all, and
// the one peer whose ServiceStop it takes.
#pragma once

#include <string_view>

#include "agent/requests/request_connection.h"

namespace zlv {

// True for "127.0.0.1" and the machine's own address (HostIP).
bool IsServedPeer(std::string_view peerText);

// Whether the peer's socket belongs to root, or is held by the service's
// process (registry value "PID", image kServiceImage).
bool PeerIsServiceOrRoot(const RequestConnection& connection);

}  // namespace zlv
