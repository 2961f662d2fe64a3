#include "agent/requests/service_pipe.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

#include "agent/accounting/machine_identity.h"
#include "agent/core/active_scheme.h"
#include "agent/core/agent_events.h"
#include "agent/core/agent_identity.h"
#include "agent/core/core_state.h"
#include "agent/core/day_files.h"
#include "agent/core/settings_records.h"
#include "agent/power/power_state.h"
#include "agent/requests/request_neighbours.h"
#include "agent/requests/request_server.h"
#include "common/install_path.h"
#include "common/log.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace zlv {
namespace {

constexpr std::string_view kServiceImage = "ZelvaneService.exe";
// The session program's command that makes it end with the machine.
constexpr int kCommandShutdown = 7;
// sendtouser's mode: once, to the session program of the console user.
constexpr int kToConsoleUser = 2;
constexpr int kHibernateKind = 0;
constexpr int kStandbyKind = 1;

struct WordText {
  std::string_view text;
  PipeWord word;
};
constexpr WordText kWords[] = {
    {"Machine", PipeWord::kMachine}, {"StandBy", PipeWord::kStandBy}, {"Hibernate", PipeWord::kHibernate},
    {"Resume", PipeWord::kResume},   {"User", PipeWord::kUser},
};

void Call(const std::function<void()>& hook) {
  if (hook) hook();
}

void SetStopEvents(bool withEventCode) {
  AgentEvents& events = Events();
  if (withEventCode) events.EventCodeEvent.Set();
  events.SchedulerChangedEvent.Set();
  events.PauseEndEvent.Set();
  events.PerfmonChangedEvent.Set();
  events.StopEvent.Set();
}

// Ends an idle phase in the events file.
void EndIdlePhase() {
  PowerControlState& power = ThePowerControlState();
  if (power.IdleState != 2) return;
  settime(kSettimeActivity);
  power.IdleState = 1;
}

// The service's process id, or the error of reading it.
long QueryServicePid(std::uint32_t& pid) {
  long error = platform::kErrorFileNotFound;
  for (int attempt = 0; attempt < 2 && error != platform::kErrorSuccess; ++attempt) {
    platform::RegKey key;
    error = platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kRead, key);
    if (error == platform::kErrorSuccess) error = platform::RegQueryDword(key, "PID", pid);
  }
  return error;
}

// Ends the service, but only the service: a "PID" that names another
// program leaves it running.
void EndService() {
  std::uint32_t pid = 0;
  long error = QueryServicePid(pid);
  if (error == platform::kErrorSuccess) error = platform::MachineProcesses().End(pid, kServiceImage);
  if (error != platform::kErrorSuccess) {
    std::printf("%ld\n", error);
    std::fflush(stdout);
  }
}

// Keeps the address of this run in ActiveScheme.xml for the next start.
void StoreLastAddress() {
  auto scheme = Settings().ActiveScheme.Copy();
  const std::u16string last = scheme->LocalIP.str();
  if (last.empty() || last == u"127.0.0.1") scheme->LocalIP = platform::Utf8ToUtf16(TheMachineDetails().IpAddress.view());
  StoreActscheme(*scheme);
  Settings().ActiveScheme.Replace(std::move(scheme));
}

void MachineShutsDown() {
  RequestNeighbours& n = TheRequestNeighbours();
  Call(n.BeforeShutdownEventSetting);
  Call(n.BookLastPowerSamples);
  if (n.GettingEstimatedPowerInformation) n.GettingEstimatedPowerInformation(1);
  SavePersistedTotals();
  SetStopEvents(true);
  AgentClock().Sleep(kStopSettleWait);
  Call(n.ClearPowerSamples);
  RestoreMachinePowerSettings();
  LogInfo("InfoSs:SerStop");
}

void MachineResumes() {
  TheCoreState().EventsFrozen = 0;
  PowerControlState& power = ThePowerControlState();
  power.SystemAwake = 1;
  SetServerEnabled(true);
  // After an idle stand-by or hibernate the user has not come back yet.
  if (power.PowerState == 4 || power.PowerState == 2) return;
  ResetIdleActions();
  EndIdlePhase();
  Call(TheRequestNeighbours().SettingWorkingbrightness);
  if (const auto& apply = TheSettingsHooks().ApplySchemeToWindows) apply(*Settings().ActiveScheme.Copy());
}

void MachineSuspends(int kind) {
  if (ThePowerControlState().SuspendByAgent != 0) return;
  if (const auto& hook = TheRequestNeighbours().BeforeHibernateAndStandByEventSetting) hook(kind, 0);
}

