/*
 * Tests three pieces of session and power state: the minutes left until midnight, the table of
 * session users with the program each entry addresses, and the re-arming of idle actions. The
 * first is worked out from a given time alone. The table is driven through registrations and ends
 * whose order numbers decide which event wins. The last works on the shared ThePowerControlState()
 * and needs the day-file fixture, because ending a level in effect writes to the events file.
 */
#include "agent/base/power_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "agent/base/day_files.h"
#include "agent/base/day_files_env.h"
#include "support/fake_clock.h"

namespace {

using testing_support::MakeTime;

// The date is fixed, since only the time of day matters to the count.
platform::LocalTime At(int hour, int minute, int second, int ms = 0) {
  platform::LocalTime t = MakeTime(2026, 3, 2, hour, minute, second);
  t.milliseconds = static_cast<std::uint16_t>(ms);
  return t;
}

struct MidnightCase {
  platform::LocalTime now;
  std::int64_t minutes;
};

// The count is the whole seconds to 23:59:59, plus 1, divided by 60 and cut. At 08:00:00 that is
// (57599 + 1) / 60 = 960; at 23:59:01 it is (58 + 1) / 60 = 0.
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
  // The limit itself is already outside; index 99 below is the last one that holds a name.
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
  // Taking the name also empties it, so a second reader finds nothing.
  EXPECT_EQ(users.CurrentUser(), u"");
}

// The users table keeps, with each entry's program, the order of the
// datagram that registered it: an older event moves nothing, another user's
// program at an entry's address and port ends that entry, and an entry whose
// program ended addresses nobody until a newer datagram registers a program.
TEST(SessionUsers, programs_end_and_older_events_move_nothing) {
  constexpr std::uint16_t kFirst = 50001;
  constexpr std::uint16_t kSecond = 50002;
  enum Op { kRegister, kRegisterIfNone, kEnd };
  struct Step {
    Op op;
    const char16_t* name;
    std::uint16_t port;
    std::uint32_t owner;
    std::uint64_t order;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::uint16_t alice;  // the port alice's entry addresses; 0: none
    std::uint16_t bob;
    bool lastStale;
    bool lastAdded;
  };
  const std::vector<Case> cases = {
      {"a newer registration moves the entry",
       {{kRegister, u"alice", kFirst, 1000, 1}, {kRegister, u"alice", kSecond, 1000, 2}}, kSecond, 0, false, false},
      {"an older one moves nothing",
       {{kRegister, u"alice", kSecond, 1000, 5}, {kRegister, u"alice", kFirst, 1000, 3}}, kSecond, 0, true, false},
      {"another user's program at the address ends the entry there",
       {{kRegister, u"alice", kFirst, 1000, 1}, {kRegister, u"bob", kFirst, 1001, 2}}, 0, kFirst, false, true},
      {"another user's older registration at the address moves nothing",
       {{kRegister, u"alice", kFirst, 1000, 5}, {kRegister, u"bob", kFirst, 1001, 3}}, kFirst, 0, true, false},
      {"root's program at the address is another owner's too",
       {{kRegister, u"alice", kFirst, 1000, 1}, {kRegister, u"root", kFirst, 0, 2}}, 0, 0, false, true},
      {"an ended program's entry takes no event from before the end",
       {{kRegister, u"alice", kFirst, 1000, 1}, {kEnd, u"", kFirst, 1000, 4}, {kRegister, u"alice", kFirst, 1000, 3}},
       0, 0, true, false},
      {"a newer event after the end registers a new program, with its login line",
       {{kRegister, u"alice", kFirst, 1000, 1}, {kEnd, u"", kFirst, 1000, 4}, {kRegister, u"alice", kSecond, 1000, 5}},
       kSecond, 0, false, true},
      {"a registration by owner leaves a living program as it is",
       {{kRegister, u"alice", kFirst, 1000, 1}, {kRegisterIfNone, u"alice", kSecond, 1000, 2}}, kFirst, 0, false,
       false},
      {"a registration by owner takes the place of an ended one",
       {{kRegister, u"alice", kFirst, 1000, 1}, {kEnd, u"", kFirst, 1000, 2}, {kRegisterIfNone, u"alice", kSecond, 1000, 3}},
       kSecond, 0, false, true},
      {"the end of another owner's program at the address ends nothing",
       {{kRegister, u"alice", kFirst, 1000, 1}, {kEnd, u"", kFirst, 1001, 2}}, kFirst, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zlv::SessionUsers users;
    // Holds the result of the latest registration. A kEnd step leaves it alone, so in the last row
    // lastAdded is true from alice's registration at order 1, not from the end.
    zlv::LinkRegistration last;
    // In the row with orders 1, 4, 3 the end at 4 outranks the registration at 3, which comes back
    // stale and leaves alice without a port. With 5 in place of 3 she gets kSecond and counts as
    // added.
    for (const Step& step : c.steps) {
      const platform::Endpoint peer{platform::kLoopbackAddress, step.port};
      if (step.op == kEnd) {
        users.EndProgram(peer, step.owner, step.order);
        continue;
      }
      last = users.Register(step.name, zlv::LinkProgram{peer, step.owner, step.order}, step.order,
                            step.op == kRegister ? zlv::LinkRegister::kMove : zlv::LinkRegister::kOnlyWithout);
    }
    // Gives 0 when the lookup finds nobody to address, be it a name never registered or one whose
    // program ended, to match the 0 in the table.
    const auto portOf = [&](const char16_t* name) -> std::uint16_t {
      const auto entry = users.FindForConsole(name);
      return entry ? entry->peer.port : 0;
    };
    EXPECT_EQ(portOf(u"alice"), c.alice);
    EXPECT_EQ(portOf(u"bob"), c.bob);
    EXPECT_EQ(last.stale, c.lastStale);
    EXPECT_EQ(last.added, c.lastAdded);
    // An entry must be found at kFirst exactly when one of the three names addresses it. Root has
    // no column, so it is looked up: in its row alice and bob are both 0 and only root can account
    // for the address.
    EXPECT_EQ(users.AtPeer({platform::kLoopbackAddress, kFirst}).has_value(), c.alice == kFirst || c.bob == kFirst ||
                                                                                   portOf(u"root") == kFirst);
  }
}

}  // namespace

namespace {

class IdleActionsTest : public testing_support::DayFilesTest {};

TEST_F(IdleActionsTest, re_arming_sets_every_flag_and_ends_the_level_in_effect) {
  zlv::Intiliazelogs(1);
  zlv::TheDayFileHooks().MonitorIsOn = [] { return true; };
  zlv::PowerControlState& power = zlv::ThePowerControlState();
  // Two flags start at 0, so the loop over the whole array shows that the call set them.
  power.IdleActionArmed[zlv::kIdleMonitorOff] = 0;
  power.IdleActionArmed[zlv::kIdleDim] = 0;
  power.PowerState = 3;  // monitor off
  zlv::ResetIdleActions();
  for (const auto& armed : power.IdleActionArmed) EXPECT_EQ(armed, 1);
  EXPECT_EQ(power.PowerState, 0);
  // The file name puts month and day before the year, while the line inside has the year first.
  EXPECT_NE(EventsFile("03022026").find("Metime # 2026/03/02 08:00:00"), std::string::npos);

  // Without a level in effect nothing is written.
  const std::string before = EventsFile("03022026");
  // The first call left PowerState at 0, so this one has no level to end.
  zlv::ResetIdleActions();
  EXPECT_EQ(EventsFile("03022026"), before);
}

}  // namespace
