// Commands that cross the agent's answers on the session link: a stand-in
// agent on loopback sends a command just before it answers an event that
// waits, and the link must hand the answer to the event and the command to
// the command handler, losing neither and sending nothing twice.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/text.h"
#include "support/fake_clock.h"
#include "support/fake_user_session.h"
#include "support/test_env.h"
#include "userinteract/agent_link.h"
#include "userinteract/fake_agent.h"
#include "userinteract/useriohandler.h"

namespace zlv::userinteract {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeAgentPeer;
using testing_support::ReceivedDatagram;

// The kind ("0001") of an event datagram and its payload.
std::string Kind(const ReceivedDatagram& d) { return d.text().substr(0, 4); }
std::string Payload(const ReceivedDatagram& d) { return d.text().substr(22); }

// A real link and handler on fakes, toward a stand-in agent.
class Crossing : public ::testing::Test {
 protected:
  Crossing()
      : log_(clock_),
        link_(clock_, session_, log_),
        handler_(link_, SessionPlatform{clock_, input_, session_, windows_, gamma_, notices_, actions_, false,
                                        [](int) {}}) {
    handler_.User32Loaded = true;
    handler_.Gdi32Loaded = true;
    session_.consoleUser = u"alice";
    session_.sessionUser = u"alice";
    link_.Connect("127.0.0.1", agent_.port());
  }
  ~Crossing() override {
    link_.StopWaits();
    handler_.StopAndJoin();
    link_.CloseSocket();
  }

  // A command datagram stamped now.
  std::string CommandText(int number, const std::string& extras = "") {
    const platform::LocalTime t = clock_.Now();
    return platform::FormatC("%02d%03d%03d%04d%02d%02d%02d%02d%02d", number, 64, 128, t.year, t.month, t.day, t.hour,
                             t.minute, t.second) +
           extras;
  }

  // Runs `call` on its own thread; Finished tells whether it ended within a
  // generous real-time limit.
  void InBackground(std::function<void()> call) { running_ = std::async(std::launch::async, std::move(call)); }
  bool Finished() { return running_.wait_for(60s) == std::future_status::ready; }

  // Nothing more from the companion: every datagram it sent before the call
  // that is checked returned is already queued on loopback.
  bool Quiet() { return !agent_.Receive(50ms).has_value(); }

  testing_support::TestMachine machine_;
  testing_support::CapturingLog capture_;
  testing_support::FakeClock clock_;
  testing_support::FakeInputSource input_{clock_};
  testing_support::FakeSessionInfo session_;
  testing_support::FakeWindowList windows_;
  testing_support::FakeGammaSink gamma_;
  testing_support::FakeNotices notices_{clock_};
  testing_support::FakeSessionActions actions_;
  UserLog log_;
  FakeAgentPeer agent_;
  AgentLink link_;
  Useriohandler handler_;
  std::future<void> running_;
};

TEST_F(Crossing, a_command_just_before_the_answer_of_each_waiting_event_is_kept_and_the_event_is_sent_once) {
  struct Case {
    int kind;
    int number;
    const char* wire;  // the event's kind on the wire
  };
  const std::vector<Case> cases = {
      {LinkEvent::IdleTime, 3, "0001"},
      {LinkEvent::LoginUser, 0, "0002"},
      {LinkEvent::ActivityReport, 0, "0000"},
      {LinkEvent::ActivityReportTransfer, 0, "0003"},
      {LinkEvent::Interrupt, 0, "0005"},
      {LinkEvent::Reset, kPlainNumber, "0006"},
      {LinkEvent::UserNameQuery, kPlainNumber, "0007"},
      {LinkEvent::RemoteDesktop, 0, "0009"},
      {LinkEvent::RemoteDesktopDisconnect, kPlainNumber, "0010"},
      {LinkEvent::SnoozeYes, 7, "0016"},
      {LinkEvent::SnoozeNo, 3, "0017"},
  };
  int commandNumber = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    link_.Acknowledged = 0;
    InBackground([&] { link_.SendEvent(c.kind, c.number); });
    const auto event = agent_.Receive();
    ASSERT_TRUE(event);
    ASSERT_EQ(Kind(*event), c.wire);
    // Commands 1 to 11, one per case, so a lost one shows by its number.
    const std::string command = CommandText(commandNumber++);
    agent_.SendText(command);
    if (c.kind == LinkEvent::UserNameQuery) {
      agent_.SendText("CORP\\alice");
    } else {
      agent_.SendNumber(kAckNumber);
    }
    ASSERT_TRUE(Finished());
    EXPECT_EQ(link_.Acknowledged, 1);
    if (c.kind == LinkEvent::UserNameQuery) {
      EXPECT_EQ(link_.ReplyText(), "CORP\\alice");
    }
    EXPECT_TRUE(Quiet()) << "the event was sent again";
    // The command waits for the handler, whole.
    const std::optional<std::string> taken = link_.TakeCommand(0ms, [] { return false; });
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->substr(0, taken->find('\0')), command);
  }
}

