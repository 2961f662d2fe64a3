#include "platform/fileversion.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

using namespace platform;

TEST(FileVersion, the_first_well_formed_record_gives_the_version) {
  const std::string record = FixedVersionRecord({2, 1, 0, 15});
  ASSERT_EQ(record.size(), 52u);
  // Signature BD 04 EF FE, structure version 1.0, then MS = 0x00020001, LS = 0x0000000F.
  EXPECT_EQ(record.substr(0, 16), std::string("\xBD\x04\xEF\xFE\x00\x00\x01\x00\x01\x00\x02\x00\x0F\x00\x00\x00", 16));
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<FileVersion> version;
  };
  const std::vector<Case> cases = {
      {"record in the middle", "MZ\x90\x00" + record + "tail", FileVersion{2, 1, 0, 15}},
      {"no record", "just bytes", std::nullopt},
      {"signature without the structure version", std::string("\xBD\x04\xEF\xFE\x00\x00\x02\x00", 8) + "xxxxxxxx",
       std::nullopt},
      {"a false start before the record", std::string("\xBD\x04\xEF\xFE", 4) + FixedVersionRecord({1, 2, 3, 4}),
       FileVersion{1, 2, 3, 4}},
      {"cut after the signature", std::string("\xBD\x04\xEF\xFE\x00\x00\x01\x00\x01", 9), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindFixedFileVersion(c.bytes), c.version) << c.name;
}

TEST(FileVersion, a_file_is_read_and_a_missing_one_has_none) {
  testing_support::TempDir dir;
  testing_support::WriteFileBytes(dir.path() / "Agent.exe", "MZ" + FixedVersionRecord({65535, 0, 300, 7}));
  EXPECT_EQ(ReadFileVersion(dir.path() / "Agent.exe"), (FileVersion{65535, 0, 300, 7}));
  EXPECT_EQ(ReadFileVersion(dir.path() / "missing.exe"), std::nullopt);
  EXPECT_EQ(ReadFileVersion(dir.path()), std::nullopt);
}

}  // namespace
