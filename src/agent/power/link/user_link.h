// The agent's end of the session link: the UDP endpoint IdletimeTracking,
// which owns the one socket on 127.0.0.1:UDPPort, acknowledges the session
// programs' events, keeps the users table and turns events into the idle and
// session state; and sendtouser, which any agent thread calls to send one
// command on that socket and wait for the session program's answer.
//
// Threads: the endpoint thread is the socket's one reader. It answers at
// once what needs no exchange (acknowledgements, the user-name query,
// snooze answers); a datagram that is malformed or from a sender that may
// not speak is dropped there and costs nothing; a stale one is answered and
// not acted on (a login and snooze answers count at any age). The events to act on wait for one of two
// actor threads that the endpoint runs: one for the console session's user
// and root, one for every other user, so that another user's reports never
// queue the console user's behind them. Every waiting report acts, in the
// order it came; only a program's repeated heartbeats collapse into the
// newest. The actors keep the link's pacing.
//
// Exchanges: sendtouser runs on its caller's thread. Exchanges with one
// program run one at a time, in call order (a repeated command joins a copy
// that waits as the last one queued for that program); exchanges with
// different programs run side by side. The endpoint hands each exchange the
// datagrams of its program, and the exchange hands back, in order, what is
// not its answer: a program's datagrams are acted on in the order it sent
// them.
// A program that left a whole exchange unanswered is sent each further
// command once, and its answer is still taken within that send's wait, until
// it is heard from again. A program is its address and port.
// The idle policy's mutex, when held, is always taken before an exchange's turn.
//
// Senders: the socket hands each datagram on with who sent it
// (platform::SenderOwner): a datagram acts for a user only when the socket
// that sent it was named at its address and port before it came and after
// it was read. One that cannot be shown so (a program's first datagram, or
// one whose port may have changed hands meanwhile) is answered as any
// other, and acts for nobody; a sender whose port holds no socket at all is
// nobody and is not answered. A login of a program's first datagram is
// kept until the program's next datagram confirms it, and then registers
// and acts as it would have; for the console user's or root's login the
// actor sends the program its working brightness at once (the login's first
// command, which goes only to the socket the kernel names there now), whose
// answer is that next datagram.
//
// Owners: a port outlives its program. The users table keeps with each
// entry the user whose socket registered it and the order of the datagram
// that did (each datagram takes a number as it is received). A command is
// sent only while the kernel still names that user (or root) as the owner
// of the socket at the program's address and port, asked before each send;
// otherwise the program has ended: its entry addresses nobody, its path
// closes and the command ends at once, unanswered. A kernel that cannot be
// asked ends nothing: the command is not sent and ends at once, unanswered,
// and the program keeps its entry for the next command. Another user's login or
// heartbeat from an entry's address and port ends that entry too. An event
// older than an entry's registration (an actor acts on queued events of
// programs that may have ended since) moves nothing.
//
// Paths: once a program of the console session's user or root's is
// registered (its login, its heartbeat, or its first nameless report after a
// restart of the endpoint), the socket opens a path of its own for it
// (UdpTransport::OpenPath), so that its datagrams reach the link whatever
// other users send to the socket; what comes through a path is handled as
// anything else, rights and budgets included. At most kMaxLinkPaths are open;
// a program's path closes when another program takes its place in the users
// table, when the program has ended, when its user no longer acts for the
// console session (seen at the next registration of any program), beyond
// the limit (the one registered longest ago), and with the socket; one
// that the socket closed by itself (its lookup named another socket, none,
// or a shared port) counts no more, and its program may get one again.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/power_state.h"
#include "agent/power/link_state.h"
#include "agent/power/link_wire.h"
#include "common/live_record.h"
#include "platform/net.h"
#include "platform/text.h"
#include "platform/udp_transport.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// The link's pacing of the events it acts on: a pause before each pass and
// one between taking an event and acting on it, so that each actor acts on
// at most one datagram every two seconds.
inline constexpr std::chrono::seconds kEndpointPassPause{1};
inline constexpr std::chrono::seconds kEndpointActPause{1};
// A socket that cannot be created or bound is tried again after this pause
// (a port held by a previous run is usually free again within seconds).
inline constexpr std::chrono::seconds kLinkSocketRetryPause{5};
// An exchange waits this long after each send for the answer.
inline constexpr std::chrono::seconds kAnswerWait{10};
// Sends of one command, in every mode.
inline constexpr int kMaxCommandSends = 3;
// The receive buffer: a longer datagram is no event of the link and is dropped.
inline constexpr std::size_t kEndpointDatagramBytes = 1000;
// Events that wait for one actor at most. Each owner's budget bounds how
// fast one user fills it; beyond it a report is dropped (logged once per
// sender and kind).
inline constexpr std::size_t kMaxWaitingLinkEvents = 256;
// Programs with a path of their own at once: the console user's session
// program, root's, and room for one of them that is being replaced (a
// restarted program logs in while its old socket is still known) and for a
// second session of either. Each path costs a descriptor and a receive
// buffer; beyond the limit the path of the program registered longest ago
// closes.
inline constexpr std::size_t kMaxLinkPaths = 4;
// After a suspend ends, an idle report later than this is not handed on.
inline constexpr std::chrono::seconds kResumeReportWindow{60};

