/*
 * Checks how settime turns an event kind into lines of the day's events file and into changes of
 * the shared idle, power, freeze and event code state. A typical test opens the logs with
 * Intiliazelogs, sets the state to start from, calls settime and compares the file's text and the
 * state with what is expected. Tables cover the kinds, the minute-back stamp, the ends of power
 * levels and the start tags, while single tests cover midnight, locking and a whole morning. Time
 * comes from the fixture's fake clock, so a level end that waits must run on its own thread while
 * the test advances the clock.
 */
#include "agent/base/day_files.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>

#include <string>
#include <thread>
#include <vector>

#include "agent/base/day_files_env.h"
#include "agent/base/time_checker.h"
#include "platform/journal.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DayFilesTest;
using testing_support::MakeTime;

using zlv::AgentEventCode;
// The slot's code before settime runs; a case without a code of its own expects it unchanged.
constexpr AgentEventCode kSlotBefore = AgentEventCode::kPaused;

// ---------------------------------------------------------------------------
// settime kinds against the idle and power state

struct KindCase {
  // Becomes the suffix of the test's name, so it must be unique in its table and hold nothing but
  // letters, digits and underscores.
  const char* name;
  int kind;
  // 1 is outside an idle phase and 2 is inside one; the kinds that open a phase write Istime only
  // when they start from 1.
  int idleState = 1;
  int powerState = 0;
  int frozen = 0;
  AgentEventCode slotBefore = kSlotBefore;
  // The whole text of the file, not a part to look for. A line begins with its line break instead
  // of ending with one, so even the first one written has "\r\n" in front.
  std::string lines;
  std::optional<AgentEventCode> code;  // none: the slot keeps its code
  // Has no default, so a case that leaves it out would expect 0, a state no case here ends in.
  int idleAfter;
  int powerAfter = 0;
  int frozenAfter = 0;
  // The date's separators depend on the kind: the dim start gives 2026-03-02, while monitor off,
  // idle standby and idle start give 2026/03/02.
  std::u16string idleSince = u"";
  int shutdownState = 0;
};

// GoogleTest builds a new fixture for each case, so the reset in its constructor keeps one case's
// state out of the next.
class SettimeKinds : public DayFilesTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(SettimeKinds, writes_the_lines_and_changes_the_state_of_the_kind) {
  const KindCase& c = GetParam();
  // Supplies the number in the Duratn line of an idle standby, hence "Duratn # 60" in that case.
  zlv::TheDayFileHooks().HibernateMinusStandby = [] { return 60; };
  // Must come before settime, which neither writes nor changes the slot or the freeze while the
  // logs are not open.
  zlv::Intiliazelogs(1);
  auto& power = zlv::ThePowerControlState();
  // The starting state is set after the logs are opened, so settime meets exactly these values
  // whatever the opening did to them.
  power.IdleState = c.idleState;
  power.PowerState = c.powerState;
  zlv::TheCoreState().EventsFrozen = c.frozen;
  zlv::TheEventSlot().SetCode(c.slotBefore);

  zlv::settime(c.kind);

  // The file's date is month, day, year: 03022026 is 2 March 2026.
  EXPECT_EQ(EventsFile("03022026"), c.lines);
  // A case without a code expects the one it put in, which proves that the kind left the slot
  // alone.
  EXPECT_EQ(zlv::TheEventSlot().Get().EventCode, c.code.value_or(c.slotBefore));
  EXPECT_EQ(power.IdleState, c.idleAfter);
  EXPECT_EQ(power.PowerState, c.powerAfter);
  EXPECT_EQ(zlv::TheCoreState().EventsFrozen, c.frozenAfter);
  EXPECT_EQ(zlv::TheCoreState().IdleSince.Get().view(), c.idleSince);
  EXPECT_EQ(power.ShutdownState, c.shutdownState);
}

// Equals the fixture's start time. The clock stands still in the kinds table, so the lines of one
// call share this stamp; only the idle start differs, by its minute back.
const std::string kAt = "2026/03/02 08:00:00";

