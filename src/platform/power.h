// The machine's power: its capabilities, suspend and hibernate, forced
// shutdown, restart and log-off, the command lines and shell starts that go
// with them, the screen saver switch, and the store of the power settings of
// both OS generations (the older scheme functions' policy records and the
// newer power setting functions' value indices).
//
// On the emulated machine nothing acts on the real one. Every action is a
// line of the machine's journal ("power: ..."), and the state stands in
// <machine>/power/:
//   suspend-script     one line per coming suspend, consumed in order:
//                      "fail" (the call fails), or the whole seconds the
//                      machine stays suspended; without a line, 60 seconds
//   policies.txt       the older generation's store ("name=value" lines)
//   settings.txt       the newer generation's store ("name=value" lines)
// A suspend waits its seconds on the given clock (the machine sleeps; the
// tick count runs on, as the platform's tick count counts suspended time)
// and posts the service manager's power events around the wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace platform {

// ---------------------------------------------------------------------------
// Constants

// How long an emulated suspend lasts when the script says nothing.
inline constexpr std::chrono::seconds kDefaultSuspendLength{60};

// The PO_THROTTLE values of the older processor policy.
inline constexpr std::uint8_t kThrottleNone = 0;
inline constexpr std::uint8_t kThrottleConstant = 1;
inline constexpr std::uint8_t kThrottleDegrade = 2;
inline constexpr std::uint8_t kThrottleAdaptive = 3;

// Power event types the service manager hands on (PBT_...).
inline constexpr std::uint32_t kPowerEventSuspend = 4;
inline constexpr std::uint32_t kPowerEventResumeSuspend = 7;
inline constexpr std::uint32_t kPowerEventResumeAutomatic = 18;

// The error numbers the facility answers with.
inline constexpr std::uint32_t kPowerErrorModuleNotFound = 126;  // the library cannot be loaded
inline constexpr std::uint32_t kPowerErrorProcNotFound = 127;    // the library lacks the function
inline constexpr std::uint32_t kPowerErrorGenFailure = 31;       // the action failed

// Setting identities of the newer generation (published GUIDs, lower case).
inline constexpr std::string_view kGuidVideoSubgroup = "7516b95f-f776-4464-8c53-06167f40cc99";
inline constexpr std::string_view kGuidVideoPowerdown = "3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e";
inline constexpr std::string_view kGuidSleepSubgroup = "238c9fa8-0aad-41ed-83f4-97be242c8f20";
inline constexpr std::string_view kGuidStandbyTimeout = "29f6c1db-86da-48c5-9fdb-f2b67b1f44da";
inline constexpr std::string_view kGuidHibernateTimeout = "9d7815a6-7ee4-497e-8888-515a05f02364";
inline constexpr std::string_view kGuidAllowRtcWake = "bd3b718a-0680-4d9d-8ab2-e1d2b4ac806d";
inline constexpr std::string_view kGuidDiskSubgroup = "0012ee47-9041-4b5d-9b77-535fba8b1442";
inline constexpr std::string_view kGuidDiskPowerdown = "6738e2c4-e8a5-4a42-b16a-e040e769756e";
inline constexpr std::string_view kGuidProcessorSubgroup = "54533251-82be-4824-96c1-47b60b740d00";
inline constexpr std::string_view kGuidThrottleMaximum = "bc5038f7-23e0-4960-96da-33abaf5935ec";
inline constexpr std::string_view kGuidThrottleMinimum = "893dee8e-2bef-41e0-89c6-b55d0929964c";
// The scheme active on a fresh machine.
inline constexpr std::string_view kGuidBalancedScheme = "381b4222-f694-41f0-9685-ff5bb260df2e";

// ---------------------------------------------------------------------------
// Records of the older generation (the fields the suite reads and writes)

// POWER_POLICY: timeouts in seconds, throttle policies PO_THROTTLE values.
struct PowerPolicy {
  std::uint32_t VideoTimeoutAc = 0;
  std::uint32_t VideoTimeoutDc = 0;
  std::uint32_t IdleTimeoutAc = 0;  // system stand-by
  std::uint32_t IdleTimeoutDc = 0;
  std::uint32_t SpindownTimeoutAc = 0;
  std::uint32_t SpindownTimeoutDc = 0;
  std::uint32_t DozeS4TimeoutAc = 0;  // hibernate after stand-by
  std::uint32_t DozeS4TimeoutDc = 0;
  std::uint8_t ThrottlePolicyAc = 0;
  std::uint8_t ThrottlePolicyDc = 0;
  friend bool operator==(const PowerPolicy&, const PowerPolicy&) = default;
};

// GLOBAL_POWER_POLICY: passed through unchanged by the suite.
struct GlobalPowerPolicy {
  std::uint32_t Revision = 1;
  friend bool operator==(const GlobalPowerPolicy&, const GlobalPowerPolicy&) = default;
};

// MACHINE_PROCESSOR_POWER_POLICY.
struct ProcessorPowerPolicy {
  std::uint32_t Revision = 1;
  std::uint8_t DynamicThrottleAc = kThrottleAdaptive;
  std::uint8_t DynamicThrottleDc = kThrottleAdaptive;
  friend bool operator==(const ProcessorPowerPolicy&, const ProcessorPowerPolicy&) = default;
};

// ---------------------------------------------------------------------------
// The power settings store ("powrprof"): opened for one operation, released after it.

