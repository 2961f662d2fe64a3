// The stepping test clock moves the fake time on by itself only once nothing
// is in flight: not while a datagram its reader handed on has not been seen
// by the wait it was meant for, and never past an earlier waiter's deadline.
#include "support/stepping_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/sync.h"
#include "support/deadline.h"
#include "support/fake_udp_transport.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::FakeUdpTransport;
using testing_support::SteppingClock;

// A one-shot signal between two threads, waited for in real time (generously).
class Signal {
 public:
  void Give() { promise_.set_value(); }
  bool Taken() { return future_.wait_for(testing_support::kHangDeadline) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// The reader hands a datagram on to a waiting exchange (sets its event) and
// goes back to sleep right between the exchange's look at its event and its
// look at the reader: the exchange must see the datagram before any time
// passes, not step to its deadline.
TEST(SteppingClock, a_datagram_handed_on_between_a_waits_two_looks_is_taken_before_the_time_moves) {
  SteppingClock clock;
  FakeUdpTransport transport(clock.fake);
  platform::ManualResetEvent handed(clock);
  platform::ManualResetEvent stop(clock);
  Signal taken;
  Signal release;
  transport.afterReceive = [&] {
    taken.Give();
    ASSERT_TRUE(release.Taken());
  };
  std::thread reader([&] {
    platform::DatagramBatch batch(4, 64);
    while (!stop.IsSet())
      if (transport.Wait(platform::kInfinite, &stop) == platform::WaitResult::kReady &&
          transport.ReceiveBatch(batch) == platform::kErrorSuccess)
        handed.Set();
  });
  // The reader holds the datagram it took: the exchange's event is not set
  // when its wait first looks at it.
  transport.Push({platform::kLoopbackAddress, 50001}, "answer");
  ASSERT_TRUE(taken.Taken());
  bool first = true;
  clock.idle = [&] {
    if (first) {
      first = false;
      release.Give();
      EXPECT_TRUE(Eventually([&] { return handed.IsSet() && transport.Idle(); }));
    }
    return transport.Idle();
  };
  clock.nextDue = [&] { return transport.NextDue(); };

  const std::uint64_t before = clock.TickCount64();
  EXPECT_TRUE(handed.Wait(10s));
  EXPECT_FALSE(first);  // the reader was let go while the wait looked away
  EXPECT_EQ(clock.TickCount64() - before, 0u);

  stop.Set();
  reader.join();
}

// A wait whose condition holds but that has not returned yet (its thread
// still on the way out of the clock) keeps every other wait from moving the
// time: what was handed to it is taken at the time it came.
TEST(SteppingClock, a_wait_whose_condition_holds_keeps_the_time_until_it_returned) {
  SteppingClock clock;
  std::atomic<bool> quiet{false};
  clock.idle = [&] { return quiet.load(); };
  platform::ManualResetEvent handed(clock);
  Signal inCondition;
  Signal release;
  std::atomic<bool> returned{false};
  std::uint64_t returnedAt = 0;
  std::thread consumer([&] {
    // The event wakes the clock's waits when set, as an exchange's mailbox does.
    const platform::ManualResetEvent::ClockWaiter waiter(&handed);
    const bool got = clock.WaitFor(10s, [&] {
      if (!handed.IsSet()) return false;
      inCondition.Give();
      EXPECT_TRUE(release.Taken());
      return true;
    });
    EXPECT_TRUE(got);
    returnedAt = clock.TickCount64();
    returned = true;
  });
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  const std::uint64_t before = clock.TickCount64();
  handed.Set();
  ASSERT_TRUE(inCondition.Taken());
  quiet = true;
  // Another wait looks five times while nothing else is under way, then
  // lets the consumer return and waits for it.
  int looks = 0;
  const bool done = clock.WaitFor(30s, [&] {
    if (++looks < 5) return false;
    if (looks == 5) release.Give();
    return Eventually([&] { return returned.load(); });
  });
  const std::uint64_t waited = clock.TickCount64() - before;
  if (looks < 5) release.Give();  // a clock that moved anyway: the consumer still ends
  consumer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(returnedAt - before, 0u);
  EXPECT_EQ(waited, 0u);
}

// Two timed waits and nothing else under way: the time moves to the
// earlier deadline first, so the shorter wait ends on time, then on.
TEST(SteppingClock, the_time_steps_to_the_earliest_deadline_of_the_waits) {
  SteppingClock clock;
  std::atomic<bool> quiet{false};
  clock.idle = [&] { return quiet.load(); };
  const std::uint64_t before = clock.TickCount64();
  // The time of the short wait's last look: the time it ended at. Read
  // after it returned, the time may already have moved on for the other.
  std::atomic<std::uint64_t> shortEnded{0};
  std::thread shortWait([&] {
    EXPECT_FALSE(clock.WaitFor(3s, [&] {
      shortEnded = clock.TickCount64();
      return false;
    }));
  });
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  // Quiet from the longer wait's first look on: both waits are counted then.
  EXPECT_FALSE(clock.WaitFor(10s, [&] {
    quiet = true;
    return false;
  }));
  shortWait.join();
  EXPECT_EQ(shortEnded - before, 3000u);
  EXPECT_EQ(clock.TickCount64() - before, 10000u);
}

}  // namespace
