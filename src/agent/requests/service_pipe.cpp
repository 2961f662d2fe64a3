#include "agent/requests/service_pipe.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "agent/accounting/day_close.h"
#include "agent/accounting/energy_counters.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/core_state.h"
#include "agent/base/day_files.h"
#include "agent/base/power_state.h"
#include "agent/base/program_launch.h"
#include "agent/machine/machine_identity.h"
#include "agent/power/link_wire.h"
#include "agent/power/machine_power_settings.h"
#include "agent/power/power_actions.h"
#include "agent/power/power_settings.h"
#include "agent/power/session_sender.h"
#include "agent/requests/request_server_state.h"
#include "agent/settings/active_scheme.h"
#include "agent/settings/settings_records.h"
#include "common/install_path.h"
#include "common/log.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace zlv {
namespace {

struct WordText {
  std::string_view text;
  PipeWord word;
};
constexpr WordText kWords[] = {
    {"Machine", PipeWord::kMachine}, {"StandBy", PipeWord::kStandBy}, {"Hibernate", PipeWord::kHibernate},
    {"Resume", PipeWord::kResume},   {"User", PipeWord::kUser},
};

void SetStopEvents(bool withEventCode) {
  AgentEvents& events = Events();
  if (withEventCode) events.EventCodeEvent.Set();
  events.SchedulerChangedEvent.Set();
  events.PauseEndEvent.Set();
  events.PerfmonChangedEvent.Set();
  events.StopEvent.Set();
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

// Keeps the address of this run in ActiveScheme.xml for the next start: the
// last local address, or the machine's own when that is none.
void StoreLastAddress() {
  const std::string last(TheFrameState().LastLocalIP.Get().view());
  const std::u16string address = platform::Utf8ToUtf16(
      last.empty() || last == "127.0.0.1" ? std::string(TheMachineDetails().IpAddress.view()) : last);
  UpdateActiveScheme([&](Powersettings& scheme) { scheme.LocalIP = address; });
}

void MachineShutsDown() {
  BeforeShutdownEventSetting();
  // The samples taken since the last pair count for five minutes each.
  AddPendingSamplesAtShutdown();
  GettingEstimatedPowerInformation(1);
  SaveTotalsIfLoaded();
  SetStopEvents(true);
  AgentClock().Sleep(kStopSettleWait);
  TheEnergyState().Counters.Update([](EnergyCounters& counters) { counters.Samples.fill(0); });
  ActSchemeOnMachine(kSchemeRestore);
  LogInfo("InfoSs:SerStop");
}

void MachineResumes() {
  TheCoreState().EventsFrozen = 0;
  PowerControlState& power = ThePowerControlState();
  power.SystemAwake = 1;
  SetServerEnabled(true);
  // After an idle stand-by or hibernate the user has not come back yet.
  if (power.PowerState == kPowerStateIdleHibernate || power.PowerState == kPowerStateIdleStandby) return;
  ResetIdleActions();
  EndIdlePhase();
  SettingWorkingbrightness();
  ActSchemeOnMachine(kSchemeApply);
}

void MachineSuspends(int kind) {
  if (ThePowerControlState().SuspendByAgent != 0) return;
  BeforeHibernateAndStandByEventSetting(kind, 0);
}

bool ClientMayTalk(int instance) {
  const auto uid = platform::PipePeerUid(instance);
  return uid && (*uid == 0 || *uid == static_cast<std::uint32_t>(::getuid()));
}

// The server end: start-up's, or a new one while there is none.
int ServerEnd() {
  FrameState& frame = TheFrameState();
  if (const int fd = frame.ServicePipe.load(); fd >= 0) return fd;
  int fd = -1;
  if (const long error = platform::CreatePipeServer(kServicePipeName, fd); error != platform::kErrorSuccess) {
    LogError("ErrorN0:5\tCode:%ld", error);
    return -1;
  }
  frame.ServicePipe = fd;
  return fd;
}

// Reads one message of a connected instance and acts on its word. False when
// the instance is finished (gone or broken: logged); `ends` is set when the
// word ends the listener.
bool ReadWord(int instance, bool& ends) {
  char buffer[kPipeReadBytes];
  std::size_t bytes = 0;
  const long read = platform::ReadPipeMessage(instance, buffer, bytes);
  if ((read != platform::kErrorSuccess && read != platform::kErrorMoreData) || bytes == 0) {
    LogError("ErrorN0:22\tCode:%ld", read == platform::kErrorSuccess ? platform::kErrorBrokenPipe : read);
    return false;
  }
  ends = ActOnPipeWord(WordOf(std::string_view(buffer, bytes)));
  return true;
}

// The connected clients, the one heard from longest ago first. The service
// keeps one connection for all its words, silent for hours between them, so
// a silent client is not dropped for its silence; it is only never waited
// on alone, and beyond kMaxPipeClients the one silent longest goes.
class PipeClients {
 public:
  ~PipeClients() {
    for (const int fd : fds_) ::close(fd);
  }
  const std::vector<int>& fds() const { return fds_; }
  void Add(int instance) {
    if (fds_.size() >= kMaxPipeClients) {
      LogError("ErrorN0:22\tCode:%d", static_cast<int>(platform::kErrorPipeBusy));
      ::close(fds_.front());
      fds_.erase(fds_.begin());
    }
    fds_.push_back(instance);
  }
  // The client at `index` was heard from: it goes last.
  void Heard(std::size_t index) { std::rotate(fds_.begin() + static_cast<std::ptrdiff_t>(index),
                                              fds_.begin() + static_cast<std::ptrdiff_t>(index) + 1, fds_.end()); }
  void Drop(std::size_t index) {
    ::close(fds_[index]);  // the instance is disconnected; the server end waits for the next
    fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(index));
  }

 private:
  std::vector<int> fds_;
};

// Waits for any client or a new one; true when the listener ends.
bool ServeOnce(int server, PipeClients& clients, int stopFd) {
  std::vector<int> fds = clients.fds();
  fds.push_back(server);
  const auto ready = std::make_unique<bool[]>(fds.size());
  const platform::WaitResult result =
      platform::WaitAnyReadable(fds, std::span<bool>(ready.get(), fds.size()), std::nullopt, stopFd);
  if (result == platform::WaitResult::kWoken) return true;
  if (result == platform::WaitResult::kFailed) {
    Events().StopEvent.Wait(kPipeRetryPause);
    return false;
  }
  // Clients first, from the last: dropping one leaves the indexes before it.
  for (std::size_t i = clients.fds().size(); i-- > 0;) {
    if (!ready[i]) continue;
    bool ends = false;
    if (!ReadWord(clients.fds()[i], ends)) {
      clients.Drop(i);
    } else {
      clients.Heard(i);
    }
    if (ends) return true;
  }
  if (!ready[fds.size() - 1]) return false;
  int instance = -1;
  const long accepted = platform::AcceptPipeClient(server, instance, stopFd);
  if (accepted == platform::kErrorOperationAborted) return true;
  if (accepted != platform::kErrorSuccess) {
    Events().StopEvent.Wait(kPipeRetryPause);
    return false;
  }
  if (!ClientMayTalk(instance)) {
    ::close(instance);
    return false;
  }
  clients.Add(instance);
  return false;
}

void RunListener() {
  LogInfo("InfoS:SerStop");
  platform::ManualResetEvent& stop = Events().StopEvent;
  const int stopFd = stop.PollFd();
  {
    PipeClients clients;
    while (!stop.IsSet()) {
      const int server = ServerEnd();
      if (server < 0) {
        stop.Wait(kPipeRetryPause);
        continue;
      }
      if (ServeOnce(server, clients, stopFd)) break;
    }
  }
  const int server = TheFrameState().ServicePipe.exchange(-1);
  if (server >= 0 && !platform::ClosePipeServer(kServicePipeName, server))
    LogError("ErrorN0:26\tCode:%ld", platform::kErrorInvalidHandle);
}

}  // namespace

