// The "User" mode: one action on the session of the user who runs the
// program. Every action acts on the emulated machine (its registry, its
// display, its session journal), never on the real desktop.
#pragma once

#include <chrono>
#include <string_view>

#include "common/system_policies_key.h"
#include "platform/clock.h"

namespace zlv::diagnostic {

// The key of the registry-tools switch: zlv::kSystemPoliciesKey.
using zlv::kSystemPoliciesKey;
// The screen saver's key under HKEY_CURRENT_USER and under HKEY_USERS ".DEFAULT".
inline constexpr std::string_view kDesktopKey = "Control Panel\\Desktop";
inline constexpr std::string_view kDefaultDesktopKey = ".DEFAULT\\Control Panel\\Desktop";

// The pause between locking the workstation and turning the monitors off.
inline constexpr std::chrono::milliseconds kLockToMonitorOff{100};
// How long the monitor-off broadcast waits for each window.
inline constexpr std::chrono::milliseconds kBroadcastTimeout{1000};

// Runs action `action`:
//   1 registry tools allowed (DisableRegistryTools 1 becomes 0),
//   2 registry tools disabled (0 or absent becomes 1),
//   3 lock, pause, monitors off, 4 lock,
//   5 screen saver off ("ScreenSaveActive" "0"), 6 screen saver on ("1"),
//   7 forced log-off; any other number does nothing.
void RunSessionAction(int action, platform::Clock& clock);

}  // namespace zlv::diagnostic
