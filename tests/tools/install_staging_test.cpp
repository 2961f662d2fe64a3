/*
 * Checks what staging an install leaves on a machine: the product key's values, the console
 * session and the text form of a version. Each test that stages first makes a TestMachine, so it
 * works on folders of its own. Results are read back through the platform's registry and session
 * calls and the install path lookup, not taken from the staging code's return value alone.
 */
#include "tools/install_staging/install_staging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <unistd.h>
#include <vector>

#include "common/install_path.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "support/test_env.h"

namespace {

using testing_support::TestMachine;

// The product key's text value, or "<missing>".
std::string Value(std::string_view name) {
  // A key that cannot be opened and a value that cannot be read give the same text, so a failed
  // comparison shows "<missing>" instead of ending the test.
  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, zlv::kProductKey, platform::RegAccess::kRead, key) !=
      platform::kErrorSuccess)
    return "<missing>";
  std::string text;
  if (platform::RegQueryStringA(key, name, text, 512) != platform::kErrorSuccess) return "<missing>";
  return text;
}

// Only the path and the version are set here. The product name and edition that the first test
// expects therefore come from the staging itself or its defaults.
zlv::InstallStaging Staging(const std::string& installPath) {
  zlv::InstallStaging staging;
  staging.installPath = installPath;
  staging.productVersion = "1.06.006.000";
  return staging;
}

TEST(InstallStaging, a_fresh_machine_gets_the_installers_values) {
  TestMachine machine;
  ASSERT_EQ(zlv::StageProductKey(Staging("/opt/zelvane/"), {.year = 2026, .month = 3, .day = 1}),
            platform::kErrorSuccess);
  EXPECT_EQ(Value("InstallPath"), "/opt/zelvane/");
  // Month and day are padded to two digits, so 3 and 1 become 03 and 01, with the year first.
  EXPECT_EQ(Value("InstallDate"), "2026/03/01");
  EXPECT_EQ(Value("ProductName"), "Zelvane");
  EXPECT_EQ(Value("ProductVersion"), "1.06.006.000");
  EXPECT_EQ(Value("ProductEdition"), "Standard Edition");
  // The install folder is found through the registry from now on.
  platform::NarrowField<256> path;
  // TestMachine had set the install path to its own temporary folder, so an answer of
  // /opt/zelvane/ cannot be left over from that.
  zlv::getenvname(path);
  EXPECT_EQ(path.view(), "/opt/zelvane/");
}

TEST(InstallStaging, a_later_staging_keeps_the_first_date_a_users_values_and_the_agent_id) {
  TestMachine machine;
  ASSERT_EQ(zlv::StageProductKey(Staging("/opt/zelvane/"), {.year = 2026, .month = 3, .day = 1}),
            platform::kErrorSuccess);
  {
    platform::RegKey key;
    ASSERT_EQ(platform::RegOpenKey(platform::Hive::kLocalMachine, zlv::kProductKey, platform::RegAccess::kAll, key),
              platform::kErrorSuccess);
    ASSERT_EQ(platform::RegSetStringA(key, "ZelvaneAgentID", "0123456789abcdef0123456789abcdef01234567"),
              platform::kErrorSuccess);
    // This value is changed and the next one deleted, so the second staging meets both cases: a
    // value that differs from its default must stay, and one that is gone must come back.
    ASSERT_EQ(platform::RegSetStringA(key, "ProductEdition", "Site Licence"), platform::kErrorSuccess);
    ASSERT_EQ(platform::RegDeleteValue(key, "ProductVersion"), platform::kErrorSuccess);
  }
  // Path, version and date all differ from the first staging, so any value wrongly written again
  // would show in the checks below.
  zlv::InstallStaging later = Staging("/srv/other/");
  later.productVersion = "1.07.000.000";
  ASSERT_EQ(zlv::StageProductKey(later, {.year = 2026, .month = 4, .day = 2}), platform::kErrorSuccess);
  EXPECT_EQ(Value("InstallPath"), "/opt/zelvane/");
  EXPECT_EQ(Value("InstallDate"), "2026/03/01");
  EXPECT_EQ(Value("ProductEdition"), "Site Licence");
  EXPECT_EQ(Value("ZelvaneAgentID"), "0123456789abcdef0123456789abcdef01234567");
  // Only the value that had gone is written again.
  EXPECT_EQ(Value("ProductVersion"), "1.07.000.000");
}

TEST(InstallStaging, a_registry_that_cannot_be_written_is_reported) {
  TestMachine machine;
  // The injected error must come back from StageProductKey as it is. The check is an EXPECT_, so
  // the switches are cleared below even when it fails.
  platform::RegistryFaultSwitches().FailWrite("InstallDate", 1, platform::kErrorAccessDenied);
  EXPECT_EQ(zlv::StageProductKey(Staging("/opt/zelvane/"), {.year = 2026, .month = 3, .day = 1}),
            platform::kErrorAccessDenied);
  platform::RegistryFaultSwitches().Clear();
}

// The person who stages the machine is at its console, unless the machine
// folder already says who is (or that nobody is).
TEST(InstallStaging, the_console_session_names_the_staging_user_unless_the_machine_has_one) {
  struct Case {
    const char* what;
    std::optional<platform::ConsoleSession> before;  // none: no console.xml
    std::string user;
    std::optional<std::uint32_t> uid;
  };
  // The rows cover the three states staging can meet: no session file, a file naming someone else,
  // and a file saying that nobody is logged on. The last counts as an answer too, so the user must
  // stay empty with no uid.
  const std::vector<Case> cases = {
      {.what = "a fresh machine", .user = platform::ProcessUserName(), .uid = ::geteuid()},
      {.what = "another console user",
       .before = platform::ConsoleSession{.sessionId = 3, .userName = "erin", .uid = 1234},
       .user = "erin",
       .uid = 1234},
      {.what = "nobody logged on",
       .before = platform::ConsoleSession{.sessionId = platform::kNoConsoleSession},
       .user = "",
       .uid = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestMachine machine;
    // TestMachine has already seated the test's user. Without this removal the first row would
    // pass even if staging wrote nothing.
    std::filesystem::remove(machine.machine() / "session" / "console.xml");
    if (c.before) {
      ASSERT_TRUE(platform::WriteActiveConsoleSession(*c.before));
    }
    // Staging must report success also when it leaves an existing session alone, as in the second
    // and third rows.
    ASSERT_TRUE(zlv::StageConsoleSession());
    const platform::ConsoleUser user = platform::ConsoleSessionUser();
    EXPECT_EQ(user.name, c.user);
    EXPECT_EQ(user.uid, c.uid);
  }
}

TEST(InstallStaging, the_version_text_pads_each_part_as_the_suite_numbers_it) {
  // The first number is not padded, the second gets two digits and the last two get three. The
  // next check has parts that already fill their width, 10 and 123, which stay as they are, while
  // 45 becomes 045.
  EXPECT_EQ(zlv::ProductVersionText(1, 6, 6, 0), "1.06.006.000");
  EXPECT_EQ(zlv::ProductVersionText(2, 10, 123, 45), "2.10.123.045");
}

}  // namespace
