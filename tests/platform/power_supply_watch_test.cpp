// The watch of the power supplies on a folder built in place of sysfs: a
// change of a supply's file wakes it, the stop descriptor ends it.

#include "platform/power_supply_watch.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"
#include "support/test_env.h"

namespace platform {
namespace {

using testing_support::TempDir;
using testing_support::WriteFileBytes;

TEST(PowerSupplyWatch, a_changed_supply_file_wakes_it_and_the_stop_ends_it) {
  TempDir sys;
  const std::filesystem::path supplies = sys.path() / "class" / "power_supply";
  WriteFileBytes(supplies / "AC" / "type", "Mains\n");
  WriteFileBytes(supplies / "AC" / "online", "1\n");
  PowerSupplyWatch watch(sys.path());
  ASSERT_TRUE(watch.watching());
  ManualResetEvent stop(SystemClock());

  // A change made before the wait is not lost.
  WriteFileBytes(supplies / "AC" / "online", "0\n");
  EXPECT_TRUE(watch.Wait(stop.PollFd()));
  // A change made while it waits wakes it.
  std::thread plug([&] { WriteFileBytes(supplies / "AC" / "online", "1\n"); });
  EXPECT_TRUE(watch.Wait(stop.PollFd()));
  plug.join();

  stop.Set();
  EXPECT_FALSE(watch.Wait(stop.PollFd()));
}

TEST(PowerSupplyWatch, a_new_supply_in_the_folder_wakes_it) {
  TempDir sys;
  const std::filesystem::path supplies = sys.path() / "class" / "power_supply";
  std::filesystem::create_directories(supplies);
  PowerSupplyWatch watch(sys.path());
  ManualResetEvent stop(SystemClock());
  std::filesystem::create_directories(supplies / "BAT0");
  EXPECT_TRUE(watch.Wait(stop.PollFd()));
}

}  // namespace
}  // namespace platform
