// The actions on the link's events (the On* routines, run by the actors)
// and the proxy report.

#include <cstdio>
#include <memory>

#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/agent_log.h"
#include "agent/base/audit_file.h"
#include "agent/base/console_user.h"
#include "agent/base/day_files.h"
#include "agent/base/logout_thread.h"
#include "agent/base/time_checker.h"
#include "agent/power/idle_policy.h"
#include "agent/power/machine_power_settings.h"
#include "agent/power/power_actions.h"
#include "agent/power/power_hooks.h"
#include "agent/power/power_settings.h"
#include "agent/power/link/session_link.h"
#include "agent/settings/proxy_record.h"
#include "agent/settings/settings_records.h"
#include "common/install_path.h"
#include "common/log.h"
#include "platform/registry.h"

namespace zlv {

// The link's records and plain helpers (link_records.h).
using namespace link_records;

namespace {

// An idle report of this many minutes begins a new idle period: the user was
// active until a minute ago.
constexpr std::int32_t kNewIdlePeriodMinutes = 1;
// After a login's brightness command the session program is given this long
// to apply it before the idle actions are re-armed.
constexpr std::chrono::milliseconds kLoginBrightnessWait{1'000};

void ApplyActiveScheme() { ActSchemeOnMachine(kSchemeApply); }

void OnIdleTime(const PendingLinkEvent& pending, const ReplyTo& replyTo, std::atomic<bool>& resumeCheckPending) {
  const ParsedEvent& e = pending.event;
  PowerControlState& s = ThePowerControlState();
  LogoutFlags& logout = Logout();
  if (e.number == kNewIdlePeriodMinutes) {
    s.SystemAwake = 1;
    logout.LogoutThreadRunning = 0;
    logout.UserActive = 1;
    s.RemoteDesktopSession = 0;
    ResetIdleActions();
    screensaver(*Settings().ActiveScheme.Copy());
    ApplyActiveScheme();
  }
  bool skip = false;
  if (s.JustResumed == 1) {
    if (!resumeCheckPending) {
      resumeCheckPending = true;
      std::int64_t difference = 0;
      ZLVTimeCheckerFunction(kTimeCheckSinceLastTransition, difference);
      const std::int64_t seconds = difference / platform::kFileTimePerSecond;
      if (seconds <= kResumeReportWindow.count()) {
        s.JustResumed = 0;
        resumeCheckPending = false;
      } else {
        skip = true;
      }
    } else {
      s.JustResumed = 0;
      resumeCheckPending = false;
    }
  }
  std::int32_t active = kIdleStateUserActive;
  if (s.IdleState.compare_exchange_strong(active, kIdleStatePhaseRunning)) settime(kSettimeIdleStart);
  if (!skip && logout.UserActive == 1 && e.number != kNewIdlePeriodMinutes) {
    s.IdleMinutes = e.number;
    const platform::LocalTime before = LastIdleDecision();
    DecideIdle(e.number, replyTo);
    // A report acted on late (kept until its program's next datagram
    // confirmed it) decided as of when it came: the next report, a minute
    // after it, finds the decision due.
    if (pending.came && LastIdleDecision() != before) SetLastIdleDecision(*pending.came);
  }
}

void OnInputAfterIdle(const ReplyTo& replyTo) {
  LinkState& link = TheLinkState();
  if (ThePowerControlState().IdleActionArmed[kIdleDim] == 0 || link.BrightnessRestorePending == 1)
    SettingWorkingbrightness(replyTo);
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

}  // namespace

// Registers the program of `pending` as `name`, with its login line when it
// is new to the table or `auditWhenFound` (a login) and the line was not
// written as the program was entered. An event older than the entry's
// registration (its program may have ended since) changes nothing and
// writes no line, but for a login that entered its program as it came:
// every login that registers writes its line.
void SessionLink::Register(std::u16string_view name, const PendingLinkEvent& pending, bool auditWhenFound) {
  const LinkRegistration reg = programs_.Enter(name, LinkProgram{pending.from, pending.owner, pending.order});
  const bool registers = reg.index >= 0 && !reg.stale;
  const bool registeredAsItCame = auditWhenFound && pending.login == LoginAsRead::kEntered;
  if (!registers && !registeredAsItCame) return;
  // A login the reader took in wrote its line then if it entered its program,
  // and writes none now if it did not.
  const bool lineWritten = pending.login == LoginAsRead::kEntered || pending.login == LoginAsRead::kNotEntered;
  if ((reg.added || auditWhenFound) && !lineWritten) WriteLoginLine(name, pending.owner);
  // A login the reader entered printed its line as it entered it.
  if (Debug() && auditWhenFound && pending.login != LoginAsRead::kEntered)
    std::printf("login Username:%s\tindex:%d\n", platform::Utf16ToUtf8(name).c_str(), reg.index);
}

// A login of a user who is neither at the console nor root registers its
// program (with its login line) and changes nothing of the console session.
// A login not yet confirmed (its program's first datagram) is the console
// user's or root's: the program is sent its working brightness, the login's
// first command, which goes only to the socket the kernel names at its port
// now, also in the after-logout phase; the program's answer is its next
// datagram, which confirms the login. Only a confirmed login acts: one that
// its brightness's answer confirmed goes on at once, without a second
// brightness; one still unconfirmed is acted on, its brightness sent then,
// once a later datagram of its program confirms it.
void SessionLink::OnLogin(const PendingLinkEvent& pending, const ReplyTo& replyTo) {
  const ParsedEvent& e = pending.event;
  bool brightnessSent = false;
  if (pending.login == LoginAsRead::kUnconfirmed) {
    const std::optional<UnconfirmedLogin> login = unconfirmedLogins_.ForActor(pending);
    if (!login) return;  // gone: its program ended, or logged in again
    if (!login->confirmed) {
      const bool answered = SendLoginBrightness(replyTo);
      if (!unconfirmedLogins_.ActorSentBrightness(pending)) return;
      // Confirmed meanwhile: the brightness counts when the program took it.
      brightnessSent = answered;
    }
  }
  if (!IsRootOrConsoleUser(pending.owner)) {
    Register(LoginName(e), pending, true);
    return;
  }
  PowerControlState& s = ThePowerControlState();
  Logout().UserActive = 1;
  Logout().LogoutThreadRunning = 0;
  s.RemoteDesktopSession = 0;
  const std::u16string name = LoginName(e);
  // A login confirmed after it came was registered, with its line, as it was confirmed.
  if (name.size() >= 2 && pending.login != LoginAsRead::kUnconfirmed) Register(name, pending, true);
  if (!brightnessSent) SettingWorkingbrightness(replyTo);
  AgentClock().Sleep(kLoginBrightnessWait);
  ResetIdleActions();
  ApplyActiveScheme();
  EndIdlePhase();
  const bool proxy = LiveProxySettings().Read(
      [](const ProxySettings& p) { return platform::EqualsNoCase(p.UseProxy.view(), u"YES"); });
  if (proxy) Send(ProxyQueryCommand, kSendToConsoleUser, {});
}

// Another user's heartbeat, as its login, only keeps its program registered.
void SessionLink::OnHeartbeat(const PendingLinkEvent& pending, const ReplyTo& replyTo) {
  const ParsedEvent& e = pending.event;
  if (!IsRootOrConsoleUser(pending.owner)) {
    Register(platform::Utf8ToUtf16(e.text), pending, false);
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
  Register(name, pending, false);
  LinkState& link = TheLinkState();
  if (link.BrightnessRestorePending == 1) {
    SettingWorkingbrightness(replyTo);
    ResetIdleActions();
    EndIdlePhase();
    link.BrightnessRestorePending = 0;
  }
}

// The event's effect once it was answered (the caller checked freshness).
// Its mode-1 commands answer the program that sent it; every command it
// sends goes through this link (SendingThrough).
void SessionLink::Act(const PendingLinkEvent& pending) {
  const SendingThrough through(*this);
  const ParsedEvent& e = pending.event;
  const ReplyTo replyTo{pending.from, pending.owner};
  if (pending.login == LoginAsRead::kLineOnly) {
    WriteLoginLine(platform::Utf8ToUtf16(e.text), pending.owner);
    return;
  }
  switch (e.kind) {
    case LinkEvent::IdleTime:
      // Fewer than one minute is no idle report (a negative number would
      // reach every threshold).
      if (e.number >= 1) OnIdleTime(pending, replyTo, resumeCheckPending_);
      return;
    case LinkEvent::LoginUser: OnLogin(pending, replyTo); return;
    case LinkEvent::Interrupt: OnHeartbeat(pending, replyTo); return;
    case LinkEvent::Reset: OnInputAfterIdle(replyTo); return;
    case LinkEvent::RemoteDesktop: OnRemoteDesktop(e); return;
    case LinkEvent::RemoteDesktopDisconnect: OnRemoteDesktopEnd(); return;
    default: return;
  }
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

}  // namespace zlv
