/*
 * Turns Windows path text into host paths. Both HostPath forms pick a starting folder from the
 * look of the text and hand the rest to AppendCaseless, which walks it one component at a time and
 * asks the file system about each. The result therefore depends on what exists at the time of the
 * call, and a path that is not there yet is still returned.
 */
#include "platform/paths.h"

#include <system_error>

#include "platform/machine.h"
#include "platform/text.h"

namespace platform {
namespace {

// Appends the components of `relative` ("\" or "/" separated) to `base`,
// matching each against the existing entries without regard to case.
std::filesystem::path AppendCaseless(std::filesystem::path base, std::string_view relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    // Moved on before the continue below, or an empty or "." part would be met again for ever.
    start = end + 1;
    if (part.empty() || part == ".") continue;
    std::filesystem::path exact = base / std::string(part);
    std::error_code ec;
    if (part != ".." && !std::filesystem::exists(exact, ec) && std::filesystem::is_directory(base, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        if (EqualsNoCase(entry.path().filename().string(), part)) {
          exact = entry.path();
          break;
        }
      }
    }
    // A component found in no case is kept as written; those after it then have no folder to
    // search and stay as written too.
    base = std::move(exact);
  }
  return base;
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::filesystem::path HostPath(std::string_view windowsPath) {
  if (windowsPath.size() >= 2 && IsDriveLetter(windowsPath[0]) && windowsPath[1] == ':') {
    // Clearing bit 0x20 turns 'c' (0x63) into 'C' (0x43), so "c:\a" and "C:\a" meet in one folder.
    const char drive = static_cast<char>(windowsPath[0] & ~0x20);  // upper case
    return AppendCaseless(MachineFolder() / std::string(1, drive), windowsPath.substr(2));
  }
  if (!windowsPath.empty() && (windowsPath[0] == '/' || windowsPath[0] == '\\'))
    return AppendCaseless("/", windowsPath.substr(1));
  // The normal form drops the leading "./": "conf\a.xml" gives "conf/a.xml".
  return AppendCaseless(".", windowsPath).lexically_normal();
}

std::filesystem::path HostPath(std::string_view hostFolder, std::string_view windowsRelative) {
  if (hostFolder.size() >= 2 && IsDriveLetter(hostFolder[0]) && hostFolder[1] == ':') {
    // The folder itself is a Windows path (an install path read from the registry).
    return AppendCaseless(HostPath(hostFolder), windowsRelative);
  }
  return AppendCaseless(std::filesystem::path(std::string(hostFolder)), windowsRelative);
}

}  // namespace platform
