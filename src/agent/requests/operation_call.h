// What one operation of the console's request server is handed (the request,
// its text, connection and peer) and hands back, apart from the operation
// table that names each operation's routine, so that the routines need not
// include the table that includes them.
#pragma once

#include <string>
#include <string_view>

#include "agent/base/peer_lines.h"
#include "agent/requests/request_connection.h"
#include "common/reply_envelope.h"
#include "platform/net.h"

namespace zlv {

// Serves a request frame read from a further connection as the server serves
// every request (connectsocket, request_server.h).
using ServeRequest = void (*)(RequestConnection& connection, std::u16string_view text, platform::Socket& listener);

struct OperationCall {
  ConsoleRequest& request;
  std::u16string_view requestXml;  // the request text, for readers of `details`
  RequestConnection& connection;
  platform::Socket& listener;
  // The server's own serving, for an operation that takes a further
  // connection itself and must serve what it did not ask for; handed in by
  // the server, so that the operations need not include the server that
  // includes them.
  ServeRequest serve;
  // The peer's user, looked up once for the request while the peer waited
  // for its reply, its address and what that user may do: the operation's
  // right, the console's activity and the audit line read them here.
  const RequestPeer& peer;
  // Set by an operation that answered on the connection itself, or that by
  // its own rule sends no reply: nothing more is sent for it.
  bool answered = false;
  // Set by an operation that refused the peer: no audit line.
  bool refused = false;
  // Set by an operation that answered as it does but stored nothing: no
  // audit line either.
  bool storedNothing = false;
};

// An operation's routine: the reply to send (an empty text is answered with
// the failure "Query Message Mismatch").
using OperationHandler = std::u16string (*)(OperationCall& call);

}  // namespace zlv
