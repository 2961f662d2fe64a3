#include "agent/power/user_link.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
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
#include "agent/power/link_budget.h"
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
#include "platform/sync.h"
#include "platform/user_session.h"

namespace zlv {
namespace {

// ---------------------------------------------------------------------------
// Lines logged once

// What a once-only line is about; each has its own format.
enum class OnceLine { kMalformed, kRefused, kQueueFull, kNotConsoleUser, kSnoozeNotAsked };

// The lines logged so far, by sort, sender (a port, or a user id) and kind.
struct OnceLines {
  std::mutex mutex;
  std::set<std::tuple<OnceLine, std::uint32_t, std::int32_t>> logged;
};

OnceLines& TheOnceLines() {
  static OnceLines lines;
  return lines;
}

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
// Events waiting for the actors

struct WaitingEvents {
  std::mutex mutex;
  std::array<std::condition_variable, 2> added;  // by queue
  std::array<std::deque<PendingLinkEvent>, 2> queues;
  bool stopping = false;  // the endpoint ends: the actors leave
};

WaitingEvents& Waiting() {
  static WaitingEvents waiting;
  return waiting;
}

std::size_t IndexOf(LinkQueue queue) { return queue == LinkQueue::kConsoleUser ? 0 : 1; }

// ---------------------------------------------------------------------------
// Exchanges

// A datagram of the program an exchange waits for, handed to the exchange.
struct Received {
  ParsedEvent event;
  std::string bytes;
  platform::Endpoint from;
  std::uint32_t owner = 0;
  bool fresh = false;
};

// What the datagrams of one exchange's program go into.
struct Mailbox {
  std::deque<Received> items;
  platform::ManualResetEvent* arrived = nullptr;  // set while items wait
};

// One sendtouser call waiting for its turn, or running.
struct Ticket {
  std::uint16_t port = 0;
  std::string key;  // the command and its values; empty: never shared
  bool started = false;
  bool done = false;
  int result = 0;
};

struct LinkExchanges {
  std::mutex mutex;
  std::condition_variable changed;              // an exchange ended, or the link closes
  std::list<std::shared_ptr<Ticket>> tickets;   // waiting and running, in call order
  std::map<std::uint16_t, Mailbox*> running;    // by the port of the program
  std::set<std::uint16_t> silent;               // programs that left an exchange unanswered
  int consoleUserExchanges = 0;                 // mode 2 among the running
  bool closing = false;                         // the socket is about to close: nothing starts
};

LinkExchanges& Exchanges() {
  static LinkExchanges exchanges;
  return exchanges;
}

// Waits, with the exchanges' mutex held by `lock`, until `ready()` holds. On
// a clock moved by hand the wait is the clock's (a test sees who waits);
// otherwise it sleeps on the exchanges' condition.
void WaitExchanges(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
  LinkExchanges& x = Exchanges();
  platform::Clock& clock = AgentClock();
  if (clock.RealDuration(std::chrono::milliseconds(0))) {
    x.changed.wait(lock, ready);
    return;
  }
  lock.unlock();
  clock.WaitFor(platform::kInfinite, [&] {
    std::lock_guard inner(x.mutex);
    return ready();
  });
  lock.lock();
}

// Wakes the waiters of WaitExchanges; called without the mutex held.
void ExchangesChanged() {
  Exchanges().changed.notify_all();
  platform::Clock& clock = AgentClock();
  if (!clock.RealDuration(std::chrono::milliseconds(0))) clock.Wake();
}

// The sender of the event this thread acts on: where its mode-1 commands go.
thread_local std::optional<platform::Endpoint> tActingFor;

bool Debug() { return TheFrameState().DebugFlag == 1; }

std::shared_ptr<platform::UdpTransport> CurrentSocket() {
  LinkExchanges& x = Exchanges();
  std::lock_guard lock(x.mutex);
  return TheLinkState().LinkSocket;
}

void SendAck(platform::UdpTransport& socket, const platform::Endpoint& to) {
  socket.Send(to, std::span<const char>(kAckDatagram.data(), kAckDatagram.size()));
}

void SendText(platform::UdpTransport& socket, const platform::Endpoint& to, const std::string& text) {
  socket.Send(to, std::span<const char>(text.c_str(), text.size() + 1));  // with its NUL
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

void Register(std::u16string_view name, std::uint16_t port, bool auditWhenFound) {
  const LinkRegistration reg = Enter(name, port);
  if (reg.index < 0) return;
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
  std::int32_t active = kIdleStateUserActive;
  if (s.IdleState.compare_exchange_strong(active, kIdleStatePhaseRunning)) settime(kSettimeIdleStart);
  if (!skip && logout.UserActive == 1 && e.number != 1) {
    s.IdleMinutes = e.number;
    if (const auto& run = TheLinkHooks().processmain) run(e.number);
  }
}

// A login of a user who is neither at the console nor root registers its
// program (with its login line) and changes nothing of the console session.
void OnLogin(const ParsedEvent& e, const platform::Endpoint& from, std::uint32_t owner) {
  if (!IsConsoleUser(owner)) {
    Register(LoginName(e), from.port, true);
    return;
  }
  PowerControlState& s = ThePowerControlState();
  Logout().UserActive = 1;
  Logout().LogoutThreadRunning = 0;
  s.RemoteDesktopSession = 0;
  const std::u16string name = LoginName(e);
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

// Another user's heartbeat, as its login, only keeps its program registered.
void OnHeartbeat(const ParsedEvent& e, const platform::Endpoint& from, std::uint32_t owner) {
  if (!IsConsoleUser(owner)) {
    Register(platform::Utf8ToUtf16(e.text), from.port, false);
    return;
  }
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

// Another user's report was acknowledged and starts nothing; one log line
// per user and kind, however often it comes.
void NoteOtherUsersReport(std::int32_t kind, std::uint32_t owner) {
  if (FirstTime(OnceLine::kNotConsoleUser, owner, kind))
    LogInfo("InfoS:UdpReportNotConsoleUser\tKind:%d\tUid:%u", kind, owner);
}

// The event's effect once it was answered (the caller checked freshness).
void ActOnEvent(const PendingLinkEvent& pending) {
  const ParsedEvent& e = pending.event;
  const platform::Endpoint& from = pending.from;
  switch (e.kind) {
    case LinkEvent::IdleTime:
      // Fewer than one minute is no idle report (a negative number would
      // reach every threshold).
      if (e.number >= 1) OnIdleTime(e);
      return;
    case LinkEvent::LoginUser: OnLogin(e, from, pending.owner); return;
    case LinkEvent::Interrupt: OnHeartbeat(e, from, pending.owner); return;
    case LinkEvent::Reset: OnInputAfterIdle(); return;
    case LinkEvent::RemoteDesktop: OnRemoteDesktop(e); return;
    case LinkEvent::RemoteDesktopDisconnect: OnRemoteDesktopEnd(); return;
    default: return;
  }
}

// The sender's owner when it may send `e`; none when it may not (a sender
// whose owner is unknown never may), logged once per port and kind.
std::optional<std::uint32_t> SpeakerOf(const ParsedEvent& e, const platform::Endpoint& from,
                                       std::optional<std::uint32_t> owner) {
  if (PeerMaySpeak(e, owner, ThePowerControlState().Users.AtPort(from.port))) return owner;
  if (FirstTime(OnceLine::kRefused, from.port, e.kind))
    LogInfo("InfoS:UdpPeerRefused\tKind:%d\tPort:%d", e.kind, from.port);
  return std::nullopt;
}

void NoteMalformed(const platform::Endpoint& from, std::int32_t kind) {
  if (FirstTime(OnceLine::kMalformed, from.port, kind))
    LogInfo("InfoS:UdpDatagramDropped\tKind:%d\tPort:%d", kind, from.port);
}

// A snooze answer (yes or no) for a job: it counts only from the program
// that job's notice went to, and only once, while that notice is awaited.
// Any other is answered and logged once per sender and kind.
void TakeSnoozeAnswer(const ParsedEvent& e, const platform::Endpoint& from) {
  if (e.number < 0 || static_cast<std::size_t>(e.number) >= kSnoozeJobs) return;
  LinkState& link = TheLinkState();
  const auto job = static_cast<std::size_t>(e.number);
  std::uint16_t asked = from.port;
  if (from.port == 0 || !link.SnoozeNoticePort[job].compare_exchange_strong(asked, 0)) {
    if (FirstTime(OnceLine::kSnoozeNotAsked, from.port, e.kind))
      LogInfo("InfoS:UdpSnoozeNotAsked\tKind:%d\tJob:%d\tPort:%d", e.kind, e.number, from.port);
    return;
  }
  if (e.kind == LinkEvent::SnoozeYes) {
    link.SnoozeChosen[job] = 1;
  } else {
    link.SnoozeChosen[job] = 0;
    link.SnoozeDeclined[job] = 1;
  }
}

// Each owner's datagrams handled in the present second.
LinkBudget& Budget() {
  static LinkBudget budget;
  return budget;
}

// The owner of the socket that sent from `from` when its budget for this
// second allows one more datagram; otherwise the datagram is dropped unread
// (a line once per port and kind) and none. Who sent it, and that budget,
// come before anything else: beyond its budget a sender's datagrams cost a
// receive and a remembered owner each, however well formed, so one user's
// flood leaves the link to everyone else's programs.
std::optional<std::optional<std::uint32_t>> Admit(platform::UdpTransport& socket, std::string_view datagram,
                                                  const platform::Endpoint& from) {
  const std::optional<std::uint32_t> owner = socket.PeerOwner(from);
  if (Budget().Spend(owner, AgentClock())) return owner;
  NoteMalformed(from, LeadingKind(datagram));
  return std::nullopt;
}

// Leaves `pending` for its actor: a waiting event of the same sender and
// kind is replaced by it (the newest heartbeat and the newest idle report of
// a program each act). False (and logged once) when the queue is full.
bool Enqueue(PendingLinkEvent pending) {
  const LinkQueue queue = IsConsoleUser(pending.owner) ? LinkQueue::kConsoleUser : LinkQueue::kOtherUsers;
  WaitingEvents& waiting = Waiting();
  {
    std::lock_guard lock(waiting.mutex);
    std::deque<PendingLinkEvent>& events = waiting.queues[IndexOf(queue)];
    std::erase_if(events, [&](const PendingLinkEvent& e) {
      return e.from == pending.from && e.event.kind == pending.event.kind;
    });
    if (events.size() < kMaxWaitingLinkEvents) {
      events.push_back(std::move(pending));
      waiting.added[IndexOf(queue)].notify_one();
      return true;
    }
  }
  if (FirstTime(OnceLine::kQueueFull, pending.from.port, pending.event.kind))
    LogInfo("InfoS:UdpReportDropped\tKind:%d\tPort:%d", pending.event.kind, pending.from.port);
  return false;
}

// Hands a datagram of a program that an exchange waits for to that
// exchange; false when none waits for it. Hearing from a program ends its silence.
bool HandToExchange(Received& received) {
  LinkExchanges& x = Exchanges();
  std::lock_guard lock(x.mutex);
  x.silent.erase(received.from.port);
  const auto it = x.running.find(received.from.port);
  if (it == x.running.end()) return false;
  it->second->items.push_back(std::move(received));
  it->second->arrived->Set();
  return true;
}

// Answers a datagram that no exchange takes by its kind and leaves its
// event, when fresh (a login: always) and to be acted on, for its actor.
void AnswerAndLeave(platform::UdpTransport& socket, const Received& received) {
  LinkState& link = TheLinkState();
  const ParsedEvent& e = received.event;
  const platform::Endpoint& from = received.from;
  const std::uint32_t owner = received.owner;
  const bool fresh = received.fresh;
  // The last peer is only ever a program of the console session's user or root's.
  if (IsConsoleUser(owner)) link.LastPeer.Set(from);
  switch (e.kind) {
    case LinkEvent::Ack:
      return;
    case LinkEvent::UserNameQuery: {
      platform::WideField<256> name;
      GettingWMIObjectDetails(u"Select * from Win32_ComputerSystem", u"UserName", name);
      SendText(socket, from, platform::Utf16ToUtf8(name.view()));
      return;
    }
    case LinkEvent::SnoozeYes:
    case LinkEvent::SnoozeNo:
      TakeSnoozeAnswer(e, from);
      SendAck(socket, from);
      return;
    default:
      // A login enters its program's port before it is answered: the
      // program's next report may name no user (idle minutes, input), which
      // speaks only from a registered port, and it follows the answer at once.
      // The login line is written when the login is acted on.
      if (e.kind == LinkEvent::LoginUser) Enter(LoginName(e), from.port);
      SendAck(socket, from);
      break;
  }
  if (Debug())
    std::printf("ZLVCmd:%d\tIdletime:%d\tPortno:%d\tUsernmae:%s\n", e.kind, e.number, from.port, e.text.c_str());
  if (!fresh && e.kind != LinkEvent::LoginUser) return;
  switch (e.kind) {
    case LinkEvent::IdleTime:
    case LinkEvent::Reset:
      // Reports of the person at the machine: only the console session's
      // user (or root, who speaks for anyone) drives the idle actions with them.
      if (!IsConsoleUser(owner)) {
        NoteOtherUsersReport(e.kind, owner);
        return;
      }
      // Fewer than one idle minute is no idle report: it never replaces one.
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
  Enqueue(PendingLinkEvent{e, from, owner});
}

// The endpoint's handling of one received datagram (HandleLinkDatagram).
void Dispatch(platform::UdpTransport& socket, std::string_view datagram, const platform::Endpoint& from) {
  const std::optional<std::optional<std::uint32_t>> owner = Admit(socket, datagram, from);
  if (!owner) return;
  ParsedEvent e;
  const bool fresh = UdpRecicvedataParsing(e, datagram, AgentClock().Now()) == 1;
  if (!e.stampValid) {
    NoteMalformed(from, e.kind);
    return;
  }
  const std::optional<std::uint32_t> speaker = SpeakerOf(e, from, *owner);
  if (!speaker) return;
  Received received{e, std::string(datagram), from, *speaker, fresh};
  if (!HandToExchange(received)) AnswerAndLeave(socket, received);
}

// Takes one waiting datagram off the socket and handles it; an empty or
// oversized one (no event of the link) is dropped. False when none was waiting.
bool ReceiveOne(platform::UdpTransport& socket) {
  std::array<char, kEndpointDatagramBytes> buffer{};
  std::size_t received = 0;
  platform::Endpoint from;
  const long code = socket.Receive(buffer, received, from);
  if (code == platform::kSocketMessageTooLong) {
    // No event of the link: dropped unread, within its sender's budget like any other.
    const std::string_view kept(buffer.data(), received);
    if (Admit(socket, kept, from)) NoteMalformed(from, LeadingKind(kept));
    return true;
  }
  if (code != platform::kErrorSuccess) return false;
  // Terminated at the received length: nothing of an earlier datagram is read.
  if (received > 0) Dispatch(socket, std::string_view(buffer.data(), received), from);
  return true;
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

// The outcome of one exchange: its result, and whether its program sent
// nothing at all to any of its sends.
struct ExchangeOutcome {
  int result = 0;
  bool unanswered = false;
};

// An exchange that reads the socket itself looks at its answer and its
// deadline again after at most this many datagrams.
constexpr int kDatagramsPerLook = 64;

// The next datagram of the exchange's program; none while none waits.
std::optional<Received> TakeFromMailbox(Mailbox& mailbox) {
  LinkExchanges& x = Exchanges();
  std::lock_guard lock(x.mutex);
  if (mailbox.items.empty()) return std::nullopt;
  Received r = std::move(mailbox.items.front());
  mailbox.items.pop_front();
  if (mailbox.items.empty()) mailbox.arrived->Reset();
  return r;
}

// The command's datagram, stamped now. A notice that asks a scheduler job's
// snooze question (its answer code, read as the session program reads it)
// makes `target` the one program whose answer to that job counts.
std::string CommandDatagram(int command, const CommandValues& values, const platform::Endpoint& target) {
  std::string datagram = FormatCommandDatagram(command, AgentClock().Now(), values);
  if (command == NoticeCommand) {
    const std::optional<std::int32_t> job = NoticeAnswerCode(datagram);
    if (job && *job >= 0 && static_cast<std::size_t>(*job) < kSnoozeJobs)
      TheLinkState().SnoozeNoticePort[static_cast<std::size_t>(*job)] = target.port;
  }
  return datagram;
}

void SendCommandDatagram(platform::UdpTransport& socket, const platform::Endpoint& target,
                         const std::string& datagram, const std::u16string& addressed) {
  socket.Send(target, std::span<const char>(datagram.c_str(), datagram.size() + 1));
  if (Debug())
    std::printf("Send buffer:%s\tUsername:%s\tPort:%d\n", datagram.c_str(), platform::Utf16ToUtf8(addressed).c_str(),
                target.port);
}

ExchangeOutcome Exchange(int command, int mode, const platform::Endpoint& target, const std::u16string& addressed,
                         const CommandValues& values, platform::UdpTransport& socket, Mailbox& mailbox) {
  LinkState& link = TheLinkState();
  platform::Clock& clock = AgentClock();
  const std::string datagram = CommandDatagram(command, values, target);
  Answer answer;
  ExchangeOutcome outcome;
  bool heard = false;
  bool failed = false;
  int sends = 0;
  bool done = false;
  while (!done && sends < kMaxCommandSends) {
    SendCommandDatagram(socket, target, datagram, addressed);
    ++sends;
    const std::uint64_t deadline = clock.TickCount64() + static_cast<std::uint64_t>(
                                                             std::chrono::milliseconds(kAnswerWait).count());
    bool resend = false;
    while (!done && !resend) {
      std::optional<Received> got = TakeFromMailbox(mailbox);
      if (!got) {
        const std::uint64_t now = clock.TickCount64();
        const auto left = std::chrono::milliseconds(now < deadline ? deadline - now : 0);
        if (left.count() == 0) {
          // Nothing arrived: mode 2 sends once; mode 1 up to three times.
          if (mode == kSendToConsoleUser || sends >= kMaxCommandSends) done = true;
          else resend = true;
          break;
        }
        // Whoever waits reads: the endpoint hands this exchange its
        // program's datagrams, and while nobody else reads the socket this
        // exchange takes them off it (handling the others as the endpoint does).
        const platform::WaitResult ready = socket.Wait(left, mailbox.arrived);
        // What is waiting is taken together (the program's answer and what
        // it sent after it), yet never so much that a flood keeps the
        // exchange from its own answer and deadline.
        for (int taken = 0; ready == platform::WaitResult::kReady && taken < kDatagramsPerLook && ReceiveOne(socket);
             ++taken) {
        }
        if (ready == platform::WaitResult::kFailed) {
          done = failed = true;  // the socket is gone
          break;
        }
        continue;
      }
      heard = true;
      const ParsedEvent& e = got->event;
      const platform::Endpoint from = got->from;
      if (Debug())
        std::printf("RecivedBuff: %s \n Acknowldge:%d\tPortno:%d\tReason:%s\n", got->bytes.c_str(), e.number,
                    from.port, e.text.c_str());
      if (IsConsoleUser(got->owner)) link.LastPeer.Set(from);
      if (e.kind == LinkEvent::SnoozeYes || e.kind == LinkEvent::SnoozeNo) {
        // The answer to a notice, not to this command: taken as the endpoint takes it.
        AnswerAndLeave(socket, *got);
        continue;
      }
      if (e.kind == LinkEvent::Interrupt || e.kind == LinkEvent::Reset) {
        // The user is there: the command goes again, and a heartbeat alone
        // is no answer. A user other than the console's ends no idle phase.
        answer = Answer{};
        if (!IsConsoleUser(got->owner)) {
          NoteOtherUsersReport(e.kind, got->owner);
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
  outcome.result = answer.number == kAckNumber && today ? 1 : 0;
  outcome.unanswered = !heard && !failed;
  return outcome;
}

// The first ticket of `ticket`'s program in call order is `ticket`: its turn.
bool TurnOf(const LinkExchanges& x, const std::shared_ptr<Ticket>& ticket) {
  for (const auto& t : x.tickets)
    if (t->port == ticket->port) return t == ticket;
  return false;
}

// Where a command goes: an actor's mode-1 command answers the program whose
// event it acts on; every other command (mode 2, and mode 1 raised for the
// machine: the scheduler, requests, power actions, the main loop) goes to
// the console user's program. None when nobody is at the console (logged)
// or the console user's program is not registered.
std::optional<platform::Endpoint> TargetOf(int command, int mode, std::u16string& addressed) {
  LinkState& link = TheLinkState();
  if (mode != kSendToConsoleUser && tActingFor) return *tActingFor;
  const std::u16string console = FindConsoleUser();
  if (NormaliseLinkUserName(console).empty()) {
    LogInfo("InfoS:UdpNoConsoleUser\tCommand:%d", command);
    return std::nullopt;
  }
  if (mode == kSendToConsoleUser && console.size() >= 2) SetCurrentUserEverywhere(console);
  const std::optional<LinkUser> entry = ThePowerControlState().Users.FindForConsole(console);
  if (!entry) return std::nullopt;
  addressed = entry->name;
  platform::Endpoint target{platform::kLoopbackAddress, entry->port};
  if (mode == kSendToConsoleUser) link.LastPeer.Set(target);
  return target;
}

int SendCommand(int command, int mode) {
  LinkState& link = TheLinkState();
  const std::shared_ptr<platform::UdpTransport> socket = CurrentSocket();
  if (!socket || link.Bound != 1) return 0;
  if (Logout().LogoutThreadRunning != 0) return 0;  // nobody is logged on

  std::u16string addressed;
  const std::optional<platform::Endpoint> found = TargetOf(command, mode, addressed);
  if (!found || found->port == 0) return 0;
  const platform::Endpoint target = *found;
  const CommandValues values = ValuesFor(command);

  auto ticket = std::make_shared<Ticket>();
  ticket->port = target.port;
  // Commands without extras carry nothing of their moment but their values:
  // one that repeats the last one waiting for the same program is that one.
  if (ExtrasOf(command) == CommandExtras::kNone)
    ticket->key = platform::FormatC("%d:", mode) + FormatCommandDatagram(command, platform::LocalTime{}, values);

  LinkExchanges& x = Exchanges();
  platform::ManualResetEvent arrived(AgentClock());
  Mailbox mailbox;
  mailbox.arrived = &arrived;
  bool silent = false;
  bool runs = false;
  {
    std::unique_lock lock(x.mutex);
    if (!ticket->key.empty()) {
      // Joined only when nothing else waits behind the copy: a command
      // queued between them (off, on, off) must not be overtaken.
      std::shared_ptr<Ticket> last;
      for (auto it = x.tickets.rbegin(); it != x.tickets.rend() && !last; ++it)
        if ((*it)->port == ticket->port) last = *it;
      if (last && !last->started && last->key == ticket->key) {
        WaitExchanges(lock, [&] { return last->done; });
        return last->result;
      }
    }
    x.tickets.push_back(ticket);
    WaitExchanges(lock, [&] { return TurnOf(x, ticket); });
    ticket->started = true;
    silent = !x.closing && x.silent.contains(ticket->port);
    runs = !x.closing && !silent;
    if (runs) {
      x.running[ticket->port] = &mailbox;
      if (mode == kSendToConsoleUser) ++x.consoleUserExchanges;
      link.SendBusy = 1;
      link.UdpReceiveEnabled = x.consoleUserExchanges == 0 ? 1 : 0;
    }
  }
  ExchangeOutcome outcome;
  if (silent) {
    // The program left its last command unanswered (a notice it shows may
    // hold it): this one still goes, once, and nobody waits for its answer.
    LogInfo("InfoS:UdpPeerSilent\tCommand:%d\tPort:%d", command, ticket->port);
    Guarded("#116\tCode:%s",
            [&] { SendCommandDatagram(*socket, target, CommandDatagram(command, values, target), addressed); });
  } else if (runs) {
    outcome.result = Guarded("#116\tCode:%s", 0, [&] {
      const ExchangeOutcome o = Exchange(command, mode, target, addressed, values, *socket, mailbox);
      outcome.unanswered = o.unanswered;
      return o.result;
    });
  }
  std::deque<Received> leftover;
  {
    std::lock_guard lock(x.mutex);
    leftover.swap(mailbox.items);
    if (x.running.erase(ticket->port) != 0 && mode == kSendToConsoleUser) --x.consoleUserExchanges;
    // A program that sent nothing to all of this command's sends is sent the
    // next ones without waiting until it is heard from.
    if (outcome.unanswered) x.silent.insert(ticket->port);
    ticket->done = true;
    ticket->result = outcome.result;
    x.tickets.remove(ticket);
    link.SendBusy = x.running.empty() ? 0 : 1;
    link.UdpReceiveEnabled = x.consoleUserExchanges == 0 ? 1 : 0;
  }
  ExchangesChanged();
  // What the program sent after the answer that ended the exchange is the
  // endpoint's, as if no exchange had run.
  for (const Received& received : leftover) AnswerAndLeave(*socket, received);
  return outcome.result;
}

}  // namespace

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
  Dispatch(*socket, datagram, from);
}

std::optional<PendingLinkEvent> TakeLinkEvent(LinkQueue queue) {
  WaitingEvents& waiting = Waiting();
  std::lock_guard lock(waiting.mutex);
  std::deque<PendingLinkEvent>& events = waiting.queues[IndexOf(queue)];
  if (events.empty()) return std::nullopt;
  PendingLinkEvent pending = std::move(events.front());
  events.pop_front();
  return pending;
}

void ActOnLinkEvent(const PendingLinkEvent& pending) {
  struct ActingFor {
    explicit ActingFor(const platform::Endpoint& from) { tActingFor = from; }
    ~ActingFor() { tActingFor.reset(); }
  } acting(pending.from);
  ActOnEvent(pending);
}

int sendtouser(int command, int mode) {
  return Guarded("#116\tCode:%s", 0, [&] { return SendCommand(command, mode); });
}

int sendtouserWithBrightness(int command, int mode, std::int32_t brightness) {
  tWorkingBrightness = brightness;
  const int result = sendtouser(command, mode);
  tWorkingBrightness.reset();
  return result;
}

void EndSnoozeNotices() {
  for (auto& port : TheLinkState().SnoozeNoticePort) port = 0;
}

void EndSnoozeNotice(std::size_t job) {
  if (job < kSnoozeJobs) TheLinkState().SnoozeNoticePort[job] = 0;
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

// Closes the socket once no exchange runs on it any more; none starts afterwards.
void CloseSocket(platform::UdpTransport& socket) {
  LinkExchanges& x = Exchanges();
  std::unique_lock lock(x.mutex);
  x.closing = true;
  TheLinkState().Bound = 0;
  WaitExchanges(lock, [&] { return x.running.empty(); });
  lock.unlock();  // nothing starts on a closing link
  if (const long code = socket.Shutdown(); code != platform::kErrorSuccess)
    LogError("ErrorN0:34\tCode:%d", static_cast<int>(code));
  if (const long code = socket.Close(); code != platform::kErrorSuccess)
    LogError("ErrorNo:75\tCode:%d", static_cast<int>(code));
}

// Waits until `queue` holds an event or the endpoint ends; false then.
bool WaitForEvent(LinkQueue queue) {
  WaitingEvents& waiting = Waiting();
  std::unique_lock lock(waiting.mutex);
  waiting.added[IndexOf(queue)].wait(
      lock, [&] { return waiting.stopping || !waiting.queues[IndexOf(queue)].empty(); });
  return !waiting.stopping;
}

// An actor: acts on the events of its queue one at a time. One second
// before each pass, and one between taking an event and acting on it: an
// actor acts on at most one datagram every two seconds, which the session
// programs' ten-second acknowledgement wait allows for (they are answered
// at once by the endpoint).
void RunActor(LinkQueue queue) {
  platform::Clock& clock = AgentClock();
  for (;;) {
    clock.Sleep(kEndpointPassPause);
    if (!WaitForEvent(queue)) return;
    clock.Sleep(kEndpointActPause);
    // Taken after the pause: a newer report of the same sender that came meanwhile replaced it.
    if (const std::optional<PendingLinkEvent> pending = TakeLinkEvent(queue)) ActOnLinkEvent(*pending);
  }
}

// The endpoint's two actors, ended and joined however the endpoint ends.
class Actors {
 public:
  Actors() {
    {
      // A new endpoint acts on nothing that waited at the end of an earlier one.
      WaitingEvents& waiting = Waiting();
      std::lock_guard lock(waiting.mutex);
      waiting.stopping = false;
      for (auto& queue : waiting.queues) queue.clear();
    }
    for (const LinkQueue queue : {LinkQueue::kConsoleUser, LinkQueue::kOtherUsers})
      threads_[IndexOf(queue)] = std::thread([queue] { Guarded("#8\tCode:%s", [queue] { RunActor(queue); }); });
  }
  ~Actors() {
    WaitingEvents& waiting = Waiting();
    {
      std::lock_guard lock(waiting.mutex);
      waiting.stopping = true;
    }
    for (auto& cv : waiting.added) cv.notify_all();
    for (std::thread& actor : threads_)
      if (actor.joinable()) actor.join();
  }
  Actors(const Actors&) = delete;
  Actors& operator=(const Actors&) = delete;

 private:
  std::array<std::thread, 2> threads_;
};

void RunEndpoint() {
  PowerControlState& power = ThePowerControlState();
  LinkState& link = TheLinkState();
  power.Users.ClearEntries();
  power.IdleState = kIdleStateUserActive;
  power.ShutdownState = kShutdownArmed;
  LogInfo("InfoS:IdleTrack");
  SetLastIdleDecision({});
  platform::ManualResetEvent& stop = Events().StopEvent;

  std::shared_ptr<platform::UdpTransport> socket;
  {
    const auto& make = TheLinkHooks().CreateTransport;
    socket = make ? make() : HostTransport();
    LinkExchanges& x = Exchanges();
    std::lock_guard lock(x.mutex);
    link.LinkSocket = socket;
    x.closing = false;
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
  // A text shorter than 2 characters is no port without a word; any other
  // that is not a port (1-65535) has its error line first, and is never
  // wrapped into another port.
  const std::optional<std::uint16_t> port =
      portText.size() < 2 ? std::nullopt : ReadHostPort("UDPPort", portText.view());
  if (!port) {
    CloseSocket(*socket);
    LogError("Info:%s", "INVALID PORT");
    LogInfo("InfoSs:IdleTrack");
    return;
  }
  const platform::Endpoint local{platform::kLoopbackAddress, *port};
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

  {
    Actors actors;
    // The endpoint reads every datagram as it comes and answers it at once:
    // it sleeps until a datagram or its stop, and never waits for an action.
    for (;;) {
      const platform::WaitResult ready = socket->Wait(platform::kInfinite, &stop);
      if (ready == platform::WaitResult::kWoken) break;
      if (ready == platform::WaitResult::kFailed) {
        if (stop.Wait(kLinkSocketRetryPause)) break;
        continue;
      }
      // What is waiting is taken together (one wait for many datagrams, so a
      // flood is read off at the receives' own pace), yet the stop is looked
      // at again after at most kDatagramsPerLook.
      for (int taken = 0; ready == platform::WaitResult::kReady && taken < kDatagramsPerLook && ReceiveOne(*socket);
           ++taken) {
      }
    }
  }
  CloseSocket(*socket);
  LogInfo("InfoSs:IdleTrack");
}

}  // namespace

void IdletimeTracking() { Guarded("#8\tCode:%s", [] { RunEndpoint(); }); }

}  // namespace zlv
