/*
 * These tests check the table of worker threads: starting one in a slot, waiting for chosen slots
 * or for all, releasing a slot and using it again. Workers are held open with promises and
 * timeouts run on a fake clock, so a test decides when a worker ends and when time passes. The
 * slots are shared state, so the fixture waits for the workers and resets the slots after each
 * test.
 */
#include "agent/base/worker_slots.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "agent/base/agent_events.h"
#include "support/fake_clock.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::FakeClock;

class WorkerSlots : public ::testing::Test {
 protected:
  WorkerSlots() {
    zlv::SetAgentClock(&clock_);
    zlv::ResetWorkerSlots();
  }
  // The order matters: workers must have ended before the slots are reset, the clock withdrawn and
  // clock_ destroyed. A test that holds a worker open must release it before it returns.
  ~WorkerSlots() override {
    EXPECT_TRUE(zlv::WaitForAllWorkersToExit(seconds(10)));
    zlv::ResetWorkerSlots();
    zlv::SetAgentClock(nullptr);
  }

  FakeClock clock_;
};

TEST_F(WorkerSlots, a_worker_runs_in_its_slot_on_its_own_thread) {
  std::promise<std::thread::id> ran;
  ASSERT_EQ(zlv::StartWorker(zlv::kSlotIdleTracking, [&ran] { ran.set_value(std::this_thread::get_id()); }), 0);
  // Blocks until the worker has run, so the checks below do not race with its start.
  const std::thread::id id = ran.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(zlv::WorkerThreadId(zlv::kSlotIdleTracking), id);
  EXPECT_TRUE(zlv::WorkerStarted(zlv::kSlotIdleTracking));
  EXPECT_FALSE(zlv::WorkerStarted(zlv::kSlotRequestServer));
}

TEST_F(WorkerSlots, the_wait_for_workers_ends_when_they_end_or_at_its_time_out) {
  std::promise<void> release;
  // Shared, so that the worker's function can hold its own copy of the future.
  std::shared_future<void> released = release.get_future().share();
  ASSERT_EQ(zlv::StartWorker(zlv::kSlotServicePipe, [released] { released.wait(); }), 0);
  ASSERT_EQ(zlv::StartWorker(zlv::kSlotRequestServer, [] {}), 0);

  // Times out on the fake clock while slot 0 still runs.
  auto timedOut = std::async(std::launch::async, [] {
    const std::size_t slots[] = {zlv::kSlotServicePipe, zlv::kSlotRequestServer};
    return zlv::WaitForWorkers(slots, milliseconds(1000));
  });
  // The wait must be blocked before time moves, or the advance would pass it by.
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  clock_.Advance(milliseconds(1000));
  EXPECT_FALSE(timedOut.get());
  EXPECT_TRUE(zlv::WorkerRunning(zlv::kSlotServicePipe));

  // Ends, without time passing, as soon as the worker ends.
  auto ended = std::async(std::launch::async, [] {
    const std::size_t slots[] = {zlv::kSlotServicePipe};
    return zlv::WaitForWorkers(slots, milliseconds(1000));
  });
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  // The clock stands still here, so a true result can come only from the worker's end.
  release.set_value();
  EXPECT_TRUE(ended.get());
  EXPECT_FALSE(zlv::WorkerRunning(zlv::kSlotServicePipe));
}

TEST_F(WorkerSlots, slots_without_a_thread_are_not_waited_for) {
  // No worker was started in these slots; they count as ended and the call returns without the
  // clock moving.
  const std::size_t slots[] = {3, 8, zlv::kSlotScheduler};
  EXPECT_TRUE(zlv::WaitForWorkers(slots, milliseconds(1000)));
}

TEST_F(WorkerSlots, releasing_joins_an_ended_worker_and_lets_a_running_one_go) {
  ASSERT_EQ(zlv::StartWorker(zlv::kSlotPauseExpiry, [] {}), 0);
  ASSERT_TRUE(zlv::WaitForAllWorkersToExit(seconds(10)));
  // The result tells whether the worker was still running: false here, true for the held one
  // below.
  EXPECT_FALSE(zlv::ReleaseWorker(zlv::kSlotPauseExpiry));
  EXPECT_FALSE(zlv::WorkerStarted(zlv::kSlotPauseExpiry));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_EQ(zlv::StartWorker(zlv::kSlotEventDispatch, [released] { released.wait(); }), 0);
  EXPECT_TRUE(zlv::ReleaseWorker(zlv::kSlotEventDispatch));
  EXPECT_FALSE(zlv::WorkerStarted(zlv::kSlotEventDispatch));
  EXPECT_FALSE(zlv::WaitForAllWorkersToExit(milliseconds(0)));  // it runs on, unwatched
  release.set_value();
  EXPECT_TRUE(zlv::WaitForAllWorkersToExit(seconds(10)));
}

TEST_F(WorkerSlots, a_slot_started_again_replaces_its_ended_worker) {
  // The scheduler and the pause expiry are started again by requests.
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(zlv::StartWorker(zlv::kSlotScheduler, [&runs] { ++runs; }), 0);
    // Waits for the end, so the next start meets a worker that has finished.
    ASSERT_TRUE(zlv::WaitForAllWorkersToExit(seconds(10)));
  }
  EXPECT_EQ(runs, 3);
  // Started stays true after the worker ends, until the slot is released; Running follows the
  // thread itself.
  EXPECT_TRUE(zlv::WorkerStarted(zlv::kSlotScheduler));
  EXPECT_FALSE(zlv::WorkerRunning(zlv::kSlotScheduler));
}

TEST_F(WorkerSlots, an_exception_ends_only_its_own_thread) {
  // An exception that leaves a std::thread's function ends the whole program, so it has to be
  // caught inside the worker's thread.
  ASSERT_EQ(zlv::StartWorker(zlv::kSlotIdleTracking, [] { throw std::runtime_error("worker failed"); }), 0);
  ASSERT_TRUE(zlv::WaitForAllWorkersToExit(seconds(10)));
  EXPECT_FALSE(zlv::WorkerRunning(zlv::kSlotIdleTracking));
}

TEST_F(WorkerSlots, a_thread_that_cannot_be_created_leaves_its_slot_as_it_was) {
  zlv::WorkerFaultSwitches().create[zlv::kSlotRequestServer] = 1;
  bool ran = false;
  EXPECT_EQ(zlv::StartWorker(zlv::kSlotRequestServer, [&ran] { ran = true; }), zlv::kThreadCreateFailure);
  EXPECT_FALSE(zlv::WorkerStarted(zlv::kSlotRequestServer));
  EXPECT_FALSE(ran);
  // The slot count is one past the last valid index, and is refused like a failed creation.
  EXPECT_EQ(zlv::StartWorker(zlv::kWorkerSlots, [] {}), zlv::kThreadCreateFailure);
}

}  // namespace
