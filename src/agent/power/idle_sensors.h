// What holds an idle power action back, for the idle policy and for the idle
// stand-by and hibernate of the power actions: the sensors (processor load,
// transfers, local printers, room for hibernation, the policy's applications
// that run), the guards that read them under the active scheme's words, and
// the application rule of the active policy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/machine/wmi_queries.h"
#include "agent/settings/policy_files.h"
#include "agent/settings/scheme_files.h"
#include "platform/text.h"

namespace zlv {

enum class IdleAction { kDim, kMonitorOff, kLock, kLogoff, kStandby, kHibernate, kShutdown };

// The measurements the guards take. Defaults: getcpuload, the paced
// transfer check, ZLVPrinter, Checksufficentspace and the process scan of
// the policy's applications. Change only while no agent thread runs.
struct IdleSensors {
  std::function<std::int32_t()> ProcessorLoad;
  // True when no transfer runs; otherwise `reason` says what runs.
  std::function<bool(platform::WideField<255>& reason)> NoTransfer;
  std::function<void(LocalPrinterTable& printers)> Printers;
  std::function<bool()> HibernationRoom;
  // Sets AppRunning of the policy's applications that run now (cleared first).
  std::function<void(Appctrlsettings& policy)> RunningApplications;
};
IdleSensors& TheIdleSensors();
void ResetIdleSensors();

// ---------------------------------------------------------------------------
// Guards: each is true (the action is held back) when the scheme asks for it
// ("YES" without regard to case) and its sensor objects; it then logs `line`
// as information. A sensor that is not set never objects.

// The processor load is at least the scheme's IdleCPULoad (IdleCPULoadFlag).
bool ProcessorLoadBlocks(const Powersettings& scheme, const char* line);
// A transfer runs (DownloadsFlag).
bool TransferBlocks(const Powersettings& scheme, const char* line);
// A listed local printer is not switched off, that is its WorkOffline is not
// -1 (TrackingPrinterFlag).
bool PrinterBlocks(const Powersettings& scheme, const char* line);
// Checksufficentspace finds room for the hibernation file.
bool HibernationRoom();

// ---------------------------------------------------------------------------
// The application rule

// The active policy with the running flags of its applications read now.
std::unique_ptr<Appctrlsettings> PolicyWithRunningApplications();
// The first application of `policy` that runs, is "Enabled" and says "NO"
// for `action` (all words without regard to case); none when nothing blocks.
std::optional<std::u16string> BlockingApplication(const Appctrlsettings& policy, IdleAction action);
// True when an application of `policy` blocks `action`; logs the action's
// sensor line ("InfoS:StandbyDisabled due to Sensor : %s", ...) with its name.
bool ApplicationBlocks(const Appctrlsettings& policy, IdleAction action);

}  // namespace zlv
