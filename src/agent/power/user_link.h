// The agent's end of the session link: the UDP endpoint IdletimeTracking,
// which owns the one socket on 127.0.0.1:UDPPort, acknowledges the session
// programs' events, keeps the users table and turns events into the idle and
// session state; and sendtouser, which any agent thread calls to send one
// command on that socket and wait for the session program's answer.
//
// Locking: sendtouser exchanges run one at a time under the exchange mutex;
// the endpoint takes it only around each receive, so it never reads an
// answer meant for an exchange. Nothing is acted on while the mutex is held:
// datagrams of other programs that arrive during an exchange are kept and
// acted on by the endpoint afterwards, since acting may run an exchange of
// its own. The idle policy's mutex, when held, is always taken before the
// exchange mutex.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/power_state.h"
#include "agent/power/link_wire.h"
#include "common/live_record.h"
#include "platform/net.h"
#include "platform/text.h"
#include "platform/udp_transport.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// While datagrams kept during an exchange wait to be acted on, the endpoint
// looks at them again at least this often, in case the exchange's wake-up
// datagram was lost; with nothing kept it sleeps until a datagram or its stop.
inline constexpr std::chrono::seconds kEndpointWait{30};
// The endpoint's pacing: a pause before each pass and one between answering
// a datagram and acting on it.
inline constexpr std::chrono::seconds kEndpointPassPause{1};
inline constexpr std::chrono::seconds kEndpointActPause{1};
// A socket that cannot be created or bound is tried again after this pause
// (a port held by a previous run is usually free again within seconds).
inline constexpr std::chrono::seconds kLinkSocketRetryPause{5};
// An exchange waits this long after each send for the answer.
inline constexpr std::chrono::seconds kAnswerWait{10};
// Sends of one command, in every mode.
inline constexpr int kMaxCommandSends = 3;
// Receive buffers: the endpoint's and an exchange's.
inline constexpr std::size_t kEndpointDatagramBytes = 1000;
inline constexpr std::size_t kAnswerDatagramBytes = 256;
// Scheduler jobs whose snooze answers are kept.
inline constexpr std::size_t kSnoozeJobs = 10;
// After a suspend ends, an idle report later than this is not handed on.
inline constexpr std::chrono::seconds kResumeReportWindow{60};

// ---------------------------------------------------------------------------
// State

struct LinkState {
  // The socket; created by IdletimeTracking and kept (closed) after it ends,
  // so that a late sendtouser finds a closed socket rather than none.
  std::shared_ptr<platform::UdpTransport> LinkSocket;
  std::atomic<std::int32_t> Bound{0};  // 1 while the socket is bound and served
  // The sender of the last datagram received (by the endpoint or an
  // exchange) that passed the sender check; a refused sender never is.
  LiveRecord<platform::Endpoint> LastPeer;
  // 1 while an exchange runs; UdpReceiveEnabled is 0 for a mode-2 exchange.
  std::atomic<std::int32_t> SendBusy{0};
  std::atomic<std::int32_t> UdpReceiveEnabled{1};
  // The answer to the last standby, hibernate, logoff, shutdown or restart
  // command: 1 with the reported activity when a transfer runs.
  std::atomic<std::int32_t> UserRefused{0};
  LiveRecord<platform::NarrowField<500>> RefusalReason;
  // The next notice command's text and minutes.
  LiveRecord<platform::NarrowField<256>> NoticeText;
  std::atomic<std::int32_t> NoticeMinutes{0};
  // The next heartbeat or input report restores the working brightness.
  std::atomic<std::int32_t> BrightnessRestorePending{0};
  std::array<std::atomic<std::int32_t>, kSnoozeJobs> SnoozeChosen{};
  std::array<std::atomic<std::int32_t>, kSnoozeJobs> SnoozeDeclined{};
  // The endpoint's own: an idle report after a suspend is being looked at.
  std::atomic<std::int32_t> ResumeCheckPending{0};
};

LinkState& TheLinkState();
// Back to a fresh process's state (tests, a simulated restart); the kept
// datagrams are dropped too.
void ResetLinkState();

// What the link asks of its surroundings. Defaults: the host's UDP socket on
// the agent's clock, the idle policy, Findusername, the console session's
// user id and the host's user ids. Change only while no agent thread runs.
struct LinkHooks {
  std::function<std::unique_ptr<platform::UdpTransport>()> CreateTransport;
  std::function<void(std::int64_t minutes)> processmain;
  std::function<void(platform::WideField<256>& name)> Findusername;
  std::function<std::optional<std::uint32_t>()> ConsoleUserId;
  std::function<std::optional<std::uint32_t>(std::u16string_view name)> UserIdOf;
};
LinkHooks& TheLinkHooks();
void ResetLinkHooks();

// ---------------------------------------------------------------------------
// Who may speak

// Whether a datagram may act: one that names a user (login, heartbeat,
// remote desktop) only from a socket owned by that user or root, a login
// without a name (one character) only from the console user or root; one
// that names nobody (idle minutes, input, disconnect, snooze and command
// answers) only from a registered port whose socket belongs to that entry's
// user or root. Acknowledgements and name queries, which change nothing, may
// come from any user. A sender whose owner is unknown may not speak at all.
// Of the reports that may speak, idle minutes, input after idle and remote
// desktop reports act only when they come from the console session's user
// or root; another user's are acknowledged, logged once per user and kind
// ("InfoS:UdpReportNotConsoleUser\tKind:%d\tUid:%u") and start nothing.
bool PeerMaySpeak(const ParsedEvent& event, std::optional<std::uint32_t> owner, const std::optional<LinkUser>& entry);

// ---------------------------------------------------------------------------
// Routines

// The endpoint thread (worker slot 4): runs until StopEvent is set.
void IdletimeTracking();

// Handles one datagram received from `from` as the endpoint does: the
// answer by kind, then the event when it is fresh. A datagram that may not
// speak is neither answered nor handled.
void HandleLinkDatagram(std::string_view datagram, const platform::Endpoint& from);

// Handles, in arrival order, the datagrams of other peers that came during
// a command exchange (the endpoint does this before it waits again).
void HandleKeptDatagrams();

// Sends `command` and waits for the answer: mode 2 to the console user's
// program, mode 1 to the last peer. 1 when the exchange ended with an
// accepted answer dated today; 0 otherwise (and when nothing could be sent).
int sendtouser(int command, int mode);
// sendtouser with `brightness` as the working brightness of the datagram in
// place of the active scheme's (the scheme record is left as it is).
int sendtouserWithBrightness(int command, int mode, std::int32_t brightness);

// A proxy report ("server:port" then "Flag:" and 0 or 1): flag 1 makes it
// the agent's proxy and writes the proxy settings file; flag 0 clears a
// proxy that is switched off. A text without "Flag:" or without a colon
// before it changes nothing.
void ApplyProxyReport(std::u16string_view text);

}  // namespace zlv
