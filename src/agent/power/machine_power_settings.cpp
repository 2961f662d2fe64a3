/*
 * Routes changes of the machine's power settings to a handed-in object, or to a built-in one that
 * forwards to the free SetActScheme. The choice is made anew on each call.
 */
#include "agent/power/machine_power_settings.h"

#include <atomic>

#include "agent/base/agent_frame.h"
#include "agent/power/power_settings.h"
#include "agent/settings/settings_records.h"

namespace zlv {
namespace {

class StoreSettings final : public MachinePowerSettings {
 public:
  void SetActScheme(const Powersettings& scheme, std::int32_t windows2000Mode, int mode) override {
    // The qualifier is needed: unqualified, the name would find this method and recurse without
    // end.
    zlv::SetActScheme(scheme, windows2000Mode, mode);
  }
};

std::atomic<MachinePowerSettings*>& HandedIn() {
  static std::atomic<MachinePowerSettings*> settings{nullptr};
  return settings;
}

}  // namespace

void SetMachinePowerSettings(MachinePowerSettings* settings) { HandedIn() = settings; }

MachinePowerSettings& TheMachinePowerSettings() {
  // Loaded once, so the pointer tested is the pointer used.
  if (MachinePowerSettings* settings = HandedIn().load()) return *settings;
  static StoreSettings store;
  return store;
}

void ActSchemeOnMachine(int mode) {
  TheMachinePowerSettings().SetActScheme(*Settings().ActiveScheme.Copy(), TheFrameState().Windows2000Mode, mode);
}

}  // namespace zlv
