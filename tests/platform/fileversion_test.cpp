#include "platform/fileversion.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

// A program of this test declares its version as every program would.
ZLV_FILE_VERSION_RESOURCE(3, 14, 159, 26);

namespace {

using testing_support::TempDir;
using testing_support::WriteFileBytes;

// The resource's head as it stands in a file: lengths and type, the key,
// two bytes of padding, the fixed record.
std::string Record(std::uint32_t ms, std::uint32_t ls) {
  std::string bytes("\x5C\x00\x34\x00\x00\x00", 6);
  for (const char c : std::string_view("VS_VERSION_INFO", 16)) bytes += std::string{c, '\0'};
  bytes += std::string(2, '\0');
  const std::uint32_t words[] = {0xFEEF04BD, 0x00010000, ms, ls, ms, ls};
  return bytes + std::string(reinterpret_cast<const char*>(words), sizeof words);
}

TEST(FileVersion, is_read_from_the_record_anywhere_in_the_file) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> version;
  };
  const std::string record = Record((1u << 16) | 2u, (3u << 16) | 4u);
  const Case cases[] = {
      {"at the start", record, std::pair{(1u << 16) | 2u, (3u << 16) | 4u}},
      {"at an odd offset", "abc" + record + "tail", std::pair{(1u << 16) | 2u, (3u << 16) | 4u}},
      {"the first of two", record + Record(9, 9), std::pair{(1u << 16) | 2u, (3u << 16) | 4u}},
      {"no record", "just bytes", std::nullopt},
      {"a record cut short", "xy" + record.substr(0, 50), std::nullopt},
      {"the signature without the key", record.substr(40), std::nullopt},
      {"an empty file", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto file = dir.path() / "program.exe";
    WriteFileBytes(file, c.bytes);
    const auto version = platform::ReadFixedFileVersion(file);
    ASSERT_EQ(version.has_value(), c.version.has_value()) << c.what;
    if (!version) continue;
    EXPECT_EQ(version->fileVersionMS, c.version->first) << c.what;
    EXPECT_EQ(version->fileVersionLS, c.version->second) << c.what;
  }
  EXPECT_FALSE(platform::ReadFixedFileVersion(dir.path() / "missing.exe"));
}

// A file is read a piece at a time: a record is found wherever it falls
// against the pieces, the key or the record cut by a piece's end included,
// and a key whose record the file's end cuts short is still no record.
TEST(FileVersion, a_record_is_found_wherever_it_falls_against_the_pieces_read) {
  TempDir dir;
  const auto file = dir.path() / "program.exe";
  const std::string record = Record((5u << 16) | 6u, (7u << 16) | 8u);
  constexpr std::size_t kChunk = platform::kVersionScanChunkBytes;
  // Every start from well before to just after the first and the second
  // piece's end: the key, the padding and the record each cut in turn.
  for (const std::size_t boundary : {kChunk, 2 * kChunk}) {
    for (std::size_t at = boundary - record.size() - 8; at <= boundary + 2; ++at) {
      WriteFileBytes(file, std::string(at, 'x') + record + std::string(3, 'y'));
      const auto version = platform::ReadFixedFileVersion(file);
      ASSERT_TRUE(version) << "record at " << at;
      EXPECT_EQ(version->fileVersionMS, (5u << 16) | 6u) << "record at " << at;
      EXPECT_EQ(version->fileVersionLS, (7u << 16) | 8u) << "record at " << at;
    }
  }
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint32_t> ms;
  };
  const std::string key = record.substr(6, 32);
  const Case cases[] = {
      {"a key without its record before a piece's end, the record after it",
       std::string(kChunk - 20, 'x') + key + "no head here" + record, (5u << 16) | 6u},
      {"the record ends the file, which fills its pieces exactly",
       std::string(2 * kChunk - record.size(), 'x') + record, (5u << 16) | 6u},
      {"the first of two records in different pieces",
       std::string(100, 'x') + Record(1, 1) + std::string(kChunk, 'x') + record, 1u},
      {"a key in the last piece whose record the file's end cuts short",
       std::string(kChunk + 5, 'x') + record.substr(0, 50), std::nullopt},
  };
  for (const Case& c : cases) {
    WriteFileBytes(file, c.bytes);
    const auto version = platform::ReadFixedFileVersion(file);
    ASSERT_EQ(version.has_value(), c.ms.has_value()) << c.what;
    if (version) {
      EXPECT_EQ(version->fileVersionMS, *c.ms) << c.what;
    }
  }
}

TEST(FileVersion, a_program_that_declares_its_version_carries_it) {
  const auto version = platform::ReadFixedFileVersion("/proc/self/exe");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->fileVersionMS, (3u << 16) | 14u);
  EXPECT_EQ(version->fileVersionLS, (159u << 16) | 26u);
}

}  // namespace
