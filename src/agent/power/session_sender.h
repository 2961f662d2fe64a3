// What the rest of the agent calls to send one command to a session program
// (a seam: tests hand in a recording sender). The real sender is the session
// link's sendtouser (link/user_link.h), a floor above this one: the link
// hands it in (SetLinkSend) as it is made current.
#pragma once

#include <cstdint>

#include "agent/power/link_wire.h"

namespace zlv {

class SessionSender {
 public:
  virtual ~SessionSender() = default;
  // Sends `command` (7 shutdown, 21 reset idle reporting, ...) with this
  // call's own `extras` (a caller that needs another working brightness than
  // the scheme's hands it in them, and never changes the shared scheme
  // record): mode 2 to the console user's program, else to the program
  // whose event is acted on (extras.replyTo) or, without one, the console
  // user's.
  // The outcome is this call's own: its result (1 when acknowledged) and,
  // for a power command, whether the program refused it for a transfer and
  // why.
  virtual SendOutcome Send(int command, int mode, const SendExtras& extras) = 0;
};

// Hands in `sender` (nullptr: back to the session link). Only while no agent
// thread runs; the caller keeps it alive while it is in use.
void SetSessionSender(SessionSender* sender);

// The session link's own send (sendtouser on the current link): the link
// sets it as it makes a link current (SetCurrentLink); none before, when a
// command reaches no program.
using LinkSend = SendOutcome (*)(int command, int mode, const SendExtras& extras);
void SetLinkSend(LinkSend send);

// While it lives, every command its thread sends (SendToUser) goes through
// `link`: an actor's link while the actor acts on an event, so that what it
// sends in answer, to the event's program or to the console user's, goes
// back through that link and never through whichever link is current (a
// later endpoint's). A handed-in sender still takes them. Scopes nest: the
// outer one's link is back once an inner one ends. `link` outlives it.
class SendingThrough {
 public:
  explicit SendingThrough(SessionSender& link);
  ~SendingThrough();
  SendingThrough(const SendingThrough&) = delete;
  SendingThrough& operator=(const SendingThrough&) = delete;

 private:
  SessionSender* outer_;
};

// The sender in use's Send; any thread may call it: a handed-in sender's;
// else the link its thread sends through (SendingThrough); else the current
// link's (SetLinkSend). A command without extras of its caller's (all but
// the power commands, the notice and the brightness refresh) goes with none.
SendOutcome SendToUser(int command, int mode, const SendExtras& extras = {});

}  // namespace zlv