// Start kinds leave PowerState as it was: after dim it is still 0, and setting the level is left
// to the caller. Kinds 5, 6, 7 and 11 freeze the events after their own line, while the idle
// standby 3 and idle hibernate 8 do not. Ending a level or a phase clears PowerState, but activity
// outside an idle phase leaves even a set level standing.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SettimeKinds,
    ::testing::Values(
        KindCase{.name = "dim_opens_the_idle_phase",
                 .kind = 0,
                 .lines = "\r\nIstime # " + kAt + "\r\nDstime # " + kAt,
                 .idleAfter = 2,
                 .idleSince = u"Idlesince:2026-03-02 08:00:00"},
        KindCase{.name = "dim_inside_an_idle_phase",
                 .kind = 0,
                 .idleState = 2,
                 .lines = "\r\nDstime # " + kAt,
                 .idleAfter = 2},
        KindCase{.name = "dim_while_frozen", .kind = 0, .frozen = 1, .lines = "", .idleAfter = 1, .frozenAfter = 1},
        KindCase{.name = "level_end_of_dim",
                 .kind = 1,
                 .idleState = 2,
                 .powerState = 1,
                 .lines = "\r\nDetime # " + kAt,
                 .idleAfter = 2},
        KindCase{.name = "level_end_without_a_level", .kind = 1, .idleState = 2, .lines = "", .idleAfter = 2},
        KindCase{.name = "monitor_off_opens_the_idle_phase",
                 .kind = 2,
                 .lines = "\r\nIstime # " + kAt + "\r\nMstime # " + kAt,
                 .idleAfter = 2,
                 .idleSince = u"Idlesince:2026/03/02 08:00:00"},
        KindCase{.name = "idle_standby",
                 .kind = 3,
                 .lines = "\r\nIstime # " + kAt + "\r\nSbtime # " + kAt + "\r\nDuratn # 60",
                 .code = AgentEventCode::kStandBy,
                 .idleAfter = 2,
                 .idleSince = u"Idlesince:2026/03/02 08:00:00"},
        KindCase{.name = "hibernate",
                 .kind = 5,
                 .lines = "\r\nQhtime # " + kAt,
                 .code = AgentEventCode::kHibernate,
                 .idleAfter = 1,
                 .frozenAfter = 1},
        KindCase{.name = "hibernate_while_frozen_keeps_the_code",
                 .kind = 5,
                 .frozen = 1,
                 .lines = "",
                 .idleAfter = 1,
                 .frozenAfter = 1},
        KindCase{.name = "idle_shutdown",
                 .kind = 6,
                 .idleState = 2,
                 .lines = "\r\nSdtime # " + kAt,
                 .code = AgentEventCode::kShutdown,
                 .idleAfter = 2,
                 .frozenAfter = 1,
                 .shutdownState = 1},
        KindCase{.name = "standby",
                 .kind = 7,
                 .lines = "\r\nQstime # " + kAt,
                 .code = AgentEventCode::kStandBy,
                 .idleAfter = 1,
                 .frozenAfter = 1},
        KindCase{.name = "idle_hibernate_inside_an_idle_phase",
                 .kind = 8,
                 .idleState = 2,
                 .powerState = 3,
                 .lines = "\r\nHstime # " + kAt,
                 .code = AgentEventCode::kHibernate,
                 .idleAfter = 2,
                 .powerAfter = 3},
        KindCase{.name = "idle_start_is_a_minute_back_and_leaves_idle_state",
                 .kind = 9,
                 .lines = "\r\nIstime # 2026/03/02 07:59:00",
                 .idleAfter = 1,
                 .idleSince = u"Idlesince:2026/03/02 07:59:00"},
        KindCase{.name = "activity_ends_dim_and_the_phase",
                 .kind = 10,
                 .idleState = 2,
                 .powerState = 1,
                 .lines = "\r\nDetime # " + kAt + "\r\nIetime # " + kAt,
                 .idleAfter = 1},
        KindCase{.name = "activity_ends_monitor_off_and_the_phase",
                 .kind = 10,
                 .idleState = 2,
                 .powerState = 3,
                 .lines = "\r\nMetime # " + kAt + "\r\nIetime # " + kAt,
                 .idleAfter = 1},
        KindCase{.name = "activity_without_an_idle_phase", .kind = 10, .powerState = 1, .lines = "", .idleAfter = 1,
                 .powerAfter = 1},
        KindCase{.name = "shutdown",
                 .kind = 11,
                 .lines = "\r\nQptime # " + kAt,
                 .code = AgentEventCode::kShutdown,
                 .idleAfter = 1,
                 .frozenAfter = 1,
                 .shutdownState = 1},
        KindCase{.name = "shutdown_keeps_a_code_of_minus_one",
                 .kind = 11,
                 .slotBefore = AgentEventCode::kRestartMarker,
                 .lines = "\r\nQptime # " + kAt,
                 .idleAfter = 1,
                 .frozenAfter = 1,
                 .shutdownState = 1},
        KindCase{.name = "unknown_kind", .kind = 12, .idleState = 2, .powerState = 1, .lines = "", .idleAfter = 2,
                 .powerAfter = 1},
        KindCase{.name = "negative_kind", .kind = -1, .lines = "", .idleAfter = 1}),
    [](const auto& info) { return std::string(info.param.name); });

