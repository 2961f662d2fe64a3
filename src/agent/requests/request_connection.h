// The connection the request server serves, as the operations see it, and
// the reason of a refused request: what the operations, the reception and
// the settings requests need of the server without the server itself.
#pragma once

#include <string>
#include <string_view>

#include "platform/net.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::u16string_view kReasonAuthentication = u"Authentication Failed";

// ---------------------------------------------------------------------------
// Records

// The connection being served (ClientSocket) and where it comes from.
struct RequestConnection {
  platform::Socket socket;
  platform::Endpoint peer;   // where the request comes from
  platform::Endpoint local;  // our end
  std::string peerText;      // the dotted peer address (the request's RequestPeer carries it)
};

}  // namespace zlv
