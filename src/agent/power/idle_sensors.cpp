/*
 * Finds out whether something on the machine holds an idle action back. One replaceable set of
 * callbacks takes the measurements, and the load, transfer and printer guards test the scheme's
 * flag first, so a measurement the scheme does not ask for is not taken. The application rule
 * works in two steps: a copy of the active policy gets its running flags, then that copy can be
 * searched for several actions without a new scan.
 */
#include "agent/power/idle_sensors.h"

#include <algorithm>
#include <span>
#include <vector>

#include "agent/base/program_launch.h"
#include "agent/machine/system_info.h"
#include "agent/power/activity_guards.h"
#include "agent/settings/settings_records.h"
#include "common/log.h"

namespace zlv {
namespace {

IdleSensors DefaultSensors() {
  IdleSensors s;
  s.ProcessorLoad = [] {
    std::int32_t load = 0;
    getcpuload(load);
    return load;
  };
  s.NoTransfer = [](platform::WideField<255>& reason) {
    return CheckDiskNetworkActivity(reason, kTransferCheckPaced) == 1;
  };
  s.Printers = [](LocalPrinterTable& printers) { ZLVPrinter(printers); };
  s.HibernationRoom = [] {
    int flag = 0;
    Checksufficentspace(flag);
    return flag == 1;
  };
  s.RunningApplications = [](Appctrlsettings& policy) {
    // Clears the slots beyond AppCount too, so no flag that came with the copied policy still
    // reads as running.
    policy.AppRunning.fill(0);
    // A negative AppCount becomes 0 and one above kMaxApps becomes kMaxApps, so neither the names
    // nor the span below runs past the table.
    const auto count = static_cast<std::size_t>(std::clamp<std::int32_t>(policy.AppCount, 0, kMaxApps));
    std::vector<std::u16string_view> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) names.push_back(policy.Apps[i].Application_Name.view());
    Checkingwhichprocessrunning(kScanPolicyApplications, names, std::span<std::int32_t>(policy.AppRunning.data(), count));
  };
  return s;
}

// A printer WorkOffline value of a printer that is switched off.
constexpr std::int32_t kPrinterSwitchedOff = -1;

// The pointer to member picks the action's word in an AppRule, so one search loop serves every
// action.
struct ActionWords {
  const char* sensorLine;
  platform::WideField<256> AppRule::*word;
};

ActionWords WordsOf(IdleAction action) {
  switch (action) {
    case IdleAction::kDim: return {"InfoS:DimDisabled due to Sensor : %s", &AppRule::Dim_Monitor};
    case IdleAction::kMonitorOff: return {"InfoS:MonitorOffDisabled due to Sensor : %s", &AppRule::TO_Monitor};
    case IdleAction::kLock: return {"InfoS:ScreenlockDisabled due to Sensor : %s", &AppRule::Lock_Screen};
    case IdleAction::kLogoff: return {"InfoS:LogoutDisabled due to Sensor : %s", &AppRule::Logoff};
    case IdleAction::kStandby: return {"InfoS:StandbyDisabled due to Sensor : %s", &AppRule::Standby};
    case IdleAction::kHibernate: return {"InfoS:HibernateDisabled due to Sensor : %s", &AppRule::Hibernate};
    case IdleAction::kShutdown: return {"InfoS:ShutdownDisabled due to Sensor : %s", &AppRule::Shutdown};
  }
  // Reached only by a value outside the enum.
  return {"", &AppRule::Dim_Monitor};
}

bool Yes(const platform::WideField<5>& word) { return platform::EqualsNoCase(word.view(), u"YES"); }

bool Blocked(const char* line) {
  LogInfo("%s", line);
  return true;
}

}  // namespace

IdleSensors& TheIdleSensors() {
  static IdleSensors sensors = DefaultSensors();
  return sensors;
}

void ResetIdleSensors() { TheIdleSensors() = DefaultSensors(); }

bool ProcessorLoadBlocks(const Powersettings& scheme, const char* line) {
  const auto& load = TheIdleSensors().ProcessorLoad;
  // The load is measured last, after the flag and the sensor are known to be there. It blocks from
  // the threshold on: with IdleCPULoad at 20, a load of 20 blocks and 19 does not.
  if (!Yes(scheme.IdleCPULoadFlag) || !load || load() < scheme.IdleCPULoad) return false;
  return Blocked(line);
}

bool TransferBlocks(const Powersettings& scheme, const char* line) {
  const auto& noTransfer = TheIdleSensors().NoTransfer;
  if (!Yes(scheme.DownloadsFlag) || !noTransfer) return false;
  // The sensor needs somewhere to put its reason, but only `line` is logged.
  platform::WideField<255> reason;
  if (noTransfer(reason)) return false;
  return Blocked(line);
}

bool PrinterBlocks(const Powersettings& scheme, const char* line) {
  const auto& list = TheIdleSensors().Printers;
  if (!Yes(scheme.TrackingPrinterFlag) || !list) return false;
  LocalPrinterTable printers;
  list(printers);
  const auto count = static_cast<std::size_t>(std::clamp<std::int32_t>(printers.PrinterCount, 0, kPrinterSlots));
  // The first printer that is not switched off ends the loop, so `line` is logged once however
  // many are on; an empty list blocks nothing.
  for (std::size_t i = 0; i < count; ++i)
    if (printers.WorkOffline[i] != kPrinterSwitchedOff) return Blocked(line);
  return false;
}

bool HibernationRoom() {
  const auto& room = TheIdleSensors().HibernationRoom;
  // An unset sensor counts as no room, whereas in the guards above an unset sensor lets the action
  // go on.
  return room && room();
}

std::unique_ptr<Appctrlsettings> PolicyWithRunningApplications() {
  std::unique_ptr<Appctrlsettings> policy = Settings().ActivePolicy.Copy();
  // The scan writes its flags into the caller's own copy. Without a sensor the flags stay as they
  // were copied.
  if (const auto& running = TheIdleSensors().RunningApplications) running(*policy);
  return policy;
}

std::optional<std::u16string> BlockingApplication(const Appctrlsettings& policy, IdleAction action) {
  const ActionWords words = WordsOf(action);
  const auto count = static_cast<std::size_t>(std::clamp<std::int32_t>(policy.AppCount, 0, kMaxApps));
  for (std::size_t i = 0; i < count; ++i) {
    const AppRule& app = policy.Apps[i];
    if (policy.AppRunning[i] != 1 || !platform::EqualsNoCase(app.Rule_Status.view(), u"Enabled")) continue;
    // Only "NO" blocks; an empty or unknown word lets the search go on to the next application.
    if (platform::EqualsNoCase((app.*words.word).view(), u"NO")) return app.Application_Name.str();
  }
  return std::nullopt;
}

bool ApplicationBlocks(const Appctrlsettings& policy, IdleAction action) {
  const std::optional<std::u16string> name = BlockingApplication(policy, action);
  if (!name) return false;
  LogInfo(WordsOf(action).sensorLine, platform::Utf16ToUtf8(*name).c_str());
  return true;
}

}  // namespace zlv
