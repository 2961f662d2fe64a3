// The session link as one object: the endpoint makes it when it starts, on
// the socket it creates, and it is composed of its parts, each a class in a
// file pair of this folder with its own lock and a head that says what it
// owns. Nothing of the link is kept process-wide but the flags the rest of
// the agent shares with it (LinkState, link_state.h) and the one handle to
// the link now running (CurrentLink), through which SendToUser reaches it
// for a command sent while no actor acts (a request's, the scheduler's).
//
// The folder (agent/power/link):
//
//   user_link.h            the link's one public header: the endpoint thread,
//                          sendtouser, the rules of who may speak, the limits
//   session_link.h/.cpp    this object: its parts, its once-lines, its order
//                          of datagrams, registering and ending programs
//   router.cpp             the reader (Read, Handle): who sent a datagram and
//                          its budget, who may speak, its confirmation, the
//                          endpoint's answer by kind, the events it leaves
//   endpoint.cpp           the endpoint thread, the actors, the link's end
//   actions.cpp            what an actor does with each event (Act)
//   exchange.cpp           sendtouser: a command's program, its sends, its
//                          answer (Send)
//   exchanges.h/.cpp       Exchanges: turns, mailboxes, silences, the
//                          endpoint's inbox
//   unconfirmed_senders.h  UnconfirmedLogins, UnconfirmedReports: what is
//                          kept of senders not yet confirmed
//   actor_queues.h/.cpp    ActorQueues: the events waiting for the two actors
//   paths.h/.cpp           LinkPaths: the paths of the console session's
//                          programs
//   link_records.h         the records the parts share, and the link's limits
//   link_helpers.h/.cpp    the helpers that keep no state (the host's answers)
//
// One way through it. The socket's one reader (Read, router.cpp) handles
// each datagram: who sent it and its budget (Admit), its confirmation (the
// logins and reports kept until their program's next datagram), who may
// speak, then the exchange that waits for its program or the endpoint's
// inbox (Exchanges::HandOn), which it answers in order (AnswerWaiting),
// leaving each event to act on in one of two queues (ActorQueues). An actor
// (endpoint.cpp) takes it and acts on it (Act, actions.cpp); every command it
// sends meanwhile goes back through this link (SendingThrough, SendToUser) to
// Send (exchange.cpp), an exchange on the actor's thread whose answer the
// reader puts in its mailbox.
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
// Locks: each part has its own mutex, never held while another is taken,
// but for the exchanges' mutex, which may be held while a mailbox's event or
// the reader's wake is set. The idle policy's mutex, when held, is always
// taken before an exchange's turn.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/repeated_lines.h"
#include "agent/power/link/actor_queues.h"
#include "agent/power/link/exchanges.h"
#include "agent/power/link/link_helpers.h"
#include "agent/power/link/link_records.h"
#include "agent/power/link/paths.h"
#include "agent/power/link/unconfirmed_senders.h"
#include "agent/power/link/user_link.h"
#include "agent/power/link_budget.h"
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

  // ---- Reading (router.cpp)

  // The endpoint's reading: takes the datagrams the socket gives and
  // handles each as Handle does, and answers what the exchanges hand back,
  // until `stop` is set. The socket's one reader.
  void Read(platform::ManualResetEvent& stop);
  // Handles one datagram received from `from`, sent as `owner` tells, as the
  // reader does: drops it when it is malformed, its sender is nobody or may
  // not speak (one log line per sender, kind and window, repeated_lines.h),
  // hands it to the exchange that waits for its sender, or answers it by
  // kind and leaves its event, when fresh (a login: always), confirmed and
  // to be acted on, waiting in its sender's queue. Never acts and never
  // waits.
  void Handle(std::string_view datagram, const platform::Endpoint& from, const platform::SenderOwner& owner);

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
  void EndSnoozeNotices();
  void EndSnoozeNotice(std::size_t job);

  // ---- The link's end (endpoint.cpp)

  // Ends the exchanges that wait (as unanswered) and lets none start: the
  // link is no longer bound.
  void EndExchanges();
  // Ends the exchanges (EndExchanges), then closes the socket's paths and
  // the socket. The reader and the actors have ended.
  void Close();

 private:
  // ---- The object's own (session_link.cpp)

  // True when `line` for `who` (a port, an address and port, or a user id)
  // and `kind` is the first of its window (repeated_lines.h): the caller
  // writes it. The further ones of the window are counted and written as
  // one count line once it has ended.
  bool FirstTime(link_records::OnceLine line, std::uint64_t who, std::int32_t kind);
  // The order of a datagram received now: higher than every earlier one's.
  // The users table keeps it with each registration, so an event acted on
  // late never moves an entry that a later datagram registered. A new
  // link's orders start again at 1: the endpoint clears the users table as
  // it makes the link.
  std::uint64_t NextOrder() { return ++lastOrder_; }
  // Enters `name` with `program` in the users table (logging an entry taken
  // over), and keeps the paths to match (KeepPaths); a stale registration
  // changes nothing.
  LinkRegistration Enter(std::u16string_view name, const LinkProgram& program,
                         LinkRegister how = LinkRegister::kMove);
  // The program at `peer` of `owner`'s socket has ended (its socket is
  // gone, or another user's holds its address and port): its entries
  // address nobody (SessionUsers::EndProgram), its path closes and its
  // silence is forgotten.
  void EndProgram(const platform::Endpoint& peer, std::uint32_t owner);
  // Acknowledges a datagram of the program at `to` (kAckDatagram).
  void Ack(const platform::Endpoint& to);
  // Another user's report was acknowledged and starts nothing; one log line
  // per user and kind, however often it comes.
  void NoteOtherUsersReport(std::int32_t kind, std::uint32_t owner);

  // ---- Reading: who may speak, the unconfirmed, the answer (router.cpp)

  void Dispatch(std::string_view datagram, const platform::Endpoint& from, const platform::SenderOwner& owner,
                bool truncated);
  bool ReceiveWaiting(platform::DatagramBatch& batch);
  std::optional<std::uint32_t> Admit(std::string_view datagram, const platform::Endpoint& from,
                                     const platform::SenderOwner& owner);
  void NoteMalformed(const platform::Endpoint& from, std::int32_t kind);
  std::optional<std::uint32_t> SpeakerOf(const ParsedEvent& e, const platform::Endpoint& from,
                                         std::optional<std::uint32_t> owner, const std::optional<LinkUser>& entry);
  bool Speaks(link_records::Received& received);
  void RegisterByOwner(std::uint32_t owner, const platform::Endpoint& from, std::uint64_t order);
  void AnswerWaiting();
  void AnswerAndLeave(const link_records::Received& received);
  void AnswerUnconfirmed(const link_records::Received& received);
  void TakeSnoozeAnswer(const ParsedEvent& e, const platform::Endpoint& from, std::uint32_t owner);
  bool Enqueue(PendingLinkEvent pending);

  bool EnterLogin(const ParsedEvent& e, const platform::Endpoint& from, std::uint32_t owner, std::uint64_t order);
  void LeaveLoginForActor(const ParsedEvent& e, const platform::Endpoint& from, const platform::SocketOwner& socket,
                          std::uint64_t order);
  void ConfirmLoginOf(const platform::Endpoint& from, std::uint64_t inode, std::int32_t kind);
  void ActOnConfirmedReports(const platform::Endpoint& from, std::uint64_t inode, const ParsedEvent& newer);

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

  // ---- Paths (session_link.cpp; the paths themselves: paths.h)

  // After `registration` of `peer`, whose socket `owner` owns, while the
  // link is bound: the paths to match (LinkPaths::Keep). A path that cannot
  // be opened is logged once per program and window
  // ("InfoS:UdpPathFailed\tPort:%d\tCode:%d").
  void KeepPaths(const LinkRegistration& registration, const platform::Endpoint& peer, std::uint32_t owner);

  // The program a job's notice went to (its EndpointKey: address and
  // port), while the answer to that notice is awaited (0 while none is),
  // and the user whose socket it was. A snooze answer counts only from
  // that program, once, and only while its socket is that user's, or
  // root's (TakeSnoozeAnswer).
  struct SnoozeNotice {
    std::atomic<std::uint64_t> peer{0};
    std::atomic<std::uint32_t> owner{0};
  };

  // ---- Members

  const std::shared_ptr<platform::UdpTransport> socket_;
  std::atomic<bool> bound_{false};
  std::atomic<bool> resumeCheckPending_{false};
  std::array<SnoozeNotice, kSnoozeJobs> snoozeNotices_;
  RepeatedLines onceLines_;
  std::atomic<std::uint64_t> lastOrder_{0};
  LinkBudget budget_;  // each owner's datagrams handled in the present second
  ActorQueues queues_;
  Exchanges exchanges_;
  UnconfirmedLogins unconfirmedLogins_;
  UnconfirmedReports unconfirmedReports_;
  LinkPaths paths_;  // on socket_
};

// The link the endpoint runs now, or ran last (closed); none before the
// first endpoint started, or after a reset. Its callers hold it while they
// use it.
std::shared_ptr<SessionLink> CurrentLink();
// Makes `link` the current one (nullptr: none), as the endpoint starts; a
// test hands in its own.
void SetCurrentLink(std::shared_ptr<SessionLink> link);

}  // namespace zlv
