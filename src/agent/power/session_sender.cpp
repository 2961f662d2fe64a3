#include "agent/power/session_sender.h"

#include <atomic>

namespace zlv {
namespace {

std::atomic<SessionSender*>& HandedIn() {
  static std::atomic<SessionSender*> sender{nullptr};
  return sender;
}

std::atomic<LinkSend>& LinkRoute() {
  static std::atomic<LinkSend> send{nullptr};
  return send;
}

// The link the calling thread sends through while it acts on an event
// (SendingThrough); null: the current link.
thread_local SessionSender* t_through = nullptr;

}  // namespace

SendingThrough::SendingThrough(SessionSender& link) : outer_(t_through) { t_through = &link; }

SendingThrough::~SendingThrough() { t_through = outer_; }

void SetSessionSender(SessionSender* sender) { HandedIn() = sender; }

void SetLinkSend(LinkSend send) { LinkRoute() = send; }

SendOutcome SendToUser(int command, int mode, const SendExtras& extras) {
  if (SessionSender* sender = HandedIn().load()) return sender->Send(command, mode, extras);
  // A command sent while an actor acts on an event goes back through the
  // actor's own link, which its actor keeps alive meanwhile.
  if (SessionSender* through = t_through) return through->Send(command, mode, extras);
  // The session link now running, held for the call (sendtouser).
  if (const LinkSend send = LinkRoute().load()) return send(command, mode, extras);
  return {};
}

}  // namespace zlv
