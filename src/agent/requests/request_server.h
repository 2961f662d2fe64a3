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

#include "agent/requests/request_connection.h"
#include "common/reply_envelope.h"
#include "platform/net.h"
#include "platform/sync.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// Connections wait here while an operation runs; a burst of console windows
// opening at once must not find it full (a full backlog makes a client's
// connect wait a second before it tries again).
inline constexpr int kListenBacklog = 256;
// A socket that cannot be created is tried again after this pause; a failed
// accept pauses as long before the next one.
inline constexpr std::chrono::milliseconds kSocketRetryPause{10'000};
// One receive takes at most this many bytes.
inline constexpr std::size_t kReceiveChunkBytes = 100'000;

inline constexpr std::string_view kLoopbackText = "127.0.0.1";

// ---------------------------------------------------------------------------
// Records

struct RequestServerState {
  // ServerEnabled: the listener accepts only while this is set. Cleared while
  // an operation runs and by the power control for a suspend; set again
  // after the operation and by the resume. Runs on the system clock: only
  // its state and descriptor are used, never a timed wait.
  platform::ManualResetEvent ServerEnabled{platform::SystemClock(), true};
  // Set while an operation runs. Connections are still accepted and read
  // meanwhile (their requests wait for the operation's end); only
  // a ServerEnabled cleared outside an operation (a suspend) stops accepting.
  std::atomic<bool> OperationRunning{false};
  // The port the listener bound (0 while it has none).
  std::atomic<std::uint16_t> BoundPort{0};
  // Complete requests waiting for their turn (RequestQueue), of every user.
  std::atomic<std::size_t> QueuedRequests{0};
};

RequestServerState& TheRequestServer();
// Back to a fresh process's state (tests). Only while no listener runs.
void ResetRequestServerState();

bool ServerEnabled();
void SetServerEnabled(bool enabled);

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
void connectsocket(RequestConnection& connection, std::u16string_view text, platform::Socket& listener);

// Frames `text` and sends it; a failure is logged "ErrorN0:37\tCode:%d" and
// the reply is lost.
void ZLVsenddata(std::u16string_view text, platform::Socket& socket);

// Closes an accepted connection once its exchange is over; a failed close is
// logged "ErrorN0:33\tCode:%ld". A connection already closed is left alone.
void CloseServedConnection(platform::Socket& socket);

// The node-id check: a request passes when its AgentID holds at most 2
// characters, equals `agentId` without regard to case, or its operation is
// GetNodeIDInfo (any case).
bool NodeIdPasses(const ConsoleRequest& request, std::string_view agentId);
// True for "127.0.0.1" and the machine's own address (HostIP).
bool IsServedPeer(std::string_view peerText);

// Whether the peer's socket belongs to root, or is held by the service's
// process (registry value "PID", image ZelvaneService.exe).
bool PeerIsServiceOrRoot(const RequestConnection& connection);

}  // namespace zlv
