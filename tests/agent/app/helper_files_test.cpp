/*
 * Checks the helper files written into the install folder, by comparing the bytes on disk with
 * stored fixtures. The fixture class stages a temporary machine and a fixed clock, and resets the
 * agent's process-wide state before and after each test. The tests then run the writer for the
 * whole set or for a single file, with the target missing, already present, replaced by a link or
 * without its folder.
 */
#include "agent/app/helper_files.h"

#include <gtest/gtest.h>

#include "agent/base/agent_events.h"
#include "agent/base/agent_identity.h"
#include "agent/machine/machine_identity.h"
#include "common/install_path.h"
#include "platform/registry.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "agent/app/agent_reset.h"

namespace {

using namespace testing_support;

class HelperFiles : public ::testing::Test {
 protected:
  HelperFiles() {
    zlv::SetAgentClock(&clock_);
    zlv::ResetAgentState();
  }
  ~HelperFiles() override {
    zlv::ResetAgentState();
    // The agent was given a pointer to clock_, a member, so it is cleared here before the members
    // are destroyed.
    zlv::SetAgentClock(nullptr);
  }

  // The product key as an installer leaves it, read into ProductKeyValues.
  void InstallProduct() const {
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, zlv::kProductKey, platform::RegAccess::kAll, key),
              platform::kErrorSuccess);
    platform::RegSetStringA(key, "ProductName", "Zelvane PC Power");
    platform::RegSetStringA(key, "ProductVersion", "4.2.1");
    platform::RegSetStringA(key, "ProductEdition", "Enterprise");
    platform::RegSetStringA(key, "InstallDate", "2025-11-30");
    // Loading comes last, since it can pick up only values already in the registry.
    zlv::LoadAgentState();
  }

  static std::string Golden(const std::string& name) { return ReadFileBytes(FixturePath("helper_files/" + name)); }

  TestMachine machine_;
  FakeClock clock_{MakeTime(2026, 3, 2, 8, 5, 9)};
};

TEST_F(HelperFiles, missing_files_are_written_whole_with_windows_line_ends) {
  InstallProduct();
  zlv::TheMachineDetails().OsCaption = u"Microsoft Windows 7 Professional \u00e9dition";
  zlv::WriteHelperFiles();
  EXPECT_EQ(machine_.ReadInstallFile("logs/DebugInfo.txt"), Golden("DebugInfo.txt"));
  EXPECT_EQ(machine_.ReadInstallFile("bin/Schedule.bat"), Golden("Schedule.bat"));
  EXPECT_EQ(machine_.ReadInstallFile("bin/Zelvane.vbs"), Golden("Zelvane.vbs"));
}

TEST_F(HelperFiles, the_zip_script_creates_an_empty_archive_of_the_end_record_and_18_zero_bytes) {
  const std::string script = zlv::ZipScriptText();
  // "PK" plus two characters plus 18 zeros makes 22 bytes, the size of a zip end record without a
  // comment. The pattern ends in a bare \n, so the text in memory has no \r there.
  EXPECT_NE(script.find("Write \"PK\" & Chr(5) & Chr(6) & String(18, vbNullChar)\n"), std::string::npos);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 8);
}

TEST_F(HelperFiles, an_existing_file_is_left_byte_for_byte_whatever_it_holds) {
  struct Case {
    const char* file;
    std::string content;
  };
  // An empty file still counts as existing. The explicit length 11 keeps the bytes after the
  // embedded NUL, where a plain literal would stop at 6; it also takes in the literal's own
  // terminator.
  const std::vector<Case> cases = {
      {.file = "logs/DebugInfo.txt", .content = "edited by hand\n"},
      {.file = "bin/Schedule.bat", .content = ""},
      {.file = "bin/Zelvane.vbs", .content = std::string("binary\0\xff\r\n", 11)},
  };
  for (const Case& c : cases) machine_.WriteInstallFile(c.file, c.content);
  zlv::WriteHelperFiles();
  for (const Case& c : cases) EXPECT_EQ(machine_.ReadInstallFile(c.file), c.content) << c.file;
}

TEST_F(HelperFiles, each_file_is_written_on_its_own_when_missing) {
  machine_.WriteInstallFile("bin/Schedule.bat", "mine");
  zlv::WriteHelperFiles();
  EXPECT_EQ(machine_.ReadInstallFile("bin/Schedule.bat"), "mine");
  EXPECT_EQ(machine_.ReadInstallFile("bin/Zelvane.vbs"), Golden("Zelvane.vbs"));
  EXPECT_TRUE(machine_.InstallFileExists("logs/DebugInfo.txt"));
}

TEST_F(HelperFiles, a_link_in_place_of_a_missing_file_is_not_followed) {
  const std::filesystem::path target = machine_.root() / "elsewhere.bat";
  // The link dangles: a check that follows links would see no file, and a plain open for writing
  // would then create the target.
  std::filesystem::create_symlink(target, machine_.install() / "bin/Schedule.bat");
  EXPECT_FALSE(zlv::WriteHelperFileIfMissing(zlv::kScheduleBatchFile, zlv::ScheduleBatchText()));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(HelperFiles, a_folder_that_is_missing_skips_the_file_without_a_word) {
  std::filesystem::remove_all(machine_.install() / "logs");
  EXPECT_FALSE(zlv::WriteHelperFileIfMissing(zlv::kDebugInfoFile, "x\n"));
  // Also fails if the writer recreates the folder and puts the file there.
  EXPECT_FALSE(machine_.InstallFileExists("logs/DebugInfo.txt"));
}

}  // namespace
