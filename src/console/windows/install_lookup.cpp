#include "console/windows/install_lookup.h"

#include <cstdlib>
#include <cstring>

#include "common/install_path.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

// The wide value's buffer, in bytes, terminator included.
constexpr std::size_t kValueBytes = 255;
// The 8-bit destination holds at most this many characters.
constexpr std::size_t kPathChars = 255;
// The environment variable's buffer, terminator included.
constexpr std::size_t kEnvironmentBytes = 100;

enum class KeyRead { kNotOpened, kEmpty, kFound };

// "InstallPath" of `path` under `hive`, opened with full access and read
// twice at most; a value that is missing, too long or does not fit the 8-bit
// destination reads as empty.
KeyRead ReadInstallPath(platform::Hive hive, std::string_view path, std::string& destination) {
  platform::RegKey key;
  if (platform::RegOpenKey(hive, path, platform::RegAccess::kAll, key) != platform::kErrorSuccess)
    return KeyRead::kNotOpened;
  std::u16string value;
  if (platform::RegQueryString(key, "InstallPath", value, kValueBytes) != platform::kErrorSuccess &&
      platform::RegQueryString(key, "InstallPath", value, kValueBytes) != platform::kErrorSuccess)
    value.clear();
  key.Close();
  const std::string narrow = platform::Utf16ToUtf8(value);
  if (narrow.empty() || narrow.size() > kPathChars) return KeyRead::kEmpty;
  destination = narrow;
  return KeyRead::kFound;
}

bool ReadEnvironment(std::string& destination) {
  const char* home = std::getenv("ZELVANE_HOME");
  if (home == nullptr || std::strlen(home) + 1 > kEnvironmentBytes) return false;
  destination = home;
  return true;
}

}  // namespace

bool getenvname(std::string& destination) {
  switch (ReadInstallPath(platform::Hive::kLocalMachine, kProductKey, destination)) {
    case KeyRead::kFound: return true;
    case KeyRead::kEmpty: return ReadEnvironment(destination);
    case KeyRead::kNotOpened: break;
  }
  if (ReadEnvironment(destination)) return true;
  return ReadInstallPath(platform::Hive::kUsers, kDefaultUserProductKey, destination) == KeyRead::kFound;
}

}  // namespace zlv::console
