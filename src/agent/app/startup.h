// The agent's start-up: a fixed order of steps, each a function over the
// process-wide state, so that a test can run one step, or reset the state and
// run them all again as a restart would. Failures are logged and start-up
// goes on; only the single-instance check and the machine details (no WMI)
// end the process (platform::ExitProcess; with an exit hook installed they
// return false instead).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace zlv {

// Texts of the two exits during start-up.
inline constexpr std::string_view kAlreadyRunningText = "Agent is Already Running...";
inline constexpr std::string_view kWmiMissingLine = "InfoS:WMI Service is Not Running Please start wmi sericve";

// The command-line switches.
struct CommandLineSwitches {
  bool debug = false;  // "ZELVANEDEBUG", case-sensitive, anywhere
  bool trace = false;  // "TRACKING" as well; alone it has no effect
};
CommandLineSwitches ParseCommandLine(std::string_view commandLine);

// A folder name from a listing that may be removed under the install folder:
// a plain name, not ".", ".." or one holding a separator, ":" or a control character.
bool IsRemovableFolderName(std::u16string_view name);

// Installs the agent's own routines into the seams of the day files, the
// settings requests and the after-logout start (the active scheme's file and
// numbers, the boot time, the scheduler and after-logout slots, the power
// control's SetActScheme, and the debug switch of the power model's samples).
// Called first by RunStartupAfterSwitches.
void WireFrameHooks();

// ---------------------------------------------------------------------------
// The steps, in the order RunStartup runs them.

// Sets DebugFlag and TraceFlag, and tracing with them.
void ReadCommandLineSwitches(std::string_view commandLine);
// Counts the running agents (this user's processes of this machine that run
// this program's executable) and takes the machine's agent lock
// (AgentInstanceLockFile), held for the process's life; with a second agent
// counted, or the lock held by another process, prints kAlreadyRunningText
// on standard output and ends the process. False when it ended.
bool CheckSingleInstance();
// The install folder (getenvname) into InstallPath. Run as root, a folder
// that fails InstallFolderTrusted is refused: kInstallFolderRefusedText and
// the path on standard error, and the process ends. False when it ended.
bool FindInstallFolder();
// Installs the agent's log writer, opens the agent log and the day files
// (Intiliazelogs mode 1) and logs "InfoS:Main".
void OpenAgentLogs();
// (Here what a crash left half done in the settings files is repaired:
// RepairSettingsFiles, settings_repair.h.)

// Creates the service pipe's server end; "ErrorN0:5\tCode:%d" on failure.
void CreateServicePipe();
// Starts the sockets library; "ErrorN0:28:\tCode:%d" on failure.
void StartSockets();
// Fills MachineDetails; when both the OS name and the manufacturer are
// empty logs kWmiMissingLine and ends the process. False when it ended.
bool LoadMachineDetails();
// Product key values, agent id, pause end and persisted totals.
void LoadPersistedState();
// The OS version, and Windows2000Mode.
void ReadOsVersion();
// The five events, in their order; "ErrorN0:3", "ErrorN0:4", then
// "ErrorN0:#4" ("\tCode:%d") for each that cannot be created.
void CreateSharedEvents();
// ActiveScheme.xml: ActiveSchemeName, ShutdownEventFlag, PowerCalcFlag,
// LastLocalIP (an empty one, "127.0.0.1" or "0.0.0.0" gives the machine's address).
void ReadPreviousRunState();
// The power capabilities: whether system batteries are present.
void ReadPowerCapabilities();
// Saves the machine's own power settings (SetActScheme mode 1) unless their
// file (kMachineDefaultsFile, power_settings.h) can be opened for reading.
void SaveMachineDefaults();
// (Here the helper files are rewritten: WriteHelperFiles, helper_files.h.)

// Reads the active scheme (with the machine's address as LocalIP) and
// applies it at once (SetActScheme mode 2, which leaves the machine's
// settings as they are when SaveMachineDefaults could not save them).
void ApplyActiveScheme();
// conf\hconfig.xml, and its public copy by the OS's major version.
void ReadHostSettings();
// The active scheme's policy.
void ReadActivePolicy();
// The snooze settings.
void ReadSnoozeSettings();
// The scheduled jobs; returns their count.
std::int32_t ReadSchedulerJobs();
// The lists of scheme and policy names.
void ReadNameLists();
// The proxy settings, and the password between the file and "var12"
// (a password found in the file is taken out of it).
void ReadProxySettings();
// The power figures (with whether batteries are present).
void RefreshPowerFigures();
// The device control settings.
void ReadDeviceSettings();
// Clears the energy counters, closes a finished day, keeps the retention
// list and enables the shutdown privilege.
void PrepareEnergyAndDays();
// Removes the first leftover update folder under "bin" with its content.
void RemoveLeftoverUpdateFolder();
// Starts the workers in their order, records the start in the events
// file, starts the after-logout thread and, with jobs, the scheduler.
void StartWorkers(std::int32_t jobCount);

// Starts the scheduler thread in slot 2 (when it is installed) and sets
// SchedulerThreadStarted; "ErrorN0:@@10\tCode:%d" when it cannot be created.
void StartSchedulerThread();
// The starters after start-up (ApplySchedulerSettings, the scheduler pull):
// StartOrWakeScheduler with the installed routine, its failure logged as above.
void StartOrWakeSchedulerThread(bool start, bool wake);

// Fault switches (tests): each counter makes that many of the next creations
// of its event (in the order of creation, StopEvent first) fail.
struct StartupFaults {
  std::array<std::atomic<int>, 5> createEvent{};
  void Clear();
};
StartupFaults& StartupFaultSwitches();

// The command-line switches, then RunStartupAfterSwitches. False when the
// process was ended during start-up (a second agent, or no machine details).
// Tests start the agent this way; AgentMain reads the switches itself, before
// its trace of main opens.
bool RunStartup(std::string_view commandLine);
// WireFrameHooks and every step after the switches, from the single-instance
// check to the workers (main traces its entry in between, which needs the
// switches' tracing on).
bool RunStartupAfterSwitches();

}  // namespace zlv
