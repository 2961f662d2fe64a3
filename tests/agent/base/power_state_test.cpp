#include "agent/base/power_state.h"

#include <gtest/gtest.h>

#include "agent/base/day_files.h"
#include "agent/base/day_files_env.h"
#include "support/fake_clock.h"

namespace {

using testing_support::MakeTime;

platform::LocalTime At(int hour, int minute, int second, int ms = 0) {
  platform::LocalTime t = MakeTime(2026, 3, 2, hour, minute, second);
  t.milliseconds = static_cast<std::uint16_t>(ms);
  return t;
}

struct MidnightCase {
  platform::LocalTime now;
  std::int64_t minutes;
};

TEST(MinutesToMidnight, counts_whole_minutes_to_the_last_second_of_the_day) {
  const std::vector<MidnightCase> cases = {
      {.now = At(0, 0, 0), .minutes = 1440},
      {.now = At(8, 0, 0), .minutes = 960},
      {.now = At(22, 30, 15), .minutes = 89},       // (5384 + 1) / 60
      {.now = At(23, 58, 59, 999), .minutes = 1},   // 60.001 s cut to 60, + 1
      {.now = At(23, 59, 0), .minutes = 1},
      {.now = At(23, 59, 1), .minutes = 0},
      {.now = At(23, 59, 59, 500), .minutes = 0},   // -0.5 s cuts toward zero
  };
  for (const MidnightCase& c : cases)
    EXPECT_EQ(zlv::MinutesToMidnightAt(c.now), c.minutes) << c.now.hour << ":" << c.now.minute << ":" << c.now.second;
}

TEST(SessionUsers, indexes_outside_the_table_read_empty_and_write_nothing) {
  zlv::SessionUsers users;
  users.SetUserAt(-1, u"x");
  users.SetUserAt(static_cast<std::int32_t>(zlv::kMaxSessionUsers), u"x");
  users.SetUserAt(99, u"last");
  EXPECT_EQ(users.UserAt(-1), u"");
  EXPECT_EQ(users.UserAt(100), u"");
  EXPECT_EQ(users.UserAt(99), u"last");
}

TEST(SessionUsers, names_are_cut_to_255_units) {
  zlv::SessionUsers users;
  users.SetCurrentUser(std::u16string(300, u'n'));
  EXPECT_EQ(users.TakeCurrentUser().size(), 255u);
  EXPECT_EQ(users.CurrentUser(), u"");
}

}  // namespace

namespace {

class IdleActionsTest : public testing_support::DayFilesTest {};

TEST_F(IdleActionsTest, re_arming_sets_every_flag_and_ends_the_level_in_effect) {
  zlv::Intiliazelogs(1);
  zlv::TheDayFileHooks().MonitorIsOn = [] { return true; };
  zlv::PowerControlState& power = zlv::ThePowerControlState();
  power.IdleActionArmed[zlv::kIdleMonitorOff] = 0;
  power.IdleActionArmed[zlv::kIdleDim] = 0;
  power.PowerState = 3;  // monitor off
  zlv::ResetIdleActions();
  for (const auto& armed : power.IdleActionArmed) EXPECT_EQ(armed, 1);
  EXPECT_EQ(power.PowerState, 0);
  EXPECT_NE(EventsFile("03022026").find("Metime # 2026/03/02 08:00:00"), std::string::npos);

  // Without a level in effect nothing is written.
  const std::string before = EventsFile("03022026");
  zlv::ResetIdleActions();
  EXPECT_EQ(EventsFile("03022026"), before);
}

}  // namespace
