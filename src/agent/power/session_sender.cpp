#include "agent/power/session_sender.h"

#include <atomic>

#include "agent/power/user_link.h"

namespace zlv {
namespace {

std::atomic<SessionSender*>& HandedIn() {
  static std::atomic<SessionSender*> sender{nullptr};
  return sender;
}

}  // namespace

void SetSessionSender(SessionSender* sender) { HandedIn() = sender; }

SendOutcome SendToUser(int command, int mode, const SendExtras& extras) {
  if (SessionSender* sender = HandedIn().load()) return sender->Send(command, mode, extras);
  // The session link now running, held for the call (sendtouser).
  return sendtouser(command, mode, extras);
}

}  // namespace zlv
