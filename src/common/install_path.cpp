#include "common/install_path.h"

#include <mutex>

#include "platform/paths.h"

namespace zlv {
namespace {
std::mutex g_mutex;
std::string g_installPath;
}  // namespace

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
