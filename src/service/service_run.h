// The service "ZELVANE" while it runs: its start (the process id in the
// registry, the log), its status reports, the control handler that forwards
// the machine's shutdown, power events and a stop to the agent as words on
// the agent's pipe, the start of the agent, and the watchdog that looks for
// the agent every minute and starts it again when it is gone.
//
// Threads: the dispatcher thread runs ServiceControlHandler; the service main
// thread runs ServiceEntry and RunService; the watchdog thread runs
// AgentWatchdog. The agent's pipe is opened, written and closed under one
// lock, so no thread writes to a connection another has closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sync.h"

namespace zlv::service {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::string_view kServiceName = "ZELVANE";
inline constexpr std::string_view kAgentFileName = "ZelvaneAgentSe.exe";
inline constexpr std::string_view kAgentPipeName = "\\\\.\\pipe\\ZelvaneServicepipe";

// Controls accepted in every report: shutdown, parameter change, power
// events, and the stop that the service forwards to the agent as "User".
inline constexpr std::uint32_t kServiceControlsAccepted =
    platform::kServiceAcceptShutdown | platform::kServiceAcceptParamChange | platform::kServiceAcceptPowerEvent |
    platform::kServiceAcceptStop;
// The first start report's wait hint, and the second's.
inline constexpr std::uint32_t kFirstStartWaitHintMs = 60'000;
inline constexpr std::uint32_t kStartWaitHintMs = 3'000;
// The watchdog's first pause, and its period.
inline constexpr std::chrono::milliseconds kWatchdogFirstPause{5'000};
inline constexpr std::chrono::milliseconds kWatchdogPeriod{60'000};
// Two agent starts at most this far apart count as a quick restart.
inline constexpr std::int64_t kQuickRestartSeconds = 40;
// After two quick restarts in a row on one day the watchdog gives up until
// the day of the month changes.
inline constexpr int kQuickRestartLimit = 2;
// How long the watchdog waits for the pipe of an agent it has just started:
// the agent makes its pipe among its first start-up steps, but under fast
// time those real milliseconds are many emulated seconds. The watchdog has
// nothing else to do until its next pass, so it waits up to one pass.
inline constexpr std::chrono::milliseconds kAgentPipeWait{60'000};
// The least real time that wait lasts. A process's start takes real time
// that fast time does not shorten: at 240x the 60 s above pass in a quarter
// of a second, less than a busy machine needs to start the agent, and the
// pipe would be given up for lost while the agent is still on its way. At
// the machine's own pace the 60 s are longer than this and stay as they are.
inline constexpr std::chrono::milliseconds kAgentPipeRealWait{20'000};
// How long a busy pipe is waited for by the watchdog and by the handler.
inline constexpr std::chrono::milliseconds kWatchdogPipeWait{2'000};
inline constexpr std::chrono::milliseconds kHandlerPipeWait{500};
// At the end of the running phase the agent this service started may take
// kAgentEndWait (common/agent_instance.h, shared with the agent's stop) to
// end by itself.
// A pipe word with its NUL fits this buffer.
inline constexpr std::size_t kPipeWordBytes = 500;

// ---------------------------------------------------------------------------
// Records

// The service's process-wide state (one instance, TheServiceState()).
struct ServiceRunState {
  // Status reports: written under statusMutex by the main and dispatcher threads.
  std::mutex statusMutex;
  platform::ServiceStatus ServiceStatusRecord;
  std::uint32_t CheckPointCounter = 1;

  // Set by the handler on shutdown or stop; ends the running phase.
  std::unique_ptr<platform::ManualResetEvent> ServiceStopEvent;

  // The client end of the agent's pipe, guarded by pipeMutex.
  std::mutex pipeMutex;
  platform::PipeClient AgentPipe;

  // The stop's owner of the agent's start: the handler marks the stop under
  // it before its word goes out, and the watchdog starts an agent under it
  // only while no stop is marked, so that every agent it starts is older
  // than the stop's word.
  std::mutex agentStartMutex;
  bool stopBegun = false;  // under agentStartMutex

  // The agent: touched by the main thread before the watchdog starts and by
  // the watchdog after; the main thread reads AgentProcess again only after
  // the watchdog has been joined.
  std::uint32_t AgentProcess = 0;  // pid of the latest agent this service started; 0 none
  platform::LocalTime LastAgentStart;
  platform::LocalTime PreviousAgentStart;
  bool AgentFound = false;
  std::string AgentFileName;
  std::string ServiceInstallPath;  // ends with its separator; empty when none was found
};

ServiceRunState& TheServiceState();
// Clears all of it (tests, and a new run in one process).
void ResetServiceState();

// Which of the listed processes is the agent of this machine. The default
// takes an image named ZelvaneAgentSe.exe of the service's own user whose
// machine folder is this one and whose executable is the install's
// "bin\ZelvaneAgentSe.exe"; when no install path is known or the executable
// cannot be read, only while the agent's instance lock is held.
using AgentMatcher = std::function<bool(const platform::ProcessEntry& process)>;
void SetAgentMatcher(AgentMatcher matcher);  // nullptr: the default

// What the watchdog does about a missing agent.
struct MissingAgentPlan {
  bool restart = false;
  bool logUnableToStart = false;  // "ErrorNo : Unable to start Zelvane Agent"
  int quickRestartCount = 0;      // the count after this pass
};

// The restart rule: a new day of the month starts counting again; after
// kQuickRestartLimit quick restarts the agent is given up (logged once);
// otherwise starts more than 40 seconds apart reset the count, closer ones
// (a failed start counts as 0 seconds) raise it. A time never set has day 0
// and, as the previous start, counts as the earliest time.
MissingAgentPlan PlanMissingAgent(int quickRestartCount, const platform::LocalTime& lastStart,
                                  const platform::LocalTime& previousStart, const platform::LocalTime& now);

// The word for a power event type: "StandBy" (1, 5), "Hibernate" (0, 4),
// "Resume" (7, 8, and also 18, an unattended wake, and 2, 3, a refused
// suspend, so the agent never stays suspended); empty for the others.
std::string_view PowerEventWord(std::uint32_t eventType);

// Fault switches (tests).
struct ServiceRunFaults {
  std::atomic<int> stopEvent{0};       // the stop event cannot be created
  std::atomic<int> watchdogThread{0};  // the watchdog thread cannot be started
  void Clear() {
    stopEvent = 0;
    watchdogThread = 0;
  }
};
ServiceRunFaults& ServiceRunFaultSwitches();

// ---------------------------------------------------------------------------
// Functions

// The service main: registry, log, the stop event, handler, start reports,
// then RunService.
void ServiceEntry(const std::vector<std::string>& arguments);
// Creates ServiceStopEvent (none when it cannot be made); called before the
// handler is registered, so a stop or shutdown that comes while the service
// starts is kept.
void CreateServiceStopEvent();
// The running phase, from the RUNNING report to the STOPPED report; without
// a stop event it reports STOPPED at once ("ErrorNo:3").
void RunService();

// Stores and reports the status: the check point is 0 for RUNNING and
// STOPPED, else the next of CheckPointCounter. False when the report failed.
bool SetServiceState(std::uint32_t state, std::uint32_t win32ExitCode, std::uint32_t waitHintMs);

// The control handler; answers kErrorSuccess for every control.
long ServiceControlHandler(std::uint32_t control, std::uint32_t eventType);

// One start attempt of the agent: "Info:Call Process" and LastAgentStart on
// success, "ErrorNo:2\tCode:%d" otherwise (also when no install path is
// known: the agent is never started from a relative path).
void StartAgentProcess();
// Sets AgentFound when `process` is this machine's agent.
void FindAgentProcess(const platform::ProcessEntry& process);
// Scans the whole process list; AgentFound tells the result.
bool ScanForAgent();

// Sets the service's type (own process, interactive), start type (automatic)
// and error control (normal) back; failures are ignored.
void ForceAutoStart(std::string_view machine, std::string_view service);

// Opens the agent's pipe unless it is open. `busyWait`: how long a busy pipe
// is waited for; `logBusy`: whether a failure after a busy first attempt is
// logged ("ErrorNo:PP\tCode:%d").
void OpenAgentPipe(std::chrono::milliseconds busyWait, bool logBusy);
// How long WaitForAgentPipe waits on `clock`: kAgentPipeWait, lengthened
// where the clock runs fast so that it lasts kAgentPipeRealWait of real
// time; kAgentPipeWait on a clock moved by hand.
std::chrono::milliseconds AgentPipeWaitOn(const platform::Clock& clock);
// Waits until the agent this service started has made its pipe, the service
// stops, or AgentPipeWaitOn(ServiceClock()) has passed.
void WaitForAgentPipe();
void CloseAgentPipe();
// Writes `word` with its NUL as one message; dropped while the pipe is not
// open. A connection the agent no longer reads is replaced by a new one,
// which takes the word once more; when that fails too, "ErrorNo:6\tCode:%d"
// (the first write's error) and the pipe is closed; else the word is logged.
void SendPipeWord(std::string_view word);

// One watchdog pass after its wait; `quickRestartCount` carries over passes.
void WatchdogPass(int& quickRestartCount);
// The watchdog thread: the first pause, then a pass every minute until
// ServiceStopEvent is set.
void AgentWatchdog();

}  // namespace zlv::service
