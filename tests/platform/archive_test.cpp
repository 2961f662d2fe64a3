#include "platform/archive.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/file_replace.h"
#include "support/test_env.h"
#include "support/zip_files.h"

namespace {

using platform::UnzipToFolder;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;
using testing_support::WriteZip;

// Far above what these archives hold.
constexpr std::uint64_t kRoomy = 1 << 20;

class Unzip : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dest()); }
  std::filesystem::path zip() const { return dir_.path() / "update.zip"; }
  std::filesystem::path dest() const { return dir_.path() / "install/bin"; }
  TempDir dir_;
};

TEST_F(Unzip, unpacks_files_and_folders_replacing_old_files) {
  WriteFileBytes(dest() / "ZelvaneAgentSe.exe", "old");
  WriteZip(zip(), {{"ZelvaneAgentSe.exe", "new agent"},
                  {"lang/", ""},
                  {"lang\\de\\strings.txt", "Hallo"},
                  {"./docs/readme.txt", "read me"}});
  const auto result = UnzipToFolder(zip(), dest(), kRoomy);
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
    WriteZip(zip(), {{"first.txt", "written first?"}, {bad, "escape"}});
    const auto result = UnzipToFolder(zip(), dest(), kRoomy);
    EXPECT_FALSE(result.ok) << bad;
    EXPECT_NE(result.error.find("refused"), std::string::npos) << bad;
    EXPECT_FALSE(std::filesystem::exists(dest() / "first.txt")) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "install/x"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x"));
}

TEST_F(Unzip, fails_without_an_archive_a_destination_or_entries) {
  EXPECT_FALSE(UnzipToFolder(zip(), dest(), kRoomy).ok);  // no archive
  WriteFileBytes(zip(), "not a zip at all");
  EXPECT_FALSE(UnzipToFolder(zip(), dest(), kRoomy).ok);
  WriteZip(zip(), {{"a.txt", "a"}});
  EXPECT_FALSE(UnzipToFolder(zip(), dir_.path() / "nowhere", kRoomy).ok);
  // An archive with no entries at all.
  std::filesystem::remove(zip());
  WriteFileBytes(zip(), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  const auto empty = UnzipToFolder(zip(), dest(), kRoomy);
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.error, "empty archive");
}

TEST_F(Unzip, a_file_that_cannot_be_written_keeps_the_old_one_and_leaves_no_partial_file) {
  WriteFileBytes(dest() / "ZelvaneAgentSe.exe", "old");
  WriteZip(zip(), {{"ZelvaneAgentSe.exe", "new agent"}});
  platform::FileReplaceFaults().write = 1;
  const auto result = UnzipToFolder(zip(), dest(), kRoomy);
  platform::FileReplaceFaults().write = 0;
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "cannot write " + (dest() / "ZelvaneAgentSe.exe").string());
  EXPECT_EQ(ReadFileBytes(dest() / "ZelvaneAgentSe.exe"), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest()), std::filesystem::directory_iterator()), 1);

  platform::FileReplaceFaults().rename = 1;
  const auto renamed = UnzipToFolder(zip(), dest(), kRoomy);
  platform::FileReplaceFaults().rename = 0;
  EXPECT_EQ(renamed.error, "cannot replace " + (dest() / "ZelvaneAgentSe.exe").string());
  EXPECT_EQ(ReadFileBytes(dest() / "ZelvaneAgentSe.exe"), "old");
}

// A small archive may unpack to far more than it holds: the sizes its entries
// state are added up before anything is written, and an entry that yields
// more than it stated is stopped there, whatever it stated.
TEST_F(Unzip, writes_no_more_than_the_bound_whatever_the_entries_state) {
  const std::string zeros(8 << 20, '\0');  // deflates to some 8 KB
  struct Case {
    const char* name;
    std::uint32_t stated;  // the unpacked size the archive states for "zeros.bin"
    std::uint64_t bound;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"stated sizes above the bound", static_cast<std::uint32_t>(zeros.size()), 1 << 20,
       "the entries state more than the bound of 1048576 bytes"},
      {"a stated size that lies", 1000, 1 << 20, "entry zeros.bin holds more than 1000 bytes"},
      {"a stated size that lies by one byte", static_cast<std::uint32_t>(zeros.size() - 1), 16 << 20,
       "entry zeros.bin holds more than 8388607 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dest());
    std::filesystem::create_directories(dest());
    WriteFileBytes(dest() / "zeros.bin", "old");
    WriteZip(zip(), {{"first.txt", "first"}, {"zeros.bin", zeros}});
    testing_support::StateEntrySize(zip(), "zeros.bin", c.stated);
    const auto result = UnzipToFolder(zip(), dest(), c.bound);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_LE(result.bytes, std::min<std::uint64_t>(c.stated + 5, c.bound));
    // The old file stays and no partial one is left beside it.
    EXPECT_EQ(ReadFileBytes(dest() / "zeros.bin"), "old");
    for (const auto& entry : std::filesystem::directory_iterator(dest()))
      EXPECT_TRUE(entry.path().filename() == "zeros.bin" || entry.path().filename() == "first.txt")
          << entry.path();
  }
  // Honest sizes within the bound unpack, the bound counted exactly.
  WriteZip(zip(), {{"first.txt", "first"}, {"zeros.bin", zeros}});
  const auto exact = UnzipToFolder(zip(), dest(), zeros.size() + 5);
  EXPECT_TRUE(exact.ok) << exact.error;
  EXPECT_EQ(exact.bytes, zeros.size() + 5);
  EXPECT_EQ(std::filesystem::file_size(dest() / "zeros.bin"), zeros.size());
  EXPECT_FALSE(UnzipToFolder(zip(), dest(), zeros.size() + 4).ok);
}

// A read hands on pieces of at most kArchivePiece bytes and nothing past
// its limit.
TEST_F(Unzip, a_read_passes_fixed_pieces_and_stops_at_its_limit) {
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
TEST_F(Unzip, an_entry_is_extracted_only_as_a_new_file_and_whole) {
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

TEST_F(Unzip, unpacked_files_can_be_run) {
  std::filesystem::create_directories(dest());
  WriteZip(zip(), {{"HwSwitch64.exe", "program"}});
  ASSERT_TRUE(UnzipToFolder(zip(), dest(), kRoomy).ok);
  const auto perms = std::filesystem::status(dest() / "HwSwitch64.exe").permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
}

}  // namespace
