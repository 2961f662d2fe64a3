// What the rest of the agent calls to send one command to a session program
// (a seam: tests hand in a recording sender). The real sender is the session
// link's sendtouser (user_link.h).
#pragma once

#include <cstdint>

#include "agent/power/link_wire.h"

namespace zlv {

class SessionSender {
 public:
  virtual ~SessionSender() = default;
  // Sends `command` (7 shutdown, 21 reset idle reporting, ...) with this
  // call's own `extras`: mode 2 to the console user's program, else to the
  // last peer. The outcome is this call's own: its result (1 when
  // acknowledged) and, for a power command, whether the program refused it
  // for a transfer and why.
  virtual SendOutcome Send(int command, int mode, const SendExtras& extras) = 0;
  // Send with `brightness` in place of the active scheme's working
  // brightness, so that a caller that needs another value never changes the
  // shared scheme record.
  virtual SendOutcome SendWithBrightness(int command, int mode, std::int32_t brightness) = 0;
};

// Hands in `sender` (nullptr: back to the session link). Only while no agent
// thread runs; the caller keeps it alive while it is in use.
void SetSessionSender(SessionSender* sender);

// The sender in use's Send and SendWithBrightness; any thread may call them.
// A command without extras of its caller's (all but the power commands and
// the notice) goes with none.
SendOutcome SendToUser(int command, int mode, const SendExtras& extras = {});
SendOutcome SendToUserWithBrightness(int command, int mode, std::int32_t brightness);

}  // namespace zlv
