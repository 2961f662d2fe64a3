/*
 * Lists the files or sub-folders of one folder into a table and then gives each listed name its
 * version text. FindUpdteDirectorytree appends to what the table already holds and keeps names and
 * versions at equal length; Fileversiongetter then overwrites every version by index. It looks the
 * names up under the install folder's bin, so the table must have been listed from there.
 */
#include "agent/reports/update_folders.h"

#include <algorithm>
#include <filesystem>

#include "common/install_path.h"
#include "common/log.h"
#include "platform/fileversion.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace zlv {
namespace {

// The parts match anywhere in the name, not only at its end: "a.txt.old" holds ".txt".
bool NameHoldsAny(std::u16string_view name, std::initializer_list<std::u16string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::u16string_view part) { return name.find(part) != std::u16string_view::npos; });
}

// Names that differ only in case compare as equal, so std::sort leaves their order among
// themselves open.
bool LessNoCase(const std::u16string& a, const std::u16string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char16_t x, char16_t y) {
    return platform::AsciiLower(x) < platform::AsciiLower(y);
  });
}

}  // namespace

int FindUpdteDirectorytree(std::u16string_view folder, FileListTable& table, int mode) {
  TraceScope trace("FindUpdteDirectorytree", TraceScope::Style::kSpacedColon);
  return Guarded("#103\tCode:%s", 0, [&] {
    if (folder.size() > kLongestListedFolder) WriteLogLine("Directory path is too long", kLogError);
    const std::filesystem::path path = platform::HostPath(platform::Utf16ToUtf8(folder));
    // With an error code the constructor does not throw for a folder that cannot be opened, and 0
    // is returned with the table untouched.
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec);
    if (ec) return 0;
    std::vector<std::u16string> found;
    for (const auto& entry : it) {
      const std::u16string name = platform::Utf8ToUtf16(entry.path().filename().string());
      // The status is that of the link itself, so a link to a folder is no directory here:
      // kListFiles can list it, kListFolders skips it.
      const std::filesystem::file_status status = entry.symlink_status(ec);
      if (ec) continue;
      if (mode == kListFiles) {
        if (std::filesystem::is_directory(status)) continue;
        if (NameHoldsAny(name, {u".bat", u".zip", u".ini", u".txt", u".doc", u".vbs"})) continue;
        found.push_back(name);
      } else if (mode == kListFolders) {
        if (!std::filesystem::is_directory(status)) continue;
        if (platform::EqualsNoCase(name, u"_restore")) continue;
        found.push_back(name);
      }
    }
    // Sorting comes before the limit, so the names kept are the first in name order, not the first
    // the file system happened to return.
    std::sort(found.begin(), found.end(), LessNoCase);
    for (std::u16string& name : found) {
      // Names from earlier calls count too: a table holding 15 takes only 5 more.
      if (table.names.size() >= kFileListEntries) break;
      table.names.push_back(std::move(name));
      table.versions.emplace_back();
    }
    return 1;
  });
}

void Fileversiongetter(FileListTable& table) {
  TraceScope trace("Fileversiongetter", TraceScope::Style::kSpacedColon);
  table.versions.resize(table.names.size());
  for (std::size_t i = 0; i < table.names.size(); ++i) {
    const auto version =
        platform::ReadFixedFileVersion(InstallFile("bin\\" + platform::Utf16ToUtf8(table.names[i])));
    table.versions[i] = version ? platform::FormatC16("%u.%u.%u.%u", version->fileVersionMS >> 16,
                                                      version->fileVersionMS & 0xFFFF, version->fileVersionLS >> 16,
                                                      version->fileVersionLS & 0xFFFF)
                                : std::u16string();
  }
}

}  // namespace zlv
