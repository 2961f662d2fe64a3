// The exchange: sendtouser, the program a command goes to, its sends, and
// the answer it takes from the mailbox the reader fills for it; its turn
// and its mailbox are the exchanges' (exchanges.h).

#include "agent/power/link/session_link.h"

#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/base/agent_events.h"
#include "agent/base/console_user.h"
#include "agent/base/day_files.h"
#include "agent/base/logout_thread.h"
#include "agent/settings/device_settings.h"
#include "agent/settings/settings_records.h"
#include "common/log.h"
#include "platform/text.h"

namespace zlv {

// The link's records and plain helpers (link_records.h).
using namespace link_records;

namespace {

// ---------------------------------------------------------------------------
// Commands and answers

struct Answer {
  std::int32_t kind = 0;
  std::int32_t number = 0;
  std::string text;
  platform::LocalTime stamp;
  // A power command's answer: a transfer runs, and what the program reported.
  bool refused = false;
  std::string refusal;
};

bool RefusalCommand(int command) {
  return command == StandbyCommand || command == HibernateCommand || command == LogoffCommand ||
         command == ShutdownCommand || command == TransferScanCommand || command == RestartCommand;
}

// The values of one command's datagram: the active scheme's, and the
// caller's own extras.
CommandValues ValuesFor(const SendExtras& extras) {
  CommandValues v;
  const std::unique_ptr<Powersettings> scheme = Settings().ActiveScheme.Copy();
  v.idleBrightness = scheme->Ibrightvalue;
  v.workingBrightness = extras.workingBrightness.value_or(scheme->Wbrightvalue);
  v.passwordProtected = platform::Utf16ToUtf8(scheme->PPasswordprotected.view());
  v.checkActivities = extras.checkActivities;
  v.adminNotice = extras.adminNotice;
  v.noticeMinutes = extras.noticeMinutes;
  v.noticeText = extras.noticeText;
  return v;
}

// The key under which a call joins a waiting copy of its command: the mode
// and the whole datagram but its stamp, so every value the program is sent
// (the levels, and any extras) is in it. Empty for a command with extras,
// which is never joined: each caller asks about its own moment (a power
// command's transfer check, a notice's time) and hears its own answer.
std::string TicketKey(int command, int mode, const CommandValues& values) {
  if (ExtrasOf(command) != CommandExtras::kNone) return {};
  return platform::FormatC("%d:", mode) + FormatCommandDatagram(command, platform::LocalTime{}, values);
}

// Takes the answer of the addressed peer for `command`; the number becomes
// 25 where the command's answer is accepted. A refusal is this answer's, so
// it reaches the caller of this exchange alone.
void TakeAnswer(int command, const ParsedEvent& e, Answer& answer) {
  answer = Answer{e.kind, e.number, e.text, e.stamp};
  if (RefusalCommand(command)) {
    if (e.kind == LinkEvent::ActivityReportTransfer) {
      answer.refused = true;
      answer.refusal = e.text;  // the parser cut it to kEventTextBytes
    }
    answer.number = kAckNumber;
  } else if (command == DisableRegistryToolsCommand || command == EnableRegistryToolsCommand) {
    if (e.number == kAckChangedNumber) {
      TheDeviceSettings().AppendStatus(command == DisableRegistryToolsCommand ? u"RegistryEditDisabled"
                                                                              : u"RegistryEditEnabled");
      answer.number = kAckNumber;
    }
  } else if (command == ProxyQueryCommand) {
    // Only the report itself, from the program it was asked of, sets the proxy.
    if (e.kind == LinkEvent::ProxyReport) {
      if (!e.text.empty()) ApplyProxyReport(platform::Utf8ToUtf16(e.text));
      answer.number = kAckNumber;
    }
  }
}

// Whether a datagram of the exchange's program is one it sends of its own
// accord, whatever it was sent: a snooze answer (a notice's), its idle
// minutes, a login, the user-name query, a remote-desktop report. It
// answers no command: it is answered and left for its actor as outside an
// exchange, and the exchange waits on for its answer. Taken as the answer,
// it would go unanswered and undone (the program sends it again only after
// its own ten-second wait), an idle report of 25 minutes would acknowledge
// any command, and one that comes before a power command's answer would
// say that nothing runs.
bool OfItsOwnAccord(std::int32_t kind) {
  return kind == LinkEvent::SnoozeYes || kind == LinkEvent::SnoozeNo || kind == LinkEvent::IdleTime ||
         kind == LinkEvent::LoginUser || kind == LinkEvent::UserNameQuery || kind == LinkEvent::RemoteDesktop ||
         kind == LinkEvent::RemoteDesktopDisconnect;
}

void SendCommandDatagram(platform::UdpTransport& socket, const platform::Endpoint& target,
                         const std::string& datagram, const std::u16string& addressed) {
  socket.Send(target, std::span<const char>(datagram.c_str(), datagram.size() + 1));
  if (Debug())
    std::printf("Send buffer:%s\tUsername:%s\tPort:%d\n", datagram.c_str(), platform::Utf16ToUtf8(addressed).c_str(),
                target.port);
}

}  // namespace

// ---------------------------------------------------------------------------
// The exchange

// The command's datagram, stamped now. A notice that asks a scheduler job's
// snooze question (its answer code, read as the session program reads it)
// makes `peer` (of `owner`'s socket) the one program whose answer to that job counts.
std::string SessionLink::CommandDatagram(int command, const CommandValues& values, const platform::Endpoint& peer,
                                         std::uint32_t owner) {
  std::string datagram = FormatCommandDatagram(command, AgentClock().Now(), values);
  if (command == NoticeCommand) {
    const std::optional<std::int32_t> job = NoticeAnswerCode(datagram);
    if (job && *job >= 0) notices_.Await(static_cast<std::size_t>(*job), peer, owner);
  }
  return datagram;
}


// The program a command goes to, as the link knows it: its address and
// port, the user owning its socket, and whether it is the console user's.
struct SessionLink::Target {
  platform::Endpoint peer;
  std::uint32_t owner = 0;
  bool consoleUserProgram = false;
};

// The outcome of one exchange: its caller's, whether its program sent
// nothing at all to any of its sends, and whether it had ended.
struct SessionLink::ExchangeOutcome {
  SendOutcome sent;
  bool unanswered = false;
  bool ended = false;
};

// A command that finds no program of the console user (none registered, or
// the registered one has ended) says so, once per window with the count of
// the rest.
void SessionLink::NoteNoProgramOfConsoleUser(int command) {
  if (!lines_.First(OnceLine::kNoProgram, 0, 0)) return;
  const std::optional<std::uint32_t> uid = ConsoleUserId();
  LogInfo("InfoS:UdpNoProgramOfConsoleUser\tCommand:%d\tUid:%s", command,
          uid ? std::to_string(*uid).c_str() : "unknown");
}

// A command whose program's owner the kernel could not be asked (its
// socket diagnostics failed) is not sent: its program may have ended, and
// another user's socket may hold its port. Said once per window with the
// count of the rest; the program keeps its entry, and the next command asks
// again.
void SessionLink::NoteOwnerNotKnown(int command, const platform::Endpoint& peer) {
  if (lines_.First(OnceLine::kOwnerNotKnown, 0, 0))
    LogInfo("InfoS:UdpOwnerNotKnown\tCommand:%d\tPort:%d", command, peer.port);
}

// One exchange with the program at `target`. A program that left its last
// exchange unanswered (`silent`) is sent the command once, and its answer is
// taken within that send's wait, as any other's; while nothing of it is
// heard it gets no second send, so a program that stays silent costs one
// wait. Once it is heard from, the exchange goes on by the mode's rules.
//
// A port outlives its program: before each send the kernel is asked whose
// socket is at the target now. When it is not the target's user's (nor
// root's), or none is there, the program has ended: it is forgotten
// (LinkPrograms::End), nothing is sent and the exchange ends at once as one that
// got no answer. When the kernel cannot be asked, nothing is sent either
// and the exchange ends there, but the program keeps its entry (logged once
// a window): the next command asks again. An answer counts only from a
// socket of the target's user or root (the endpoint hands on only what the
// socket that sent it did); another user's at the target's address and port
// ends the program the same way. The exchange waits on its mailbox alone:
// the endpoint reads the socket.
SessionLink::ExchangeOutcome SessionLink::Exchange(int command, int mode, bool silent, const Target& target,
                                                   const std::u16string& addressed, const CommandValues& values,
                                                   Mailbox& mailbox) {
  platform::UdpTransport& socket = *socket_;
  platform::Clock& clock = AgentClock();
  ExchangeOutcome outcome;
  const auto ended = [&] {
    programs_.End(target.peer, target.owner);
    outcome.ended = true;
    return outcome;
  };
  // A kernel that cannot be asked says nothing of the program: cannot tell is not gone.
  const platform::OwnerAnswer first = SocketOwnerNow(socket, target.peer);
  if (!first.asked) {
    NoteOwnerNotKnown(command, target.peer);
    return outcome;
  }
  if (!StillItsProgram(first, target.owner)) return ended();
  const std::string datagram = CommandDatagram(command, values, target.peer, target.owner);
  Answer answer;
  bool heard = false;
  bool failed = false;
  int sends = 0;
  bool done = false;
  const auto sendsAllowed = [&] { return silent && !heard ? 1 : kMaxCommandSends; };
  while (!done && sends < sendsAllowed()) {
    if (sends > 0) {
      const platform::OwnerAnswer again = SocketOwnerNow(socket, target.peer);
      if (!again.asked) {
        // Not sent again; what the sends so far brought stands.
        NoteOwnerNotKnown(command, target.peer);
        failed = true;
        break;
      }
      if (!StillItsProgram(again, target.owner)) return ended();
    }
    SendCommandDatagram(socket, target.peer, datagram, addressed);
    ++sends;
    const std::uint64_t deadline = clock.TickCount64() + static_cast<std::uint64_t>(
                                                             std::chrono::milliseconds(kAnswerWait).count());
    bool resend = false;
    while (!done && !resend) {
      std::optional<Received> got = exchanges_.TakeFromMailbox(mailbox);
      if (!got) {
        const std::uint64_t now = clock.TickCount64();
        const auto left = std::chrono::milliseconds(now < deadline ? deadline - now : 0);
        if (left.count() == 0) {
          // Nothing arrived: mode 2 sends once; mode 1 up to three times (a
          // silent program once).
          if (mode == kSendToConsoleUser || sends >= sendsAllowed()) done = true;
          else resend = true;
          break;
        }
        // The endpoint hands this exchange its program's datagrams; a link
        // that closes ends the wait (EndExchanges).
        mailbox.arrived->Wait(left);
        if (exchanges_.Closing()) {
          done = failed = true;
          break;
        }
        continue;
      }
      // Another user's socket took the port: what it sent is the endpoint's.
      if (got->owner != target.owner && got->owner != 0) {
        exchanges_.LeaveForEndpoint(std::move(*got));
        return ended();
      }
      // Its sender may be an earlier holder of the port: no answer, and
      // nothing heard of the program; the endpoint answers it.
      if (!got->confirmed) {
        exchanges_.LeaveForEndpoint(std::move(*got));
        continue;
      }
      heard = true;
      const ParsedEvent& e = got->event;
      const platform::Endpoint from = got->from;
      if (Debug())
        std::printf("RecivedBuff: %s \n Acknowldge:%d\tPortno:%d\tReason:%s\n", got->bytes.c_str(), e.number,
                    from.port, e.text.c_str());
      if (OfItsOwnAccord(e.kind)) {
        // Not the answer to this command: the endpoint's, in its turn.
        exchanges_.LeaveForEndpoint(std::move(*got));
        continue;
      }
      if (e.kind == LinkEvent::Interrupt || e.kind == LinkEvent::Reset) {
        // The user is there: the command goes again, and a heartbeat alone
        // is no answer. A user other than the console's ends no idle phase.
        answer = Answer{};
        if (!IsRootOrConsoleUser(got->owner)) {
          lines_.OtherUsersReport(e.kind, got->owner);
        } else {
          ResetIdleActions();
          EndIdlePhase();
        }
        Acknowledge(socket, from);
        resend = true;
        break;
      }
      TakeAnswer(command, e, answer);
      if (RefusalCommand(command)) Acknowledge(socket, from);
      if (answer.number == kAckNumber || mode == kSendToConsoleUser) done = true;
      else resend = true;
    }
  }
  const platform::LocalTime end = clock.Now();
  const bool today = answer.stamp.year == end.year && answer.stamp.month == end.month && answer.stamp.day == end.day;
  outcome.sent.result = answer.number == kAckNumber && today ? 1 : 0;
  outcome.sent.refused = answer.refused;
  outcome.sent.refusal = answer.refusal;
  outcome.unanswered = !heard && !failed;
  return outcome;
}

// Where a command goes: a mode-1 command in answer to a program's event
// goes to that program (SendExtras::replyTo); every other command (mode 2,
// and mode 1 raised for the machine: the scheduler, requests, power
// actions, the main loop) goes to the console user's program. None when
// nobody is at the console, or no program of the console user is
// registered (each logged).
std::optional<SessionLink::Target> SessionLink::TargetOf(int command, int mode, const SendExtras& extras,
                                                         std::u16string& addressed) {
  if (mode != kSendToConsoleUser && extras.replyTo) return Target{extras.replyTo->peer, extras.replyTo->owner, false};
  const std::u16string console = FindConsoleUser();
  if (NormaliseLinkUserName(console).empty()) {
    LogInfo("InfoS:UdpNoConsoleUser\tCommand:%d", command);
    return std::nullopt;
  }
  if (mode == kSendToConsoleUser && console.size() >= 2) SetCurrentUserEverywhere(console);
  const std::optional<LinkUser> entry = ThePowerControlState().Users.FindForConsole(console);
  if (!entry) {
    NoteNoProgramOfConsoleUser(command);
    return std::nullopt;
  }
  addressed = entry->name;
  return Target{entry->peer, entry->owner, true};
}

SendOutcome SessionLink::SendCommand(int command, int mode, const SendExtras& extras) {
  if (!MaySend(mode, extras)) return {};

  std::u16string addressed;
  const std::optional<Target> found = TargetOf(command, mode, extras, addressed);
  if (!found || found->peer.port == 0) return {};
  const Target target = *found;
  const CommandValues values = ValuesFor(extras);

  auto ticket = std::make_shared<Ticket>();
  ticket->peer = EndpointKey(target.peer);
  ticket->key = TicketKey(command, mode, values);

  platform::ManualResetEvent arrived(AgentClock());
  Mailbox mailbox;
  mailbox.arrived = &arrived;
  const Exchanges::Turn turn = exchanges_.Begin(ticket, mailbox);
  if (turn.joined) return turn.outcome;
  const bool silent = turn.silent;
  const bool runs = turn.runs;
  ExchangeOutcome outcome;
  if (runs) {
    // A program that left its last command unanswered (a notice it shows
    // may hold its receive thread) is sent this one once; its answer, late
    // as it may be, still counts within that send's wait.
    if (silent) LogInfo("InfoS:UdpPeerSilent\tCommand:%d\tPort:%d", command, target.peer.port);
    outcome.sent = Guarded("#116\tCode:%s", SendOutcome{}, [&] {
      ExchangeOutcome o = Exchange(command, mode, silent, target, addressed, values, mailbox);
      outcome.unanswered = o.unanswered;
      outcome.ended = o.ended;
      return std::move(o.sent);
    });
  }
  exchanges_.End(ticket, mailbox, outcome.sent, outcome.unanswered);
  if (outcome.ended && target.consoleUserProgram) NoteNoProgramOfConsoleUser(command);
  return outcome.sent;
}

bool SessionLink::MaySend(int mode, const SendExtras& extras) const {
  if (!Bound()) return false;
  // Nobody is logged on: nothing is sent, but a login's own brightness to
  // the program that is logging in (the login ends the phase once confirmed).
  const bool loginsOwn = extras.forLoginNotYetConfirmed && extras.replyTo && mode != kSendToConsoleUser;
  return Logout().LogoutThreadRunning == 0 || loginsOwn;
}

SendOutcome SessionLink::Send(int command, int mode, const SendExtras& extras) {
  return Guarded("#116\tCode:%s", SendOutcome{}, [&] { return SendCommand(command, mode, extras); });
}

bool LinkBound() {
  const std::shared_ptr<SessionLink> link = CurrentLink();
  return link && link->Bound();
}

bool LinkMaySend(int mode, const SendExtras& extras) {
  const std::shared_ptr<SessionLink> link = CurrentLink();
  return link && link->MaySend(mode, extras);
}

// The current link holds no lock while its command runs: the caller keeps
// it alive for the call, so an endpoint that stops meanwhile ends the
// exchange (Close) and leaves the object to this caller.
SendOutcome sendtouser(int command, int mode, const SendExtras& extras) {
  const std::shared_ptr<SessionLink> link = CurrentLink();
  if (!link) return {};
  return link->Send(command, mode, extras);
}

std::string BuildCommandDatagram(int command, const SendExtras& extras, const platform::LocalTime& stamp) {
  return FormatCommandDatagram(command, stamp, ValuesFor(extras));
}

// A new link awaits no notice's answer: with none running, there is none to end.
void EndSnoozeNotices() {
  if (const std::shared_ptr<SessionLink> link = CurrentLink()) link->EndSnoozeNotices();
}

void EndSnoozeNotice(std::size_t job) {
  if (const std::shared_ptr<SessionLink> link = CurrentLink()) link->EndSnoozeNotice(job);
}

}  // namespace zlv