bool ClientMayTalk(const platform::PipeServer& pipe) {
  const auto uid = pipe.ClientUid();
  return uid && (*uid == 0 || *uid == static_cast<std::uint32_t>(::getuid()));
}

void RunListener() {
  LogInfo("InfoS:SerStop");
  platform::PipeServer& pipe = TheServicePipe().ServicePipe;
  platform::ManualResetEvent& stop = Events().StopEvent;
  const int stopFd = stop.PollFd();
  while (!stop.IsSet()) {
    if (!pipe.IsValid()) {
      if (const long error = pipe.Create(kServicePipeName); error != platform::kErrorSuccess) {
        LogError("ErrorN0:5\tCode:%ld", error);
        stop.Wait(kPipeRetryPause);
        continue;
      }
    }
    const long connected = pipe.Connect(stopFd);
    if (connected == platform::kErrorOperationAborted) break;
    if (connected != platform::kErrorSuccess && connected != platform::kErrorPipeConnected) {
      stop.Wait(kPipeRetryPause);
      continue;
    }
    if (!ClientMayTalk(pipe)) {
      pipe.Disconnect();
      continue;
    }
    char buffer[kPipeReadBytes];
    std::size_t bytes = 0;
    const long read = pipe.Read(buffer, bytes, stopFd);
    if (read == platform::kErrorOperationAborted) break;
    if ((read != platform::kErrorSuccess && read != platform::kErrorMoreData) || bytes == 0) {
      pipe.Disconnect();
      LogError("ErrorN0:22\tCode:%ld", read == platform::kErrorSuccess ? platform::kErrorBrokenPipe : read);
      continue;
    }
    if (ActOnPipeWord(WordOf(std::string_view(buffer, bytes)))) {
      pipe.Disconnect();
      break;
    }
  }
  if (const long error = pipe.Close(); error != platform::kErrorSuccess) LogError("ErrorN0:26\tCode:%ld", error);
}

}  // namespace

ServicePipeState& TheServicePipe() {
  static ServicePipeState state;
  return state;
}

void ResetServicePipeState() { TheServicePipe().ServicePipe.Close(); }

PipeWord WordOf(std::string_view message) {
  const std::string_view text = message.substr(0, message.find('\0'));
  for (const WordText& w : kWords) {
    if (text.find(w.text) != std::string_view::npos) return w.word;
  }
  return PipeWord::kNone;
}

bool CreateServicePipe() {
  platform::PipeServer& pipe = TheServicePipe().ServicePipe;
  if (const long error = pipe.Create(kServicePipeName); error != platform::kErrorSuccess) {
    LogError("ErrorN0:5\tCode:%ld", error);
    return false;
  }
  return true;
}

void CheckingStopSvc() { Guarded("#7\tCode:%s", [] { RunListener(); }); }

bool ActOnPipeWord(PipeWord word) {
  switch (word) {
    case PipeWord::kMachine:
      MachineShutsDown();
      return true;
    case PipeWord::kStandBy:
      MachineSuspends(kStandbyKind);
      return false;
    case PipeWord::kHibernate:
      MachineSuspends(kHibernateKind);
      return false;
    case PipeWord::kResume:
      MachineResumes();
      return false;
    case PipeWord::kUser:
      AgentStopSequence();
      AgentClock().Sleep(kStopSettleWait);
      RestoreMachinePowerSettings();
      LogInfo("InfoSs:SerStop");
      return true;
    case PipeWord::kNone:
      return false;
  }
  return false;
}

std::optional<std::uint32_t> ReadServicePid() {
  std::uint32_t pid = 0;
  if (QueryServicePid(pid) != platform::kErrorSuccess) return std::nullopt;
  return pid;
}

void AgentStopSequence() {
  EndService();
  PowerControlState& power = ThePowerControlState();
  power.CheckActivitiesFlag = 0;
  power.AdminNoticeFlag = 0;
  SendToUser(kCommandShutdown, kToConsoleUser);
  if (power.ShutdownState == 2) {
    EndIdlePhase();
    StoreLastAddress();
  }
  SavePersistedTotals();
  SetStopEvents(false);
}

void HandleServiceStopRequest() {
  AgentStopSequence();
  RestoreMachinePowerSettings();
  LogInfo("InfoSs:SerStop");
  AgentClock().Sleep(kServiceStopExitWait);
  platform::ExitProcess(0);
}

}  // namespace zlv
