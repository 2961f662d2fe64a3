#include "agent/power/idle_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/agent_identity.h"
#include "agent/power/link_env.h"
#include "agent/power/power_actions.h"
#include "agent/power/power_env.h"
#include "agent/settings/snooze_settings.h"
#include "platform/journal.h"
#include "support/hibernation_questions.h"

namespace {

using namespace zlv;
using namespace std::chrono_literals;

struct Sent {
  int command;
  int mode;
  std::uint32_t minute;
  friend bool operator==(const Sent&, const Sent&) = default;
};

std::ostream& operator<<(std::ostream& out, const Sent& s) {
  return out << "{" << s.command << "," << s.mode << " at " << s.minute << "}";
}

// The idle policy with its sensors and the session link replaced by
// recorders; the power actions it calls run on a recording power manager.
class IdlePolicy : public testing_support::LinkTest {
 protected:
  IdlePolicy() : power(clock) {
    ResetIdleSensors();
    testing_support::InstallFakeSessionSender().send = [this](int command, int mode, const SendExtras& extras) {
      sent.push_back({command, mode, minute});
      flagsOf[command] = {extras.checkActivities, extras.adminNotice};
      if (onSend) onSend(command, extras);
      if (command == refusedCommand) return testing_support::RefusedFor("Coping/Moving/Deleting/Download");
      return testing_support::Answered(1);
    };
    power.fillCapabilities = [this](platform::SystemPowerCapabilities& c) { c = capabilities; };
    SetAgentPowerManager(&power);
    ThePowerHooks().GettingMonitorPowerState = [this] { return monitorOn; };
    IdleSensors& sensors = TheIdleSensors();
    sensors.ProcessorLoad = [this] { return load; };
    sensors.NoTransfer = [this](platform::WideField<255>& reason) {
      if (transfer) reason = u"Coping / Moving / Deleting / Download operation";
      return !transfer;
    };
    sensors.Printers = [this](LocalPrinterTable& table) { table = printers; };
    sensors.HibernationRoom = [this] { return room; };
    sensors.RunningApplications = [this](Appctrlsettings& policy) {
      policy.AppRunning.fill(0);
      for (std::int32_t i = 0; i < policy.AppCount; ++i)
        if (running.count(platform::Utf16ToUtf8(policy.Apps[i].Application_Name.view())) != 0) policy.AppRunning[i] = 1;
    };
    Logout().UserActive = 1;
    SetPause(PauseState{});
  }
  ~IdlePolicy() override {
    ResetIdleSensors();
    SetPause(PauseState{});
  }