using Settime = DayFilesTest;

// The quotient is 89.75 and is cut, not rounded up to 90. The end of the idle standby later writes
// this stored number as its second Duratn line.
TEST_F(Settime, idle_standby_takes_the_minutes_to_midnight) {
  clock_.SetLocalTime(MakeTime(2026, 3, 2, 22, 30, 15));
  zlv::Intiliazelogs(1);
  zlv::settime(zlv::kSettimeIdleStandbyStart);
  // 23:59:59 is 5384 s away; (5384 + 1) / 60 = 89.
  EXPECT_EQ(zlv::ThePowerControlState().MinutesToMidnight, 89);
}

// With open logs a standby would set the code to kStandBy and freeze the events, so the unchanged
// slot and the 0 show that settime stopped before either step.
TEST_F(Settime, writes_nothing_and_opens_nothing_before_the_logs_are_opened) {
  zlv::TheEventSlot().SetCode(kSlotBefore);
  zlv::settime(zlv::kSettimeStandby);
  EXPECT_EQ(zlv::TheEventSlot().Get().EventCode, kSlotBefore);
  EXPECT_EQ(zlv::TheCoreState().EventsFrozen, 0);
  EXPECT_FALSE(machine_.InstallFileExists("dat/ZLVEvents03022026.txt"));
}

// The end of an idle phase: its lines while the phase runs; the phase ends
// even when the events are frozen and no line can be written.
TEST_F(Settime, ending_an_idle_phase_writes_its_lines_only_inside_one_and_always_ends_it) {
  zlv::Intiliazelogs(1);
  auto& power = zlv::ThePowerControlState();
  // A dim level without an idle phase: EndIdlePhase must leave the level alone and not just skip
  // the lines.
  power.IdleState = 1;
  power.PowerState = 1;
  zlv::EndIdlePhase();
  EXPECT_EQ(EventsFile("03022026"), "");
  EXPECT_EQ(power.PowerState, 1);

  power.IdleState = 2;
  zlv::EndIdlePhase();
  // The level is closed before the phase, so Detime stands ahead of Ietime.
  EXPECT_EQ(EventsFile("03022026"), "\r\nDetime # " + kAt + "\r\nIetime # " + kAt);
  EXPECT_EQ(power.IdleState, 1);
  EXPECT_EQ(power.PowerState, 0);

  power.IdleState = 2;
  // From here the file must keep its earlier text, while IdleState still has to go back to 1;
  // otherwise the phase would outlive the freeze.
  zlv::TheCoreState().EventsFrozen = 1;
  zlv::EndIdlePhase();
  EXPECT_EQ(EventsFile("03022026"), "\r\nDetime # " + kAt + "\r\nIetime # " + kAt);
  EXPECT_EQ(power.IdleState, 1);
}

struct MinuteBackCase {
  const char* name;
  platform::LocalTime now;
  // Serves for both the Istime line and the IdleSince text, which must carry the same moment.
  std::string stamp;
};

class IdleStartMinuteBack : public DayFilesTest, public ::testing::WithParamInterface<MinuteBackCase> {};

// The file is chosen by the present date and not by the stamp: at 2024/03/01 00:00:30 the line
// says 2024/02/29 23:59:30 but goes into the file of 1 March.
TEST_P(IdleStartMinuteBack, crosses_midnight_through_the_calendar) {
  clock_.SetLocalTime(GetParam().now);
  zlv::Intiliazelogs(1);
  zlv::settime(zlv::kSettimeIdleStart);
  EXPECT_EQ(EventsFile(zlv::DayFileDate(GetParam().now)), "\r\nIstime # " + GetParam().stamp);
  EXPECT_EQ(platform::Utf16ToUtf8(zlv::TheCoreState().IdleSince.Get().view()), "Idlesince:" + GetParam().stamp);
}

