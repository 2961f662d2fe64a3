/*
 * Packs a small folder tree into a zip file, reads the archive back and compares entry names and
 * contents with what was put in. A second test covers a source folder that does not exist.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/archive.h"
#include "support/test_env.h"
#include "support/zip_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// The archive's files by entry name, with their content, and its folders.
struct Packed {
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
};
Packed Unpacked(const fs::path& archive) {
  Packed packed;
  for (auto& [name, content] : testing_support::ReadZip(archive)) {
    // In a zip file a folder is an entry whose name ends in a slash.
    if (name.ends_with('/'))
      packed.folders.insert(name);
    else
      packed.files[name] = content;
  }
  return packed;
}

TEST(ZipFolder, packs_files_and_folders_under_the_folders_name_and_passes_links_over) {
  TempDir dir;
  const fs::path host = dir.path() / "workpc-07";
  WriteFileBytes(host / "conf" / "hconfig.xml", "<h/>");
  WriteFileBytes(host / "logs" / "deep" / "a.txt", std::string(100'000, 'a'));
  fs::create_directories(host / "dat");
  WriteFileBytes(dir.path() / "outside.txt", "secret");
  fs::create_symlink(dir.path() / "outside.txt", host / "logs" / "link.txt");
  // This link leads back to a parent of the packed folder, so following it would never come to an
  // end.
  fs::create_directory_symlink(dir.path(), host / "loop");
  const fs::path archive = dir.path() / "workpc-07.zip";
  // The target already exists and is no valid zip file, so it must be replaced and not extended.
  WriteFileBytes(archive, "an old archive");

  const platform::ZipResult packed = platform::ZipFolder(host, archive);
  ASSERT_TRUE(packed.ok) << packed.error;
  // Folders and links are not counted.
  EXPECT_EQ(packed.files, 2u);

  const Packed unpacked = Unpacked(archive);
  const std::map<std::string, std::string> expected = {
      {"workpc-07/conf/hconfig.xml", "<h/>"},
      {"workpc-07/logs/deep/a.txt", std::string(100'000, 'a')},
  };
  // Comparing the whole map also catches an entry too many, such as link.txt.
  EXPECT_EQ(unpacked.files, expected);
  EXPECT_TRUE(unpacked.folders.contains("workpc-07/dat/"));
}

TEST(ZipFolder, a_missing_folder_leaves_no_archive) {
  TempDir dir;
  const platform::ZipResult packed = platform::ZipFolder(dir.path() / "missing", dir.path() / "a.zip");
  EXPECT_FALSE(packed.ok);
  EXPECT_FALSE(fs::exists(dir.path() / "a.zip"));
}

}  // namespace
