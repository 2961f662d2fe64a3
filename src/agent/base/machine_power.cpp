#include "agent/base/machine_power.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#include "agent/base/agent_events.h"
#include "common/log.h"

namespace zlv {
namespace {

// The power manager of the machine folder on the agent's clock (created per
// call, so a test that changes the agent's clock is followed).
class AgentClockPowerManager final : public platform::PowerManager {
 public:
  bool GetPwrCapabilities(platform::SystemPowerCapabilities& capabilities, bool& found) override {
    return Call([&](platform::PowerManager& m) { return m.GetPwrCapabilities(capabilities, found); });
  }
  bool SetSuspendState(bool hibernate, bool force, bool disableWakeEvents) override {
    return Call([&](platform::PowerManager& m) { return m.SetSuspendState(hibernate, force, disableWakeEvents); });
  }
  bool ExitWindows(platform::ExitKind kind, bool force, std::uint32_t reason) override {
    return Call([&](platform::PowerManager& m) { return m.ExitWindows(kind, force, reason); });
  }
  int RunCommandLine(std::string_view line) override {
    return platform::CreatePowerManager(AgentClock())->RunCommandLine(line);
  }
  bool ShellOpenHidden(const std::filesystem::path& file) override {
    return Call([&](platform::PowerManager& m) { return m.ShellOpenHidden(file); });
  }
  bool SetScreenSaverActive(bool active) override {
    return Call([&](platform::PowerManager& m) { return m.SetScreenSaverActive(active); });
  }
  std::uint32_t LastError() const override { return lastError_; }

 private:
  template <class F>
  bool Call(F&& f) {
    auto manager = platform::CreatePowerManager(AgentClock());
    const bool ok = f(*manager);
    lastError_ = ok ? 0 : manager->LastError();
    return ok;
  }
  std::uint32_t lastError_ = 0;
};

std::atomic<platform::PowerManager*>& HandedIn() {
  static std::atomic<platform::PowerManager*> manager{nullptr};
  return manager;
}

}  // namespace

platform::PowerManager& AgentPowerManager() {
  if (platform::PowerManager* manager = HandedIn().load()) return *manager;
  // One per thread: LastError belongs to the thread's own last call.
  static thread_local AgentClockPowerManager machine;
  return machine;
}

void SetAgentPowerManager(platform::PowerManager* manager) { HandedIn() = manager; }

void ZLVPowercapbilities(platform::SystemPowerCapabilities& capabilities) {
  TraceScope trace("ZLVPowercapbilities");
  Guarded("#16\tCode:%s", [&] {
    platform::PowerManager& manager = AgentPowerManager();
    manager.RunCommandLine("powercfg hibernate on");
    platform::SystemPowerCapabilities read = capabilities;
    bool found = true;
    if (!manager.GetPwrCapabilities(read, found)) {
      if (found) LogError("ErrorNo:77\tCode:%d", static_cast<int>(manager.LastError()));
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