// 2024 has a 29 February. 2100 has none, as it divides by 100 but not by 400, so a rule that looks
// only at division by four would fail there.
INSTANTIATE_TEST_SUITE_P(
    Dates, IdleStartMinuteBack,
    ::testing::Values(
        MinuteBackCase{.name = "first_of_march_in_a_leap_year",
                       .now = MakeTime(2024, 3, 1, 0, 0, 30),
                       .stamp = "2024/02/29 23:59:30"},
        MinuteBackCase{.name = "first_of_march_in_a_common_year",
                       .now = MakeTime(2026, 3, 1, 0, 0, 30),
                       .stamp = "2026/02/28 23:59:30"},
        MinuteBackCase{.name = "first_of_march_in_a_century_common_year",
                       .now = MakeTime(2100, 3, 1, 0, 0, 5),
                       .stamp = "2100/02/28 23:59:05"},
        MinuteBackCase{.name = "new_year", .now = MakeTime(2026, 1, 1, 0, 0, 59), .stamp = "2025/12/31 23:59:59"},
        MinuteBackCase{.name = "within_the_hour", .now = MakeTime(2026, 3, 2, 10, 0, 0),
                       .stamp = "2026/03/02 09:59:00"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Ending a power level

struct LevelEndCase {
  const char* name;
  // The PowerState in force when the end arrives; it selects the tag that is written.
  int level;
  std::string lines;
  int idleAfter;
  bool resumed;
};

// Covers the levels whose end waits on the clock; the monitor level, which returns without a wait,
// has its own tests below.
class LevelEnd : public DayFilesTest, public ::testing::WithParamInterface<LevelEndCase> {};

TEST_P(LevelEnd, suspend_levels_mark_the_resume_and_hold_the_lock_ten_seconds) {
  const LevelEndCase& c = GetParam();
  int tasksLogged = 0;
  zlv::TheDayFileHooks().HibernateMinusStandby = [] { return 45; };
  zlv::TheDayFileHooks().LogRunningSchedulerTasks = [&] { ++tasksLogged; };
  zlv::Intiliazelogs(1);
  auto& power = zlv::ThePowerControlState();
  power.IdleState = 2;
  power.PowerState = c.level;
  // Given by hand because no standby start runs here; it shows up as "Duratn # 480" when level 2
  // ends.
  power.MinutesToMidnight = 480;

  // settime blocks until the fake clock moves, and this thread is the one that moves it, so the
  // call needs a thread of its own.
  std::thread ender([] { zlv::settime(zlv::kSettimePowerLevelEnd); });
  // Holds the test until the other thread is waiting, so the lock is not tried too early. LogLock
  // can be taken again by its owner, so the try below means something only because this thread is
  // not the owner.
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  // The wait holds LogLock: no other thread can write meanwhile.
  if (zlv::LogLock().try_lock()) {
    zlv::LogLock().unlock();
    ADD_FAILURE() << "LogLock is free during the wait";
  }
  // One millisecond short of the ten seconds: the thread must still be waiting and the level still
  // set. The next millisecond releases it.
  clock_.Advance(9'999ms);
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  EXPECT_NE(power.PowerState, 0);
  clock_.Advance(1ms);
  // Join before reading the results, since the level is cleared only after the wait.
  ender.join();

  // The lines say 08:00:00 although the clock now shows 08:00:10, so the stamp belongs to the
  // start of the wait. LastTransition keeps the same moment.
  EXPECT_EQ(EventsFile("03022026"), c.lines);
  EXPECT_EQ(power.PowerState, 0);
  EXPECT_EQ(power.IdleState, c.idleAfter);
  EXPECT_EQ(power.JustResumed, 1);
  EXPECT_EQ(power.LastTransition.Get(), MakeTime(2026, 3, 2, 8, 0, 0));
  // The time checker measures from the same moment: 10 s of waiting since
  // (in 100 ns units).
  std::int64_t sinceTransition = 0;
  EXPECT_EQ(zlv::ZLVTimeCheckerFunction(4, sinceTransition), 100'000'000);
  EXPECT_EQ(tasksLogged, 1);
}

// All cases start inside an idle phase. The idle levels 2 and 4 leave it open, so IdleState stays
// 2; levels 5 and 6 set it to 1 without writing an Ietime line. For level 2 the first Duratn comes
// from the hook and the second from MinutesToMidnight.
INSTANTIATE_TEST_SUITE_P(
    Levels, LevelEnd,
    ::testing::Values(
        LevelEndCase{.name = "idle_standby",
                     .level = 2,
                     .lines = "\r\nSetime # 2026/03/02 08:00:00\r\nDuratn # 45\r\nDuratn # 480",
                     .idleAfter = 2},
        LevelEndCase{.name = "idle_hibernate", .level = 4, .lines = "\r\nHetime # 2026/03/02 08:00:00", .idleAfter = 2},
        LevelEndCase{.name = "standby", .level = 5, .lines = "\r\nQetime # 2026/03/02 08:00:00", .idleAfter = 1},
        LevelEndCase{.name = "hibernate", .level = 6, .lines = "\r\nQHetme # 2026/03/02 08:00:00", .idleAfter = 1}),
    [](const auto& info) { return std::string(info.param.name); });

using LevelEndMonitor = DayFilesTest;

TEST_F(LevelEndMonitor, turns_the_monitor_on_when_no_monitor_is_on) {
  // Display state is shared between the objects CreateDisplay returns: the one made here turns the
  // monitor off, and the one made after settime reads the result.
  platform::CreateDisplay()->SetMonitorPowerState(platform::DevicePowerState::kD3);
  zlv::Intiliazelogs(1);
  zlv::ThePowerControlState().PowerState = 3;

  zlv::settime(zlv::kSettimePowerLevelEnd);

  EXPECT_EQ(EventsFile("03022026"), "\r\nMetime # 2026/03/02 08:00:00");
  // Compares the whole journal, so a second broadcast or any other recorded action would fail too.
  EXPECT_EQ(platform::ReadJournal(), std::vector<std::string>{"display: broadcast monitor on (timeout 1000 ms)"});
  std::vector<platform::DevicePowerState> states;
  ASSERT_TRUE(platform::CreateDisplay()->MonitorPowerStates(states));
  EXPECT_EQ(states, std::vector<platform::DevicePowerState>{platform::DevicePowerState::kD0});
  EXPECT_EQ(zlv::ThePowerControlState().PowerState, 0);
}

// The monitor starts out on, so the level ends with no broadcast at all.
TEST_F(LevelEndMonitor, leaves_a_monitor_that_is_on) {
  zlv::Intiliazelogs(1);
  zlv::ThePowerControlState().PowerState = 3;
  zlv::settime(zlv::kSettimePowerLevelEnd);
  EXPECT_TRUE(platform::ReadJournal().empty());
}

// A failed listing counts as no monitor being on: a needless broadcast is preferred to leaving the
// screen dark.
TEST_F(LevelEndMonitor, broadcasts_when_the_monitors_cannot_be_listed) {
  platform::DisplayFaultSwitches().failEnumeration = true;
  zlv::Intiliazelogs(1);
  zlv::ThePowerControlState().PowerState = 3;
  zlv::settime(zlv::kSettimePowerLevelEnd);
  EXPECT_EQ(platform::ReadJournal().size(), 1u);
}

// ---------------------------------------------------------------------------
// Start tags

struct StartCase {
  const char* name;
  // ShutdownEventFlag before the start, which picks the branch: 0 another shutdown, 1 an idle
  // shutdown, 2 a start already marked.
  int flag;
  platform::LocalTime boot;
  // Kept apart from boot because settime gets both from the hook, and one case lets them disagree.
  int bootedToday = 1;
  // Matters with flag 2, where a file that already has lines gets no further start tag.
  bool fileHoldsLine = false;
  int idleState = 1;
  std::string lines;
  std::optional<AgentEventCode> code;  // none: the slot keeps its code
  // Whether the start is to be marked in the scheme; false for the cases that begin with flag 2,
  // which are marked already.
  bool stored = true;
  int idleAfter = 1;
};

// Differs from the clock's 08:00:00, so a line shows whether it was stamped with the boot or with
// the present.
const platform::LocalTime kBootToday = MakeTime(2026, 3, 2, 7, 30, 5);
const platform::LocalTime kBootYesterday = MakeTime(2026, 3, 1, 7, 30, 5);
const platform::LocalTime kBootLastMonth = MakeTime(2026, 2, 2, 7, 30, 5);  // same day of the month
const std::string kEarlierLine = "\r\nQUptme # 2026/03/02 07:30:05";

class StartTags : public DayFilesTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTags, follow_how_the_previous_run_ended) {
  const StartCase& c = GetParam();
  std::vector<std::pair<int, int>> stores;
  std::uint64_t uptimeSeen = 0;
  // Stands in for the uptime lookup and answers through its two reference parameters. The today
  // value is only ever raised to 1, so for an earlier boot it stays as settime passed it.
  zlv::TheDayFileHooks().FindingUptime = [&](zlv::BootTimeRecord& boot, std::uint64_t uptimeMs, std::int32_t& today) {
    EXPECT_EQ(boot, zlv::BootTimeRecord{});  // cleared before the call
    uptimeSeen = uptimeMs;
    boot = {c.boot.year, c.boot.month, c.boot.day, c.boot.hour, c.boot.minute, c.boot.second};
    if (c.bootedToday) today = 1;
  };
  zlv::TheDayFileHooks().StoreActscheme = [&](int shutdownFlag, int powerCalc) {
    stores.emplace_back(shutdownFlag, powerCalc);
  };
  auto& core = zlv::TheCoreState();
  core.ShutdownEventFlag = c.flag;
  core.PowerCalcFlag = 1;
  core.UptimeMs = 1'800'000;
  // Written before the logs are opened, so the day's file already has text when the start looks at
  // it.
  if (c.fileHoldsLine) machine_.WriteInstallFile("dat/ZLVEvents03022026.txt", kEarlierLine);
  zlv::Intiliazelogs(1);
  zlv::ThePowerControlState().IdleState = c.idleState;
  zlv::TheEventSlot().SetCode(kSlotBefore);

  zlv::settime(zlv::kSettimeAgentStart);
  // settime only leaves the mark pending; without this call the StoreActscheme hook would not run
  // and stores would stay empty.
  zlv::StorePendingStartFlags();

  EXPECT_EQ(EventsFile("03022026"), (c.fileHoldsLine ? kEarlierLine : "") + c.lines);
  EXPECT_EQ(zlv::TheEventSlot().Get().EventCode, c.code.value_or(kSlotBefore));
  EXPECT_EQ(uptimeSeen, 1'800'000u);
  EXPECT_EQ(core.BootTime.Get().day, c.boot.day);
  // Any start ends with 2, even from the unknown flag 3, so a later start counts as a repeat.
  EXPECT_EQ(core.ShutdownEventFlag, 2);
  using Stores = std::vector<std::pair<int, int>>;
  // The pair is the flag after the start, 2, and the PowerCalcFlag of 1 set above.
  const Stores expectedStores = c.stored ? Stores{{2, 1}} : Stores{};
  EXPECT_EQ(stores, expectedStores);
  EXPECT_EQ(zlv::ThePowerControlState().IdleState, c.idleAfter);
  // Later lines still reach the reopened file.
  zlv::settime(zlv::kSettimeIdleStart);
  EXPECT_NE(EventsFile("03022026").find("\r\nIstime # 2026/03/02 07:59:00"), std::string::npos);
}

// A boot today gives an up line with the boot's stamp; otherwise the line has the present time,
// after an Ietime if a phase was open. With flag 2 the today value alone is not enough: a boot on
// 2026/02/02 with today at 1 gives QAgtme, not QUptme, so the full date is compared as well.
INSTANTIATE_TEST_SUITE_P(
    Matrix, StartTags,
    ::testing::Values(
        StartCase{.name = "other_shutdown_booted_today",
                  .flag = 0,
                  .boot = kBootToday,
                  .lines = "\r\nQUptme # 2026/03/02 07:30:05",
                  .code = AgentEventCode::kSystemUp},
        StartCase{.name = "other_shutdown_booted_earlier_ends_the_idle_phase",
                  .flag = 0,
                  .boot = kBootYesterday,
                  .bootedToday = 0,
                  .idleState = 2,
                  .lines = "\r\nIetime # " + kAt + "\r\nQAgtme # " + kAt},
        StartCase{.name = "other_shutdown_same_day_of_another_month",
                  .flag = 0,
                  .boot = kBootLastMonth,
                  .bootedToday = 0,
                  .lines = "\r\nQAgtme # " + kAt},
        StartCase{.name = "idle_shutdown_closes_the_phase_at_the_boot",
                  .flag = 1,
                  .boot = kBootToday,
                  .lines = "\r\nSUptme # 2026/03/02 07:30:05\r\nIetime # 2026/03/02 07:30:05",
                  .code = AgentEventCode::kSystemUp},
        StartCase{.name = "again_into_a_file_with_lines_writes_nothing",
                  .flag = 2,
                  .boot = kBootToday,
                  .fileHoldsLine = true,
                  .idleState = 2,
                  .lines = "",
                  .stored = false,
                  .idleAfter = 2},
        StartCase{.name = "again_into_an_empty_file_not_booted_today",
                  .flag = 2,
                  .boot = kBootYesterday,
                  .bootedToday = 0,
                  .idleState = 2,
                  .lines = "\r\nIetime # " + kAt + "\r\nQetime # " + kAt,
                  .stored = false},
        StartCase{.name = "again_into_an_empty_file_booted_today",
                  .flag = 2,
                  .boot = kBootToday,
                  .lines = "\r\nQUptme # 2026/03/02 07:30:05",
                  .code = AgentEventCode::kSystemUp,
                  .stored = false},
        StartCase{.name = "again_booted_today_flag_but_boot_on_another_date",
                  .flag = 2,
                  .boot = kBootLastMonth,
                  .idleState = 2,
                  .lines = "\r\nIetime # " + kAt + "\r\nQAgtme # " + kAt,
                  .stored = false},
        StartCase{.name = "unknown_flag_writes_no_line", .flag = 3, .boot = kBootToday, .lines = ""}),
    [](const auto& info) { return std::string(info.param.name); });

using StartTagsRun = DayFilesTest;

// The first start writes QUptme, stores once and leaves the flag at 2. The second finds that flag
// and a file with a line in it, so it adds neither a line nor a store.
TEST_F(StartTagsRun, the_second_start_of_a_run_takes_the_written_path) {
  int stores = 0;
  zlv::TheDayFileHooks().FindingUptime = [](zlv::BootTimeRecord& boot, std::uint64_t, std::int32_t& today) {
    boot = {2026, 3, 2, 7, 30, 5};
    today = 1;
  };
  zlv::TheDayFileHooks().StoreActscheme = [&](int, int) { ++stores; };
  zlv::Intiliazelogs(1);
  zlv::settime(zlv::kSettimeAgentStart);
  zlv::StorePendingStartFlags();
  clock_.Advance(5min);
  zlv::settime(zlv::kSettimeAgentStart);
  zlv::StorePendingStartFlags();
  EXPECT_EQ(EventsFile("03022026"), "\r\nQUptme # 2026/03/02 07:30:05");
  EXPECT_EQ(stores, 1);
}

// The start tags are written under LogLock; the scheme's writers log while
// they hold their own lock. The mark of the start tags goes into the scheme
// only once LogLock is let go, so the two locks are never taken the other way.
TEST_F(StartTagsRun, the_scheme_is_marked_after_the_log_lock_is_let_go) {
  int stores = 0;
  bool logLockFree = false;
  zlv::TheDayFileHooks().StoreActscheme = [&](int, int) {
    ++stores;
    // The lock is tried from another thread because its owner could take it again, which would
    // make a held lock look free. Waiting on get() keeps the hook from returning before the answer
    // is in.
    logLockFree = std::async(std::launch::async, [] {
                    if (!zlv::LogLock().try_lock()) return false;
                    zlv::LogLock().unlock();
                    return true;
                  }).get();
  };
  zlv::Intiliazelogs(1);
  {
    // A day switch writes the start tags inside the lock its caller holds.
    std::lock_guard lock(zlv::LogLock());
    zlv::settime(zlv::kSettimeAgentStart);
  }
  // The start tags are written by now, but the hook must not have run while the caller held the
  // lock.
  EXPECT_EQ(stores, 0);
  zlv::StorePendingStartFlags();
  EXPECT_EQ(stores, 1);
  EXPECT_TRUE(logLockFree);
}

// With no hook to fill them in, the boot record stays empty and today is not set, so the start
// counts as one without a boot today.
TEST_F(StartTagsRun, default_hooks_leave_the_boot_time_cleared) {
  zlv::Intiliazelogs(1);
  zlv::settime(zlv::kSettimeAgentStart);
  EXPECT_EQ(EventsFile("03022026"), "\r\nQAgtme # " + kAt);
  EXPECT_EQ(zlv::TheCoreState().BootTime.Get(), zlv::BootTimeRecord{});
}

// ---------------------------------------------------------------------------
// The day switch inside settime

using DaySwitch = DayFilesTest;

TEST_F(DaySwitch, a_new_date_writes_the_start_tags_into_the_new_file_before_the_line) {
  clock_.SetLocalTime(MakeTime(2026, 3, 2, 23, 59, 30));
  // As in an agent that has already marked its start, so the new day's empty file gets the tags of
  // a repeated start.
  zlv::TheCoreState().ShutdownEventFlag = 2;
  zlv::Intiliazelogs(1);
  zlv::settime(zlv::kSettimeIdleStart);
  // settime's idle start leaves IdleState alone, so the test opens the phase itself.
  zlv::ThePowerControlState().IdleState = 2;
  clock_.Advance(1min);

  // settime -> Intiliazelogs -> settime, all on one thread under LogLock.
  zlv::settime(zlv::kSettimeDimStart);

  EXPECT_EQ(EventsFile("03022026"), "\r\nIstime # 2026/03/02 23:58:30");
  // The switch runs the start tags first: they close the old phase with Ietime and add Qetime for
  // an empty file. IdleState is then 1, so the dim start opens a new phase and writes Istime ahead
  // of Dstime.
  EXPECT_EQ(EventsFile("03032026"),
            "\r\nIetime # 2026/03/03 00:00:30"
            "\r\nQetime # 2026/03/03 00:00:30"
            "\r\nIstime # 2026/03/03 00:00:30"
            "\r\nDstime # 2026/03/03 00:00:30");
  EXPECT_EQ(Tracker(), "03032026");
  // DayStamp belongs to the log files that LogLock guards, so it is read under the lock.
  std::lock_guard lock(zlv::LogLock());
  EXPECT_EQ(zlv::TheLogFiles().DayStamp, std::u16string_view(u"03032026"));
}

TEST_F(DaySwitch, happens_while_events_are_frozen_but_writes_no_line) {
  clock_.SetLocalTime(MakeTime(2026, 3, 2, 23, 59, 30));
  zlv::Intiliazelogs(1);
  // Freezes the events after its own line, so the switch a minute later meets a frozen state.
  zlv::settime(zlv::kSettimeStandby);
  clock_.Advance(1min);
  zlv::settime(zlv::kSettimeActivity);
  EXPECT_EQ(EventsFile("03022026"), "\r\nQstime # 2026/03/02 23:59:30");
  // The file's existence proves the switch took place; its empty text proves that the freeze holds
  // back the start tags as well as the activity lines.
  EXPECT_TRUE(machine_.InstallFileExists("dat/ZLVEvents03032026.txt"));
  EXPECT_EQ(EventsFile("03032026"), "");
  EXPECT_EQ(Tracker(), "03032026");
}

// ---------------------------------------------------------------------------
// A whole morning, byte for byte

TEST_F(DayFilesTest, an_idle_morning_matches_the_golden_events_file) {
  zlv::TheDayFileHooks().FindingUptime = [](zlv::BootTimeRecord& boot, std::uint64_t, std::int32_t& today) {
    boot = {2026, 3, 2, 7, 58, 12};
    today = 1;
  };
  auto& power = zlv::ThePowerControlState();
  zlv::Intiliazelogs(1);
  zlv::settime(zlv::kSettimeAgentStart);
  clock_.Advance(5min);
  // The clock is at 08:05:00, so the phase is stamped 08:04:00.
  zlv::settime(zlv::kSettimeIdleStart);  // the session reports a minute idle
  power.IdleState = 2;
  clock_.Advance(5min);
  // No level is set yet, so this call writes nothing; it mirrors a caller that ends the old level
  // before starting the next.
  zlv::settime(zlv::kSettimePowerLevelEnd);
  zlv::settime(zlv::kSettimeDimStart);
  // The level is recorded by hand after its start, as settime does not do it; without it the next
  // level end would write no Detime.
  power.PowerState = 1;
  clock_.Advance(5min);
  zlv::settime(zlv::kSettimePowerLevelEnd);
  zlv::settime(zlv::kSettimeMonitorOffStart);
  power.PowerState = 3;
  // Brings the clock to 08:20:17. Activity then writes Metime and Ietime with that stamp, as level
  // 3 and the phase are both open.
  clock_.Advance(5min + 17s);
  zlv::settime(zlv::kSettimeActivity);

  EXPECT_EQ(EventsFile("03022026"),
            testing_support::ReadFileBytes(testing_support::FixturePath("day_files/idle_morning_events.txt")));
}

}  // namespace
