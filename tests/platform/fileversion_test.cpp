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

TEST(FileVersion, a_program_that_declares_its_version_carries_it) {
  const auto version = platform::ReadFixedFileVersion("/proc/self/exe");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->fileVersionMS, (3u << 16) | 14u);
  EXPECT_EQ(version->fileVersionLS, (159u << 16) | 26u);
}

}  // namespace
