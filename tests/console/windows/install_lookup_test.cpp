// The console's own order of the install path lookup.

#include "console/windows/install_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/install_path.h"
#include "platform/registry.h"
#include "support/test_env.h"

namespace zlv::console {
namespace {

using namespace platform;


// Creating the key even for an empty value is what keeps u"" apart from no value at all in the
// cases below: the first leaves a key to open, the second leaves none. The ASSERT macros return
// from this helper alone, so a failed setup is reported while the calling test runs on.
void SetInstallValue(Hive hive, std::string_view path, std::u16string_view value) {
  RegKey key;
  ASSERT_EQ(RegCreateKey(hive, path, RegAccess::kAll, key), kErrorSuccess);
  ASSERT_EQ(RegSetString(key, "InstallPath", value), kErrorSuccess);
}

TEST(console_getenvname, takes_the_machine_key_then_the_environment_then_the_default_user_key) {
  // One row of the table. An optional left out means the key or the variable does not exist, while
  // an empty string means it exists and holds nothing. No row leaves out found, and expected
  // counts just for rows with found set.
  struct Case {
    const char* what;
    std::optional<std::u16string> machine;  // the machine key with this value (none: no key)
    std::optional<std::u16string> defaultUser;
    std::optional<std::string> home;
    bool machineKeyFails = false;
    int machineReadFailures = 0;
    bool found;
    std::string expected;
  };
  // The length rows sit on both sides of each limit. 126 units and a terminator take 127 * 2 = 254
  // bytes and fit in 255; 127 units need 256, so the value counts as unusable and the environment
  // decides. A variable of 99 bytes is taken, one of 100 is passed over.
  const std::vector<Case> cases = {
      {.what = "machine key first", .machine = u"C:\\Zelvane\\", .defaultUser = u"D:\\U\\", .home = "/h/",
       .found = true, .expected = "C:\\Zelvane\\"},
      {.what = "empty machine value: the environment decides", .machine = u"", .defaultUser = u"D:\\U\\",
       .home = "/h/", .found = true, .expected = "/h/"},
      {.what = "empty machine value, no variable: the default user key is not read", .machine = u"",
       .defaultUser = u"D:\\U\\", .found = false},
      {.what = "no machine key: the environment before the default user key", .defaultUser = u"D:\\U\\",
       .home = "/h/", .found = true, .expected = "/h/"},
      {.what = "machine key does not open", .machine = u"C:\\Zelvane\\", .defaultUser = u"D:\\U\\",
       .home = "/h/", .machineKeyFails = true, .found = true, .expected = "/h/"},
      {.what = "default user key last", .defaultUser = u"D:\\U\\", .found = true, .expected = "D:\\U\\"},
      {.what = "empty default user value", .defaultUser = u"", .found = false},
      {.what = "nothing anywhere", .found = false},
      {.what = "first read fails, second succeeds", .machine = u"C:\\Zelvane\\", .home = "/h/",
       .machineReadFailures = 1, .found = true, .expected = "C:\\Zelvane\\"},
      {.what = "both reads fail: as empty", .machine = u"C:\\Zelvane\\", .home = "/h/", .machineReadFailures = 2,
       .found = true, .expected = "/h/"},
      {.what = "126 units fit 255 bytes", .machine = std::u16string(126, u'x'), .found = true,
       .expected = std::string(126, 'x')},
      {.what = "127 units do not", .machine = std::u16string(127, u'x'), .home = "/h/", .found = true,
       .expected = "/h/"},
      {.what = "variable of 99 bytes", .home = std::string(99, 'h'), .found = true, .expected = std::string(99, 'h')},
      {.what = "variable of 100 bytes is too long", .defaultUser = u"D:\\U\\", .home = std::string(100, 'h'),
       .found = true, .expected = "D:\\U\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TestMachine machine;
    // The switches are shared by all callers, so they are cleared before each row and again after
    // it; otherwise a fault armed for one row could reach the next.
    RegistryFaultSwitches().Clear();
    testing_support::ScopedEnvironmentVariable home("ZELVANE_HOME", c.home);
    if (c.machine) SetInstallValue(Hive::kLocalMachine, kProductKey, *c.machine);
    if (c.defaultUser) SetInstallValue(Hive::kUsers, kDefaultUserProductKey, *c.defaultUser);
    // Faults are armed after both keys are written, so that they strike the lookup and not the
    // setup.
    if (c.machineKeyFails) RegistryFaultSwitches().FailOpen(Hive::kLocalMachine, kProductKey);
    if (c.machineReadFailures > 0) RegistryFaultSwitches().FailRead("InstallPath", c.machineReadFailures);
    std::string path;
    EXPECT_EQ(getenvname(path), c.found);
    // What path holds after a lookup that finds nothing is left unchecked.
    if (c.found) {
      EXPECT_EQ(path, c.expected);
    }
    RegistryFaultSwitches().Clear();
  }
}

}  // namespace
}  // namespace zlv::console
