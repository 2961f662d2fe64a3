#include "common/install_path.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "common/log.h"
#include "platform/owned_files.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace zlv {
namespace {

std::mutex g_mutex;
std::string g_installPath;

// The value buffer of the lookup: 127 UTF-16 characters and the terminator.
constexpr std::size_t kInstallPathValueBytes = 256;
// The environment variable's buffer, terminator included.
constexpr std::size_t kEnvironmentBytes = 256;

// "InstallPath" of the product key under `hive`; false when the key does not
// open or the value is missing, too long or empty. The read is tried twice.
bool ReadInstallPath(platform::Hive hive, std::string_view path, platform::NarrowField<256>& out) {
  platform::RegKey key;
  if (platform::RegOpenKey(hive, path, platform::RegAccess::kAll, key) != platform::kErrorSuccess) return false;
  std::u16string value;
  if (platform::RegQueryString(key, "InstallPath", value, kInstallPathValueBytes) != platform::kErrorSuccess &&
      platform::RegQueryString(key, "InstallPath", value, kInstallPathValueBytes) != platform::kErrorSuccess)
    return false;
  if (value.empty()) return false;
  out = platform::Utf16ToUtf8(value);
  return true;
}

}  // namespace

void getenvname(platform::NarrowField<256>& installPath) {
  TraceScope trace("getenvname");
  try {
    if (ReadInstallPath(platform::Hive::kLocalMachine, kProductKey, installPath)) return;
    if (ReadInstallPath(platform::Hive::kUsers, kDefaultUserProductKey, installPath)) return;
    const char* home = std::getenv("ZELVANE_HOME");
    if (home != nullptr && std::strlen(home) < kEnvironmentBytes) installPath = std::string_view(home);
  } catch (...) {
    // The lookup ends silently: the install path stays as the caller left it.
  }
}

bool InstallFolderTrusted(std::string_view path) {
  if (path.empty() || ::geteuid() != 0) return true;
  const std::filesystem::path folder = platform::HostPath(path, "");
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return true;
  return platform::CheckOwnedFolder(folder);
}

std::string InstallPath() {
  std::lock_guard lock(g_mutex);
  return g_installPath;
}

void SetInstallPath(std::string_view path) {
  std::lock_guard lock(g_mutex);
  g_installPath.assign(path);
}

std::filesystem::path InstallFile(std::string_view windowsRelative) {
  return platform::HostPath(InstallPath(), windowsRelative);
}

}  // namespace zlv
