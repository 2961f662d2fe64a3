/*
 * Checks the length-prefixed frame that carries a UTF-16 text: eight decimal digits widened to
 * sixteen bytes, the text with the low byte first, and two zero bytes at the end. The digits count
 * the whole frame, header and ending included. EncodeFrame writes a frame, and FrameReader takes
 * one in pieces of any size: Add feeds bytes and returns the status, Wanted tells how many are
 * still needed, and Text or PartialText gives the result. Header and Utf16Le build bytes by hand,
 * so that the reader also meets frames EncodeFrame would not write.
 */
#include "common/request_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace zlv;
using Status = FrameReader::Status;

// The 16 header bytes of a length text as a sender would write it.
std::string Header(std::string_view digits) {
  std::string header;
  for (const char c : digits) {
    header.push_back(c);
    header.push_back('\0');
  }
  return header;
}

// Mask and shift fix the byte order whatever the machine's own is. No terminating unit is added,
// so callers append the two zero bytes themselves where a frame needs them.
std::string Utf16Le(std::u16string_view text) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

TEST(EncodeFrame, golden_bytes_of_a_small_document) {
  const auto frame = EncodeFrame(u"<a/>");
  ASSERT_TRUE(frame);
  // 16 header bytes, 4 units of 2 bytes and 2 ending bytes make 26. The length 10 is given because
  // the literal holds NUL bytes and would otherwise stop at the first.
  const std::string expected = Header("00000026") + std::string("<\0a\0/\0>\0\0\0", 10);
  EXPECT_EQ(*frame, expected);
}

TEST(EncodeFrame, units_of_two_bytes_go_low_byte_first) {
  const auto frame = EncodeFrame(u"\u00E9\u20AC\U0001F600");
  ASSERT_TRUE(frame);
  // The last character lies outside the basic plane and becomes the pair D83D DE00, so three
  // characters make four units and the total is 26 again.
  EXPECT_EQ(*frame, Header("00000026") + std::string("\xE9\0\xAC\x20\x3D\xD8\x00\xDE\0\0", 10));
}

TEST(EncodeFrame, a_text_whose_total_needs_nine_digits_is_not_framed) {
  const std::u16string small(4, u'x');
  // Only the length is looked at before the refusal.
  const std::size_t largest = (kMaxFrameBytes - kFrameOverheadBytes) / 2;
  // The view claims far more units than its four-unit buffer holds, so the refusal has to come
  // before the text is read.
  EXPECT_FALSE(EncodeFrame(std::u16string_view(small.data(), largest + 1)));
  EXPECT_EQ(largest * 2 + kFrameOverheadBytes, 99'999'998u);
}

// The text is compared for complete frames alone, so the other cases can leave it empty. A case
// that sets no maxTotal runs under the limit for requests.
struct ReaderCase {
  const char* name;
  std::vector<std::string> pieces;
  Status status;
  std::u16string text;
  std::size_t maxTotal = kMaxRequestFrameBytes;
};

TEST(FrameReader, assembles_frames_by_bytes_and_refuses_bad_lengths) {
  const std::u16string doc = u"<zlvp><request><operation>GetSystemstatus</operation></request></zlvp>";
  const std::string frame = *EncodeFrame(doc);
  // Ten bytes, which behind the digits 00000026 would make a whole frame. A refusal in the cases
  // that use it is therefore due to the header.
  const std::string body = Utf16Le(u"<x/>") + std::string(2, '\0');
  // In the three-piece case the cut at byte 61 falls 45 bytes into the text, after 22 whole units
  // and half of the next. The smallest total is 18, header and ending around no text, so 16 is
  // refused. The request limit is inclusive: 200018 is accepted and waits for more bytes, 200020
  // is too large, and the same header passes when the reader is given a higher limit.
  const std::vector<ReaderCase> cases = {
      {.name = "whole", .pieces = {frame}, .status = Status::kComplete, .text = doc},
      {.name = "three pieces, one cut inside a unit",
       .pieces = {frame.substr(0, 20), frame.substr(20, 41), frame.substr(61)},
       .status = Status::kComplete,
       .text = doc},
      {.name = "header split", .pieces = {frame.substr(0, 7), frame.substr(7)}, .status = Status::kComplete,
       .text = doc},
      {.name = "byte by byte", .pieces = {}, .status = Status::kComplete, .text = doc},
      {.name = "bytes past the total are ignored", .pieces = {frame + "garbage"}, .status = Status::kComplete,
       .text = doc},
      {.name = "empty document", .pieces = {Header("00000018") + std::string(2, '\0')}, .status = Status::kComplete,
       .text = u""},
      {.name = "units of two bytes, low byte first",
       .pieces = {Header("00000030") + std::string("<\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE>\0", 12) + std::string(2, '\0')},
       .status = Status::kComplete,
       .text = u"<\u00E9\u20AC\U0001F600>"},
      {.name = "text ends at its first NUL unit",
       .pieces = {Header("00000028") + Utf16Le(u"ab") + std::string(2, '\0') + Utf16Le(u"cd") + std::string(2, '\0')},
       .status = Status::kComplete,
       .text = u"ab"},
      {.name = "not yet whole", .pieces = {frame.substr(0, frame.size() - 1)}, .status = Status::kNeedMore},
      {.name = "non-digits", .pieces = {Header("0000002A") + body}, .status = Status::kBadLength},
      {.name = "a blank in the digits", .pieces = {Header("     026") + body}, .status = Status::kBadLength},
      {.name = "a digit with a high byte", .pieces = {std::string("0\x01") + Header("0000026") + body},
       .status = Status::kBadLength},
      {.name = "shorter than its own overhead", .pieces = {Header("00000016") + body}, .status = Status::kBadLength},
      {.name = "odd total", .pieces = {Header("00000025") + body}, .status = Status::kBadLength},
      {.name = "too large", .pieces = {Header("00200020") + body}, .status = Status::kTooLarge},
      {.name = "the largest request", .pieces = {Header("00200018") + body}, .status = Status::kNeedMore},
      {.name = "a reader for replies holds more",
       .pieces = {Header("00200020") + body},
       .status = Status::kNeedMore,
       .text = u"",
       .maxTotal = 1'000'000},
  };
  for (const ReaderCase& c : cases) {
    FrameReader reader(c.maxTotal);
    // This case is picked by its name and has no pieces of its own. Renamed in one place alone, it
    // would feed the reader nothing and fail as incomplete.
    if (std::string_view(c.name) == "byte by byte") {
      for (const char b : frame) reader.Add(std::string_view(&b, 1));
    } else {
      for (const std::string& piece : c.pieces) reader.Add(piece);
    }
    EXPECT_EQ(reader.status(), c.status) << c.name;
    if (c.status == Status::kComplete) {
      EXPECT_EQ(reader.Text(), c.text) << c.name;
    }
    if (c.status != Status::kNeedMore) {
      // A refused frame asks for nothing more, just like a complete one, so a loop that receives
      // while Wanted is above zero ends in both cases.
      EXPECT_EQ(reader.Wanted(), 0u) << c.name;
    }
  }
}

