#include "agent/base/repeated_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/base/agent_events.h"
#include "common/log.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using zlv::HeldBackLines;
using zlv::RepeatKey;
using zlv::RepeatRecord;

constexpr std::uint64_t kStart = 3'600'000;  // a tick count, ms

// What ended in a step: the sender (none: the further senders) and its count.
using Ended = std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>;

Ended Summary(const std::vector<HeldBackLines>& ended) {
  Ended out;
  for (const HeldBackLines& h : ended)
    out.emplace_back(h.key ? std::optional(h.key->sender) : std::nullopt, h.count);
  return out;
}

// Senders a and b, lines of one text with codes 0 and 10060, in a minute's
// window: the first line of each sender and code in a window is written, the
// rest counted, and each window's count comes out once it has ended.
TEST(RepeatRecord, the_first_line_of_a_window_is_written_and_the_rest_counted_until_it_ends) {
  constexpr std::uint64_t a = 1000, b = 65534;
  struct Step {
    const char* what;
    std::uint64_t atMs;  // after kStart
    std::uint64_t sender;
    std::int64_t code;
    bool first;
    Ended ended;
  };
  const std::vector<Step> steps = {
      {"a's first", 0, a, 0, true, {}},
      {"a again", 1'000, a, 0, false, {}},
      {"a again", 2'000, a, 0, false, {}},
      {"a's other code is its own line", 2'000, a, 10060, true, {}},
      {"another sender", 3'000, b, 0, true, {}},
      {"b again", 4'000, b, 0, false, {}},
      {"a just inside its window", 59'999, a, 0, false, {}},
      {"a's window has ended: its count, then its line anew", 60'000, a, 0, true, {{a, 3}}},
      {"a's other code ended with nothing held back: no count", 62'000, a, 10060, true, {}},
      {"b's window ends at another sender's line", 63'000, a, 10060, false, {{b, 1}}},
      {"b comes back after it: a first line", 70'000, b, 0, true, {}},
  };
  RepeatRecord record;
  for (const Step& s : steps) {
    std::vector<HeldBackLines> ended;
    EXPECT_EQ(record.Note(RepeatKey{.line = 1, .sender = s.sender, .detail = s.code}, zlv::kLogError,
                          kStart + s.atMs, ended),
              s.first)
        << s.what;
    EXPECT_EQ(Summary(ended), s.ended) << s.what;
  }
}

// The issue of a set that was never cleared: after a churn of new senders
// filled it, a new sender still gets its line once the churn's window has
// ended; meanwhile the record never holds more than its bound.
TEST(RepeatRecord, a_churn_of_new_senders_stays_bounded_and_is_forgotten_after_its_window) {
  RepeatRecord record;
  std::vector<HeldBackLines> ended;
  std::size_t written = 0;
  constexpr std::uint64_t kChurn = 10'000;
  for (std::uint64_t sender = 0; sender < kChurn; ++sender) {
    if (record.Note(RepeatKey{.line = 1, .sender = sender, .detail = 0}, zlv::kLogInfo, kStart + sender, ended))
      ++written;
    ASSERT_LE(record.size(), zlv::kMaxRepeatSenders);
  }
  EXPECT_EQ(written, zlv::kMaxRepeatSenders);
  EXPECT_TRUE(ended.empty());
  // Still within the churn's window: a new sender is counted with the rest.
  EXPECT_FALSE(record.Note(RepeatKey{.line = 2, .sender = 0, .detail = 0}, zlv::kLogError, kStart + 30'000, ended));

  // A minute after the churn's last line: one count for all the senders that
  // found the record full (the first 32 held nothing back), error kind since
  // one of them was an error, and the new sender's line is written.
  EXPECT_TRUE(record.Note(RepeatKey{.line = 2, .sender = 0, .detail = 0}, zlv::kLogError, kStart + kChurn + 60'000,
                          ended));
  ASSERT_EQ(Summary(ended), (Ended{{std::nullopt, kChurn - zlv::kMaxRepeatSenders + 1}}));
  EXPECT_EQ(ended.front().kind, zlv::kLogError);
  EXPECT_EQ(ended.front().since, kStart + zlv::kMaxRepeatSenders);
  EXPECT_EQ(record.size(), 1u);
}

// Taking every window at once (the end of a day's file, the end of the run):
// the counts of the windows still running come out in the order they began,
// the tally of the senders that found the record full after them; a window
// that held nothing back has no count; the record is empty afterwards, so a
// sender's next line is the first of a new window.
TEST(RepeatRecord, taking_all_windows_gives_every_count_held_ended_or_not_in_the_order_they_began) {
  constexpr std::uint64_t a = 1000, b = 1001, c = 1002, d = 1003;
  RepeatRecord record(60s, 3);
  std::vector<HeldBackLines> ended;
  const auto note = [&](std::uint64_t sender, std::uint64_t atMs) {
    return record.Note(RepeatKey{.line = 1, .sender = sender, .detail = 0}, zlv::kLogInfo, kStart + atMs, ended);
  };
  EXPECT_TRUE(note(a, 0));
  EXPECT_TRUE(note(b, 1'000));  // b never repeats: no count of its own
  EXPECT_TRUE(note(c, 2'000));
  EXPECT_FALSE(note(d, 3'000));  // the record is full: d is tallied
  EXPECT_FALSE(note(c, 4'000));
  EXPECT_FALSE(note(a, 5'000));
  EXPECT_FALSE(note(a, 30'000));
  EXPECT_FALSE(note(d, 31'000));
  ASSERT_TRUE(ended.empty());  // no window has ended yet

  record.TakeAll(ended);
  ASSERT_EQ(Summary(ended), (Ended{{a, 2}, {c, 1}, {std::nullopt, 2}}));
  EXPECT_EQ(ended[0].since, kStart);
  EXPECT_EQ(ended[1].since, kStart + 2'000);
  EXPECT_EQ(ended[2].since, kStart + 3'000);
  EXPECT_EQ(record.size(), 0u);

  ended.clear();
  record.TakeAll(ended);
  EXPECT_TRUE(ended.empty());  // nothing is counted twice
  EXPECT_TRUE(note(a, 32'000));
  EXPECT_TRUE(note(d, 32'000));
  EXPECT_TRUE(ended.empty());
}

// The agent's record on the agent clock: the count line, of the kind of the
// lines it counts, names the window's start and what the lines were about.
TEST(RepeatedLines, the_count_line_follows_the_window_on_the_agent_clock) {
  testing_support::FakeClock clock(testing_support::MakeTime(2026, 3, 2, 8, 0, 0));
  zlv::SetAgentClock(&clock);
  testing_support::CapturingLog log;
  zlv::RepeatedLines lines([](const RepeatKey& key) { return "drop Code:" + std::to_string(key.detail); });
  const RepeatKey key{.line = 1, .sender = 7, .detail = 10054};

  EXPECT_TRUE(lines.First(key, zlv::kLogError));
  clock.Advance(5s);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(lines.First(key, zlv::kLogError));
  clock.Advance(54s);
  lines.Prune();  // 59 s after the first: the window goes on
  EXPECT_EQ(log.size(), 0u);
  clock.Advance(1s);
  lines.Prune();
  EXPECT_TRUE(log.Has("Repeated\tCount:4\tSince:2026/03/02 08:00:00\tLine:drop Code:10054", zlv::kLogError))
      << (log.size() ? log.Lines().front().second : "");
  EXPECT_EQ(log.size(), 1u);
  // Written once: the window is forgotten.
  lines.Prune();
  EXPECT_TRUE(lines.First(key, zlv::kLogError));
  EXPECT_EQ(log.size(), 1u);
  zlv::SetAgentClock(nullptr);
}

}  // namespace
