#include "agent/power/link/user_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/agent_frame.h"
#include "agent/base/agent_log.h"
#include "agent/base/day_files.h"
#include "agent/base/held_commands.h"
#include "agent/base/repeated_lines.h"
#include "agent/power/link_env.h"
#include "agent/power/power_actions.h"
#include "agent/power/link/link_records.h"
#include "agent/schedule/scheduler_thread.h"
#include "common/agent_end.h"
#include "common/install_path.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "support/deadline.h"

namespace {

using namespace zlv;
using namespace std::chrono_literals;
using testing_support::LinkTest;
using testing_support::Peer;

constexpr std::uint16_t kAlicePort = 50001;
constexpr std::uint16_t kBobPort = 50002;

// ---------------------------------------------------------------------------
// The endpoint's handling of one datagram

using Endpoint = LinkTest;

TEST_F(Endpoint, answers_by_kind_whatever_the_age) {
  struct Case {
    const char* name;
    std::string datagram;
    std::string answer;  // empty: none
  };
  const std::string ack("\0\0\0\x19", 4);
  const std::vector<Case> cases = {
      {"idle report", Event(LinkEvent::IdleTime, "5"), ack},
      {"stale idle report", Event(LinkEvent::IdleTime, "5", 500s), ack},
      {"acknowledgement", Ack(), ""},
      {"an unknown kind", Event(33, "1"), ack},
      {"a proxy report outside an exchange", Event(LinkEvent::ProxyReport, "p:1Flag:1"), ack},
  };
  for (const Case& c : cases) {
    transport->ClearSent();
    Handle(c.datagram, Peer(kAlicePort));
    const auto sent = SentTo(kAlicePort);
    if (c.answer.empty()) EXPECT_TRUE(sent.empty()) << c.name;
    else EXPECT_EQ(sent, std::vector<std::string>{c.answer}) << c.name;
  }
  // The proxy report outside an exchange did not become the proxy.
  EXPECT_TRUE(LiveProxySettings().Get().ProxyServer.empty());
}

TEST_F(Endpoint, the_user_name_query_is_answered_with_the_console_sessions_user_and_its_nul) {
  wmi.Set(u"Select * from Win32_ComputerSystem", {testing_support::Rec({{u"UserName", testing_support::Text(u"DOM\\alice")}})});
  Handle(Event(LinkEvent::UserNameQuery, "1"), Peer(kAlicePort));
  EXPECT_EQ(SentTo(kAlicePort), std::vector<std::string>{std::string("DOM\\alice\0", 10)});
}

TEST_F(Endpoint, idle_reports_run_the_policy_only_while_fresh_and_of_at_least_two_minutes) {
  Login("alice", kAlicePort);
  struct Case {
    std::string payload;
    std::chrono::seconds age;
    std::vector<std::int64_t> runs;
  };
  const std::vector<Case> cases = {
      {"5", 120s, {5}},
      {"5", 121s, {}},
      {"1", 0s, {}},   // a new idle period: re-armed, not decided
      {"0", 0s, {}},   // no idle minute
      {"-3", 0s, {}},  // would reach every threshold
      {"7", 0s, {7}},
  };
  for (const auto& c : cases) {
    idleRuns.clear();
    Handle(Event(LinkEvent::IdleTime, c.payload, c.age), Peer(kAlicePort));
    EXPECT_EQ(idleRuns, c.runs) << c.payload << " " << c.age.count();
  }
  EXPECT_EQ(ThePowerControlState().IdleMinutes.load(), 7);
}

TEST_F(Endpoint, a_new_idle_period_rearms_the_actions_and_applies_the_scheme) {
  Login("alice", kAlicePort);
  schemeModes.clear();
  ThePowerControlState().IdleActionArmed[kIdleDim] = 0;
  Logout().LogoutThreadRunning = 1;
  Handle(Event(LinkEvent::IdleTime, "1"), Peer(kAlicePort));
  EXPECT_EQ(ThePowerControlState().IdleActionArmed[kIdleDim].load(), 1);
  EXPECT_EQ(Logout().LogoutThreadRunning.load(), 0);
  EXPECT_EQ(screensavers, 1);
  EXPECT_EQ(schemeModes, std::vector<int>{2});
  EXPECT_EQ(ThePowerControlState().IdleState.load(), 2);
  EXPECT_NE(EventsFile("03022026").find("Istime # "), std::string::npos) << EventsFile("03022026");
}

TEST_F(Endpoint, after_a_suspend_a_late_first_idle_report_is_skipped_and_the_next_one_taken) {
  Login("alice", kAlicePort);
  struct Case {
    std::chrono::seconds sinceResume;
    std::vector<std::int64_t> runs;  // of two reports, 5 then 6
  };
  const std::vector<Case> cases = {
      {30s, {5, 6}},
      {60s, {5, 6}},
      {90s, {6}},
  };
  for (const Case& c : cases) {
    idleRuns.clear();
    PowerControlState& power = ThePowerControlState();
    power.JustResumed = 1;
    power.LastTransition.Set(platform::FromFileTime(platform::ToFileTime(clock.Now()) -
                                                    c.sinceResume.count() * platform::kFileTimePerSecond));
    Handle(Event(LinkEvent::IdleTime, "5"), Peer(kAlicePort));
    Handle(Event(LinkEvent::IdleTime, "6"), Peer(kAlicePort));
    EXPECT_EQ(idleRuns, c.runs) << c.sinceResume.count();
    EXPECT_EQ(power.JustResumed.load(), 0);
    EXPECT_FALSE(link->ResumeCheckPending());
  }
}

TEST_F(Endpoint, a_login_of_any_age_registers_and_two_logins_differing_in_case_share_one_entry) {
  Handle(Event(LinkEvent::LoginUser, "Alice", 86400s), Peer(kAlicePort));
  Handle(Event(LinkEvent::LoginUser, "DOM\\ALICE"), Peer(kBobPort));
  PowerControlState& power = ThePowerControlState();
  EXPECT_EQ(power.Users.UserCount.load(), 1);
  const auto entry = power.Users.FindForConsole(u"alice");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->peer, Peer(kBobPort));
  EXPECT_EQ(entry->name, u"ALICE");
  // Each login writes its audit line, with the name as it is stored.
  EXPECT_NE(AuditFile("03022026").find("LoginUserName:Alice"), std::string::npos);
  EXPECT_NE(AuditFile("03022026").find("LoginUserName:ALICE"), std::string::npos);
}

TEST_F(Endpoint, a_login_with_a_one_character_name_registers_the_console_user) {
  Handle(Event(LinkEvent::LoginUser, "x"), Peer(kAlicePort));
  const auto entry = ThePowerControlState().Users.AtPeer(Peer(kAlicePort));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, u"alice");
  EXPECT_EQ(brightness, 1);
  EXPECT_EQ(Logout().UserActive.load(), 1);
}

TEST_F(Endpoint, the_users_table_reuses_the_least_recently_seen_entry_when_full) {
  for (std::size_t i = 0; i < kLinkUserSlots; ++i) {
    const std::string name = "user" + std::to_string(i);
    uids[name] = 2000 + static_cast<std::uint32_t>(i);
    Login(name, static_cast<std::uint16_t>(40000 + i));
    clock.fake.Advance(1s);
  }
  // A heartbeat keeps user0 fresh; user1 is now the least recently seen.
  Handle(Event(LinkEvent::Interrupt, "user0"), Peer(40000));
  uids["late"] = 3000;
  Login("late", 41000);
  PowerControlState& power = ThePowerControlState();
  EXPECT_EQ(power.Users.UserCount.load(), static_cast<std::int32_t>(kLinkUserSlots));
  EXPECT_EQ(power.Users.UserAt(1), u"late");
  EXPECT_EQ(power.Users.UserAt(0), u"user0");
  EXPECT_FALSE(power.Users.FindForConsole(u"user1"));
  EXPECT_NE(AuditFile("03022026").find("LoginUserName:late"), std::string::npos);
  EXPECT_NE(AgentLogText().find("InfoS:UsersTable full, entry 1 of user1 taken over"), std::string::npos);
}

// A snooze answer moves the machine's scheduled power-off: it counts only
// from the program the job's notice went to, once, at any age.
TEST_F(Endpoint, a_snooze_answer_counts_once_from_the_program_the_notice_went_to) {
  transport->defaultOwner = std::nullopt;
  transport->SetOwner(kAlicePort, 1000);
  transport->SetOwner(kBobPort, 1001);
  Login("alice", kAlicePort);
  Login("bob", kBobPort);
  AcknowledgeCommandsAt(kAlicePort);
  LinkState& link = TheLinkState();
  enum Notice { kNone, kJob3, kIdlePolicy, kForgotten, kCarriedOut };
  struct Step {
    const char* name;
    Notice notice;  // sent to alice's program before the answer
    std::uint16_t from;
    int kind;
    std::string payload;
    int chosen3, declined3;  // afterwards
  };
  const std::vector<Step> steps = {
      {"the asked program says yes, an hour later", kJob3, kAlicePort, LinkEvent::SnoozeYes, "3", 1, 0},
      {"it says no to the notice already answered", kNone, kAlicePort, LinkEvent::SnoozeNo, "3", 1, 0},
      {"another user's program says no", kJob3, kBobPort, LinkEvent::SnoozeNo, "3", 1, 0},
      {"the asked program says no", kNone, kAlicePort, LinkEvent::SnoozeNo, "3", 0, 1},
      {"another user's program says yes", kJob3, kBobPort, LinkEvent::SnoozeYes, "3", 0, 1},
      {"the asked program answers another job", kNone, kAlicePort, LinkEvent::SnoozeYes, "4", 0, 1},
      {"a job outside the ten is only answered", kNone, kAlicePort, LinkEvent::SnoozeYes, "12", 0, 1},
      {"the notice is still awaited: yes", kNone, kAlicePort, LinkEvent::SnoozeYes, "3", 1, 1},
      {"an idle notice asks nothing", kIdlePolicy, kAlicePort, LinkEvent::SnoozeNo, "3", 1, 1},
      {"a notice the scheduler forgot", kForgotten, kAlicePort, LinkEvent::SnoozeNo, "3", 1, 1},
      {"a notice whose power-off was carried out", kCarriedOut, kAlicePort, LinkEvent::SnoozeNo, "3", 1, 1},
  };
  for (const Step& step : steps) {
    if (step.notice == kJob3 || step.notice == kForgotten || step.notice == kCarriedOut) {
      ASSERT_EQ(sendtouser(NoticeCommand, kSendAsReply, SchedulerNotice(3)).result, 1) << step.name;
    } else if (step.notice == kIdlePolicy) {
      const SendExtras idleNotice{.noticeMinutes = 5,
                                  .noticeText = "Current Time is : 08:00:00, System will StandBy in 5 minutes,\n"
                                                "Press OK to Cancel.|"};
      ASSERT_EQ(sendtouser(NoticeCommand, kSendAsReply, idleNotice).result, 1) << step.name;
    }
    if (step.notice == kForgotten) EndSnoozeNotices();
    if (step.notice == kCarriedOut) EndSnoozeNotice(3);
    transport->ClearSent();
    Handle(Event(step.kind, step.payload, 3600s), Peer(step.from));
    EXPECT_EQ(link.SnoozeChosen[3].load(), step.chosen3) << step.name;
    EXPECT_EQ(link.SnoozeDeclined[3].load(), step.declined3) << step.name;
    EXPECT_EQ(SentTo(step.from), std::vector<std::string>{std::string("\0\0\0\x19", 4)}) << step.name;
  }
  // An answer not taken is logged once per sender and kind.
  const std::string log = AgentLogText();
  const std::string line = "InfoS:UdpSnoozeNotAsked\tKind:17\tJob:3\tPort:50002";
  EXPECT_EQ(testing_support::Occurrences(log, line), 1u) << log;
  EXPECT_EQ(testing_support::Occurrences(log, "InfoS:UdpSnoozeNotAsked\tKind:17\tJob:3\tPort:50001"), 1u) << log;
}

TEST_F(Endpoint, input_after_idle_restores_the_brightness_once_dimmed_and_ends_the_idle_phase) {
  Login("alice", kAlicePort);
  brightness = 0;
  PowerControlState& power = ThePowerControlState();
  power.IdleState = 2;
  Handle(Event(LinkEvent::Reset, "100"), Peer(kAlicePort));
  EXPECT_EQ(brightness, 0);  // nothing was dimmed
  EXPECT_EQ(power.IdleState.load(), 1);
  power.IdleActionArmed[kIdleDim] = 0;
  Handle(Event(LinkEvent::Reset, "100"), Peer(kAlicePort));
  EXPECT_EQ(brightness, 1);
  EXPECT_EQ(power.IdleActionArmed[kIdleDim].load(), 1);
}

// The day file must show where the idle phase ended: without its "Ietime"
// line the day's analysis counts the user idle until the next phase.
TEST_F(Endpoint, input_after_idle_writes_the_end_of_the_idle_phase_to_the_events_file) {
  Login("alice", kAlicePort);
  PowerControlState& power = ThePowerControlState();
  Handle(Event(LinkEvent::IdleTime, "2"), Peer(kAlicePort));  // opens the phase: "Istime"
  ASSERT_EQ(power.IdleState.load(), 2);
  Handle(Event(LinkEvent::Reset, "100"), Peer(kAlicePort));
  EXPECT_EQ(power.IdleState.load(), 1);
  Handle(Event(LinkEvent::Reset, "100"), Peer(kAlicePort));  // no phase open: nothing more
  const std::string events = EventsFile(DayFileDate(AgentClock().Now()));
  const auto count = [&](const std::string& tag) { return testing_support::Occurrences(events, tag); };
  EXPECT_EQ(count("Istime # "), 1u) << events;
  EXPECT_EQ(count("Ietime # "), 1u) << events;
}

TEST_F(Endpoint, a_heartbeat_names_the_current_user_and_restores_a_pending_brightness) {
  Login("alice", kAlicePort);
  brightness = 0;
  TheLinkState().BrightnessRestorePending = 1;
  Handle(Event(LinkEvent::Interrupt, "alice"), Peer(kAlicePort));
  EXPECT_EQ(brightness, 1);
  EXPECT_EQ(TheLinkState().BrightnessRestorePending.load(), 0);
  EXPECT_EQ(ThePowerControlState().Users.CurrentUser(), u"alice");
  EXPECT_EQ(CurrentUserName(), u"alice");
}

