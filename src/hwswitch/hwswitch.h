// HwSwitch64: switches the devices of one class on or off, or restarts one
// network adapter, on the machine folder's device store. The agent starts it
// where it cannot change devices itself.
//
//   HwSwitch64.exe CD|BlueTooth|WebCam|USB 1|0    1 disables the enabled devices, 0 enables the disabled ones
//   HwSwitch64.exe WLAN <adapter description>     disables the adapter, pauses, enables it
//
// The device word is the first argument exactly (case-sensitive); the
// description must arrive as one argument (quoted on the command line). Each
// run writes one journal line "hwswitch: ..." with its outcome and exit code.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace hwswitch {

// Exit codes.
inline constexpr int kExitDone = 0;     // done, or nothing needed a change
inline constexpr int kExitFailed = 1;   // a device could not be listed or changed, or no adapter matched
inline constexpr int kExitUsage = 2;    // no known device word, or a bad argument

// The pause between disabling and enabling an adapter, so that its driver
// has let go of the device before it starts again.
inline constexpr std::chrono::milliseconds kRestartPause{100};
// Enabling an adapter this program disabled is tried this often before it
// gives up (with the pause between tries).
inline constexpr int kEnableAttempts = 3;
// The longest adapter description read, in characters.
inline constexpr std::size_t kDescriptionChars = 131;

// Runs one command line (`arguments[0]` is the program); returns the exit code.
int Run(const std::vector<std::string>& arguments, platform::Clock& clock);

}  // namespace hwswitch
