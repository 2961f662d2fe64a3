/*
 * Checks the listing of a program folder and the reading of file versions, on real files in a
 * temporary install folder. Each test fills the bin folder, lets the lister put names into a fresh
 * table and compares the whole table, so order counts as well as content. The version test passes
 * a listed table on to the version reader, which fills a second column beside the names.
 */
#include "agent/reports/update_folders.h"

#include <gtest/gtest.h>

#include "platform/fileversion.h"
#include "reports_env.h"

namespace {

using namespace zlv;

// A program file's version resource as a program embeds it.
std::string Resource(std::uint32_t major, std::uint32_t minor, std::uint32_t build, std::uint32_t revision) {
  const std::uint32_t ms = (major << 16) | minor;
  const std::uint32_t ls = (build << 16) | revision;
  const platform::VersionResource resource = {
      sizeof(platform::VersionResource), 52, 0, u"VS_VERSION_INFO", 0,
      {platform::kFixedFileInfoSignature, platform::kFixedFileInfoStrucVersion, ms, ls, ms, ls, 0x3F, 0, 0x00040004,
       1, 0, 0, 0}};
  return std::string(reinterpret_cast<const char*>(&resource), sizeof resource);
}

class UpdateFolders : public reports_test::ReportsTest {
 protected:
  std::u16string Bin() const { return platform::Utf8ToUtf16((machine.install() / "bin").string()); }
  void File(const std::string& name, std::string_view content = "x") const {
    machine.WriteInstallFile("bin/" + name, content);
  }
};

TEST_F(UpdateFolders, files_and_folders_are_listed_by_their_names) {
  for (const char* name : {"Setup.exe", "Run.bat", "Notes.txt", "Agent.exe.zip", "a.TXT", "conf.ini", "x.vbs"})
    File(name);
  // The two restore folders differ in case: _restore is left out of the listing while _RESTORE2
  // stays in.
  for (const char* folder : {"_restore", "Update1", "update2", "_RESTORE2"})
    std::filesystem::create_directories(machine.install() / "bin" / folder);
  std::filesystem::create_symlink(machine.install() / "bin" / "Update1", machine.install() / "bin" / "LinkedFolder");

  FileListTable files;
  EXPECT_EQ(FindUpdteDirectorytree(Bin(), files, kListFiles), 1);
  // The name tests are case-exact; a link is not a folder.
  EXPECT_EQ(files.names, (std::vector<std::u16string>{u"a.TXT", u"LinkedFolder", u"Setup.exe"}));

  FileListTable folders;
  EXPECT_EQ(FindUpdteDirectorytree(Bin(), folders, kListFolders), 1);
  EXPECT_EQ(folders.names, (std::vector<std::u16string>{u"_RESTORE2", u"Update1", u"update2"}));

  // A missing folder returns 0, but an unknown kind such as 7 on an existing folder still returns
  // 1 and adds no names.
  FileListTable none;
  EXPECT_EQ(FindUpdteDirectorytree(Bin() + u"/missing", none, kListFiles), 0);
  EXPECT_EQ(FindUpdteDirectorytree(Bin(), none, 7), 1);
  EXPECT_TRUE(none.names.empty());
}

TEST_F(UpdateFolders, a_listing_holds_twenty_names_at_most) {
  // The two-digit padding makes name order equal number order, so the twentieth and last name kept
  // is f19.exe.
  for (int i = 0; i < 25; ++i) File(platform::FormatC("f%02d.exe", i));
  FileListTable files;
  EXPECT_EQ(FindUpdteDirectorytree(Bin(), files, kListFiles), 1);
  ASSERT_EQ(files.count(), kFileListEntries);
  EXPECT_EQ(files.names.back(), u"f19.exe");
}

TEST_F(UpdateFolders, file_versions_come_from_the_fixed_version_record) {
  // The record starts 16 bytes into Agent.exe and at the very start of Odd.exe, so it has to be
  // searched for. Plain.exe has none and gets an empty text, which keeps versions in step with
  // names.
  File("Agent.exe", "MZ....padding..." + Resource(2, 1, 0, 15) + "tail");
  File("Plain.exe", "no version here");
  File("Odd.exe", Resource(65535, 0, 300, 7));
  FileListTable files;
  ASSERT_EQ(FindUpdteDirectorytree(Bin(), files, kListFiles), 1);
  Fileversiongetter(files);
  ASSERT_EQ(files.names, (std::vector<std::u16string>{u"Agent.exe", u"Odd.exe", u"Plain.exe"}));
  EXPECT_EQ(files.versions, (std::vector<std::u16string>{u"2.1.0.15", u"65535.0.300.7", u""}));
}

}  // namespace
