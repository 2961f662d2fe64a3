/*
 * Checks text handling: copies into fixed-size fields, conversion between UTF-8 and UTF-16,
 * comparison that ignores ASCII case, and number parsing and formatting. Most tests walk a table
 * of inputs and expected results, and where there are narrow and wide overloads the same case
 * often goes through both. The tests need no fixture and no order. The one thing they could share
 * is the numeric locale, which belongs to the process, so the test that changes it sets it back.
 */
#include "platform/text.h"

#include <climits>
#include <clocale>
#include <gtest/gtest.h>

namespace {

using platform::BoundedCopy;

// The capacity includes the terminator, so 10 leaves room for nine units and "abcdefghij" loses
// its last one. U+1F600 takes two units: after "ab", capacity 4 has room for one more and drops
// the pair, while capacity 5 holds it.
TEST(BoundedCopy, cuts_at_the_width_and_always_terminates) {
  struct Case {
    std::u16string_view src;
    std::size_t capacity;
    std::u16string_view expected;
  };
  const Case cases[] = {
      {.src = u"abc", .capacity = 10, .expected = u"abc"},
      {.src = u"abcdefghij", .capacity = 10, .expected = u"abcdefghi"},
      {.src = u"abcdefghi", .capacity = 10, .expected = u"abcdefghi"},
      {.src = u"", .capacity = 1, .expected = u""},
      {.src = u"x", .capacity = 1, .expected = u""},
      // A pair straddling the cut is dropped whole, never split.
      {.src = u"ab\U0001F600", .capacity = 4, .expected = u"ab"},
      {.src = u"ab\U0001F600", .capacity = 5, .expected = u"ab\U0001F600"},
      {.src = u"\U0001F600", .capacity = 2, .expected = u""},
  };
  for (const auto& c : cases) {
    // Filled with '#' and two units longer than the field, so both a missing terminator and a
    // write past the end show up.
    std::u16string buffer(c.capacity + 2, u'#');
    const std::size_t n = BoundedCopy(buffer.data(), c.capacity, c.src);
    EXPECT_EQ(std::u16string_view(buffer.data(), n), c.expected);
    // The returned length leaves out the terminator, which makes n its index.
    EXPECT_EQ(buffer[n], u'\0');
    EXPECT_EQ(buffer[c.capacity], u'#') << "wrote past the field";
  }
}

// With no capacity there is no room even for a terminator. Capacity 1 also returns 0 but does
// write one, so the sentinel is what tells the two apart.
TEST(BoundedCopy, zero_capacity_writes_nothing) {
  char16_t sentinel = u'#';
  EXPECT_EQ(BoundedCopy(&sentinel, 0, u"abc"), 0u);
  EXPECT_EQ(sentinel, u'#');
}

TEST(BoundedCopy, narrow_cut_never_splits_a_utf8_sequence) {
  // Capacity 4 leaves three bytes for text: "a" takes one and U+00E9 two, which gives the length
  // of 3. The fifth byte lies outside the field.
  char buffer[5] = {'#', '#', '#', '#', '#'};
  // "a" + U+00E9 (2 bytes) + U+20AC (3 bytes): 4 bytes of room keep "aé".
  EXPECT_EQ(BoundedCopy(buffer, 4, "a\xC3\xA9\xE2\x82\xAC"), 3u);
  // The comparison reads up to a NUL, so it also depends on the terminator at buffer[3].
  EXPECT_STREQ(buffer, "a\xC3\xA9");
}

TEST(WideField, holds_width_minus_one_characters) {
  platform::WideField<5> field;
  EXPECT_TRUE(field.empty());
  field = u"Hello World";
  EXPECT_EQ(field.view(), u"Hell");
  EXPECT_EQ(field.size(), 4u);
  // A shorter text after a longer one: nothing of "Hell" may remain behind it.
  field = u"ok";
  EXPECT_EQ(field.view(), u"ok");
  field.clear();
  EXPECT_TRUE(field.empty());
}

TEST(Utf, round_trips_every_plane) {
  // One character for each UTF-8 length from one to four bytes, the last being a surrogate pair in
  // UTF-16, then a plain letter to show that the conversion picks up again.
  const std::u16string text = u"A\u00e9\u2014\U0001F600z";
  EXPECT_EQ(platform::Utf8ToUtf16(platform::Utf16ToUtf8(text)), text);
  // Two conversions with matching mistakes would survive a round trip, so one result is pinned to
  // its exact bytes.
  EXPECT_EQ(platform::Utf16ToUtf8(u"\u2014"), "\xE2\x80\x94");
}

// ASCII is copied unit by unit up to the first character that is not; what
// follows is encoded in full, wherever the change comes.
TEST(Utf, ascii_runs_and_the_first_other_character_convert_alike) {
  struct Case {
    std::u16string_view wide;
    std::string_view utf8;
  };
  // The embedded NUL needs an explicit length, since a view made from a bare literal would end at
  // it. U+007F and U+0080 are the last one-byte and the first two-byte character.
  const Case cases[] = {
      {.wide = u"", .utf8 = ""},
      {.wide = u"GetSystemstatus", .utf8 = "GetSystemstatus"},
      {.wide = std::u16string_view(u"a\0b", 3), .utf8 = std::string_view("a\0b", 3)},
      {.wide = u"\u007F\u0080", .utf8 = "\x7F\xC2\x80"},
      {.wide = u"name \u00e9t\u00e9 ok", .utf8 = "name \xC3\xA9t\xC3\xA9 ok"},
      {.wide = u"\u2014 dash first", .utf8 = "\xE2\x80\x94 dash first"},
      {.wide = u"end \U0001F600", .utf8 = "end \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Utf16ToUtf8(c.wide), c.utf8) << c.utf8;
    EXPECT_EQ(platform::Utf8ToUtf16(c.utf8), c.wide) << c.utf8;
  }
}

// The first character that is not ASCII at every place within and across
// the words the ASCII run is copied by: U+0141, whose low byte is the ASCII
// "A", and U+00E9.
TEST(Utf, the_first_other_character_is_found_wherever_it_stands) {
  // The text is 20 characters long in each round, with the odd one moving from the first place to
  // the last, so 19 - at never goes below zero.
  for (std::size_t at = 0; at < 20; ++at) {
    const std::u16string before(at, u'a');
    const std::u16string after(19 - at, u'b');
    const std::string before8(at, 'a');
    const std::string after8(19 - at, 'b');
    EXPECT_EQ(platform::Utf16ToUtf8(before + u"\u0141" + after), before8 + "\xC5\x81" + after8) << at;
    EXPECT_EQ(platform::Utf8ToUtf16(before8 + "\xC3\xA9" + after8), before + u"\u00E9" + after) << at;
  }
}

TEST(Utf, invalid_input_becomes_replacement_characters) {
  struct Case {
    std::string_view utf8;
    std::u16string_view expected;
  };
  // A started sequence that breaks off becomes one replacement: E2 82 before "z" gives a single
  // U+FFFD and the "z" is kept. Where the second byte can't follow the first, as in C0 AF, ED A0
  // or F4 90, each byte is replaced by itself.
  const Case cases[] = {
      {.utf8 = "a\xFFz", .expected = u"a\uFFFDz"},
      {.utf8 = "\xC3", .expected = u"\uFFFD"},                 // truncated sequence
      {.utf8 = "\xC0\xAF", .expected = u"\uFFFD\uFFFD"},       // over-long "/"
      {.utf8 = "\xED\xA0\x80", .expected = u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {.utf8 = "\xE2\x82z", .expected = u"\uFFFDz"},           // cut inside a sequence
      {.utf8 = "\xF4\x90\x80\x80", .expected = u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Utf8ToUtf16(c.utf8), c.expected) << c.utf8;

  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xBD escape.
  EXPECT_EQ(platform::Utf16ToUtf8(std::u16string_view(lone, 4)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(NoCase, compares_ascii_letters_only) {
  EXPECT_TRUE(platform::EqualsNoCase(u"YES", u"yes"));
  EXPECT_TRUE(platform::EqualsNoCase("Explorer.EXE", "explorer.exe"));
  EXPECT_FALSE(platform::EqualsNoCase(u"YES", u"YE"));
  // Accented letters are compared exactly, so the capital and small U+00E9 stay different.
  EXPECT_FALSE(platform::EqualsNoCase(u"\u00c9", u"\u00e9"));
  EXPECT_EQ(platform::FindNoCase(u"Day, Office, Night", u"OFFICE"), 5u);
  // An empty search text is found at the start, so a caller can't take a hit as proof that it
  // searched for something.
  EXPECT_EQ(platform::FindNoCase("abc", ""), 0u);
  EXPECT_EQ(platform::FindNoCase("abc", "abcd"), std::string_view::npos);
}

TEST(Numbers, parse_int32_has_strtol_semantics) {
  struct Case {
    std::string_view text;
    std::int32_t expected;
  };
  // Reading stops at the first character that is no decimal digit, so "0x1A" gives 0 and "- 5" has
  // no digit after its sign. Leading zeros do not mean octal. Values out of range stop at the
  // nearest limit and do not wrap, even with 20 digits, which is more than 64 bits hold.
  const Case cases[] = {
      {"15abc", 15},        {" -3", -3},          {"", 0},
      {"abc", 0},           {"+7", 7},            {"\t\n 42 ", 42},
      {"- 5", 0},           {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},                  {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},                 {"-2147483649", INT32_MIN},
      {"0x1A", 0},          {"007", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ParseInt32(c.text), c.expected) << c.text;
    EXPECT_EQ(platform::ParseInt32(platform::Utf8ToUtf16(c.text)), c.expected) << c.text;
  }
}

TEST(Numbers, parse_double_has_strtod_semantics_in_any_locale) {
  // A locale with a decimal comma must not change what the files mean.
  const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  // A parser that followed a decimal-comma locale would stop at the point and return 1.
  EXPECT_DOUBLE_EQ(platform::ParseDouble("1.5kWh"), 1.5);
  EXPECT_DOUBLE_EQ(platform::ParseDouble(u" -2e3"), -2000.0);
  EXPECT_DOUBLE_EQ(platform::ParseDouble(""), 0.0);
  EXPECT_DOUBLE_EQ(platform::ParseDouble("junk"), 0.0);
  EXPECT_EQ(platform::FormatC("%.2f", 17.0), "17.00");
  // The double nearest to 1.2345 lies just below it, so three decimals give 1.234 and not 1.235.
  EXPECT_EQ(platform::FormatC16("%.03f", 1.2345), u"1.234");
  // On success setlocale returned the name of the new locale, not the earlier one, so "C", the
  // locale a program starts in, is set by name. Null means de_DE is not installed and nothing was
  // changed.
  if (previous != nullptr) std::setlocale(LC_NUMERIC, "C");
}

TEST(Numbers, format_grows_past_its_small_buffer) {
  const std::string long_text(1000, 'x');
  EXPECT_EQ(platform::FormatC("%s|%d", long_text.c_str(), 5), long_text + "|5");
}

}  // namespace
