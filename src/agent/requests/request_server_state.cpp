/*
 * Holds the request server's shared flags, port and queue count in one static record, built on
 * first use, which the reset and the switch functions reach through the same accessor instead of
 * copies.
 */
#include "agent/requests/request_server_state.h"

#include "agent/requests/connection_lines.h"

namespace zlv {

RequestServerState& TheRequestServer() {
  static RequestServerState state;
  return state;
}

void ResetRequestServerState() {
  RequestServerState& state = TheRequestServer();
  state.ServerEnabled.Set();
  state.OperationRunning = false;
  state.BoundPort = 0;
  state.QueuedRequests = 0;
  ResetConnectionLines();
}

bool ServerEnabled() { return TheRequestServer().ServerEnabled.IsSet(); }

void SetServerEnabled(bool enabled) {
  if (enabled) {
    TheRequestServer().ServerEnabled.Set();
  } else {
    TheRequestServer().ServerEnabled.Reset();
  }
}

}  // namespace zlv
