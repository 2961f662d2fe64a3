// The link's state and hooks, and the helpers each part of the link uses
// (user_link_internal.h).

#include "agent/power/user_link.h"

#include <mutex>
#include <set>
#include <tuple>

#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/machine/machine_identity.h"
#include "agent/power/idle_policy.h"
#include "agent/power/user_link_internal.h"
#include "common/log.h"
#include "platform/session.h"

namespace zlv {

// The link's private pieces (user_link_internal.h).
using namespace link_internal;

namespace {

// ---------------------------------------------------------------------------
// Lines logged once

// The lines logged so far, by sort, sender (a port, or a user id) and kind.
struct OnceLines {
  std::mutex mutex;
  std::set<std::tuple<OnceLine, std::uint32_t, std::int32_t>> logged;
};

OnceLines& TheOnceLines() {
  static OnceLines lines;
  return lines;
}

LinkHooks DefaultLinkHooks() {
  LinkHooks hooks;
  hooks.CreateTransport = HostTransport;
  hooks.processmain = [](std::int64_t minutes) { processmain(minutes); };
  hooks.Findusername = [](platform::WideField<256>& name) { Findusername(name); };
  // The same console user Findusername names (platform::ConsoleSessionUser).
  hooks.ConsoleUserId = [] { return platform::ConsoleSessionUser().uid; };
  hooks.UserIdOf = [](std::u16string_view name) -> std::optional<std::uint32_t> {
    const std::string narrow = platform::Utf16ToUtf8(NormaliseLinkUserName(name));
    if (auto uid = platform::UserIdOf(narrow)) return uid;
    // Host user names are lower case; the session names the user as Windows spells it.
    std::string lower = narrow;
    for (char& c : lower) c = platform::AsciiLower(c);
    return platform::UserIdOf(lower);
  };
  return hooks;
}

}  // namespace

namespace link_internal {

// True the first time `line` comes for `who` and `kind`, while fewer than
// kMaxLoggedLinkSenders were logged.
bool FirstTime(OnceLine line, std::uint32_t who, std::int32_t kind) {
  OnceLines& once = TheOnceLines();
  std::lock_guard lock(once.mutex);
  // Looked up first: a flood's repeated drops cost no allocation each.
  const auto key = std::make_tuple(line, who, kind);
  if (once.logged.contains(key) || once.logged.size() >= kMaxLoggedLinkSenders) return false;
  return once.logged.insert(key).second;
}

// ---------------------------------------------------------------------------
// Helpers of every part

bool Debug() { return TheFrameState().DebugFlag == 1; }

std::shared_ptr<platform::UdpTransport> CurrentSocket() {
  LinkExchanges& x = Exchanges();
  std::lock_guard lock(x.mutex);
  return TheLinkState().LinkSocket;
}

void SendAck(platform::UdpTransport& socket, const platform::Endpoint& to) {
  socket.Send(to, std::span<const char>(kAckDatagram.data(), kAckDatagram.size()));
}

std::unique_ptr<platform::UdpTransport> HostTransport() { return platform::CreateUdpTransport(AgentClock()); }

std::u16string FindConsoleUser() {
  platform::WideField<256> name;
  if (const auto& find = TheLinkHooks().Findusername) find(name);
  return name.str();
}

void SetCurrentUserEverywhere(std::u16string_view name) {
  SetCurrentUser(name);
  ThePowerControlState().Users.SetCurrentUser(name);
}

// Whether the user owning a sender acts for the console session: its user,
// or root, who speaks for anyone.
bool IsConsoleUser(std::uint32_t owner) {
  if (owner == 0) return true;
  const LinkHooks& hooks = TheLinkHooks();
  const std::optional<std::uint32_t> console = hooks.ConsoleUserId ? hooks.ConsoleUserId() : std::nullopt;
  return console && *console == owner;
}

// Enters `name` with `port` in the users table (logging an entry taken over).
LinkRegistration Enter(std::u16string_view name, std::uint16_t port) {
  const LinkRegistration reg = ThePowerControlState().Users.Register(name, port, AgentClock().TickCount64());
  if (reg.reused)
    LogInfo("InfoS:UsersTable full, entry %d of %s taken over", reg.index,
            platform::Utf16ToUtf8(reg.dropped).c_str());
  return reg;
}

// The name a login registers: its own when it has at least two
// characters, else the console user's.
std::u16string LoginName(const ParsedEvent& e) {
  const std::u16string payload = platform::Utf8ToUtf16(e.text);
  return payload.size() >= 2 ? payload : FindConsoleUser();
}

}  // namespace link_internal

// ---------------------------------------------------------------------------
// State and hooks

LinkState& TheLinkState() {
  static LinkState state;
  return state;
}

void ResetLinkState() {
  LinkState& s = TheLinkState();
  {
    LinkExchanges& x = Exchanges();
    std::lock_guard lock(x.mutex);
    s.LinkSocket.reset();
    x.silent.clear();
    x.closing = false;
  }
  s.Bound = 0;
  s.LastPeer.Set({});
  s.SendBusy = 0;
  s.UdpReceiveEnabled = 1;
  s.UserRefused = 0;
  s.RefusalReason.Set({});
  s.NoticeText.Set({});
  s.NoticeMinutes = 0;
  s.BrightnessRestorePending = 0;
  for (auto& f : s.SnoozeChosen) f = 0;
  for (auto& f : s.SnoozeDeclined) f = 0;
  EndSnoozeNotices();
  s.ResumeCheckPending = 0;
  {
    OnceLines& once = TheOnceLines();
    std::lock_guard lock(once.mutex);
    once.logged.clear();
  }
  Budget().Clear();
  WaitingEvents& waiting = Waiting();
  std::lock_guard lock(waiting.mutex);
  for (auto& queue : waiting.queues) queue.clear();
  waiting.stopping = false;
}

LinkHooks& TheLinkHooks() {
  static LinkHooks hooks = DefaultLinkHooks();
  return hooks;
}

void ResetLinkHooks() { TheLinkHooks() = DefaultLinkHooks(); }

}  // namespace zlv
