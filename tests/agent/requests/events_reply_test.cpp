/*
 * Checks how a console request for one day's events becomes a reply: splitting the file into
 * pieces, comparing the requested date with today, and building the XML. The fixture writes day
 * files and a counters file into the test machine's install folder. The tests then call
 * CreateEventsFileXml, whose last argument is 1 when the day counts as today, or
 * HandleGetZLVEvents, which works that out from the request. The handler shares TheLogFiles with
 * the agent under LogLock, so the tests that look at the open events file call Intiliazelogs
 * first.
 */
#include "agent/requests/events_reply.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/base/day_files.h"
#include "agent/base/day_files_env.h"
#include "support/replies.h"

namespace {

using namespace zlv;
using testing_support::FixturePath;
using testing_support::ReadFileBytes;
using testing_support::ReadReply;

ConsoleRequest Request(std::u16string_view fordate) {
  ConsoleRequest r;
  r.MessageId = u"m-1";
  r.Parameter = fordate;
  return r;
}

TEST(EventsReply, text_file_pieces_read_line_ends_as_text_mode_does) {
  struct Case {
    std::string bytes;
    // Counted as fgets counts it, with one place kept for the terminator, so a piece holds at most
    // buffer - 1 characters. With 100, a line of 150 x comes out as 99 x and then 51 x with the
    // line end.
    std::size_t buffer;
    std::vector<std::string> pieces;
  };
  // A carriage return goes only when a line feed follows it; the lone ones in the last case stay
  // and end no piece. A last line without a line end is still a piece, and empty input gives no
  // pieces rather than one empty piece.
  const Case cases[] = {
      {.bytes = "\r\nIstime # a\r\nIetime # b", .buffer = 100, .pieces = {"\n", "Istime # a\n", "Ietime # b"}},
      {.bytes = "1.5\n2.5\n3.5", .buffer = 60, .pieces = {"1.5\n", "2.5\n", "3.5"}},
      {.bytes = std::string(150, 'x') + "\n", .buffer = 100,
       .pieces = {std::string(99, 'x'), std::string(51, 'x') + "\n"}},
      {.bytes = "", .buffer = 100, .pieces = {}},
      {.bytes = "lone\rcarriage\r", .buffer = 100, .pieces = {"lone\rcarriage\r"}},
  };
  for (const Case& c : cases) EXPECT_EQ(TextFilePieces(c.bytes, c.buffer), c.pieces);
}

TEST(EventsReply, fordate_is_today_in_both_forms_without_regard_to_case) {
  // The day is 2 March 2026, so 0302 matches without a year, while 03022025 fails on the year
  // alone.
  const platform::LocalTime now = testing_support::MakeTime(2026, 3, 2, 8, 0, 0);
  EXPECT_TRUE(FordateIsToday(u"0302", now));
  EXPECT_TRUE(FordateIsToday(u"03022026", now));
  EXPECT_FALSE(FordateIsToday(u"03022025", now));
  EXPECT_FALSE(FordateIsToday(u"0301", now));
  EXPECT_FALSE(FordateIsToday(u"", now));
}

class EventsRequests : public testing_support::DayFilesTest {
 protected:
  // The date becomes part of the file name as month, day and year, 02142026 for 14 February 2026.
  // The copied fixture yields seven reply lines, the 7 expected throughout.
  void InstallDay(const std::string& date) {
    machine_.WriteInstallFile("dat/ZLVEvents" + date + ".txt",
                              ReadFileBytes(FixturePath("day_files/idle_morning_events.txt")));
  }
  // A failure reply has no lines either, so a test that expects 0 has to check the status as well.
  std::size_t Lines(const std::u16string& reply) { return ReadReply(reply).details.size(); }
};

TEST_F(EventsRequests, fordate_table) {
  InstallDay("02142026");
  // These two files exist so that an empty date pasted straight into the name, with or without the
  // year, would find something. The failure expected for the empty case therefore shows that the
  // date itself is refused.
  machine_.WriteInstallFile("dat/ZLVEvents.txt", "\nIstime # a");
  machine_.WriteInstallFile("dat/ZLVEvents2026.txt", "\nIstime # a");
  struct Case {
    const char* name;
    std::u16string fordate;
    const char* status;
    std::size_t lines;
  };
  // The four-digit form is completed with the current year, so the first two cases reach the same
  // file.
  const Case cases[] = {
      {.name = "month and day of this year", .fordate = u"0214", .status = "Success", .lines = 7},
      {.name = "full date", .fordate = u"02142026", .status = "Success", .lines = 7},
      {.name = "full date without a file", .fordate = u"02152026", .status = "Failure", .lines = 0},
      {.name = "separator", .fordate = u"02/14", .status = "Failure", .lines = 0},
      {.name = "dots", .fordate = u"..", .status = "Failure", .lines = 0},
      {.name = "climbing out", .fordate = u"..\\..\\conf\\hconfig", .status = "Failure", .lines = 0},
      {.name = "empty", .fordate = u"", .status = "Failure", .lines = 0},
      {.name = "300 digits", .fordate = std::u16string(300, u'1'), .status = "Failure", .lines = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string reply;
    CreateEventsFileXml(reply, Request(c.fordate), 0);
    const auto view = ReadReply(reply);
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.details.size(), c.lines);
    // A missing file and a malformed date give the same reason, so the console can't tell them
    // apart.
    if (std::string(c.status) == "Failure") {
      EXPECT_EQ(view.reason, "File Not Available");
    }
  }
}

TEST_F(EventsRequests, todays_reply_adds_the_two_counters_after_the_day_lines) {
  InstallDay("03022026");
  machine_.WriteInstallFile("conf/ZLVSaving.txt", "1.234567\r\n0.345678");
  zlv::Intiliazelogs(1);
  const std::u16string reply = HandleGetZLVEvents(Request(u"03022026"), u"");
  EXPECT_EQ(platform::Utf16ToUtf8(reply), ReadFileBytes(FixturePath("replies/events_today.xml")));
  // The same day asked for as another day carries no counters.
  std::u16string other;
  CreateEventsFileXml(other, Request(u"03022026"), 0);
  EXPECT_EQ(Lines(other), 7u);

  // A counters file of three lines still gives two children.
  machine_.WriteInstallFile("conf/ZLVSaving.txt", "1.234567\r\n0.345678\r\n9.9");
  const auto three = ReadReply(HandleGetZLVEvents(Request(u"0302"), u""));
  // Seven day lines and two counters: the counters take indexes 7 and 8, and the 9.9 is left out.
  // The carriage return before the line end is dropped from the text too.
  ASSERT_EQ(three.details.size(), 9u);
  EXPECT_EQ(three.details[8].second, "Pwrsav # 0.345678\n");
}

TEST_F(EventsRequests, a_day_without_any_event_line_is_an_empty_success) {
  // Two bare line ends make pieces but no children. The file exists, so the reply is a success,
  // unlike that for a missing file.
  machine_.WriteInstallFile("dat/ZLVEvents03022026.txt", "\r\n\r\n");
  std::u16string reply;
  CreateEventsFileXml(reply, Request(u"0302"), 0);
  EXPECT_EQ(ReadReply(reply).status, "Success");
  EXPECT_EQ(Lines(reply), 0u);
  // Without a counters file today adds nothing either.
  reply.clear();
  CreateEventsFileXml(reply, Request(u"0302"), 1);
  EXPECT_EQ(Lines(reply), 0u);
  machine_.WriteInstallFile("conf/ZLVSaving.txt", "2.000000\n");
  reply.clear();
  // With one line in the counters file only the first counter appears, and it is line_1 because
  // numbering starts at the first child written.
  CreateEventsFileXml(reply, Request(u"0302"), 1);
  EXPECT_EQ(ReadReply(reply).details,
            (std::vector<std::pair<std::string, std::string>>{{"line_1", "Pwrcon # 2.000000\n"}}));
}

TEST_F(EventsRequests, today_reopens_the_events_file_and_frees_the_lock_before_returning) {
  zlv::Intiliazelogs(1);
  // Writes the single event line the reply must hold; no counters file exists here, so today adds
  // nothing to it.
  zlv::settime(zlv::kSettimeIdleStart);
  const std::string before = EventsFile("03022026");
  const std::u16string reply = HandleGetZLVEvents(Request(u"0302"), u"");
  EXPECT_EQ(Lines(reply), 1u);
  {
    std::lock_guard lock(zlv::LogLock());
    EXPECT_TRUE(zlv::TheLogFiles().LogFiles[zlv::kEventsFile].IsOpen());
  }
  bool free = false;
  // The attempt needs a thread of its own: try_lock on a mutex the caller already holds is
  // undefined for a plain mutex and succeeds for a recursive one. The guard above ends with its
  // block first, and join makes reading the flag free of a race.
  std::thread([&] {
    free = zlv::LogLock().try_lock();
    if (free) zlv::LogLock().unlock();
  }).join();
  EXPECT_TRUE(free);
  // The agent goes on writing to the same file.
  clock_.Advance(std::chrono::minutes(5));
  zlv::settime(zlv::kSettimeDimStart);
  // The file must grow and still begin with the old text, which shows that it was reopened for
  // appending and not truncated.
  EXPECT_GT(EventsFile("03022026").size(), before.size());
  EXPECT_EQ(EventsFile("03022026").substr(0, before.size()), before);
}

TEST_F(EventsRequests, another_day_leaves_the_events_file_open) {
  InstallDay("02142026");
  zlv::Intiliazelogs(1);
  // The date is not today's, so the reply has the seven day lines without counters, and the file
  // the agent is writing must still be open afterwards.
  const std::u16string reply = HandleGetZLVEvents(Request(u"02142026"), u"");
  EXPECT_EQ(Lines(reply), 7u);
  std::lock_guard lock(zlv::LogLock());
  EXPECT_TRUE(zlv::TheLogFiles().LogFiles[zlv::kEventsFile].IsOpen());
}

}  // namespace
