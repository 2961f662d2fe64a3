// The router's reading of the socket, its judging of each datagram, its
// answers and the events it leaves for the actors (router.h).

#include "agent/power/link/router.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include "agent/base/agent_events.h"
#include "agent/base/console_user.h"
#include "agent/power/link/link_helpers.h"
#include "agent/power/link_state.h"
#include "common/log.h"
#include "common/wmi_query.h"
#include "platform/loopback_owners.h"

namespace zlv {

// The link's records and plain helpers (link_records.h, link_helpers.h).
using namespace link_records;

namespace {

void SendText(platform::UdpTransport& socket, const platform::Endpoint& to, const std::string& text) {
  socket.Send(to, std::span<const char>(text.c_str(), text.size() + 1));  // with its NUL
}

// Whether a datagram of `kind` names no user and acts only from a
// registered program (or one of the console user's or root's): every kind
// but the ones that name their user and the two that anyone may send.
bool SpeaksAsRegistered(std::int32_t kind) {
  return kind != LinkEvent::LoginUser && kind != LinkEvent::Interrupt && kind != LinkEvent::RemoteDesktop &&
         kind != LinkEvent::Ack && kind != LinkEvent::UserNameQuery;
}

// Whether a datagram of `kind` is a report that acts once its sender is
// confirmed: every kind the endpoint acts on but a login (kept as a login)
// and the answers (an acknowledgement, the name query).
bool KeptUntilConfirmed(std::int32_t kind) {
  switch (kind) {
    case LinkEvent::IdleTime:
    case LinkEvent::Reset:
    case LinkEvent::Interrupt:
    case LinkEvent::RemoteDesktop:
    case LinkEvent::RemoteDesktopDisconnect:
    case LinkEvent::SnoozeYes:
    case LinkEvent::SnoozeNo:
      return true;
    default:
      return false;
  }
}

// A name query, which changes nothing and is answered alike whoever sent
// it, confirmed or not: with the console session's user as the machine
// names it.
void AnswerNameQuery(platform::UdpTransport& socket, const platform::Endpoint& from) {
  platform::WideField<256> name;
  GettingWMIObjectDetails(u"Select * from Win32_ComputerSystem", u"UserName", name);
  SendText(socket, from, platform::Utf16ToUtf8(name.view()));
}

// The kinds that carry no event, confirmed or not: an acknowledgement
// outside an exchange gets no answer, the name query its text answer. True
// when `e` was one of them.
bool AnswerWithoutEvent(platform::UdpTransport& socket, const ParsedEvent& e, const platform::Endpoint& from) {
  if (e.kind == LinkEvent::UserNameQuery) AnswerNameQuery(socket, from);
  return e.kind == LinkEvent::Ack || e.kind == LinkEvent::UserNameQuery;
}

// Whether a report kept unconfirmed says nothing that `newer`, the
// datagram of its program that confirmed it, does not say again: a report
// of the same kind (the idle minutes, a heartbeat, input after idle, a
// remote session's start or end), but an idle report of one minute, which
// begins an idle period that a later report does not begin again. A snooze
// answer names its job: each is its own.
bool SaidAgainBy(const ParsedEvent& kept, const ParsedEvent& newer) {
  if (kept.kind != newer.kind) return false;
  switch (kept.kind) {
    case LinkEvent::IdleTime:
      return kept.number != 1;
    case LinkEvent::Interrupt:
    case LinkEvent::Reset:
    case LinkEvent::RemoteDesktop:
    case LinkEvent::RemoteDesktopDisconnect:
      return true;
    default:
      return false;
  }
}

// The debug line of a datagram once it was answered: each datagram the
// endpoint answers by kind prints it once, as it is answered, whether its
// sender was confirmed then or not (a program's first login too).
void PrintReceived(const Received& received) {
  if (!Debug()) return;
  const ParsedEvent& e = received.event;
  std::printf("ZLVCmd:%d\tIdletime:%d\tPortno:%d\tUsernmae:%s\n", e.kind, e.number, received.from.port,
              e.text.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading

void LinkRouter::Read(platform::ManualResetEvent& stop) {
  platform::UdpTransport& socket = parts_.socket;
  platform::ManualResetEvent handedBack(AgentClock());
  platform::DatagramBatch batch(kDatagramsPerLook, kEndpointDatagramBytes);
  parts_.exchanges.SetEndpointWake(&handedBack);
  // The endpoint reads every datagram as it comes and answers it at once:
  // it sleeps until a datagram, what an exchange handed back, or its stop,
  // and never waits for an action.
  for (;;) {
    AnswerWaiting();
    const platform::WaitResult ready = socket.Wait(platform::kInfinite, &stop, &handedBack);
    if (stop.IsSet()) break;
    if (ready == platform::WaitResult::kFailed) {
      if (stop.Wait(kLinkSocketRetryPause)) break;
      continue;
    }
    // What is waiting is taken together (one wait and one receive for many
    // datagrams, so a flood is read off at the host's own pace), yet the
    // stop and what the exchanges handed back are looked at again after
    // each batch of kDatagramsPerLook.
    if (ready == platform::WaitResult::kReady) ReceiveWaiting(batch);
  }
  parts_.exchanges.SetEndpointWake(nullptr);
}

void LinkRouter::Handle(std::string_view datagram, const platform::Endpoint& from,
                        const platform::SenderOwner& owner) {
  Dispatch(datagram, from, owner, false);
  AnswerWaiting();
}

// Takes what the socket gives, one batch into `batch` (the reader's own,
// kept: a flood is read in many), and handles each datagram. False when
// none was given.
bool LinkRouter::ReceiveWaiting(platform::DatagramBatch& batch) {
  if (parts_.socket.ReceiveBatch(batch) != platform::kErrorSuccess) return false;
  for (std::size_t i = 0; i < batch.size(); ++i)
    Dispatch(batch.bytes(i), batch.from(i), batch.owner(i), batch.truncated(i));
  return true;
}

// The reader's handling of one received datagram (Handle).
void LinkRouter::Dispatch(std::string_view datagram, const platform::Endpoint& from,
                          const platform::SenderOwner& owner, bool truncated) {
  // A datagram from a port that another socket shares with the one named
  // there is nobody's (either could have sent it): it spends the budget that
  // senders of unknown owners share, so no user's, and is only answered.
  std::optional<std::uint32_t> uid;
  if (owner.shared) {
    if (!budget_.Spend(std::nullopt, AgentClock())) {
      NoteMalformed(from, LeadingKind(datagram));
      return;
    }
  } else {
    uid = Admit(datagram, from, owner);
    if (!uid) return;
  }
  if (truncated) {
    // No event of the link: dropped unread, within its sender's budget like any other.
    NoteMalformed(from, LeadingKind(datagram));
    return;
  }
  const std::uint64_t order = parts_.programs.NextOrder();
  ParsedEvent e;
  const platform::LocalTime came = AgentClock().Now();
  const bool fresh = UdpRecicvedataParsing(e, datagram, came) == 1;
  if (!e.stampValid) {
    NoteMalformed(from, e.kind);
    return;
  }
  if (owner.shared) {
    // Answered as its kind asks; it reaches no exchange, confirms nothing,
    // is never kept to be confirmed later, and acts for nobody.
    Received received{e, std::string(datagram), from, 0, 0, fresh, order, false};
    received.shared = true;
    received.came = came;
    parts_.exchanges.LeaveForEndpoint(std::move(received));
    return;
  }
  const std::uint64_t inode = owner.answer.socket->inode;
  // The program's next datagram confirms its login, which registers it,
  // and the reports it kept, before this datagram is judged: it speaks as
  // the registered program, after what it sent before.
  if (owner.confirmed) {
    ConfirmLoginOf(from, inode, e.kind);
    ActOnConfirmedReports(from, inode, e);
  }
  Received received{e, std::string(datagram), from, *uid, inode, fresh, order, owner.confirmed};
  received.came = came;
  if (!Speaks(received)) return;
  // Kept as it is read, so that a datagram read right behind it confirms it.
  if (!owner.confirmed && e.kind == LinkEvent::LoginUser)
    parts_.logins.Keep(e, from, platform::SocketOwner{received.owner, inode}, order);
  else if (!owner.confirmed && KeptUntilConfirmed(e.kind))
    parts_.reports.Keep(received);
  parts_.exchanges.HandOn(std::move(received));
}

// ---------------------------------------------------------------------------
// Who may speak

bool PeerMaySpeak(const ParsedEvent& e, std::optional<std::uint32_t> owner, const std::optional<LinkUser>& entry) {
  // A sender whose owner is unknown (it exited, or was never found) is nobody.
  if (!owner) return false;
  if (e.kind == LinkEvent::Ack || e.kind == LinkEvent::UserNameQuery) return true;
  if (*owner == 0) return true;  // root speaks for anyone
  const bool namesUser =
      e.kind == LinkEvent::LoginUser || e.kind == LinkEvent::Interrupt || e.kind == LinkEvent::RemoteDesktop;
  if (namesUser) {
    const std::u16string name = platform::Utf8ToUtf16(e.text);
    if (e.kind == LinkEvent::LoginUser && name.size() < 2) return IsRootOrConsoleUser(*owner);
    const auto uid = UserIdOfName(name);
    return uid && *uid == *owner;
  }
  // A program not registered speaks for the console session's user only.
  if (!entry) return IsRootOrConsoleUser(*owner);
  const auto uid = UserIdOfName(entry->name);
  return uid && *uid == *owner;
}

// The user owning the socket at `from` (the one named there after the
// datagram was read), when there is one and its budget for this second
// allows one more datagram; otherwise the datagram is dropped unread and
// none. Who is there, and that budget, come before anything else: a
// datagram of a sender that is nobody, or beyond its owner's budget, costs
// a receive and a lookup, however well formed, so one user's flood leaves
// the link to everyone else's programs. A sender whose port holds no
// socket (it closed), or whose owner the kernel could not be asked, never
// speaks (a line once per sender and kind); one beyond its owner's budget
// is dropped with the malformed line once per sender and kind.
std::optional<std::uint32_t> LinkRouter::Admit(std::string_view datagram, const platform::Endpoint& from,
                                               const platform::SenderOwner& owner) {
  if (!owner.answer.socket) {
    NoteRefused(from, LeadingKind(datagram));
    return std::nullopt;
  }
  const std::uint32_t uid = owner.answer.socket->uid;
  if (budget_.Spend(uid, AgentClock())) return uid;
  NoteMalformed(from, LeadingKind(datagram));
  return std::nullopt;
}

void LinkRouter::NoteMalformed(const platform::Endpoint& from, std::int32_t kind) {
  if (parts_.lines.First(OnceLine::kMalformed, EndpointKey(from), kind))
    LogInfo("InfoS:UdpDatagramDropped\tKind:%d\tPort:%d", kind, from.port);
}

void LinkRouter::NoteRefused(const platform::Endpoint& from, std::int32_t kind) {
  if (parts_.lines.First(OnceLine::kRefused, EndpointKey(from), kind))
    LogInfo("InfoS:UdpPeerRefused\tKind:%d\tPort:%d", kind, from.port);
}

// The sender's owner when it may send `e`; none when it may not (a sender
// whose owner is unknown never may), logged once per sender and kind.
// `entry` is the users table's entry of the sender.
std::optional<std::uint32_t> LinkRouter::SpeakerOf(const ParsedEvent& e, const platform::Endpoint& from,
                                                   std::optional<std::uint32_t> owner,
                                                   const std::optional<LinkUser>& entry) {
  if (PeerMaySpeak(e, owner, entry)) return owner;
  NoteRefused(from, e.kind);
  return std::nullopt;
}

// Who speaks for `received` (its sender's entry in the users table, and the
// sender's right to send its kind) and, for a confirmed datagram of a
// program of the console session's user or root that the table does not
// know, its registration under its owner's account name. False when its
// sender may not speak: it is dropped.
bool LinkRouter::Speaks(Received& received) {
  const std::optional<LinkUser> entry = ThePowerControlState().Users.AtPeer(received.from);
  const std::optional<std::uint32_t> speaker = SpeakerOf(received.event, received.from, received.owner, entry);
  if (!speaker) return false;
  received.owner = *speaker;
  if (received.confirmed && !entry && SpeaksAsRegistered(received.event.kind) && IsRootOrConsoleUser(*speaker))
    RegisterByOwner(*speaker, received.from, received.order);
  return true;
}

// A program of the console user or root that speaks before it was
// registered: it logged in to an agent that has since started again (the
// endpoint starts with an empty table, and the session program logs in only
// at its own start). It is registered under its owner's account name, so
// that the machine's commands reach it again, but only where the table has
// no program of that user: a second socket of the user (another program, a
// helper) moves nothing; only a login or a heartbeat does. Its login line
// waits for the actor, as a heartbeat that finds no entry writes one.
// Without an account name it acts and stays unregistered.
void LinkRouter::RegisterByOwner(std::uint32_t owner, const platform::Endpoint& from, std::uint64_t order) {
  const std::optional<std::u16string> name = AccountNameOf(owner);
  if (!name) return;
  const LinkRegistration reg =
      parts_.programs.Enter(*name, LinkProgram{from, owner, order}, LinkRegister::kOnlyWithout);
  if (!reg.added) return;
  PendingLinkEvent line{ParsedEvent{}, from, owner, order, LoginAsRead::kLineOnly};
  line.event.kind = LinkEvent::LoginUser;
  line.event.text = platform::Utf16ToUtf8(*name);
  Enqueue(std::move(line));
}

// ---------------------------------------------------------------------------
// Senders not yet confirmed

// Enters a confirmed login's program in the users table and writes its
// line as it is entered, whatever becomes of its event: true when it
// registered (not stale). A login older than what the table holds (another
// program of the same name registered between the login and its
// confirmation) moves nothing, yet was a login all the same: its line is
// written too, so that every confirmed login has one.
bool LinkRouter::EnterLogin(const ParsedEvent& e, const platform::Endpoint& from, std::uint32_t owner,
                            std::uint64_t order) {
  const std::u16string name = LoginName(e);
  const LinkRegistration reg = parts_.programs.Enter(name, LinkProgram{from, owner, order});
  const bool registered = reg.index >= 0 && !reg.stale;
  if (registered || reg.stale) WriteLoginLine(name, owner);
  if (registered && Debug())
    std::printf("login Username:%s\tindex:%d\n", platform::Utf16ToUtf8(name).c_str(), reg.index);
  return registered;
}

// The console user's or root's unconfirmed login, once it was answered, is
// left for its actor, which elicits the program's next datagram (its
// working brightness); the program is offered a path at once (a path grants
// nothing, and is offered only where one is free or an earlier unconfirmed
// login's makes way), so that its next datagram reaches the link whatever
// other users send.
void LinkRouter::LeaveLoginForActor(const ParsedEvent& e, const platform::Endpoint& from,
                                    const platform::SocketOwner& socket, std::uint64_t order) {
  if (!IsRootOrConsoleUser(socket.uid)) return;
  parts_.programs.OfferPath(from, socket.uid);
  PendingLinkEvent pending{e, from, socket.uid, order, LoginAsRead::kUnconfirmed, socket.inode};
  if (!Enqueue(std::move(pending))) parts_.logins.NotWithActor(from, order);
}

// A datagram of `from` whose sender is confirmed as the socket `inode`:
// an unconfirmed login of that very socket is confirmed by it, and
// registers and is left for its actor (or, while its actor holds it, for
// that actor to go on with). A login of another socket there is forgotten:
// its program has ended. A login confirms none: it is the program's own
// again.
void LinkRouter::ConfirmLoginOf(const platform::Endpoint& from, std::uint64_t inode, std::int32_t kind) {
  const std::optional<UnconfirmedLogin> confirmed = parts_.logins.Confirm(from, inode, kind);
  if (!confirmed) return;
  const UnconfirmedLogin& login = *confirmed;
  const bool registered = EnterLogin(login.event, login.from, login.owner, login.order);
  if (login.withActor) return;  // its actor goes on with it
  Enqueue(PendingLinkEvent{login.event, login.from, login.owner, login.order,
                           registered ? LoginAsRead::kEntered : LoginAsRead::kNotEntered});
}

// The reports of `from` kept unconfirmed, which the socket `inode` has just
// confirmed by its next datagram (`newer`): each is judged again as a
// confirmed one (who speaks, how fresh it is now) and left for the
// endpoint, which leaves it for its actor without answering it again. One
// that `newer` says again (SaidAgainBy) is let go: the newer acts alone,
// as it would have had the program been heard from its first datagram.
void LinkRouter::ActOnConfirmedReports(const platform::Endpoint& from, std::uint64_t inode,
                                       const ParsedEvent& newer) {
  std::deque<Received> reports = parts_.reports.TakeConfirmed(from, inode);
  if (reports.empty()) return;
  const platform::LocalTime now = AgentClock().Now();
  for (Received& report : reports) {
    if (SaidAgainBy(report.event, newer)) continue;
    ParsedEvent again;
    report.fresh = UdpRecicvedataParsing(again, report.bytes, now) == 1;
    if (!Speaks(report)) continue;
    parts_.exchanges.LeaveForEndpoint(std::move(report));
  }
}

// ---------------------------------------------------------------------------
// Answering, and leaving events for the actors

// Answers, in order, what waits for the endpoint: one at a time whichever
// thread asks (the endpoint, or a test that hands in datagrams itself).
void LinkRouter::AnswerWaiting() {
  const std::lock_guard turn(answering_);
  while (const std::optional<Received> next = parts_.exchanges.NextForEndpoint()) AnswerAndLeave(*next);
}

// Answers a datagram that no exchange takes by its kind (a report answered
// as it came, unconfirmed, is not answered again) and leaves its event, when
// fresh (a login: always) and to be acted on, for its actor.
void LinkRouter::AnswerAndLeave(const Received& received) {
  platform::UdpTransport& socket = parts_.socket;
  const ParsedEvent& e = received.event;
  const platform::Endpoint& from = received.from;
  const std::uint32_t owner = received.owner;
  const bool fresh = received.fresh;
  if (!received.confirmed) {
    AnswerUnconfirmed(received);
    return;
  }
  const auto answer = [&] {
    if (!received.answered) Acknowledge(parts_.socket, from);
  };
  if (AnswerWithoutEvent(socket, e, from)) return;
  bool registered = false;  // a login that entered its program
  switch (e.kind) {
    case LinkEvent::SnoozeYes:
    case LinkEvent::SnoozeNo:
      TakeSnoozeAnswer(e, from, owner);
      answer();
      return;
    default:
      // A login enters its program (address and port) before it is
      // answered: the program's next report may name no user (idle minutes,
      // input), which speaks only from a registered program, and it follows
      // the answer at once. Its line is written as it is entered, whatever
      // becomes of its event.
      if (e.kind == LinkEvent::LoginUser) registered = EnterLogin(e, from, owner, received.order);
      answer();
      break;
  }
  // A report answered as it came, unconfirmed, was printed then.
  if (!received.answered) PrintReceived(received);
  if (!fresh && e.kind != LinkEvent::LoginUser) return;
  switch (e.kind) {
    case LinkEvent::IdleTime:
    case LinkEvent::Reset:
      // Reports of the person at the machine: only the console session's
      // user (or root, who speaks for anyone) drives the idle actions with them.
      if (!IsRootOrConsoleUser(owner)) {
        parts_.lines.OtherUsersReport(e.kind, owner);
        return;
      }
      // Fewer than one idle minute is no idle report: it does not wait.
      if (e.kind == LinkEvent::IdleTime && e.number < 1) return;
      break;
    case LinkEvent::LoginUser:
    case LinkEvent::Interrupt:
    case LinkEvent::RemoteDesktop:
    case LinkEvent::RemoteDesktopDisconnect:
      break;
    default:
      return;  // answered: nothing more to do
  }
  const LoginAsRead login = e.kind != LinkEvent::LoginUser ? LoginAsRead::kNone
                            : registered                   ? LoginAsRead::kEntered
                                                           : LoginAsRead::kNotEntered;
  PendingLinkEvent pending{e, from, owner, received.order, login};
  if (received.answered) pending.came = received.came;
  Enqueue(std::move(pending));
}

// A datagram whose sender was not named before it came: it may be an
// earlier holder's of the port. It is answered as any other and acts for
// nobody until its program's next datagram confirms it (a login or a report
// was kept as it was read), logged once per sender and kind.
void LinkRouter::AnswerUnconfirmed(const Received& received) {
  platform::UdpTransport& socket = parts_.socket;
  const ParsedEvent& e = received.event;
  const platform::Endpoint& from = received.from;
  if (AnswerWithoutEvent(socket, e, from)) return;
  switch (e.kind) {
    case LinkEvent::LoginUser:
      Acknowledge(parts_.socket, from);
      PrintReceived(received);
      // Answered before its actor acts on it (a shared port's login is never kept).
      if (!received.shared)
        LeaveLoginForActor(e, from, platform::SocketOwner{received.owner, received.inode}, received.order);
      return;
    default:
      if (parts_.lines.First(OnceLine::kUnconfirmed, EndpointKey(from), e.kind))
        LogInfo("InfoS:UdpSenderNotConfirmed\tKind:%d\tPort:%d", e.kind, from.port);
      Acknowledge(parts_.socket, from);
      if (e.kind != LinkEvent::SnoozeYes && e.kind != LinkEvent::SnoozeNo) PrintReceived(received);
      return;
  }
}

// A snooze answer (yes or no) for a job: it counts only from the program
// that job's notice went to, from a socket of the user the notice went to,
// or root's, and only once, while that notice is awaited. Any other is
// answered and logged once per sender and kind.
void LinkRouter::TakeSnoozeAnswer(const ParsedEvent& e, const platform::Endpoint& from, std::uint32_t owner) {
  if (e.number < 0 || static_cast<std::size_t>(e.number) >= kSnoozeJobs) return;
  const auto job = static_cast<std::size_t>(e.number);
  if (!parts_.notices.TakeAnswer(job, from, owner)) {
    if (parts_.lines.First(OnceLine::kSnoozeNotAsked, EndpointKey(from), e.kind))
      LogInfo("InfoS:UdpSnoozeNotAsked\tKind:%d\tJob:%d\tPort:%d", e.kind, e.number, from.port);
    return;
  }
  LinkState& link = TheLinkState();
  if (e.kind == LinkEvent::SnoozeYes) {
    link.SnoozeChosen[job] = 1;
  } else {
    link.SnoozeChosen[job] = 0;
    link.SnoozeDeclined[job] = 1;
  }
}

// Leaves `pending` for its actor, after everything that waits already. Every
// idle report, input, login and remote-desktop report acts, in the order it
// came: each idle minute may be the one a notice is due at, and an input
// between two idle reports ends one idle period and starts the next. Only a
// heartbeat collapses: when the program's last waiting event is a heartbeat
// too, the newer one takes its place, as it says nothing more.
//
// Nothing else collapses, so a program that floods the link with its own
// idle reports fills its queue: a user's datagrams are bounded by the
// owner's budget (kLinkDatagramsPerOwnerPerSecond, root's excepted), and the
// queue by kMaxWaitingLinkEvents, beyond which a report is dropped (logged
// once per sender and kind) until the actor, at one event every two seconds,
// has made room (about eight minutes for a full queue). Only the console
// user's and root's programs share that queue, so another user's flood
// never costs the console user a report; a flood of the console user's own
// programs, or root's, delays and may drop the reports of that queue only.
// False (and logged once) when the queue is full.
bool LinkRouter::Enqueue(PendingLinkEvent pending) {
  if (parts_.queues.Add(pending)) return true;
  if (parts_.lines.First(OnceLine::kQueueFull, EndpointKey(pending.from), pending.event.kind))
    LogInfo("InfoS:UdpReportDropped\tKind:%d\tPort:%d", pending.event.kind, pending.from.port);
  return false;
}

}  // namespace zlv