// The first NUL unit at every place within and across the words the text
// is searched by; U+0100, whose low byte is 0, is no NUL.
TEST(FrameReader, the_text_ends_at_its_first_nul_unit_wherever_it_stands) {
  for (std::size_t at = 0; at < 10; ++at) {
    const std::u16string text(at, u'\u0100');
    // The NUL is framed like any other unit and counted in the total, so the frame completes and
    // it is the reader that cuts the text. For at = 2 the text bytes begin 00 01 00 01 00 00: a
    // search by low bytes alone would stop at once, and the right answer is two units.
    const std::u16string framed = text + std::u16string(1, u'\0') + u"tail";
    FrameReader reader;
    reader.Add(*EncodeFrame(framed));
    ASSERT_EQ(reader.status(), Status::kComplete);
    EXPECT_EQ(reader.Text(), text) << at;
    EXPECT_EQ(reader.PartialText(), text) << at;
  }
}

TEST(FrameReader, a_frame_cut_short_gives_its_whole_units_up_to_the_first_nul) {
  const std::string frame = *EncodeFrame(u"<ab\u20AC/>");  // 12 text bytes, total 30
  struct Case {
    std::size_t bytes;  // of the frame that arrived
    std::u16string text;
  };
  // The units given are the bytes past the header halved and rounded down, less the terminating
  // one. At 23 bytes there are 7 past the header, so 3 whole units, and the first half of the next
  // character is held back. At 30 there are 7 units, of which 6 are text.
  const std::vector<Case> cases = {
      {10, u""},  // no header yet
      {16, u""},
      {17, u""},
      {18, u"<"},
      {21, u"<a"},
      {23, u"<ab"},
      {24, u"<ab\u20AC"},
      {27, u"<ab\u20AC/"},
      {29, u"<ab\u20AC/>"},  // never the terminating unit
      {30, u"<ab\u20AC/>"},
  };
  for (const Case& c : cases) {
    FrameReader reader;
    reader.Add(frame.substr(0, c.bytes));
    EXPECT_EQ(reader.PartialText(), c.text) << c.bytes;
  }
  FrameReader stopped;
  // The header announces 28 bytes and 24 arrive. The "c" behind the NUL is a whole unit, yet it is
  // not given.
  stopped.Add(Header("00000028") + Utf16Le(u"ab") + std::string(2, '\0') + Utf16Le(u"c"));
  EXPECT_EQ(stopped.PartialText(), u"ab");
}

TEST(FrameReader, wanted_asks_for_the_header_first_then_exactly_the_rest) {
  const std::string frame = *EncodeFrame(u"<abc/>");  // 12 text bytes, total 30
  FrameReader reader;
  EXPECT_EQ(reader.Wanted(), 16u);
  reader.Add(frame.substr(0, 10));
  EXPECT_EQ(reader.Wanted(), 6u);
  // The total stays 0 until all sixteen header bytes are in, so 0 means not yet known.
  EXPECT_EQ(reader.Total(), 0u);
  // This piece crosses the end of the header: six bytes complete it and four are already text.
  // That makes 20 of 30 bytes, which leaves 10 wanted.
  reader.Add(frame.substr(10, 10));
  EXPECT_EQ(reader.Total(), 30u);
  EXPECT_EQ(reader.Wanted(), 10u);
  EXPECT_EQ(reader.Add(frame.substr(20)), Status::kComplete);
  // Once decided, nothing more changes it.
  EXPECT_EQ(reader.Add("more"), Status::kComplete);
  EXPECT_EQ(reader.Text(), u"<abc/>");
}

TEST(FrameReader, wide_text_survives_the_round_trip) {
  // Mixes one-byte code points, larger single units and a surrogate pair. The golden tests fix
  // each side's bytes, and this shows that the two sides agree.
  const std::u16string text = u"<n>caf\u00e9 \u2014 \U0001F600</n>";
  FrameReader reader;
  reader.Add(*EncodeFrame(text));
  ASSERT_EQ(reader.status(), Status::kComplete);
  EXPECT_EQ(reader.Text(), text);
}

}  // namespace
