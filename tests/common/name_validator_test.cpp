/*
 * Runs a table of names through IsAcceptedSettingsName, each with the use it is meant for, since
 * the same name can be fine for one use and refused for another. The refused names cover path
 * parts, characters Windows does not allow in file names, device names, names kept for the
 * program's own use, and lengths.
 */
#include "common/name_validator.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

using zlv::NameUse;

TEST(NameValidator, accepts_plain_names_and_refuses_what_leaves_the_folder) {
  struct Case {
    std::u16string name;
    // Matters for two groups: "(None)" can be read and written but not deleted, and a name of 99
    // units is accepted for deletion although 50 is already too long to read or write.
    NameUse use;
    bool accepted;
  };
  // Device names are matched whole and in any case: "CONSOLE" and "COM0" pass, "con" and "Lpt3" do
  // not. An extension or a space before it does not help, so "NUL.txt" and "COM1 .x" are refused
  // as well. A dot or space at the end is refused because Windows drops it, and the name would
  // then mean another file.
  const Case cases[] = {
      {.name = u"Night", .use = NameUse::kWrite, .accepted = true},
      {.name = u"My Office (2)", .use = NameUse::kRead, .accepted = true},
      {.name = u"Nuit d\u00e9t\u00e9", .use = NameUse::kWrite, .accepted = true},
      {.name = u"CONSOLE", .use = NameUse::kWrite, .accepted = true},
      {.name = u"COM0", .use = NameUse::kWrite, .accepted = true},
      {.name = u"", .use = NameUse::kRead, .accepted = false},
      {.name = u"..\\hconfig", .use = NameUse::kWrite, .accepted = false},
      {.name = u"../hconfig", .use = NameUse::kRead, .accepted = false},
      {.name = u"..", .use = NameUse::kDelete, .accepted = false},
      {.name = u"a..b", .use = NameUse::kWrite, .accepted = false},
      {.name = u"a:b", .use = NameUse::kWrite, .accepted = false},
      {.name = u"C:x", .use = NameUse::kRead, .accepted = false},
      {.name = u"a*", .use = NameUse::kRead, .accepted = false},
      {.name = u"a?", .use = NameUse::kRead, .accepted = false},
      {.name = u"a\"b", .use = NameUse::kRead, .accepted = false},
      {.name = u"<a>", .use = NameUse::kRead, .accepted = false},
      {.name = u"a|b", .use = NameUse::kRead, .accepted = false},
      {.name = u"a\tb", .use = NameUse::kRead, .accepted = false},
      {.name = u"a\nb", .use = NameUse::kRead, .accepted = false},
      {.name = u"Night.", .use = NameUse::kWrite, .accepted = false},
      {.name = u"Night ", .use = NameUse::kWrite, .accepted = false},
      {.name = u"con", .use = NameUse::kWrite, .accepted = false},
      {.name = u"NUL.txt", .use = NameUse::kWrite, .accepted = false},
      {.name = u"Lpt3", .use = NameUse::kWrite, .accepted = false},
      {.name = u"COM1 .x", .use = NameUse::kWrite, .accepted = false},
      {.name = u"ActiveScheme", .use = NameUse::kRead, .accepted = false},
      {.name = u"powerschemes", .use = NameUse::kWrite, .accepted = false},
      {.name = u"ASPOLICIES", .use = NameUse::kDelete, .accepted = false},
      {.name = u"(None)", .use = NameUse::kRead, .accepted = true},
      {.name = u"(None)", .use = NameUse::kWrite, .accepted = true},
      {.name = u"(none)", .use = NameUse::kDelete, .accepted = false},
      {.name = u"Night", .use = NameUse::kDelete, .accepted = true},
      // 49 units is the longest name a scheme or policy holds.
      {.name = std::u16string(49, u'n'), .use = NameUse::kWrite, .accepted = true},
      {.name = std::u16string(50, u'n'), .use = NameUse::kWrite, .accepted = false},
      {.name = std::u16string(50, u'n'), .use = NameUse::kRead, .accepted = false},
      {.name = std::u16string(150, u'n'), .use = NameUse::kWrite, .accepted = false},
      // An entry left by an older list can still be deleted.
      {.name = std::u16string(99, u'n'), .use = NameUse::kDelete, .accepted = true},
  };
  for (const auto& c : cases) {
    // The name is printed on failure because the cases have no labels of their own.
    EXPECT_EQ(zlv::IsAcceptedSettingsName(c.name, c.use), c.accepted) << platform::Utf16ToUtf8(c.name);
  }
}

}  // namespace
