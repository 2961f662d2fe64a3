#include "agent/power/session_sender.h"

#include <atomic>

#include "agent/power/user_link.h"

namespace zlv {
namespace {

class LinkSender final : public SessionSender {
 public:
  SendOutcome Send(int command, int mode, const SendExtras& extras) override {
    return sendtouser(command, mode, extras);
  }
};

std::atomic<SessionSender*>& HandedIn() {
  static std::atomic<SessionSender*> sender{nullptr};
  return sender;
}

SessionSender& Sender() {
  if (SessionSender* sender = HandedIn().load()) return *sender;
  static LinkSender link;
  return link;
}

}  // namespace

void SetSessionSender(SessionSender* sender) { HandedIn() = sender; }

SendOutcome SendToUser(int command, int mode, const SendExtras& extras) {
  return Sender().Send(command, mode, extras);
}

}  // namespace zlv
