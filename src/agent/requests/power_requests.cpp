#include "agent/requests/power_requests.h"

#include <cstdint>
#include <optional>

#include "agent/base/agent_events.h"
#include "agent/base/agent_identity.h"
#include "agent/base/agent_log.h"
#include "agent/base/audit_file.h"
#include "agent/base/core_state.h"
#include "agent/base/day_files.h"
#include "agent/base/logout_thread.h"
#include "agent/base/power_state.h"
#include "agent/base/request_parse.h"
#include "agent/base/status_replies.h"
#include "agent/base/time_checker.h"
#include "agent/machine/machine_identity.h"
#include "agent/machine/system_info.h"
#include "agent/power/after_logout.h"
#include "agent/power/power_actions.h"
#include "agent/power/power_gate.h"
#include "agent/power/power_hooks.h"
#include "agent/power/session_sender.h"
#include "agent/power/suspend_support.h"
#include "agent/power/link/user_link.h"
#include "agent/requests/request_reception.h"
#include "agent/requests/reply_send.h"
#include "common/install_path.h"
#include "common/log.h"
#include "platform/loopback_owners.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace zlv {
namespace {

// The pause text keeps the hours as the console gave them, at most this many.
constexpr std::size_t kPauseTextUnits = 4;

struct GuardedAction {
  int kind;     // confirmation kind
  int command;  // sendtouser command
};

constexpr GuardedAction kHibernate{kConfirmHibernate, HibernateCommand};
constexpr GuardedAction kStandby{kConfirmStandby, StandbyCommand};
constexpr GuardedAction kShutdown{kConfirmShutdown, ShutdownCommand};
constexpr GuardedAction kRestart{kConfirmRestart, RestartCommand};
constexpr GuardedAction kLogoff{kConfirmLogoff, LogoffCommand};

GuardedAction ActionOfKind(int kind) {
  switch (kind) {
    case kConfirmHibernate: return kHibernate;
    case kConfirmStandby: return kStandby;
    case kConfirmShutdown: return kShutdown;
    case kConfirmRestart: return kRestart;
    default: return kLogoff;
  }
}

void Answer(platform::Socket& socket, std::u16string_view reply) { ZLVsenddata(reply, socket); }

void AnswerCall(OperationCall& call, std::u16string_view reply) {
  Answer(call.connection.socket, reply);
  call.answered = true;
}

// The power state in effect ends, and a running idle phase with it.
void EndPowerLevelAndIdle() {
  settime(kSettimePowerLevelEnd);
  EndIdlePhase();
}

// After a requested hibernate or stand-by, whatever happened.
void AfterSuspendRequest(std::int32_t state) {
  TheCoreState().EventsFrozen = 0;
  if (ThePowerControlState().PowerState == state) settime(kSettimePowerLevelEnd);
}

// The preparation of an action; a failure reply when the action stops there.
std::optional<std::u16string> Prepare(const GuardedAction& action, const ConsoleRequest& request) {
  if (action.kind == kConfirmHibernate) {
    if (!MachineHasHibernationFile()) {
      PostEventCode(AgentEventCode::kHibernate, "Hibernation Not Support by System");
      return FailureReply(u"Hibernation Not Support", request);
    }
    int room = 0;
    Checksufficentspace(room);
    if (room == 0) {
      LogInfo("InsufficientSpace for hibenation");
      PostEventCode(AgentEventCode::kHibernate, "InsufficientSpace for Hibernation");
      return FailureReply(u"No Disk Space", request);
    }
  } else if (action.kind == kConfirmStandby) {
    if (!MachineCanStandBy()) {
      PostEventCode(AgentEventCode::kStandBy, "StandBy Not Support by System");
      return FailureReply(u"Standby Not Support", request);
    }
  } else {
    EndPowerLevelAndIdle();
  }
  return std::nullopt;
}

// Logoff after its success reply: idle tracking without a user, the idle
// actions re-armed, and the monitor off a little later when asked for.
void ContinueLogoff(std::u16string_view monitorOff) {
  InitiateLogoutThread(kLogoutCountFromZero);
  ResetIdleActions();
  if (!platform::EqualsNoCase(monitorOff, u"Yes")) return;
  if (Events().StopEvent.Wait(kLogoffMonitorOffDelay)) return;
  BroadcastMonitorOff();
  ThePowerControlState().IdleActionArmed[kIdleMonitorOff] = 0;
}

// Carries the action out after its success reply.
void CarryOut(const GuardedAction& action, std::u16string_view monitorOff) {
  switch (action.kind) {
    case kConfirmHibernate:
      BeforeHibernateAndStandByEventSetting(kRequestedHibernate, 1);
      return;
    case kConfirmStandby:
      BeforeHibernateAndStandByEventSetting(kRequestedStandby, 1);
      return;
    case kConfirmShutdown:
    case kConfirmRestart:
      shutdownsys(action.kind == kConfirmShutdown ? kShutdownMachine : kRestartMachine, kShutdownByConsole);
      return;
    default:
      ContinueLogoff(monitorOff);
  }
}

std::u16string LogoffFailure(const ConsoleRequest& request) {
  platform::WideField<256> user;
  Findusername(user);
  return FailureReply(user.size() > 1 ? u"Log off Failed" : u"No Active User", request);
}

std::u16string RunGuarded(OperationCall& call, const GuardedAction& action) {
  const ConsoleRequest& request = call.request;
  const bool logoff = action.kind == kConfirmLogoff;
  std::u16string monitorOff;
  if (logoff) {
    TheLinkState().BrightnessRestorePending = 1;
    monitorOff = request.Parameter.str();
    // The after-logout tracking keeps the monitor off when this asked for it.
    TheAfterLogoutState().LogoffMonitorOff.Set(platform::WideField<10>(monitorOff));
  }
  WriteAuditCommand(request.operation.view(), call.peer);
  // A power action of the console begins only once no other suspend or
  // shutdown runs, and holds off the others until its clean-up is done.
  std::optional<PowerTransition> transition;
  if (!logoff) transition.emplace();
  std::optional<std::u16string> stopped = Prepare(action, request);
  if (logoff) {
    platform::WideField<256> user;
    Findusername(user);
  }
  if (stopped) {
    AnswerCall(call, *stopped);
  } else {
    const SendOutcome answer = SendToUser(action.command, kSendToConsoleUser, {.checkActivities = 1, .adminNotice = 1});
    if (!answer.refused && (!logoff || answer.result != 0)) {
      AnswerCall(call, SuccessReply(request));
      CarryOut(action, monitorOff);
    } else if (answer.RefusedWithReason()) {
      call.answered = true;
      // The user's confirmation may take minutes; the machine's other power
      // actions go on meanwhile.
      transition.reset();
      sendexeptions(action.kind, platform::Utf8ToUtf16(answer.refusal), call);
      if (!logoff) transition.emplace();
    } else if (logoff) {
      AnswerCall(call, LogoffFailure(request));
    } else {
      // Refused without saying why: the console asks its force question only
      // for a reason, so it gets a failure with an empty one.
      AnswerCall(call, FailureReply(u"", request));
    }
  }
  if (action.kind == kConfirmHibernate) AfterSuspendRequest(kPowerStateHibernate);
  if (action.kind == kConfirmStandby) AfterSuspendRequest(kPowerStateStandby);
  return {};
}

void CloseConnection(platform::Socket& socket) {
  if (!socket.IsValid()) return;
  if (const long error = socket.Close(); error != platform::kErrorSuccess) LogError("ErrorN0:33\tCode:%ld", error);
}

// ---------------------------------------------------------------------------
// Pause

std::uint16_t HoursOf(std::u16string_view duration) {
  std::uint32_t hours = 0;
  std::size_t i = 0;
  while (i < duration.size() && duration[i] == u' ') ++i;
  for (; i < duration.size() && duration[i] >= u'0' && duration[i] <= u'9'; ++i)
    hours = (hours * 10 + static_cast<std::uint32_t>(duration[i] - u'0')) & 0xFFFFu;
  return static_cast<std::uint16_t>(hours);
}

void StorePauseValue(std::string_view text) {
  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kWrite, key) !=
      platform::kErrorSuccess)
    return;
  platform::RegSetStringA(key, "var15", text);
}

