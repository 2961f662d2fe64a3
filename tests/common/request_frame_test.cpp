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
  const std::string expected = Header("00000026") + std::string("<\0a\0/\0>\0\0\0", 10);
  EXPECT_EQ(*frame, expected);
}

TEST(EncodeFrame, a_text_whose_total_needs_nine_digits_is_not_framed) {
  const std::u16string small(4, u'x');
  // Only the length is looked at before the refusal.
  const std::size_t largest = (kMaxFrameBytes - kFrameOverheadBytes) / 2;
  EXPECT_FALSE(EncodeFrame(std::u16string_view(small.data(), largest + 1)));
  EXPECT_EQ(largest * 2 + kFrameOverheadBytes, 99'999'998u);
}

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
  const std::string body = Utf16Le(u"<x/>") + std::string(2, '\0');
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
      EXPECT_EQ(reader.Wanted(), 0u) << c.name;
    }
  }
}

TEST(FrameReader, wanted_asks_for_the_header_first_then_exactly_the_rest) {
  const std::string frame = *EncodeFrame(u"<abc/>");  // 12 text bytes, total 30
  FrameReader reader;
  EXPECT_EQ(reader.Wanted(), 16u);
  reader.Add(frame.substr(0, 10));
  EXPECT_EQ(reader.Wanted(), 6u);
  EXPECT_EQ(reader.Total(), 0u);
  reader.Add(frame.substr(10, 10));
  EXPECT_EQ(reader.Total(), 30u);
  EXPECT_EQ(reader.Wanted(), 10u);
  EXPECT_EQ(reader.Add(frame.substr(20)), Status::kComplete);
  // Once decided, nothing more changes it.
  EXPECT_EQ(reader.Add("more"), Status::kComplete);
  EXPECT_EQ(reader.Text(), u"<abc/>");
}

TEST(FrameReader, wide_text_survives_the_round_trip) {
  const std::u16string text = u"<n>caf\u00e9 \u2014 \U0001F600</n>";
  FrameReader reader;
  reader.Add(*EncodeFrame(text));
  ASSERT_EQ(reader.status(), Status::kComplete);
  EXPECT_EQ(reader.Text(), text);
}

}  // namespace
