/*
 * Checks the order in which getenvname looks for the install path: the machine key, the default
 * user key, then the ZELVANE_HOME variable, going on whenever a source is absent, empty, too long
 * or failing. Each case sets up only the sources it names, arms the registry faults it needs, and
 * then looks at the one field the function fills. The fault switches are shared by the whole
 * process, so they are cleared before each case and after the last.
 */
#include "common/install_path.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

#include "platform/registry.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::TestMachine;


// The ASSERT macros need a void function and, on failure, leave only this helper; the calling test
// goes on.
void SetInstallValue(Hive hive, std::string_view path, std::u16string_view value) {
  RegKey key;
  ASSERT_EQ(RegCreateKey(hive, path, RegAccess::kAll, key), kErrorSuccess);
  ASSERT_EQ(RegSetString(key, "InstallPath", value), kErrorSuccess);
}

TEST(getenvname, looks_in_the_machine_key_the_default_user_key_then_the_environment) {
  const std::u16string longest(127, u'x');  // 254 bytes and the terminator: fits
  // One unit more makes 256 bytes before the terminator, and the value is passed over, not cut.
  const std::u16string tooLong(128, u'x');
  // A source left out of a case stays nullopt and is not created at all, which differs from the
  // empty machine value that one case stores.
  struct Case {
    const char* what;
    std::optional<std::u16string> machine;
    std::optional<std::u16string> defaultUser;
    std::optional<std::string> home;
    // One failed read is made good by a second try; after two failures the search moves on to the
    // next source.
    int machineReadFailures = 0;
    bool machineKeyFails = false;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {.what = "machine key first", .machine = u"C:\\Zelvane\\", .defaultUser = u"D:\\Other\\",
       .home = "/home/", .expected = "C:\\Zelvane\\"},
      {.what = "default user key", .defaultUser = u"D:\\Other\\", .home = "/home/", .expected = "D:\\Other\\"},
      {.what = "environment", .home = "/opt/zelvane/", .expected = "/opt/zelvane/"},
      {.what = "nothing anywhere", .expected = "left alone"},
      {.what = "empty machine value", .machine = u"", .defaultUser = u"D:\\Other\\", .expected = "D:\\Other\\"},
      {.what = "127 characters fit", .machine = longest, .expected = std::string(127, 'x')},
      {.what = "128 characters do not", .machine = tooLong, .home = "/opt/z/", .expected = "/opt/z/"},
      {.what = "first read fails", .machine = u"C:\\Zelvane\\", .home = "/h/", .machineReadFailures = 1,
       .expected = "C:\\Zelvane\\"},
      {.what = "both reads fail", .machine = u"C:\\Zelvane\\", .home = "/h/", .machineReadFailures = 2,
       .expected = "/h/"},
      {.what = "machine key does not open", .machine = u"C:\\Zelvane\\", .defaultUser = u"D:\\Other\\",
       .machineKeyFails = true, .expected = "D:\\Other\\"},
      {.what = "variable of 255 bytes", .home = std::string(255, 'h'), .expected = std::string(255, 'h')},
      {.what = "variable of 256 bytes", .home = std::string(256, 'h'), .expected = "left alone"},
  };
  for (const auto& c : cases) {
    TestMachine machine;
    RegistryFaultSwitches().Clear();
    testing_support::ScopedEnvironmentVariable home("ZELVANE_HOME", c.home);
    if (c.machine) SetInstallValue(Hive::kLocalMachine, zlv::kProductKey, *c.machine);
    if (c.defaultUser) SetInstallValue(Hive::kUsers, zlv::kDefaultUserProductKey, *c.defaultUser);
    if (c.machineReadFailures > 0) RegistryFaultSwitches().FailRead("InstallPath", c.machineReadFailures);
    if (c.machineKeyFails) RegistryFaultSwitches().FailOpen(Hive::kLocalMachine, zlv::kProductKey);
    // The starting text shows whether the field was written: it must survive when no source gives
    // a path. The field takes 255 bytes, so a variable of 256 counts as no path.
    NarrowField<256> path("left alone");
    zlv::getenvname(path);
    EXPECT_EQ(path.view(), c.expected) << c.what;
  }
  RegistryFaultSwitches().Clear();
}

}  // namespace