// The pause without its expiry thread (until the power control provides
// one): its end is kept, and PauseStatus ends it once it has passed.
void KeepPause(std::u16string_view duration) {
  const platform::LocalTime now = AgentClock().Now();
  PauseState pause = CurrentPause();
  pause.PauseEnd = platform::FromFileTime(platform::ToFileTime(now) +
                                         std::int64_t{HoursOf(duration)} * 3600 * platform::kFileTimePerSecond);
  pause.PauseHours = duration.substr(0, kPauseTextUnits);
  SetPause(pause);
  StorePauseValue(FormatPauseValue(pause.PauseEnd, pause.PauseHours.view()));
  ThePowerControlState().NotPaused = 0;
  LogInfo("ZelvanePaused");
}

void EndPause() {
  Events().PauseEndEvent.Set();
  PauseState pause = CurrentPause();
  pause.PauseEnd = AgentClock().Now();
  SetPause(pause);
  StorePauseValue("");
  ThePowerControlState().NotPaused = 1;
  LogInfo("ZelvaneResumed");
}

}  // namespace

std::u16string HandleHibernate(OperationCall& call) { return RunGuarded(call, kHibernate); }
std::u16string HandleStandby(OperationCall& call) { return RunGuarded(call, kStandby); }
std::u16string HandleShutdown(OperationCall& call) { return RunGuarded(call, kShutdown); }
std::u16string HandleReStart(OperationCall& call) { return RunGuarded(call, kRestart); }
std::u16string HandleLogoff(OperationCall& call) { return RunGuarded(call, kLogoff); }

