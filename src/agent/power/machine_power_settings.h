// The machine's power settings as the agent changes them (a seam: tests hand
// in a recording one). The real one is SetActScheme (power_settings.h) on the
// machine folder's settings store.
#pragma once

#include <cstdint>

#include "agent/settings/scheme_files.h"

namespace zlv {

class MachinePowerSettings {
 public:
  virtual ~MachinePowerSettings() = default;
  // Mode kSchemeSave saves the machine's own settings to
  // MachineDefaultsettings.txt, kSchemeApply applies `scheme` to the machine,
  // kSchemeRestore puts the machine's own settings back.
  virtual void SetActScheme(const Powersettings& scheme, std::int32_t windows2000Mode, int mode) = 0;
};

// Hands in `settings` (nullptr: back to the machine's). Only while no agent
// thread runs; the caller keeps it alive while it is in use.
void SetMachinePowerSettings(MachinePowerSettings* settings);

// The settings in use; any thread may call them.
MachinePowerSettings& TheMachinePowerSettings();

// The active scheme applied to the machine (kSchemeApply), restored
// (kSchemeRestore) or the machine's own saved (kSchemeSave), with the
// frame's Windows2000Mode.
void ActSchemeOnMachine(int mode);

}  // namespace zlv
