#include "agent/app/startup.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

#include "agent/accounting/day_close.h"
#include "agent/accounting/energy_counters.h"
#include "agent/accounting/power_model.h"
#include "agent/app/agent_seams.h"
#include "agent/app/agent_stop.h"
#include "agent/app/helper_files.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/agent_identity.h"
#include "agent/base/agent_log.h"
#include "agent/base/core_state.h"
#include "agent/base/day_files.h"
#include "agent/base/logout_thread.h"
#include "agent/base/machine_power.h"
#include "agent/base/os_version.h"
#include "agent/base/power_state.h"
#include "agent/base/program_launch.h"
#include "agent/base/worker_slots.h"
#include "agent/devices/device_control.h"
#include "agent/machine/machine_identity.h"
#include "agent/machine/system_info.h"
#include "agent/power/machine_power_settings.h"
#include "agent/power/power_settings.h"
#include "agent/reports/update_folders.h"
#include "agent/requests/proxy_requests.h"
#include "agent/requests/request_server.h"
#include "agent/schedule/scheduler_tasks.h"
#include "agent/schedule/scheduler_thread.h"
#include "agent/settings/active_scheme.h"
#include "agent/settings/settings_records.h"
#include "agent/settings/settings_repair.h"
#include "agent/settings/snooze_settings.h"
#include "common/agent_instance.h"
#include "common/install_path.h"
#include "common/log.h"
#include "common/privilege.h"
#include "platform/fault_switch.h"
#include "platform/net.h"
#include "platform/owned_files.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace zlv {
namespace {

// The failure lines of the five events, in their order of creation.
constexpr const char* kEventFailureLines[kSharedEvents] = {
    "ErrorN0:3\tCode:%d",   // StopEvent
    "ErrorN0:4\tCode:%d",   // EventCodeEvent
    "ErrorN0:#4\tCode:%d",  // PauseEndEvent
    "ErrorN0:#4\tCode:%d",  // PerfmonChangedEvent
    "ErrorN0:#4\tCode:%d",  // SchedulerChangedEvent
};
// The platform's error number of an event that cannot be created (not enough memory).
constexpr long kEventCreateFailure = 8;

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void CallSetActScheme(const Powersettings& scheme, int mode) {
  TheMachinePowerSettings().SetActScheme(scheme, TheFrameState().Windows2000Mode, mode);
}

std::string Narrow(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

// Starts `routine` in `slot` when its subsystem has installed one; a failed
// creation is logged with the slot's own line and start-up goes on.
void StartSlot(std::size_t slot, WorkerRoutine routine, const char* failureLine) {
  if (!routine) return;
  if (const long error = StartWorker(slot, routine); error != 0) LogError(failureLine, static_cast<int>(error));
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure parts

CommandLineSwitches ParseCommandLine(std::string_view commandLine) {
  CommandLineSwitches switches;
  switches.debug = Contains(commandLine, "ZELVANEDEBUG");
  switches.trace = switches.debug && Contains(commandLine, "TRACKING");
  return switches;
}

bool IsRemovableFolderName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (const char16_t c : name)
    if (c < 0x20 || c == u'/' || c == u'\\' || c == u':' || c == 0x7F) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Wiring

void WireFrameHooks() {
  DayFileHooks& day = TheDayFileHooks();
  day.FindingUptime = [](BootTimeRecord& boot, std::uint64_t uptimeMs, std::int32_t& bootedToday) {
    BootTimeFields fields{};
    int today = bootedToday;
    FindingUptime(fields, uptimeMs, today);
    boot = BootTimeRecord{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
    bootedToday = today;
  };
  day.StoreActscheme = [](std::int32_t shutdownEventFlag, std::int32_t powerCalcFlag) {
    UpdateActiveScheme([&](Powersettings& scheme) {
      // A shutdown recorded meanwhile wrote the flag the next start reads
      // (looked at under the scheme writers' lock that its record takes too).
      if (ThePowerControlState().ShutdownState == kShutdownRecorded) return;
      scheme.Shutdownevntflag = shutdownEventFlag;
      scheme.PowerCalcflag = powerCalcFlag;
    });
  };
  day.HibernateMinusStandby = [] {
    return Settings().ActiveScheme.Read([](const Powersettings& s) { return s.Hibernatetime - s.StandBytime; });
  };

  SettingsHooks& settings = TheSettingsHooks();
  settings.StartOrWakeScheduler = [](bool start) { StartOrWakeSchedulerThread(start, true); };
  settings.DeleteJobTasks = [](const SchedulerSettings& jobs) {
    DeleteJobTasksOfVersion(jobs, TheFrameState().OsVersion.majorVersion);
  };
  day.LogRunningSchedulerTasks = [] { LogRunningSchedulerTasks(); };

  if (const WorkerRoutine routine = TheWorkerRoutines().AfterLogoutIdletimeThreadTracking) {
    SetLogoutThreadStarter([routine] { return StartWorker(kSlotAfterLogout, routine); });
  } else {
    SetLogoutThreadStarter(nullptr);  // InitiateLogoutThread then only sets its flags
  }
}

// ---------------------------------------------------------------------------
// The steps

void ReadCommandLineSwitches(std::string_view commandLine) {
  const CommandLineSwitches switches = ParseCommandLine(commandLine);
  FrameState& frame = TheFrameState();
  frame.DebugFlag = switches.debug ? 1 : 0;
  frame.TraceFlag = switches.trace ? 1 : 0;
  SetTracing(switches.trace);
  // Without "ZELVANEDEBUG" the console window is hidden. There is none to hide
  // here: the service starts the agent with its standard streams on /dev/null.
}

namespace {

// The agent's instance lock, held from the check to the end of the process.
struct HeldInstanceLock {
  std::mutex mutex;
  std::filesystem::path file;
  std::optional<platform::FileLock> lock;
};

HeldInstanceLock& TheInstanceLock() {
  static auto* held = new HeldInstanceLock;  // never let go before the process ends
  return *held;
}

// Takes the machine's agent lock unless this process holds it already.
// False only when another process holds it: a lock that cannot be made (a
// machine folder that fails the checks) leaves the decision to the count.
bool TakeInstanceLock() {
  HeldInstanceLock& held = TheInstanceLock();
  std::lock_guard guard(held.mutex);
  const std::filesystem::path file = AgentInstanceLockFile();
  if (held.lock && held.file == file) return true;
  held.lock.reset();
  if (!platform::MakeOwnedFolder(platform::MachineFolder())) return true;
  held.lock.emplace(file, platform::kNoOwner, kAgentInstanceLockWait);
  if (held.lock->held()) {
    held.file = file;
    return true;
  }
  const bool taken = held.lock->error() == EWOULDBLOCK;
  held.lock.reset();
  return !taken;
}

}  // namespace

bool CheckSingleInstance() {
  ScanFlags().AgentInstances = 0;
  Checkingwhichprocessrunning(kScanAgentInstances);
  // The count takes only this user's processes that run this program's own
  // executable; an agent it cannot tell (its executable unreadable, an
  // older binary that an update replaced) holds the instance lock.
  if (ScanFlags().AgentInstances < 2 && TakeInstanceLock()) return true;
  std::fwrite(kAlreadyRunningText.data(), 1, kAlreadyRunningText.size(), stdout);
  std::fflush(stdout);
  platform::ExitProcess(0);
  return false;
}

bool FindInstallFolder() {
  platform::NarrowField<256> path;
  getenvname(path);
  // Root's agent writes its logs and settings there and listens on the port
  // its files name: a folder that another user could change is refused
  // before anything is read or written in it (no log can be opened yet).
  if (!InstallFolderTrusted(path.view())) {
    const std::string line = std::string(kInstallFolderRefusedText) + std::string(path.view()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    platform::ExitProcess(0);
    return false;
  }
  SetInstallPath(path.view());
  return true;
}

void OpenAgentLogs() {
  // LogLock exists before the first line can be written (a function-local static).
  SetLogSink(&AgentLogSink());
  Intiliazelogs(1);
  LogInfo("InfoS:Main");
}

void CreateServicePipe() {
  int fd = -1;
  if (const long error = platform::CreatePipeServer(kServicePipeName, fd); error != platform::kErrorSuccess) {
    LogError("ErrorN0:5\tCode:%d", static_cast<int>(error));
    return;
  }
  TheFrameState().ServicePipe = fd;
}

void StartSockets() {
  if (const int error = platform::SocketsStartup(); error != 0) LogError("ErrorN0:28:\tCode:%d", error);
}

bool LoadMachineDetails() {
  MachineDetails& details = TheMachineDetails();
  details = MachineDetails{};
  GettingMachineDetails(details);
  if (!details.OsCaption.empty() || !details.Manufacturer.empty()) return true;
  // The persisted totals are not loaded yet: there is nothing to save.
  WriteLogLine(kWmiMissingLine, kLogInfo);
  platform::ExitProcess(0);
  return false;
}

void LoadPersistedState() {
  const MachineDetails& details = TheMachineDetails();
  AgentIdFields fields;
  fields.processorId = Narrow(details.ProcessorId.view());
  fields.diskSerial = Narrow(details.DiskSerial.view());
  fields.macAddress = Narrow(details.MacDash.view());
  SetAgentIdFields(fields);
  LoadAgentState();
  TheFrameState().TotalsLoaded = true;
}

void ReadOsVersion() {
  platform::OsVersionInfo version = ClearedOsVersion();
  GetOsVersionInfo(version);  // a failed read leaves the cleared record
  FrameState& frame = TheFrameState();
  frame.OsVersion = version;
  frame.Windows2000Mode =
      IsWindows2000(TheMachineDetails().OsCaption.view(), version.majorVersion, version.minorVersion) ? 1 : 0;
}

void CreateSharedEvents() {
  FrameState& frame = TheFrameState();
  CreateAgentEvents();
  for (std::size_t i = 0; i < kSharedEvents; ++i) {
    const bool failed = platform::TakeFault(StartupFaultSwitches().createEvent[i]);
    frame.EventCreated[i] = !failed;
    if (failed) LogError(kEventFailureLines[i], static_cast<int>(kEventCreateFailure));
  }
  frame.EventsReady = true;
  // A stop asked for before the events existed takes effect now.
  if (frame.StopRequested) RequestOrderlyStop();
}

void ReadPreviousRunState() {
  const ActiveSchemeState state = LoadActiveSchemeState(TheMachineDetails().IpAddress.view());
  CoreState& core = TheCoreState();
  core.ShutdownEventFlag = state.ShutdownEventFlag;
  core.PowerCalcFlag = state.PowerCalcFlag;
  TheFrameState().LastLocalIP.Set(platform::NarrowField<50>(state.LastLocalIP));
}

void ReadPowerCapabilities() {
  TheFrameState().BatteriesPresent = ClearedPowerCapabilities().SystemBatteriesPresent == 1 ? 1 : 0;
}

void SaveMachineDefaults() {
  if (CanOpenForReading(InstallFile(kMachineDefaultsFile))) return;
  // Without a saved copy the machine holds its own values: the agent changes
  // them only once they are saved, so they are saved whatever they are.
  CallSetActScheme(*Settings().ActiveScheme.Copy(), kSchemeSave);
}

void ApplyActiveScheme() {
  LoadActiveScheme(platform::Utf8ToUtf16(TheMachineDetails().IpAddress.view()), TheCoreState().PowerCalcFlag);
  CallSetActScheme(*Settings().ActiveScheme.Copy(), kSchemeApply);
}

void ReadHostSettings() { LoadHostSettings(TheFrameState().OsVersion.majorVersion); }

void ReadActivePolicy() { LoadActivePolicy(); }

void ReadSnoozeSettings() { LoadSnoozeSettings(); }

std::int32_t ReadSchedulerJobs() { return LoadSchedulerSettings(); }

void ReadNameLists() { LoadNameLists(); }

void ReadProxySettings() { LoadProxySettings(); }

// The power model's own family tables.
void RefreshPowerFigures() { RefreshPowerCalSettings(TheFrameState().BatteriesPresent == 1); }

void ReadDeviceSettings() { LoadDeviceSettingsWithStore(); }

void PrepareEnergyAndDays() {
  ClearEnergyCounters();
  GettingEstimatedPowerInformation(0);
  DelFile();
  AdjustingPrivilagesToProcess();
}

void RemoveLeftoverUpdateFolder() {
  FileListTable folders;
  FindUpdteDirectorytree(platform::Utf8ToUtf16(InstallPath() + "bin"), folders, kListFolders);
  if (folders.names.empty()) return;
  // The name comes from a listing of a folder others may write to: only a
  // plain name below "bin" may be removed, and only a real folder.
  const std::u16string& first = folders.names.front();
  if (!IsRemovableFolderName(first)) return;
  const std::filesystem::path folder = InstallFile("bin\\" + Narrow(first));
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return;
  std::filesystem::remove_all(folder, ec);
}

void StartWorkers(std::int32_t jobCount) {
  const WorkerRoutines& n = TheWorkerRoutines();
  StartSlot(kSlotServicePipe, n.CheckingStopSvc, "ErrorN0:7\tCode:%d");
  StartSlot(kSlotRequestServer, n.CheckingSocketRequest, "ErrorN0:8\tCode:%d");
  StartSlot(kSlotIdleTracking, n.IdletimeTracking, "ErrorN0:11\tCode:%d");
  StartSlot(kSlotEventDispatch, n.Eventsendingthread, "ErrorN0:@11\tCode:%d");
  settime(kSettimeAgentStart);
  StorePendingStartFlags();
  StartSlot(kSlotPauseExpiry, n.PauseTimeExpire, "ErrorN0:8\tCode:%d");
  InitiateLogoutThread(kLogoutCountFromZero);
  if (jobCount > 0) StartSchedulerThread();
}

void StartSchedulerThread() { StartOrWakeSchedulerThread(true, false); }

void StartOrWakeSchedulerThread(bool start, bool wake) {
  const WorkerRoutine routine = TheWorkerRoutines().SchedulerTracking;
  const auto create = [routine]() -> long { return routine ? StartWorker(kSlotScheduler, routine) : 0; };
  if (!routine) {
    // Nothing to start: only a running loop is told.
    StartOrWakeScheduler(false, wake, nullptr);
    return;
  }
  if (const long error = StartOrWakeScheduler(start, wake, create); error != 0)
    LogError("ErrorN0:@@10\tCode:%d", static_cast<int>(error));
}

bool RunStartup(std::string_view commandLine) {
  ReadCommandLineSwitches(commandLine);
  return RunStartupAfterSwitches();
}

bool RunStartupAfterSwitches() {
  WireFrameHooks();
  if (!CheckSingleInstance()) return false;
  if (!FindInstallFolder()) return false;
  OpenAgentLogs();
  // Before any settings file is read: what a crash left half done.
  RepairSettingsFiles();
  CreateServicePipe();
  StartSockets();
  if (!LoadMachineDetails()) return false;
  LoadPersistedState();
  ReadOsVersion();
  CreateSharedEvents();
  ReadPreviousRunState();
  ReadPowerCapabilities();
  SaveMachineDefaults();
  WriteHelperFiles();
  ApplyActiveScheme();
  ReadHostSettings();
  ReadActivePolicy();
  ReadSnoozeSettings();
  const std::int32_t jobs = ReadSchedulerJobs();
  ReadNameLists();
  ReadProxySettings();
  RefreshPowerFigures();
  ReadDeviceSettings();
  PrepareEnergyAndDays();
  RemoveLeftoverUpdateFolder();
  StartWorkers(jobs);
  return true;
}

void StartupFaults::Clear() {
  for (auto& counter : createEvent) counter = 0;
}

StartupFaults& StartupFaultSwitches() {
  static StartupFaults faults;
  return faults;
}

}  // namespace zlv