class PowerSettingsStore {
 public:
  virtual ~PowerSettingsStore() = default;
  // Each answers true (older) or 0 (newer) on success; a failure leaves its
  // outputs unchanged and sets LastError().
  // Older generation.
  virtual bool GetActivePwrScheme(std::uint32_t& index) = 0;
  virtual bool GetCurrentPowerPolicies(GlobalPowerPolicy& global, PowerPolicy& policy) = 0;
  virtual bool ReadPwrScheme(std::uint32_t index, PowerPolicy& policy) = 0;
  // Stores `policy` as the scheme's and makes the scheme active.
  virtual bool SetActivePwrScheme(std::uint32_t index, const GlobalPowerPolicy& global, const PowerPolicy& policy) = 0;
  virtual bool ReadProcessorPwrScheme(std::uint32_t index, ProcessorPowerPolicy& policy) = 0;
  virtual bool WriteProcessorPwrScheme(std::uint32_t index, const ProcessorPowerPolicy& policy) = 0;
  // Newer generation: a scheme, subgroup and setting are GUID texts. Written
  // values are stored when the scheme is set active or the store released.
  virtual std::uint32_t PowerGetActiveScheme(std::string& scheme) = 0;
  virtual std::uint32_t PowerReadACValueIndex(std::string_view scheme, std::string_view subgroup,
                                              std::string_view setting, std::uint32_t& value) = 0;
  virtual std::uint32_t PowerReadDCValueIndex(std::string_view scheme, std::string_view subgroup,
                                              std::string_view setting, std::uint32_t& value) = 0;
  virtual std::uint32_t PowerWriteACValueIndex(std::string_view scheme, std::string_view subgroup,
                                               std::string_view setting, std::uint32_t value) = 0;
  virtual std::uint32_t PowerWriteDCValueIndex(std::string_view scheme, std::string_view subgroup,
                                               std::string_view setting, std::uint32_t value) = 0;
  virtual std::uint32_t PowerSetActiveScheme(std::string_view scheme) = 0;
  // The error number of the last failed call.
  virtual std::uint32_t LastError() const = 0;
  // Releases the library; false when that fails (FreeLibrary).
  virtual bool Release() = 0;
};

// Loads the machine's store; none when the library cannot be loaded (`error`
// is then kPowerErrorModuleNotFound).
std::unique_ptr<PowerSettingsStore> LoadPowerSettingsStore(std::uint32_t& error);

// The values of the stores as files hold them (tests look at them).
std::map<std::string, std::string> ReadPowerStoreFile(std::string_view name);

// ---------------------------------------------------------------------------
// Power actions

enum class ExitKind { kLogoff, kShutdown, kReboot };

class PowerManager {
 public:
  virtual ~PowerManager() = default;
  // GetPwrCapabilities: the capabilities of os.xml. False (record unchanged)
  // when the call fails; `found` false when the library lacks the function.
  virtual bool GetPwrCapabilities(SystemPowerCapabilities& capabilities, bool& found) = 0;
  // SetSuspendState: returns when the machine has resumed. False when it
  // could not suspend.
  virtual bool SetSuspendState(bool hibernate, bool force, bool disableWakeEvents) = 0;
  // ExitWindowsEx with the reason code; false when it fails.
  virtual bool ExitWindows(ExitKind kind, bool force, std::uint32_t reason) = 0;
  // The command interpreter for `line` ("powercfg hibernate on"): recorded,
  // never run. A "powercfg hibernate on|off" that finds hibernation already
  // in that state (as <machine>/power/hibernation holds it) changes nothing
  // and is not recorded again. Returns the interpreter's exit code (0).
  virtual int RunCommandLine(std::string_view line) = 0;
  // ShellExecute "open", hidden. False when the file is missing.
  virtual bool ShellOpenHidden(const std::filesystem::path& file) = 0;
  // SystemParametersInfo(SPI_SETSCREENSAVEACTIVE). False when it fails.
  virtual bool SetScreenSaverActive(bool active) = 0;
  // The error number of the last failed call.
  virtual std::uint32_t LastError() const = 0;
};

// The machine folder's power, waiting on `clock` while suspended.
std::unique_ptr<PowerManager> CreatePowerManager(Clock& clock);

// The end of every program of the machine folder that a forced shutdown or
// restart brings: the service manager's SHUTDOWN (SIGTERM) to each running
// service, up to kServiceShutdownWait on `clock` for them to end, then
// SIGTERM to every other process of this machine folder, this process last
// when it is one of them (ours then stop in order).
inline constexpr std::chrono::seconds kServiceShutdownWait{20};
using SignalSender = std::function<void(std::uint32_t pid, int signal)>;
struct MachinePrograms {
  std::function<std::vector<std::uint32_t>()> services;  // RunningServiceProcesses
  Processes* processes = nullptr;                        // MachineProcesses() when null
  SignalSender send;                                     // kill(2) when empty
};
void EndMachinePrograms(Clock& clock, const MachinePrograms& programs);

// Appends one outcome to <machine>/power/suspend-script (tests, scripts).
bool ScriptSuspend(std::string_view outcome);

// Fault switches (tests): each counter makes that many of the next calls fail.
struct PowerFaults {
  std::atomic<int> loadLibrary{0};
  std::atomic<int> freeLibrary{0};
  std::atomic<int> storeCall{0};         // any call of the settings store
  std::atomic<int> capabilities{0};
  std::atomic<int> capabilitiesMissing{0};  // the library lacks GetPwrCapabilities
  std::atomic<int> exitWindows{0};
  std::atomic<int> screenSaver{0};
  void Clear();
};
PowerFaults& PowerFaultSwitches();

}  // namespace platform
