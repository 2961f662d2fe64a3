/*
 * Checks two version predicates on a table of names and numbers: IsWindows2000 weighs name and
 * version together, IsXpOrLater the version alone.
 */
#include "agent/base/os_version.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(OsVersion, windows_2000_needs_its_name_and_version_5_0) {
  struct Case {
    std::u16string_view name;
    std::uint32_t major, minor;
    bool windows2000, xpOrLater;
  };
  // Major and minor compare as a pair against 5.1: 4.9 is too old despite its larger minor, and
  // 6.1 passes.
  const Case cases[] = {
      {u"Microsoft Windows 2000 Professional", 5, 0, true, false},
      {u"Microsoft Windows 2000 Professional", 5, 1, false, true},  // a name alone is not enough
      {u"Windows Server 2003", 5, 2, false, true},
      {u"Windows XP", 5, 0, false, false},
      {u"Windows XP", 5, 1, false, true},
      {u"Windows 7", 6, 1, false, true},
      {u"Windows NT", 4, 9, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zlv::IsWindows2000(c.name, c.major, c.minor), c.windows2000) << c.major << "." << c.minor;
    EXPECT_EQ(zlv::IsXpOrLater(c.major, c.minor), c.xpOrLater) << c.major << "." << c.minor;
  }
}

}  // namespace
