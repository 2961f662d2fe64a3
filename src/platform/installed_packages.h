// The emulated machine's list of installed programs: its Uninstall key is
// seeded, once, from the Debian package database, so that an inventory of
// installed software lists what this machine really has.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kDpkgStatusFile = "/var/lib/dpkg/status";
inline constexpr std::string_view kUninstallKeyPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct InstalledPackage {
  std::string name;
  std::string version;
  std::string maintainer;  // the name before "<address>"
};

// The packages of a dpkg status text whose Status is "install ok installed",
// in the order of the text.
std::vector<InstalledPackage> ParseDpkgStatus(std::string_view text);

// Creates the Uninstall key of HKEY_LOCAL_MACHINE with one subkey per
// installed package of `statusFile` (DisplayName, DisplayVersion, Publisher)
// when the key does not exist yet; an existing key is left as it is. True
// when the key exists afterwards.
bool SeedUninstallKey(const std::filesystem::path& statusFile = std::filesystem::path(kDpkgStatusFile));

}  // namespace platform