void sendexeptions(int kind, std::u16string_view refusal, OperationCall& call) {
  Guarded("#15\tCode:%s", [&] {
    const GuardedAction action = ActionOfKind(kind);
    const std::u16string monitorOff = call.request.Parameter.str();
    // The answer is the next request of the same user: who that is must be
    // known while the refused connection is still open.
    const auto owner = platform::MachineLoopbackPeers().OwnerOfPeer(call.connection.peer, call.connection.local);
    ConfirmationClaim& claim = TheConfirmationClaim();
    if (owner) claim.Open(owner->uid);
    Answer(call.connection.socket, FailureReply(refusal, call.request));
    CloseConnection(call.connection.socket);
    if (!owner) return;
    std::optional<ReceivedRequest> answer = claim.Wait(kConfirmationWait);
    if (!answer) {
      LogInfo("No confirmation within %lld seconds", static_cast<long long>(kConfirmationWait.count()));
      return;
    }
    RequestConnection& connection = answer->connection;
    ConsoleRequest reply;
    if (!answer->text.empty()) xmlparse(answer->text, reply, kParseRequest);
    if (reply.operation.view().find(u"ServiceStop") != std::u16string_view::npos) {
      // The service's stop is served as it always is; the action is dropped.
      call.serve(connection, answer->text, call.listener);
      CloseConnection(connection.socket);
      return;
    }
    if (platform::EqualsNoCase(reply.operation.view(), u"success")) {
      // Confirmed: the program shows the console's notice and looks for no transfer.
      const SendExtras confirmed{.checkActivities = 0, .adminNotice = 1};
      if (action.kind != kConfirmLogoff) {
        Answer(connection.socket, SuccessReply(reply));
        const PowerTransition transition;
        // Carried out whatever the program answers.
        SendToUser(action.command, kSendToConsoleUser, confirmed);
        CloseConnection(connection.socket);
        CarryOut(action, monitorOff);
      } else if (SendToUser(action.command, kSendToConsoleUser, confirmed).result != 0) {
        Answer(connection.socket, SuccessReply(reply));
        CloseConnection(connection.socket);
        CarryOut(action, monitorOff);
      } else {
        Answer(connection.socket, FailureReply(u"Please try after some time", reply));
      }
    } else {
      Answer(connection.socket, FailureReply(kReasonCanceled, reply));
      SendToUser(ResetIdleCommand, kSendToConsoleUser);
    }
    CloseConnection(connection.socket);
  });
}

bool IsLateConfirmation(std::u16string_view operation) {
  return platform::EqualsNoCase(operation, u"success") || platform::EqualsNoCase(operation, u"failure");
}

std::u16string HandleLockScreen(OperationCall& call) {
  TheLinkState().BrightnessRestorePending = 1;
  const bool monitorOff = platform::EqualsNoCase(call.request.Parameter.view(), u"Yes");
  const bool locked = ZLVScreenLock(monitorOff ? kLockAndMonitorOff : kLockOnly);
  // Asked with the monitor off, the idle policy no longer turns it off by
  // itself, whatever the program answered: on "LockScreen Failed" the
  // console locks the workstation and turns the monitor off on its own.
  if (monitorOff) ThePowerControlState().IdleActionArmed[kIdleMonitorOff] = 0;
  return locked ? SuccessReply(call.request) : FailureReply(u"LockScreen Failed", call.request);
}

std::u16string HandlePause(OperationCall& call) {
  if (ThePowerControlState().NotPaused != 1) return FailureReply(u"Already Paused", call.request);
  AnswerCall(call, SuccessReply(call.request));
  const std::u16string_view duration = call.request.Parameter.view();
  if (const auto& start = ThePowerHooks().StartPause) {
    start(duration);  // a failed start logs its own "ErrorN0:8" with the real error
  } else {
    KeepPause(duration);
  }
  return {};
}

std::u16string HandleResume(OperationCall& call) {
  if (ThePowerControlState().NotPaused != 0) return FailureReply(u"Already Resumed", call.request);
  AnswerCall(call, SuccessReply(call.request));
  if (const auto& resume = ThePowerHooks().ResumePause) {
    resume();
  } else {
    EndPause();
  }
  return {};
}

std::u16string HandlePauseStatus(OperationCall& call) {
  PowerControlState& power = ThePowerControlState();
  std::int64_t left = 0;
  ZLVTimeCheckerFunction(kTimeCheckUntilPauseEnd, left);
  if (left > 0) {
    power.NotPaused = 0;
  } else if (power.NotPaused == 0) {
    power.NotPaused = 1;
    LogInfo("ZelvaneResumed");
  }
  std::u16string reply(power.NotPaused == 1 ? std::u16string(kPauseResumed) : CurrentPause().PauseHours.str());
  CreateSuccessXml(reply, 2, call.request);
  return reply;
}

}  // namespace zlv
