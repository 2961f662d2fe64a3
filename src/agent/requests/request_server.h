// The console request server: the worker (slot 1) listens on 127.0.0.1 at the
// host setting TCPPort and serves on two equal threads, itself and one it
// starts, which take turns (RequestQueue, request_reception.h): whichever
// holds the reception accepts connections and reads the request frames of
// every accepted connection at once, each within its own deadline; the
// other, or the same one when no operation is running, runs the complete
// requests one at a time in the order they became complete (connectsocket):
// it parses the request, checks who sent it and whom it addresses, runs the
// operation it names (operation_table.h), sends one framed reply and closes
// the connection.
//
// Rights: the request server serves only connections from 127.0.0.1 and the
// machine's own address (HostIP). A ServiceStop request is taken only from a
// peer whose socket belongs to root or to the service's own process; every
// other operation names its right in the operation table (a change or power
// action: root, an administrator or the console session's user;
// ApplyHostSettings: an administrator). Other peers get "Authentication Failed".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/peer_lines.h"
#include "agent/requests/reply_send.h"
#include "agent/requests/request_connection.h"
#include "agent/requests/request_server_state.h"
#include "agent/requests/served_peers.h"
#include "common/reply_envelope.h"
#include "platform/net.h"
#include "platform/sync.h"

namespace zlv {

// ---------------------------------------------------------------------------
// The thread

// The listener (worker slot 1). While it listens, its socket stands in the
// frame's ListeningSocket; it returns when StopEvent is set or the orderly
// stop has taken and closed that socket, when TCPPort is not a port
// ("Info:INVALID PORT"; the agent runs on without a request server), or
// after a failed bind or listen has ended the process (exit code 1).
void CheckingSocketRequest();

// ---------------------------------------------------------------------------
// One exchange

// Serves one accepted connection whose request frame the reception has read
// (`text`, request_reception.h): parses it, checks it, runs the operation and
// sends its reply. The listening socket is handed on for operations that take
// a further connection themselves. "#109\tCode:%s" on an exception.
// Every line it writes is the peer's (peer_lines.h), whose owner it looks
// up first.
void connectsocket(RequestConnection& connection, std::u16string_view text, platform::Socket& listener);
// The same for a peer whose owner the reception has already looked up.
void connectsocket(RequestConnection& connection, std::u16string_view text, platform::Socket& listener,
                   const PeerUser& user);

// The node-id check: a request passes when its AgentID holds at most 2
// characters, equals `agentId` without regard to case, or its operation is
// GetNodeIDInfo (any case).
bool NodeIdPasses(const ConsoleRequest& request, std::string_view agentId);

}  // namespace zlv