// ---------------------------------------------------------------------------
// State (LinkState and TheLinkState: link_state.h)

// Back to a fresh process's state (tests, a simulated restart): the link
// is forgotten (its waiting events and what it logged once with it) and
// its shared flags cleared.
void ResetLinkState();

// ---------------------------------------------------------------------------
// Who may speak

// Whether a datagram may act: one that names a user (login, heartbeat,
// remote desktop) only from a socket owned by that user or root, a login
// without a name (one character) only from the console user or root; one
// that names nobody (idle minutes, input, disconnect, snooze and command
// answers) from a registered sender (address and port) only when its socket
// belongs to that entry's user or root, and from a sender not registered
// only when its socket belongs to the console session's user or root (a
// program that logged in before the agent started again; the endpoint then
// registers it under its owner's account name, with its login line, where
// the users table has no program of that user: a second program of the
// user moves nothing). Acknowledgements and name queries, which change
// nothing by themselves, may come from any user; an acknowledgement, as any
// answer, counts for a command only from the user whose command waits, or
// root (sendtouser). A sender whose owner is unknown may not speak at all.
// Of the reports that may speak, idle minutes and input after idle act only
// when they come from the console session's user or root; another user's
// are acknowledged, logged once per user, kind and window
// ("InfoS:UdpReportNotConsoleUser\tKind:%d\tUid:%u") and start nothing. A
// remote-desktop report or disconnect acts for its own user, whoever it is.
// Another user's login or heartbeat registers its program (with the login
// line) and changes nothing else. A snooze answer counts only from the
// program the job's notice went to, from a socket of the user the notice
// went to or root's, while that notice is awaited; any other is
// acknowledged and logged once per sender, kind and window
// ("InfoS:UdpSnoozeNotAsked\tKind:%d\tJob:%d\tPort:%d").
bool PeerMaySpeak(const ParsedEvent& event, std::optional<std::uint32_t> owner, const std::optional<LinkUser>& entry);

// ---------------------------------------------------------------------------
// Routines

// The endpoint thread (worker slot 4): creates and binds the socket, makes
// the link on it (the current one from then on) and runs its reader until
// StopEvent is set, with its two actor threads, which it ends before it
// closes the link.
void IdletimeTracking();

// What the reader has done with a login before its actor takes it.
enum class LoginAsRead {
  kNone,         // no login that the reader took in: every other event (a heartbeat too)
  kEntered,      // it entered its program in the users table as it came, with its login line
  kNotEntered,   // it came after a later datagram of its program had registered it: it entered
                 // nothing and wrote no line, and still acts
  kLineOnly,     // a report registered its program under its owner's account name as it came
                 // (the event's text): only that login line waits, and nothing else acts
  kUnconfirmed,  // not yet confirmed (its program's first datagram): its actor sends the program
                 // its working brightness, whose answer confirms it (`inode`: the socket named
                 // at its port)
};

