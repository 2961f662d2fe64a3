// The console request server's shared record, its limits and its on/off
// switch, which the power control, the service pipe and the request
// reception use beside the server itself (request_server.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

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

}  // namespace zlv
