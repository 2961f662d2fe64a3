/*
 * Checks calendar conversion and the clocks that code waits on. The conversions are tested as
 * plain functions. The fake clock is tested with a second thread that blocks on it while the test
 * thread moves time forward, and the scaled clock is compared with real time at the moment of the
 * test. The threaded tests depend on an order: start the thread, wait until it is blocked, and
 * only then advance the clock or set the event. The scaled clock's origin and the machine's
 * power-on time are also written to a folder and read back, which is how processes can agree on
 * them.
 */
#include "platform/clock.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "platform/sync.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeClock;
using testing_support::MakeTime;

TEST(Calendar, file_time_round_trips_across_month_and_year_ends) {
  const platform::LocalTime cases[] = {
      MakeTime(1601, 1, 1), MakeTime(2024, 2, 29, 23, 59, 59), MakeTime(2025, 12, 31, 23, 59, 59),
      MakeTime(2026, 1, 1), MakeTime(2100, 3, 1, 12, 0, 0),
  };
  for (const auto& t : cases) EXPECT_EQ(platform::FromFileTime(platform::ToFileTime(t)), t);
  // File time counts from the start of 1601, so that date must give exactly 0; an error in the
  // epoch would cancel out in the round trips above and show only here.
  EXPECT_EQ(platform::ToFileTime(MakeTime(1601, 1, 1)), 0);
  // 2026-12-14 is a Monday; 2024-02-29 a Thursday.
  EXPECT_EQ(MakeTime(2026, 12, 14).dayOfWeek, 1);
  EXPECT_EQ(MakeTime(2024, 2, 29).dayOfWeek, 4);
  // The day after 28 February differs in a leap year.
  const auto next = [](int y) {
    // 28 February plus one day is the 29th in 2024 but 1 March in 2025, so the first check below
    // looks at the day and the second at the month.
    return platform::FromFileTime(platform::ToFileTime(MakeTime(y, 2, 28)) + platform::kFileTimePerDay);
  };
  EXPECT_EQ(next(2024).day, 29);
  EXPECT_EQ(next(2025).month, 3);
}

