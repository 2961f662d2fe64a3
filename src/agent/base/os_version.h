// The agent's tests of the Windows version, each in one place: the power
// control, the session programs and the system view depend on them.
#pragma once

#include <cstdint>
#include <string_view>

namespace zlv {

// Windows XP is 5.1: from it on the agent starts the session program and reads
// the native system view.
inline constexpr std::uint32_t kXpMajor = 5;
inline constexpr std::uint32_t kXpMinor = 1;

// True for Windows XP (5.1) and later.
bool IsXpOrLater(std::uint32_t major, std::uint32_t minor);

// Windows 2000: the OS name holds "2000" and the version is 5.0. It has no
// console-session query and takes the older power policies.
bool IsWindows2000(std::u16string_view osName, std::uint32_t major, std::uint32_t minor);

}  // namespace zlv