// An event answered and waiting to be acted on: who sent it, the user
// owning the sending socket, the order it was received in and, for a
// login, what the reader has done with it.
struct PendingLinkEvent {
  ParsedEvent event;
  platform::Endpoint from;
  std::uint32_t owner = 0;
  std::uint64_t order = 0;
  LoginAsRead login = LoginAsRead::kNone;
  std::uint64_t inode = 0;
  // A report kept until its sender was confirmed, acted on late: when it
  // came. An idle decision it makes counts from then, so that it never
  // keeps the policy from deciding on the report after it.
  std::optional<platform::LocalTime> came;
};

// The two queues of waiting events, each served by its own actor.
enum class LinkQueue {
  kConsoleUser,  // the console session's user and root
  kOtherUsers,
};

// The link's reading, its actors' taking and acting, and its exchanges are
// the link object's (SessionLink, link/session_link.h), which the endpoint
// makes as it starts.

// Sends `command` on the link now running (CurrentLink; nothing without
// one) and waits for the answer: mode 1 with `extras.replyTo`
// answers that program (the one whose event is acted on); every other
// command goes to the console user's program (mode 2 once, mode 1 up to
// three sends). With
// nobody at the console nothing is sent
// ("InfoS:UdpNoConsoleUser\tCommand:%d"); with no program of the console
// user registered, or the registered one ended, neither (once per window:
// "InfoS:UdpNoProgramOfConsoleUser\tCommand:%d\tUid:%u"). Before each send
// the kernel must still name the program's user (or root) as its socket's
// owner; otherwise the program has ended and the exchange ends at once,
// unanswered. When the kernel cannot be asked, nothing more is sent and the
// exchange ends there, the program keeping its entry (once per window:
// "InfoS:UdpOwnerNotKnown\tCommand:%d\tPort:%d"). An answer counts only from the user whose command waits, or
// root. The outcome is this call's own: its result is 1 when the exchange
// ended with an accepted answer dated today, else 0; a power command
// answered with a transfer in progress is refused, with the activity
// reported. A program that left its last
// exchange unanswered ("InfoS:UdpPeerSilent\tCommand:%d\tPort:%d") is sent
// the command once: an answer within that send's wait still counts, and a
// program that stays silent costs that one wait. Once anything of it is
// heard, the exchange goes on by the mode's rules. The datagram carries
// this call's own `extras` (the power commands' flags, the notice's minutes
// and text, a working brightness in place of the scheme's) and nothing
// another caller set. A command without flags or notice that repeats the
// last one waiting for the same program, in the same mode and with the same
// datagram (its brightness levels included), is not sent twice: the callers
// share its outcome, as they share the exchange; a command with flags or a
// notice is each caller's own. A
// notice that asks a scheduler job's snooze question makes its program the
// one whose answer to that job counts.
SendOutcome sendtouser(int command, int mode, const SendExtras& extras = {});

// Whether the link now running has its socket bound and served (a caller
// that starts the endpoint waits for it).
bool LinkBound();

// Whether sendtouser sends anything now in `mode` with `extras` (its first
// gates, before whose program it is): the link's socket is bound, and
// somebody is logged on (no after-logout phase runs) or the command is a
// login's own brightness to the program that is logging in
// (SendExtras::forLoginNotYetConfirmed).
bool LinkMaySend(int mode, const SendExtras& extras);

// The datagram sendtouser sends for `command` with `extras`, stamped
// `stamp`: the active scheme's levels and password word, and the extras the
// command carries.
std::string BuildCommandDatagram(int command, const SendExtras& extras, const platform::LocalTime& stamp);

// No notice's snooze answer is awaited any more: a later answer to any job
// is answered and not taken (the scheduler forgets its notices); the same
// for one job (its power-off was carried out or snoozed).
void EndSnoozeNotices();
void EndSnoozeNotice(std::size_t job);

// A proxy report ("server:port" then "Flag:" and 0 or 1): flag 1 makes it
// the agent's proxy and writes the proxy settings file; flag 0 clears a
// proxy that is switched off. A text without "Flag:" or without a colon
// before it changes nothing.
void ApplyProxyReport(std::u16string_view text);

}  // namespace zlv
