#include "platform/archive.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_env.h"
#include "support/zip_files.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;
using testing_support::WriteZip;

class Archive : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dest()); }
  std::filesystem::path zip() const { return dir_.path() / "update.zip"; }
  std::filesystem::path dest() const { return dir_.path() / "install/bin"; }
  TempDir dir_;
};

// A read hands on pieces of at most kArchivePiece bytes and nothing past
// its limit.
TEST_F(Archive, a_read_passes_fixed_pieces_and_stops_at_its_limit) {
  std::string content(3 * platform::kArchivePiece + 17, 'x');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  WriteZip(zip(), {{"big.bin", content}});
  std::string error;
  const auto archive = platform::ArchiveReader::Open(zip(), error);
  ASSERT_TRUE(archive) << error;
  ASSERT_EQ(archive->Entries().size(), 1u);
  const platform::ArchiveEntry& entry = archive->Entries().front();
  EXPECT_EQ(entry.name, "big.bin");
  EXPECT_EQ(entry.declaredSize, content.size());
  std::string got;
  std::size_t largest = 0;
  const auto collect = [&](std::string_view piece) {
    largest = std::max(largest, piece.size());
    got.append(piece);
    return true;
  };
  const auto whole = archive->Read(entry, content.size(), collect);
  EXPECT_TRUE(whole.ok) << whole.error;
  EXPECT_EQ(got, content);
  EXPECT_LE(largest, platform::kArchivePiece);

  got.clear();
  const auto cut = archive->Read(entry, content.size() - 1, collect);
  EXPECT_FALSE(cut.ok);
  EXPECT_TRUE(cut.overLimit);
  EXPECT_EQ(cut.bytes, got.size());
  EXPECT_LT(got.size(), content.size());
  EXPECT_EQ(got, content.substr(0, got.size()));

  // A sink that refuses ends the read, not as an entry over its limit.
  const auto refused = archive->Read(entry, content.size(), [](std::string_view) { return false; });
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.overLimit);
  EXPECT_FALSE(platform::ArchiveReader::Open(dir_.path() / "missing.zip", error));
  EXPECT_EQ(error, "cannot open archive");
}

// Into a fresh folder: a file is made new, never over a file or through a
// link that stands at its name, and a read that fails leaves no file.
TEST_F(Archive, an_entry_is_extracted_only_as_a_new_file_and_whole) {
  WriteZip(zip(), {{"HwSwitch64.exe", std::string(100'000, 's')}});
  std::string error;
  const auto archive = platform::ArchiveReader::Open(zip(), error);
  ASSERT_TRUE(archive) << error;
  const platform::ArchiveEntry& entry = archive->Entries().front();
  std::size_t observed = 0;
  const auto made = archive->ExtractNew(entry, dest() / "HwSwitch64.exe", entry.declaredSize,
                                        [&](std::string_view piece) { return (observed += piece.size()) > 0; });
  EXPECT_TRUE(made.ok) << made.error;
  EXPECT_EQ(observed, 100'000u);
  EXPECT_EQ(ReadFileBytes(dest() / "HwSwitch64.exe"), std::string(100'000, 's'));

  // A file or a link already there stays as it was.
  EXPECT_FALSE(archive->ExtractNew(entry, dest() / "HwSwitch64.exe", entry.declaredSize).ok);
  WriteFileBytes(dir_.path() / "outside.txt", "outside");
  std::filesystem::create_symlink(dir_.path() / "outside.txt", dest() / "link.exe");
  EXPECT_FALSE(archive->ExtractNew(entry, dest() / "link.exe", entry.declaredSize).ok);
  EXPECT_EQ(ReadFileBytes(dir_.path() / "outside.txt"), "outside");

  // Over its limit, or refused by the observer: nothing is left.
  const auto cut = archive->ExtractNew(entry, dest() / "cut.exe", 99'999);
  EXPECT_TRUE(cut.overLimit);
  EXPECT_FALSE(std::filesystem::exists(dest() / "cut.exe"));
  EXPECT_FALSE(archive->ExtractNew(entry, dest() / "seen.exe", entry.declaredSize, [](std::string_view) {
    return false;
  }).ok);
  EXPECT_FALSE(std::filesystem::exists(dest() / "seen.exe"));
}

TEST_F(Archive, extracted_files_can_be_run) {
  WriteZip(zip(), {{"HwSwitch64.exe", "program"}});
  std::string error;
  const auto archive = platform::ArchiveReader::Open(zip(), error);
  ASSERT_TRUE(archive) << error;
  const platform::ArchiveEntry& entry = archive->Entries().front();
  ASSERT_TRUE(archive->ExtractNew(entry, dest() / "HwSwitch64.exe", entry.declaredSize).ok);
  const auto perms = std::filesystem::status(dest() / "HwSwitch64.exe").permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
}

}  // namespace
