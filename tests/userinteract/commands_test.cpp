/*
 * Checks how the agent's command datagrams are parsed, judged by age and sender, and carried out
 * by the command handler. Most tests build a HandlerHarness, pass a text from CommandText straight
 * to HandleCommand, and then read what the harness recorded: link events, log lines, gamma ramps,
 * notice boxes, session actions and exit codes. The sender test instead goes through real loopback
 * sockets and ReceiveTurn, with ScriptedPeers answering for the kernel. Scripted box answers and
 * error codes have to be set before the command is handled, and JoinNotices has to return before
 * the outcome of a notice command is read. Parsing, freshness, ramp and title rules are tested on
 * their own functions, without a harness.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "platform/loopback_owners.h"
#include "platform/registry.h"
#include "support/fake_loopback_peers.h"
#include "userinteract/fake_agent.h"
#include "userinteract/handler_harness.h"

namespace zlv::userinteract {
namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<int, int>>;
using testing_support::MakeTime;

TEST(CommandParse, fields_of_each_command_form) {
  // The fields have fixed widths: two characters for the number, three for each level, fourteen
  // for the stamp, and the rest depends on the command. "03064200" is therefore command 3 with
  // levels 64 and 200, and the tail "10YES" gives scan 1, notice 0 and the lock word.
  const ParsedCommand standby = ParseCommandDatagram("03064200" "20260302080000" "10YES");
  EXPECT_EQ(standby.number, 3);
  EXPECT_EQ(standby.ibright, 64);
  EXPECT_EQ(standby.wbright, 200);
  EXPECT_EQ(standby.stamp.year, 2026);
  EXPECT_EQ(standby.stamp.month, 3);
  EXPECT_EQ(standby.stamp.day, 2);
  EXPECT_EQ(standby.stamp.hour, 8);
  EXPECT_EQ(standby.checkActivities, 1);
  EXPECT_EQ(standby.adminNotice, 0);
  EXPECT_EQ(standby.lockWord, "YES");

  const ParsedCommand logoff = ParseCommandDatagram("06064128" "20260302080000" "01");
  EXPECT_EQ(logoff.checkActivities, 0);
  EXPECT_EQ(logoff.adminNotice, 1);

  // A notice tail starts with four digits of minutes, and the message ends at the first bar. The
  // digits after the double bar are the answer code, so "||07" gives 7, and the "Shutdown" between
  // the bars does not become part of the message.
  const ParsedCommand notice =
      ParseCommandDatagram("16064128" "20260302080000" "0005" "Current Time is 08:00|Shutdown||07");
  EXPECT_EQ(notice.minutes, 5);
  EXPECT_EQ(notice.noticeMessage, "Current Time is 08:00");
  EXPECT_EQ(notice.answerCode, 7);

  // This message does not start with "Current Time is", and it ends at its first blank, so "Hello
  // world" comes out as "Hello". With no double bar there is no answer code, which the parser
  // shows as -1, so that 0 can still be a real code.
  const ParsedCommand plain = ParseCommandDatagram("16064128" "20260302080000" "0002" "Hello world|");
  EXPECT_EQ(plain.noticeMessage, "Hello");
  EXPECT_EQ(plain.answerCode, -1);

  // Levels below 0, as the agent's "%03d" writes them.
  const ParsedCommand below = ParseCommandDatagram("01-02-10" "20260302080000");
  // A minus sign takes one of the three characters of a level, so "01-02-10" splits into 01, -02
  // and -10, and the stamp still starts at the ninth character.
  EXPECT_EQ(below.number, 1);
  EXPECT_EQ(below.ibright, -2);
  EXPECT_EQ(below.wbright, -10);
  EXPECT_EQ(below.stamp.year, 2026);
  EXPECT_EQ(below.stamp.second, 0);

  // A cut datagram keeps what it has; the rest counts as 0.
  const ParsedCommand cut = ParseCommandDatagram("0106412");
  // Seven characters hold the number, one whole level and two digits of the next: 01, 064, 12. The
  // short field is read as 12, not dropped or padded to 120.
  EXPECT_EQ(cut.number, 1);
  EXPECT_EQ(cut.ibright, 64);
  EXPECT_EQ(cut.wbright, 12);
  EXPECT_EQ(cut.stamp.year, 0);
}

// A stamp as the datagram gives it, field by field, valid or not.
platform::LocalTime Stamp(int year, int month, int day, int hour, int minute, int second) {
  // The fields are set directly, with no calendar check, so that month 13 or hour 24 reaches
  // IsFreshCommand as it stands.
  platform::LocalTime t;
  t.year = static_cast<std::uint16_t>(year);
  t.month = static_cast<std::uint16_t>(month);
  t.day = static_cast<std::uint16_t>(day);
  t.hour = static_cast<std::uint16_t>(hour);
  t.minute = static_cast<std::uint16_t>(minute);
  t.second = static_cast<std::uint16_t>(second);
  return t;
}

TEST(CommandParse, a_command_is_carried_out_only_while_at_most_sixty_seconds_old) {
  // The clock reading is passed in, so the limit can be tested to the second: 07:59:00 is exactly
  // 60 seconds old and passes, 07:58:59 is 61 and does not. A stamp ahead of the clock counts as
  // fresh, while one that names no real date or time is refused, the all-zero stamp included.
  const platform::LocalTime now = MakeTime(2026, 3, 2, 8, 0, 0);
  struct Case {
    platform::LocalTime stamp;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {Stamp(2026, 3, 2, 7, 59, 0), true},    // 60 s
      {Stamp(2026, 3, 2, 7, 58, 59), false},  // 61 s
      {Stamp(2026, 3, 2, 8, 5, 0), true},     // 5 minutes ahead
      {Stamp(2026, 3, 1, 8, 0, 0), false},    // a day old
      {Stamp(2026, 13, 2, 8, 0, 0), false},   // no date
      {Stamp(2026, 2, 30, 8, 0, 0), false},
      {Stamp(2026, 3, 2, 24, 0, 0), false},
      {platform::LocalTime{}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsFreshCommand(c.stamp, now), c.fresh)
        << c.stamp.year << "-" << c.stamp.month << "-" << c.stamp.day << " " << c.stamp.minute << ":" << c.stamp.second;
}

TEST(Commands, stale_commands_are_logged_and_not_answered_but_keep_their_levels) {
  HandlerHarness h;
  struct Case {
    std::chrono::seconds age;
    bool answered;
  };
  // One harness serves the three ages, so the recorded events and log lines are cleared first;
  // otherwise the answer to the 60-second command would still be there when the 61-second one is
  // checked. A negative age puts the stamp ahead of the clock.
  for (const Case& c : std::vector<Case>{{60s, true}, {61s, false}, {-300s, true}}) {
    h.link.Clear();
    h.capture.Clear();
    h.handler.HandleCommand(h.CommandText(9, 50, 120, c.age));
    // The log text is matched as the handler writes it, spelling included. It is expected for
    // stale commands too, so the line must be logged whether or not the command is then carried
    // out.
    EXPECT_TRUE(h.capture.Has("Recived Command : 9", kLogInfo));
    EXPECT_EQ(h.link.Of(LinkEvent::Ack), c.answered ? (Pairs{{0, 25}}) : Pairs{}) << c.age.count();
    EXPECT_EQ(h.handler.Ibrightvalue, 50);
    EXPECT_EQ(h.handler.Wbrightvalue, 120);
  }
}

// Owners of the link's senders in turn: the first lookups answer the
// scripted users (none: the owner is unknown, the socket is gone), the rest
// this process's own (the machine folder's owner).
// The kernel's answers for the agent's port, owners scripted: the first
// lookups name a socket of the owners given (none: no socket), in order, the
// later ones this process's own socket (inode 777). Another owner's socket is
// another socket (inode 778). The port's socket is this process's alone, on
// every address.
class ScriptedPeers final : public testing_support::DatagramPeersOnly {
 public:
  // Constructing the object installs it for the whole process and destroying it takes it out
  // again, so only one should live at a time, and it has to outlive the link that asks it.
  explicit ScriptedPeers(std::vector<std::optional<std::uint32_t>> first) : first_(std::move(first)) {
    platform::SetMachineLoopbackPeers(this);
  }
  ~ScriptedPeers() override { platform::SetMachineLoopbackPeers(nullptr); }
  std::optional<platform::SocketOwner> OwnerOfUdpPeer(const platform::Endpoint&, const platform::Endpoint&) override {
    // The test thread polls Asked() while the link looks up senders on its own, so the counter is
    // read and changed under the lock.
    std::lock_guard lock(mutex_);
    std::optional<std::uint32_t> uid = ::getuid();
    // A scripted entry may itself be empty, which replaces the default owner and makes the lookup
    // answer "no socket". The counter goes on past the end of the script, so Asked() counts the
    // unscripted lookups as well.
    if (next_ < first_.size()) uid = first_[next_];
    ++next_;
    if (!uid) return std::nullopt;
    // The inode tells sockets apart as well as users: this process's user gets 777, the number the
    // two lookups below also give, and another user gets 778, which matches neither of them.
    return platform::SocketOwner{.uid = *uid, .inode = *uid == ::getuid() ? 777u : 778u};
  }
  std::optional<std::vector<platform::SocketOwner>> UdpWildcardSocketsAt(std::uint16_t) override {
    return std::vector<platform::SocketOwner>{{.uid = ::getuid(), .inode = 777}};
  }
  std::optional<std::vector<platform::UdpSocketRecord>> UdpIpv4SendersAt(std::uint16_t port, std::size_t) override {
    // Address 0 stands for a socket bound to every address, and the port is whatever was asked
    // for, so this process appears as the sole holder of any port.
    return std::vector<platform::UdpSocketRecord>{{.local = {0, port}, .uid = ::getuid(), .inode = 777}};
  }
  // How many owners of datagram peers have been looked up.
  std::size_t Asked() {
    std::lock_guard lock(mutex_);
    return next_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::optional<std::uint32_t>> first_;
  std::size_t next_ = 0;
};

TEST(Commands, commands_are_taken_only_from_the_agents_port_and_a_trusted_owner) {
  const std::uint32_t self = ::getuid();
  struct Case {
    bool fromAgentPort;
    // Owners of the first sockets looked up: the one the link's first send
    // goes to, then the sender of the first command.
    std::vector<std::optional<std::uint32_t>> owners;
    bool handled;
  };
  // In the third case, lookup 1, made for the link's first send, names this user, and lookup 2,
  // made for the sender of command 9, names user 4242, so that command is dropped. Later lookups
  // are past the script and name this user again, which lets command 21 through.
  const std::vector<Case> cases = {
      {.fromAgentPort = true, .owners = {}, .handled = true},
      {.fromAgentPort = false, .owners = {}, .handled = false},
      // A user who took the agent's port while the agent was down.
      {.fromAgentPort = true, .owners = {self, 4242u}, .handled = false},
      // A sender whose socket has no owner any more is nobody.
      {.fromAgentPort = true, .owners = {self, std::nullopt}, .handled = false},
  };
  for (const Case& c : cases) {
    testing_support::FakeAgentPeer agent;
    testing_support::FakeAgentPeer stranger;
    // Declared before the harness, so it is destroyed after it: the link never asks peers that are
    // already gone. The agent comes earlier still, because the harness needs its port.
    ScriptedPeers peers(c.owners);
    HandlerHarness h(agent.port());
    // The link's socket gets its port at its first send, as the login does,
    // after the link has looked at the agent's port.
    h.link.AgentLink::SendEvent(LinkEvent::Ack, kAckNumber);
    // The send above names AgentLink explicitly, which bypasses an override in the harness's link
    // and puts a real datagram on the socket. Taking it here confirms that the link's socket now
    // has a port to answer to.
    ASSERT_TRUE(agent.Receive());
    testing_support::FakeAgentPeer& sender = c.fromAgentPort ? agent : stranger;
    if (!c.fromAgentPort) {
      // This goes out through the raw socket and not through the link, so the stranger gets to see
      // the link's port while the link's own idea of the agent's port stays as it was. The length
      // 2 covers the letter and its closing zero.
      const sockaddr_in toStranger{
          .sin_family = AF_INET, .sin_port = htons(stranger.port()), .sin_addr = {htonl(INADDR_LOOPBACK)}};
      ::sendto(h.link.socketFd(), "x", 2, 0, reinterpret_cast<const sockaddr*>(&toStranger), sizeof toStranger);
      ASSERT_TRUE(stranger.Receive());
    }
    sender.SendText(h.CommandText(9, 64, 128));
    // Once the link has looked at the command's sender (a stranger's port is
    // not looked at), it sends to the agent again: a port that changed hands
    // is heard again only after the link has named the agent's socket there
    // before the agent's next datagram came.
    const std::size_t looked = c.fromAgentPort ? 2 : 1;
    ASSERT_TRUE(testing_support::Eventually([&] { return peers.Asked() >= looked; }));
    h.link.AgentLink::SendEvent(LinkEvent::Ack, kAckNumber);
    ASSERT_TRUE(agent.Receive());
    // The agent's own command after it: the first command handled tells
    // whether the one before was taken.
    agent.SendText(h.CommandText(21, 64, 128));
    // Only one turn is taken. If command 9 was accepted it is the one handled here and 21 stays
    // behind it; if it was dropped, 21 is the first command to arrive.
    EXPECT_TRUE(h.handler.ReceiveTurn());
    EXPECT_EQ(h.handler.LastCommand, c.handled ? 9 : 21) << c.fromAgentPort;
    EXPECT_EQ(h.capture.Has("Recived Command : 9", kLogInfo), c.handled);
  }
}

TEST(Commands, an_unknown_command_gets_no_answer) {
  HandlerHarness h;
  // 22 and 0 lie just outside the range 1 to 21 that the other tests send. Both carry a fresh
  // stamp, so their age cannot be the reason for the silence.
  h.handler.HandleCommand(h.CommandText(22, 64, 128));
  h.handler.HandleCommand(h.CommandText(0, 64, 128));
  EXPECT_TRUE(h.link.Events().empty());
}

TEST(Gamma, the_ramp_scales_each_entry_by_level_plus_128_capped) {
  struct Case {
    int level;
    std::size_t entry;
    std::uint16_t value;
  };
  // The value is entry * (level + 128), held at 65535, the most 16 bits can carry. At level 200
  // the factor is 328: entry 199 gives 65272, while entry 200 would give 65600 and is capped.
  // Without the cap it would wrap round to 64, a dark spot at the bright end.
  const std::vector<Case> cases = {
      {64, 1, 192},      {64, 255, 48960},  {128, 1, 256},     {128, 255, 65280},
      {200, 199, 65272}, {200, 200, 65535}, {200, 255, 65535}, {0, 0, 0},
  };
  for (const Case& c : cases) {
    const platform::GammaRamp ramp = BuildGammaRamp(c.level);
    // The three tables, one for each colour, must be equal, or dimming would tint the screen.
    for (std::size_t table = 0; table < 3; ++table)
      EXPECT_EQ(ramp[table][c.entry], c.value) << c.level << " " << c.entry << " table " << table;
  }
}

TEST(Commands, dim_answers_before_it_sets_the_ramp) {
  HandlerHarness h;
  // 99 is a value the ramp count cannot reach here, so if no answer were sent at all, the check
  // for 0 below would fail.
  std::size_t rampsAtAnswer = 99;
  // The hook runs while the answer is being sent, so it sees how many ramps had been set at that
  // moment; looking after HandleCommand returns could not show the order.
  h.link.onSend = [&](int kind, int) {
    if (kind == LinkEvent::Ack) rampsAtAnswer = h.gamma.Ramps().size();
  };
  h.handler.HandleCommand(h.CommandText(1, 64, 128));
  EXPECT_EQ(rampsAtAnswer, 0u);
  const auto ramps = h.gamma.Ramps();
  ASSERT_EQ(ramps.size(), 1u);
  // Entry 1 holds the factor itself: 64 + 128 = 192. That shows the first of the two levels was
  // used, as 128 would have given 256.
  EXPECT_EQ(ramps[0][0][1], 192);
  EXPECT_EQ(h.handler.Dimmed, 1);
  EXPECT_EQ(h.handler.IdleReported, 1);
  EXPECT_TRUE(h.capture.Has("Working Brightness:64", kLogInfo));
}

TEST(Commands, a_failing_ramp_is_logged_and_still_answered) {
  HandlerHarness h;
  // Error 87 is the Windows code for an invalid parameter and must show up in the log as it is.
  // The answer stays 25, so the agent is not told of the failure.
  h.gamma.FailWith(platform::kErrorInvalidParameter);
  h.handler.HandleCommand(h.CommandText(4, 64, 200));
  EXPECT_TRUE(h.capture.Has("ErrorNo:32\tCode:87"));
  EXPECT_EQ(h.link.Of(LinkEvent::Ack), (Pairs{{0, 25}}));
}

TEST(Commands, standby_with_a_copy_window_reports_the_transfer_and_does_nothing_else) {
  HandlerHarness h;
  h.windows.titles = {"Inbox", "Copying 3 items to Documents"};
  // The tail asks for a scan, a notice and a lock. "Copying 3 items to Documents" counts as a
  // transfer, so the scan ends the command before the other two: no box, no lock, and LongIdle
  // stays 0.
  h.handler.HandleCommand(h.CommandText(3, 64, 128, 0s, "11YES"));
  const auto events = h.link.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, LinkEvent::ActivityReportTransfer);
  EXPECT_EQ(events[0].payload, kTransferText);
  EXPECT_TRUE(h.notices.Boxes().empty());
  EXPECT_TRUE(h.actions.Calls().empty());
  EXPECT_EQ(h.handler.LongIdle, 0);
}

TEST(Commands, standby_without_scan_shows_the_notice_then_locks) {
  HandlerHarness h;
  h.windows.titles = {"Copying 3 items"};  // not looked at
  h.notices.Answer(platform::kNoticeOk);
  // The leading 0 turns the scan off, so the copy window does not hold the command up. The lock
  // word is taken in lower case too: "yes" here still leads to the lock.
  h.handler.HandleCommand(h.CommandText(3, 64, 128, 0s, "01yes"));
  EXPECT_EQ(h.link.Of(LinkEvent::ActivityReport), (Pairs{{0, 0}}));
  const auto boxes = h.notices.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text,
            "Zelvane Admin has initiated Standby for this system. System will goto Standby in 20 seconds.");
  EXPECT_EQ(boxes[0].caption, "Zelvane UserNotification");
  EXPECT_EQ(boxes[0].timeout, 20'000ms);
  EXPECT_EQ(h.actions.Calls(), (std::vector<std::string>{"lock"}));
  EXPECT_EQ(h.handler.LongIdle, 1);
}

TEST(Commands, logoff_with_notice_logs_the_session_off_forced_and_closes_the_socket) {
  HandlerHarness h;
  h.notices.Answer(platform::kNoticeOk);
  h.handler.HandleCommand(h.CommandText(6, 64, 128, 0s, "01"));
  const auto boxes = h.notices.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].timeout, 20'000ms);
  // The notice has been answered by now, and the session is logged off with force. The link's
  // socket is closed as well, which socketFd() shows as -1.
  EXPECT_EQ(h.actions.Calls(), (std::vector<std::string>{"logoff forced"}));
  EXPECT_EQ(h.handler.SessionEnding, 1);
  EXPECT_EQ(h.link.socketFd(), -1);
  EXPECT_TRUE(h.exits.empty());  // the program lives on until the session ends
}

TEST(Commands, shutdown_without_notice_reports_then_ends_the_program) {
  HandlerHarness h;
  h.handler.HandleCommand(h.CommandText(7, 64, 128, 0s, "00"));
  EXPECT_EQ(h.link.Of(LinkEvent::ActivityReport), (Pairs{{0, 0}}));
  EXPECT_TRUE(h.notices.Boxes().empty());
  // The harness records the exit code where the program would end, so the test can go on and check
  // what was done on the way: the report sent, the stop event set and the socket closed.
  EXPECT_EQ(h.exits, (std::vector<int>{0}));
  EXPECT_TRUE(h.handler.handlerStopEvent().IsSet());
  EXPECT_EQ(h.link.socketFd(), -1);
}

TEST(Commands, restart_notice_stays_thirty_seconds) {
  HandlerHarness h;
  h.notices.Answer(platform::kNoticeOk);
  // Tail "01" means no scan but a notice. As with shutdown, the handler then ends the program with
  // code 0.
  h.handler.HandleCommand(h.CommandText(17, 64, 128, 0s, "01"));
  const auto boxes = h.notices.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].timeout, 30'000ms);
  EXPECT_EQ(boxes[0].text, "Zelvane Admin has initiated Restart for this system. System will Restart in 20 seconds.");
  EXPECT_EQ(h.exits, (std::vector<int>{0}));
}

TEST(Commands, lock_and_monitor_off_restores_the_brightness_first) {
  HandlerHarness h;
  h.handler.Dimmed = 1;
  // HandleCommand waits on the harness's clock between its two actions, so it needs a thread of
  // its own; called here, it would block before the test could move the clock.
  std::thread command([&] { h.handler.HandleCommand(h.CommandText(12, 64, 128)); });
  // The clock may only be advanced once the handler is waiting on it. Advancing earlier could
  // leave the handler waiting from the new time on, and the join would not return.
  ASSERT_TRUE(h.clock.WaitForBlocked(1));  // the pause between lock and monitor off
  h.clock.Advance(kLockMonitorPause);
  command.join();
  // Dimmed was 1 at the start, so one ramp is set to bring the brightness back.
  EXPECT_EQ(h.gamma.Ramps().size(), 1u);
  EXPECT_EQ(h.actions.Calls(), (std::vector<std::string>{"lock", "monitor off"}));
}

TEST(Commands, a_failing_lock_is_logged) {
  HandlerHarness h;
  // Access denied is Windows error 5. A lock failure is logged under number 33, a ramp failure
  // under 32, and the agent gets the plain answer 25 in either case.
  h.actions.lockError = platform::kErrorAccessDenied;
  h.handler.HandleCommand(h.CommandText(8, 64, 128));
  EXPECT_TRUE(h.capture.Has("ErrorNo:33\tCode:5"));
  EXPECT_EQ(h.link.Of(LinkEvent::Ack), (Pairs{{0, 25}}));
}

TEST(Commands, session_standby_and_hibernate_suspend_and_start_a_long_spell) {
  HandlerHarness h;
  h.handler.HandleCommand(h.CommandText(13, 64, 128));
  h.handler.HandleCommand(h.CommandText(14, 64, 128));
  EXPECT_EQ(h.actions.Calls(), (std::vector<std::string>{"standby", "hibernate"}));
  EXPECT_EQ(h.handler.LongIdle, 1);
  // Command 21 ends the long spell that the suspend commands started, and LongIdle goes back to 0.
  h.handler.HandleCommand(h.CommandText(21, 64, 128));
  EXPECT_EQ(h.handler.LongIdle, 0);
}

// ---------------------------------------------------------------------------
// Notices

TEST(Notices, a_yes_snoozes_with_the_answer_code) {
  HandlerHarness h;
  h.notices.Answer(platform::kNoticeYes);
  h.handler.HandleCommand(h.CommandText(16, 64, 128, 0s, "0005Current Time is 08:00 shut down?||07"));
  // The box is shown apart from HandleCommand, so its result is complete only after this join. The
  // events then hold both the 25 for the command and the snooze, which carries the code 7 from the
  // tail.
  h.handler.JoinNotices();
  EXPECT_EQ(h.link.Of(LinkEvent::Ack), (Pairs{{0, 25}}));
  EXPECT_EQ(h.link.Of(LinkEvent::SnoozeYes), (Pairs{{0, 7}}));
  const auto boxes = h.notices.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].question);
  // 5 announced minutes less 1 are 4 minutes, or 240,000 ms.
  EXPECT_EQ(boxes[0].timeout, 240'000ms);  // a minute less than announced
  EXPECT_EQ(boxes[0].text, "Current Time is 08:00 shut down?");
}

TEST(Notices, no_or_a_time_out_declines) {
  for (const bool timeOut : {false, true}) {
    HandlerHarness h;
    if (!timeOut) h.notices.Answer(platform::kNoticeNo);
    h.handler.HandleCommand(h.CommandText(16, 64, 128, 0s, "0005Current Time is 08:00||07"));
    if (timeOut) {
      // With no answer scripted, the box waits on the clock. Once it is waiting, 4 minutes are
      // exactly its time (5 less 1), so the advance runs it out.
      ASSERT_TRUE(h.clock.WaitForBlocked(1));
      h.clock.Advance(4min);
    }
    h.handler.JoinNotices();
    EXPECT_EQ(h.link.Of(LinkEvent::SnoozeNo), (Pairs{{0, 7}})) << timeOut;
    EXPECT_TRUE(h.link.Of(LinkEvent::SnoozeYes).empty());
  }
}

TEST(Notices, a_one_minute_question_closes_at_once_and_declines) {
  HandlerHarness h;
  // 1 minute less 1 leaves a timeout of 0, so the box closes without an answer and without the
  // clock being moved. The decline still carries the code 3.
  h.handler.HandleCommand(h.CommandText(16, 64, 128, 0s, "0001Current Time is 08:00||03"));
  h.handler.JoinNotices();
  EXPECT_EQ(h.link.Of(LinkEvent::SnoozeNo), (Pairs{{0, 3}}));
  ASSERT_EQ(h.notices.Boxes().size(), 1u);
  EXPECT_EQ(h.notices.Boxes()[0].timeout, 0ms);
}

TEST(Notices, a_notice_without_a_question_stays_its_minutes_and_sends_nothing_after) {
  HandlerHarness h;
  h.notices.Answer(platform::kNoticeOk);
  h.handler.HandleCommand(h.CommandText(16, 64, 128, 0s, "0005Current Time is 08:00|"));
  h.handler.JoinNotices();
  const auto boxes = h.notices.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_FALSE(boxes[0].question);
  // With no answer code there is no question, and the minute is not taken off: 5 * 60,000 =
  // 300,000 ms.
  EXPECT_EQ(boxes[0].timeout, 300'000ms);
  EXPECT_EQ(h.link.Events().size(), 1u);  // the answer 25 only
}

// ---------------------------------------------------------------------------
// Registry

std::uint32_t RegistryToolsValue(bool& present) {
  platform::RegKey key;
  std::uint32_t value = 0;
  // The value is queried only if the key could be opened. On failure the result stays 0, so the
  // caller has to look at present to tell a missing setting from a stored 0.
  present = platform::RegOpenKey(platform::Hive::kCurrentUser,
                                 "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                                 platform::RegAccess::kRead, key) == 0 &&
            platform::RegQueryDword(key, "DisableRegistryTools", value) == 0;
  return value;
}

TEST(Registry, the_registry_tools_switch_answers_26_only_when_it_changes_the_setting) {
  struct Case {
    int command;
    std::optional<std::uint32_t> before;
    int answer;
    std::uint32_t after;
  };
  // Command 18 writes 1 and command 19 writes 0. The answer is 26 only if a value was there and
  // differed: 0 to 1, or 1 to 0. A missing value is written too, but answered with 25 like one
  // that was already right.
  const std::vector<Case> cases = {
      {18, 0u, 26, 1}, {18, 1u, 25, 1}, {18, std::nullopt, 25, 1},
      {19, 1u, 26, 0}, {19, 0u, 25, 0}, {19, std::nullopt, 25, 0},
  };
  for (const Case& c : cases) {
    // A new harness for each case: those with no value before depend on nothing being left over
    // from the case ahead.
    HandlerHarness h;
    if (c.before) {
      platform::RegKey key;
      ASSERT_EQ(platform::RegCreateKey(platform::Hive::kCurrentUser,
                                       "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                                       platform::RegAccess::kAll, key),
                0);
      ASSERT_EQ(platform::RegSetDword(key, "DisableRegistryTools", *c.before), 0);
    }
    h.handler.HandleCommand(h.CommandText(c.command, 64, 128));
    EXPECT_EQ(h.link.Of(LinkEvent::Ack), (Pairs{{0, c.answer}})) << c.command;
    bool present = false;
    EXPECT_EQ(RegistryToolsValue(present), c.after) << c.command;
    EXPECT_TRUE(present);
    // A key made only for the switch is volatile, as the diagnostic program
    // makes it: it is gone after a restart of the machine; a key that was
    // there stays.
    platform::RegDropVolatileKeys();
    // Only the presence counts now. It must match the start of the case: a setting that the test
    // made itself survives, one that the handler had to make a key for is gone. The 99 only marks
    // "none" in a failure message.
    RegistryToolsValue(present);
    EXPECT_EQ(present, c.before.has_value()) << c.command << " " << c.before.value_or(99);
  }
}

TEST(Registry, the_screen_saver_switch_writes_both_desktop_keys_that_exist) {
  HandlerHarness h;
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kCurrentUser, "Control Panel\\Desktop", platform::RegAccess::kAll, key), 0);
  // Command 10 switches the screen saver off and 11 switches it on, stored as the strings "0" and
  // "1", not as numbers.
  h.handler.HandleCommand(h.CommandText(10, 64, 128));
  std::string value;
  ASSERT_EQ(platform::RegQueryStringA(key, "ScreenSaveActive", value, 16), 0);
  EXPECT_EQ(value, "0");
  platform::RegKey other;
  EXPECT_NE(platform::RegOpenKey(platform::Hive::kUsers, ".DEFAULT\\Control Panel\\Desktop",
                                 platform::RegAccess::kRead, other),
            0);  // a missing key is skipped, not made
  EXPECT_EQ(h.link.Of(LinkEvent::Ack), (Pairs{{0, 25}}));
  // The second key is made only now, so command 11 finds both and must write both, where command
  // 10 found just the user's own.
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kUsers, ".DEFAULT\\Control Panel\\Desktop",
                                   platform::RegAccess::kAll, other),
            0);
  h.handler.HandleCommand(h.CommandText(11, 64, 128));
  ASSERT_EQ(platform::RegQueryStringA(key, "ScreenSaveActive", value, 16), 0);
  EXPECT_EQ(value, "1");
  ASSERT_EQ(platform::RegQueryStringA(other, "ScreenSaveActive", value, 16), 0);
  EXPECT_EQ(value, "1");
}

TEST(Registry, the_proxy_report_leaves_out_a_proxy_the_console_bypasses) {
  struct Case {
    std::u16string override;
    std::u16string consoleHost;
    std::string payload;
    int flag;
  };
  // "<local>" covers only host names without a dot, so console.corp is not bypassed by it and the
  // proxy is reported with flag 1. "*.corp" and the exact name do match. With no console host
  // known, nothing is reported either.
  const std::vector<Case> cases = {
      {u"<local>", u"console.corp", "proxy1:8080", 1},
      {u"<local>;*.corp", u"console.corp", "", 0},
      {u"<local>", u"", "", 0},
      {u"<local>;console.corp", u"console.corp", "", 0},
  };
  for (const Case& c : cases) {
    HandlerHarness h;
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(platform::Hive::kCurrentUser,
                                     "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                     platform::RegAccess::kAll, key),
              0);
    platform::RegSetDword(key, "ProxyEnable", 1);
    platform::RegSetString(key, "ProxyOverride", c.override);
    platform::RegSetStringA(key, "ProxyServer", "proxy1:8080");
    h.link.SetConsoleHost(c.consoleHost);
    h.handler.HandleCommand(h.CommandText(20, 64, 128));
    const auto events = h.link.Events();
    // The report takes the place of the usual answer 25: it is the only event sent, even when its
    // payload is empty.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, LinkEvent::ProxyReport);
    EXPECT_EQ(events[0].payload, c.payload) << platform::Utf16ToUtf8(c.override);
    EXPECT_EQ(events[0].number, c.flag) << platform::Utf16ToUtf8(c.override);
  }
}

TEST(Registry, the_proxy_report_without_settings_is_empty_with_flag_0) {
  HandlerHarness h;
  // None of the Internet settings are written here, so the handler must cope with missing values
  // and still send its one report.
  h.handler.HandleCommand(h.CommandText(20, 64, 128));
  const auto events = h.link.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "");
  EXPECT_EQ(events[0].number, 0);
}

// ---------------------------------------------------------------------------
// Window titles

TEST(TransferTitles, the_words_that_show_a_transfer) {
  struct Case {
    std::string title;
    bool transfer;
  };
  // A percentage has to come with a second word: "12% Downloads" counts, while "Downloads" or
  // "Completed tasks" alone does not, so ordinary folder and task windows do not hold up a
  // standby. Words such as "Moving" or "remaining" are enough without a percentage.
  const std::vector<Case> cases = {
      {"45% of setup.exe Completed", true},
      {"12% Downloads", true},
      {"Downloads", false},
      {"Completed tasks", false},
      {"Moving 3 items", true},
      {"Deleting...", true},
      {"About 2 minutes remaining", true},
      {"Cancelling", true},
      {"File Download - Security Warning", true},
      {"copying", false},  // the words are case-sensitive
      {"Inbox - Mail", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTransferTitle(c.title), c.transfer) << c.title;
}

}  // namespace
}  // namespace zlv::userinteract