TEST_F(Endpoint, remote_desktop_is_recorded_once_and_its_end_starts_the_after_logout_tracking) {
  Login("alice", kAlicePort);
  {
    platform::RegKey created;
    ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, created),
              platform::kErrorSuccess);
  }
  Handle(Event(LinkEvent::RemoteDesktop, "alice"), Peer(kAlicePort));
  Handle(Event(LinkEvent::RemoteDesktop, "alice"), Peer(kAlicePort));
  EXPECT_EQ(ThePowerControlState().RemoteDesktopSession.load(), 1);
  platform::RegKey key;
  ASSERT_EQ(platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kRead, key),
            platform::kErrorSuccess);
  std::string user;
  EXPECT_EQ(platform::RegQueryStringA(key, "ZelvaneUser", user, 256), platform::kErrorSuccess);
  EXPECT_EQ(user, "alice");
  system.consoleUser.clear();  // nobody at the console when the remote session ends
  Handle(Event(LinkEvent::RemoteDesktopDisconnect, "1"), Peer(kAlicePort));
  EXPECT_EQ(ThePowerControlState().RemoteDesktopSession.load(), 0);
  EXPECT_EQ(Logout().LogoutThreadRunning.load(), 1);
  const std::string log = AgentLogText();
  EXPECT_EQ(log.find("ZLVRemoteDesktopConnect"), log.rfind("ZLVRemoteDesktopConnect"));
  EXPECT_NE(log.find("ZLVRemoteDesktopDisConnect"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Who may speak

using WhoMaySpeak = LinkTest;

TEST_F(WhoMaySpeak, table_of_owners_names_and_registered_ports) {
  ThePowerControlState().Users.Register(u"alice", {Peer(kAlicePort), 1000, 0}, 1);
  const LinkUser alice{0, u"alice", Peer(kAlicePort)};
  struct Case {
    const char* name;
    int kind;
    std::string payload;
    std::optional<std::uint32_t> owner;
    std::optional<LinkUser> entry;
    bool may;
  };
  const std::vector<Case> cases = {
      {"login by the named user", LinkEvent::LoginUser, "alice", 1000, std::nullopt, true},
      {"login of a domain name by its user", LinkEvent::LoginUser, "DOM\\Alice", 1000, std::nullopt, true},
      {"login naming another user", LinkEvent::LoginUser, "alice", 1001, std::nullopt, false},
      {"login by root for anyone", LinkEvent::LoginUser, "alice", 0, std::nullopt, true},
      {"login of an unknown user", LinkEvent::LoginUser, "mallory", 1001, std::nullopt, false},
      {"login from an unknown owner", LinkEvent::LoginUser, "alice", std::nullopt, std::nullopt, false},
      {"one-character login by the console user", LinkEvent::LoginUser, "x", 1000, std::nullopt, true},
      {"one-character login by another user", LinkEvent::LoginUser, "x", 1001, std::nullopt, false},
      {"heartbeat naming another user", LinkEvent::Interrupt, "alice", 1001, alice, false},
      {"remote desktop by its user", LinkEvent::RemoteDesktop, "bob", 1001, std::nullopt, true},
      {"idle minutes from a registered port of its user", LinkEvent::IdleTime, "5", 1000, alice, true},
      {"idle minutes from a registered port of another user", LinkEvent::IdleTime, "5", 1001, alice, false},
      // A program that logged in before the agent started again: only the
      // console session's user's (or root's) speaks unregistered.
      {"idle minutes from an unregistered port of the console user", LinkEvent::IdleTime, "5", 1000, std::nullopt,
       true},
      {"idle minutes from an unregistered port of another user", LinkEvent::IdleTime, "5", 1001, std::nullopt, false},
      {"reset from root on an unregistered port", LinkEvent::Reset, "100", 0, std::nullopt, true},
      {"disconnect from an unregistered port of another user", LinkEvent::RemoteDesktopDisconnect, "1", 1001,
       std::nullopt, false},
      {"snooze answer from an unregistered port of the console user", LinkEvent::SnoozeNo, "3", 1000, std::nullopt,
       true},
      {"snooze answer from another user", LinkEvent::SnoozeYes, "3", 1001, alice, false},
      {"disconnect from its user", LinkEvent::RemoteDesktopDisconnect, "1", 1000, alice, true},
      {"an acknowledgement from any user", LinkEvent::Ack, "25", 1001, std::nullopt, true},
      {"a name query from any user", LinkEvent::UserNameQuery, "1", 1001, std::nullopt, true},
      // A sender whose socket is gone (or was never found) is nobody.
      {"an acknowledgement from an unknown owner", LinkEvent::Ack, "25", std::nullopt, std::nullopt, false},
      {"a name query from an unknown owner", LinkEvent::UserNameQuery, "1", std::nullopt, std::nullopt, false},
      {"idle minutes from an unknown owner", LinkEvent::IdleTime, "5", std::nullopt, alice, false},
  };
  for (const Case& c : cases) {
    ParsedEvent e;
    UdpRecicvedataParsing(e, Event(c.kind, c.payload), clock.Now());
    EXPECT_EQ(PeerMaySpeak(e, c.owner, c.entry), c.may) << c.name;
  }
}

TEST_F(WhoMaySpeak, a_refused_datagram_is_neither_answered_nor_handled) {
  transport->defaultOwner = 1001;  // bob's sockets
  Handle(Event(LinkEvent::LoginUser, "alice"), Peer(kBobPort));
  EXPECT_TRUE(SentTo(kBobPort).empty());
  EXPECT_EQ(ThePowerControlState().Users.UserCount.load(), 0);
  transport->SetOwner(kAlicePort, 1000);
  Login("alice", kAlicePort);
  const std::vector<std::string> toAlice = SentTo(kAlicePort);
  ASSERT_FALSE(toAlice.empty());
  EXPECT_TRUE(IsAck(toAlice.front()));
  EXPECT_EQ(std::count_if(toAlice.begin(), toAlice.end(), IsAck), 1);
  // Bob's program takes over no idle reporting of alice's port.
  Handle(Event(LinkEvent::IdleTime, "5"), Peer(kBobPort));
  EXPECT_TRUE(idleRuns.empty());
  EXPECT_NE(AgentLogText().find("InfoS:UdpPeerRefused\tKind:1\tPort:50002"), std::string::npos);
  // Alice's program exited and its port is nobody's now: nothing is
  // answered or done, whatever it sends.
  transport->SetOwner(kAlicePort, std::nullopt);
  transport->ClearSent();
  for (const int kind : {LinkEvent::IdleTime, LinkEvent::Reset, LinkEvent::UserNameQuery, LinkEvent::Ack})
    Handle(Event(kind, "5"), Peer(kAlicePort));
  EXPECT_TRUE(SentTo(kAlicePort).empty());
  EXPECT_TRUE(idleRuns.empty());
}

TEST_F(WhoMaySpeak, another_users_idle_and_input_reports_are_acknowledged_and_start_nothing) {
  // Bob is logged in on his own port; alice is the console session's user.
  transport->defaultOwner = std::nullopt;
  transport->SetOwner(kAlicePort, 1000);
  transport->SetOwner(kBobPort, 1001);
  Login("alice", kAlicePort);
  Login("bob", kBobPort);
  ASSERT_EQ(ThePowerControlState().Users.AtPeer(Peer(kBobPort)).has_value(), true);
  PowerControlState& power = ThePowerControlState();
  power.IdleState = 2;
  power.IdleActionArmed[kIdleDim] = 0;
  transport->ClearSent();
  const std::string ack("\0\0\0\x19", 4);
  struct Case {
    int kind;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {LinkEvent::IdleTime, "999"},
      {LinkEvent::Reset, "100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Twice: acknowledged both times, logged once.
    for (int i = 0; i < 2; ++i) Handle(Event(c.kind, c.payload), Peer(kBobPort));
    EXPECT_EQ(SentTo(kBobPort), (std::vector<std::string>{ack, ack}));
    transport->ClearSent();
    const std::string line = "InfoS:UdpReportNotConsoleUser\tKind:" + std::to_string(c.kind) + "\tUid:1001";
    const std::string log = AgentLogText();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  }
  // Nothing of the machine moved: no idle policy run, the idle phase and
  // the dimmed display as they were.
  EXPECT_TRUE(idleRuns.empty());
  EXPECT_EQ(power.IdleState.load(), 2);
  EXPECT_EQ(power.IdleActionArmed[kIdleDim].load(), 0);

  // The same report from the console session's user acts.
  Handle(Event(LinkEvent::IdleTime, "999"), Peer(kAlicePort));
  EXPECT_EQ(idleRuns, std::vector<std::int64_t>{999});
  Handle(Event(LinkEvent::Reset, "100"), Peer(kAlicePort));
  EXPECT_EQ(power.IdleState.load(), 1);
}

// A remote session's user is by definition not the console user: with
// nobody at the console its report is what keeps the after-logout ladder
// from running under it.
TEST_F(WhoMaySpeak, remote_desktop_reports_act_for_their_own_user_who_is_not_at_the_console) {
  transport->defaultOwner = std::nullopt;
  transport->SetOwner(kAlicePort, 1000);
  transport->SetOwner(kBobPort, 1001);
  Login("bob", kBobPort);
  SeatConsoleUser("", std::nullopt);  // nobody at the console
  {
    platform::RegKey created;
    ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, created),
              platform::kErrorSuccess);
  }
  PowerControlState& power = ThePowerControlState();
  Logout().UserActive = 0;
  struct Step {
    const char* name;
    std::uint16_t port;
    int kind;
    std::string payload;
    bool answered;
    int session;  // RemoteDesktopSession afterwards
  };
  const std::vector<Step> steps = {
      {"alice's socket claims a remote session of bob", kAlicePort, LinkEvent::RemoteDesktop, "bob", false, 0},
      {"bob's socket claims a remote session of carol", kBobPort, LinkEvent::RemoteDesktop, "carol", false, 0},
      {"bob reports his remote session", kBobPort, LinkEvent::RemoteDesktop, "bob", true, 1},
      {"alice's unregistered socket reports its end", kAlicePort, LinkEvent::RemoteDesktopDisconnect, "1", false, 1},
      {"bob reports its end", kBobPort, LinkEvent::RemoteDesktopDisconnect, "1", true, 0},
  };
  for (const Step& step : steps) {
    transport->ClearSent();
    Handle(Event(step.kind, step.payload), Peer(step.port));
    EXPECT_EQ(SentTo(step.port).size(), step.answered ? 1u : 0u) << step.name;
    EXPECT_EQ(power.RemoteDesktopSession.load(), step.session) << step.name;
    if (step.kind == LinkEvent::RemoteDesktop && step.session == 1) {
      EXPECT_EQ(Logout().UserActive.load(), 1) << step.name;
      platform::RegKey key;
      ASSERT_EQ(platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kRead, key),
                platform::kErrorSuccess);
      std::string user;
      EXPECT_EQ(platform::RegQueryStringA(key, "ZelvaneUser", user, 256), platform::kErrorSuccess);
      EXPECT_EQ(user, "bob") << step.name;
    }
  }
  // Nobody is at the console when the remote session ends: the after-logout
  // tracking starts.
  EXPECT_EQ(Logout().LogoutThreadRunning.load(), 1);
  const std::string log = AgentLogText();
  EXPECT_EQ(log.find("ZLVRemoteDesktopConnect"), log.rfind("ZLVRemoteDesktopConnect")) << log;
  EXPECT_NE(log.find("ZLVRemoteDesktopConnect"), std::string::npos) << log;
  EXPECT_NE(log.find("ZLVRemoteDesktopDisConnect"), std::string::npos) << log;
  EXPECT_EQ(log.find("UdpReportNotConsoleUser"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// Who the link acts for: the console session's user, and root

class ConsoleSession : public LinkTest {
 protected:
  static constexpr std::uint16_t kRootPort = 50009;
  ConsoleSession() {
    transport->defaultOwner = std::nullopt;
    transport->SetOwner(kAlicePort, 1000);
    transport->SetOwner(kBobPort, 1001);
    transport->SetOwner(kRootPort, 0);
    uids["root"] = 0;
  }
};

// Every kind of report that acts on the session, from the console user,
// from another user and from root: what it changes. Another user's program
// is registered, audited and answered, and changes nothing else. Carol's
// program holds alice's port on a second loopback address: a program is its
// address and port, so it neither speaks for alice's program nor answers
// alice's notice.
TEST_F(ConsoleSession, table_of_report_kinds_and_senders) {
  // Programs of a second run: their new ports register with a heartbeat or
  // login, or, for a user without a registered program (root here), with any
  // report.
  constexpr std::uint16_t kAliceNewPort = 50011;
  constexpr std::uint16_t kBobNewPort = 50012;
  constexpr std::uint16_t kRootNewPort = 50019;
  transport->SetOwner(kAliceNewPort, 1000);
  transport->SetOwner(kBobNewPort, 1001);
  transport->SetOwner(kRootNewPort, 0);
  const platform::Endpoint carolAtAlicesPort{testing_support::kSecondLoopbackAddress, kAlicePort};
  transport->SetOwner(carolAtAlicesPort, 1002);
  PowerControlState& power = ThePowerControlState();
  LinkState& link = TheLinkState();
  const std::string today = DayFileDate(AgentClock().Now());
  using State = std::map<std::string, std::string>;
  const auto observe = [&](const platform::Endpoint& peer) {
    const auto entry = power.Users.AtPeer(peer);
    return State{
        {"UserActive", std::to_string(Logout().UserActive.load())},
        {"LogoutThreadRunning", std::to_string(Logout().LogoutThreadRunning.load())},
        {"dim armed", std::to_string(power.IdleActionArmed[kIdleDim].load())},
        {"IdleState", std::to_string(power.IdleState.load())},
        {"Ietime lines", std::to_string(testing_support::Occurrences(EventsFile(today), "Ietime # "))},
        {"brightness", std::to_string(brightness)},
        {"restore pending", std::to_string(link.BrightnessRestorePending.load())},
        {"CurrentUser", platform::Utf16ToUtf8(power.Users.CurrentUser())},
        {"schemes applied", std::to_string(schemeModes.size())},
        {"screen savers", std::to_string(screensavers)},
        {"idle runs", std::to_string(idleRuns.size())},
        {"snoozed", std::to_string(link.SnoozeChosen[3].load())},
        {"declined", std::to_string(link.SnoozeDeclined[3].load())},
        {"entry at port", entry ? platform::Utf16ToUtf8(entry->name) : ""},
        {"login lines", std::to_string(testing_support::Occurrences(AuditFile(today), "LoginUserName:"))},
    };
  };
  struct Row {
    const char* name;
    int kind;
    std::string payload;
    std::uint16_t from;
    State changes;  // against the state before; all else stays
    bool answered = true;  // else refused: neither answered nor handled
    std::uint32_t address = platform::kLoopbackAddress;
  };
  const std::string alice = std::to_string(kAlicePort);
  const std::string root = std::to_string(kRootPort);
  const std::vector<Row> rows = {
      {"heartbeat, console user", LinkEvent::Interrupt, "alice", kAliceNewPort,
       {{"UserActive", "1"}, {"LogoutThreadRunning", "0"}, {"dim armed", "1"}, {"IdleState", "1"},
        {"Ietime lines", "+1"}, {"brightness", "1"}, {"restore pending", "0"}, {"CurrentUser", "alice"}, {"entry at port", "alice"}}},
      {"heartbeat, another user", LinkEvent::Interrupt, "bob", kBobNewPort, {{"entry at port", "bob"}}},
      {"heartbeat, root", LinkEvent::Interrupt, "root", kRootNewPort,
       {{"UserActive", "1"}, {"LogoutThreadRunning", "0"}, {"dim armed", "1"}, {"IdleState", "1"},
        {"Ietime lines", "+1"}, {"brightness", "1"}, {"restore pending", "0"}, {"CurrentUser", "root"}, {"entry at port", "root"}, {"login lines", "+1"}}},
      {"login, console user", LinkEvent::LoginUser, "alice", kAliceNewPort,
       {{"UserActive", "1"}, {"LogoutThreadRunning", "0"}, {"dim armed", "1"}, {"IdleState", "1"},
        {"Ietime lines", "+1"}, {"brightness", "1"}, {"schemes applied", "1"}, {"entry at port", "alice"}, {"login lines", "+1"}}},
      // Another user's login lines are one a window: the row's own setup
      // wrote bob's.
      {"login, another user", LinkEvent::LoginUser, "bob", kBobNewPort, {{"entry at port", "bob"}}},
      {"login, root", LinkEvent::LoginUser, "root", kRootNewPort,
       {{"UserActive", "1"}, {"LogoutThreadRunning", "0"}, {"dim armed", "1"}, {"IdleState", "1"},
        {"Ietime lines", "+1"}, {"brightness", "1"}, {"schemes applied", "1"}, {"entry at port", "root"}, {"login lines", "+1"}}},
      {"snooze yes, console user", LinkEvent::SnoozeYes, "3", kAlicePort, {{"snoozed", "1"}}},
      {"snooze yes, another user", LinkEvent::SnoozeYes, "3", kBobPort, {}},
      // Root's program is not registered: a report of any kind registers it,
      // with its login line.
      {"snooze yes, root", LinkEvent::SnoozeYes, "3", kRootPort,
       {{"entry at port", "root"}, {"login lines", "+1"}}},
      {"snooze no, console user", LinkEvent::SnoozeNo, "3", kAlicePort, {{"declined", "1"}}},
      {"snooze no, another user", LinkEvent::SnoozeNo, "3", kBobPort, {}},
      {"snooze no, root", LinkEvent::SnoozeNo, "3", kRootPort,
       {{"entry at port", "root"}, {"login lines", "+1"}}},
      {"new idle period, console user", LinkEvent::IdleTime, "1", kAlicePort,
       {{"UserActive", "1"}, {"LogoutThreadRunning", "0"}, {"dim armed", "1"}, {"schemes applied", "1"},
        {"screen savers", "1"}}},
      {"new idle period, another user", LinkEvent::IdleTime, "1", kBobPort, {}},
      {"new idle period, root", LinkEvent::IdleTime, "1", kRootPort,
       {{"UserActive", "1"}, {"LogoutThreadRunning", "0"}, {"dim armed", "1"}, {"schemes applied", "1"},
        {"screen savers", "1"}, {"entry at port", "root"}, {"login lines", "+1"}}},
      // A second program of the console user, whose logged-in program keeps
      // its entry: the report acts, and registers nothing.
      {"new idle period, console user's second program", LinkEvent::IdleTime, "1", kAliceNewPort,
       {{"UserActive", "1"}, {"LogoutThreadRunning", "0"}, {"dim armed", "1"}, {"schemes applied", "1"},
        {"screen savers", "1"}}},
      {"new idle period, another user's program not registered", LinkEvent::IdleTime, "1", kBobNewPort, {}, false},
      {"input after idle, console user", LinkEvent::Reset, "100", kAlicePort,
       {{"dim armed", "1"}, {"IdleState", "1"}, {"Ietime lines", "+1"}, {"restore pending", "0"}}},
      {"input after idle, another user", LinkEvent::Reset, "100", kBobPort, {}},
      {"input after idle, root", LinkEvent::Reset, "100", kRootPort,
       {{"dim armed", "1"}, {"IdleState", "1"}, {"Ietime lines", "+1"}, {"restore pending", "0"},
        {"entry at port", "root"}, {"login lines", "+1"}}},
      {"input after idle, console user's second program", LinkEvent::Reset, "100", kAliceNewPort,
       {{"dim armed", "1"}, {"IdleState", "1"}, {"Ietime lines", "+1"}, {"restore pending", "0"}}},
      {"input after idle, another user's program not registered", LinkEvent::Reset, "100", kBobNewPort, {}, false},
      {"snooze yes, another user at the console user's port on a second address", LinkEvent::SnoozeYes, "3",
       kAlicePort, {}, true, testing_support::kSecondLoopbackAddress},
      {"input after idle, another user at the console user's port on a second address", LinkEvent::Reset, "100",
       kAlicePort, {}, true, testing_support::kSecondLoopbackAddress},
      {"new idle period, another user at the console user's port on a second address", LinkEvent::IdleTime, "1",
       kAlicePort, {}, true, testing_support::kSecondLoopbackAddress},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Alice's, bob's and carol's programs registered, and no other (an
    // agent started again); the notice of job 3 went to alice's.
    power.Users.ClearEntries();
    Login("alice", kAlicePort);
    Login("bob", kBobPort);
    Handle(Event(LinkEvent::LoginUser, "carol"), carolAtAlicesPort);
    AcknowledgeCommandsAt(kAlicePort);
    ASSERT_EQ(sendtouser(NoticeCommand, kSendAsReply, SchedulerNotice(3)).result, 1);
    // Every program answers its brightness.
    transport->onSend = [this](const platform::Endpoint& to, const std::string& bytes) { AnswerBrightness(to, bytes); };
    // Nobody active, an idle phase open with the display dimmed: the
    // after-logout ladder runs (input after idle then restores no brightness:
    // nothing is sent to anyone while nobody is logged on).
    settime(kSettimeIdleStart);
    power.IdleState = 2;
    power.IdleActionArmed[kIdleDim] = 0;
    Logout().UserActive = 0;
    Logout().LogoutThreadRunning = 1;
    link.BrightnessRestorePending = 1;
    link.SnoozeChosen[3] = 0;
    link.SnoozeDeclined[3] = 0;
    SetCurrentUser(u"");
    power.Users.SetCurrentUser(u"");
    brightness = screensavers = 0;
    schemeModes.clear();
    idleRuns.clear();
    transport->ClearSent();
    const platform::Endpoint from{row.address, row.from};
    const State before = observe(from);
    State expected = before;
    // A change is the value afterwards, or "+1": one line more.
    for (const auto& [key, value] : row.changes)
      expected[key] = value == "+1" ? std::to_string(std::stoi(before.at(key)) + 1) : value;

    Handle(Event(row.kind, row.payload), from);

    // Answered once; the working brightness may follow.
    std::vector<std::string> sent = SentTo(from);
    std::erase_if(sent, [](const std::string& bytes) { return bytes.compare(0, 2, "04") == 0; });
    if (row.answered) EXPECT_EQ(sent, std::vector<std::string>{std::string("\0\0\0\x19", 4)});
    else EXPECT_TRUE(sent.empty());
    const State after = observe(from);
    for (const auto& [key, value] : expected) EXPECT_EQ(after.at(key), value) << key;
  }
}

// A notice the scheduler raises after another user's program was heard
// from goes to the console user's program, and only its answer counts.
TEST_F(ConsoleSession, a_scheduler_notice_after_another_users_heartbeat_reaches_the_console_users_program) {
  Login("alice", kAlicePort);
  Login("bob", kBobPort);
  AcknowledgeCommandsAt(kAlicePort);
  SetSessionSender(nullptr);
  Handle(Event(LinkEvent::Interrupt, "bob"), Peer(kBobPort));
  transport->ClearSent();
  AgentSchedulerEffects(10).SendNotice(SchedulerNoticeText(3), 5);
  ASSERT_EQ(SentTo(kAlicePort).size(), 1u);
  EXPECT_EQ(SentTo(kAlicePort)[0].substr(0, 2), "16");
  EXPECT_TRUE(SentTo(kBobPort).empty());
  Handle(Event(LinkEvent::SnoozeYes, "3"), Peer(kBobPort));
  EXPECT_EQ(TheLinkState().SnoozeChosen[3].load(), 0);
  Handle(Event(LinkEvent::SnoozeYes, "3"), Peer(kAlicePort));
  EXPECT_EQ(TheLinkState().SnoozeChosen[3].load(), 1);
}

// The console user's program bound to a second loopback address, another
// user's to the same port on 127.0.0.1: commands go to the address and port
// the console user's program sends from, and only its answer counts.
TEST_F(ConsoleSession, commands_go_to_the_address_and_port_of_the_console_users_program_and_only_its_answer_counts) {
  const platform::Endpoint alice{testing_support::kSecondLoopbackAddress, kAlicePort};
  const platform::Endpoint carol = Peer(kAlicePort);
  transport->SetOwner(alice, 1000);
  transport->SetOwner(carol, 1002);
  Handle(Event(LinkEvent::LoginUser, "alice"), alice);
  Handle(Event(LinkEvent::LoginUser, "carol"), carol);
  transport->ClearSent();
  std::optional<platform::Endpoint> answerer = carol;
  transport->onSend = [&](const platform::Endpoint& to, const std::string& bytes) {
    if (bytes.size() > 4 && to == alice && answerer) transport->Push(*answerer, Ack(), 1s);
  };
  EXPECT_EQ(sendtouser(LockCommand, kSendToConsoleUser).result, 0);  // carol's acknowledgement is no answer
  answerer = alice;
  EXPECT_EQ(sendtouser(LockCommand, kSendToConsoleUser).result, 1);
  EXPECT_EQ(SentTo(alice).size(), 2u);
  EXPECT_TRUE(SentTo(carol).empty());
}

// The link's rights (the console user's uid) and its addressing (the name
// Findusername gives) are one person as the machine names it, or nobody for
// both: a machine folder that names no session seats nobody, whoever the
// file names.
TEST_F(ConsoleSession, the_link_names_one_console_user_for_rights_and_address) {
  zlv::SetMachineSources(nullptr, nullptr);  // the machine's own readers
  const std::optional<std::uint32_t> nobodyUid = platform::UserIdOf("nobody");
  ASSERT_TRUE(nobodyUid.has_value());
  struct Case {
    const char* what;
    platform::ConsoleSession console;
    std::u16string name;
    std::optional<std::uint32_t> uid;
  };
  const std::vector<Case> cases = {
      {"a user at the console", {.sessionId = 1, .userName = "nobody", .uid = nobodyUid}, u"nobody", nobodyUid},
      {"a user without a uid in the file", {.sessionId = 1, .userName = "root"}, u"root", 0},
      {"no session, though the file names root",
       {.sessionId = platform::kNoConsoleSession, .userName = "root", .uid = 0}, u"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::WriteActiveConsoleSession(c.console));
    EXPECT_EQ(link_records::FindConsoleUser(), c.name);
    EXPECT_EQ(link_records::ConsoleUserId(), c.uid);
  }
}

// With nobody at the console no program is the console user's: the
// machine's commands go nowhere (each caller gets 0, with a line saying
// why), however many other users' programs are registered.
TEST_F(ConsoleSession, with_nobody_at_the_console_no_command_is_sent) {
  Login("bob", kBobPort);
  SeatConsoleUser("", std::nullopt);
  SetSessionSender(nullptr);
  AcknowledgeCommandsAt(kBobPort);
  transport->ClearSent();
  Logout().LogoutThreadRunning = 0;
  struct Case {
    int command;
    int mode;
  };
  for (const Case& c : {Case{LockCommand, kSendToConsoleUser}, Case{BrightnessCommand, kSendAsReply},
                        Case{ScreenSaverOffCommand, kSendToConsoleUser}, Case{NoticeCommand, kSendAsReply}}) {
    EXPECT_EQ(sendtouser(c.command, c.mode).result, 0) << c.command;
    EXPECT_NE(AgentLogText().find("InfoS:UdpNoConsoleUser\tCommand:" + std::to_string(c.command)), std::string::npos)
        << c.command;
  }
  EXPECT_FALSE(ZLVScreenLock(kLockOnly));
  EXPECT_TRUE(transport->sent().empty());
}

// After the agent started again the console user's program is first heard
// through a report that names nobody: registered under its owner's account
// name, it gets its login line then, once; its next heartbeat finds the
// entry and writes none.
TEST_F(ConsoleSession, a_program_registered_by_its_owner_after_a_restart_gets_its_login_line_once) {
  Login("alice", kAlicePort);
  ThePowerControlState().Users.ClearEntries();  // the endpoint's start
  const std::string today = DayFileDate(AgentClock().Now());
  const auto lines = [&] { return testing_support::Occurrences(AuditFile(today), "\t LoginUserName:alice"); };
  ASSERT_EQ(lines(), 1u);
  Handle(Event(LinkEvent::IdleTime, "1"), Peer(kAlicePort));
  EXPECT_EQ(lines(), 2u);
  Handle(Event(LinkEvent::Interrupt, "alice"), Peer(kAlicePort));
  Handle(Event(LinkEvent::Reset, "100"), Peer(kAlicePort));
  EXPECT_EQ(lines(), 2u);
  const auto entry = ThePowerControlState().Users.FindForConsole(u"alice");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->peer, Peer(kAlicePort));
}

// Every login that registers its program writes its login line, also one
// acted on after that program has ended: a second program logs in (its
// program entered as the login came), and before an actor takes the login
// the program ends: the console user's is found gone by a command, another
// user's port is taken by a third user's login. The login, acted on last,
// moves nothing and still writes its line.
TEST_F(ConsoleSession, a_login_acted_on_after_its_program_ended_still_writes_its_login_line) {
  constexpr std::uint16_t kSecondPort = 50011;
  struct Row {
    const char* name;
    std::string user;
    std::uint32_t uid;
    std::uint16_t firstPort;
    std::function<void()> end;  // of the second program, before the login is acted on
  };
  const std::vector<Row> rows = {
      {"the console user's, found gone by a command", "alice", 1000, kAlicePort,
       [&] {
         transport->SetOwner(kSecondPort, std::nullopt);
         EXPECT_EQ(sendtouser(LockCommand, kSendToConsoleUser).result, 0);
       }},
      {"another user's, whose port a third user's login took", "bob", 1001, kBobPort,
       [&] {
         transport->SetOwner(kSecondPort, 1002);
         Take(Event(LinkEvent::LoginUser, "carol"), Peer(kSecondPort));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ThePowerControlState().Users.ClearEntries();
    transport->SetOwner(row.firstPort, row.uid);
    Login(row.user, row.firstPort);
    const std::string today = DayFileDate(AgentClock().Now());
    const std::string line = "\t LoginUserName:" + row.user;
    const std::size_t before = testing_support::Occurrences(AuditFile(today), line);
    transport->SetOwner(kSecondPort, row.uid);
    // A window of its own: another user's login lines are one a window.
    clock.fake.Advance(kRepeatWindow);
    Take(Event(LinkEvent::LoginUser, row.user), Peer(kSecondPort));  // answered; its action waits
    const std::u16string user = platform::Utf8ToUtf16(row.user);
    // The user's entry at the second program's address and port.
    const auto at = [&]() -> std::optional<platform::Endpoint> {
      const auto entry = ThePowerControlState().Users.AtPeer(Peer(kSecondPort));
      if (!entry || entry->name != user) return std::nullopt;
      return entry->peer;
    };
    ASSERT_EQ(at(), Peer(kSecondPort)) << "entered as it came";
    row.end();
    ASSERT_EQ(at(), std::nullopt) << "its program has ended";
    ActOnWaitingEvents();
    EXPECT_EQ(testing_support::Occurrences(AuditFile(today), line), before + 1);
    EXPECT_EQ(at(), std::nullopt) << "the late login moves nothing";
  }
}

// A command that finds no program of the console user (none registered, or
// the registered one has ended) says so once a window, with the uid; the
// rest of the window is counted in its count line. Nothing is sent.
TEST_F(ConsoleSession, a_command_without_a_program_of_the_console_user_is_logged_once_a_window) {
  const std::string none = "InfoS:UdpNoProgramOfConsoleUser\tCommand:8\tUid:1000";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sendtouser(LockCommand, kSendToConsoleUser).result, 0);
  EXPECT_EQ(testing_support::Occurrences(AgentLogText(), none), 1u) << AgentLogText();
  clock.fake.Advance(kRepeatWindow);
  // Alice's program logs in and ends: its socket is gone.
  Login("alice", kAlicePort);
  transport->SetOwner(kAlicePort, std::nullopt);
  transport->ClearSent();
  EXPECT_EQ(sendtouser(BrightnessCommand, kSendToConsoleUser).result, 0);
  EXPECT_EQ(sendtouser(LockCommand, kSendToConsoleUser).result, 0);
  const std::string log = AgentLogText();
  EXPECT_EQ(testing_support::Occurrences(log, "InfoS:UdpNoProgramOfConsoleUser\tCommand:4\tUid:1000"), 1u) << log;
  EXPECT_EQ(testing_support::Occurrences(log, none), 1u) << log;
  EXPECT_NE(log.find("Repeated\tCount:2\tSince:2026/03/02 08:00:00\tLine:UdpNoProgramOfConsoleUser"),
            std::string::npos)
      << log;
  EXPECT_TRUE(transport->sent().empty());
  EXPECT_FALSE(ThePowerControlState().Users.FindForConsole(u"alice"));
}

// An actor's commands answer the program whose event it acts on: the
// working brightness of root's input after idle goes to root's program, the
// idle decision on a report of the console user's second program answers
// that program; a command raised for the machine goes to the console
// user's registered program.
TEST_F(ConsoleSession, an_actors_commands_answer_the_program_whose_event_it_acts_on) {
  constexpr std::uint16_t kAliceSecondPort = 50011;
  transport->SetOwner(kAliceSecondPort, 1000);
  Login("alice", kAlicePort);
  brightnessTo.clear();
  TheLinkState().BrightnessRestorePending = 1;
  Handle(Event(LinkEvent::Reset, "100"), Peer(kRootPort));
  EXPECT_EQ(brightnessTo, (std::vector<std::optional<ReplyTo>>{ReplyTo{Peer(kRootPort), 0}}));
  Handle(Event(LinkEvent::IdleTime, "5"), Peer(kAliceSecondPort));
  EXPECT_EQ(idleRuns, std::vector<std::int64_t>{5});
  EXPECT_EQ(idleDecider->repliesTo, (std::vector<std::optional<ReplyTo>>{ReplyTo{Peer(kAliceSecondPort), 1000}}));
  AcknowledgeCommandsAt(kAlicePort);
  transport->ClearSent();  // the login's brightness went to alice's program
  EXPECT_EQ(sendtouser(DimCommand, kSendAsReply).result, 1);
  const auto commands = [&](std::uint16_t port) {
    const auto sent = SentTo(port);
    return std::count_if(sent.begin(), sent.end(), [](const std::string& bytes) { return bytes.size() > 4; });
  };
  EXPECT_EQ(commands(kAlicePort), 1);
  EXPECT_EQ(commands(kAliceSecondPort), 0);
}

// Every login that enters its program writes its line as it enters, whatever
// becomes of its event: a login whose event a full queue drops too. Another
// user's login lines are one a window; the further ones of the window are
// counted in one line of the audit file once it has ended.
TEST_F(ConsoleSession, a_login_writes_its_line_as_it_enters_its_program_whatever_becomes_of_its_event) {
  uids["dave"] = 1003;
  const auto lines = [&](const std::string& user) {
    return testing_support::Occurrences(AuditFile(DayFileDate(AgentClock().Now())), "\t LoginUserName:" + user);
  };
  // Each queue full: the console user's with her own idle reports (which
  // never collapse), the other users' with bob's heartbeats from as many
  // programs (each its own sender), within each second's budget.
  Login("alice", kAlicePort);
  for (std::size_t i = 0; i < kMaxWaitingLinkEvents; ++i) {
    if (i % 100 == 99) clock.fake.Advance(1s);
    Take(Event(LinkEvent::IdleTime, std::to_string(2 + i % 50)), Peer(kAlicePort));
    const auto port = static_cast<std::uint16_t>(40000 + i);
    transport->SetOwner(port, 1001);
    Take(Event(LinkEvent::Interrupt, "bob"), Peer(port));
  }
  clock.fake.Advance(1s);
  const std::size_t aliceBefore = lines("alice");
  struct Row {
    const char* name;
    std::string user;
    std::uint32_t uid;
    std::uint16_t port;
    std::size_t written;  // lines of this row
  };
  const std::vector<Row> rows = {
      {"the console user's, its event dropped", "alice", 1000, 50021, 1},
      {"another user's first of the window, its event dropped", "dave", 1003, 50022, 1},
      {"another user's second of the window: counted", "dave", 1003, 50023, 0},
      {"the console user's again: each one written", "alice", 1000, 50024, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    transport->SetOwner(row.port, row.uid);
    const std::size_t before = lines(row.user);
    Take(Event(LinkEvent::LoginUser, row.user), Peer(row.port));
    EXPECT_EQ(lines(row.user) - before, row.written);
    const auto entry = ThePowerControlState().Users.AtPeer(Peer(row.port));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, platform::Utf8ToUtf16(row.user));
  }
  EXPECT_EQ(lines("alice") - aliceBefore, 2u);
  std::string log = AgentLogText();
  EXPECT_NE(log.find("InfoS:UdpReportDropped\tKind:2\tPort:50021"), std::string::npos) << log;
  EXPECT_NE(log.find("InfoS:UdpReportDropped\tKind:2\tPort:50022"), std::string::npos) << log;
  // The window ends: the count of dave's held line comes into the audit file
  // before his next login's line, and nothing of it into the agent's log.
  const std::string since = EventStamp(AgentClock().Now());
  clock.fake.Advance(kRepeatWindow);
  transport->SetOwner(50025, 1003);
  Take(Event(LinkEvent::LoginUser, "dave"), Peer(50025));
  const std::string audit = AuditFile(DayFileDate(AgentClock().Now()));
  const std::string now = EventStamp(AgentClock().Now());
  const std::string count = now + "\t RepeatedLogins:1 Since:" + since + " User:" + DescribeUser(1003) + "\r\n";
  const std::string login = now + "\t LoginUserName:dave\r\n";
  EXPECT_NE(audit.find(count + login), std::string::npos) << audit;
  EXPECT_EQ(lines("dave"), 2u);
  log = AgentLogText();
  EXPECT_EQ(log.find("LoginUserName"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// Senders not yet confirmed: a datagram is its sender's only when the
// socket that sent it was named at its port before it came (the fake socket
// says which ones were)

using Unconfirmed = ConsoleSession;

// A datagram not shown to be its sender's (another user's report from a
// port that the console user's program held by the time it was read, a
// sweep) is answered as any other and acts for nobody while nothing
// confirms it: it moves no idle action, no snooze answer, no entry, and says
// so once per sender and kind.
TEST_F(Unconfirmed, a_datagram_not_shown_to_be_its_senders_is_answered_and_acts_for_nobody) {
  wmi.Set(u"Select * from Win32_ComputerSystem", {testing_support::Rec({{u"UserName", testing_support::Text(u"DOM\\alice")}})});
  const std::string ack("\0\0\0\x19", 4);
  struct Case {
    const char* name;
    std::string datagram;
    std::string answer;  // empty: none
    bool logged;
  };
  const std::vector<Case> cases = {
      {"45 idle minutes", Event(LinkEvent::IdleTime, "45"), ack, true},
      // Said once per sender and kind in a window: the 45 minutes said it.
      {"a new idle period", Event(LinkEvent::IdleTime, "1"), ack, false},
      {"input after idle", Event(LinkEvent::Reset, "100"), ack, true},
      {"a heartbeat", Event(LinkEvent::Interrupt, "alice"), ack, true},
      {"a remote desktop", Event(LinkEvent::RemoteDesktop, "alice"), ack, true},
      {"a snooze answer to the notice awaited", Event(LinkEvent::SnoozeYes, "3"), ack, true},
      {"the user-name query", Event(LinkEvent::UserNameQuery, "1"), std::string("DOM\\alice\0", 10), false},
      {"an acknowledgement", Ack(), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThePowerControlState().Users.ClearEntries();
    Login("alice", kAlicePort);
    AcknowledgeCommandsAt(kAlicePort);
    ASSERT_EQ(sendtouser(NoticeCommand, kSendAsReply, SchedulerNotice(3)).result, 1);
    transport->onSend = nullptr;
    WaitReaderIdle();
    ActOnWaitingEvents();
    idleRuns.clear();
    brightnessTo.clear();
    ThePowerControlState().IdleState = 2;
    ThePowerControlState().IdleActionArmed[kIdleDim] = 0;
    TheLinkState().SnoozeChosen[3] = 0;
      transport->ClearSent();
    const std::size_t linesBefore = testing_support::Occurrences(AgentLogText(), "InfoS:UdpSenderNotConfirmed");
    Handle(c.datagram, Peer(kAlicePort), false);
    const auto sent = SentTo(kAlicePort);
    if (c.answer.empty()) EXPECT_TRUE(sent.empty());
    else EXPECT_EQ(sent, std::vector<std::string>{c.answer});
    EXPECT_TRUE(idleRuns.empty());
    EXPECT_TRUE(brightnessTo.empty());
    EXPECT_EQ(ThePowerControlState().IdleState.load(), 2);
    EXPECT_EQ(ThePowerControlState().RemoteDesktopSession.load(), 0);
    EXPECT_EQ(TheLinkState().SnoozeChosen[3].load(), 0);
      EXPECT_EQ(testing_support::Occurrences(AgentLogText(), "InfoS:UdpSenderNotConfirmed") - linesBefore,
              c.logged ? 1u : 0u);
  }
}

// A login is its program's first datagram: it is answered at once, and
// registers and acts once the program's next datagram, from the same socket,
// confirms it. The console user's actor sends the working brightness at
// once, whose answer confirms it; another user's waits for its program's
// next datagram; a login whose port another socket took meanwhile is
// forgotten.
TEST_F(Unconfirmed, a_login_registers_and_acts_once_its_programs_next_datagram_confirms_it) {
  const auto loginLines = [&](const std::string& user) {
    return testing_support::Occurrences(AuditFile(DayFileDate(AgentClock().Now())), "\t LoginUserName:" + user);
  };
  // The console user's: the brightness goes to the program at once; its answer confirms the login.
  {
    SCOPED_TRACE("the console user's");
    Handle(Event(LinkEvent::LoginUser, "alice"), Peer(kAlicePort), false);
    // Answered, then sent its brightness, whose answer (the program's next
    // datagram, from the same socket) confirmed the login.
    const std::vector<std::string> sent = SentTo(kAlicePort);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(IsAck(sent[0]));
    EXPECT_EQ(sent[1].substr(0, 8), "04030075");
    EXPECT_EQ(sent[2].substr(0, 8), "04030080");
    ASSERT_TRUE(ThePowerControlState().Users.AtPeer(Peer(kAlicePort)));
    EXPECT_EQ(loginLines("alice"), 1u);
    EXPECT_EQ(brightnessTo, (std::vector<std::optional<ReplyTo>>{ReplyTo{Peer(kAlicePort), 1000}}))
        << "the brightness is not sent twice";
    EXPECT_EQ(schemeModes.size(), 1u) << "the login applied the scheme";
    EXPECT_EQ(transport->Paths(), std::vector<platform::Endpoint>{Peer(kAlicePort)}) << "a path, while one is free";
  }
  // Another user's: nothing until its heartbeat, which registers it with the login's line.
  {
    SCOPED_TRACE("another user's");
    schemeModes.clear();
    Handle(Event(LinkEvent::LoginUser, "bob"), Peer(kBobPort), false);
    EXPECT_EQ(ThePowerControlState().Users.AtPeer(Peer(kBobPort)), std::nullopt);
    EXPECT_EQ(loginLines("bob"), 0u);
    EXPECT_EQ(transport->Paths().size(), 1u) << "no path for another user's program";
    Handle(Event(LinkEvent::Interrupt, "bob"), Peer(kBobPort));
    ASSERT_TRUE(ThePowerControlState().Users.AtPeer(Peer(kBobPort)));
    EXPECT_EQ(loginLines("bob"), 1u);
  }
  // A port that changed hands before the program's next datagram: the login is forgotten.
  {
    SCOPED_TRACE("a port that changed hands");
    constexpr std::uint16_t kPort = 50031;
    transport->SetOwner(kPort, 1000);
    answerBrightness = false;  // the program ends before it answers
    schemeModes.clear();
    brightnessTo.clear();
    Handle(Event(LinkEvent::LoginUser, "alice"), Peer(kPort), false);
    EXPECT_EQ(brightnessTo.size(), 1u);
    transport->SetInode(Peer(kPort), 777);  // another socket of alice's holds the port now
    Handle(Event(LinkEvent::Interrupt, "alice"), Peer(kPort));
    EXPECT_TRUE(schemeModes.empty()) << "the login never acted";
    EXPECT_EQ(loginLines("alice"), 1u) << "nor wrote its line";
    const auto entry = ThePowerControlState().Users.AtPeer(Peer(kPort));
    ASSERT_TRUE(entry) << "the heartbeat moved her entry to its program";
    EXPECT_EQ(entry->name, u"alice");
  }
}

// Every login that is confirmed writes its line, even when another program
// of the same name registered between the login and its confirmation (it
// moves nothing then: the newer program keeps the entry). Another user's
// lines, the first of a window written and the further ones counted.
TEST_F(Unconfirmed, a_login_confirmed_after_another_program_of_its_name_registered_still_writes_its_line) {
  constexpr std::uint16_t kA = 50041, kB = 50042;
  for (const std::uint16_t port : {kA, kB}) transport->SetOwner(port, 1001);  // bob's two programs
  transport->SetInode(Peer(kA), 4101);
  transport->SetInode(Peer(kB), 4102);
  const std::string today = DayFileDate(AgentClock().Now());
  const auto step = [&](std::chrono::milliseconds after, int kind, std::uint16_t port, bool confirmed) {
    clock.fake.Advance(after);
    Handle(Event(kind, "bob"), Peer(port), confirmed);
  };
  step(0ms, LinkEvent::LoginUser, kA, false);
  step(1000ms, LinkEvent::Interrupt, kA, true);  // confirms A's login
  step(2000ms, LinkEvent::LoginUser, kB, false);
  step(500ms, LinkEvent::Interrupt, kA, true);  // A registers again, after B's login came
  step(5500ms, LinkEvent::Interrupt, kB, true);  // confirms B's login
  WriteAllHeldCommands();
  const std::string audit = AuditFile(today);
  EXPECT_EQ(testing_support::Occurrences(audit, "\t LoginUserName:bob"), 1u) << audit;
  EXPECT_EQ(testing_support::Occurrences(audit, "RepeatedLogins:1 "), 1u) << "B's line, counted: " << audit;
  const auto entry = ThePowerControlState().Users.FindForConsole(u"bob");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->peer, Peer(kB)) << "B's heartbeat, the newest, holds the entry";
}

// In debug mode each datagram answered by kind prints its line once, and a
// login that registers prints its own, a program's first login too (it is
// answered before it is confirmed, and registers once it is).
TEST_F(Unconfirmed, a_programs_first_login_prints_its_debug_lines) {
  TheFrameState().DebugFlag = 1;
  transport->SetOwner(kBobPort, 1001);
  testing::internal::CaptureStdout();
  Handle(Event(LinkEvent::LoginUser, "alice"), Peer(kAlicePort), false);  // confirmed by its brightness's answer
  Handle(Event(LinkEvent::LoginUser, "bob"), Peer(kBobPort), false);
  Handle(Event(LinkEvent::Interrupt, "bob"), Peer(kBobPort));  // confirms bob's login
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  TheFrameState().DebugFlag = 0;
  const auto count = [&](const std::string& line) { return testing_support::Occurrences(out, line); };
  EXPECT_EQ(count("ZLVCmd:2\tIdletime:0\tPortno:" + std::to_string(kAlicePort) + "\tUsernmae:alice\n"), 1u) << out;
  EXPECT_EQ(count("login Username:alice\tindex:"), 1u) << out;
  EXPECT_EQ(count("ZLVCmd:2\tIdletime:0\tPortno:" + std::to_string(kBobPort) + "\tUsernmae:bob\n"), 1u) << out;
  EXPECT_EQ(count("ZLVCmd:5\tIdletime:0\tPortno:" + std::to_string(kBobPort) + "\tUsernmae:bob\n"), 1u) << out;
  EXPECT_EQ(count("login Username:bob\tindex:"), 1u) << out;
}

// A path offered to a login not yet confirmed makes way for a newer login
// when none is free (programs that restart one after another leave such
// logins behind them); a registered program's path stays.
TEST_F(Unconfirmed, a_newer_login_takes_the_path_of_an_earlier_unconfirmed_one_never_a_registered_programs) {
  Handle(Event(LinkEvent::LoginUser, "alice"), Peer(kAlicePort), false);
  ASSERT_TRUE(ThePowerControlState().Users.AtPeer(Peer(kAlicePort)));
  answerBrightness = false;  // the newer programs' logins stay unconfirmed
  std::vector<std::uint16_t> ports;
  for (std::uint16_t port = 50041; port < 50041 + kMaxLinkPaths + 2; ++port) {
    transport->SetOwner(port, 1000);
    Handle(Event(LinkEvent::LoginUser, "alice"), Peer(port), false);
    ports.push_back(port);
  }
  const std::vector<platform::Endpoint> paths = transport->Paths();
  EXPECT_EQ(paths.size(), kMaxLinkPaths);
  EXPECT_NE(std::find(paths.begin(), paths.end(), Peer(kAlicePort)), paths.end()) << "the registered program's";
  EXPECT_NE(std::find(paths.begin(), paths.end(), Peer(ports.back())), paths.end()) << "the newest login's";
  EXPECT_EQ(std::find(paths.begin(), paths.end(), Peer(ports.front())), paths.end()) << "the oldest made way";
}

// A port that another socket shares with the one named there is nobody's:
// whatever comes from it is answered as its kind asks and acts for nobody.
// It registers nothing and writes no line, confirms no login (not even as
// the answer to the login's brightness) and no report, spends no user's
// budget, and never reaches an exchange.
TEST_F(Unconfirmed, a_datagram_from_a_shared_port_is_answered_and_acts_for_nobody) {
  wmi.Set(u"Select * from Win32_ComputerSystem", {testing_support::Rec({{u"UserName", testing_support::Text(u"DOM\\alice")}})});
  PowerControlState& power = ThePowerControlState();
  const std::string today = DayFileDate(AgentClock().Now());
  const auto loginLines = [&] { return testing_support::Occurrences(AuditFile(today), "LoginUserName:alice"); };
  const std::string ack("\0\0\0\x19", 4);
  struct Case {
    const char* name;
    std::string datagram;
    std::string answer;  // empty: none
  };
  const std::vector<Case> cases = {
      {"a login naming the console user", Event(LinkEvent::LoginUser, "alice"), ack},
      {"a heartbeat", Event(LinkEvent::Interrupt, "alice"), ack},
      {"45 idle minutes", Event(LinkEvent::IdleTime, "45"), ack},
      {"input after idle", Event(LinkEvent::Reset, "100"), ack},
      {"a snooze answer", Event(LinkEvent::SnoozeYes, "3"), ack},
      {"the user-name query", Event(LinkEvent::UserNameQuery, "1"), std::string("DOM\\alice\0", 10)},
      {"an acknowledgement", Ack(), ""},
  };
  transport->SetShared(kAlicePort, true);
  Logout().UserActive = 1;
  power.IdleState = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport->ClearSent();
    Handle(c.datagram, Peer(kAlicePort));
    const auto sent = SentTo(kAlicePort);
    if (c.answer.empty()) EXPECT_TRUE(sent.empty());
    else EXPECT_EQ(sent, std::vector<std::string>{c.answer});
    EXPECT_FALSE(power.Users.AtPeer(Peer(kAlicePort)));
    EXPECT_EQ(loginLines(), 0u);
    EXPECT_TRUE(idleRuns.empty());
    EXPECT_EQ(power.IdleState.load(), 2);
    EXPECT_EQ(TheLinkState().SnoozeChosen[3].load(), 0);
  }
  // The port is alice's program's alone again: its report acts, and nothing
  // that came while it was shared is kept for it.
  transport->SetShared(kAlicePort, false);
  Handle(Event(LinkEvent::IdleTime, "46"), Peer(kAlicePort));
  EXPECT_EQ(idleRuns, std::vector<std::int64_t>{46});

  // A login's brightness answered from a shared port confirms nothing.
  const std::size_t linesBefore = loginLines();  // the report above registered alice's program
  constexpr std::uint16_t kPort = 50033;
  transport->SetOwner(kPort, 1000);
  transport->onSend = [&](const platform::Endpoint& to, const std::string& bytes) {
    if (to.port != kPort || bytes.size() <= 4) return;
    transport->SetShared(kPort, true);  // another socket binds beside it and answers
    transport->Push(to, Ack());
  };
  Handle(Event(LinkEvent::LoginUser, "alice"), Peer(kPort), false);
  WaitReaderIdle();
  transport->onSend = nullptr;
  EXPECT_FALSE(power.Users.AtPeer(Peer(kPort)));
  EXPECT_EQ(loginLines(), linesBefore);

  // Many datagrams from a shared port in one second spend no user's budget:
  // alice's own program is still answered.
  transport->SetShared(kAlicePort, true);
  transport->ClearSent();
  for (int i = 0; i < 2 * kLinkDatagramsPerOwnerPerSecond; ++i)
    Take(Event(LinkEvent::Interrupt, "alice"), Peer(kAlicePort));
  constexpr std::uint16_t kAliceOwnPort = 50034;
  transport->SetOwner(kAliceOwnPort, 1000);
  Take(Event(LinkEvent::Interrupt, "alice"), Peer(kAliceOwnPort));
  EXPECT_EQ(SentTo(kAliceOwnPort), std::vector<std::string>{ack});
  EXPECT_EQ(SentTo(kAlicePort).size(), static_cast<std::size_t>(kLinkDatagramsPerOwnerPerSecond))
      << "answered within the budget that nobody's datagrams share";
}

// A login of the console user's program, through the real command sender and
// its gates, on the platform clock: the commands its program is sent, in
// order, and what acted. Whatever confirms the login (the answer to its
// brightness, or the program's next datagram), its two brightness commands
// go out within a second of that, then, in order, the flags, the
// registration with its line, the idle actions re-armed, the scheme, the
// "Ietime" line and the proxy query. Nobody at the console before (the
// after-logout phase) keeps nothing from going out: the login ends it.
TEST_F(Unconfirmed, a_login_sends_its_brightness_and_acts_once_confirmed_whatever_came_before_it) {
  constexpr std::uint16_t kAliceOldPort = 50013;
  transport->SetOwner(kAliceOldPort, 1000);
  PowerControlState& power = ThePowerControlState();
  const std::string today = DayFileDate(AgentClock().Now());
  ProxySettings proxy;
  proxy.UseProxy = u"YES";
  LiveProxySettings().Replace(proxy);
  enum class Before { kSeated, kNobodyLoggedOn, kLogoff, kAgentRestart };
  enum class Program { kAnswers, kAnswersLate, kNeverAnswers, kHeartbeatFirst };
  struct Row {
    const char* name;
    Before before;
    Program program;
    std::vector<std::string> commands;  // sent to the program, in order
    bool acts;
  };
  const std::vector<std::string> loginOnly = {"04", "04", "20"};
  // Unanswered, the lowered brightness goes three times, and the working one
  // once to a program that left a whole command unanswered.
  const std::vector<std::string> unanswered = {"04", "04", "04", "04"};
  std::vector<std::string> lateAnswer = unanswered;
  lateAnswer.insert(lateAnswer.end(), loginOnly.begin(), loginOnly.end());
  const std::vector<Row> rows = {
      {"seated at the agent's start", Before::kSeated, Program::kAnswers, loginOnly, true},
      {"seated after nobody was logged on", Before::kNobodyLoggedOn, Program::kAnswers, loginOnly, true},
      {"after a logoff", Before::kLogoff, Program::kAnswers, loginOnly, true},
      {"after an agent restart", Before::kAgentRestart, Program::kAnswers, loginOnly, true},
      {"answers its brightness late", Before::kNobodyLoggedOn, Program::kAnswersLate, lateAnswer, true},
      {"never answers", Before::kNobodyLoggedOn, Program::kNeverAnswers, unanswered, false},
      {"never answers, seated at the agent's start", Before::kSeated, Program::kNeverAnswers, unanswered, false},
      {"its heartbeat confirms it before the actor takes it", Before::kNobodyLoggedOn, Program::kHeartbeatFirst,
       loginOnly, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    power.Users.ClearEntries();
    RestartLink();
      ThePowerControlState().IdleActionArmed[kIdleDim] = 1;
    if (row.before == Before::kLogoff || row.before == Before::kAgentRestart) {
      Login("alice", kAliceOldPort);
      ASSERT_TRUE(power.Users.AtPeer(Peer(kAliceOldPort)));
    }
    if (row.before == Before::kAgentRestart) {
      power.Users.ClearEntries();
      RestartLink();
    }
    const bool nobody = row.before == Before::kNobodyLoggedOn || row.before == Before::kLogoff;
    Logout().LogoutThreadRunning = nobody ? 1 : 0;
    Logout().UserActive = 0;
    settime(kSettimeIdleStart);
    power.IdleState = 2;
    power.IdleActionArmed[kIdleDim] = 0;
    schemeModes.clear();
    const std::size_t ietimeBefore = testing_support::Occurrences(EventsFile(today), "Ietime # ");
    const std::size_t linesBefore = testing_support::Occurrences(AuditFile(today), "LoginUserName:alice");

    struct Command {
      std::uint64_t tick;
      std::string number;
    };
    std::mutex sentMutex;
    std::vector<Command> commands;
    std::atomic<bool> answers = row.program != Program::kAnswersLate && row.program != Program::kNeverAnswers;
    transport->onSend = [&](const platform::Endpoint& to, const std::string& bytes) {
      if (to != Peer(kAlicePort) || bytes.size() <= 4) return;
      {
        std::lock_guard lock(sentMutex);
        commands.push_back({clock.fake.TickCount64(), bytes.substr(0, 2)});
      }
      if (answers) transport->Push(to, Ack());
    };
    const std::string login = Event(LinkEvent::LoginUser, "alice");
    std::uint64_t confirmedAt = clock.fake.TickCount64();
    switch (row.program) {
      case Program::kAnswers:
      case Program::kNeverAnswers:
        Handle(login, Peer(kAlicePort), false);
        break;
      case Program::kAnswersLate:
        Handle(login, Peer(kAlicePort), false);
        answers = true;
        confirmedAt = clock.fake.TickCount64();
        Handle(Ack(), Peer(kAlicePort));  // its answer to the brightness, after the sends gave up
        break;
      case Program::kHeartbeatFirst:
        Take(login, Peer(kAlicePort), false);
        clock.fake.Advance(300ms);
        confirmedAt = clock.fake.TickCount64();
        Take(Event(LinkEvent::Interrupt, "alice"), Peer(kAlicePort));
        ActOnWaitingEvents();
        break;
    }
    WaitReaderIdle();
    transport->onSend = nullptr;

    std::vector<std::string> numbers;
    for (const Command& c : commands) numbers.push_back(c.number);
    EXPECT_EQ(numbers, row.commands);
    if (row.acts) {
      // The last two brightness commands are the login's: the first of them
      // goes within a second of its confirmation (the second follows its
      // answer).
      std::vector<std::uint64_t> brightnessTicks;
      for (const Command& c : commands)
        if (c.number == "04") brightnessTicks.push_back(c.tick);
      ASSERT_GE(brightnessTicks.size(), 2u);
      EXPECT_LE(brightnessTicks[brightnessTicks.size() - 2], confirmedAt + 1000);
    }
    const auto entry = power.Users.AtPeer(Peer(kAlicePort));
    EXPECT_EQ(entry.has_value(), row.acts);
    EXPECT_EQ(Logout().LogoutThreadRunning.load(), row.acts ? 0 : (nobody ? 1 : 0));
    EXPECT_EQ(Logout().UserActive.load(), row.acts ? 1 : 0);
    EXPECT_EQ(power.IdleActionArmed[kIdleDim].load(), row.acts ? 1 : 0);
    EXPECT_EQ(schemeModes.size(), row.acts ? 1u : 0u);
    EXPECT_EQ(testing_support::Occurrences(EventsFile(today), "Ietime # ") - ietimeBefore, row.acts ? 1u : 0u);
    EXPECT_EQ(testing_support::Occurrences(AuditFile(today), "LoginUserName:alice") - linesBefore, row.acts ? 1u : 0u);
  }
}

// After an agent restart a program's first report may be unconfirmed (its
// socket was not named before it came): it is answered as it comes and
// kept, and acts, in its program's order and as fresh as it is by then, once
// the program's next datagram from the same socket confirms it, unless that
// datagram says it again (a report of the same kind: the newer acts alone).
// One that nothing confirms (another socket holds the port by the next
// datagram), or that is stale by then, never acts.
TEST_F(Unconfirmed, a_report_acts_once_its_programs_next_datagram_confirms_it) {
  PowerControlState& power = ThePowerControlState();
  struct Row {
    const char* name;
    int kind;                    // of the first, unconfirmed
    std::string payload;
    std::chrono::seconds age;    // of its stamp as it comes
    std::chrono::seconds until;  // the next, confirmed
    int nextKind;
    std::string next;
    bool sameSocket;
    std::vector<std::int64_t> idleRuns;
    std::string currentUser;     // after both
    bool newIdlePeriod = false;  // an idle period began (the scheme applied once)
  };
  const std::vector<Row> rows = {
      {"an idle report, confirmed by the next", LinkEvent::IdleTime, "45", 0s, 60s, LinkEvent::IdleTime, "46", true,
       {46}, ""},
      {"an idle report, confirmed by a heartbeat", LinkEvent::IdleTime, "45", 0s, 20s, LinkEvent::Interrupt, "alice",
       true, {45}, "alice"},
      {"an idle report of a new idle period, confirmed by the next", LinkEvent::IdleTime, "1", 0s, 60s,
       LinkEvent::IdleTime, "2", true, {2}, "", true},
      {"an idle report, another socket at the port by the next", LinkEvent::IdleTime, "45", 0s, 60s,
       LinkEvent::IdleTime, "46", false, {46}, ""},
      {"an idle report, stale once confirmed", LinkEvent::IdleTime, "45", 0s, 121s, LinkEvent::Interrupt, "alice",
       true, {}, "alice"},
      {"an idle report stamped before, fresh once confirmed", LinkEvent::IdleTime, "45", 90s, 20s,
       LinkEvent::Interrupt, "alice", true, {45}, "alice"},
      {"an idle report stamped before, stale once confirmed", LinkEvent::IdleTime, "45", 90s, 40s,
       LinkEvent::Interrupt, "alice", true, {}, "alice"},
      {"a heartbeat, confirmed by an idle report", LinkEvent::Interrupt, "alice", 0s, 20s, LinkEvent::IdleTime, "2",
       true, {2}, "alice"},
  };
  std::uint64_t inode = 100;  // each row's program has a socket of its own
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    power.Users.ClearEntries();
    power.Users.SetCurrentUser(u"");
    RestartLink();
    transport->SetInode(Peer(kAlicePort), ++inode);
    Logout().UserActive = 1;
    Logout().LogoutThreadRunning = 0;
    idleRuns.clear();
    schemeModes.clear();
    transport->ClearSent();
    Handle(Event(row.kind, row.payload, row.age), Peer(kAlicePort), false);
    EXPECT_TRUE(idleRuns.empty());
    EXPECT_FALSE(power.Users.AtPeer(Peer(kAlicePort))) << "registers nothing before it is confirmed";
    clock.fake.Advance(row.until);
    if (!row.sameSocket) transport->SetInode(Peer(kAlicePort), 10'000 + inode);  // alice's next program
    Handle(Event(row.nextKind, row.next), Peer(kAlicePort));
    EXPECT_EQ(idleRuns, row.idleRuns);
    EXPECT_EQ(schemeModes.size(), row.newIdlePeriod ? 1u : 0u);
    EXPECT_EQ(platform::Utf16ToUtf8(power.Users.CurrentUser()), row.currentUser);
    const auto sent = SentTo(kAlicePort);
    EXPECT_EQ(sent, std::vector<std::string>(2, std::string("\0\0\0\x19", 4))) << "each answered once, as it came";
  }
}

// ---------------------------------------------------------------------------
// What waits to be acted on

using Waiting = LinkTest;

// A report that waits for an actor: sender, kind, number or text.
struct WaitingReport {
  std::uint16_t port;
  int kind;
  std::string value;
  bool operator==(const WaitingReport&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const WaitingReport& w) {
    return os << w.port << ":" << w.kind << ":" << w.value;
  }
};

TEST_F(Waiting, every_report_waits_in_order_but_repeated_heartbeats_and_the_console_users_wait_apart) {
  transport->defaultOwner = std::nullopt;
  transport->SetOwner(kAlicePort, 1000);
  transport->SetOwner(kBobPort, 1001);
  constexpr std::uint16_t kRootPort = 50009;
  transport->SetOwner(kRootPort, 0);
  // A second program of alice's (another session).
  constexpr std::uint16_t kAliceSecondPort = 50011;
  transport->SetOwner(kAliceSecondPort, 1000);
  Login("alice", kAlicePort);
  Login("bob", kBobPort);
  struct Sent {
    std::uint16_t port;
    int kind;
    std::string payload;
    std::chrono::seconds age = std::chrono::seconds(0);
  };
  using Waits = WaitingReport;
  struct Case {
    const char* name;
    std::vector<Sent> sent;
    std::vector<Waits> console;
    std::vector<Waits> others;
  };
  const std::vector<Case> cases = {
      // Each idle minute may be the one a notice is due at.
      {"idle reports each wait",
       {{kAlicePort, LinkEvent::IdleTime, "25"}, {kAlicePort, LinkEvent::IdleTime, "26"}},
       {{kAlicePort, LinkEvent::IdleTime, "25"}, {kAlicePort, LinkEvent::IdleTime, "26"}}, {}},
      // The input ends one idle period, the next report starts another.
      {"two idle reports and a reset between them each wait, in order",
       {{kAlicePort, LinkEvent::IdleTime, "25"}, {kAlicePort, LinkEvent::Reset, "100"},
        {kAlicePort, LinkEvent::IdleTime, "1"}, {kAlicePort, LinkEvent::Reset, "100"}},
       {{kAlicePort, LinkEvent::IdleTime, "25"}, {kAlicePort, LinkEvent::Reset, "100"},
        {kAlicePort, LinkEvent::IdleTime, "1"}, {kAlicePort, LinkEvent::Reset, "100"}}, {}},
      {"heartbeats between idle reports each wait",
       {{kAlicePort, LinkEvent::IdleTime, "3"}, {kAlicePort, LinkEvent::Interrupt, "alice"},
        {kAlicePort, LinkEvent::IdleTime, "4"}, {kAlicePort, LinkEvent::Interrupt, "alice"}},
       {{kAlicePort, LinkEvent::IdleTime, "3"}, {kAlicePort, LinkEvent::Interrupt, "alice"},
        {kAlicePort, LinkEvent::IdleTime, "4"}, {kAlicePort, LinkEvent::Interrupt, "alice"}}, {}},
      {"repeated heartbeats of one program collapse into the newest, in place",
       {{kAlicePort, LinkEvent::Interrupt, "alice"}, {kAlicePort, LinkEvent::Interrupt, "ALICE"},
        {kAliceSecondPort, LinkEvent::Interrupt, "alice"}, {kAlicePort, LinkEvent::Interrupt, "Alice"},
        {kAlicePort, LinkEvent::IdleTime, "3"}, {kAlicePort, LinkEvent::Interrupt, "alice"},
        {kAliceSecondPort, LinkEvent::Interrupt, "alice"}},
       {{kAlicePort, LinkEvent::Interrupt, "Alice"}, {kAliceSecondPort, LinkEvent::Interrupt, "alice"},
        {kAlicePort, LinkEvent::IdleTime, "3"}, {kAlicePort, LinkEvent::Interrupt, "alice"}}, {}},
      {"a heartbeat and the idle report of the same pass both wait",
       {{kAlicePort, LinkEvent::Interrupt, "alice"}, {kAlicePort, LinkEvent::IdleTime, "3"}},
       {{kAlicePort, LinkEvent::Interrupt, "alice"}, {kAlicePort, LinkEvent::IdleTime, "3"}}, {}},
      {"logins and inputs each wait",
       {{kAlicePort, LinkEvent::LoginUser, "alice"}, {kAlicePort, LinkEvent::LoginUser, "alice"},
        {kAlicePort, LinkEvent::IdleTime, "3"}, {kAlicePort, LinkEvent::Reset, "100"},
        {kAlicePort, LinkEvent::Reset, "100"}},
       {{kAlicePort, LinkEvent::LoginUser, "alice"}, {kAlicePort, LinkEvent::LoginUser, "alice"},
        {kAlicePort, LinkEvent::IdleTime, "3"}, {kAlicePort, LinkEvent::Reset, "100"},
        {kAlicePort, LinkEvent::Reset, "100"}}, {}},
      {"another user's heartbeats wait apart, collapsed; its idle minutes and input do not wait",
       {{kBobPort, LinkEvent::Interrupt, "bob"}, {kAlicePort, LinkEvent::IdleTime, "5"},
        {kBobPort, LinkEvent::Interrupt, "bob"}, {kBobPort, LinkEvent::IdleTime, "7"},
        {kBobPort, LinkEvent::Reset, "100"}},
       {{kAlicePort, LinkEvent::IdleTime, "5"}}, {{kBobPort, LinkEvent::Interrupt, "bob"}}},
      {"root waits with the console user",
       {{kBobPort, LinkEvent::LoginUser, "bob"}, {kRootPort, LinkEvent::Reset, "100"}},
       {{kRootPort, LinkEvent::Reset, "100"}}, {{kBobPort, LinkEvent::LoginUser, "bob"}}},
      {"stale reports, no idle minute and answers only do not wait",
       {{kAlicePort, LinkEvent::IdleTime, "5", std::chrono::seconds(121)}, {kAlicePort, LinkEvent::IdleTime, "0"},
        {kAlicePort, LinkEvent::SnoozeYes, "1"}, {kAlicePort, LinkEvent::UserNameQuery, "1"},
        {kAlicePort, LinkEvent::Ack, "25"}, {kAlicePort, 33, "1"}},
       {}, {}},
      {"a stale login still waits", {{kAlicePort, LinkEvent::LoginUser, "alice", std::chrono::seconds(86400)}},
       {{kAlicePort, LinkEvent::LoginUser, "alice"}}, {}},
  };
  const auto drain = [this](LinkQueue queue) {
    std::vector<Waits> out;
    while (const auto p = link->Take(queue))
      out.push_back({p->from.port, p->event.kind,
                     EventCarriesText(p->event.kind) ? p->event.text : std::to_string(p->event.number)});
    return out;
  };
  for (const Case& c : cases) {
    for (const Sent& d : c.sent) Take(Event(d.kind, d.payload, d.age), Peer(d.port));
    EXPECT_EQ(drain(LinkQueue::kConsoleUser), c.console) << c.name;
    EXPECT_EQ(drain(LinkQueue::kOtherUsers), c.others) << c.name;
  }
  // Nothing was acted on meanwhile.
  EXPECT_TRUE(idleRuns.empty());
}

// Idle reports of 25 and 26 minutes, an input and the next idle period's
// first two reports wait behind a busy actor: each acts, in order, so each
// minute reaches the idle policy and the day file keeps two idle periods.
TEST_F(Waiting, two_waiting_idle_reports_and_a_reset_each_act_in_order) {
  Login("alice", kAlicePort);
  const std::string today = DayFileDate(AgentClock().Now());
  const auto lines = [&](const char* tag) { return testing_support::Occurrences(EventsFile(today), tag); };
  const std::size_t startsBefore = lines("Istime # ");
  const std::size_t endsBefore = lines("Ietime # ");
  for (const auto& [kind, payload] : std::vector<std::pair<int, std::string>>{{LinkEvent::IdleTime, "25"},
                                                                             {LinkEvent::IdleTime, "26"},
                                                                             {LinkEvent::Reset, "100"},
                                                                             {LinkEvent::IdleTime, "1"},
                                                                             {LinkEvent::IdleTime, "2"}})
    Take(Event(kind, payload), Peer(kAlicePort));
  EXPECT_TRUE(idleRuns.empty());  // all of it waits
  ActOnWaitingEvents();
  EXPECT_EQ(idleRuns, (std::vector<std::int64_t>{25, 26, 2}));
  EXPECT_EQ(lines("Istime # ") - startsBefore, 2u) << EventsFile(today);
  EXPECT_EQ(lines("Ietime # ") - endsBefore, 1u) << EventsFile(today);
}

// Nothing of the console user's collapses but heartbeats: a flood of its own
// idle reports is bounded by the waiting queue (and the owner's budget).
// What is beyond the queue is answered, dropped with one line, and costs
// another user's program nothing; once the actor has made room, reports wait again.
TEST_F(Waiting, the_console_users_own_flood_of_idle_reports_is_bounded_by_the_queue) {
  transport->defaultOwner = std::nullopt;
  transport->SetOwner(kAlicePort, 1000);
  transport->SetOwner(kBobPort, 1001);
  Login("alice", kAlicePort);
  Login("bob", kBobPort);
  transport->ClearSent();
  const int flood = static_cast<int>(kMaxWaitingLinkEvents) + 40;
  for (int minutes = 2; minutes < 2 + flood; ++minutes) {
    Take(Event(LinkEvent::IdleTime, std::to_string(minutes)), Peer(kAlicePort));
    clock.fake.Advance(10ms);  // within the owner's budget
  }
  Take(Event(LinkEvent::Interrupt, "bob"), Peer(kBobPort));
  EXPECT_EQ(SentTo(kAlicePort).size(), static_cast<std::size_t>(flood));  // every one answered
  std::vector<std::int32_t> waiting;
  while (const auto p = link->Take(LinkQueue::kConsoleUser)) waiting.push_back(p->event.number);
  ASSERT_EQ(waiting.size(), kMaxWaitingLinkEvents);
  EXPECT_EQ(waiting.front(), 2);
  EXPECT_EQ(waiting.back(), static_cast<std::int32_t>(kMaxWaitingLinkEvents) + 1);
  EXPECT_TRUE(std::is_sorted(waiting.begin(), waiting.end()));
  const auto bob = link->Take(LinkQueue::kOtherUsers);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->from, Peer(kBobPort));
  EXPECT_EQ(testing_support::Occurrences(AgentLogText(), "InfoS:UdpReportDropped\tKind:1\tPort:50001"), 1u);
  Take(Event(LinkEvent::IdleTime, "500"), Peer(kAlicePort));
  const auto next = link->Take(LinkQueue::kConsoleUser);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->event.number, 500);
}

TEST_F(Waiting, malformed_datagrams_are_dropped_unanswered_with_one_line_per_sender_and_kind) {
  Login("alice", kAlicePort);
  transport->ClearSent();
  const std::vector<std::string> junk = {
      "x", "0001000420261", "00010004garbage", "00010004202613020800005", std::string(1, '\0'),
  };
  for (int round = 0; round < 3; ++round) {
    for (const std::string& d : junk) Take(d, Peer(kBobPort));
    Take("0005000620261302080000alice", Peer(kAlicePort));  // month 13
  }
  EXPECT_TRUE(transport->sent().empty());
  EXPECT_FALSE(link->Take(LinkQueue::kConsoleUser));
  const std::string log = AgentLogText();
  const auto count = [&](const std::string& line) { return testing_support::Occurrences(log, line); };
  // Kinds 0 ("x", the lone NUL) and 1 from bob's port, kind 5 from alice's.
  EXPECT_EQ(count("InfoS:UdpDatagramDropped\tKind:0\tPort:50002"), 1u) << log;
  EXPECT_EQ(count("InfoS:UdpDatagramDropped\tKind:1\tPort:50002"), 1u) << log;
  EXPECT_EQ(count("InfoS:UdpDatagramDropped\tKind:5\tPort:50001"), 1u) << log;
  EXPECT_EQ(count("InfoS:UdpDatagramDropped"), 3u) << log;
}

TEST_F(Waiting, a_refused_sender_is_logged_once_per_port_and_kind) {
  transport->defaultOwner = 1001;  // bob's sockets
  for (int i = 0; i < 5; ++i) {
    Take(Event(LinkEvent::LoginUser, "alice"), Peer(kBobPort));
    Take(Event(LinkEvent::Interrupt, "alice"), Peer(kBobPort));
  }
  EXPECT_TRUE(transport->sent().empty());
  const std::string log = AgentLogText();
  for (const char* line : {"InfoS:UdpPeerRefused\tKind:2\tPort:50002", "InfoS:UdpPeerRefused\tKind:5\tPort:50002"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find(line), log.rfind(line)) << line;
  }
}

// ---------------------------------------------------------------------------
// sendtouser against a scripted peer on the fake clock

class SendToUser : public LinkTest {
 protected:
  SendToUser() {
    Login("alice", kAlicePort);
    Login("bob", kBobPort);
    transport->ClearSent();
    transport->onSend = [this](const platform::Endpoint& to, const std::string& bytes) {
      if (bytes.size() == 4) return;  // the agent's acknowledgements
      const std::size_t n = commandsSeen_++;
      if (n < script.size() && !script[n].empty())
        for (const auto& [from, datagram] : script[n]) transport->Push(Peer(from), datagram, 2s);
      (void)to;
    };
  }
  // What arrives after each command datagram (by the command's order of sending).
  std::vector<std::vector<std::pair<std::uint16_t, std::string>>> script;
  std::size_t Commands(std::uint16_t port) const {
    std::size_t n = 0;
    for (const auto& bytes : SentTo(port)) n += bytes.size() != 4 ? 1 : 0;
    return n;
  }
  std::size_t Acks(std::uint16_t port) const {
    std::size_t n = 0;
    for (const auto& bytes : SentTo(port)) n += IsAck(bytes) ? 1 : 0;
    return n;
  }
  std::size_t commandsSeen_ = 0;
};

TEST_F(SendToUser, modes_and_wait_rules) {
  struct Case {
    const char* name;
    int mode;
    std::vector<std::vector<std::pair<std::uint16_t, std::string>>> script;
    int result;
    std::size_t sends;
    std::int64_t seconds;  // fake time the exchange took
  };
  const std::vector<Case> cases = {
      {"answered at once", kSendAsReply, {{{kAlicePort, Ack()}}}, 1, 1, 2},
      {"answered after two silent waits", kSendAsReply, {{}, {}, {{kAlicePort, Ack()}}}, 1, 3, 22},
      {"silence: three sends and waits", kSendAsReply, {}, 0, 3, 30},
      {"mode 2 silence: one send, one wait", kSendToConsoleUser, {}, 0, 1, 10},
      {"an acknowledgement dated yesterday", kSendAsReply, {{{kAlicePort, Ack(25, 86400s)}}}, 0, 1, 2},
      {"heartbeat of the addressed peer, then the answer", kSendAsReply,
       {{{kAlicePort, Event(LinkEvent::Interrupt, "alice")}}, {{kAlicePort, Ack()}}}, 1, 2, 4},
      {"heartbeat of the addressed peer, then silence", kSendAsReply,
       {{{kAlicePort, Event(LinkEvent::Interrupt, "alice")}}}, 0, 3, 22},
      {"mode 2: heartbeat, then silence", kSendToConsoleUser,
       {{{kAlicePort, Event(LinkEvent::Interrupt, "alice")}}}, 0, 2, 12},
  };
  for (const Case& c : cases) {
    // Alice's program is heard from: a silent case before leaves no silence behind.
    Take(Ack(), Peer(kAlicePort));
    transport->ClearSent();
    commandsSeen_ = 0;
    script = c.script;
    const std::uint64_t before = clock.TickCount64();
    EXPECT_EQ(sendtouser(DimCommand, c.mode).result, c.result) << c.name;
    EXPECT_EQ(Commands(kAlicePort), c.sends) << c.name;
    EXPECT_EQ(static_cast<std::int64_t>(clock.TickCount64() - before) / 1000, c.seconds) << c.name;
  }
}

// Every command an actor sends while it acts on an event goes back through
// the actor's own link, whichever link is current: its answer to the
// event's program (mode 1) and a command to the console user's program
// (mode 2). The same commands sent on another thread, where no actor acts,
// go through the current link.
TEST_F(SendToUser, an_actors_commands_go_through_the_link_whose_actor_acts_on_the_event) {
  SetSessionSender(nullptr);  // the agent's own SendToUser
  const auto later = std::make_shared<SessionLink>(std::make_shared<testing_support::FakeUdpTransport>(clock.fake));
  SetCurrentLink(later);  // a later endpoint's link, not yet bound
  const auto sendBoth = [&] {
    const std::optional<ReplyTo> replyTo =
        idleDecider->repliesTo.empty() ? std::nullopt : idleDecider->repliesTo.back();
    return std::pair{zlv::SendToUser(DimCommand, kSendAsReply, {.replyTo = replyTo}).result,
                     zlv::SendToUser(MonitorOffCommand, kSendToConsoleUser).result};
  };
  std::pair<int, int> results{-1, -1};
  idleDecider->decide = [&](std::int64_t) { results = sendBoth(); };
  script = {{{kAlicePort, Ack()}}, {{kAlicePort, Ack()}}};
  Handle(Event(LinkEvent::IdleTime, "5"), Peer(kAlicePort));
  EXPECT_EQ(results, (std::pair{1, 1}));
  EXPECT_EQ(Commands(kAlicePort), 2u);
  // Off the actor's thread nothing goes through the actor's link.
  transport->ClearSent();
  commandsSeen_ = 0;
  idleDecider->repliesTo = {ReplyTo{Peer(kAlicePort), 1000}};
  int offActor = -1;
  std::thread([&] {
    const auto [reply, toConsoleUser] = sendBoth();
    offActor = reply + toConsoleUser;
  }).join();
  EXPECT_EQ(offActor, 0);
  EXPECT_EQ(Commands(kAlicePort), 0u);
  SetCurrentLink(link);
}

TEST_F(SendToUser, a_heartbeat_of_another_peer_is_acknowledged_at_once_and_acted_on_after_the_exchange) {
  ThePowerControlState().IdleActionArmed[kIdleDim] = 0;
  script = {{{kBobPort, Event(LinkEvent::Interrupt, "bob")}, {kAlicePort, Ack()}}};
  EXPECT_EQ(sendtouser(DimCommand, kSendAsReply).result, 1);
  EXPECT_EQ(Commands(kAlicePort), 1u);
  EXPECT_EQ(Commands(kBobPort), 0u);
  EXPECT_EQ(Acks(kBobPort), 1u);
  // Nothing of it was acted on inside the exchange: the current user is
  // still the one the send's console lookup (Findusername) named.
  EXPECT_EQ(ThePowerControlState().Users.CurrentUser(), u"alice");
  ActOnWaitingEvents();
  EXPECT_EQ(ThePowerControlState().Users.CurrentUser(), u"bob");
  EXPECT_EQ(Acks(kBobPort), 1u);  // not acknowledged twice
}

TEST_F(SendToUser, input_of_another_peer_during_an_exchange_restores_the_brightness_through_the_link_afterwards) {
  // The real brightness refresh and command sender: the refresh sends
  // commands of its own, so acting on the input inside the exchange would
  // take the exchange's lock a second time on the same thread.
  SetSessionSender(nullptr);
  TheLinkState().BrightnessRestorePending = 1;
  transport->onSend = [this](const platform::Endpoint& to, const std::string& bytes) {
    if (bytes.size() <= 4) return;  // acknowledgements
    if (to.port == kAlicePort) {
      // Bob's user touches the keyboard while alice's program has the dim command.
      transport->Push(Peer(kBobPort), Event(LinkEvent::Reset, "100"), 1s);
      transport->Push(Peer(kAlicePort), Ack(), 2s);
    } else if (to.port == kBobPort) {
      transport->Push(Peer(kBobPort), Ack(), 1s);
    }
  };
  const int result = testing_support::FinishesWithin(testing_support::kHangDeadline, "the dim exchange",
                                                     [] { return sendtouser(DimCommand, kSendAsReply).result; });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Acks(kBobPort), 1u);
  EXPECT_EQ(Commands(kBobPort), 0u);
  testing_support::FinishesWithin(testing_support::kHangDeadline, "the kept input", [this] {
    ActOnWaitingEvents();
    return 0;
  });
  // The working brightness 80 went to bob's program lowered by 5, then as it is.
  std::vector<std::string> brightness;
  for (const auto& bytes : SentTo(kBobPort))
    if (bytes.size() > 4) brightness.push_back(bytes.substr(0, 8));
  EXPECT_EQ(brightness, (std::vector<std::string>{"04030075", "04030080"}));
  EXPECT_EQ(TheLinkState().BrightnessRestorePending.load(), 0);
  // The link still answers.
  EXPECT_EQ(testing_support::FinishesWithin(testing_support::kHangDeadline, "a later exchange",
                                            [] { return sendtouser(DimCommand, kSendToConsoleUser).result; }),
            1);
}

TEST_F(SendToUser, other_peers_reports_are_answered_at_once_and_acted_on_later_never_taken_as_the_answer) {
  script = {{{kBobPort, Event(LinkEvent::IdleTime, "6")}, {kBobPort, Event(LinkEvent::ProxyReport, "evil:1Flag:1")}}};
  EXPECT_EQ(sendtouser(ProxyQueryCommand, kSendToConsoleUser).result, 0);
  EXPECT_TRUE(idleRuns.empty());
  EXPECT_EQ(Acks(kBobPort), 2u);
  EXPECT_TRUE(LiveProxySettings().Get().ProxyServer.empty());
  ActOnWaitingEvents();
  EXPECT_EQ(idleRuns, std::vector<std::int64_t>{6});
  EXPECT_EQ(Acks(kBobPort), 2u);
  EXPECT_TRUE(LiveProxySettings().Get().ProxyServer.empty());
}

// The addressed program reports something of its own (its idle minutes, a
// login, the user-name query) just before it answers the command: the
// report is answered at once and acted on afterwards, as outside an
// exchange, and only the answer ends the exchange.
TEST_F(SendToUser, the_programs_own_reports_during_its_exchange_are_answered_and_acted_on_never_taken_as_the_answer) {
  wmi.Set(u"Select * from Win32_ComputerSystem", {testing_support::Rec({{u"UserName", testing_support::Text(u"DOM\\alice")}})});
  const std::string ack("\0\0\0\x19", 4);
  const std::string transfer = Event(LinkEvent::ActivityReportTransfer, "Coping/Moving/Deleting/Download");
  struct Case {
    const char* name;
    int command;
    int mode;
    std::vector<std::string> arriving;  // from alice's program, after the first send
    int result;
    std::size_t sends;
    bool refused;
    std::vector<std::string> replies;  // to alice's program, beside the commands
    std::vector<std::int64_t> idleRuns;
  };
  const std::vector<Case> cases = {
      {"idle minutes, then the answer", DimCommand, kSendAsReply, {Event(LinkEvent::IdleTime, "7"), Ack()}, 1, 1,
       false, {ack}, {7}},
      {"mode 2: idle minutes, then the answer", DimCommand, kSendToConsoleUser,
       {Event(LinkEvent::IdleTime, "7"), Ack()}, 1, 1, false, {ack}, {7}},
      // 25 minutes read as a number is the acknowledgement's 25.
      {"25 idle minutes, then silence", DimCommand, kSendAsReply, {Event(LinkEvent::IdleTime, "25")}, 0, 3, false,
       {ack}, {25}},
      {"a power command: idle minutes, then a transfer", StandbyCommand, kSendAsReply,
       {Event(LinkEvent::IdleTime, "7"), transfer}, 1, 1, true, {ack, ack}, {7}},
      {"a login, then the answer", DimCommand, kSendAsReply, {Event(LinkEvent::LoginUser, "alice"), Ack()}, 1, 1,
       false, {ack}, {}},
      {"the user-name query, then the answer", DimCommand, kSendAsReply,
       {Event(LinkEvent::UserNameQuery, "1"), Ack()}, 1, 1, false, {std::string("DOM\\alice\0", 10)}, {}},
  };
  for (const Case& c : cases) {
    Take(Ack(), Peer(kAlicePort));  // heard from: no silence left from the case before
    ActOnWaitingEvents();
    transport->ClearSent();
    idleRuns.clear();
    commandsSeen_ = 0;
    script = {{}};
    for (const std::string& datagram : c.arriving) script[0].emplace_back(kAlicePort, datagram);
    const SendOutcome outcome = sendtouser(c.command, c.mode, {.checkActivities = 1, .adminNotice = 0});
    WaitReaderIdle();  // the endpoint answers what the exchange handed back
    EXPECT_EQ(outcome.result, c.result) << c.name;
    EXPECT_EQ(outcome.refused, c.refused) << c.name;
    std::size_t sends = 0;
    std::vector<std::string> replies;
    for (const auto& bytes : SentTo(kAlicePort)) {
      if (bytes.size() > 4 && bytes.starts_with(platform::FormatC("%02d", c.command))) ++sends;
      else replies.push_back(bytes);
    }
    EXPECT_EQ(sends, c.sends) << c.name;
    EXPECT_EQ(replies, c.replies) << c.name;
    EXPECT_TRUE(idleRuns.empty()) << c.name;  // acted on by the actor, not inside the exchange
    ActOnWaitingEvents();
    EXPECT_EQ(idleRuns, c.idleRuns) << c.name;
  }
}

// One reader takes what alice's program sends while a command waits for it:
// its idle minutes, the answer and its input after it. The answer ends the
// exchange; the idle minutes and the input are answered and wait for the
// actor in the order they were sent, whatever the exchange or the endpoint
// answered first.
TEST_F(SendToUser, a_programs_datagrams_across_an_exchange_are_acted_on_in_the_order_it_sent_them) {
  struct Case {
    const char* name;
    std::vector<std::string> arriving;  // after the first send, together
    std::vector<std::int32_t> waiting;  // alice's events for the actor, in order
  };
  const std::vector<Case> cases = {
      {"idle minutes, the answer, input", {Event(LinkEvent::IdleTime, "7"), Ack(), Event(LinkEvent::Reset, "100")},
       {LinkEvent::IdleTime, LinkEvent::Reset}},
      {"the answer, idle minutes, input", {Ack(), Event(LinkEvent::IdleTime, "8"), Event(LinkEvent::Reset, "100")},
       {LinkEvent::IdleTime, LinkEvent::Reset}},
      {"input, idle minutes, the answer, input",
       {Event(LinkEvent::RemoteDesktop, "alice"), Event(LinkEvent::IdleTime, "9"), Ack(),
        Event(LinkEvent::Reset, "100")},
       {LinkEvent::RemoteDesktop, LinkEvent::IdleTime, LinkEvent::Reset}},
  };
  for (const Case& c : cases) {
    Take(Ack(), Peer(kAlicePort));  // heard from
    ActOnWaitingEvents();
    transport->ClearSent();
    transport->onSend = [&](const platform::Endpoint& to, const std::string& bytes) {
      if (bytes.size() == 4 || to.port != kAlicePort) return;
      for (const std::string& datagram : c.arriving) transport->Push(Peer(kAlicePort), datagram);
    };
    EXPECT_EQ(sendtouser(DimCommand, kSendToConsoleUser).result, 1) << c.name;
    transport->onSend = nullptr;
    WaitReaderIdle();
    EXPECT_EQ(Commands(kAlicePort), 1u) << c.name;
    std::vector<std::int32_t> waiting;
    while (const auto pending = link->Take(LinkQueue::kConsoleUser))
      if (pending->from == Peer(kAlicePort)) waiting.push_back(pending->event.kind);
    EXPECT_EQ(waiting, c.waiting) << c.name;
  }
}

// A program that left a command unanswered may be busy (its notice box
// holds its receive thread): the next commands still go to it, once each,
// with one wait for each answer, until it is heard from again.
TEST_F(SendToUser, a_program_that_left_a_command_unanswered_gets_the_next_once_with_one_wait_until_heard_from) {
  struct Case {
    const char* name;
    int mode;
    std::vector<std::vector<std::pair<std::uint16_t, std::string>>> script;
    bool silentAfter;
  };
  const std::vector<Case> cases = {
      {"three sends unanswered", kSendAsReply, {}, true},
      {"the one send of mode 2 unanswered", kSendToConsoleUser, {}, true},
      {"a heartbeat, then silence: the program is there", kSendAsReply,
       {{{kAlicePort, Event(LinkEvent::Interrupt, "alice")}}}, false},
      {"another program's answer only", kSendAsReply, {{{kBobPort, Ack()}}}, true},
  };
  for (const Case& c : cases) {
    Take(Ack(), Peer(kAlicePort));  // heard from: no silence left from the case before
    commandsSeen_ = 0;
    script = c.script;
    EXPECT_EQ(sendtouser(DimCommand, c.mode).result, 0) << c.name;
    transport->ClearSent();
    const std::uint64_t before = clock.TickCount64();
    // A program that is there answers; a silent one stays silent.
    script = c.silentAfter ? decltype(script){} : decltype(script){{{kAlicePort, Ack()}}};
    commandsSeen_ = 0;
    const int next = sendtouser(LockCommand, kSendToConsoleUser).result;
    EXPECT_EQ(next, c.silentAfter ? 0 : 1) << c.name;
    // The lock goes out in every case, once.
    ASSERT_EQ(Commands(kAlicePort), 1u) << c.name;
    EXPECT_EQ(SentTo(kAlicePort).front().substr(0, 2), "08") << c.name;
    // A silent program costs the one wait of its one send.
    if (c.silentAfter) {
      EXPECT_EQ(clock.TickCount64() - before, 10000u) << c.name;
    }
  }
  EXPECT_NE(AgentLogText().find("InfoS:UdpPeerSilent\tCommand:8\tPort:50001"), std::string::npos);

  // Silent again: the lock, shutdown and brightness that follow each go
  // once, in order, with one wait each; an idle report of the program then
  // ends the silence.
  script = {};
  EXPECT_EQ(sendtouser(DimCommand, kSendAsReply).result, 0);
  transport->ClearSent();
  const std::uint64_t before = clock.TickCount64();
  EXPECT_EQ(sendtouser(LockCommand, kSendToConsoleUser).result, 0);
  EXPECT_EQ(sendtouser(ShutdownCommand, kSendToConsoleUser).result, 0);
  EXPECT_EQ(sendtouser(BrightnessCommand, kSendAsReply).result, 0);
  EXPECT_EQ(clock.TickCount64() - before, 30000u);
  std::vector<std::string> sent;
  for (const auto& bytes : SentTo(kAlicePort)) sent.push_back(bytes.substr(0, 2));
  EXPECT_EQ(sent, (std::vector<std::string>{"08", "07", "04"}));
  Handle(Event(LinkEvent::IdleTime, "3"), Peer(kAlicePort));
  commandsSeen_ = 0;
  script = {{{kAlicePort, Ack()}}};
  EXPECT_EQ(sendtouser(LockCommand, kSendToConsoleUser).result, 1);
}

// The program was silent (a notice box held its receive thread) and answers
// the next command late: the answer still counts within that command's one
// wait, so a transfer it reports stops the stand-by. Hearing anything of it
// ends its silence: a heartbeat makes the command go again by the mode's rules.
TEST_F(SendToUser, a_late_answer_within_the_first_wait_after_a_silence_counts) {
  const std::string transfer = "Coping/Moving/Deleting/Download";
  struct Case {
    const char* name;
    int command;
    int mode;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> after;  // alice's datagrams after the first send
    int result;
    bool refused;  // the outcome's
    std::size_t sends;
    std::uint64_t seconds;  // fake time the exchange took
  };
  const std::vector<Case> cases = {
      {"a transfer reported 2 s late refuses the stand-by", StandbyCommand, kSendAsReply,
       {{2s, Event(LinkEvent::ActivityReportTransfer, transfer)}}, 1, true, 1, 2},
      {"nothing running, reported 9 s late", StandbyCommand, kSendToConsoleUser,
       {{9s, Event(LinkEvent::ActivityReport, "0")}}, 1, false, 1, 9},
      {"an acknowledgement 2 s late", LockCommand, kSendAsReply, {{2s, Ack()}}, 1, false, 1, 2},
      {"a heartbeat, then the answer to the second send", LockCommand, kSendAsReply,
       {{1s, Event(LinkEvent::Interrupt, "alice")}, {3s, Ack()}}, 1, false, 2, 3},
      {"still silent: one send, one wait", ShutdownCommand, kSendAsReply, {}, 0, false, 1, 10},
      // Last: the answer arrives after the exchange and is nobody's.
      {"an answer after the one wait is too late", StandbyCommand, kSendAsReply,
       {{11s, Event(LinkEvent::ActivityReportTransfer, transfer)}}, 0, false, 1, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Alice's program leaves a whole command unanswered.
    transport->onSend = nullptr;
    EXPECT_EQ(sendtouser(DimCommand, kSendAsReply).result, 0);
    transport->ClearSent();
    bool first = true;
    transport->onSend = [&](const platform::Endpoint& to, const std::string& bytes) {
      if (bytes.size() == 4 || to != Peer(kAlicePort) || !first) return;
      first = false;
      for (const auto& [delay, datagram] : c.after) transport->Push(Peer(kAlicePort), datagram, delay);
    };
    const std::uint64_t before = clock.TickCount64();
    const SendOutcome outcome = sendtouser(c.command, c.mode);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(Commands(kAlicePort), c.sends);
    EXPECT_EQ((clock.TickCount64() - before) / 1000, c.seconds);
    EXPECT_EQ(outcome.refused, c.refused);
    EXPECT_EQ(outcome.refusal, c.refused ? transfer : "");
  }
  EXPECT_NE(AgentLogText().find("InfoS:UdpPeerSilent\tCommand:3\tPort:50001"), std::string::npos);
}

// Callers of the same command for the same program share one exchange only
// when nothing was queued for that program behind the waiting copy: the
// program ends in the state the last command asked for. A command with
// extras of its caller's is that caller's own, sent with its own extras.
TEST_F(SendToUser, a_repeated_command_joins_a_waiting_copy_only_when_it_is_the_last_one_queued) {
  struct Case {
    const char* name;
    std::vector<int> commands;  // in call order; the first is held inside its send until all wait
    std::vector<std::string> sent;  // each command's number and what follows its stamp
    std::vector<SendExtras> extras = {};  // each call's; none when not given
  };
  const SendExtras checked{.checkActivities = 1, .adminNotice = 0};
  const SendExtras confirmed{.checkActivities = 0, .adminNotice = 1};
  const std::vector<Case> cases = {
      {"the same brightness twice behind a running one, and a lock", {4, 4, 4, 8}, {"04", "04", "08"}},
      {"saver off, on, off behind a lock", {8, 10, 11, 10}, {"08", "10", "11", "10"}},
      {"saver off twice, then on", {8, 10, 10, 11}, {"08", "10", "11"}},
      {"a copy already sent is not joined", {10, 10}, {"10", "10"}},
      {"logoffs behind a lock, alike or not, each with its own flags",
       {8, 6, 6, 6},
       {"08", "0610", "0610", "0601"},
       {{}, checked, checked, confirmed}},
  };
  for (const Case& c : cases) {
    Take(Ack(), Peer(kAlicePort));  // heard from
    transport->ClearSent();
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    int sends = 0;
    transport->onSend = [&](const platform::Endpoint& to, const std::string& bytes) {
      if (bytes.size() == 4 || to.port != kAlicePort) return;
      {
        std::unique_lock lock(mutex);
        if (sends++ == 0) released.wait(lock, [&] { return release; });
      }
      transport->Push(Peer(kAlicePort), Ack(), 1s);
    };
    std::vector<int> results(c.commands.size(), -1);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < c.commands.size(); ++i) {
      callers.emplace_back([&, i] {
        const SendExtras extras = i < c.extras.size() ? c.extras[i] : SendExtras{};
        results[i] = sendtouser(c.commands[i], kSendToConsoleUser, extras).result;
      });
      if (i == 0) {
        const auto firstSent = [&] {
          std::lock_guard lock(mutex);
          return sends == 1;
        };
        while (!firstSent()) std::this_thread::sleep_for(1ms);
      } else {
        // Queued (or joined) before the next caller comes.
        ASSERT_TRUE(clock.fake.WaitForBlocked(static_cast<int>(i))) << c.name;
      }
    }
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    released.notify_all();
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(results, std::vector<int>(c.commands.size(), 1)) << c.name;
    std::vector<std::string> commands;
    for (const auto& bytes : SentTo(kAlicePort))
      if (bytes.size() > 4) commands.push_back(bytes.substr(0, 2) + bytes.substr(kCommandHeadBytes).c_str());
    EXPECT_EQ(commands, c.sent) << c.name;
  }
}

TEST_F(SendToUser, what_the_program_sends_after_its_answer_is_answered_and_acted_on_as_outside_an_exchange) {
  PowerControlState& power = ThePowerControlState();
  power.IdleState = 2;
  script = {{{kAlicePort, Ack()}, {kAlicePort, Event(LinkEvent::Reset, "100")}}};
  EXPECT_EQ(sendtouser(DimCommand, kSendAsReply).result, 1);
  WaitReaderIdle();
  EXPECT_EQ(Commands(kAlicePort), 1u);
  EXPECT_EQ(Acks(kAlicePort), 1u);  // the input, answered
  EXPECT_EQ(power.IdleState.load(), 2);
  ActOnWaitingEvents();
  EXPECT_EQ(power.IdleState.load(), 1);
}

TEST_F(SendToUser, the_proxy_report_of_the_asked_program_becomes_the_proxy) {
  LiveProxySettings().Update([](ProxySettings& p) { p.UseProxy = u"YES"; });
  script = {{{kAlicePort, Event(LinkEvent::ProxyReport, "proxy1:8080Flag:1")}}};
  EXPECT_EQ(sendtouser(ProxyQueryCommand, kSendToConsoleUser).result, 1);
  const ProxySettings proxy = LiveProxySettings().Get();
  EXPECT_EQ(proxy.ProxyServer.str(), u"proxy1");
  EXPECT_EQ(proxy.ProxyPort.str(), u"8080");
  EXPECT_NE(machine_.ReadInstallFile("conf/ProxyConfig.xml").find("proxy1"), std::string::npos);
}

TEST_F(SendToUser, a_power_command_answered_with_a_transfer_is_refused_and_acknowledged) {
  struct Case {
    std::string answer;
    bool refused;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // The payload is one token: the reason ends at its first blank.
      {Event(LinkEvent::ActivityReportTransfer, "Coping/Moving/Deleting/Download operation"), true,
       "Coping/Moving/Deleting/Download"},
      {Event(LinkEvent::ActivityReport, "0"), false, ""},
      // A refusal that names nothing is still a refusal.
      {Event(LinkEvent::ActivityReportTransfer, ""), true, ""},
  };
  for (const Case& c : cases) {
    transport->ClearSent();
    commandsSeen_ = 0;
    script = {{{kAlicePort, c.answer}}};
    const SendOutcome outcome = sendtouser(StandbyCommand, kSendAsReply, {.checkActivities = 1, .adminNotice = 0});
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.refused, c.refused);
    EXPECT_EQ(outcome.refusal, c.reason);
    EXPECT_EQ(Acks(kAlicePort), 1u);
    // The command carried the flags and the password word.
    EXPECT_EQ(SentTo(kAlicePort).front().substr(0, 2), "03");
    EXPECT_EQ(SentTo(kAlicePort).front().substr(22), std::string("10Yes\0", 6));
  }
}

TEST_F(SendToUser, a_changed_registry_setting_is_listed_in_the_device_status) {
  script = {{{kAlicePort, Ack(26)}}};
  EXPECT_EQ(sendtouser(EnableRegistryToolsCommand, kSendToConsoleUser).result, 1);
  const auto settings = TheDeviceSettings().Current();
  ASSERT_EQ(settings->StatusCount, 1);
  EXPECT_EQ(settings->StatusList[0].str(), u"RegistryEditEnabled");
}

TEST_F(SendToUser, a_command_carries_its_own_extras_and_nothing_of_the_call_before) {
  struct Case {
    int command;
    SendExtras extras;
    std::string sent;  // what follows the stamp, its NUL included
  };
  const std::vector<Case> cases = {
      {NoticeCommand, {.noticeMinutes = 5, .noticeText = "Press OK"}, std::string("0005Press OK\0", 13)},
      // A notice without minutes of its own is shown for the minimum of one,
      // whatever the notice before it carried.
      {NoticeCommand, {.noticeText = "Press OK"}, std::string("0001Press OK\0", 13)},
      {LogoffCommand, {.checkActivities = 1, .adminNotice = 0}, std::string("10\0", 3)},
      {ShutdownCommand, {.checkActivities = 0, .adminNotice = 1}, std::string("01\0", 3)},
      {RestartCommand, {}, std::string("00\0", 3)},
      // A command without extras ignores them.
      {LockCommand, {.checkActivities = 1, .adminNotice = 1, .noticeText = "x"}, std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    transport->ClearSent();
    commandsSeen_ = 0;
    script = {{{kAlicePort, c.command == NoticeCommand || c.command == LockCommand
                                ? Ack()
                                : Event(LinkEvent::ActivityReport, "0")}}};
    EXPECT_EQ(sendtouser(c.command, kSendAsReply, c.extras).result, 1) << c.command;
    ASSERT_EQ(Commands(kAlicePort), 1u) << c.command;
    EXPECT_EQ(SentTo(kAlicePort).front().substr(0, 2), platform::FormatC("%02d", c.command));
    EXPECT_EQ(SentTo(kAlicePort).front().substr(22), c.sent) << c.command;
  }
}

TEST_F(SendToUser, the_console_user_is_matched_by_normalised_name_only) {
  uids["alicia"] = 1003;
  Login("alicia", 50003);
  struct Case {
    std::u16string console;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {u"alice", kAlicePort},  {u"ALICE", kAlicePort}, {u"DOM\\alice", kAlicePort}, {u"alicia", 50003},
      {u"ali", std::nullopt},  {u"alice2", std::nullopt},
      // Nobody at the console is nobody's program.
      {u"", std::nullopt},     {u"DOM\\", std::nullopt},
  };
  for (const Case& c : cases) {
    // Heard from: an unanswered lock before leaves no silence behind.
    for (const std::uint16_t port : {kAlicePort, std::uint16_t{50003}}) Take(Ack(), Peer(port));
    transport->ClearSent();
    commandsSeen_ = 0;
    system.consoleUser = platform::Utf16ToUtf8(c.console);
    sendtouser(LockCommand, kSendToConsoleUser);
    const auto sent = transport->sent();
    if (!c.port) {
      EXPECT_TRUE(sent.empty()) << platform::Utf16ToUtf8(c.console);
    } else {
      ASSERT_EQ(sent.size(), 1u) << platform::Utf16ToUtf8(c.console);
      EXPECT_EQ(sent[0].to.port, *c.port) << platform::Utf16ToUtf8(c.console);
    }
  }
}

TEST_F(SendToUser, nothing_is_sent_while_nobody_is_logged_on_or_before_the_socket_is_bound) {
  Logout().LogoutThreadRunning = 1;
  EXPECT_EQ(sendtouser(DimCommand, kSendAsReply).result, 0);
  Logout().LogoutThreadRunning = 0;
  link->SetBound(false);
  EXPECT_EQ(sendtouser(DimCommand, kSendToConsoleUser).result, 0);
  EXPECT_TRUE(transport->sent().empty());
}

// ---------------------------------------------------------------------------
// Proxy reports

using ProxyReport = LinkTest;

TEST_F(ProxyReport, forms_of_the_report) {
  struct Case {
    const char* name;
    std::u16string useProxyBefore;
    std::u16string report;
    std::u16string useProxy, server, port;
    bool written;
  };
  const std::vector<Case> cases = {
      {"server, port, flag 1", u"NO", u"proxy1:8080Flag:1", u"YES", u"proxy1", u"8080", true},
      {"a server without a port", u"NO", u"host:Flag:1", u"YES", u"host", u"", true},
      {"flag 0 while a proxy is used changes nothing", u"YES", u"proxy1:8080Flag:0", u"YES", u"old", u"1", false},
      {"flag 0 while none is used clears the record", u"NO", u"proxy1:8080Flag:0", u"NO", u"", u"", true},
      {"no colon before the flag changes nothing", u"NO", u"hostFlag:1", u"NO", u"old", u"1", false},
      {"no flag changes nothing", u"NO", u"proxy1:8080", u"NO", u"old", u"1", false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(machine_.install() / "conf" / "ProxyConfig.xml");
    ProxySettings before;
    before.UseProxy = c.useProxyBefore;
    before.ProxyServer = u"old";
    before.ProxyPort = u"1";
    before.UserName = u"u";
    LiveProxySettings().Replace(before);
    ApplyProxyReport(c.report);
    const ProxySettings after = LiveProxySettings().Get();
    EXPECT_EQ(after.UseProxy.str(), c.useProxy) << c.name;
    EXPECT_EQ(after.ProxyServer.str(), c.server) << c.name;
    EXPECT_EQ(after.ProxyPort.str(), c.port) << c.name;
    EXPECT_EQ(machine_.InstallFileExists("conf/ProxyConfig.xml"), c.written) << c.name;
    if (c.written) {
      EXPECT_TRUE(after.UserName.empty()) << c.name;
    }
  }
}

}  // namespace