  void Scheme(const std::function<void(Powersettings&)>& change) {
    Settings().ActiveScheme.Update(change);
  }
  // One application in the active policy whose rule says "NO" for `word`.
  void Blocker(const std::string& name, platform::WideField<256> AppRule::*word) {
    Appctrlsettings policy;
    policy.AppCount = 1;
    policy.Apps[0].Application_Name = platform::Utf8ToUtf16(name);
    policy.Apps[0].Rule_Status = u"Enabled";
    policy.Apps[0].*word = u"NO";
    Settings().ActivePolicy.Replace(policy);
  }
  // Idle reports of the given minutes, one a minute.
  void Reports(std::uint32_t from, std::uint32_t to) {
    for (minute = from; minute <= to; ++minute) {
      processmain(minute);
      clock.fake.Advance(60s);
    }
  }
  std::vector<Sent> CommandsOf(int command) const {
    std::vector<Sent> out;
    for (const Sent& s : sent)
      if (s.command == command) out.push_back(s);
    return out;
  }
  // The suspends and shutdowns the machine was asked for, from its call `from` on.
  std::vector<std::string> MachineCalls(std::size_t from = 0) const {
    const std::vector<std::string> calls = power.Calls();
    std::vector<std::string> out;
    for (std::size_t i = from; i < calls.size(); ++i)
      if (calls[i].starts_with("suspend") || calls[i].starts_with("shutdown")) out.push_back(calls[i]);
    return out;
  }
  bool LogHas(const std::string& line) const { return AgentLogText().find(line) != std::string::npos; }
  std::size_t LogCount(const std::string& line) const {
    const std::string text = AgentLogText();
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  std::uint32_t minute = 0;
  std::vector<Sent> sent;
  // The flags (CheckActivitiesFlag, AdminNoticeFlag) each command last went with.
  std::map<int, std::pair<int, int>> flagsOf;
  std::function<void(int command, const SendExtras& extras)> onSend;
  int refusedCommand = 0;  // the power command the program refuses for a transfer; 0: none
  testing_support::RecordingPowerManager power;
  platform::SystemPowerCapabilities capabilities;
  bool monitorOn = false;
  std::int32_t load = 0;
  bool transfer = false;
  bool room = true;
  LocalPrinterTable printers;
  std::set<std::string> running;
};

TEST_F(IdlePolicy, dim_monitor_off_and_lock_fire_once_each_at_their_minutes) {
  Scheme([](Powersettings& s) {
    s.Dimtime = 5;
    s.Monitortime = 10;
    s.LockScreentime = 5;
  });
  Reports(1, 20);
  EXPECT_EQ(CommandsOf(DimCommand), (std::vector<Sent>{{DimCommand, kSendAsReply, 5}}));
  EXPECT_EQ(CommandsOf(MonitorOffCommand), (std::vector<Sent>{{MonitorOffCommand, kSendAsReply, 10}}));
  // The lock goes to the console user's program, with the monitor off.
  EXPECT_EQ(CommandsOf(LockAndMonitorOffCommand), (std::vector<Sent>{{LockAndMonitorOffCommand, kSendToConsoleUser, 15}}));
  EXPECT_TRUE(CommandsOf(LockCommand).empty());
  EXPECT_EQ(ThePowerControlState().PowerState.load(), 3);
  EXPECT_EQ(ThePowerControlState().IdleState.load(), 2);
  const std::vector<std::string> journal = platform::ReadJournal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "display: broadcast monitor off (timeout 2000 ms)"), 1);
  const std::string events = EventsFile("03022026");
  // Dim starts at minute 5, then the monitor-off phase ends it at minute 10.
  EXPECT_NE(events.find("Dstime # 2026/03/02 08:04:00"), std::string::npos) << events;
  EXPECT_NE(events.find("Mstime # 2026/03/02 08:09:00"), std::string::npos) << events;
}

TEST_F(IdlePolicy, the_monitor_is_kept_off_in_its_idle_period) {
  Scheme([](Powersettings& s) { s.Monitortime = 2; });
  Reports(1, 2);
  sent.clear();
  monitorOn = true;  // someone switched it on again
  Reports(3, 3);
  EXPECT_EQ(CommandsOf(MonitorOffCommand), (std::vector<Sent>{{MonitorOffCommand, kSendToConsoleUser, 3}}));
}

TEST_F(IdlePolicy, application_rules_hold_actions_back_with_their_sensor_lines) {
  struct Case {
    const char* name;
    platform::WideField<256> AppRule::*word;
    bool runs;
    std::vector<int> commands;  // dim and monitor-off commands sent by minute 10
    const char* line;
  };
  const std::vector<Case> cases = {
      {"dim held back", &AppRule::Dim_Monitor, true, {MonitorOffCommand},
       "InfoS:DimDisabled due to Sensor : firefox.exe"},
      {"monitor off held back", &AppRule::TO_Monitor, true, {DimCommand},
       "InfoS:MonitorOffDisabled due to Sensor : firefox.exe"},
      {"a rule of a program that does not run", &AppRule::Dim_Monitor, false, {DimCommand, MonitorOffCommand}, nullptr},
  };
  for (const Case& c : cases) {
    ResetPowerControlState();
    SetLastIdleDecision({});
    Logout().UserActive = 1;
    sent.clear();
    Scheme([](Powersettings& s) {
      s.Dimtime = 5;
      s.Monitortime = 10;
    });
    Blocker("firefox.exe", c.word);
    running.clear();
    if (c.runs) running.insert("firefox.exe");
    const std::size_t linesBefore = c.line != nullptr ? LogCount(c.line) : 0;
    Reports(5, 10);
    std::vector<int> commands;
    for (const Sent& s : sent)
      if (s.command == DimCommand || s.command == MonitorOffCommand) commands.push_back(s.command);
    EXPECT_EQ(commands, c.commands) << c.name;
    // The line comes at every run from the action's minute on.
    if (c.line != nullptr) {
      EXPECT_EQ(LogCount(c.line) - linesBefore, c.word == &AppRule::Dim_Monitor ? 6u : 1u) << c.name;
    }
  }
}

