#include "agent/base/machine_power.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#include "agent/base/agent_events.h"
#include "common/log.h"

namespace zlv {
namespace {

std::atomic<platform::PowerManager*>& HandedIn() {
  static std::atomic<platform::PowerManager*> manager{nullptr};
  return manager;
}

// Runs `call` on `manager` and reads its error right after it.
template <class F>
PowerCallResult CallOn(platform::PowerManager& manager, F&& call) {
  const bool ok = call(manager);
  return PowerCallResult{ok, ok ? 0 : manager.LastError()};
}

// Runs `call` on a machine folder's manager made for this one call, on the
// agent's clock (so a test that changes the agent's clock is followed): no
// other thread's call reaches its error.
template <class F>
PowerCallResult CallOnMachine(F&& call) {
  return CallOn(*platform::CreatePowerManager(AgentClock()), call);
}

// CallOnMachine, or on the handed-in manager when there is one.
template <class F>
PowerCallResult CallOnce(F&& call) {
  if (platform::PowerManager* manager = HandedIn().load()) return CallOn(*manager, call);
  return CallOnMachine(call);
}

// The machine folder's power manager as AgentPowerManager() hands it out:
// each call goes through CallOnMachine, so it keeps nothing between calls
// and any thread may use it. It keeps no error either: a caller that needs
// one uses SuspendMachine, ExitMachine or ReadMachinePowerCapabilities,
// which answer with their own call's.
class AgentClockPowerManager final : public platform::PowerManager {
 public:
  bool GetPwrCapabilities(platform::SystemPowerCapabilities& capabilities, bool& found) override {
    return CallOnMachine([&](platform::PowerManager& m) { return m.GetPwrCapabilities(capabilities, found); }).ok;
  }
  bool SetSuspendState(bool hibernate, bool force, bool disableWakeEvents) override {
    return CallOnMachine(
               [&](platform::PowerManager& m) { return m.SetSuspendState(hibernate, force, disableWakeEvents); })
        .ok;
  }
  bool ExitWindows(platform::ExitKind kind, bool force, std::uint32_t reason) override {
    return CallOnMachine([&](platform::PowerManager& m) { return m.ExitWindows(kind, force, reason); }).ok;
  }
  int RunCommandLine(std::string_view line) override {
    return platform::CreatePowerManager(AgentClock())->RunCommandLine(line);
  }
  bool ShellOpenHidden(const std::filesystem::path& file) override {
    return CallOnMachine([&](platform::PowerManager& m) { return m.ShellOpenHidden(file); }).ok;
  }
  bool SetScreenSaverActive(bool active) override {
    return CallOnMachine([&](platform::PowerManager& m) { return m.SetScreenSaverActive(active); }).ok;
  }
  std::uint32_t LastError() const override { return 0; }
};

}  // namespace

platform::PowerManager& AgentPowerManager() {
  if (platform::PowerManager* manager = HandedIn().load()) return *manager;
  static AgentClockPowerManager machine;  // keeps nothing: shared by every thread
  return machine;
}

void SetAgentPowerManager(platform::PowerManager* manager) { HandedIn() = manager; }

PowerCallResult SuspendMachine(bool hibernate, bool force, bool disableWakeEvents) {
  return CallOnce([&](platform::PowerManager& m) { return m.SetSuspendState(hibernate, force, disableWakeEvents); });
}

PowerCallResult ExitMachine(platform::ExitKind kind, bool force, std::uint32_t reason) {
  return CallOnce([&](platform::PowerManager& m) { return m.ExitWindows(kind, force, reason); });
}

PowerCallResult ReadMachinePowerCapabilities(platform::SystemPowerCapabilities& capabilities, bool& found) {
  return CallOnce([&](platform::PowerManager& m) { return m.GetPwrCapabilities(capabilities, found); });
}

void ZLVPowercapbilities(platform::SystemPowerCapabilities& capabilities) {
  TraceScope trace("ZLVPowercapbilities");
  Guarded("#16\tCode:%s", [&] {
    AgentPowerManager().RunCommandLine("powercfg hibernate on");
    platform::SystemPowerCapabilities read = capabilities;
    bool found = true;
    if (const PowerCallResult result = ReadMachinePowerCapabilities(read, found); !result.ok) {
      if (found) LogError("ErrorNo:77\tCode:%d", static_cast<int>(result.error));
      return;  // the record stays as the caller cleared it
    }
    capabilities = read;
  });
}

platform::SystemPowerCapabilities ClearedPowerCapabilities() {
  static_assert(std::is_trivially_copyable_v<platform::SystemPowerCapabilities>);
  platform::SystemPowerCapabilities capabilities;
  std::memset(static_cast<void*>(&capabilities), 0,
              sizeof capabilities);  // cleared, as the routine expects
  ZLVPowercapbilities(capabilities);
  return capabilities;
}

bool CanStandBy(const platform::SystemPowerCapabilities& capabilities) {
  return capabilities.SystemS1 == 1 || capabilities.SystemS2 == 1 || capabilities.SystemS3 == 1 ||
         capabilities.SleepButtonPresent == 1;
}

}  // namespace zlv
