// Who acts for the person at the machine: the user of the console session
// (platform::ConsoleSessionUser), and root, who acts for anyone. The
// requests' rights, the session link's rights and addressing and the scan
// for the console user's session program all ask it here.
#pragma once

#include <cstdint>
#include <optional>

namespace zlv {

// Whether `uid` is root or the console session's user `consoleUser` (the uid
// platform::ConsoleSessionUser names; none with nobody at the console, or
// for a name the host does not know: then root alone).
bool IsRootOrConsoleUser(std::uint32_t uid, const std::optional<std::uint32_t>& consoleUser);
// The same, asking the machine who sits at its console; root needs no look.
bool IsRootOrConsoleUser(std::uint32_t uid);

}  // namespace zlv
