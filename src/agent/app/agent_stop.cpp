#include "agent/app/agent_stop.h"

#include <algorithm>
#include <array>
#include <vector>

#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/agent_identity.h"
#include "agent/base/agent_log.h"
#include "agent/base/day_files.h"
#include "agent/base/held_commands.h"
#include "agent/base/logout_thread.h"
#include "agent/base/power_state.h"
#include "agent/base/worker_slots.h"
#include "agent/power/machine_power_settings.h"
#include "agent/power/power_settings.h"
#include "agent/settings/active_scheme.h"
#include "agent/settings/settings_records.h"
#include "common/agent_instance.h"
#include "common/log.h"
#include "platform/net.h"
#include "platform/process.h"

namespace zlv {
namespace {

void SetStopEvents() {
  AgentEvents& events = Events();
  events.EventCodeEvent.Set();  // the event dispatch waits for it after StopEvent
  events.PauseEndEvent.Set();
  events.SchedulerChangedEvent.Set();
  events.PerfmonChangedEvent.Set();
  events.StopEvent.Set();
}

}  // namespace

void RequestOrderlyStop() {
  FrameState& frame = TheFrameState();
  frame.StopRequested = true;
  // Start-up sets the events itself when they are created after this.
  if (frame.EventsReady) SetStopEvents();
}

void StopOnSignal() {
  RequestOrderlyStop();
  AgentClock().Sleep(kStopSignalSettle);
  ActSchemeOnMachine(kSchemeRestore);
}

std::chrono::milliseconds StopWindowLeft(std::uint64_t begun, std::uint64_t now) {
  const std::uint64_t end = begun + static_cast<std::uint64_t>((kAgentEndWait - kStopEndMargin).count());
  return now >= end ? std::chrono::milliseconds(0) : std::chrono::milliseconds(end - now);
}

void OrderlyStop() {
  FrameState& frame = TheFrameState();
  const std::uint64_t begun = MarkStopBegun();
  const auto upToWindow = [begun](std::chrono::milliseconds wait) {
    return std::min(wait, StopWindowLeft(begun, AgentClock().TickCount64()));
  };
  // Whoever set StopEvent should have set the other four with it; the stop
  // makes sure, so that the event dispatch and the scheduler wake and end by
  // themselves instead of being left running.
  SetStopEvents();
  AgentClock().Sleep(upToWindow(kStopGracePause));

  // Slot 2 only while the scheduler runs, slot 5 only while a pause runs and
  // slot 6 only while the after-logout thread runs:
  // these workers end on their own, and their flags tell whether they still run.
  // A wake-on-LAN sender ends by itself after its datagrams; its slot is
  // waited for only while it still runs.
  std::vector<std::size_t> waited = {kSlotServicePipe, kSlotRequestServer, kSlotIdleTracking, kSlotWakeOnLan};
  if (frame.SchedulerThreadStarted == 1) waited.push_back(kSlotScheduler);
  if (ThePowerControlState().NotPaused == 0) waited.push_back(kSlotPauseExpiry);
  if (Logout().LogoutThreadStarted == 1) waited.push_back(kSlotAfterLogout);
  WaitForWorkers(waited, upToWindow(kStopWorkerWait));
  // The service pipe, the request server and the UDP endpoint end once their
  // running work is done; slots 1 and 4 join their partner threads (the
  // request server's second thread, the link's actors) before they end.
  // Waited for to their ends, so that none of their lines is dropped.
  static constexpr std::array<std::size_t, 3> kWindingDown = {kSlotServicePipe, kSlotRequestServer,
                                                               kSlotIdleTracking};
  WaitForWorkers(kWindingDown, upToWindow(kStopWindDownWait));
  // A mark of the start tags that still waits (a day switch wrote them after
  // the main loop's last pass) is stored while no lock is held.
  StorePendingStartFlags();
  {
    // The line and the forced end are one step for the log, so that no line
    // of a worker that is stopped comes after it.
    std::lock_guard logLock(LogLock());
    LogInfo("Out of Main Wait-Sleep");

    // The forced end: a worker that has ended is joined, one that still runs
    // is let go. It is never interrupted, so it cannot leave LogLock held, and
    // the agent log takes no more lines of it.
    for (const std::size_t slot : {kSlotServicePipe, kSlotRequestServer, kSlotIdleTracking, kSlotEventDispatch,
                                   kSlotScheduler, kSlotPauseExpiry, kSlotAfterLogout, kSlotWakeOnLan})
      ReleaseWorker(slot);
  }

  // A request server that never listened left no socket to close. The
  // socket is shut down here, which ends its listener and refuses new
  // connections; the listener closes it as it ends. A listener that was let
  // go above may still be using the descriptor: closing it under that thread
  // could hand its number to another file while the thread still waits on it.
  // The process's end closes it at the latest.
  if (const int error = ShutDownListeningSocket(); error != 0) LogError("ErrorN0:19\tCode:%d", error);
  if (const int error = platform::SocketsCleanup(); error != 0) LogError("ErrorN0:20\tCode:%d", error);

  SaveTotalsIfLoaded();
  // The counts of the windows still running close the day's audit file.
  WriteAllHeldCommands();
  LogInfo("InfoSs:Main");
  CloseLogFiles();
  platform::ExitProcess(0);
}

void ServiceGoneExit() {
  WriteLogLine(kServiceGoneLine, kLogInfo);
  WriteAllHeldCommands();
  {
    StorePendingStartFlags();
    const auto lock = LockActiveSchemeChanges();
    StoreActscheme(*Settings().ActiveScheme.Copy());
  }
  SaveTotalsIfLoaded();
  AgentEvents& events = Events();
  events.EventCodeEvent.Set();
  events.SchedulerChangedEvent.Set();
  events.PerfmonChangedEvent.Set();
  events.StopEvent.Set();
  // Nothing is buffered in the log files: each line was written whole.
  platform::ExitProcess(0);
}

}  // namespace zlv
