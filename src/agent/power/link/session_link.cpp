// The link object's own: its construction from its parts, the current link.

#include "agent/power/link/session_link.h"

#include <mutex>
#include <utility>

#include "agent/power/link_state.h"

namespace zlv {
namespace {

// The link now running, or run last.
struct Current {
  std::mutex mutex;
  std::shared_ptr<SessionLink> link;
};

Current& TheCurrent() {
  static Current current;
  return current;
}

}  // namespace

// ---------------------------------------------------------------------------
// The object

SessionLink::SessionLink(std::shared_ptr<platform::UdpTransport> socket)
    : socket_(std::move(socket)),
      paths_(*socket_),
      programs_(bound_, paths_, exchanges_, lines_),
      router_(LinkRouter::Parts{.socket = *socket_,
                                .lines = lines_,
                                .programs = programs_,
                                .notices = notices_,
                                .logins = unconfirmedLogins_,
                                .reports = unconfirmedReports_,
                                .exchanges = exchanges_,
                                .queues = queues_}) {}

SessionLink::~SessionLink() = default;

std::shared_ptr<SessionLink> CurrentLink() {
  Current& current = TheCurrent();
  std::lock_guard lock(current.mutex);
  return current.link;
}

void SetCurrentLink(std::shared_ptr<SessionLink> link) {
  // The rest of the agent's SendToUser reaches the current link through
  // sendtouser (session_sender.h sits a floor below the link).
  SetLinkSend(&sendtouser);
  Current& current = TheCurrent();
  std::lock_guard lock(current.mutex);
  current.link = std::move(link);
}


// ---------------------------------------------------------------------------
// State

void ResetLinkState() {
  // The link's own state goes with its object; the flags it shares stay
  // with the agent.
  SetCurrentLink(nullptr);
  LinkState& s = TheLinkState();
  s.BrightnessRestorePending = 0;
  for (auto& f : s.SnoozeChosen) f = 0;
  for (auto& f : s.SnoozeDeclined) f = 0;
}

}  // namespace zlv
