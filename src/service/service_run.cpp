#include "service/service_run.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "common/agent_instance.h"
#include "common/install_path.h"
#include "platform/fault_switch.h"
#include "platform/owned_files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "service/service_clock.h"
#include "service/service_log.h"

namespace zlv::service {
namespace {

// The error number of a thread or event that cannot be made.
constexpr long kErrorNotEnoughMemory = 8;
// How often the end of the agent is looked for while it is waited for.
constexpr std::chrono::milliseconds kAgentEndPoll{250};
// The registry value texts are read into buffers of this many bytes.
constexpr std::size_t kInstallPathBytes = 510;
constexpr std::size_t kInstallPathMax = 255;

struct Seams {
  std::mutex mutex;
  AgentMatcher matcher;
};

Seams& TheSeams() {
  static Seams seams;
  return seams;
}

std::filesystem::path AgentProgramPath(const ServiceRunState& s) {
  return platform::HostPath(s.ServiceInstallPath, "bin\\" + s.AgentFileName);
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

bool DefaultMatcher(const platform::ProcessEntry& process) {
  const ServiceRunState& s = TheServiceState();
  if (!platform::EqualsNoCase(process.imageName, s.AgentFileName)) return false;
  // The agent runs as the service's own user: another user's program under
  // the agent's name is never taken for it.
  if (process.uid != ::geteuid()) return false;
  if (!platform::ProcessOfThisMachine(process.pid)) return false;
  const std::filesystem::path image = platform::ProcessImagePath(process.pid);
  if (!s.ServiceInstallPath.empty() && !image.empty()) return SameFile(image, AgentProgramPath(s));
  // Where the executable cannot be told, the agent's instance lock decides.
  return platform::LockFileHeld(AgentInstanceLockFile());
}

bool IsValidTime(const platform::LocalTime& t) { return t.year >= 1601 && t.month >= 1 && t.day >= 1; }

// True while the agent this service started still runs.
bool StartedAgentRuns(std::uint32_t pid) {
  if (pid == 0) return false;
  for (const platform::ProcessEntry& p : platform::MachineProcesses().List())
    if (p.pid == pid) return platform::EqualsNoCase(p.imageName, TheServiceState().AgentFileName);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// State

ServiceRunState& TheServiceState() {
  static ServiceRunState state;
  return state;
}

void ResetServiceState() {
  ServiceRunState& s = TheServiceState();
  {
    std::lock_guard lock(s.statusMutex);
    s.ServiceStatusRecord = platform::ServiceStatus{};
    s.CheckPointCounter = 1;
  }
  CloseAgentPipe();
  s.ServiceStopEvent.reset();
  {
    std::lock_guard lock(s.agentStartMutex);
    s.stopBegun = false;
  }
  s.AgentProcess = 0;
  s.LastAgentStart = {};
  s.PreviousAgentStart = {};
  s.AgentFound = false;
  s.AgentFileName = std::string(kAgentFileName);
  s.ServiceInstallPath.clear();
}

void SetAgentMatcher(AgentMatcher matcher) {
  std::lock_guard lock(TheSeams().mutex);
  TheSeams().matcher = std::move(matcher);
}

ServiceRunFaults& ServiceRunFaultSwitches() {
  static ServiceRunFaults faults;
  return faults;
}

// ---------------------------------------------------------------------------
// Pure rules

MissingAgentPlan PlanMissingAgent(int quickRestartCount, const platform::LocalTime& lastStart,
                                  const platform::LocalTime& previousStart, const platform::LocalTime& now) {
  MissingAgentPlan plan;
  plan.quickRestartCount = quickRestartCount;
  if (lastStart.day != now.day) {
    plan.quickRestartCount = 0;
    plan.restart = true;
    return plan;
  }
  if (quickRestartCount == kQuickRestartLimit) {
    plan.logUnableToStart = true;
    plan.quickRestartCount = kQuickRestartLimit + 1;
  }
  if (quickRestartCount >= kQuickRestartLimit) return plan;
  // A previous start never set is the earliest time: any start is far from it.
  const bool farApart = !IsValidTime(previousStart) || !IsValidTime(lastStart) ||
                        (platform::ToFileTime(lastStart) - platform::ToFileTime(previousStart)) /
                                platform::kFileTimePerSecond >
                            kQuickRestartSeconds;
  plan.quickRestartCount = farApart ? 0 : quickRestartCount + 1;
  plan.restart = true;
  return plan;
}

std::string_view PowerEventWord(std::uint32_t eventType) {
  switch (eventType) {
    case platform::kPowerQueryStandBy:
    case platform::kPowerStandBy: return "StandBy";
    case platform::kPowerQuerySuspend:
    case platform::kPowerSuspend: return "Hibernate";
    case platform::kPowerResumeSuspend:
    case platform::kPowerResumeStandBy:
    case platform::kPowerResumeAutomatic:
    case platform::kPowerQuerySuspendFailed:
    case platform::kPowerQueryStandByFailed: return "Resume";
    default: return {};
  }
}

// ---------------------------------------------------------------------------
// Status

bool SetServiceState(std::uint32_t state, std::uint32_t win32ExitCode, std::uint32_t waitHintMs) {
  ServiceRunState& s = TheServiceState();
  std::lock_guard lock(s.statusMutex);
  platform::ServiceStatus& r = s.ServiceStatusRecord;
  r.serviceType = platform::kServiceWin32;
  r.currentState = state;
  r.win32ExitCode = win32ExitCode;
  r.serviceSpecificExitCode = 0;
  r.waitHint = waitHintMs;
  r.controlsAccepted = kServiceControlsAccepted;
  if (state == platform::kServiceRunning || state == platform::kServiceStopped)
    r.checkPoint = 0;
  else
    r.checkPoint = s.CheckPointCounter++;
  return platform::SetServiceStatus(kServiceName, r) == platform::kErrorSuccess;
}

// ---------------------------------------------------------------------------
// The agent's pipe

namespace {

// Connects `AgentPipe` (pipeMutex held), waiting `busyWait` once for a busy
// pipe; the error of the last attempt, and whether the first was busy.
long ConnectAgentPipe(std::chrono::milliseconds busyWait, bool& firstBusy) {
  ServiceRunState& s = TheServiceState();
  long error = s.AgentPipe.Open(kAgentPipeName);
  firstBusy = error == platform::kErrorPipeBusy;
  if (firstBusy) {
    ServiceClock().Sleep(busyWait);
    error = s.AgentPipe.Open(kAgentPipeName);
  }
  return error;
}

}  // namespace

void OpenAgentPipe(std::chrono::milliseconds busyWait, bool logBusy) {
  ServiceRunState& s = TheServiceState();
  std::lock_guard lock(s.pipeMutex);
  if (s.AgentPipe.IsOpen()) return;
  bool firstBusy = false;
  const long error = ConnectAgentPipe(busyWait, firstBusy);
  if (error != platform::kErrorSuccess && (logBusy || !firstBusy)) ServiceLogError("ErrorNo:PP\tCode:%ld", error);
}

std::chrono::milliseconds AgentPipeWaitOn(const platform::Clock& clock) {
  const std::optional<std::chrono::milliseconds> real = clock.RealDuration(kAgentPipeWait);
  if (!real || *real >= kAgentPipeRealWait) return kAgentPipeWait;
  // The clock's pace, read off a span long enough that the rounding of its
  // real duration to whole milliseconds does not matter.
  constexpr std::chrono::milliseconds kPaceSpan = std::chrono::hours(24 * 1000);
  const double pace = static_cast<double>(kPaceSpan.count()) /
                      static_cast<double>(std::max<std::int64_t>(1, clock.RealDuration(kPaceSpan)->count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(kAgentPipeRealWait.count() * pace)));
}

void WaitForAgentPipe() {
  ServiceRunState& s = TheServiceState();
  platform::Clock& clock = ServiceClock();
  platform::WaitPipeCreated(kAgentPipeName, clock, AgentPipeWaitOn(clock), s.ServiceStopEvent.get());
}

void CloseAgentPipe() {
  ServiceRunState& s = TheServiceState();
  std::lock_guard lock(s.pipeMutex);
  s.AgentPipe.Close();
}

void SendPipeWord(std::string_view word) {
  char buffer[kPipeWordBytes] = {};
  const std::size_t length = platform::BoundedCopy(buffer, sizeof buffer, word);
  ServiceRunState& s = TheServiceState();
  std::lock_guard lock(s.pipeMutex);
  if (!s.AgentPipe.IsOpen()) return;
  const std::string_view message(buffer, length + 1);
  const long written = s.AgentPipe.Write(message);
  long error = written;
  if (error != platform::kErrorSuccess) {
    // The connection is one the agent no longer reads: an agent that ended
    // and was started again, or a listener that let it go. Kept, it would
    // take every later word, the stop's among them, and the agent would be
    // ended without its orderly stop. A new connection to the agent's pipe
    // takes the word once more; when there is none, the watchdog's next
    // pass connects anew.
    bool firstBusy = false;
    error = ConnectAgentPipe(kHandlerPipeWait, firstBusy);
    if (error == platform::kErrorSuccess) error = s.AgentPipe.Write(message);
    if (error != platform::kErrorSuccess) s.AgentPipe.Close();
  }
  if (error != platform::kErrorSuccess)
    ServiceLogError("ErrorNo:6\tCode:%ld", written);
  else
    ServiceLogInfo("%s", buffer);
}

// ---------------------------------------------------------------------------
// The agent

void FindAgentProcess(const platform::ProcessEntry& process) {
  AgentMatcher matcher;
  {
    std::lock_guard lock(TheSeams().mutex);
    matcher = TheSeams().matcher;
  }
  if (matcher ? matcher(process) : DefaultMatcher(process)) TheServiceState().AgentFound = true;
}

bool ScanForAgent() {
  ServiceRunState& s = TheServiceState();
  s.AgentFound = false;
  for (const platform::ProcessEntry& process : platform::MachineProcesses().List()) {
    FindAgentProcess(process);
    if (s.AgentFound) break;
  }
  return s.AgentFound;
}

void StartAgentProcess() {
  ServiceRunState& s = TheServiceState();
  s.PreviousAgentStart = s.LastAgentStart;
  s.AgentProcess = 0;
  // Without an install folder the agent would be looked for under the current
  // folder, which a service running as root must not trust.
  if (s.ServiceInstallPath.empty()) {
    ServiceLogError("ErrorNo:2\tCode:%ld", platform::kErrorPathNotFound);
    return;
  }
  platform::StartRequest request;
  request.program = AgentProgramPath(s).string();
  request.commandLine = platform::Utf8ToUtf16(s.AgentFileName);
  std::uint32_t pid = 0;
  const long error = platform::MachineProcesses().Start(request, pid);
  if (error != platform::kErrorSuccess) {
    ServiceLogError("ErrorNo:2\tCode:%ld", error);
    return;
  }
  s.AgentProcess = pid;
  ServiceLogInfo("Info:Call Process");
  s.LastAgentStart = ServiceClock().Now();
}

void ForceAutoStart(std::string_view machine, std::string_view service) {
  if (platform::OpenServiceManager(machine) != platform::kErrorSuccess) return;
  platform::ChangeServiceConfig(service, platform::kServiceWin32OwnProcess | platform::kServiceInteractiveProcess,
                                platform::kServiceAutoStart, platform::kServiceErrorNormal);
}

// ---------------------------------------------------------------------------
// The watchdog

void WatchdogPass(int& quickRestartCount) {
  ServiceRunState& s = TheServiceState();
  s.AgentFound = false;
  ForceAutoStart("", kServiceName);
  bool pipeOpen;
  {
    std::lock_guard lock(s.pipeMutex);
    pipeOpen = s.AgentPipe.IsOpen();
  }
  if (!pipeOpen && quickRestartCount < kQuickRestartLimit) OpenAgentPipe(kWatchdogPipeWait, false);
  if (ScanForAgent()) return;

  const MissingAgentPlan plan =
      PlanMissingAgent(quickRestartCount, s.LastAgentStart, s.PreviousAgentStart, ServiceClock().Now());
  quickRestartCount = plan.quickRestartCount;
  if (plan.logUnableToStart) ServiceLogError("ErrorNo : Unable to start Zelvane Agent");
  if (!plan.restart) return;
  ServiceLogInfo("Info:Process Recall");
  CloseAgentPipe();
  {
    // No agent is started once the stop has begun: it would never hear the
    // stop's word.
    std::lock_guard lock(s.agentStartMutex);
    if (s.stopBegun || (s.ServiceStopEvent && s.ServiceStopEvent->IsSet())) return;
    StartAgentProcess();
  }
  if (s.AgentProcess != 0) WaitForAgentPipe();
  OpenAgentPipe(kWatchdogPipeWait, false);
}

void AgentWatchdog() {
  ServiceRunState& s = TheServiceState();
  platform::ManualResetEvent& stop = *s.ServiceStopEvent;
  if (stop.Wait(kWatchdogFirstPause)) return;
  // An agent this service started may still be on its way to its pipe.
  if (s.AgentProcess != 0) WaitForAgentPipe();
  OpenAgentPipe(kWatchdogPipeWait, false);
  int quickRestartCount = 0;
  for (;;) {
    s.AgentFound = false;
    if (stop.Wait(kWatchdogPeriod)) return;
    WatchdogPass(quickRestartCount);
  }
}

// ---------------------------------------------------------------------------
// The handler

namespace {

// Marks the stop before its word goes out: the watchdog starts no agent after it.
void BeginStop() {
  ServiceRunState& s = TheServiceState();
  std::lock_guard lock(s.agentStartMutex);
  s.stopBegun = true;
}

}  // namespace

long ServiceControlHandler(std::uint32_t control, std::uint32_t eventType) {
  ServiceRunState& s = TheServiceState();
  OpenAgentPipe(kHandlerPipeWait, true);
  switch (control) {
    case platform::kServiceControlShutdown:
      ForceAutoStart("", kServiceName);
      ServiceLogInfo("Info:ServicePowerOff");
      SetServiceState(platform::kServiceStopPending, 0, 0);
      BeginStop();
      SendPipeWord("Machine");
      if (s.ServiceStopEvent) s.ServiceStopEvent->Set();
      break;
    case platform::kServiceControlStop:
      // A stop of the service: the agent stops in order, without booking a
      // shutdown of the machine.
      ServiceLogInfo("Info:ServiceStop");
      SetServiceState(platform::kServiceStopPending, 0, 0);
      BeginStop();
      SendPipeWord("User");
      if (s.ServiceStopEvent) s.ServiceStopEvent->Set();
      break;
    case platform::kServiceControlParamChange:
      ForceAutoStart("", kServiceName);
      ServiceLogInfo("Info:ServicePowerOff");
      break;
    case platform::kServiceControlPowerEvent: {
      ServiceLogInfo("Info:ServicePowerEvent");
      const std::string_view word = PowerEventWord(eventType);
      if (!word.empty()) SendPipeWord(word);
      break;
    }
    default: break;
  }
  std::uint32_t state;
  {
    std::lock_guard lock(s.statusMutex);
    state = s.ServiceStatusRecord.currentState;
  }
  SetServiceState(state, 0, 0);
  return platform::kErrorSuccess;
}

// ---------------------------------------------------------------------------
// Start and run

void ServiceEntry(const std::vector<std::string>&) {
  ServiceRunState& s = TheServiceState();
  s.ServiceInstallPath.clear();
  s.AgentFileName.clear();
  const auto pid = static_cast<std::uint32_t>(::getpid());

  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key) ==
      platform::kErrorSuccess) {
    std::u16string path;
    if (platform::RegQueryString(key, "InstallPath", path, kInstallPathBytes) != platform::kErrorSuccess)
      platform::RegQueryString(key, "InstallPath", path, kInstallPathBytes);
    if (platform::RegSetDword(key, "PID", pid) != platform::kErrorSuccess) platform::RegSetDword(key, "PID", pid);
    std::string narrow = platform::Utf16ToUtf8(path);
    if (narrow.size() < kInstallPathMax) s.ServiceInstallPath = narrow;
  }
  if (s.ServiceInstallPath.empty()) {
    // The suite's own lookup, which also knows the install folder of the environment.
    platform::NarrowField<256> found;
    getenvname(found);
    s.ServiceInstallPath = std::string(found.view());
  }
  // The service starts the install's agent as root: never from a folder
  // that another user could change.
  if (!InstallFolderTrusted(s.ServiceInstallPath)) {
    ServiceLogError("%s%s", std::string(kInstallFolderRefusedText).c_str(), s.ServiceInstallPath.c_str());
    s.ServiceInstallPath.clear();
  }
  if (!s.ServiceInstallPath.empty() && !s.ServiceInstallPath.ends_with('/') &&
      !s.ServiceInstallPath.ends_with('\\'))
    s.ServiceInstallPath.push_back('/');
  s.AgentFileName = std::string(kAgentFileName);

  RotateServiceLog(s.ServiceInstallPath);
  OpenServiceLog(s.ServiceInstallPath);

  // The handler may be called as soon as it is registered: the stop event
  // it sets must be there already.
  CreateServiceStopEvent();
  if (const long error = platform::RegisterServiceCtrlHandler(kServiceName, ServiceControlHandler);
      error != platform::kErrorSuccess) {
    ReportServiceError("RegisterServiceCtrlHandler", error);
    ServiceLogError("ErrorNo:1\tCode:%ld", error);
    return;
  }

  {
    std::lock_guard lock(s.statusMutex);
    platform::ServiceStatus& r = s.ServiceStatusRecord;
    r.serviceType = platform::kServiceWin32;
    r.currentState = platform::kServiceStartPending;
    r.controlsAccepted = kServiceControlsAccepted;
    r.win32ExitCode = 0;
    r.serviceSpecificExitCode = 0;
    r.checkPoint = 0;
    r.waitHint = kFirstStartWaitHintMs;
    platform::SetServiceStatus(kServiceName, r);
  }
  SetServiceState(platform::kServiceStartPending, 0, kStartWaitHintMs);
  RunService();
}

void CreateServiceStopEvent() {
  ServiceRunState& s = TheServiceState();
  if (platform::TakeFault(ServiceRunFaultSwitches().stopEvent)) {
    s.ServiceStopEvent.reset();
    return;
  }
  s.ServiceStopEvent = std::make_unique<platform::ManualResetEvent>(ServiceClock());
}

void RunService() {
  ServiceRunState& s = TheServiceState();
  ServiceLogInfo("Info:SvcInit");
  if (!s.ServiceStopEvent) {
    SetServiceState(platform::kServiceStopped, 0, 0);
    ServiceLogError("ErrorNo:3\tCode:%ld", kErrorNotEnoughMemory);
    return;
  }
  SetServiceState(platform::kServiceRunning, 0, 0);
  {
    std::lock_guard lock(s.statusMutex);
    platform::SetServiceStatus(kServiceName, s.ServiceStatusRecord);
  }

  s.PreviousAgentStart = {};
  s.LastAgentStart = {};
  s.AgentFound = false;
  if (!ScanForAgent()) StartAgentProcess();

  std::thread watchdog;
  if (platform::TakeFault(ServiceRunFaultSwitches().watchdogThread))
    ServiceLogError("ErrorNo:4\tCode:%ld", kErrorNotEnoughMemory);
  else
    watchdog = std::thread(AgentWatchdog);

  s.ServiceStopEvent->Wait(platform::kInfinite);
  // The watchdog ends on the stop (its waits watch the event) and is joined
  // first: from here AgentProcess is the main thread's alone.
  if (watchdog.joinable()) watchdog.join();

  if (s.AgentProcess != 0) {
    const std::uint64_t start = ServiceClock().TickCount64();
    while (StartedAgentRuns(s.AgentProcess) &&
           ServiceClock().TickCount64() - start < static_cast<std::uint64_t>(kAgentEndWait.count()))
      ServiceClock().Sleep(kAgentEndPoll);
  }

  SetServiceState(platform::kServiceStopped, 0, 0);
  CloseAgentPipe();

  ServiceLogInfo("Info:Exit");
  if (s.AgentProcess != 0) platform::MachineProcesses().End(s.AgentProcess, s.AgentFileName);
  CloseServiceLog();
}

}  // namespace zlv::service
