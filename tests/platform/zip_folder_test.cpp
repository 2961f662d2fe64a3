#include <gtest/gtest.h>

#include <map>

#include "platform/archive.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

std::map<std::string, std::string> FilesUnder(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), folder).generic_string()] = ReadFileBytes(entry.path());
  return files;
}

TEST(ZipFolder, packs_files_and_folders_under_the_folders_name_and_passes_links_over) {
  TempDir dir;
  const fs::path host = dir.path() / "workpc-07";
  WriteFileBytes(host / "conf" / "hconfig.xml", "<h/>");
  WriteFileBytes(host / "logs" / "deep" / "a.txt", std::string(100'000, 'a'));
  fs::create_directories(host / "dat");
  WriteFileBytes(dir.path() / "outside.txt", "secret");
  fs::create_symlink(dir.path() / "outside.txt", host / "logs" / "link.txt");
  fs::create_directory_symlink(dir.path(), host / "loop");
  const fs::path archive = dir.path() / "workpc-07.zip";
  WriteFileBytes(archive, "an old archive");

  const platform::ZipResult packed = platform::ZipFolder(host, archive);
  ASSERT_TRUE(packed.ok) << packed.error;
  EXPECT_EQ(packed.files, 2u);

  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  ASSERT_TRUE(platform::UnzipToFolder(archive, out, 1 << 20).ok);
  const std::map<std::string, std::string> expected = {
      {"workpc-07/conf/hconfig.xml", "<h/>"},
      {"workpc-07/logs/deep/a.txt", std::string(100'000, 'a')},
  };
  EXPECT_EQ(FilesUnder(out), expected);
  EXPECT_TRUE(fs::is_directory(out / "workpc-07" / "dat"));
}

TEST(ZipFolder, a_missing_folder_leaves_no_archive) {
  TempDir dir;
  const platform::ZipResult packed = platform::ZipFolder(dir.path() / "missing", dir.path() / "a.zip");
  EXPECT_FALSE(packed.ok);
  EXPECT_FALSE(fs::exists(dir.path() / "a.zip"));
}

}  // namespace
