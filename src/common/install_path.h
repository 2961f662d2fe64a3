// The install folder of the suite, as the programs hold it: text that ends
// with its separator, found at start-up (getenvname) and kept for the life of
// the process. Files under it are named by Windows relative paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace zlv {

// The product's registry key under HKEY_LOCAL_MACHINE, and the same key
// under HKEY_USERS (the default user's).
inline constexpr std::string_view kProductKey = "SOFTWARE\\Morvath\\ZELVANE";
inline constexpr std::string_view kDefaultUserProductKey = ".DEFAULT\\SOFTWARE\\Morvath\\ZELVANE";

// The install path lookup of the agent, the service, the user-session program
// and the diagnostic program: the wide value "InstallPath" of the product key
// under HKEY_LOCAL_MACHINE, else under HKEY_USERS ".DEFAULT", else the
// environment variable "ZELVANE_HOME". A registry value must fit 127
// characters (a 256-byte buffer) and the variable 255 bytes; longer ones
// count as not found. When nothing is found `installPath` is left as it was
// (callers clear it first).
void getenvname(platform::NarrowField<256>& installPath);

// The line of a program running as root that refuses its install folder.
inline constexpr std::string_view kInstallFolderRefusedText =
    "Install folder refused: not a folder of root's that only root can write: ";

// Whether a program running as root may use `path` as its install folder:
// it and every folder below it are real folders of root's that no other
// user can write, checked from "/" down (platform::CheckOwnedFolder), so no
// other user can change what root reads there or place a link in the middle
// of a path that root writes through. A missing folder, or an empty path,
// passes (nothing of another user's is there to trust); a program of any
// other user trusts its own choice.
bool InstallFolderTrusted(std::string_view path);

// The install folder held by this process; empty until SetInstallPath.
std::string InstallPath();
void SetInstallPath(std::string_view path);

// A file under the install folder: InstallFile("conf\\hconfig.xml").
std::filesystem::path InstallFile(std::string_view windowsRelative);

}  // namespace zlv
