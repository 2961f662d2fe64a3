/*
 * Writes the updates, hotfixes and applications recorded in three keys of the local machine hive
 * to the report. The three writers share one pattern: open the list key, collect its subkeys with
 * SubKeys, then open each by its joined path and read its values through ReadText. A list key that
 * does not open ends its writer before anything is printed, while a subkey that does not open
 * affects only its own entry. No state is kept between calls.
 */
#include "diagnostic/installed_software.h"

#include <ostream>
#include <vector>

#include "platform/clock.h"
#include "platform/host_files.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace zlv::diagnostic {
namespace {

// A text of at most kRegistryTextBytes; empty when it cannot be read.
std::string ReadText(const platform::RegKey& key, std::string_view name) {
  std::string text;
  // A missing value and an empty one look the same to the callers, which go by the length of the
  // text.
  if (platform::RegQueryStringA(key, name, text, kRegistryTextBytes) != platform::kErrorSuccess) return {};
  return text;
}

// The names of the subkeys of `key`, in enumeration order, with their last writes.
std::vector<std::pair<std::string, std::int64_t>> SubKeys(const platform::RegKey& key) {
  std::vector<std::pair<std::string, std::int64_t>> names;
  for (std::uint32_t index = 0;; ++index) {
    std::string name;
    std::int64_t lastWrite = 0;
    // Any status other than success ends the list, the normal end of the enumeration included.
    if (platform::RegEnumKey(key, index, name, &lastWrite) != platform::kErrorSuccess) break;
    names.emplace_back(std::move(name), lastWrite);
  }
  return names;
}

std::string JoinKey(std::string_view parent, std::string_view child) {
  std::string path(parent);
  path.push_back('\\');
  path.append(child);
  return path;
}

}  // namespace

void WriteUpdateList(ReportFile& file, std::ostream& out) {
  platform::RegKey updates;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kInstalledUpdatesKey, platform::RegAccess::kRead,
                           updates) != platform::kErrorSuccess)
    return;  // no record of updates: the list ends silently
  const auto names = SubKeys(updates);
  // The count goes to the console stream, not the report, and includes subkeys that print no
  // article.
  out << "Installed updates count = " << names.size() << std::flush;
  for (std::size_t i = 0; i < names.size(); ++i) {
    platform::RegKey update;
    if (platform::RegOpenKey(platform::Hive::kLocalMachine, JoinKey(kInstalledUpdatesKey, names[i].first),
                             platform::RegAccess::kRead, update) != platform::kErrorSuccess)
      continue;
    const std::string ids = ReadText(update, "KBArticleIDs");
    std::size_t start = 0;
    // With "123, 456" the first pass takes 0 to 3 and the second takes " 456", trimmed; start is
    // then 9, past the size of 8, and the loop ends. An empty text or a trailing comma gives one
    // empty piece, which is dropped below.
    while (start <= ids.size()) {
      std::size_t end = ids.find(',', start);
      if (end == std::string::npos) end = ids.size();
      const std::string id = platform::TrimAscii(std::string_view(ids).substr(start, end - start));
      // The article's text is at most 99 characters.
      if (!id.empty()) file.Print("\t%zu.%s\n", i, platform::NarrowField<100>("KB" + id).str().c_str());
      start = end + 1;
    }
  }
}

void WriteHotfixList(ReportFile& file) {
  platform::RegKey hotfixes;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kHotfixKey, platform::RegAccess::kRead, hotfixes) !=
      platform::kErrorSuccess)
    return;  // no hotfix key: the list ends silently
  const auto names = SubKeys(hotfixes);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Stays empty when the subkey does not open, so the hotfix is still listed by its key name.
    std::string comments;
    platform::RegKey hotfix;
    if (platform::RegOpenKey(platform::Hive::kLocalMachine, JoinKey(kHotfixKey, names[i].first),
                             platform::RegAccess::kRead, hotfix) == platform::kErrorSuccess)
      comments = ReadText(hotfix, "Comments");
    file.Print("\t%zu.%s\n\t\t%s\n", i + 1, names[i].first.c_str(), comments.c_str());
  }
}

void WriteInstalledApplications(ReportFile& file) {
  platform::RegKey uninstall;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kUninstallKey, platform::RegAccess::kRead, uninstall) !=
      platform::kErrorSuccess)
    return;
  std::string previousName;
  std::string previousVersion;
  std::size_t number = 0;
  for (const auto& [subKey, lastWrite] : SubKeys(uninstall)) {
    // Updates are listed in section VI.
    if (subKey.find("KB") != std::string::npos) continue;
    platform::RegKey entry;
    if (platform::RegOpenKey(platform::Hive::kLocalMachine, JoinKey(kUninstallKey, subKey),
                             platform::RegAccess::kRead, entry) != platform::kErrorSuccess)
      continue;
    const std::string publisher = ReadText(entry, "Publisher");
    std::string name = ReadText(entry, "DisplayName");
    // A name of fewer than two characters counts as missing: DisplayName gives way to ProductName,
    // and that to the subkey's own name.
    if (name.size() < 2) name = ReadText(entry, "ProductName");
    if (name.size() < 2) name = platform::NarrowField<kRegistryTextBytes>(subKey).str();
    std::string version = ReadText(entry, "DisplayVersion");
    if (version.size() < 2) version = ReadText(entry, "ProductVersion");

    if (publisher.empty() && name.empty() && version.empty()) continue;
    // This also drops an entry without a usable name whose subkey is a GUID in braces, since the
    // name then comes from the subkey.
    if (name.find('{') != std::string::npos) continue;
    // Compares with the last values kept from printed rows only, so equal entries further apart in
    // the enumeration both appear.
    if (platform::EqualsNoCase(name, previousName) && platform::EqualsNoCase(version, previousVersion)) continue;

    // The printed date is the last write of the entry's key, in local time.
    const platform::LocalTime written = platform::FromFileTime(lastWrite);
    // The number rises only here, so skipped entries leave no gaps.
    file.Print("\t%zu.%s\n\t\t%s\n \t\t%s\n\t\t%02d-%02d-%04d %02d:%02d:%02d\n", ++number, publisher.c_str(),
               name.c_str(), version.c_str(), written.day, written.month, written.year, written.hour,
               written.minute, written.second);
    if (!name.empty()) previousName = name;
    if (!version.empty()) previousVersion = version;
  }
}

}  // namespace zlv::diagnostic
