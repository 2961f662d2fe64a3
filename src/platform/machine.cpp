#include "platform/machine.h"

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {
std::mutex g_mutex;
std::filesystem::path g_override;
}  // namespace

std::filesystem::path MachineFolder() {
  std::lock_guard lock(g_mutex);
  if (!g_override.empty()) return g_override;
  if (const char* env = std::getenv("ZELVANE_MACHINE"); env != nullptr && *env != '\0') return env;
  return "machine";
}

void SetMachineFolder(const std::filesystem::path& folder) {
  std::lock_guard lock(g_mutex);
  g_override = folder;
}

}  // namespace platform
