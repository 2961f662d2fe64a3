#include "platform/expiring_ports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using std::chrono::nanoseconds;

// A port is remembered until its time, is forgotten once a look finds its
// time ended, and a new port past the bound takes the place of the one whose
// time ends first (not the oldest, not the smallest port).
TEST(ExpiringPorts, a_port_lives_until_its_time_and_the_first_to_end_makes_way) {
  platform::ExpiringPorts<std::uint64_t> ports(2);
  ports.Remember(7000, nanoseconds(50)) = 1;
  ports.Remember(6000, nanoseconds(20)) = 2;
  ASSERT_NE(ports.Live(6000, nanoseconds(19)), nullptr);
  EXPECT_EQ(*ports.Live(6000, nanoseconds(19)), 2u);

  // Full: 8000 takes 6000's place, whose time ends first.
  ports.Remember(8000, nanoseconds(30)) = 3;
  EXPECT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports.Find(6000), nullptr);
  EXPECT_NE(ports.Find(7000), nullptr);

  // Remembered again: its value is kept, its time moves, no room is taken.
  EXPECT_EQ(ports.Remember(7000, nanoseconds(60)), 1u);
  EXPECT_EQ(ports.size(), 2u);

  // At its time it is no longer live, and the look forgets it.
  EXPECT_EQ(ports.Live(8000, nanoseconds(30)), nullptr);
  EXPECT_EQ(ports.Find(8000), nullptr);

  // ForgetEnded forgets only a port whose time has ended.
  ports.ForgetEnded(7000, nanoseconds(59));
  EXPECT_NE(ports.Find(7000), nullptr);
  ports.ForgetEnded(7000, nanoseconds(60));
  EXPECT_TRUE(ports.empty());
}

}  // namespace
