// Choosing a name in a selector's list: exact first, prefix as a fall-back,
// and the case-insensitive order the selectors list names in.

#include <gtest/gtest.h>

#include "console/client/name_choice.h"

namespace zlv::console {
namespace {

TEST(NameChoice, selects_the_exact_name_before_a_prefix) {
  const std::vector<std::u16string> names = {u"Balanced", u"MaxPowerSaver", u"Max", u"maxi", u"Minimum"};
  struct Case {
    std::u16string_view name;
    std::optional<std::size_t> index;
  };
  const Case cases[] = {
      {u"Max", 2},            // exact, although "MaxPowerSaver" begins with it and stands first
      {u"MAX", 2},            // equal without regard to case before any prefix
      {u"maxi", 3},           // exact
      {u"MaxP", 1},           // only a prefix matches
      {u"min", 4},            // prefix without regard to case
      {u"Baseline", std::nullopt},        // nothing matches
      {u"", std::nullopt},                // an empty name selects nothing
      {u"MaxPowerSaverX", std::nullopt},  // longer than every entry
  };
  for (const Case& c : cases)
    EXPECT_EQ(SelectNameIndex(names, c.name), c.index) << std::string(c.name.begin(), c.name.end());
}

TEST(NameChoice, prefers_the_same_case_among_names_equal_but_for_case) {
  const std::vector<std::u16string> names = {u"night", u"Night"};
  EXPECT_EQ(SelectNameIndex(names, u"Night"), 1u);
  EXPECT_EQ(SelectNameIndex(names, u"NIGHT"), 0u);
}

TEST(NameChoice, sorts_without_regard_to_case) {
  std::vector<std::u16string> names = {u"minimum", u"Balanced", u"MaxPowerSaver", u"baseline", u"Zeta", u"alpha"};
  SortNamesNoCase(names);
  const std::vector<std::u16string> sorted = {u"alpha", u"Balanced", u"baseline", u"MaxPowerSaver", u"minimum", u"Zeta"};
  EXPECT_EQ(names, sorted);
}

}  // namespace
}  // namespace zlv::console