PipeWord WordOf(std::string_view message) {
  const std::string_view text = message.substr(0, message.find('\0'));
  for (const WordText& w : kWords) {
    if (text.find(w.text) != std::string_view::npos) return w.word;
  }
  return PipeWord::kNone;
}

void CheckingStopSvc() { Guarded("#7\tCode:%s", [] { RunListener(); }); }

bool ActOnPipeWord(PipeWord word) {
  // After "Machine" the service waits a fixed time for the agent's end and
  // then ends it: the stop's waits count from the word's arrival. ("User"
  // is answered by ending the service first, so nothing ends the agent
  // after it; its stop counts from its own start.)
  if (word == PipeWord::kMachine) MarkStopBegun();
  switch (word) {
    case PipeWord::kMachine:
      MachineShutsDown();
      return true;
    case PipeWord::kStandBy:
      MachineSuspends(kRequestedStandby);
      return false;
    case PipeWord::kHibernate:
      MachineSuspends(kRequestedHibernate);
      return false;
    case PipeWord::kResume:
      MachineResumes();
      return false;
    case PipeWord::kUser:
      AgentStopSequence();
      AgentClock().Sleep(kStopSettleWait);
      ActSchemeOnMachine(kSchemeRestore);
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
  // The agent's own stop: the program is told, and asked nothing.
  SendToUser(ShutdownCommand, kSendToConsoleUser, {.checkActivities = 0, .adminNotice = 0});
  if (ThePowerControlState().ShutdownState == kShutdownArmed) {
    EndIdlePhase();
    StoreLastAddress();
  }
  SaveTotalsIfLoaded();
  SetStopEvents(false);
}

void HandleServiceStopRequest() {
  AgentStopSequence();
  ActSchemeOnMachine(kSchemeRestore);
  LogInfo("InfoSs:SerStop");
  AgentClock().Sleep(kServiceStopExitWait);
  platform::ExitProcess(0);
}

}  // namespace zlv
