// The three routines through which the scheduler thread acts on the machine:
// applying a scheme by name, the scheduled power-off with its guards, and the
// power-on tasks of the jobs. They run on the scheduler thread and block it
// (the session program's answer, the suspend until the resume). Each ends in
// the catch-all line "#18\tCode:%s" and its failure value.
#pragma once

#include <chrono>
#include <string_view>

#include "agent/power/link_wire.h"
#include "agent/power/power_actions.h"
#include "agent/settings/scheduler_file.h"

namespace zlv {

// A suspend that returns sooner than this did not happen.
inline constexpr std::chrono::seconds kShortestSuspend{5};
// After handing a failed suspend to the session program the routine waits
// kSessionSuspendWait (power_actions.h), so that its own suspend is not
// measured as an instant one.

// 1 when `name` is now the active scheme (applied, or active already); 0 when
// its file cannot be read or it cannot be recorded in ActiveScheme.xml (the
// active scheme, the machine and the session program stay as they were).
// Order of a change: ActiveScheme.xml, ActiveSchemeName, the machine's power
// settings; then, with the scheme lock let go, the working brightness
// (command 4), the screen saver (command 10 or 11), the audit line and
// "Power Scheme Changed by Scheduler : %s".
int ChangePowerSchemeByScheduler(std::u16string_view name);

// Hibernate, Standby, Shutdown or Restart (any case). 1 when carried out, or
// when it cannot be done on this machine (no hibernation, no room, no
// stand-by: an event is posted); 0 when an application, a transfer or the
// user held it back, and for any other type. A failed suspend handed to the
// session program counts as carried out when the program acknowledged.
// After every suspend attempt SystemAwake and the request server's door are
// restored. The idle-record lines of a shutdown or restart are written only
// when it is carried out.
int PowerOffActionByScheduler(std::u16string_view type, std::u16string_view appsensor);

// Creates the power-on task of every job of `jobs` that has one, each logged
// "Create PowerOnTask of ZelvaneSchedulerTask_%d Successfully." or "Failed
// Create PowerOnTask of ZelvaneSchedulerTask_%d". A job whose name is not
// one plain file name gets no task (the failure line).
void SchedulerPowerOnFunction(const SchedulerSettings& jobs);

}  // namespace zlv
