#include "agent/power/session_sender.h"

#include <atomic>
#include <memory>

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

}  // namespace

void SetSessionSender(SessionSender* sender) { HandedIn() = sender; }

void SetLinkSend(LinkSend send) { LinkRoute() = send; }

SendOutcome SendToUser(int command, int mode, const SendExtras& extras) {
  if (SessionSender* sender = HandedIn().load()) return sender->Send(command, mode, extras);
  // A command in answer to an event goes back through the link whose actor
  // acts on it, held for the call.
  if (extras.replyTo)
    if (const std::shared_ptr<SessionSender> via = extras.replyTo->via.lock()) return via->Send(command, mode, extras);
  // The session link now running, held for the call (sendtouser).
  if (const LinkSend send = LinkRoute().load()) return send(command, mode, extras);
  return {};
}

}  // namespace zlv
