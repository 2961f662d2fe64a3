// The machine's power settings as the agent changes them: SetActScheme saves
// the machine's own values to conf\schemes\MachineDefaultsettings.txt (mode
// 1), applies the agent's active scheme (mode 2: the machine's own display,
// stand-by and hibernate timers off, the disk timeout and the processor speed
// from the scheme) and restores the saved values (mode 0);
// Settinghibernatetime lets the machine hibernate a while after it entered
// stand-by; MonitoroffSettingsAfterLogout sets the display timeout while
// nobody is logged on; screensaver switches the screen saver as the scheme
// says. Two generations of the platform's settings are served: the older
// policy records (major version below 6) and the newer value indices.
//
// The operations run one at a time (one lock around each): they share the
// store and the older generation's working copies.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/settings/scheme_files.h"
#include "platform/machine.h"
#include "platform/power.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// The machine's own settings as SetActScheme mode 1 saved them, under the
// install folder; while it can be read, the start-up saves nothing again.
inline constexpr std::string_view kMachineDefaultsFile = "conf\\schemes\\MachineDefaultsettings.txt";

// Modes of SetActScheme.
inline constexpr int kSchemeRestore = 0;
inline constexpr int kSchemeSave = 1;
inline constexpr int kSchemeApply = 2;

// The reader of the machine's own values takes at most this many lines, each
// of at most this many characters.
inline constexpr std::size_t kMachineDefaultsMaxLines = 14;
inline constexpr std::size_t kMachineDefaultsLineChars = 9;

// A save reads the machine's values up to this many times before it gives up
// for this run (a store busy with another program's change answers again).
inline constexpr int kSaveReadAttempts = 3;

// The product type of a client (workstation) Windows.
inline constexpr std::uint8_t kWorkstationProductType = 1;

// ---------------------------------------------------------------------------
// Pure parts

// The values of the machine's own settings file, line by line: a line that
// is there gives its number (text that is no number gives 0, as the reader's
// conversion does); the lines after the last one are absent. None when the
// file cannot be read.
std::optional<std::vector<std::int32_t>> ReadMachineDefaults(const std::string& path);

// The maximum and minimum processor state (percent) for `cpuSpeed`
// ("Adaptive", "Minimum", "Maximum", any case) on a client or another
// Windows; none for any other text.
struct ProcessorStates {
  std::uint32_t maximum = 0;
  std::uint32_t minimum = 0;
  friend bool operator==(const ProcessorStates&, const ProcessorStates&) = default;
};
std::optional<ProcessorStates> ProcessorStatesFor(std::u16string_view cpuSpeed, bool client);

// The older generation's throttle policy for `cpuSpeed`: 3 adaptive, 1
// constant (minimum), 0 none (maximum); none for any other text.
std::optional<std::uint8_t> ThrottlePolicyFor(std::u16string_view cpuSpeed);

// The seconds Settinghibernatetime has the machine wait in stand-by before it
// hibernates; none when Hibernatetime is 0 or not above StandBytime (the
// difference would be negative or nothing).
std::optional<std::uint32_t> HibernateAfterStandbySeconds(const Powersettings& scheme);

// ---------------------------------------------------------------------------
// Surroundings

// What the operations ask of the machine besides its power manager
// (base/machine_power.h). Defaults: the machine folder's store and the
// emulated OS version. Change only while no agent thread runs.
struct PowerSettingsHooks {
  std::function<std::unique_ptr<platform::PowerSettingsStore>(std::uint32_t& error)> LoadStore;
  // GetVersionExW; false when it fails.
  std::function<bool(platform::OsVersionInfo& version)> OsVersion;
};
PowerSettingsHooks& ThePowerSettingsHooks();
void ResetPowerSettingsHooks();
// Back to a fresh run: the missing saved copy is logged again.
void ResetPowerSettingsState();

// ---------------------------------------------------------------------------
// Routines

// Mode 1 saves, 2 applies, 0 restores (see above). `windows2000Mode` 1 leaves
// the older processor policy alone. Failures are logged ("ErrorN0:2",
// "ErrorNo:88" ... "ErrorNo:93", "ErrorN0:21", "#38" on a failure inside) and
// the operation goes on where it can. A save writes the machine's values
// whatever they are; one whose reading keeps failing is logged and writes
// nothing, so the next start saves again. An apply changes nothing while no
// saved copy exists (logged). A restore sets only the values the file holds.
void SetActScheme(const Powersettings& scheme, std::int32_t windows2000Mode, int mode);

// Lets the machine hibernate (Hibernatetime - StandBytime) minutes after it
// entered stand-by; nothing when HibernateAfterStandbySeconds gives none, or
// while no saved copy of the machine's own values exists.
void Settinghibernatetime(const Powersettings& scheme);

// Sets the machine's display timeout to `seconds` (AC and DC); nothing while
// no saved copy of the machine's own values exists.
void MonitoroffSettingsAfterLogout(std::uint32_t seconds);

// "yes": tells the session program to switch its screen saver off (command
// 10) and switches the agent's own off; "no": on (command 11); other text:
// nothing. "ErrorNo:102\tCode:%d" when the switch fails.
void screensaver(const Powersettings& scheme);

// The path of the machine's own settings file under the install folder.
std::string MachineDefaultsPath();

}  // namespace zlv
