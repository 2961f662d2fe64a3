/*
 * Checks the datagrams between agent and companion in both directions. A command is formatted from
 * its number, a time stamp and optional values, then parsed again and compared field by field, so
 * encoder and decoder can only be changed together. The question code inside a notice text is
 * tested on its own as well as through the parser. The four-byte number datagrams are compared
 * with literal bytes, because a round trip alone would not notice a byte order that is wrong on
 * both sides.
 */
#include "common/command_datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace {

using namespace zlv;
using testing_support::MakeTime;

// What the companion reads back from what the agent sends, for every form
// of extras: the encoder and the decoder agree field by field.
TEST(CommandDatagram, what_the_agent_encodes_the_companion_decodes) {
  const platform::LocalTime stamp = MakeTime(2026, 3, 2, 8, 0, 5);
  struct Case {
    const char* what;
    int command;
    CommandValues values;
    ParsedCommand expected;  // number and stamp are checked for every case
  };
  // Fields a row leaves out keep their defaults on both sides, so each row also checks that
  // nothing unexpected arrives. The scheduler's notice shows how its text is split: the part
  // before the first bar is the message, and the 07 after the double bar becomes answer code 7.
  const std::vector<Case> cases = {
      {"plain", DimCommand, {.idleBrightness = 30, .workingBrightness = 80}, {.ibright = 30, .wbright = 80}},
      {"levels below 0", BrightnessCommand, {.idleBrightness = -2, .workingBrightness = -10},
       {.ibright = -2, .wbright = -10}},
      {"flags and password", StandbyCommand,
       {.idleBrightness = 64, .workingBrightness = 200, .checkActivities = 1, .passwordProtected = "Yes"},
       {.ibright = 64, .wbright = 200, .checkActivities = 1, .lockWord = "Yes"}},
      {"the other flag", HibernateCommand, {.adminNotice = 1, .passwordProtected = "NO"},
       {.adminNotice = 1, .lockWord = "NO"}},
      {"flags", LogoffCommand, {.checkActivities = 1, .adminNotice = 1}, {.checkActivities = 1, .adminNotice = 1}},
      {"flags of a shutdown", ShutdownCommand, {.adminNotice = 1}, {.adminNotice = 1}},
      {"flags of a restart", RestartCommand, {.checkActivities = 1}, {.checkActivities = 1}},
      // A command without extras sends none, whatever the values hold.
      {"no extras", LockCommand, {.checkActivities = 1, .passwordProtected = "Yes", .noticeText = "x"}, {}},
      {"a scheduler's notice", NoticeCommand,
       {.noticeMinutes = 5, .noticeText = "Current Time is : 08:00:05, System will Shutdown in 5 minutes|Shutdown||07"},
       {.minutes = 5,
        .noticeMessage = "Current Time is : 08:00:05, System will Shutdown in 5 minutes",
        .answerCode = 7}},
      {"a notice that asks nothing", NoticeCommand, {.noticeMinutes = 2, .noticeText = "Hello world|"},
       {.minutes = 2, .noticeMessage = "Hello", .answerCode = -1}},
      {"a notice's minutes below 1 go as 1", NoticeCommand, {.noticeMinutes = -4, .noticeText = "n"},
       {.minutes = 1, .noticeMessage = "n"}},
      // 255 bytes in all: the head, the minutes and what is left of the text.
      {"a long notice is cut", NoticeCommand, {.noticeMinutes = 1, .noticeText = std::string(600, 'x')},
       {.minutes = 1, .noticeMessage = std::string(kCommandDatagramBytes - 1 - kCommandHeadBytes - 4, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string datagram = FormatCommandDatagram(c.command, stamp, c.values);
    // The size must stay strictly below the limit. This is checked before parsing, since the 600
    // characters of the last row would otherwise go far past it.
    ASSERT_LT(datagram.size(), kCommandDatagramBytes);
    const ParsedCommand got = ParseCommandDatagram(datagram);
    EXPECT_EQ(got.number, c.command);
    EXPECT_EQ(got.stamp.year, stamp.year);
    EXPECT_EQ(got.stamp.month, stamp.month);
    EXPECT_EQ(got.stamp.day, stamp.day);
    EXPECT_EQ(got.stamp.hour, stamp.hour);
    EXPECT_EQ(got.stamp.minute, stamp.minute);
    EXPECT_EQ(got.stamp.second, stamp.second);
    EXPECT_EQ(got.ibright, c.expected.ibright);
    EXPECT_EQ(got.wbright, c.expected.wbright);
    EXPECT_EQ(got.checkActivities, c.expected.checkActivities);
    EXPECT_EQ(got.adminNotice, c.expected.adminNotice);
    EXPECT_EQ(got.lockWord, c.expected.lockWord);
    EXPECT_EQ(got.minutes, c.expected.minutes);
    EXPECT_EQ(got.noticeMessage, c.expected.noticeMessage);
    EXPECT_EQ(got.answerCode, c.expected.answerCode);
  }
}

TEST(CommandDatagram, the_notice_question_is_the_two_digits_after_the_first_double_bar) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> code;
  };
  // At most two digits count, so "a||123" gives 12, and one is enough, so "a||3" gives 3. Only the
  // first double bar is looked at: in "a||x||4" an x follows it, and the later 4 is not found.
  const std::vector<Case> cases = {
      {"Shutdown||07", 7}, {"a||3", 3}, {"a||123", 12}, {"a||x||4", std::nullopt}, {"a|7", std::nullopt},
      {"a||", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NoticeAnswerCode(c.text), c.code) << c.text;
  // After a "||" without digits the companion answers with question 0.
  const std::string unnumbered = FormatCommandDatagram(NoticeCommand, {}, {.noticeText = "Shutdown||x"});
  // Differs from a notice without a double bar, which parses to -1: here a question is asked, only
  // its number is missing.
  EXPECT_EQ(ParseCommandDatagram(unnumbered).answerCode, 0);
}

TEST(CommandDatagram, numbers_go_in_four_bytes_of_network_order) {
  // The length is passed explicitly because the bytes begin with zeros, and a plain literal would
  // end at the first of them.
  EXPECT_EQ(std::string(kAckDatagram.data(), kAckDatagram.size()), std::string("\0\0\0\x19", 4));
  const auto changed = NumberDatagram(kAckChangedNumber);
  EXPECT_EQ(std::string(changed.data(), changed.size()), std::string("\0\0\0\x1a", 4));
  const auto large = NumberDatagram(0x01020304);
  EXPECT_EQ(std::string(large.data(), large.size()), "\x01\x02\x03\x04");

  EXPECT_EQ(NumberOfDatagram(std::string_view(kAckDatagram.data(), kAckDatagram.size())), 25u);
  // Bytes of 0x80 and above must count as unsigned; with sign extension the last one would turn
  // the result into 0xFFFFFF80.
  EXPECT_EQ(NumberOfDatagram(std::string("\xff\x00\x00\x80", 4)), 0xFF000080u);
  EXPECT_EQ(NumberOfDatagram(std::string("\0\0\x19", 3)), std::nullopt);
  // The first four bytes alone would read as 25, yet the length must be exactly four, so a longer
  // datagram is refused and not cut.
  EXPECT_EQ(NumberOfDatagram(std::string("\0\0\0\x19\0", 5)), std::nullopt);
}

}  // namespace
