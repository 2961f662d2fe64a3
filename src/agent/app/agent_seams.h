// What the top of the agent hands to the pieces below it, in one place: the
// thread routine of each worker slot that start-up starts, the seams that
// tests replace (the session-link sender, the machine's power manager and
// power settings, the console request server's door and replies, the idle
// policy's decision as the session link and the after-logout tracking reach
// it, the host's user accounts), and the hooks through which lower pieces
// reach routines above them.
#pragma once

#include "agent/power/console_server.h"
#include "agent/power/host_accounts.h"
#include "agent/power/idle_policy.h"
#include "agent/power/machine_power_settings.h"
#include "agent/power/session_sender.h"
#include "platform/power.h"

namespace zlv {

// A worker's thread routine. None takes an argument; each must end when
// StopEvent is set (or, for the event dispatch, when EventCodeEvent is set
// after it).
using WorkerRoutine = void (*)();

// The routine start-up starts in each worker slot; a null one leaves its
// slot empty (a subsystem a test leaves out).
struct WorkerRoutines {
  WorkerRoutine CheckingStopSvc = nullptr;        // slot 0: the service pipe listener
  WorkerRoutine CheckingSocketRequest = nullptr;  // slot 1: the console request server
  // Slot 2: the job scheduler. Started when jobs exist; clears
  // SchedulerThreadStarted when it ends.
  WorkerRoutine SchedulerTracking = nullptr;
  WorkerRoutine IdletimeTracking = nullptr;  // slot 4: the UDP endpoint of the session programs
  // Slot 5: the end of a console pause; ends at once when no pause runs.
  WorkerRoutine PauseTimeExpire = nullptr;
  // Slot 6: idle handling while nobody is logged on, started through
  // InitiateLogoutThread.
  WorkerRoutine AfterLogoutIdletimeThreadTracking = nullptr;
  WorkerRoutine Eventsendingthread = nullptr;  // slot 7: the event dispatch
};

// Every worker's real routine but the request service's two (slots 0 and 1),
// which only the program itself starts: a test that runs start-up gets no
// listener on the machine's ports unless it asks for one.
WorkerRoutines RealWorkerRoutines();
// The routines start-up starts. RealWorkerRoutines after ResetAgentState;
// change them only while no agent thread runs.
WorkerRoutines& TheWorkerRoutines();

// The seams tests replace; null: the real one.
struct AgentSeams {
  SessionSender* sender = nullptr;                 // the session link's sendtouser
  platform::PowerManager* powerManager = nullptr;  // the machine folder's, on the agent's clock
  MachinePowerSettings* powerSettings = nullptr;   // SetActScheme on the machine folder's store
  ConsoleServer* consoleServer = nullptr;          // the console request server's door and replies
  IdleDecider* idleDecider = nullptr;              // processmain, for the session link and the after-logout tracking
  HostAccounts* hostAccounts = nullptr;            // the host's user ids and account names, for the session link
};
// Hands the seams to the pieces that use them. The program hands in the real
// ones; ResetAgentState does too. The agent's clock is handed in apart
// (SetAgentClock), since the events are made on it. Only while no agent
// thread runs.
void InstallAgentSeams(const AgentSeams& seams);

// The hooks through which the settings records reach the device control
// above them, the console's pause requests reach the pause, and an inventory
// reaches the installed programs' upload. The program calls it once before
// start-up; ResetAgentState leaves them empty, so a test installs only what
// it exercises.
void InstallRealHooks();

}  // namespace zlv
