/*
 * Repairs the settings folder at start-up: it deletes temporary files that unfinished saves left
 * behind, then rewrites each name list without the names whose scheme or policy file is gone. The
 * lists are parsed into local copies straight from their files, so the repair has to run before
 * the live lists are loaded.
 */
#include "agent/settings/settings_repair.h"

#include <filesystem>
#include <system_error>

#include "agent/settings/name_lists.h"
#include "common/install_path.h"
#include "common/log.h"
#include "common/name_validator.h"
#include "platform/file_replace.h"
#include "platform/text.h"

namespace zlv {
namespace fs = std::filesystem;
namespace {

void RemoveTempFilesIn(const fs::path& folder, bool recursive, std::vector<std::string>& removed) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  const auto consider = [&](const fs::directory_entry& entry) {
    // A separate error code keeps one file that cannot be examined or removed from ending the
    // walk, since the loops below stop once ec is set.
    std::error_code entryError;
    if (!entry.is_regular_file(entryError)) return;
    if (!platform::IsReplaceTempName(entry.path().filename().string())) return;
    if (fs::remove(entry.path(), entryError)) {
      LogInfo("Removed unfinished save %s", entry.path().string().c_str());
      removed.push_back(entry.path().string());
    }
  };
  if (recursive) {
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) consider(*it);
  } else {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) consider(*it);
  }
}

// A name the validator refuses counts as having no file, so it is dropped from the list and never
// becomes part of a path.
bool NamedFileExists(int kind, std::u16string_view name) {
  // Any name a list may hold and a delete would reach, whatever its length.
  if (!IsAcceptedSettingsName(name, NameUse::kDelete)) return false;
  const std::string folder = kind == kPolicyNames ? "conf\\policies\\" : "conf\\schemes\\";
  std::error_code ec;
  return fs::is_regular_file(InstallFile(folder + platform::Utf16ToUtf8(name) + ".xml"), ec);
}

}  // namespace

std::vector<std::string> RemoveLeftoverTempFiles() {
  std::vector<std::string> removed;
  RemoveTempFilesIn(InstallFile("conf"), true, removed);
  RemoveTempFilesIn(InstallFile("logs"), false, removed);
  return removed;
}

std::size_t DropListedNamesWithoutFile(int kind) {
  NameList list;
  xmlPowerschOrAppparse(kind, list);
  NameList kept;
  std::size_t count = 0;
  std::size_t dropped = 0;
  // The slot bound keeps a NameCount larger than the array from reading past Names.
  for (std::int32_t i = 0; i < list.NameCount && i < static_cast<std::int32_t>(kNameSlots); ++i) {
    const std::u16string_view name = list.Names[static_cast<std::size_t>(i)].view();
    if (NamedFileExists(kind, name)) {
      kept.Names[count++] = name;
    } else {
      LogInfo("Listed name without its file dropped: %s", platform::Utf16ToUtf8(name).c_str());
      ++dropped;
    }
  }
  if (dropped == 0) return 0;
  // The writer writes slots 0 to NameCount: the kept names are slots 0 to count - 1.
  kept.NameCount = static_cast<std::int32_t>(count) - 1;
  std::u16string unused;
  // With three names listed and one file missing, count is 2 and NameCount 1, so slots 0 and 1 are
  // written. A failed save returns 0 although the drops were logged.
  if (!CreateXml(kept, unused, kind, kListWrite, kModeFile, ConsoleRequest{})) return 0;
  return dropped;
}

void RepairSettingsFiles() {
  RemoveLeftoverTempFiles();
  DropListedNamesWithoutFile(kSchemeNames);
  DropListedNamesWithoutFile(kPolicyNames);
}

}  // namespace zlv
