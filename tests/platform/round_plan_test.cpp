/*
 * Checks the arithmetic that decides when lookups of socket owners run and how each round of them
 * is made up. Times, costs and counts are passed in as plain values, so no test sleeps or reads a
 * clock. The groups follow a round's course: when it is due, what past lookups and dumps taught
 * about cost, whether to dump or look up singly, and how many lookups go into a request. Most
 * tests are tables run in a loop, where SCOPED_TRACE puts the case's name into a failure message.
 */
#include "platform/round_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::RoundCosts;
using platform::RoundLine;
using platform::RoundPlan;
using std::chrono::nanoseconds;

// ---------------------------------------------------------------------------
// The schedule

TEST(NextRoundAt, a_round_is_followed_by_seven_times_what_it_took_and_never_more_than_a_second) {
  struct Case {
    const char* name;
    nanoseconds nextRound, start, took, next;
  };
  // The wait is counted from the later of the round's end and the turn already set. In the first
  // case the end is 101 ms, and 7 × 1 ms gives 108 ms. In the second the end is 102 ms but the
  // turn stands at 105 ms, so the result is 112 ms. For 400 ms the wait would be 2.8 s, so the cap
  // of one second applies: 500 ms + 1 s.
  const std::vector<Case> cases = {
      {"a round of 1 ms, due when it began", 0ns, 100ms, 1ms, 108ms},
      {"a lookup out of turn while the wait runs adds its share to that wait", 105ms, 101ms, 1ms, 112ms},
      {"a round of 400 ms waits a second after its end, not 2.8 s", 0ns, 100ms, 400ms, 1500ms},
      {"a round that asked nothing", 0ns, 100ms, 0ns, 100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::NextRoundAt(c.nextRound, c.start, c.took), c.next);
    // The call without a divisor must agree with the one that names the ordinary share, so
    // changing either alone fails here.
    EXPECT_EQ(platform::NextRoundAt(c.nextRound, c.start, c.took, platform::kUdpOwnerShareDivisor), c.next);
  }
}

TEST(NextRoundAt, while_the_held_room_is_half_full_a_round_is_followed_by_what_it_took) {
  struct Case {
    const char* name;
    nanoseconds nextRound, start, took, next;
  };
  // Under pressure the wait equals the time taken, so rounds may fill half the time instead of an
  // eighth. The cap still holds: 1.5 s of work from 100 ms ends at 1600 ms, and one second more
  // gives 2600 ms.
  const std::vector<Case> cases = {
      {"a round of 1 ms, due when it began", 0ns, 100ms, 1ms, 102ms},
      {"a lookup out of turn while the wait runs adds its share to that wait", 105ms, 101ms, 1ms, 106ms},
      {"a round of 1.5 s waits a second after its end at most", 0ns, 100ms, 1500ms, 2600ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::NextRoundAt(c.nextRound, c.start, c.took, platform::kUdpOwnerPressedShareDivisor), c.next);
  }
}

TEST(NextSlowAt, the_slow_line_waits_fifteen_times_what_its_lookup_took_after_it) {
  // The factor is 16 because the lookup's own time is counted too: from 100 ms it ends at 174 ms,
  // then waits 15 × 74 ms, which makes 1284 ms.
  EXPECT_EQ(platform::NextSlowAt(100ms, 74ms), 100ms + 16 * 74ms);
}

