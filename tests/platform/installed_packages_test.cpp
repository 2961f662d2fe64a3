#include "platform/installed_packages.h"

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/registry.h"
#include "support/test_env.h"

namespace {

using namespace platform;

TEST(InstalledPackages, only_installed_packages_are_taken_with_version_and_maintainer) {
  const auto text = testing_support::ReadFileBytes(testing_support::FixturePath("dpkg/status"));
  const std::vector<InstalledPackage> packages = ParseDpkgStatus(text);
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0].name, "adduser");
  EXPECT_EQ(packages[0].version, "3.134");
  EXPECT_EQ(packages[0].maintainer, "Debian Adduser Developers");
  EXPECT_EQ(packages[1].name, "libzip4");
  EXPECT_EQ(packages[1].version, "1.7.3-1");
  EXPECT_EQ(packages[1].maintainer, "Debian PHP Maintainers");
  // CR LF line ends and a missing last blank line read the same.
  EXPECT_EQ(ParseDpkgStatus("Package: a\r\nStatus: install ok installed\r\nVersion: 1\r\n").size(), 1u);
}

TEST(InstalledPackages, the_uninstall_key_is_seeded_once) {
  testing_support::TestMachine machine;
  ASSERT_TRUE(SeedUninstallKey(testing_support::FixturePath("dpkg/status")));
  RegKey key;
  ASSERT_EQ(RegOpenKey(Hive::kLocalMachine, std::string(kUninstallKeyPath) + "\\libzip4", RegAccess::kRead, key),
            kErrorSuccess);
  std::u16string text;
  ASSERT_EQ(RegQueryString(key, "DisplayVersion", text, 512), kErrorSuccess);
  EXPECT_EQ(text, u"1.7.3-1");
  ASSERT_EQ(RegQueryString(key, "Publisher", text, 512), kErrorSuccess);
  EXPECT_EQ(text, u"Debian PHP Maintainers");
  RegKey uninstall;
  ASSERT_EQ(RegOpenKey(Hive::kLocalMachine, kUninstallKeyPath, RegAccess::kAll, uninstall), kErrorSuccess);
  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(uninstall, info), kErrorSuccess);
  EXPECT_EQ(info.subKeys, 2u);

  // A key that exists is left as it is: a removed entry stays removed.
  ASSERT_EQ(RegDeleteKey(uninstall, "adduser"), kErrorSuccess);
  EXPECT_TRUE(SeedUninstallKey(testing_support::FixturePath("dpkg/status")));
  ASSERT_EQ(RegQueryInfoKey(uninstall, info), kErrorSuccess);
  EXPECT_EQ(info.subKeys, 1u);
}

}  // namespace
