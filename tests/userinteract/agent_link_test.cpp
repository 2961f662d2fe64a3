#include "userinteract/agent_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_clock.h"
#include "support/fake_loopback_peers.h"
#include "support/fake_user_session.h"
#include "support/test_env.h"
#include "userinteract/fake_agent.h"

namespace zlv::userinteract {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeAgentPeer;
using testing_support::MakeTime;

TEST(EventDatagram, user_names_compare_without_case_and_domain) {
  EXPECT_EQ(NormalisedUserName(u"CORP\\Alice"), u"alice");
  EXPECT_EQ(NormalisedUserName(u"alice"), u"alice");
  EXPECT_NE(NormalisedUserName(u"malice"), NormalisedUserName(u"alice"));
}

// A link toward a fake agent, on the fake clock.
class LinkTest : public ::testing::Test {
 protected:
  LinkTest() : log_(clock_), link_(clock_, session_, log_) { link_.Connect("127.0.0.1", agent_.port()); }
  ~LinkTest() override {
    link_.StopWaits();
    if (sender_.joinable()) sender_.join();
    link_.CloseSocket();
  }

  void SendInBackground(int kind, int number) {
    sender_ = std::thread([this, kind, number] {
      link_.SendEvent(kind, number);
      done_ = true;
    });
  }
  // Waits in real time for the background send to end.
  bool Finished(std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    if (done_ && sender_.joinable()) sender_.join();
    return done_;
  }