TEST_F(IdlePolicy, notices_come_once_at_the_threshold_less_the_notice_minutes) {
  // A notice's text names its action; `minutes` is what its command carries.
  struct Notice {
    const char* action;
    std::int32_t minutes;
  };
  struct Case {
    std::int32_t noticeMinutes;
    std::u16string snooze;
    std::int32_t hibernateTime;
    std::vector<Sent> commands;
    std::vector<Notice> notices;
  };
  const std::vector<Case> cases = {
      {5, u"Yes", 0, {{NoticeCommand, kSendAsReply, 25}}, {{"StandBy", 5}}},
      {5, u"yes", 0, {{NoticeCommand, kSendAsReply, 25}}, {{"StandBy", 5}}},
      {5, u"No", 0, {}, {}},
      {30, u"Yes", 0, {}, {}},  // not below the threshold
      // Hibernate and stand-by at the same minute: hibernate's notice first;
      // the minutes go with the run's first notice alone (the second is
      // shown for the minimum of one).
      {5,
       u"Yes",
       30,
       {{NoticeCommand, kSendAsReply, 25}, {NoticeCommand, kSendAsReply, 25}},
       {{"Hibernate", 5}, {"StandBy", 0}}},
  };
  for (const Case& c : cases) {
    ResetPowerControlState();
    SetLastIdleDecision({});
    Logout().UserActive = 1;
    sent.clear();
    Scheme([&](Powersettings& s) {
      s.StandBytime = 30;
      s.Hibernatetime = c.hibernateTime;
      s.Shutdownflag = u"no";
    });
    LiveSnoozeSettings().Update([&](SnoozePwrSettings& s) {
      s.SnoozeForIdlePwrAction = c.snooze;
      s.SnoozeNotifiTimeoutForIdlePwrAction = c.noticeMinutes;
    });
    std::vector<Notice> notices;
    onSend = [&](int command, const SendExtras& extras) {
      if (command != NoticeCommand) return;
      const platform::LocalTime now = clock.Now();
      for (const char* action : {"Hibernate", "StandBy"}) {
        const std::string text = platform::FormatC(
            "Current Time is : %02d:%02d:00, System will %s in 5 minutes,\nPress OK to Cancel.|", now.hour,
            now.minute, action);
        if (extras.noticeText == text) notices.push_back({action, extras.noticeMinutes});
      }
    };
    Reports(24, 26);
    EXPECT_EQ(CommandsOf(NoticeCommand), c.commands) << c.noticeMinutes;
    EXPECT_EQ(notices.size(), c.notices.size()) << c.noticeMinutes;
    for (std::size_t i = 0; i < std::min(notices.size(), c.notices.size()); ++i) {
      EXPECT_STREQ(notices[i].action, c.notices[i].action) << i;
      EXPECT_EQ(notices[i].minutes, c.notices[i].minutes) << i;
    }
    onSend = nullptr;
  }
}

