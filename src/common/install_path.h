// The install folder of the suite, as the programs hold it: text that ends
// with its separator, found at start-up (getenvname) and kept for the life of
// the process. Files under it are named by Windows relative paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zlv {

// The install folder held by this process; empty until SetInstallPath.
std::string InstallPath();
void SetInstallPath(std::string_view path);

// A file under the install folder: InstallFile("conf\\hconfig.xml").
std::filesystem::path InstallFile(std::string_view windowsRelative);

}  // namespace zlv