  testing_support::TestMachine machine_;
  testing_support::CapturingLog capture_;
  testing_support::FakeClock clock_;
  testing_support::FakeSessionInfo session_;
  UserLog log_;
  FakeAgentPeer agent_;
  AgentLink link_;
  std::thread sender_;
  std::atomic<bool> done_{false};
};

TEST_F(LinkTest, an_answer_of_25_ends_the_event_after_one_send) {
  link_.QuietPasses = 4;
  SendInBackground(LinkEvent::IdleTime, 12);
  const auto first = agent_.Receive();
  ASSERT_TRUE(first);
  // The terminator travels with the text.
  EXPECT_EQ(first->bytes, std::string("0001000420260302080000" "12") + '\0');
  agent_.SendNumber(kAckNumber);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(link_.Acknowledged, 1);
  EXPECT_EQ(link_.QuietPasses, 0);
  EXPECT_FALSE(agent_.Receive(200ms));
  EXPECT_TRUE(capture_.Has("IdleTime event", kLogInfo));
}

TEST_F(LinkTest, a_silent_agent_gets_three_sends_ten_seconds_apart) {
  session_.sessionUser = u"alice";
  SendInBackground(LinkEvent::Interrupt, 0);
  std::vector<std::uint64_t> ticks;
  for (int i = 0; i < 3; ++i) {
    const auto d = agent_.Receive();
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(d->text().substr(22), "alice");
    ticks.push_back(clock_.TickCount64());
    clock_.Advance(10s);
  }
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ticks[1] - ticks[0], 10'000u);
  EXPECT_EQ(ticks[2] - ticks[1], 10'000u);
  EXPECT_EQ(link_.Acknowledged, 0);
  EXPECT_FALSE(agent_.Receive(200ms));
}

TEST_F(LinkTest, another_number_than_25_sends_again_at_once_three_times_at_most) {
  SendInBackground(LinkEvent::Reset, kPlainNumber);
  const std::uint64_t start = clock_.TickCount64();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(agent_.Receive()) << i;
    agent_.SendNumber(kChangedNumber);
  }
  ASSERT_TRUE(Finished());
  EXPECT_EQ(clock_.TickCount64(), start);
  EXPECT_EQ(link_.Acknowledged, 0);
  EXPECT_FALSE(agent_.Receive(200ms));
}

TEST_F(LinkTest, the_login_is_sent_every_fifteen_seconds_until_answered) {
  session_.consoleUser = u"alice";
  SendInBackground(LinkEvent::LoginUser, 0);
  std::vector<std::uint64_t> ticks;
  for (int i = 0; i < 3; ++i) {
    const auto d = agent_.Receive();
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(d->text().substr(0, 8), "00020006");
    ticks.push_back(clock_.TickCount64());
    if (i == 2) break;
    clock_.Advance(10s);
    ASSERT_TRUE(clock_.WaitForBlocked(1));  // the pause before the next send
    clock_.Advance(5s);
  }
  agent_.SendNumber(kAckNumber);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ticks[1] - ticks[0], 15'000u);
  EXPECT_EQ(ticks[2] - ticks[1], 15'000u);
  EXPECT_EQ(link_.Acknowledged, 1);
}

TEST_F(LinkTest, an_answer_from_another_sender_is_dropped) {
  SendInBackground(LinkEvent::IdleTime, 1);
  const auto first = agent_.Receive();
  ASSERT_TRUE(first);
  {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const std::uint32_t ack = htonl(kAckNumber);
    ::sendto(fd, &ack, 4, 0, reinterpret_cast<const sockaddr*>(&first->from), sizeof first->from);
    ::close(fd);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done_);
  clock_.Advance(10s);
  ASSERT_TRUE(agent_.Receive());  // sent again: the stranger's 25 did not count
  agent_.SendNumber(kAckNumber);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(link_.Acknowledged, 1);
}

TEST_F(LinkTest, an_answer_from_a_socket_of_another_user_is_dropped) {
  testing_support::FakeLoopbackPeers peers;
  peers.OwnedBy(4242);  // neither root nor the owner of the machine folder
  SendInBackground(LinkEvent::IdleTime, 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(agent_.Receive()) << i;
    agent_.SendNumber(kAckNumber);
    std::this_thread::sleep_for(50ms);
    clock_.Advance(10s);
  }
  ASSERT_TRUE(Finished());
  EXPECT_EQ(link_.Acknowledged, 0);
}

TEST_F(LinkTest, the_user_name_query_takes_the_answer_text) {
  SendInBackground(LinkEvent::UserNameQuery, kPlainNumber);
  ASSERT_TRUE(agent_.Receive());
  agent_.SendText("CORP\\alice");
  ASSERT_TRUE(Finished());
  EXPECT_EQ(link_.ReplyText(), "CORP\\alice");
  EXPECT_EQ(link_.Acknowledged, 1);
}

TEST(EventDatagram, commands_are_told_from_answers_by_their_head) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    DatagramKind kind;
  };
  const std::vector<Case> cases = {
      {.bytes = "0400012820260302080000\0"s, .kind = DatagramKind::kCommand},
      {.bytes = "1600012820260302080000 0005Current Time is\0"s, .kind = DatagramKind::kCommand},
      {.bytes = "\0\0\0\x19"s, .kind = DatagramKind::kNumber},
      {.bytes = "CORP\\alice\0"s, .kind = DatagramKind::kText},
      // A level below 0 as the agent's "%03d" writes it, in either field.
      {.bytes = "04000-0120260302080000\0"s, .kind = DatagramKind::kCommand},
      {.bytes = "01-02-1020260302080000\0"s, .kind = DatagramKind::kCommand},
      // A sign anywhere else, or a sign the agent never writes, is no command.
      {.bytes = "0-00012820260302080000\0"s, .kind = DatagramKind::kText},
      {.bytes = "040-012820260302080000\0"s, .kind = DatagramKind::kText},
      {.bytes = "04000128-0260302080000\0"s, .kind = DatagramKind::kText},
      {.bytes = "04000+0120260302080000\0"s, .kind = DatagramKind::kText},
      {.bytes = "040001282026030208000\0"s, .kind = DatagramKind::kText},   // one digit short
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyDatagram(c.bytes), c.kind) << c.bytes;
}

TEST_F(LinkTest, a_command_that_does_not_read_as_one_is_logged_and_not_carried_out) {
  // The agent learns the link's address from its first event.
  link_.SendEvent(LinkEvent::Ack, 25);
  ASSERT_TRUE(agent_.Receive());
  agent_.SendText("040001282026030208000x");
  const std::string line = "Unreadable Command : 040001282026030208000x";
  const auto end = std::chrono::steady_clock::now() + 2min;
  while (!capture_.Has(line, kLogError) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(capture_.Has(line, kLogError));
  EXPECT_FALSE(link_.TakeCommand(0ms, [] { return false; }));
  // A late number is still dropped without a line; a level below 0 reads as a command.
  agent_.SendNumber(kAckNumber);
  agent_.SendText("04000-0220260302080000");
  const auto command = link_.TakeCommand(2min, [] { return false; });
  ASSERT_TRUE(command);
  EXPECT_EQ(command->substr(0, 8), "04000-02");
  EXPECT_EQ(capture_.size(), 2u);  // the Ack event's line and the unreadable command's
}

TEST_F(LinkTest, an_ack_is_sent_once_without_waiting) {
  link_.SendEvent(LinkEvent::Ack, 26);
  const auto d = agent_.Receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text(), "0004000420260302080000" "26");
  EXPECT_FALSE(agent_.Receive(100ms));
}