TEST_F(IdlePolicy, the_scheme_end_decides_between_sleep_and_shutdown) {
  struct Case {
    std::u16string shutdownFlag;
    std::int32_t standby, shutdown;
    std::vector<std::string> machineCalls;
  };
  const std::string shutdown = "shutdown forced " + std::to_string(kShutdownReason);
  const std::vector<Case> cases = {
      {u"yes", 30, 0, {}},
      {u"no", 0, 60, {}},
      {u"NO", 30, 0, {"suspend stand-by"}},
      {u"Yes", 0, 60, {shutdown}},
  };
  for (const Case& c : cases) {
    ResetPowerControlState();
    SetLastIdleDecision({});
    Logout().UserActive = 1;
    const std::size_t before = power.Calls().size();
    Scheme([&](Powersettings& s) {
      s.Shutdownflag = c.shutdownFlag;
      s.StandBytime = c.standby;
      s.Shutdowntime = c.shutdown;
    });
    minute = 60;
    processmain(60);
    clock.fake.Advance(60s);
    EXPECT_EQ(MachineCalls(before), c.machineCalls) << platform::Utf16ToUtf8(c.shutdownFlag);
  }
}

TEST_F(IdlePolicy, a_failed_standby_goes_on_to_hibernate_and_a_good_one_ends_the_run) {
  Scheme([](Powersettings& s) {
    s.Shutdownflag = u"no";
    s.StandBytime = 30;
    s.Hibernatetime = 30;
  });
  minute = 30;
  processmain(30);
  EXPECT_EQ(MachineCalls(), std::vector<std::string>{"suspend stand-by"});
  // The run ended before its decision was recorded.
  EXPECT_EQ(LastIdleDecision().year, 0);

  // A stand-by that returns after 2 seconds failed: the same run hibernates.
  std::size_t before = power.Calls().size();
  power.suspendLengths = {2s};
  clock.fake.Advance(60s);
  processmain(31);
  EXPECT_EQ(MachineCalls(before), (std::vector<std::string>{"suspend stand-by", "suspend hibernate"}));
  EXPECT_EQ(ThePowerControlState().StandbyFailed.load(), 1);
  // The failed stand-by is not tried again, and without room for the
  // hibernation file there is no hibernate.
  before = power.Calls().size();
  room = false;
  clock.fake.Advance(60s);
  processmain(32);
  EXPECT_TRUE(MachineCalls(before).empty()) << testing::PrintToString(MachineCalls(before));
}

