/*
 * Exercises manual-reset events, the wait on several events at once and the reentrant lock with
 * real threads, mostly under a fake clock that a test advances by hand. A test that blocks a
 * thread on that clock first waits until the clock counts it as blocked, then sets an event or
 * moves the time, and joins the thread before it reads the result. One test takes the system clock
 * instead, where the waits last in real time.
 */
#include "platform/sync.h"

#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <vector>

#include "platform/clock.h"

#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeClock;

TEST(ManualResetEvent, stays_set_for_every_waiter_until_reset) {
  FakeClock clock;
  platform::ManualResetEvent event(clock);
  EXPECT_FALSE(event.IsSet());
  event.Set();
  EXPECT_TRUE(event.Wait(0ms));
  EXPECT_TRUE(event.Wait(0ms));
  event.Reset();
  EXPECT_FALSE(event.Wait(0ms));
}

TEST(ManualResetEvent, poll_descriptor_follows_the_state) {
  FakeClock clock;
  platform::ManualResetEvent event(clock);
  auto readable = [&] {
    pollfd p{event.PollFd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  EXPECT_FALSE(readable());
  event.Set();
  // Setting twice must not pile up in the descriptor: the single Reset below has to make it
  // unreadable again.
  event.Set();
  EXPECT_TRUE(readable());
  event.Reset();
  EXPECT_FALSE(readable());
  platform::ManualResetEvent preset(clock, true);
  pollfd p{preset.PollFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
}

// On a clock that runs by itself every waiter sleeps on its own: one Set
// ends every wait, however long, and a wait on a clear event runs out.
TEST(ManualResetEvent, on_the_system_clock_one_set_ends_every_wait_and_a_clear_event_times_out) {
  platform::ManualResetEvent event(platform::SystemClock());
  EXPECT_FALSE(event.Wait(1ms));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (const std::chrono::milliseconds timeout : {platform::kInfinite, std::chrono::milliseconds(24h), std::chrono::milliseconds(10min)})
    waiters.emplace_back([&event, &woken, timeout] {
      if (event.Wait(timeout)) ++woken;
    });
  // Some threads may not have reached their wait yet. The event stays set, so a late one returns
  // at once, while a lost wake-up would show as a join that hangs.
  event.Set();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(event.Wait(0ms));
  event.Reset();
  EXPECT_FALSE(event.Wait(0ms));
  EXPECT_FALSE(event.Wait(2ms));
}

TEST(WaitAny, reports_the_first_set_event_or_a_timeout) {
  FakeClock clock;
  platform::ManualResetEvent stop(clock), pause(clock);
  std::atomic<int> result{-2};
  // The result is the set event's index in the list, so pause gives 1 and a timeout gives -1; the
  // initial -2 is neither.
  std::thread waiter([&] { result = platform::WaitAny({&stop, &pause}, 10min); });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  pause.Set();
  waiter.join();
  EXPECT_EQ(result.load(), 1);

  pause.Reset();
  std::thread timeout([&] { result = platform::WaitAny({&stop, &pause}, 10min); });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  // This brings the time exactly to the deadline, which must already count as expired.
  clock.Advance(10min);
  timeout.join();
  EXPECT_EQ(result.load(), -1);
}

TEST(ReentrantLock, the_owner_enters_again_and_others_wait_until_it_left_every_level) {
  platform::ReentrantLock lock;
  // Whether another thread gets the lock now (it lets go at once).
  const auto otherThreadGetsIt = [&lock] {
    // A plain bool is enough, as join orders the other thread's write before the read.
    bool got = false;
    std::thread other([&] {
      got = lock.try_lock();
      if (got) lock.unlock();
    });
    other.join();
    return got;
  };
  lock.lock();
  ASSERT_TRUE(lock.try_lock());  // the owner enters a second level
  EXPECT_FALSE(otherThreadGetsIt());
  lock.unlock();
  EXPECT_FALSE(otherThreadGetsIt());  // one level is still held
  lock.unlock();
  EXPECT_TRUE(otherThreadGetsIt());
}

}  // namespace
