/*
 * Checks that LiveRecord loses no update while four threads add to one record and the test's own
 * thread keeps emptying it.
 */
#include "common/live_record.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Totals {
  int added = 0;
  int taken = 0;
};

TEST(LiveRecord, updates_made_on_several_threads_at_once_are_all_kept) {
  zlv::LiveRecord<Totals> record;
  constexpr int kThreads = 4;
  constexpr int kEach = 2'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) record.Update([](Totals& v) { ++v.added; });
    });
  // A reader that takes the amount whole and leaves 0, as the day close does.
  int taken = 0;
  for (int i = 0; i < kEach; ++i)
    taken += record.Update([](Totals& v) { return std::exchange(v.added, 0); });
  for (auto& thread : threads) thread.join();
  // What the last round left behind is still in the record, so both parts together must make 4 *
  // 2,000 = 8,000.
  EXPECT_EQ(taken + record.Get().added, kThreads * kEach);
}

}  // namespace
