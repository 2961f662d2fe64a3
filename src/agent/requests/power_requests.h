// The console's power actions, pause and screen lock.
//
// A guarded action (Hibernate, Standby, Shutdown, ReStart, Logoff) first asks
// the session program whether transfers run. When the program refuses with a
// reason, the console gets a failure naming it and answers with one more
// request of the same user: "success" goes ahead, anything else cancels
// (ConfirmationRoundTrip, sendexeptions). That answer is the next complete
// request of the refused peer's user, handed over by the listener within
// kConfirmationWait; a ServiceStop meanwhile is served as a ServiceStop.
//
// Every routine runs as a request server's operation and answers on the
// request's connection itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agent/power/link_wire.h"
#include "agent/requests/operation_call.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// The console's answer to a refused action is awaited this long; a person
// reads the refusal and decides, so the wait is generous, but bounded so that
// the operations never wait for an answer that will not come.
inline constexpr std::chrono::seconds kConfirmationWait{120};
// After a logoff with "monitoroff" Yes, the monitor goes off this much later.
inline constexpr std::chrono::seconds kLogoffMonitorOffDelay{10};

// Confirmation kinds of sendexeptions.
inline constexpr int kConfirmHibernate = 0;
inline constexpr int kConfirmStandby = 1;
inline constexpr int kConfirmShutdown = 2;
inline constexpr int kConfirmRestart = 3;
inline constexpr int kConfirmLogoff = 4;

inline constexpr std::u16string_view kReasonCanceled = u"Canceled by user";
inline constexpr std::u16string_view kPauseResumed = u"Resumed";

// ---------------------------------------------------------------------------
// Operations of the table

std::u16string HandleHibernate(OperationCall& call);
std::u16string HandleStandby(OperationCall& call);
std::u16string HandleShutdown(OperationCall& call);
std::u16string HandleReStart(OperationCall& call);
std::u16string HandleLogoff(OperationCall& call);
// ZLVScreenLock, answered by its outcome: command 12 (lock and monitor off)
// for "monitoroff" Yes, else 8; success when the session program
// acknowledged, "LockScreen Failed" otherwise or with nobody logged on. With
// Yes the monitor-off flag of IdleActionArmed is cleared afterwards either
// way.
std::u16string HandleLockScreen(OperationCall& call);
// "Already Paused" while a pause runs; otherwise the success goes first, then
// the pause of `duration` hours starts.
std::u16string HandlePause(OperationCall& call);
// "Already Resumed" while no pause runs; otherwise success, then the pause ends.
std::u16string HandleResume(OperationCall& call);
// Pausestatus: "Resumed", or the hours of the running pause. A pause whose
// end has passed is over ("ZelvaneResumed", once).
std::u16string HandlePauseStatus(OperationCall& call);

// The confirmation round trip of an action of `kind` that the session program
// refused with `refusal` (its own answer to this request's command, which
// the failure reply names). The refused request's connection is closed
// here; `call` still names its peer.
void sendexeptions(int kind, std::u16string_view refusal, OperationCall& call);

// A "success" or "failure" answer that came when no action waits for one:
// true when `operation` is such an answer (it is logged and dropped).
bool IsLateConfirmation(std::u16string_view operation);

}  // namespace zlv
