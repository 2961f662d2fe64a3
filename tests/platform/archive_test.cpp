#include "platform/archive.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <zip.h>

#include "platform/file_replace.h"
#include "support/test_env.h"

namespace {

using platform::UnzipToFolder;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// Writes a ZIP archive of (name, content) entries; a name ending in "/" is a folder.
void MakeZip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    if (name.ends_with('/')) {
      ASSERT_GE(zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(archive), 0);
}

class Unzip : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dest()); }
  std::filesystem::path zip() const { return dir_.path() / "update.zip"; }
  std::filesystem::path dest() const { return dir_.path() / "install/bin"; }
  TempDir dir_;
};

TEST_F(Unzip, unpacks_files_and_folders_replacing_old_files) {
  WriteFileBytes(dest() / "ZelvaneAgentSe.exe", "old");
  MakeZip(zip(), {{"ZelvaneAgentSe.exe", "new agent"},
                  {"lang/", ""},
                  {"lang\\de\\strings.txt", "Hallo"},
                  {"./docs/readme.txt", "read me"}});
  const auto result = UnzipToFolder(zip(), dest());
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.files, 3u);
  EXPECT_EQ(ReadFileBytes(dest() / "ZelvaneAgentSe.exe"), "new agent");
  EXPECT_EQ(ReadFileBytes(dest() / "lang/de/strings.txt"), "Hallo");
  EXPECT_EQ(ReadFileBytes(dest() / "docs/readme.txt"), "read me");
  // Nothing but what the archive holds: no partial file is left beside them.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dest()))
    files.push_back(std::filesystem::relative(entry.path(), dest()).string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"ZelvaneAgentSe.exe", "docs", "docs/readme.txt", "lang", "lang/de",
                                             "lang/de/strings.txt"}));
}

TEST_F(Unzip, refuses_names_that_leave_the_folder_and_writes_nothing) {
  for (const std::string bad : {"../x", "a/../../x", "..\\x", "/etc/x", "\\x", "C:\\Windows\\x", "a/b:stream"}) {
    MakeZip(zip(), {{"first.txt", "written first?"}, {bad, "escape"}});
    const auto result = UnzipToFolder(zip(), dest());
    EXPECT_FALSE(result.ok) << bad;
    EXPECT_NE(result.error.find("refused"), std::string::npos) << bad;
    EXPECT_FALSE(std::filesystem::exists(dest() / "first.txt")) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "install/x"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x"));
}

TEST_F(Unzip, fails_without_an_archive_a_destination_or_entries) {
  EXPECT_FALSE(UnzipToFolder(zip(), dest()).ok);  // no archive
  WriteFileBytes(zip(), "not a zip at all");
  EXPECT_FALSE(UnzipToFolder(zip(), dest()).ok);
  MakeZip(zip(), {{"a.txt", "a"}});
  EXPECT_FALSE(UnzipToFolder(zip(), dir_.path() / "nowhere").ok);
  // An archive with no entries at all.
  std::filesystem::remove(zip());
  WriteFileBytes(zip(), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  const auto empty = UnzipToFolder(zip(), dest());
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.error, "empty archive");
}

TEST_F(Unzip, a_file_that_cannot_be_written_keeps_the_old_one_and_leaves_no_partial_file) {
  WriteFileBytes(dest() / "ZelvaneAgentSe.exe", "old");
  MakeZip(zip(), {{"ZelvaneAgentSe.exe", "new agent"}});
  platform::FileReplaceFaults().write = 1;
  const auto result = UnzipToFolder(zip(), dest());
  platform::FileReplaceFaults().write = 0;
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "cannot write " + (dest() / "ZelvaneAgentSe.exe").string());
  EXPECT_EQ(ReadFileBytes(dest() / "ZelvaneAgentSe.exe"), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest()), std::filesystem::directory_iterator()), 1);

  platform::FileReplaceFaults().rename = 1;
  const auto renamed = UnzipToFolder(zip(), dest());
  platform::FileReplaceFaults().rename = 0;
  EXPECT_EQ(renamed.error, "cannot replace " + (dest() / "ZelvaneAgentSe.exe").string());
  EXPECT_EQ(ReadFileBytes(dest() / "ZelvaneAgentSe.exe"), "old");
}

TEST_F(Unzip, unpacked_files_can_be_run) {
  std::filesystem::create_directories(dest());
  MakeZip(zip(), {{"HwSwitch64.exe", "program"}});
  ASSERT_TRUE(UnzipToFolder(zip(), dest()).ok);
  const auto perms = std::filesystem::status(dest() / "HwSwitch64.exe").permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
}

}  // namespace