TEST_F(LinkTest, the_socket_is_released_once_whichever_stop_path_comes_first) {
  const int fd = link_.socketFd();
  ASSERT_GE(fd, 0);
  link_.CloseSocket();
  link_.CloseSocket();
  EXPECT_EQ(link_.socketFd(), -1);
  EXPECT_FALSE(capture_.HasPart("ErrorNo:34"));
  EXPECT_FALSE(capture_.HasPart("ErrorNo:35"));
}

// On a clock that runs by itself the link's waits sleep for real time, each
// on its own: an answer ends the wait of the event it answers and queues no
// command, a command reaches the thread that takes commands, and the stop
// ends a wait without limit.
TEST(LinkOnRunningClock, answers_and_commands_reach_their_own_waiters_and_the_stop_ends_a_wait) {
  testing_support::TestMachine machine;
  platform::Clock& clock = platform::SystemClock();
  testing_support::FakeSessionInfo session;
  UserLog log(clock);
  FakeAgentPeer agent;
  AgentLink link(clock, session, log);
  link.Connect("127.0.0.1", agent.port());

  std::thread sender([&link] { link.SendEvent(LinkEvent::IdleTime, 3); });
  ASSERT_TRUE(agent.Receive(2min));
  agent.SendNumber(kAckNumber);
  sender.join();
  EXPECT_EQ(link.Acknowledged, 1);
  EXPECT_FALSE(link.TakeCommand(0ms, [] { return false; })) << "an answer is no command";

  const std::string command = "0400100020260302080000";
  agent.SendText(command);
  const auto taken = link.TakeCommand(2min, [] { return false; });
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, command + '\0');  // the terminator travels with the text

  std::optional<std::string> none = std::string("unset");
  std::thread taker([&] { none = link.TakeCommand(platform::kInfinite, [] { return false; }); });
  link.StopWaits();
  taker.join();
  EXPECT_FALSE(none);
  link.CloseSocket();
}

// ---------------------------------------------------------------------------
// The user log

TEST(UserLogFile, an_oversized_log_is_begun_anew_and_one_at_the_limit_is_kept) {
  testing_support::TempDir dir;
  testing_support::FakeClock clock(MakeTime(2026, 3, 2, 8, 5, 9));
  for (const auto& [size, kept] : std::vector<std::pair<std::size_t, bool>>{{500'001, false}, {500'000, true}}) {
    const auto file = dir.path() / ("log" + std::to_string(size) + ".txt");
    testing_support::WriteFileBytes(file, std::string(size, 'x'));
    UserLog log(clock);
    ASSERT_TRUE(log.Open(file));
    log.WriteLogLine("Active Session", kLogInfo);
    log.Close();
    const std::string text = testing_support::ReadFileBytes(file);
    EXPECT_EQ(text.size() > size, kept) << size;
    EXPECT_EQ(text.substr(kept ? size : 0), "Infor 2026/03/02  08:05:09\tActive Session\r\n") << size;
  }
}

TEST(UserLogFile, a_link_in_the_logs_place_is_not_followed) {
  testing_support::TempDir dir;
  testing_support::FakeClock clock;
  const auto victim = dir.path() / "victim.txt";
  testing_support::WriteFileBytes(victim, std::string(600'000, 'v'));
  const auto file = dir.path() / "aliceZLVUserLog.txt";
  std::filesystem::create_symlink(victim, file);
  UserLog log(clock);
  EXPECT_FALSE(log.Open(file));
  log.WriteLogLine("text", kLogError);
  EXPECT_EQ(std::filesystem::file_size(victim), 600'000u);
  EXPECT_TRUE(std::filesystem::is_symlink(file));
}

TEST(UserLogFile, the_path_follows_the_windows_version) {
  EXPECT_EQ(UserLogWindowsPath("alice", 6), "C:\\Users\\Public\\Documents\\aliceZLVUserLog.txt");
  EXPECT_EQ(UserLogWindowsPath("bob", 5), "C:\\Documents and Settings\\bob\\bobZLVUserLog.txt");
  EXPECT_EQ(UserLogWindowsPath(std::string(200, 'u'), 6).size(), 99u);
}

}  // namespace
}  // namespace zlv::userinteract
