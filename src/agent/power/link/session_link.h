// The session link as one object: the endpoint makes it when it starts, on
// the socket it creates, and it is composed of its parts, each a class in a
// file pair of this folder with its own lock (or atomics alone) and a head
// that says what it owns. Nothing of the link is kept process-wide but the flags the rest of
// the agent shares with it (LinkState, link_state.h) and the one handle to
// the link now running (CurrentLink), through which SendToUser reaches it
// for a command sent while no actor acts (a request's, the scheduler's).
//
// The folder (agent/power/link):
//
//   user_link.h            the link's one public header: the endpoint thread,
//                          sendtouser, the rules of who may speak, the limits
//   session_link.h/.cpp    this object: its parts, the current link
//   endpoint.cpp           the endpoint thread, the actors, the link's end
//   router.h/.cpp          LinkRouter, the socket's one reader: who sent a
//                          datagram and its budget, who may speak, its
//                          confirmation, the answer by kind, the events it
//                          leaves for the actors
//   actions.cpp            what an actor does with each event (Act)
//   exchange.cpp           sendtouser: a command's program, its sends, its
//                          answer (Send)
//   exchanges.h/.cpp       Exchanges: turns, mailboxes, silences, the
//                          endpoint's inbox
//   unconfirmed_senders.h  UnconfirmedLogins, UnconfirmedReports: what is
//                          kept of senders not yet confirmed
//   actor_queues.h/.cpp    ActorQueues: the events waiting for the two actors
//   programs.h/.cpp        LinkPrograms: entering and ending programs in the
//                          users table, the order of datagrams
//   paths.h/.cpp           LinkPaths: the paths of the console session's
//                          programs
//   snooze_notices.h/.cpp  SnoozeNotices: the snooze answers awaited
//   link_lines.h/.cpp      LinkLines: the lines written once per sender and
//                          window
//   link_records.h         the records the parts share, and the link's limits
//   link_helpers.h/.cpp    the helpers that keep no state (the host's
//                          answers, a datagram's acknowledgement)
//
// One way through it: an idle report. The reader (LinkRouter::Read,
// router.cpp) takes it off the socket: who sent it and its budget (Admit),
// its confirmation (the logins and reports kept until their program's next
// datagram), who may speak, then the exchange that waits for its program or
// the endpoint's inbox (Exchanges::HandOn), which the reader answers in
// order (AnswerWaiting: an acknowledgement), leaving the event in its
// actor's queue (ActorQueues). The actor (RunActor, endpoint.cpp) takes it
// and acts on it (Act, actions.cpp): the idle policy decides (idle_policy.h)
// and its dim command goes back through this link (SendingThrough,
// SendToUser) to Send (exchange.cpp), an exchange on the actor's thread
// whose answer the reader puts in its mailbox. Neither thread enters a file
// twice on the way.
//
// Lifetime: the endpoint keeps the link while it runs and publishes it as
// the current one; every caller of Send, on any thread, holds it for the
// call. Close ends the exchanges that wait and lets none start; a closed
// link stays current, so that a late command finds it closed, until the
// next endpoint's start replaces it. A new link starts with nothing of the
// last one's: its users table was cleared with the endpoint's start, so its
// silences, budgets, paths, unconfirmed senders and awaited notices would
// name nobody.
//
// Locks: each part has its own, never held while another is taken, but for
// the exchanges' mutex, which may be held while a mailbox's event or the
// reader's wake is set, and the router's turn to answer, held while it
// calls the other parts (none of which takes it). The idle policy's mutex,
// when held, is always taken before an exchange's turn.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/power/link/actor_queues.h"
#include "agent/power/link/exchanges.h"
#include "agent/power/link/link_helpers.h"
#include "agent/power/link/link_lines.h"
#include "agent/power/link/link_records.h"
#include "agent/power/link/paths.h"
#include "agent/power/link/programs.h"
#include "agent/power/link/router.h"
#include "agent/power/link/snooze_notices.h"
#include "agent/power/link/unconfirmed_senders.h"
#include "agent/power/link/user_link.h"
#include "agent/power/link_wire.h"
#include "agent/power/session_sender.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/udp_transport.h"

namespace zlv {

class SessionLink final : public SessionSender {
 public:
  // A link on `socket`, which the caller creates and binds (the endpoint),
  // or a test's socket that stands in for it.
  explicit SessionLink(std::shared_ptr<platform::UdpTransport> socket);
  ~SessionLink() override;
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  platform::UdpTransport& Socket() const { return *socket_; }

  // ---- Reading (the router: router.h)