// The two functions treat an impossible date differently: IsCalendarDate refuses it, while
// DaysFromCivil carries the excess into the next month or year. Code that must reject 31 April
// therefore has to ask IsCalendarDate, since the day count alone gives no sign of it.
TEST(Calendar, tells_dates_that_exist_and_counts_days_past_a_months_end_on) {
  struct Case {
    int year, month, day;
    bool exists;
  };
  // 2000 is a leap year because 400 divides it; 2100 is not, being a century that 400 does not
  // divide. Month 0, month 13 and day 0 lie just outside the valid ranges.
  const Case cases[] = {
      {2024, 2, 29, true}, {2025, 2, 29, false}, {2000, 2, 29, true}, {2100, 2, 29, false},
      {2026, 4, 30, true}, {2026, 4, 31, false}, {2026, 12, 31, true}, {2026, 13, 1, false},
      {2026, 0, 10, false}, {2026, 1, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::IsCalendarDate(c.year, c.month, c.day), c.exists) << c.year << "-" << c.month << "-" << c.day;
  EXPECT_EQ(platform::DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(platform::DaysFromCivil(2026, 12, 14), 20'801);
  // 31 April is 1 May; month 13 is January of the next year.
  EXPECT_EQ(platform::DaysFromCivil(2026, 4, 31), platform::DaysFromCivil(2026, 5, 1));
  EXPECT_EQ(platform::DaysFromCivil(2026, 13, 1), platform::DaysFromCivil(2027, 1, 1));
  // Days before 1970 count as negative. This value is the distance from the file time epoch to
  // 1970.
  EXPECT_EQ(platform::DaysFromCivil(1601, 1, 1), -134'774);
}

// 45 seconds after 23:59:30 is 00:00:15 of the next year, and the tick count, in milliseconds,
// must grow by the same 45,000.
TEST(FakeClock, advance_moves_local_time_and_ticks_together) {
  FakeClock clock(MakeTime(2025, 12, 31, 23, 59, 30));
  const auto tick = clock.TickCount64();
  clock.Advance(45s);
  EXPECT_EQ(clock.Now(), MakeTime(2026, 1, 1, 0, 0, 15));
  EXPECT_EQ(clock.TickCount64(), tick + 45'000);
}

TEST(FakeClock, timed_wait_ends_when_fake_time_reaches_the_deadline) {
  FakeClock clock;
  platform::ManualResetEvent event(clock);
  // -1 means that the wait has not returned yet; 0 is a timeout and 1 a set event.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = event.Wait(60s) ? 1 : 0; });
  // Time may move only once the waiter is blocked. If the clock advanced first, the 60 seconds
  // would start from the later time, the two advances would fall short of the deadline and join()
  // would hang.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(59s);
  ASSERT_TRUE(clock.WaitForBlocked(1));  // still waiting one second short
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1s);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

// The clock never advances here, so the wait can end only through Set(), and its result must be
// true.
TEST(FakeClock, timed_wait_ends_when_the_event_is_set) {
  FakeClock clock;
  platform::ManualResetEvent event(clock);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = event.Wait(60s) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  event.Set();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
}

TEST(FakeClock, sleep_returns_after_the_fake_duration) {
  FakeClock clock;
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    clock.Sleep(5min);
    done = true;
  });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(4min);
  // Seeing the sleeper blocked again after four of its five minutes shows that it went back to
  // waiting, so the check of done is not merely too early.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_FALSE(done.load());
  clock.Advance(1min);
  sleeper.join();
  EXPECT_TRUE(done.load());
}

TEST(ScaledClock, runs_faster_than_real_time_from_its_origin) {
  const auto realNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // An origin one hour ago at scale 60: the emulated clock is 59 hours ahead.
  auto scaled = platform::CreateScaledClock(60.0, realNow - 3'600'000);
  auto real = platform::CreateRealClock();
  const auto delta = platform::ToFileTime(scaled->Now()) - platform::ToFileTime(real->Now());
  const auto expected = std::int64_t{59} * 3600 * platform::kFileTimePerSecond;
  // At scale 60 the margin of 60 emulated seconds allows one real second to pass between taking
  // realNow and reading the clocks.
  EXPECT_NEAR(static_cast<double>(delta), static_cast<double>(expected), 60.0 * platform::kFileTimePerSecond);
  // Ticks run at the scaled rate too. The lead is about 59 hours, and the bound of 58 leaves an
  // hour of slack.
  EXPECT_GT(scaled->TickCount64(), real->TickCount64() + 3'600'000ull * 58);
}

TEST(ScaledClock, an_origin_may_start_the_emulated_time_elsewhere_and_is_shared_through_the_machine_folder) {
  const auto realNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // Emulated time stood 10 hours back when the origin was taken, a minute ago.
  const platform::ClockOrigin origin{realNow - 60'000, realNow - 36'000'000};
  auto scaled = platform::CreateScaledClock(60.0, origin);
  auto real = platform::CreateRealClock();
  const auto delta = platform::ToFileTime(real->Now()) - platform::ToFileTime(scaled->Now());
  // 10 hours back, then one real minute at 60x: 9 hours behind.
  EXPECT_NEAR(static_cast<double>(delta), 9.0 * 3600 * platform::kFileTimePerSecond, 60.0 * platform::kFileTimePerSecond);

  testing_support::TempDir folder;
  EXPECT_FALSE(platform::ReadClockOrigin(folder.path()));
  ASSERT_TRUE(platform::WriteClockOrigin(folder.path(), origin));
  EXPECT_FALSE(platform::WriteClockOrigin(folder.path(), {1, 1})) << "the first origin stays";
  const auto back = platform::ReadClockOrigin(folder.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->realMs, origin.realMs);
  EXPECT_EQ(back->emulatedMs, origin.emulatedMs);
  // An origin of one number, as the first process writes it, means the same moment.
  std::filesystem::remove(folder.path() / "clock-origin");
  // The old record had to be removed first, because a write is refused while an origin exists.
  ASSERT_TRUE(platform::WriteClockOrigin(folder.path(), {realNow, realNow}));
  EXPECT_EQ(testing_support::ReadFileBytes(folder.path() / "clock-origin"), std::to_string(realNow) + "\n");
  EXPECT_EQ(platform::ReadClockOrigin(folder.path())->emulatedMs, realNow);
}

// The third argument is the real time of the power-on. Ticks count from there, at real speed up to
// the origin and at the scaled rate after it.
TEST(ScaledClock, a_machine_powered_on_again_counts_its_ticks_from_that_start) {
  const auto realNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const platform::ClockOrigin origin{realNow - 3'600'000, realNow - 3'600'000};
  struct Case {
    const char* what;
    std::int64_t startAgoMs;
    double expectedTicks;
  };
  const Case cases[] = {
      // Ten real seconds after a power-on at 60x: ten emulated minutes of uptime.
      {"after the origin", 10'000, 600'000.0},
      // Started two real hours ago, one before the origin: that hour at real speed, the next at 60x.
      {"before the origin", 7'200'000, 3'600'000.0 + 60.0 * 3'600'000},
  };
  for (const Case& c : cases) {
    auto clock = platform::CreateScaledClock(60.0, origin, realNow - c.startAgoMs);
    // The margin of 60,000 emulated milliseconds is one real second at scale 60.
    EXPECT_NEAR(static_cast<double>(clock->TickCount64()), c.expectedTicks, 60.0 * 1'000) << c.what;
  }

  testing_support::TempDir folder;
  EXPECT_FALSE(platform::ReadMachineStart(folder.path())) << "no power-on recorded";
  ASSERT_TRUE(platform::WriteMachineStart(folder.path(), realNow - 5'000));
  // Unlike the clock origin, which stays as first written, the power-on time is overwritten by
  // each later start.
  ASSERT_TRUE(platform::WriteMachineStart(folder.path(), realNow)) << "a later power-on replaces the record";
  EXPECT_EQ(platform::ReadMachineStart(folder.path()), realNow);
  testing_support::WriteFileBytes(folder.path() / "machine-start", "soon\n");
  EXPECT_FALSE(platform::ReadMachineStart(folder.path())) << "a record that is no number counts as none";
}

TEST(ScaledClock, a_minute_wait_takes_a_second_at_scale_60) {
  auto scaled = platform::CreateScaledClock(60000.0, 0);
  // The event waits on the scaled clock, so its timeout is given in emulated time.
  platform::ManualResetEvent event(*scaled);
  // 60 s emulated at 60000x is 1 ms of real time; the wait times out.
  EXPECT_FALSE(event.Wait(60s));
}

}  // namespace
