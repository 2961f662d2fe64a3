/*
 * Steps the monitor through its passes on the test's own thread and checks which events leave the
 * link, and at which pass. The harness's Passes runs the half before the wait, moves the fake
 * clock 20 seconds and runs the half after it, so three passes make a minute. The recording link
 * notes each event with the pass count of that moment, which gives the (pass, number) pairs
 * compared here. Tests change the fake input, session or tick count between steps and read the
 * handler's fields, the log lines and the gamma ramps. The log-off tests call the console handler
 * directly, without login or passes.
 */
#include <gtest/gtest.h>

#include "userinteract/handler_harness.h"

namespace zlv::userinteract {
namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<int, int>>;

TEST(Monitor, the_login_waits_for_its_answer_before_the_passes) {
  HandlerHarness h;
  // The recording link sets Acknowledged to 1 while it records the event, so the login finishes
  // here without an agent to answer it.
  h.Login();
  ASSERT_EQ(h.link.Of(LinkEvent::LoginUser).size(), 1u);
  EXPECT_EQ(h.link.Acknowledged, 1);
  EXPECT_EQ(h.handler.IdleThreshold, kFirstIdleThreshold);
}

TEST(Monitor, an_idle_user_is_reported_at_each_new_minute) {
  HandlerHarness h;
  h.input.InputNow();  // the user stops now
  h.Login();
  h.Passes(7);
  // Pass 3 ends 60 seconds after the input and pass 6 ends at 120, so minutes 1 and 2 are sent
  // there. Pass 7 ends at 140 seconds, inside the same minute, and adds nothing.
  EXPECT_EQ(h.link.Of(LinkEvent::IdleTime), (Pairs{{3, 1}, {6, 2}}));
  EXPECT_TRUE(h.capture.Has("IDLE:1", kLogInfo));
  EXPECT_TRUE(h.capture.Has("IDLE:2", kLogInfo));
  EXPECT_EQ(h.handler.IdleReported, 1);
}

TEST(Monitor, input_after_an_idle_report_sends_reset_before_the_next_wait) {
  HandlerHarness h;
  h.input.InputNow();
  h.Login();
  h.Passes(9);
  ASSERT_EQ(h.link.Of(LinkEvent::IdleTime).back(), (std::pair<int, int>{9, 3}));
  h.input.InputNow();
  Useriohandler::KeyboardEvent(kHcAction);
  EXPECT_EQ(h.handler.InputSeen, 1);
  EXPECT_EQ(h.handler.IdleThreshold, kFirstIdleThreshold);
  h.link.Clear();
  // Only the first half of pass 10 is run, with the pass count raised by hand as Passes would do,
  // to show that Reset goes out before the wait and not after it.
  ++h.link.pass;
  h.handler.MonitorPassBeforeWait();
  EXPECT_EQ(h.link.Of(LinkEvent::Reset), (Pairs{{10, kPlainNumber}}));
}

TEST(Monitor, input_without_a_pending_idle_report_sends_nothing) {
  HandlerHarness h;
  h.input.InputNow();
  h.Login();
  // One pass is 20 idle seconds, too short for an idle report, so the mouse event has no report to
  // take back and InputSeen stays 0.
  h.Passes(1);
  Useriohandler::MouseEvent(kHcAction);
  EXPECT_EQ(h.handler.InputSeen, 0);
  h.Passes(1);
  EXPECT_TRUE(h.link.Of(LinkEvent::Reset).empty());
}

TEST(Monitor, a_hook_event_with_a_negative_code_is_not_counted) {
  HandlerHarness h;
  Useriohandler::MouseEvent(-1);
  EXPECT_EQ(h.handler.HookEvents, 0);
  Useriohandler::MouseEvent(kHcAction);
  EXPECT_EQ(h.handler.HookEvents, 1);
}

TEST(Monitor, a_user_idle_at_start_gets_a_long_spell_reported_minute_by_minute) {
  HandlerHarness h;
  h.input.SetLastInputTick(h.clock.TickCount() - 300'000);  // idle five minutes
  h.Login();
  h.Passes(12);
  EXPECT_TRUE(h.capture.Has("IDLE:5", kLogInfo));
  // The number sent counts minutes from 1 and is not the measured idle time: at the end of pass 6
  // the user has been idle 300 + 120 seconds, yet the report carries 1.
  EXPECT_EQ(h.link.Of(LinkEvent::IdleTime), (Pairs{{6, 1}, {9, 2}, {12, 3}}));
  EXPECT_EQ(h.handler.LongIdle, 1);
}

TEST(Monitor, heartbeats_come_after_three_quiet_passes_then_every_six) {
  HandlerHarness h;
  h.Login();
  for (int i = 0; i < 15; ++i) {
    // Fresh input before each pass keeps the measured idle time at 20 seconds or less, so no idle
    // report goes out. That matters because any event sent through the recording link sets
    // QuietPasses back to 0 and would shift the heartbeats.
    h.input.InputNow();  // the user stays busy
    h.Passes(1);
  }
  EXPECT_EQ(h.link.Of(LinkEvent::Interrupt), (Pairs{{3, 0}, {9, 0}, {15, 0}}));
  EXPECT_TRUE(h.link.Of(LinkEvent::IdleTime).empty());
}

TEST(Monitor, a_remote_session_is_reported_every_sixth_pass_without_heartbeat_or_idle) {
  HandlerHarness h;
  h.input.InputNow();
  h.session.remote = 1;
  h.Login();
  h.Passes(13);
  EXPECT_EQ(h.link.Of(LinkEvent::RemoteDesktop), (Pairs{{1, 0}, {7, 0}, {13, 0}}));
  EXPECT_TRUE(h.link.Of(LinkEvent::Interrupt).empty());
  EXPECT_TRUE(h.link.Of(LinkEvent::IdleTime).empty());
  EXPECT_TRUE(h.capture.Has("Remotely Connected : 1", kLogInfo));
}

TEST(Monitor, a_disconnected_remote_session_is_reported_every_seventh_pass_then_reset_on_return) {
  HandlerHarness h;
  h.session.remote = 1;
  h.Login();
  h.Passes(1);
  h.session.state = platform::kSessionDisconnected;
  h.Passes(15);  // passes 2 .. 16
  EXPECT_EQ(h.link.Of(LinkEvent::RemoteDesktopDisconnect), (Pairs{{2, 100}, {9, 100}, {16, 100}}));
  EXPECT_TRUE(h.capture.Has("Active Session DisConnected", kLogInfo));
  h.session.state = platform::kSessionActive;
  h.session.remote = 0;
  h.input.InputNow();
  // The log is emptied so that the lines checked below can come only from pass 17, the one in
  // which the session is back.
  h.capture.Clear();
  h.Passes(1);
  EXPECT_EQ(h.link.Of(LinkEvent::Reset), (Pairs{{17, 100}}));
  EXPECT_TRUE(h.capture.Has("Active Session", kLogInfo));
  EXPECT_TRUE(h.capture.Has("Remotely DisConnected", kLogInfo));
}

TEST(Monitor, the_idle_time_falls_back_on_the_hooks_when_the_tick_count_wrapped) {
  HandlerHarness h;
  struct Case {
    std::uint64_t now;
    std::uint32_t lastInput;
    bool hookEvent;
    std::uint32_t idle;
  };
  // In the first case 100000 - 9500 is 90500 ms, which gives 90 whole seconds. In the others the
  // low 32 bits of now are 0x1000, below 0xFFFFF000, so the difference cannot be used and the hook
  // counters decide: no event since the last measurement gives the guess, an event gives 0.
  const std::vector<Case> cases = {
      {.now = 100'000, .lastInput = 9'500, .hookEvent = false, .idle = 90},
      // Now is past 2^32: the 32-bit tick is below the last input's.
      {.now = 0x1'0000'1000, .lastInput = 0xFFFF'F000, .hookEvent = false, .idle = kWrapIdleGuess},
      {.now = 0x1'0000'1000, .lastInput = 0xFFFF'F000, .hookEvent = true, .idle = 0},
  };
  for (const Case& c : cases) {
    h.clock.SetTickCount(c.now);
    h.input.SetLastInputTick(c.lastInput);
    h.handler.MeasureIdleSeconds();  // settles the hook counters
    if (c.hookEvent) Useriohandler::MouseEvent(kHcAction);
    h.handler.IdleSeconds = 0;
    h.handler.MeasureIdleSeconds();
    EXPECT_EQ(h.handler.IdleSeconds, c.idle) << std::hex << c.now;
  }
}

TEST(Monitor, the_fallback_session_check_compares_whole_names) {
  struct Case {
    std::u16string console;
    bool active;
  };
  // The domain prefix and letter case do not count, but the rest must match in full. "malice"
  // contains the name and "al" is contained in it, so a substring test in either direction would
  // fail here.
  const std::vector<Case> cases = {
      {u"CORP\\Alice", true},
      {u"alice", true},
      {u"malice", false},  // contains the name but is another user
      {u"al", false},
  };
  for (const Case& c : cases) {
    HandlerHarness h;
    h.session.stateBytes = 0;  // the connect-state answer is unusable
    h.session.processUser = u"alice";
    h.session.consoleUser = c.console;
    h.Login();
    h.Passes(1);
    EXPECT_EQ(h.capture.Has("Active Session", kLogInfo), c.active) << platform::Utf16ToUtf8(c.console);
    EXPECT_TRUE(h.capture.HasPart("ErrorNo:28\tCode:"));
  }
}

TEST(Monitor, windows_2000_asks_the_agent_for_the_console_user_every_sixth_or_third_pass) {
  struct Case {
    std::string answer;
    Pairs queries;
    bool active;
  };
  // The first query comes at pass 6. After a match the next follows six passes later, after a
  // mismatch or an empty answer only three.
  const std::vector<Case> cases = {
      {"CORP\\Alice", {{6, 100}, {12, 100}}, true},
      {"bob", {{6, 100}, {9, 100}, {12, 100}}, false},
      {"", {{6, 100}, {9, 100}, {12, 100}}, false},  // no answer is no match
  };
  for (const Case& c : cases) {
    HandlerHarness h(9, true);
    h.session.processUser = u"alice";
    // The link calls onSend before SendEvent returns, so the reply text is in place when the
    // handler comes to read it.
    h.link.onSend = [&](int kind, int) {
      if (kind == LinkEvent::UserNameQuery) h.link.SetReplyText(c.answer);
    };
    h.Login();
    h.Passes(12);
    EXPECT_EQ(h.link.Of(LinkEvent::UserNameQuery), c.queries) << c.answer;
    EXPECT_EQ(h.capture.Has("Active Session DisConnected", kLogInfo), !c.active) << c.answer;
  }
}

TEST(Monitor, a_logoff_event_while_dimmed_restores_the_working_brightness) {
  HandlerHarness h;
  h.handler.Dimmed = 1;
  h.handler.Wbrightvalue = 128;
  EXPECT_FALSE(h.handler.ConsoleCtrlHandler(platform::kCtrlLogoffEvent));
  const auto ramps = h.gamma.Ramps();
  ASSERT_EQ(ramps.size(), 1u);
  // The working brightness 128 gives a ramp step of 256, so the last entry is 255 * 256 = 65280.
  EXPECT_EQ(ramps[0][0][255], 65280);
  EXPECT_TRUE(h.handler.handlerStopEvent().IsSet());
  EXPECT_EQ(h.link.socketFd(), -1);
}

// A dim the agent ordered just before the log-off, taken after the log-off's
// restore, must not leave the display dimmed behind it.
TEST(Monitor, a_dim_taken_after_a_logoff_event_leaves_the_display_as_restored) {
  HandlerHarness h;
  h.handler.Wbrightvalue = 128;
  EXPECT_FALSE(h.handler.ConsoleCtrlHandler(platform::kCtrlLogoffEvent));
  h.handler.HandleCommand(h.CommandText(1, 64, 128));
  // Dimmed was 0 at the log-off, so that had no ramp to restore; an empty list therefore shows
  // that the dim command set none either.
  EXPECT_TRUE(h.gamma.Ramps().empty());
  EXPECT_EQ(h.handler.Dimmed, 0);
}

TEST(Monitor, a_console_event_after_the_session_began_to_end_does_nothing) {
  HandlerHarness h;
  // Dimmed and the brightness are set as in the log-off test that does restore a ramp, so only
  // SessionEnding can account for the missing one.
  h.handler.Dimmed = 1;
  h.handler.Wbrightvalue = 128;
  h.handler.SessionEnding = 1;
  EXPECT_FALSE(h.handler.ConsoleCtrlHandler(platform::kCtrlShutdownEvent));
  EXPECT_TRUE(h.gamma.Ramps().empty());
  EXPECT_FALSE(h.handler.handlerStopEvent().IsSet());
}

}  // namespace
}  // namespace zlv::userinteract
