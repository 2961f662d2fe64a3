#include "agent/power/user_link.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/agent_log.h"
#include "agent/base/agent_neighbours.h"
#include "agent/base/day_files.h"
#include "agent/base/logout_thread.h"
#include "agent/base/program_launch.h"
#include "agent/base/time_checker.h"
#include "agent/machine/machine_identity.h"
#include "agent/power/idle_policy.h"
#include "agent/power/power_hooks.h"
#include "agent/settings/device_settings.h"
#include "agent/settings/proxy_record.h"
#include "agent/settings/settings_records.h"
#include "common/host_settings.h"
#include "common/install_path.h"
#include "common/log.h"
#include "common/wmi_query.h"
#include "platform/console_control.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "platform/user_session.h"

namespace zlv {
namespace {

// Datagrams of other peers that arrive during an exchange wait here for the
// endpoint; more than this (a flood during one exchange) are dropped.
constexpr std::size_t kMaxKeptDatagrams = 64;

struct KeptDatagram {
  std::string bytes;
  platform::Endpoint from;
  // A heartbeat or input report was acknowledged at once, during the
  // exchange; it is acted on later without a second acknowledgement.
  bool acknowledged = false;
};

struct LinkLocks {
  std::mutex exchange;  // one sendtouser at a time; the endpoint's receives
  std::mutex keptMutex;
  std::deque<KeptDatagram> kept;
  // Users other than the console's whose reports of a kind were logged once.
  std::mutex otherReportsMutex;
  std::set<std::pair<std::uint32_t, std::int32_t>> otherReportsLogged;
  // The endpoint thread: it handles the kept datagrams at the top of each
  // pass, so an exchange on any other thread wakes it when it kept some.
  std::atomic<std::thread::id> endpoint{};
};

LinkLocks& Locks() {
  static LinkLocks locks;
  return locks;
}

void Keep(std::string_view bytes, const platform::Endpoint& from, bool acknowledged) {
  LinkLocks& locks = Locks();
  std::lock_guard lock(locks.keptMutex);
  if (locks.kept.size() < kMaxKeptDatagrams) locks.kept.push_back({std::string(bytes), from, acknowledged});
}

bool AnyKept() {
  LinkLocks& locks = Locks();
  std::lock_guard lock(locks.keptMutex);
  return !locks.kept.empty();
}

std::optional<KeptDatagram> TakeKept() {
  LinkLocks& locks = Locks();
  std::lock_guard lock(locks.keptMutex);
  if (locks.kept.empty()) return std::nullopt;
  KeptDatagram d = std::move(locks.kept.front());
  locks.kept.pop_front();
  return d;
}

bool Debug() { return TheFrameState().DebugFlag == 1; }

std::shared_ptr<platform::UdpTransport> CurrentSocket() {
  std::lock_guard lock(Locks().exchange);
  return TheLinkState().LinkSocket;
}

// Sends with the caller holding the exchange mutex or being the endpoint.
void SendAck(platform::UdpTransport& socket, const platform::Endpoint& to) {
  socket.Send(to, std::span<const char>(kAckDatagram.data(), kAckDatagram.size()));
}

void SendText(platform::UdpTransport& socket, const platform::Endpoint& to, const std::string& text) {
  socket.Send(to, std::span<const char>(text.c_str(), text.size() + 1));  // with its NUL
}

void WakeEndpoint(platform::UdpTransport& socket) {
  const platform::Endpoint self = socket.Local();
  if (self.port != 0) socket.Send(self, std::span<const char>());
}

std::unique_ptr<platform::UdpTransport> HostTransport() { return platform::CreateUdpTransport(AgentClock()); }

LinkHooks DefaultLinkHooks() {
  LinkHooks hooks;
  hooks.CreateTransport = HostTransport;
  hooks.processmain = [](std::int64_t minutes) { processmain(minutes); };
  hooks.Findusername = [](platform::WideField<256>& name) { Findusername(name); };
  hooks.ConsoleUserId = [] { return platform::ActiveConsoleSession().uid; };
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

std::u16string FindConsoleUser() {
  platform::WideField<256> name;
  if (const auto& find = TheLinkHooks().Findusername) find(name);
  return name.str();
}

void SetCurrentUserEverywhere(std::u16string_view name) {
  SetCurrentUser(name);
  ThePowerControlState().Users.SetCurrentUser(name);
}

void CallSettingWorkingbrightness() {
  if (const auto& hook = Neighbours().SettingWorkingbrightness) hook();
}

void ApplyActiveScheme() {
  const auto& set = Neighbours().SetActScheme;
  if (!set) return;
  const std::unique_ptr<Powersettings> scheme = Settings().ActiveScheme.Copy();
  set(*scheme, TheFrameState().Windows2000Mode, 2);
}

// The user is back: the idle phase ends in the events file.
void EndIdlePhase() {
  PowerControlState& s = ThePowerControlState();
  if (s.IdleState != 2) return;
  // The end line is written only while the phase is still open (settime
  // checks it under the log lock), so the state goes back afterwards.
  settime(kSettimeActivity);
  s.IdleState = 1;
}

void Register(std::u16string_view name, std::uint16_t port, bool auditWhenFound) {
  const LinkRegistration reg = ThePowerControlState().Users.Register(name, port, AgentClock().TickCount64());
  if (reg.index < 0) return;
  if (reg.reused)
    LogInfo("InfoS:UsersTable full, entry %d of %s taken over", reg.index,
            platform::Utf16ToUtf8(reg.dropped).c_str());
  if (reg.added || auditWhenFound) WriteAuditEntry(NormaliseLinkUserName(name), 2);
  if (Debug() && auditWhenFound)
    std::printf("login Username:%s\tindex:%d\n", platform::Utf16ToUtf8(name).c_str(), reg.index);
}

void OnIdleTime(const ParsedEvent& e) {
  PowerControlState& s = ThePowerControlState();
  LogoutFlags& logout = Logout();
  LinkState& link = TheLinkState();
  if (e.number == 1) {
    s.SystemAwake = 1;
    logout.LogoutThreadRunning = 0;
    logout.UserActive = 1;
    s.RemoteDesktopSession = 0;
    ResetIdleActions();
    if (const auto& saver = ThePowerHooks().screensaver) saver(*Settings().ActiveScheme.Copy());
    ApplyActiveScheme();
  }
  bool skip = false;
  if (s.JustResumed == 1) {
    if (link.ResumeCheckPending == 0) {
      link.ResumeCheckPending = 1;
      std::int64_t difference = 0;
      ZLVTimeCheckerFunction(4, difference);
      const std::int64_t seconds = difference / platform::kFileTimePerSecond;
      if (seconds <= kResumeReportWindow.count()) {
        s.JustResumed = 0;
        link.ResumeCheckPending = 0;
      } else {
        skip = true;
      }
    } else {
      s.JustResumed = 0;
      link.ResumeCheckPending = 0;
    }
  }
  std::int32_t active = 1;
  if (s.IdleState.compare_exchange_strong(active, 2)) settime(kSettimeIdleStart);
  if (!skip && logout.UserActive == 1 && e.number != 1) {
    s.IdleMinutes = e.number;
    if (const auto& run = TheLinkHooks().processmain) run(e.number);
  }
}

void OnLogin(const ParsedEvent& e, const platform::Endpoint& from) {
  PowerControlState& s = ThePowerControlState();
  Logout().UserActive = 1;
  Logout().LogoutThreadRunning = 0;
  s.RemoteDesktopSession = 0;
  const std::u16string payload = platform::Utf8ToUtf16(e.text);
  const std::u16string name = payload.size() >= 2 ? payload : FindConsoleUser();
  if (name.size() >= 2) Register(name, from.port, true);
  CallSettingWorkingbrightness();
  // The session program applies the brightness before the idle actions are re-armed.
  AgentClock().Sleep(std::chrono::milliseconds(1000));
  ResetIdleActions();
  ApplyActiveScheme();
  EndIdlePhase();
  const bool proxy = LiveProxySettings().Read(
      [](const ProxySettings& p) { return platform::EqualsNoCase(p.UseProxy.view(), u"YES"); });
  if (proxy) sendtouser(ProxyQueryCommand, kSendToConsoleUser);
}

void OnHeartbeat(const ParsedEvent& e, const platform::Endpoint& from) {
  PowerControlState& s = ThePowerControlState();
  LogoutFlags& logout = Logout();
  std::int32_t running = 1;
  if (logout.LogoutThreadRunning.compare_exchange_strong(running, 0)) ResetIdleActions();
  logout.UserActive = 1;
  s.RemoteDesktopSession = 0;
  s.SystemAwake = 1;
  const std::u16string name = platform::Utf8ToUtf16(e.text);
  SetCurrentUserEverywhere(name);
  Register(name, from.port, false);
  LinkState& link = TheLinkState();
  if (link.BrightnessRestorePending == 1) {
    CallSettingWorkingbrightness();
    ResetIdleActions();
    EndIdlePhase();
    link.BrightnessRestorePending = 0;
  }
}

void OnInputAfterIdle() {
  LinkState& link = TheLinkState();
  if (ThePowerControlState().IdleActionArmed[kIdleDim] == 0 || link.BrightnessRestorePending == 1)
    CallSettingWorkingbrightness();
  ResetIdleActions();
  EndIdlePhase();
  link.BrightnessRestorePending = 0;
}

void OnRemoteDesktop(const ParsedEvent& e) {
  PowerControlState& s = ThePowerControlState();
  if (s.RemoteDesktopSession != 0) return;
  LogInfo("ZLVRemoteDesktopConnect");
  Logout().UserActive = 1;
  s.RemoteDesktopSession = 1;
  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key) ==
      platform::kErrorSuccess)
    platform::RegSetStringA(key, "ZelvaneUser", e.text);
}

void OnRemoteDesktopEnd() {
  PowerControlState& s = ThePowerControlState();
  if (s.RemoteDesktopSession != 1) return;
  s.RemoteDesktopSession = 0;
  if (FindConsoleUser().empty()) InitiateLogoutThread(kLogoutCountFromZero);
  LogInfo("ZLVRemoteDesktopDisConnect");
}

// Reports of the person at the machine: only the console session's user
// (or root, who speaks for anyone) drives the idle actions with them.
bool IsConsoleUsersReport(std::int32_t kind) {
  return kind == LinkEvent::IdleTime || kind == LinkEvent::Reset || kind == LinkEvent::RemoteDesktop ||
         kind == LinkEvent::RemoteDesktopDisconnect;
}

bool IsConsoleUser(std::uint32_t owner) {
  if (owner == 0) return true;
  const LinkHooks& hooks = TheLinkHooks();
  const std::optional<std::uint32_t> console = hooks.ConsoleUserId ? hooks.ConsoleUserId() : std::nullopt;
  return console && *console == owner;
}

// Another user's report was acknowledged and starts nothing; one log line
// per user and kind, however often it comes.
void NoteOtherUsersReport(std::int32_t kind, std::uint32_t owner) {
  LinkLocks& locks = Locks();
  {
    std::lock_guard lock(locks.otherReportsMutex);
    if (!locks.otherReportsLogged.emplace(owner, kind).second) return;
  }
  LogInfo("InfoS:UdpReportNotConsoleUser\tKind:%d\tUid:%u", kind, owner);
}

// The event's effect once it was answered (the caller checked freshness).
void ActOnEvent(const ParsedEvent& e, const platform::Endpoint& from) {
  switch (e.kind) {
    case LinkEvent::IdleTime:
      // Fewer than one minute is no idle report (a negative number would
      // reach every threshold).
      if (e.number >= 1) OnIdleTime(e);
      return;
    case LinkEvent::LoginUser: OnLogin(e, from); return;
    case LinkEvent::Interrupt: OnHeartbeat(e, from); return;
    case LinkEvent::Reset: OnInputAfterIdle(); return;
    case LinkEvent::RemoteDesktop: OnRemoteDesktop(e); return;
    case LinkEvent::RemoteDesktopDisconnect: OnRemoteDesktopEnd(); return;
    default: return;
  }
}

// The user owning the sender when it may send `e`; none when it may not (a
// sender whose owner is unknown never may).
std::optional<std::uint32_t> SpeakerOf(const ParsedEvent& e, const platform::Endpoint& from,
                                       platform::UdpTransport& socket) {
  const std::optional<std::uint32_t> owner = socket.PeerOwner(from);
  if (PeerMaySpeak(e, owner, ThePowerControlState().Users.AtPort(from.port))) return owner;
  LogInfo("InfoS:UdpPeerRefused\tKind:%d\tPort:%d", e.kind, from.port);
  return std::nullopt;
}

// A datagram that was answered and whose event is still to be acted on.
struct PendingEvent {
  ParsedEvent event;
  platform::Endpoint from;
};

// Checks the sender and answers by kind, as the endpoint does; the event to
// act on, when it is fresh (a login: always). `acknowledged`: a heartbeat or
// input report that was acknowledged already gets no second acknowledgement.
std::optional<PendingEvent> AnswerWith(platform::UdpTransport& socket, std::string_view datagram,
                                       const platform::Endpoint& from, bool acknowledged = false) {
  LinkState& link = TheLinkState();
  const ParsedEvent e = ParseEventDatagram(datagram);
  const bool fresh = EventIsFresh(e, AgentClock().Now());
  const std::optional<std::uint32_t> speaker = SpeakerOf(e, from, socket);
  if (!speaker) return std::nullopt;
  // Only a sender that may speak is answered by the next command.
  link.LastPeer.Set(from);
  switch (e.kind) {
    case LinkEvent::Ack:
      return std::nullopt;
    case LinkEvent::UserNameQuery: {
      platform::WideField<256> name;
      GettingWMIObjectDetails(u"Select * from Win32_ComputerSystem", u"UserName", name);
      SendText(socket, from, platform::Utf16ToUtf8(name.view()));
      return std::nullopt;
    }
    case LinkEvent::SnoozeYes:
    case LinkEvent::SnoozeNo:
      if (e.number >= 0 && static_cast<std::size_t>(e.number) < kSnoozeJobs) {
        const auto job = static_cast<std::size_t>(e.number);
        if (e.kind == LinkEvent::SnoozeYes) {
          link.SnoozeChosen[job] = 1;
        } else {
          link.SnoozeChosen[job] = 0;
          link.SnoozeDeclined[job] = 1;
        }
      }
      SendAck(socket, from);
      return std::nullopt;
    default:
      if (!acknowledged) SendAck(socket, from);
      break;
  }
  if (Debug())
    std::printf("ZLVCmd:%d\tIdletime:%d\tPortno:%d\tUsernmae:%s\n", e.kind, e.number, from.port, e.text.c_str());
  if (IsConsoleUsersReport(e.kind) && !IsConsoleUser(*speaker)) {
    NoteOtherUsersReport(e.kind, *speaker);
    return std::nullopt;
  }
  if (!fresh && e.kind != LinkEvent::LoginUser) return std::nullopt;
  return PendingEvent{e, from};
}

void HandleWith(platform::UdpTransport& socket, std::string_view datagram, const platform::Endpoint& from,
                bool acknowledged = false) {
  if (const std::optional<PendingEvent> pending = AnswerWith(socket, datagram, from, acknowledged))
    ActOnEvent(pending->event, pending->from);
}

// ---------------------------------------------------------------------------
// The exchange

struct Answer {
  std::int32_t kind = 0;
  std::int32_t number = 0;
  std::string text;
  platform::LocalTime stamp;
};

bool RefusalCommand(int command) {
  return command == StandbyCommand || command == HibernateCommand || command == LogoffCommand ||
         command == ShutdownCommand || command == TransferScanCommand || command == RestartCommand;
}

// The working brightness sendtouserWithBrightness sends in place of the
// scheme's, for the exchange on this thread.
thread_local std::optional<std::int32_t> tWorkingBrightness;

CommandValues ValuesFor(int command) {
  CommandValues v;
  const std::unique_ptr<Powersettings> scheme = Settings().ActiveScheme.Copy();
  v.idleBrightness = scheme->Ibrightvalue;
  v.workingBrightness = tWorkingBrightness.value_or(scheme->Wbrightvalue);
  const PowerControlState& s = ThePowerControlState();
  v.checkActivities = s.CheckActivitiesFlag;
  v.adminNotice = s.AdminNoticeFlag;
  v.passwordProtected = platform::Utf16ToUtf8(scheme->PPasswordprotected.view());
  if (command == NoticeCommand) {
    LinkState& link = TheLinkState();
    v.noticeMinutes = link.NoticeMinutes;
    v.noticeText = link.NoticeText.Get().str();
    link.NoticeMinutes = 0;
  }
  return v;
}

// Takes the answer of the addressed peer for `command`; the number becomes
// 25 where the command's answer is accepted.
void TakeAnswer(int command, const ParsedEvent& e, Answer& answer) {
  LinkState& link = TheLinkState();
  answer = Answer{e.kind, e.number, e.text, e.stamp};
  if (RefusalCommand(command)) {
    if (e.kind == LinkEvent::ActivityReportTransfer) {
      link.UserRefused = 1;
      link.RefusalReason.Set(platform::NarrowField<500>(platform::NarrowField<256>(e.text).view()));
    } else {
      link.UserRefused = 0;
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

int Exchange(int command, int mode, platform::UdpTransport& socket) {
  LinkState& link = TheLinkState();
  platform::Clock& clock = AgentClock();
  const platform::LocalTime start = clock.Now();
  Answer answer;
  if (Logout().LogoutThreadRunning != 0) return 0;  // nobody is logged on
  const std::string datagram = FormatCommandDatagram(command, start, ValuesFor(command));

  platform::Endpoint target = link.LastPeer.Get();
  std::u16string addressed;
  if (mode == kSendToConsoleUser) {
    const std::u16string console = FindConsoleUser();
    if (console.size() >= 2) SetCurrentUserEverywhere(console);
    const std::optional<LinkUser> entry = ThePowerControlState().Users.FindForConsole(console);
    if (!entry) return 0;
    addressed = entry->name;
    target.port = entry->port;
    if (target.address == 0) target.address = platform::kLoopbackAddress;
    link.LastPeer.Set(target);
  }
  if (target.port == 0) return 0;

  int sends = 0;
  bool done = false;
  std::array<char, kAnswerDatagramBytes> buffer{};
  while (!done && sends < kMaxCommandSends) {
    socket.Send(target, std::span<const char>(datagram.c_str(), datagram.size() + 1));
    ++sends;
    if (Debug())
      std::printf("Send buffer:%s\tUsername:%s\tPort:%d\n", datagram.c_str(),
                  platform::Utf16ToUtf8(addressed).c_str(), target.port);
    const std::uint64_t deadline = clock.TickCount64() + static_cast<std::uint64_t>(
                                                             std::chrono::milliseconds(kAnswerWait).count());
    bool resend = false;
    while (!done && !resend) {
      const std::uint64_t now = clock.TickCount64();
      const auto left = std::chrono::milliseconds(now < deadline ? deadline - now : 0);
      if (left.count() == 0 || socket.Wait(left, nullptr) != platform::WaitResult::kReady) {
        // Nothing arrived: mode 2 sends once; mode 1 up to three times.
        if (mode == kSendToConsoleUser || sends >= kMaxCommandSends) done = true;
        else resend = true;
        break;
      }
      std::size_t received = 0;
      platform::Endpoint from;
      const long code = socket.Receive(buffer, received, from);
      if (code != platform::kErrorSuccess && code != platform::kSocketMessageTooLong) {
        if (code == platform::kSocketWouldBlock) continue;
        done = true;  // the socket is gone
        break;
      }
      const std::string_view bytes(buffer.data(), received);
      const ParsedEvent e = ParseEventDatagram(bytes);
      if (Debug())
        std::printf("RecivedBuff: %.*s \n Acknowldge:%d\tPortno:%d\tReason:%s\n", static_cast<int>(received),
                    buffer.data(), e.number, from.port, e.text.c_str());
      const bool presence = e.kind == LinkEvent::Interrupt || e.kind == LinkEvent::Reset;
      if (from.port != target.port) {
        // Another session program: never the answer. Its heartbeat or input
        // is acknowledged at once, as within an exchange, so that it does not
        // send again; everything of it is acted on only once this exchange
        // has let go of the link, because acting may need the link itself (a
        // brightness restore sends commands of its own).
        if (presence) {
          if (!SpeakerOf(e, from, socket)) continue;
          SendAck(socket, from);
        }
        Keep(bytes, from, presence);
        continue;
      }
      const std::optional<std::uint32_t> speaker = SpeakerOf(e, from, socket);
      if (!speaker) continue;
      link.LastPeer.Set(from);
      if (presence) {
        // The user is there: the command goes again, and a heartbeat alone
        // is no answer. Input of a user other than the console's ends no idle phase.
        answer = Answer{};
        if (e.kind == LinkEvent::Reset && !IsConsoleUser(*speaker)) {
          NoteOtherUsersReport(e.kind, *speaker);
        } else {
          ResetIdleActions();
          EndIdlePhase();
        }
        SendAck(socket, from);
        resend = true;
        break;
      }
      TakeAnswer(command, e, answer);
      if (RefusalCommand(command)) SendAck(socket, from);
      if (answer.number == kAckNumber || mode == kSendToConsoleUser) done = true;
      else resend = true;
    }
  }
  const platform::LocalTime end = clock.Now();
  const bool today = answer.stamp.year == end.year && answer.stamp.month == end.month && answer.stamp.day == end.day;
  return answer.number == kAckNumber && today ? 1 : 0;
}

}  // namespace

LinkState& TheLinkState() {
  static LinkState state;
  return state;
}

void ResetLinkState() {
  LinkState& s = TheLinkState();
  {
    std::lock_guard lock(Locks().exchange);
    s.LinkSocket.reset();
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
  s.ResumeCheckPending = 0;
  {
    std::lock_guard lock(Locks().otherReportsMutex);
    Locks().otherReportsLogged.clear();
  }
  std::lock_guard lock(Locks().keptMutex);
  Locks().kept.clear();
}

LinkHooks& TheLinkHooks() {
  static LinkHooks hooks = DefaultLinkHooks();
  return hooks;
}

void ResetLinkHooks() { TheLinkHooks() = DefaultLinkHooks(); }

bool PeerMaySpeak(const ParsedEvent& e, std::optional<std::uint32_t> owner, const std::optional<LinkUser>& entry) {
  // A sender whose owner is unknown (it exited, or was never found) is nobody.
  if (!owner) return false;
  if (e.kind == LinkEvent::Ack || e.kind == LinkEvent::UserNameQuery) return true;
  if (*owner == 0) return true;  // root speaks for anyone
  const LinkHooks& hooks = TheLinkHooks();
  const auto uidOf = [&](std::u16string_view name) -> std::optional<std::uint32_t> {
    return hooks.UserIdOf ? hooks.UserIdOf(name) : std::nullopt;
  };
  const bool namesUser =
      e.kind == LinkEvent::LoginUser || e.kind == LinkEvent::Interrupt || e.kind == LinkEvent::RemoteDesktop;
  if (namesUser) {
    const std::u16string name = platform::Utf8ToUtf16(e.text);
    if (e.kind == LinkEvent::LoginUser && name.size() < 2) {
      const std::optional<std::uint32_t> console = hooks.ConsoleUserId ? hooks.ConsoleUserId() : std::nullopt;
      return console && *console == *owner;
    }
    const auto uid = uidOf(name);
    return uid && *uid == *owner;
  }
  if (!entry) return false;
  const auto uid = uidOf(entry->name);
  return uid && *uid == *owner;
}

void HandleLinkDatagram(std::string_view datagram, const platform::Endpoint& from) {
  const std::shared_ptr<platform::UdpTransport> socket = CurrentSocket();
  if (!socket) return;
  HandleWith(*socket, datagram, from);
}

void HandleKeptDatagrams() {
  const std::shared_ptr<platform::UdpTransport> socket = CurrentSocket();
  if (!socket) return;
  while (std::optional<KeptDatagram> kept = TakeKept())
    HandleWith(*socket, kept->bytes, kept->from, kept->acknowledged);
}

int sendtouser(int command, int mode) {
  std::shared_ptr<platform::UdpTransport> socket;
  int result = 0;
  {
    std::lock_guard lock(Locks().exchange);
    LinkState& link = TheLinkState();
    if (mode == kSendToConsoleUser) link.UdpReceiveEnabled = 0;
    link.SendBusy = 1;
    socket = link.LinkSocket;
    if (socket && link.Bound == 1)
      result = Guarded("#116\tCode:%s", 0, [&] { return Exchange(command, mode, *socket); });
    link.SendBusy = 0;
    link.UdpReceiveEnabled = 1;
  }
  // What other programs sent meanwhile is the endpoint's to act on: an
  // exchange on another thread wakes it with an empty datagram to its own
  // port, which it takes for no event.
  if (socket && AnyKept() && Locks().endpoint.load() != std::this_thread::get_id()) WakeEndpoint(*socket);
  return result;
}

int sendtouserWithBrightness(int command, int mode, std::int32_t brightness) {
  tWorkingBrightness = brightness;
  const int result = sendtouser(command, mode);
  tWorkingBrightness.reset();
  return result;
}

void ApplyProxyReport(std::u16string_view text) {
  const std::size_t flagAt = text.find(u"Flag:");
  if (flagAt == std::u16string_view::npos) return;
  const std::u16string_view head = text.substr(0, flagAt);
  const std::size_t colon = head.find(u':');
  if (colon == std::u16string_view::npos) return;
  const std::int32_t flag = platform::ParseInt32(text.substr(flagAt + 5));
  std::unique_ptr<ProxySettings> fresh;
  if (flag == 1) {
    fresh = std::make_unique<ProxySettings>();
    fresh->ProxyServer = head.substr(0, colon);
    fresh->ProxyPort = head.substr(colon + 1);
    fresh->UseProxy = u"YES";
  } else {
    const bool off = LiveProxySettings().Read(
        [](const ProxySettings& p) { return platform::EqualsNoCase(p.UseProxy.view(), u"NO"); });
    if (!off) return;
    fresh = std::make_unique<ProxySettings>();
    fresh->UseProxy = u"NO";
  }
  std::u16string unused;
  CreateProxyXml(unused, *fresh, 0, ConsoleRequest{});
  LiveProxySettings().Replace(std::move(fresh));
}

// ---------------------------------------------------------------------------
// The endpoint thread

namespace {

// Logs a failure of the socket's set-up once per error code, then waits
// the retry pause; true when the agent stops meanwhile.
bool RetryAfter(const char* line, long code, long& lastCode) {
  if (code != lastCode) LogError(line, static_cast<int>(code));
  lastCode = code;
  return Events().StopEvent.Wait(kLinkSocketRetryPause);
}

void CloseSocket(platform::UdpTransport& socket) {
  std::lock_guard lock(Locks().exchange);
  TheLinkState().Bound = 0;
  if (const long code = socket.Shutdown(); code != platform::kErrorSuccess)
    LogError("ErrorN0:34\tCode:%d", static_cast<int>(code));
  if (const long code = socket.Close(); code != platform::kErrorSuccess)
    LogError("ErrorNo:75\tCode:%d", static_cast<int>(code));
}

void RunEndpoint() {
  PowerControlState& power = ThePowerControlState();
  LinkState& link = TheLinkState();
  power.Users.ClearEntries();
  power.IdleState = 1;
  power.ShutdownState = 2;
  LogInfo("InfoS:IdleTrack");
  SetLastIdleDecision({});
  platform::ManualResetEvent& stop = Events().StopEvent;

  std::shared_ptr<platform::UdpTransport> socket;
  {
    const auto& make = TheLinkHooks().CreateTransport;
    socket = make ? make() : HostTransport();
    std::lock_guard lock(Locks().exchange);
    link.LinkSocket = socket;
  }
  long lastCode = 0;
  for (;;) {
    const long code = socket->Create();
    if (code == platform::kErrorSuccess) break;
    if (RetryAfter("ErrorNo:70\tCode:%d", code, lastCode)) {
      LogInfo("InfoSs:IdleTrack");
      return;
    }
  }
  const platform::WideField<10> portText = LiveHostsettings().Read([](const Hostsettings& h) { return h.UDPPort; });
  if (portText.size() < 2) {
    CloseSocket(*socket);
    LogError("Info:%s", "INVALID PORT");
    LogInfo("InfoSs:IdleTrack");
    return;
  }
  const platform::Endpoint local{platform::kLoopbackAddress,
                                 static_cast<std::uint16_t>(platform::ParseInt32(portText.view()))};
  lastCode = 0;
  for (;;) {
    const long code = socket->Bind(local);
    if (code == platform::kErrorSuccess) break;
    if (RetryAfter("ErrorNo:71\tCode:%d", code, lastCode)) {
      CloseSocket(*socket);
      LogInfo("InfoSs:IdleTrack");
      return;
    }
  }
  const bool installed = platform::InstallConsoleControlHandler([](platform::ConsoleControlEvent event) {
    const auto& handler = ThePowerHooks().ControlExternalevents;
    return handler ? handler(event) : false;
  });
  if (!installed) LogError("Error:666");
  // The machine's console events (a log-off, a shutdown) reach the handler
  // chain from the session's event file, as they reach the companion. The
  // agent ends by its own stop, never by the default end of an unhandled
  // event, so the watch is told the chain took it. The watch lives until the
  // process ends (a later endpoint's start replaces it): stopping it would
  // join its thread, and the agent's stop gives its workers only moments.
  if (installed) {
    platform::SetConsoleCtrlHandler([](int event) {
      platform::RaiseConsoleControlEvent(static_cast<platform::ConsoleControlEvent>(event));
      return true;
    });
  }
  link.Bound = 1;

  std::array<char, kEndpointDatagramBytes> buffer{};
  Locks().endpoint = std::this_thread::get_id();
  platform::Clock& clock = AgentClock();
  for (;;) {
    // One second before each pass, and one after each datagram before its
    // event is acted on: the endpoint takes at most one datagram every two
    // seconds, which the session programs' ten-second acknowledgement wait
    // allows for.
    clock.Sleep(kEndpointPassPause);
    if (stop.IsSet()) break;
    HandleKeptDatagrams();
    // An exchange that keeps a datagram wakes the endpoint, so an idle
    // endpoint sleeps until a datagram or its stop: no periodic wake-up.
    const std::chrono::milliseconds wait = AnyKept() ? std::chrono::milliseconds(kEndpointWait) : platform::kInfinite;
    const platform::WaitResult ready = socket->Wait(wait, &stop);
    if (ready == platform::WaitResult::kWoken) break;
    if (ready == platform::WaitResult::kFailed) {
      if (stop.Wait(kLinkSocketRetryPause)) break;
      continue;
    }
    if (ready != platform::WaitResult::kReady) continue;
    std::size_t received = 0;
    platform::Endpoint from;
    long code;
    {
      // An exchange that runs now owns what arrives; the endpoint takes what is left after it.
      std::lock_guard lock(Locks().exchange);
      code = socket->Receive(buffer, received, from);
    }
    // An empty datagram is an exchange's wake-up (or nothing): the next pass
    // acts on what the exchange kept.
    if ((code != platform::kErrorSuccess && code != platform::kSocketMessageTooLong) || received == 0) continue;
    // Terminated at the received length: nothing of an earlier datagram is read.
    const std::optional<PendingEvent> pending = AnswerWith(*socket, std::string_view(buffer.data(), received), from);
    clock.Sleep(kEndpointActPause);
    if (pending) ActOnEvent(pending->event, pending->from);
  }
  Locks().endpoint = std::thread::id{};
  CloseSocket(*socket);
  LogInfo("InfoSs:IdleTrack");
}

}  // namespace

void IdletimeTracking() { Guarded("#8\tCode:%s", [] { RunEndpoint(); }); }

}  // namespace zlv