TEST(UntilTurn, a_turn_is_due_when_the_sooner_of_what_waits_is) {
  struct Case {
    const char* name;
    platform::TurnsDue turns;
    std::optional<nanoseconds> until;
  };
  const nanoseconds now = 100ms;
  // A time counts only when its flag is set: in the second case the slow line's 101 ms is sooner,
  // yet the answer is 3 ms because only the round waits. An overdue turn gives zero, not a
  // negative wait, and nothing waiting gives no value at all.
  const std::vector<Case> cases = {
      {"nothing waits", {.nextRound = 50ms, .nextSlow = 50ms}, std::nullopt},
      {"a round due in 3 ms", {.roundWaits = true, .nextRound = 103ms, .nextSlow = 101ms}, 3ms},
      {"a round overdue", {.roundWaits = true, .nextRound = 90ms}, 0ns},
      {"the slow line alone", {.slowWaits = true, .nextRound = 101ms, .nextSlow = 110ms}, 10ms},
      {"both: the sooner", {.roundWaits = true, .slowWaits = true, .nextRound = 120ms, .nextSlow = 110ms}, 10ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::UntilTurn(c.turns, now), c.until);
  }
}

// ---------------------------------------------------------------------------
// What the kernel costs

TEST(SlowRequest, a_request_is_slow_when_it_took_5_ms_beyond_what_its_other_lookups_cost) {
  struct Case {
    const char* name;
    nanoseconds took;
    std::size_t count;
    std::optional<double> exactNs;
    bool slow;
  };
  // The allowance is 5 ms plus the mean cost of all lookups but one, and the time must exceed it.
  // For 32 lookups at 10 us that is 5000 + 31 × 10 = 5310 us, so 5400 us is slow and 5300 us is
  // not. For 4 at 100 us it is 5300 us, which 5200 us stays under.
  const std::vector<Case> cases = {
      {"one lookup of 6 ms", 6ms, 1, 10'000.0, true},
      {"one lookup of 5 ms exactly", 5ms, 1, 10'000.0, false},
      {"one lookup of 2 ms (the reader off its core)", 2ms, 1, 10'000.0, false},
      {"32 at 10 us, one of them 5.1 ms", 5'400us, 32, 10'000.0, true},
      {"32 at 10 us, within 5 ms of the others", 5'300us, 32, 10'000.0, false},
      {"4 at 100 us: the others' mean counts", 5'200us, 4, 100'000.0, false},
      {"no mean yet: 10 us a lookup", 5'050us, 4, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::SlowRequest(c.took, c.count, c.exactNs), c.slow);
  }
}

// The costs a round is planned from: the means follow what was learnt, a
// failed dump counts as tried (and is told), and the times since the last
// dump and lone lookup are counted from the round's own time.
TEST(RoundCostModel, a_round_sees_the_means_learnt_and_the_times_since_its_last_tries) {
  platform::RoundCostModel costs;
  // Before anything is learnt there is no mean, and the time since the last dump is counted from
  // zero on the clock.
  EXPECT_EQ(costs.At(5s).exactNs, std::nullopt);
  EXPECT_EQ(costs.At(5s).sinceDump, 5s);
  costs.LearnLookup(400ns);
  costs.LearnLookup(800ns);
  costs.DumpTried(2s, true);
  // The second cost moves the mean a quarter of the way: 400 + (800 - 400) / 4 = 500.
  EXPECT_EQ(costs.At(5s).exactNs, 500.0);
  EXPECT_TRUE(costs.At(5s).dumpFailed);
  EXPECT_EQ(costs.At(5s).dumpNs, std::nullopt);  // a failed dump teaches no cost
  // A later dump that succeeds clears the failure and moves the time of the last try from 2 s to 3
  // s.
  costs.DumpTried(3s, false);
  costs.LearnDump(40ms);
  costs.LookedAloneAt(4s);
  const platform::RoundCosts seen = costs.At(5s);
  EXPECT_FALSE(seen.dumpFailed);
  EXPECT_EQ(seen.dumpNs, 40'000'000.0);
  EXPECT_EQ(seen.sinceDump, 2s);
  EXPECT_EQ(seen.sinceAlone, 1s);
}

TEST(FollowMean, the_mean_moves_a_quarter_of_the_way_to_each_new_cost) {
  // With no mean yet, the first cost is taken whole instead of being averaged with zero.
  EXPECT_EQ(platform::FollowMean(std::nullopt, 400ns), 400.0);
  EXPECT_EQ(platform::FollowMean(400.0, 800ns), 500.0);
}

// ---------------------------------------------------------------------------
// The plan of a round

TEST(PlanRound, a_round_dumps_when_its_senders_lookups_would_cost_more_than_a_dump) {
  struct Case {
    const char* name;
    RoundLine line;
    RoundCosts costs;
    RoundPlan plan;
  };
  // The first value says whether the round dumps, the second whether the oldest sender is also
  // looked up by itself.
  const RoundPlan lookups{false, false};
  const RoundPlan dumpAfterOne{true, true};
  const RoundPlan dumpOnly{true, false};
  // 100 senders at 10 us cost 1 ms, more than a dump's 500 us; 40 cost less.
  const RoundCosts dearLookups{.exactNs = 10'000.0, .dumpNs = 500'000.0, .sinceDump = 1s, .sinceAlone = 1s};
  // The costs come in by value, so each case changes its own copy and the shared baseline stays as
  // it is.
  const auto with = [](RoundCosts costs, auto change) {
    change(costs);
    return costs;
  };
  // Neighbouring cases differ in as little as possible, so each pins one limit. Two senders at 300
  // us cost 600 us against a dump's 500 us, so they dump. At 74 ms a lookup against 55 ms a dump,
  // the dump still wins but the single lookup is dropped until 10 s have passed since the last
  // one. Under pressure, lookups worth a third of a dump come to more than the dump when taken
  // four times, so the round dumps.
  const std::vector<Case> cases = {
      {"nothing measured, 15 senders: lookups", {.dumpable = 15}, {}, lookups},
      {"nothing measured, 16 senders: a dump learns its cost", {.dumpable = 16}, {}, dumpAfterOne},
      {"one sender never dumps", {.dumpable = 1}, {.exactNs = 1e6, .dumpNs = 10'000.0}, lookups},
      {"two senders dearer than a dump", {.dumpable = 2}, {.exactNs = 300'000.0, .dumpNs = 500'000.0}, dumpAfterOne},
      {"lookups dearer than a dump", {.dumpable = 100}, dearLookups, dumpAfterOne},
      {"lookups cheaper, a dump tried a second ago", {.dumpable = 40}, dearLookups, lookups},
      {"lookups cheaper, a dump tried 10 s ago: tried again", {.dumpable = 40},
       with(dearLookups, [](RoundCosts& c) { c.sinceDump = 10s; }), dumpAfterOne},
      {"lookups cheaper, 10 s since, but only 15 senders", {.dumpable = 15},
       with(dearLookups, [](RoundCosts& c) { c.sinceDump = 10s; }), lookups},
      {"a dump measured, a lookup never: tried again only after 10 s", {.dumpable = 40},
       {.dumpNs = 500'000.0, .sinceDump = 1s}, lookups},
      {"a dump failed a second ago", {.dumpable = 100},
       with(dearLookups, [](RoundCosts& c) { c.dumpFailed = true; }), lookups},
      {"a dump failed 10 s ago: tried again", {.dumpable = 100},
       with(dearLookups, [](RoundCosts& c) { c.dumpFailed = true; c.sinceDump = 10s; }), dumpAfterOne},
      {"a lookup dearer than a whole dump (a crowded slot): the oldest not by itself", {.dumpable = 2},
       {.exactNs = 74e6, .dumpNs = 55e6, .sinceDump = 1s, .sinceAlone = 1s}, dumpOnly},
      {"a lookup dearer than a whole dump, 10 s since the oldest was by itself", {.dumpable = 2},
       {.exactNs = 74e6, .dumpNs = 55e6, .sinceDump = 1s, .sinceAlone = 10s}, dumpAfterOne},
      {"the oldest already looked up by itself (a crowded port)", {.dumpable = 100, .oldestLookedUp = true},
       dearLookups, dumpOnly},
      {"pressed, a dump's worth whose lookups cost a third of a dump", {.dumpable = platform::kUdpDumpPortsAtMost, .pressed = true},
       {.exactNs = 1300.0, .dumpNs = 500'000.0, .sinceDump = 1s, .sinceAlone = 1s}, dumpAfterOne},
      {"not pressed, the same: lookups", {.dumpable = platform::kUdpDumpPortsAtMost},
       {.exactNs = 1300.0, .dumpNs = 500'000.0, .sinceDump = 1s, .sinceAlone = 1s}, lookups},
      {"pressed, fewer than a dump's worth: lookups", {.dumpable = platform::kUdpDumpPortsAtMost - 1, .pressed = true},
       {.exactNs = 1300.0, .dumpNs = 500'000.0, .sinceDump = 1s, .sinceAlone = 1s}, lookups},
      {"pressed, a dump's worth, a dump dearer than four times their lookups (another user's many sockets): lookups",
       {.dumpable = platform::kUdpDumpPortsAtMost, .pressed = true}, {.exactNs = 10'000.0, .dumpNs = 40e6, .sinceDump = 1s, .sinceAlone = 1s},
       lookups},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::PlanRound(c.line, c.costs), c.plan);
  }
}

TEST(LookupsToAsk, lookups_are_asked_in_growing_numbers_as_the_rounds_time_left_allows) {
  struct Case {
    const char* name;
    std::size_t together;
    nanoseconds left, roundTook;
    std::size_t roundCount;
    std::optional<double> exactNs;
    std::size_t ask;
  };
  // The number asked is the time left divided by the mean cost, at most the number allowed
  // together and at least one. With 100 us left, 10 us a lookup allows 10; once this round has
  // spent 200 us on 4, its mean of 50 us allows only 2. Without a mean the time sets no limit.
  const std::vector<Case> cases = {
      {"the round's first request", 1, 4ms, 0ns, 0, 10'000.0, 1},
      {"doubled, and the time allows it", 8, 4ms, 0ns, 0, 10'000.0, 8},
      {"the time left allows fewer", 32, 100us, 0ns, 0, 10'000.0, 10},
      {"this round's own mean, not the running one", 32, 100us, 200us, 4, 10'000.0, 2},
      {"past the round's time: the one lookup that moves the line", 32, -1ms, 200us, 4, 10'000.0, 1},
      {"no cost known yet", 4, 1ms, 0ns, 0, std::nullopt, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::LookupsToAsk(c.together, c.left, c.roundTook, c.roundCount, c.exactNs), c.ask);
  }
  EXPECT_EQ(platform::NextTogether(1), 2u);
  EXPECT_EQ(platform::NextTogether(16), 32u);
  EXPECT_EQ(platform::NextTogether(32), 32u) << "kUdpLookupsAtOnce at most";
}

TEST(PortsToDump, a_dump_names_each_waiting_port_once_and_a_broken_off_one_blames_its_most_frequent_port) {
  // Port 40003 waits at two addresses but is named once, and the expected list is in ascending
  // order.
  const std::vector<platform::Endpoint> senders = {
      {0x7F000001, 40003}, {0x7F000002, 40001}, {0x7F000003, 40003}, {0x7F000001, 40002}};
  EXPECT_EQ(platform::PortsToDump(senders), (std::vector<std::uint16_t>{40001, 40002, 40003}));
  EXPECT_EQ(platform::DumpRecordsAtMost(3), 3 * 8u + 64u);
  std::vector<platform::UdpSocketRecord> records;
  // The ports are interleaved so that the answer must come from counting: 20000 appears three
  // times, though 30000 comes first and 31000 is highest.
  for (const std::uint16_t port : {30000, 20000, 30000, 20000, 20000, 31000})
    records.push_back(platform::UdpSocketRecord{.local = {0, port}});
  EXPECT_EQ(platform::CrowdedPortOf(records), 20000);
  // An empty dump has no port to blame, and 0 stands for that.
  EXPECT_EQ(platform::CrowdedPortOf({}), 0);
}

}  // namespace