// The idle hibernate reads the capabilities first and asks drive C: for room
// only when they show a hibernation file: the machine's fakes hear the
// questions in that order, and without a file the room check writes nothing.
TEST_F(IdlePolicy, an_idle_hibernate_asks_for_room_only_of_a_machine_with_a_hibernation_file) {
  using testing_support::Asked;
  using Questions = testing_support::HibernationQuestions;
  // The room as the agent asks it of the machine, the other sensors as set.
  const IdleSensors mine = TheIdleSensors();
  ResetIdleSensors();
  const auto machineRoom = TheIdleSensors().HibernationRoom;
  TheIdleSensors() = mine;
  TheIdleSensors().HibernationRoom = machineRoom;
  Questions questions(system);
  power.onCall = [&](const std::string& call) { questions.PowerCall(call); };
  Scheme([](Powersettings& s) {
    s.Shutdownflag = u"no";
    s.Hibernatetime = 30;
  });
  struct Case {
    const char* name;
    std::uint8_t hiberFile;
    std::uint64_t freeGiB;  // on C:, beside 8 GiB of memory
    int memoryError;
    std::vector<std::string> questions;
  };
  const std::vector<Case> cases = {
      {"room and a hibernation file", 1, 100, 0,
       Questions::Calls({Asked::kCapabilities, Asked::kRoom, Asked::kHibernate})},
      {"no room", 1, 4, 0, Questions::Calls({Asked::kCapabilities, Asked::kRoom})},
      {"no hibernation file", 0, 100, 0, Questions::Calls({Asked::kCapabilities})},
      {"no hibernation file, memory unreadable", 0, 100, 8, Questions::Calls({Asked::kCapabilities})},
      {"a hibernation file, memory unreadable", 1, 100, 8,
       Questions::Calls({Asked::kCapabilities, Asked::kRoom})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetPowerControlState();
    SetLastIdleDecision({});
    Logout().UserActive = 1;
    capabilities.HiberFilePresent = c.hiberFile;
    system.disk.totalFreeBytes = c.freeGiB << 30;
    system.memoryError = c.memoryError;
    const std::size_t errorLines = LogCount("ErrorNo:83");
    questions.Take();
    minute = 30;
    processmain(30);
    clock.fake.Advance(60s);
    EXPECT_EQ(questions.Take(), c.questions);
    EXPECT_EQ(LogCount("ErrorNo:83") - errorLines, c.memoryError != 0 && c.hiberFile == 1 ? 1u : 0u);
  }
  power.onCall = nullptr;
}

TEST_F(IdlePolicy, reports_sooner_than_50_seconds_and_a_pause_only_say_tracking_is_paused) {
  Scheme([](Powersettings& s) { s.Dimtime = 5; });
  minute = 5;
  processmain(5);
  clock.fake.Advance(40s);
  sent.clear();
  processmain(6);
  EXPECT_EQ(sent, (std::vector<Sent>{{TrackingPausedCommand, kSendAsReply, 5}}));
  // The decision moved: 40 s later again is still too soon.
  clock.fake.Advance(40s);
  sent.clear();
  processmain(7);
  EXPECT_EQ(sent, (std::vector<Sent>{{TrackingPausedCommand, kSendAsReply, 5}}));

  ResetPowerControlState();
  Logout().UserActive = 1;
  SetLastIdleDecision({});
  PauseState pause;
  pause.PauseEnd = platform::FromFileTime(platform::ToFileTime(clock.Now()) + 3600 * platform::kFileTimePerSecond);
  SetPause(pause);
  sent.clear();
  Reports(5, 7);
  EXPECT_EQ(sent.size(), 3u);
  for (const Sent& s : sent) EXPECT_EQ(s.command, TrackingPausedCommand);
  EXPECT_EQ(ThePowerControlState().NotPaused.load(), 0);
  EXPECT_EQ(ThePowerControlState().PowerState.load(), 0);
  // The first report after the pause logs the resumption and decides.
  clock.fake.Advance(3600s);
  Reports(8, 8);
  EXPECT_EQ(ThePowerControlState().NotPaused.load(), 1);
  EXPECT_TRUE(LogHas("ZelvaneResumed"));
  EXPECT_EQ(CommandsOf(DimCommand).size(), 1u);
}

TEST_F(IdlePolicy, the_processor_guard_blocks_at_the_limit_and_passes_below) {
  struct Case {
    std::int32_t load;
    bool logsOff;
  };
  for (const Case& c : std::vector<Case>{{50, false}, {49, true}, {100, false}, {0, true}}) {
    ResetPowerControlState();
    ResetLogoutThread();
    Logout().UserActive = 1;
    SetLastIdleDecision({});
    sent.clear();
    Scheme([](Powersettings& s) {
      s.Logofftime = 20;
      s.IdleCPULoadFlag = u"YES";
      s.IdleCPULoad = 50;
    });
    load = c.load;
    const std::size_t before = LogCount("InfoS:LogoutDisabled  due to CPU Load");
    minute = 20;
    processmain(20);
    clock.fake.Advance(60s);
    EXPECT_EQ(CommandsOf(LogoffCommand).size(), c.logsOff ? 1u : 0u) << c.load << testing::PrintToString(sent);
    EXPECT_EQ(LogCount("InfoS:LogoutDisabled  due to CPU Load") - before, c.logsOff ? 0u : 1u) << c.load;
    // A logoff that went through starts the after-logout tracking from the logoff time.
    EXPECT_EQ(Logout().LogoutThreadRunning.load(), c.logsOff ? 1 : 0) << c.load;
    if (c.logsOff) {
      EXPECT_EQ(Logout().LogoutStartMode.load(), kLogoutCountFromLogoffTime);
      EXPECT_EQ(flagsOf[LogoffCommand], (std::pair<int, int>{1, 0})) << c.load;
    }
  }
}

TEST_F(IdlePolicy, shutdown_guards_in_order_printer_then_transfer_then_refusal) {
  struct Case {
    const char* name;
    std::int32_t printerOffline;  // of the one listed printer
    bool transferRuns;
    bool refuses;
    std::vector<std::string> lines;
    bool shutsDown;
  };
  const std::vector<Case> cases = {
      {"a printer online", 0, true, false, {"InfoS:ShutdownDisabled  due to Printer"}, false},
      {"printers offline, a transfer", -1, true, false, {"ShutdownDisabled due to Download/copy"}, false},
      {"the user refuses", -1, false, true, {"ShutdownDisabled due to Download/copy"}, false},
      {"nothing objects", -1, false, false, {}, true},
  };
  for (const Case& c : cases) {
    ResetPowerControlState();
    Logout().UserActive = 1;
    SetLastIdleDecision({});
    sent.clear();
    const std::size_t callsBefore = power.Calls().size();
    Scheme([](Powersettings& s) {
      s.Shutdowntime = 60;
      s.Shutdownflag = u"yes";
      s.TrackingPrinterFlag = u"YES";
      s.DownloadsFlag = u"Yes";
    });
    printers = LocalPrinterTable{};
    printers.PrinterCount = 1;
    printers.WorkOffline[0] = c.printerOffline;
    transfer = c.transferRuns;
    refusedCommand = c.refuses ? ShutdownCommand : 0;
    const std::string before = AgentLogText();
    minute = 60;
    processmain(60);
    clock.fake.Advance(60s);
    const std::string added = AgentLogText().substr(before.size());
    for (const std::string& line : c.lines) EXPECT_NE(added.find(line), std::string::npos) << c.name << "\n" << added;
    EXPECT_EQ(MachineCalls(callsBefore).size(), c.shutsDown ? 1u : 0u) << c.name;
    EXPECT_EQ(ThePowerControlState().IdleActionArmed[kIdleShutdown].load(), c.shutsDown ? 0 : 1) << c.name;
    EXPECT_EQ(CommandsOf(ShutdownCommand).size(), c.refuses || c.shutsDown ? 1u : 0u) << c.name;
    if (c.refuses || c.shutsDown) {
      // The program looks for transfers first, and shows no console notice.
      EXPECT_EQ(flagsOf[ShutdownCommand], (std::pair<int, int>{1, 0})) << c.name;
    }
    refusedCommand = 0;
  }
}

// Idle reports a minute apart that reach the policy through the link, from
// a program heard at its first datagram (it logged in, or its socket was
// named before it came) or from one whose first report was kept until its
// next datagram confirmed it (an agent that started again while the
// program ran): each brings what the program logged in first is brought.
// A kept report confirmed by a report of the same kind is said again by
// that one, which acts alone; one confirmed by a heartbeat acts late, and
// decides as of when it came, so that the next report is not the one the
// fifty-second spacing holds back.
TEST_F(IdlePolicy, reports_a_minute_apart_through_the_link_bring_the_notice_however_their_program_was_heard) {
  SetIdleDecider(nullptr);  // the real policy, on the link's actor
  struct Step {
    std::chrono::seconds after;  // since the step before
    int kind;
    std::string payload;
    bool confirmed;
    std::uint32_t minute;  // what the commands it brings are counted at
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Sent> commands;
  };
  const std::vector<Case> cases = {
      {"logged in first",
       {{0s, LinkEvent::LoginUser, "alice", true, 0},
        {60s, LinkEvent::IdleTime, "24", true, 24},
        {60s, LinkEvent::IdleTime, "25", true, 25},
        {60s, LinkEvent::IdleTime, "26", true, 26}},
       {{DimCommand, kSendAsReply, 24}, {MonitorOffCommand, kSendAsReply, 24}, {NoticeCommand, kSendAsReply, 25}}},
      {"first report named before it came",
       {{0s, LinkEvent::IdleTime, "24", true, 24},
        {60s, LinkEvent::IdleTime, "25", true, 25},
        {60s, LinkEvent::IdleTime, "26", true, 26}},
       {{DimCommand, kSendAsReply, 24}, {MonitorOffCommand, kSendAsReply, 24}, {NoticeCommand, kSendAsReply, 25}}},
      {"first report kept, confirmed by a heartbeat",
       {{0s, LinkEvent::IdleTime, "24", false, 24},
        {55s, LinkEvent::Interrupt, "alice", true, 24},
        {5s, LinkEvent::IdleTime, "25", true, 25},
        {60s, LinkEvent::IdleTime, "26", true, 26}},
       {{DimCommand, kSendAsReply, 24}, {MonitorOffCommand, kSendAsReply, 24}, {NoticeCommand, kSendAsReply, 25}}},
      {"first report kept, confirmed by the next report",
       {{0s, LinkEvent::IdleTime, "24", false, 24},
        {60s, LinkEvent::IdleTime, "25", true, 25},
        {60s, LinkEvent::IdleTime, "26", true, 26}},
       {{NoticeCommand, kSendAsReply, 25}, {DimCommand, kSendAsReply, 25}, {MonitorOffCommand, kSendAsReply, 25}}},
  };
  std::uint16_t port = 5100;
  for (const Case& c : cases) {
    ResetPowerControlState();
    SetLastIdleDecision({});
    RestartLink();
    Logout().UserActive = 1;
    Scheme([](Powersettings& s) {
      s.Dimtime = 10;
      s.Monitortime = 20;
      s.StandBytime = 30;
      s.Shutdownflag = u"no";
    });
    LiveSnoozeSettings().Update([](SnoozePwrSettings& s) {
      s.SnoozeForIdlePwrAction = u"Yes";
      s.SnoozeNotifiTimeoutForIdlePwrAction = 5;
    });
    ++port;  // a program the link has not heard from
    sent.clear();
    for (const Step& step : c.steps) {
      clock.fake.Advance(step.after);
      minute = step.minute;
      Handle(Event(step.kind, step.payload), testing_support::Peer(port), step.confirmed);
    }
    std::vector<Sent> idleCommands;
    for (const Sent& s : sent)
      if (s.command == DimCommand || s.command == MonitorOffCommand || s.command == NoticeCommand ||
          s.command == TrackingPausedCommand)
        idleCommands.push_back(s);
    EXPECT_EQ(idleCommands, c.commands) << c.name;
  }
}

TEST_F(IdlePolicy, fewer_than_one_idle_minute_is_no_report) {
  Scheme([](Powersettings& s) { s.Dimtime = 5; });
  processmain(0);
  processmain(-5);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(ThePowerControlState().PowerState.load(), 0);
}

TEST_F(IdlePolicy, pure_parts) {
  EXPECT_TRUE(ThresholdReached(5, 5));
  EXPECT_FALSE(ThresholdReached(4, 5));
  EXPECT_TRUE(ThresholdReached(1, 0));
  EXPECT_FALSE(ThresholdReached(100, -1));  // as an unsigned number never reached
  EXPECT_TRUE(IdleDecisionDue({}, 0));
  EXPECT_TRUE(IdleDecisionDue(testing_support::MakeTime(2026, 3, 2, 8), 50));
  EXPECT_FALSE(IdleDecisionDue(testing_support::MakeTime(2026, 3, 2, 8), 49));
  EXPECT_FALSE(IdleDecisionDue(testing_support::MakeTime(2026, 3, 2, 8), -3600));
  EXPECT_EQ(IdleNoticeText(IdleAction::kHibernate, testing_support::MakeTime(2026, 3, 2, 9, 5, 7), 3),
            "Current Time is : 09:05:07, System will Hibernate in 3 minutes,\nPress OK to Cancel.|");
  EXPECT_EQ(IdleNoticeText(IdleAction::kShutdown, testing_support::MakeTime(2026, 3, 2, 9, 5, 7), 3),
            "Current Time is : 09:05:07, System will Shutdown in 3 minutes,\nPress OK to Cancel.|");
}

}  // namespace