  // The endpoint's reading (LinkRouter::Read) until `stop` is set: the
  // socket's one reader.
  void Read(platform::ManualResetEvent& stop) { router_.Read(stop); }
  // Handles one datagram received from `from`, sent as `owner` tells, as the
  // reader does (LinkRouter::Handle). Never acts and never waits.
  void Handle(std::string_view datagram, const platform::Endpoint& from, const platform::SenderOwner& owner) {
    router_.Handle(datagram, from, owner);
  }

  // ---- Acting (the actors: endpoint.cpp; the actions: actions.cpp)

  // The next waiting event of `queue`, oldest first; none when it is empty.
  std::optional<PendingLinkEvent> Take(LinkQueue queue);
  // Acts on an event as its actor does; its mode-1 commands answer the
  // event's sender (SendExtras::replyTo), and every command it sends goes
  // through this link, whichever link is current.
  void Act(const PendingLinkEvent& pending);
  // Runs the two actors (one for the console session's user and root, one
  // for every other user) while `body` (the reading) runs; then ends the
  // exchanges under way (EndExchanges: nobody reads their answers any
  // more, and an actor's own must not hold up its end) and ends and joins
  // the actors. A link's actors act on nothing that waited before they
  // started.
  void WithActors(const std::function<void()>& body);

  // ---- Sending (exchange.cpp)

  // sendtouser on this link (link/user_link.h).
  SendOutcome Send(int command, int mode, const SendExtras& extras) override;
  // Whether Send sends anything now in `mode` with `extras` (LinkMaySend).
  bool MaySend(int mode, const SendExtras& extras) const;

  // ---- The link's own flags

  // Whether the socket is bound and served: the endpoint sets it once the
  // socket is bound, EndExchanges clears it. Nothing is sent, and no path
  // opens, while it is not.
  bool Bound() const { return bound_.load(); }
  void SetBound(bool bound) { bound_ = bound; }
  // Whether an idle report after a suspend is being looked at (actions.cpp).
  bool ResumeCheckPending() const { return resumeCheckPending_.load(); }
  // No notice's snooze answer is awaited any more (EndSnoozeNotices); the
  // same for one job (EndSnoozeNotice).
  void EndSnoozeNotices() { notices_.EndAll(); }
  void EndSnoozeNotice(std::size_t job) { notices_.End(job); }

  // ---- The link's end (endpoint.cpp)

  // Ends the exchanges that wait (as unanswered) and lets none start: the
  // link is no longer bound.
  void EndExchanges();
  // Ends the exchanges (EndExchanges), then closes the socket's paths and
  // the socket. The reader and the actors have ended.
  void Close();

 private:
  // ---- The actors (endpoint.cpp)

  void RunActor(LinkQueue queue);

  // ---- Acting (actions.cpp)

  void Register(std::u16string_view name, const PendingLinkEvent& pending, bool auditWhenFound);
  void OnLogin(const PendingLinkEvent& pending, const ReplyTo& replyTo);
  void OnHeartbeat(const PendingLinkEvent& pending, const ReplyTo& replyTo);

  // ---- Sending (exchange.cpp)

  struct Target;
  struct ExchangeOutcome;
  SendOutcome SendCommand(int command, int mode, const SendExtras& extras);
  // The command's datagram, stamped now; a notice that asks a job's snooze
  // question makes `peer` (of `owner`'s socket) the program whose answer counts.
  std::string CommandDatagram(int command, const CommandValues& values, const platform::Endpoint& peer,
                              std::uint32_t owner);
  std::optional<Target> TargetOf(int command, int mode, const SendExtras& extras, std::u16string& addressed);
  ExchangeOutcome Exchange(int command, int mode, bool silent, const Target& target, const std::u16string& addressed,
                           const CommandValues& values, link_records::Mailbox& mailbox);
  void NoteNoProgramOfConsoleUser(int command);
  void NoteOwnerNotKnown(int command, const platform::Endpoint& peer);

  // ---- Its parts, each with its own lock (their heads say what each owns)

  const std::shared_ptr<platform::UdpTransport> socket_;
  std::atomic<bool> bound_{false};
  std::atomic<bool> resumeCheckPending_{false};
  LinkLines lines_;
  LinkPaths paths_;  // on socket_
  Exchanges exchanges_;
  LinkPrograms programs_;
  SnoozeNotices notices_;
  UnconfirmedLogins unconfirmedLogins_;
  UnconfirmedReports unconfirmedReports_;
  ActorQueues queues_;
  LinkRouter router_;
};

// The link the endpoint runs now, or ran last (closed); none before the
// first endpoint started, or after a reset. Its callers hold it while they
// use it.
std::shared_ptr<SessionLink> CurrentLink();
// Makes `link` the current one (nullptr: none), as the endpoint starts; a
// test hands in its own.
void SetCurrentLink(std::shared_ptr<SessionLink> link);

}  // namespace zlv