TEST_F(Crossing, an_answer_that_comes_when_no_event_waits_is_no_command) {
  // The link's socket gets its port at its first send.
  link_.SendEvent(LinkEvent::Ack, 25);
  ASSERT_TRUE(agent_.Receive());
  // The agent's answer to that Ack, and a late answer: nothing waits for them.
  agent_.SendNumber(kAckNumber);
  agent_.SendNumber(kAckNumber);
  const std::string command = CommandText(15);
  agent_.SendText(command);
  InBackground([&] { EXPECT_TRUE(handler_.ReceiveTurn()); });
  const auto report = agent_.Receive();
  ASSERT_TRUE(report);
  EXPECT_EQ(Kind(*report), "0000");
  agent_.SendNumber(kAckNumber);
  ASSERT_TRUE(Finished());
  // The scan command is the first command handled: the answers were not taken for "command 0".
  EXPECT_EQ(handler_.LastCommand, 15);
  EXPECT_FALSE(capture_.Has("Recived Command : 0", kLogInfo));
  EXPECT_TRUE(Quiet()) << "the report was sent again";
}

TEST_F(Crossing, a_snooze_and_a_command_crossing_its_answer_both_reach_their_end) {
  // The handler's receive thread runs as in the program.
  std::atomic<bool> receiving{true};
  std::thread receiver([&] {
    while (receiving && handler_.ReceiveTurn()) {
    }
  });
  // A notice with a question that the user answers Yes at once.
  link_.SendEvent(LinkEvent::Ack, 25);  // the link's port, as the login gives it
  ASSERT_TRUE(agent_.Receive());
  notices_.Answer(platform::kNoticeYes);
  agent_.SendText(CommandText(16, "0005Current Time is 08:00 shut down?||07"));

  std::vector<ReceivedDatagram> seen;
  std::optional<ReceivedDatagram> snooze;
  for (int i = 0; i < 2; ++i) {
    auto d = agent_.Receive();
    ASSERT_TRUE(d) << i;
    if (Kind(*d) == "0016") snooze = d;
    seen.push_back(*d);
  }
  ASSERT_TRUE(snooze) << "the notice's answer";
  EXPECT_EQ(Payload(*snooze), "7");
  // A transfer scan crosses the Snooze's answer.
  agent_.SendText(CommandText(15));
  agent_.SendNumber(kAckNumber);
  const auto report = agent_.Receive();
  ASSERT_TRUE(report);
  EXPECT_EQ(Kind(*report), "0000");
  agent_.SendNumber(kAckNumber);

  // The notice thread ends with its one Snooze; the scan was carried out.
  handler_.JoinNotices();
  EXPECT_TRUE(Quiet()) << "the Snooze was sent again";
  EXPECT_TRUE(capture_.Has("Recived Command : 15", kLogInfo));
  EXPECT_FALSE(capture_.Has("Recived Command : 0", kLogInfo));
  receiving = false;
  handler_.handlerStopEvent().Set();
  receiver.join();
}

TEST_F(Crossing, finished_notice_threads_are_given_back) {
  // Five notices in a row, each answered at once.
  for (int i = 0; i < 5; ++i) notices_.Answer(platform::kNoticeOk);
  for (int i = 0; i < 5; ++i) handler_.HandleCommand(CommandText(16, "0005Current Time is 08:00|"));
  for (int i = 0; i < 5; ++i) {
    const auto d = agent_.Receive();
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(Kind(*d), "0004");
  }
  // Waits (in real time, generously) until their boxes have closed.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (handler_.NoticeThreadsHeld() != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handler_.NoticeThreadsHeld(), 0u);
  EXPECT_EQ(notices_.Boxes().size(), 5u);
}

TEST_F(Crossing, a_worker_thread_that_cannot_be_started_is_logged_and_the_others_run) {
  struct Case {
    std::atomic<int> HandlerFaults::*fault;
    const char* line;
  };
  const std::vector<Case> cases = {
      {&HandlerFaults::hookThread, "ErrorNo:16\tCode:8"},
      {&HandlerFaults::monitorThread, "ErrorNo:17\tCode:8"},
      {&HandlerFaults::receiveThread, "ErrorNo:17\tCode:8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing_support::CapturingLog capture;
    FakeAgentPeer agent;
    AgentLink link(clock_, session_, log_);
    link.Connect("127.0.0.1", agent.port());
    Useriohandler handler(link, SessionPlatform{clock_, input_, session_, windows_, gamma_, notices_, actions_, false,
                                                [](int) {}});
    platform::ManualResetEvent mainWait(clock_);
    HandlerFaultSwitches().*c.fault = 1;
    handler.Start(mainWait);
    EXPECT_TRUE(capture.Has(c.line));
    if (c.fault != &HandlerFaults::monitorThread) {
      // The monitor thread runs: it logs in.
      const auto login = agent.Receive(60s);
      ASSERT_TRUE(login);
      EXPECT_EQ(Kind(*login), "0002");
    }
    handler.StopAndJoin();
    link.CloseSocket();
    HandlerFaultSwitches().Clear();
  }
}

TEST_F(Crossing, a_thread_that_cannot_be_started_is_logged_and_the_program_goes_on) {
  HandlerFaultSwitches().noticeThread = 1;
  handler_.HandleCommand(CommandText(16, "0005Current Time is 08:00||07"));
  EXPECT_TRUE(capture_.Has("ErrorNo:17\tCode:8"));
  // The answer 25 went out before; no Snooze follows.
  const auto d = agent_.Receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(Payload(*d), "25");
  handler_.JoinNotices();
  EXPECT_TRUE(notices_.Boxes().empty());
  HandlerFaultSwitches().Clear();
}

}  // namespace
}  // namespace zlv::userinteract
