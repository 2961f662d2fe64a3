// What the rest of the agent calls to send one command to a session program
// (a seam: tests hand in a recording sender). The real sender is the session
// link's sendtouser (user_link.h).
#pragma once

#include <cstdint>

namespace zlv {

class SessionSender {
 public:
  virtual ~SessionSender() = default;
  // Sends `command` (7 shutdown, 21 reset idle reporting, ...): mode 2 to the
  // console user's program, else to the last peer. Nonzero when it
  // acknowledged.
  virtual int Send(int command, int mode) = 0;
  // Send with `brightness` in place of the active scheme's working
  // brightness, so that a caller that needs another value never changes the
  // shared scheme record.
  virtual int SendWithBrightness(int command, int mode, std::int32_t brightness) = 0;
};

// Hands in `sender` (nullptr: back to the session link). Only while no agent
// thread runs; the caller keeps it alive while it is in use.
void SetSessionSender(SessionSender* sender);

// The sender in use's Send and SendWithBrightness; any thread may call them.
int SendToUser(int command, int mode);
int SendToUserWithBrightness(int command, int mode, std::int32_t brightness);

}  // namespace zlv
