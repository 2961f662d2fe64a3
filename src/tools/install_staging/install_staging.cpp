/*
 * Fills in the registry values and the console session file that a machine lacks, looking for each
 * before writing it, so a repeated run leaves what it finds as it is.
 */
#include "tools/install_staging/install_staging.h"

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/install_path.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "platform/text.h"

namespace zlv {

std::string InstallDateText(const platform::LocalTime& date) {
  return platform::FormatC("%04d/%02d/%02d", date.year, date.month, date.day);
}

// The widths are minimums, so a longer number is not cut: 1, 12, 6, 1234 gives "1.12.006.1234".
std::string ProductVersionText(int major, int minor, int patch, int build) {
  return platform::FormatC("%d.%02d.%03d.%03d", major, minor, patch, build);
}

long StageProductKey(const InstallStaging& staging, const platform::LocalTime& today) {
  platform::RegKey key;
  if (const long error = platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key);
      error != platform::kErrorSuccess)
    return error;
  const std::vector<std::pair<const char*, std::string>> values = {
      {"InstallPath", staging.installPath},
      {"InstallDate", InstallDateText(today)},
      {"ProductName", staging.productName},
      {"ProductVersion", staging.productVersion},
      {"ProductEdition", staging.productEdition},
  };
  for (const auto& [name, text] : values) {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    const long found = platform::RegQueryValue(key, name, type, data);
    // Presence alone decides: a value of another type or with empty data is kept too.
    if (found == platform::kErrorSuccess) continue;
    // Only a value reported as missing may be written; after another read error one may exist, so
    // staging stops before overwriting it.
    if (found != platform::kErrorFileNotFound) return found;
    // Values written before a failure stay, and the next run skips them and adds the rest.
    if (const long error = platform::RegSetStringA(key, name, text); error != platform::kErrorSuccess) return error;
  }
  return platform::kErrorSuccess;
}

bool StageConsoleSession() {
  std::error_code ec;
  // The file's content is not read here.
  if (std::filesystem::exists(platform::MachineFolder() / "session" / "console.xml", ec)) return true;
  return platform::WriteActiveConsoleSession(platform::ProcessUserConsoleSession());
}

}  // namespace zlv
