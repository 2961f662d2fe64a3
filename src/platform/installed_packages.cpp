/*
 * Turns the dpkg status text into package records and seeds the registry's Uninstall key from
 * them. ParseDpkgStatus gathers one record per paragraph and keeps it only if its status
 * qualifies; SeedUninstallKey runs the parser only when the key cannot be opened.
 */
#include "platform/installed_packages.h"

#include "platform/host_files.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace platform {

std::vector<InstalledPackage> ParseDpkgStatus(std::string_view text) {
  std::vector<InstalledPackage> packages;
  InstalledPackage current;
  bool installed = false;
  // Ends a paragraph and resets both the record and the flag, so no field leaks into the next
  // package. Repeated blank lines are harmless, since a nameless record is dropped.
  const auto finish = [&] {
    if (installed && !current.name.empty()) packages.push_back(current);
    current = InstalledPackage{};
    installed = false;
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Without this, a blank line ending in "\r\n" would not end the paragraph.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.empty()) {
      finish();
      if (end == text.size()) break;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') continue;  // a continued field
    // Only the first colon splits, so "Version: 1:2.3" yields "1:2.3".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view field = line.substr(0, colon);
    const std::string value = TrimAscii(line.substr(colon + 1));
    if (field == "Package") {
      current.name = value;
    } else if (field == "Version") {
      current.version = value;
    } else if (field == "Maintainer") {
      // Without a '<', find returns npos and the whole value is kept.
      current.maintainer = TrimAscii(std::string_view(value).substr(0, value.find('<')));
    } else if (field == "Status") {
      installed = value == "install ok installed";
    }
  }
  finish();
  return packages;
}

bool SeedUninstallKey(const std::filesystem::path& statusFile) {
  RegKey existing;
  if (RegOpenKey(Hive::kLocalMachine, kUninstallKeyPath, RegAccess::kRead, existing) == kErrorSuccess) return true;
  std::vector<RegSeedKey> keys;
  // An unreadable file is no failure by itself: the seeding call still runs, with an empty list,
  // and its result decides.
  if (const auto text = ReadHostFile(statusFile)) {
    for (const InstalledPackage& p : ParseDpkgStatus(*text)) {
      keys.push_back({p.name,
                      {{"DisplayName", Utf8ToUtf16(p.name)},
                       {"DisplayVersion", Utf8ToUtf16(p.version)},
                       {"Publisher", Utf8ToUtf16(p.maintainer)}}});
    }
  }
  bool created = false;
  return RegSeedKeyTree(Hive::kLocalMachine, kUninstallKeyPath, keys, created) == kErrorSuccess;
}

}  // namespace platform
