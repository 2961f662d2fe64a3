// The agent's tests of the Windows version, each in one place: the power
// control, the session programs and the system view depend on them.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/machine.h"

namespace zlv {

// Windows XP is 5.1: from it on the agent starts the session program and reads
// the native system view.
inline constexpr std::uint32_t kXpMajor = 5;
inline constexpr std::uint32_t kXpMinor = 1;

// True for Windows XP (5.1) and later.
bool IsXpOrLater(std::uint32_t major, std::uint32_t minor);

// True from Windows Vista (platform::kVistaMajor) on: from it on device
// control writes the newer wake-on-LAN capabilities, restarts a connection
// with netsh and takes the newer firewall command.
bool IsVistaOrLater(std::uint32_t major);

// Windows 2000: the OS name holds "2000" and the version is 5.0. It has no
// console-session query and takes the older power policies.
bool IsWindows2000(std::u16string_view osName, std::uint32_t major, std::uint32_t minor);

// The version record of the emulated Windows (<machine>/os.xml). False when
// it cannot be read; `info` is then left as it was.
bool GetOsVersionInfo(platform::OsVersionInfo& info);
// 32 or 64, the bitness of the emulated Windows; 0 for another processor.
// Before Windows XP (and when the version cannot be read) the agent's own
// view is taken, which is always 32. Logs "ErrorNo:78\tCode:%d",
// "ErrorN0:2\tCode:%d", "ErrorN0:21\tCode:%d"; "#C1\tCode:%s" and 0 on an exception.
int GetNativeOsBits();

}  // namespace zlv
