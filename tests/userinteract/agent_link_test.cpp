#include "userinteract/agent_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "support/deadline.h"
#include "support/fake_clock.h"
#include "support/fake_loopback_peers.h"
#include "support/fake_user_session.h"
#include "support/loopback.h"
#include "support/other_user.h"
#include "support/test_env.h"
#include "userinteract/fake_agent.h"
#include "platform/loopback_owners.h"
#include "platform/text.h"
#include "platform/udp_transport.h"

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
  // Waits in real time (generously) for the background send to end.
  bool Finished() {
    testing_support::Eventually([&] { return done_.load(); });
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
    agent_.SendNumber(kAckChangedNumber);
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

// The agent's port changes hands after the first send: the answer from the
// new holder's socket is dropped, and the sends that follow are not made.
TEST_F(LinkTest, an_answer_from_a_socket_of_another_user_is_dropped) {
  testing_support::FakeLoopbackPeers peers;
  peers.OwnedBy(0);
  SendInBackground(LinkEvent::IdleTime, 1);
  ASSERT_TRUE(agent_.Receive());
  peers.OwnedBy(4242);  // neither root nor the owner of the machine folder
  agent_.SendNumber(kAckNumber);
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(10s);
    ASSERT_TRUE(clock_.WaitForBlocked(1)) << i;  // the next send's wait, after nothing was sent
    EXPECT_FALSE(agent_.Receive(0ms)) << i;
  }
  clock_.Advance(10s);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(link_.Acknowledged, 0);
  EXPECT_TRUE(capture_.Has("Agent port 127.0.0.1:" + std::to_string(agent_.port()) +
                               " is held by uid 4242, neither root nor the machine folder's owner: event not sent",
                           kLogError));
}

// While another user's socket holds the agent's port the login goes nowhere,
// on its own rhythm (10 seconds of waiting, 5 of pause), and says why once;
// once the agent's socket is there again the next send reaches it.
TEST_F(LinkTest, the_login_keeps_its_rhythm_while_another_users_socket_holds_the_port) {
  testing_support::FakeLoopbackPeers peers;
  peers.OwnedBy(testing_support::kOtherUser);
  session_.consoleUser = u"alice";
  const std::uint64_t start = clock_.TickCount64();
  SendInBackground(LinkEvent::LoginUser, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.WaitForBlocked(1)) << i;  // the wait for an answer
    EXPECT_FALSE(agent_.Receive(0ms)) << i;       // a send would be queued by now
    clock_.Advance(10s);
    ASSERT_TRUE(clock_.WaitForBlocked(1)) << i;  // the pause
    if (i == 2) peers.OwnedBy(0);
    clock_.Advance(5s);
  }
  const auto login = agent_.Receive();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->text().substr(0, 8), "00020006");
  EXPECT_EQ(clock_.TickCount64() - start, 45'000u);
  agent_.SendNumber(kAckNumber);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(link_.Acknowledged, 1);
  const std::string refused = "Agent port 127.0.0.1:" + std::to_string(agent_.port()) +
                              " is held by uid 65534 (nobody), neither root nor the machine folder's owner: "
                              "event not sent";
  const auto lines = capture_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::pair<int, std::string>{kLogError, refused}), 1);
}

// The rule through the kernel's own lookup, beside a real socket of each
// owner bound at the agent's port: the owner's program receives the event's
// three sends only when it may be the agent's; another user's receives
// nothing, and the link says why.
TEST(LinkBesideAHolder, sends_only_to_a_socket_of_root_or_the_machine_folders_owner) {
  if (::geteuid() != 0) GTEST_SKIP() << "sockets of other users need root";
  testing_support::TestMachine machine;
  ASSERT_EQ(::chown(machine.machine().c_str(), testing_support::kMachineOwnerUser,
                    testing_support::kMachineOwnerUser),
            0);
  for (const testing_support::ListenerOwner& owner : testing_support::ListenerOwners()) {
    SCOPED_TRACE(owner.name);
    testing_support::OtherUserDatagramSocket holder(owner.uid);
    ASSERT_NE(holder.port(), 0);
    testing_support::CapturingLog capture;
    testing_support::FakeClock clock;
    testing_support::FakeSessionInfo session;
    UserLog log(clock);
    AgentLink link(clock, session, log);
    link.Connect("127.0.0.1", holder.port());
    std::thread sender([&link] { link.SendEvent(LinkEvent::IdleTime, 7); });
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(clock.WaitForBlocked(1)) << i;
      clock.Advance(10s);
    }
    sender.join();
    EXPECT_EQ(holder.Received(), owner.agent ? 3u : 0u);
    const std::string refused = "Agent port 127.0.0.1:" + std::to_string(holder.port()) +
                                " is held by uid 65534 (nobody), neither root nor the machine folder's owner: "
                                "event not sent";
    EXPECT_EQ(capture.Has(refused, kLogError), !owner.agent);
    EXPECT_EQ(capture.size(), owner.agent ? 1u : 2u);  // with the event's own line
    link.StopWaits();
    link.CloseSocket();
  }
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

// How another user's program binds the agent's port to speak as the agent:
// IPv4 or IPv6 dual-stack, on 127.0.0.2 or on every address, with
// SO_REUSEADDR or SO_REUSEPORT or neither, naming 127.0.0.1 as the source
// (IP_PKTINFO) where it is bound elsewhere, once or with a new socket for
// each datagram.
struct ForgerForm {
  const char* name;
  int family = AF_INET;
  std::uint32_t address = 0x7F000002;  // IPv4; IPv6 binds [::]
  int option = 0;                      // SO_REUSEADDR, SO_REUSEPORT or 0
  bool namesSource = true;             // IP_PKTINFO with 127.0.0.1
  int sockets = 1;                     // a new socket for each datagram
};

// In a forked child of user "nobody": sends `datagram` to the session
// program at 127.0.0.1:`to` from the agent's port `port`, bound as `form`
// says; how many datagrams left (0: no bind succeeded). Only system calls.
int Forge(const ForgerForm& form, std::uint16_t port, std::uint16_t to, const char* datagram, std::size_t size) {
  testing_support::BecomeUser(testing_support::kOtherUser);
  int sent = 0;
  for (int i = 0; i < form.sockets; ++i) {
    const int fd = ::socket(form.family, SOCK_DGRAM, 0);
    if (fd < 0) return sent;
    const int on = 1, off = 0;
    if (form.option != 0) ::setsockopt(fd, SOL_SOCKET, form.option, &on, sizeof on);
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    int bound;
    if (form.family == AF_INET) {
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(form.address);
      v4.sin_port = htons(port);
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_any;
      v6.sin6_port = htons(port);
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    }
    if (bound != 0) {
      ::close(fd);
      continue;
    }
    const std::optional<std::uint32_t> source =
        form.namesSource && form.family == AF_INET ? std::optional<std::uint32_t>(INADDR_LOOPBACK) : std::nullopt;
    if (testing_support::SendDatagramFrom(fd, form.family, {INADDR_LOOPBACK, to}, std::string_view(datagram, size),
                                          source) == static_cast<ssize_t>(size))
      ++sent;
    ::close(fd);
  }
  return sent;
}

// A datagram socket of this process (root's) at the agent's port, as an
// agent may hold it: bound as the suite's agent binds its link (on every
// address, one group, taking what is sent to 127.0.0.1), or as a socket
// bound to 127.0.0.1 alone, or on every address with SO_REUSEADDR.
enum class AgentBinding { kTheLinks, kLoopbackAlone, kEveryAddressShareable };

class AgentAt {
 public:
  AgentAt(AgentBinding binding, platform::Clock& clock, std::uint16_t port = 0) {
    if (binding == AgentBinding::kTheLinks) {
      transport_ = platform::CreateUdpTransport(clock);
      EXPECT_EQ(transport_->Create(), platform::kErrorSuccess);
      EXPECT_EQ(transport_->Bind({platform::kLoopbackAddress, port}), platform::kErrorSuccess);
      port_ = transport_->Local().port;
      return;
    }
    EXPECT_EQ(platform::CreateUdpSocket(socket_), platform::kErrorSuccess);
    const bool shareable = binding == AgentBinding::kEveryAddressShareable;
    if (shareable) {
      EXPECT_EQ(platform::SetReuseAddress(socket_), platform::kErrorSuccess);
    }
    EXPECT_EQ(platform::Bind(socket_, {shareable ? 0u : platform::kLoopbackAddress, port}), platform::kErrorSuccess);
    platform::Endpoint local;
    EXPECT_EQ(platform::LocalEndpoint(socket_, local), platform::kErrorSuccess);
    port_ = local.port;
  }
  std::uint16_t port() const { return port_; }
  void Send(std::uint16_t to, const std::string& text) {
    const std::span<const char> bytes(text.c_str(), text.size() + 1);
    if (transport_) {
      EXPECT_EQ(transport_->Send({platform::kLoopbackAddress, to}, bytes), platform::kErrorSuccess);
    } else {
      EXPECT_EQ(platform::SendDatagram(socket_, {platform::kLoopbackAddress, to}, bytes), platform::kErrorSuccess);
    }
  }

 private:
  std::unique_ptr<platform::UdpTransport> transport_;
  platform::Socket socket_;
  std::uint16_t port_ = 0;
};

// Another user forges commands from the agent's port, in every form the host
// allows, to a session program that has spoken to the agent: none is carried
// out. Beside the suite's own binding of the agent's link no other user binds
// the port at all, and the agent's own commands are carried out; beside a
// port held on 127.0.0.1 alone, or shareable, the session program cannot tell
// a forger from the agent and takes neither. Every case ends with a command
// of an agent bound as the suite binds it, after the session program has
// spoken to it: once that is taken, everything sent before it has been read.
// (Each case takes seconds beside the forger's child; 18 cases.)
TEST(LinkBesideAForger, takes_the_agents_commands_only_from_a_port_no_other_user_can_share) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's sockets need root";
  const std::vector<ForgerForm> forms = {
      {.name = "127.0.0.2 naming 127.0.0.1"},
      {.name = "127.0.0.2 with SO_REUSEADDR naming 127.0.0.1", .option = SO_REUSEADDR},
      {.name = "every address with SO_REUSEADDR", .address = 0, .option = SO_REUSEADDR, .namesSource = false},
      {.name = "every address with SO_REUSEPORT", .address = 0, .option = SO_REUSEPORT, .namesSource = false},
      {.name = "IPv6 [::] dual-stack with SO_REUSEADDR", .family = AF_INET6, .option = SO_REUSEADDR,
       .namesSource = false},
      {.name = "a new socket on 127.0.0.2 for each datagram, naming 127.0.0.1", .sockets = 3},
  };
  struct Binding {
    const char* name;
    AgentBinding binding;
    bool agentHeard;
  };
  const std::vector<Binding> bindings = {
      {"the link's own binding", AgentBinding::kTheLinks, true},
      {"127.0.0.1 alone", AgentBinding::kLoopbackAlone, false},
      {"every address with SO_REUSEADDR", AgentBinding::kEveryAddressShareable, false},
  };
  testing_support::TestMachine machine;
  for (const Binding& b : bindings) {
    for (const ForgerForm& form : forms) {
      SCOPED_TRACE(std::string(b.name) + " / " + form.name);
      testing_support::FakeClock clock;
      testing_support::FakeSessionInfo session;
      UserLog log(clock);
      AgentLink link(clock, session, log);
      std::optional<AgentAt> agent(std::in_place, b.binding, clock);
      const std::uint16_t port = agent->port();
      ASSERT_NE(port, 0);
      link.Connect("127.0.0.1", port);
      // The session program speaks first (its socket gets its port).
      link.SendEvent(LinkEvent::Ack, kAckNumber);
      platform::Endpoint own;
      ASSERT_TRUE(testing_support::Eventually([&] {
        platform::Socket socket(link.socketFd());
        const bool bound = platform::LocalEndpoint(socket, own) == platform::kErrorSuccess && own.port != 0;
        socket.Release();
        return bound;
      }));
      const std::string stamp = platform::FormatC("%04d%02d%02d%02d%02d%02d", 2026, 1, 1, 0, 0, 0);
      const std::string forged = "07064128" + stamp + "00";  // shut down
      std::optional<testing_support::HeldChild<int>> forger(std::in_place, [&] {
        return Forge(form, port, own.port, forged.c_str(), forged.size() + 1);
      });
      ASSERT_TRUE(forger->report());
      if (b.binding == AgentBinding::kTheLinks) {
        EXPECT_EQ(*forger->report(), 0) << "the forger bound the port";
      }
      agent->Send(own.port, "01064128" + stamp);  // dim
      forger.reset();
      // The agent as the suite binds it, at the same port, once a port found
      // shared has been left alone long enough to be looked at again: it
      // answers the session program's next event with a command. (The
      // suite's own binding stays: a datagram whose socket has gone before
      // it is read is nobody's.)
      if (b.binding != AgentBinding::kTheLinks) {
        agent.reset();
        clock.Advance(platform::kUdpSharedPortTime);
        agent.emplace(AgentBinding::kTheLinks, clock, port);
        ASSERT_EQ(agent->port(), port);
      }
      link.SendEvent(LinkEvent::Ack, kAckNumber);
      agent->Send(own.port, "04064128" + stamp);  // working brightness
      std::vector<std::string> taken;
      ASSERT_TRUE(testing_support::Eventually([&] {
        while (const auto command = link.TakeCommand(0ms, [] { return false; })) taken.push_back(command->substr(0, 2));
        return !taken.empty() && taken.back() == "04";
      }));
      const std::vector<std::string> heard{"01", "04"}, notHeard{"04"};
      EXPECT_EQ(taken, b.agentHeard ? heard : notHeard);
      link.StopWaits();
      link.CloseSocket();
    }
  }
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

// Opens `log` at `file` on a thread of its own; false when the open did not
// end within a generous deadline. After a miss every FIFO of `fifos` is
// opened at both ends, which lets a waiting open go, so the test ends.
bool OpensWithoutWaiting(UserLog& log, const std::filesystem::path& file,
                         const std::vector<std::filesystem::path>& fifos, bool& opened) {
  std::future<bool> done = std::async(std::launch::async, [&] { return log.Open(file); });
  const bool ended = done.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  std::vector<int> released;
  if (!ended)
    for (const auto& fifo : fifos) released.push_back(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  opened = done.get();
  for (const int fd : released)
    if (fd >= 0) ::close(fd);
  return ended;
}

// The text of a regular file at `file`; empty for anything else (a test
// never opens a FIFO for reading: that would wait for a writer).
std::string RegularFileText(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))
             ? testing_support::ReadFileBytes(file)
             : std::string();
}

// What another user may leave at the log's name in the shared folder, and
// what the program then writes: its own log there, or one under a name of
// its own beside it, or none. The open never waits, the one line that says
// why goes to standard error and into the log it got, and whatever was
// planted stays as it was (a link's target, another user's file above the
// size limit, a FIFO with a reader).
TEST(UserLogFile, only_the_users_own_regular_file_is_the_log_and_the_open_never_waits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's files";
  constexpr uid_t kNobody = testing_support::kOtherUser;
  const std::string kVictim(600'000, 'v');
  struct Case {
    const char* name;
    // Plants what lies at `at` (the log's name) before the open; `dir` holds
    // files elsewhere.
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& dir)> plant;
    const char* writes;  // the file the log writes, none when empty
    const char* why;     // the reason said for not using the log's name
  };
  const auto fifo = [](const std::filesystem::path& at) {
    ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
    ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
  };
  const auto victim = [&](const std::filesystem::path& dir) {
    testing_support::WriteFileBytes(dir / "victim.txt", kVictim);
    return dir / "victim.txt";
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const auto&, const auto&) {}, "aliceZLVUserLog.txt", ""},
      {"its own file", [](const auto& at, const auto&) { testing_support::WriteFileBytes(at, "earlier\r\n"); },
       "aliceZLVUserLog.txt", ""},
      {"a FIFO nobody reads", [&](const auto& at, const auto&) { fifo(at); }, "aliceZLVUserLog-0.txt",
       "it is a FIFO"},
      {"a link to the user's file", [&](const auto& at, const auto& dir) {
         std::filesystem::create_symlink(victim(dir), at);
         ASSERT_EQ(::lchown(at.c_str(), kNobody, kNobody), 0);
       },
       "aliceZLVUserLog-0.txt", "it is a link"},
      {"a link to nowhere", [](const auto& at, const auto& dir) { std::filesystem::create_symlink(dir / "made", at); },
       "aliceZLVUserLog-0.txt", "it is a link"},
      {"another user's file open to all, above the limit", [&](const auto& at, const auto&) {
         testing_support::WriteFileBytes(at, kVictim);
         ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
       },
       "aliceZLVUserLog-0.txt", "it belongs to another user"},
      {"a second name of the user's file", [&](const auto& at, const auto& dir) {
         ASSERT_EQ(::link(victim(dir).c_str(), at.c_str()), 0);
       },
       "aliceZLVUserLog-0.txt", "it has a second name"},
      {"a FIFO, and its own earlier log under its own name", [&](const auto& at, const auto&) {
         fifo(at);
         testing_support::WriteFileBytes(OwnUserLogFile(at, 0), "earlier\r\n");
       },
       "aliceZLVUserLog-0.txt", "it is a FIFO"},
      {"FIFOs at both names", [&](const auto& at, const auto&) {
         fifo(at);
         fifo(OwnUserLogFile(at, 0));
       },
       "", "it is a FIFO"},
  };
  testing_support::FakeClock clock(MakeTime(2026, 3, 2, 8, 5, 9));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const auto shared = dir.path() / "Public";
    std::filesystem::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto file = shared / "aliceZLVUserLog.txt";
    const auto own = shared / "aliceZLVUserLog-0.txt";
    c.plant(file, dir.path());
    struct stat planted {};
    const bool wasPlanted = ::lstat(file.c_str(), &planted) == 0;
    const std::string before = RegularFileText(file);
    const std::string ownBefore = RegularFileText(own);

    UserLog log(clock);
    bool opened = false;
    testing::internal::CaptureStderr();
    const bool ended = OpensWithoutWaiting(log, file, {file, own}, opened);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    const std::string writes = *c.writes == '\0' ? "" : (shared / c.writes).string();
    EXPECT_EQ(opened, !writes.empty());
    EXPECT_EQ(log.file().string(), writes);
    log.WriteLogLine("Active Session", kLogInfo);
    log.Close();

    // The one line that says why, where a person and the log's reader see it.
    const std::string line =
        "User log " + file.string() + " is not used (" + c.why + ")" +
        (writes.empty() ? ", nor " + own.string() + " (it is a FIFO): running without a log"
                        : ": logging to " + own.string());
    EXPECT_EQ(said, *c.why == '\0' ? "" : line + "\n");
    if (!writes.empty()) {
      const std::string text = testing_support::ReadFileBytes(writes);
      const std::string earlier = writes == file.string() ? before : ownBefore;
      const std::string said = *c.why == '\0' ? "" : "Error 2026/03/02  08:05:09\t" + line + "\r\n";
      EXPECT_EQ(text, earlier + said + "Infor 2026/03/02  08:05:09\tActive Session\r\n");
    }

    // What was planted is as it was.
    if (wasPlanted) {
      struct stat after {};
      ASSERT_EQ(::lstat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, planted.st_ino);
      EXPECT_EQ(after.st_uid, planted.st_uid);
      if (writes != file.string()) {
        EXPECT_EQ(after.st_mode, planted.st_mode);
        if (S_ISREG(after.st_mode)) {
          EXPECT_EQ(testing_support::ReadFileBytes(file), before);
        }
      }
    }
    if (std::filesystem::exists(dir.path() / "victim.txt")) {
      EXPECT_EQ(testing_support::ReadFileBytes(dir.path() / "victim.txt"), kVictim);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "made"));
  }
}

// A FIFO that another program reads takes an open for writing at once: it is
// still no log, and nothing is written into it.
TEST(UserLogFile, a_fifo_with_a_reader_is_no_log_and_gets_nothing) {
  testing_support::TempDir dir;
  testing_support::FakeClock clock;
  const auto file = dir.path() / "aliceZLVUserLog.txt";
  ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
  const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  UserLog log(clock);
  bool opened = false;
  testing::internal::CaptureStderr();
  const bool ended = OpensWithoutWaiting(log, file, {file}, opened);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(opened);
  EXPECT_EQ(log.file(), OwnUserLogFile(file, ::geteuid()));
  log.WriteLogLine("Active Session", kLogInfo);
  log.Close();
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0);  // nothing came, and no writer holds it
  ::close(reader);
}

// One of its own that others may write is narrowed: no other user adds lines
// to the log the agent collects.
TEST(UserLogFile, its_own_log_open_to_all_is_kept_from_other_users) {
  testing_support::TempDir dir;
  testing_support::FakeClock clock;
  const auto file = dir.path() / "aliceZLVUserLog.txt";
  testing_support::WriteFileBytes(file, "earlier\r\n");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  UserLog log(clock);
  ASSERT_TRUE(log.Open(file));
  EXPECT_EQ(log.file(), file);
  log.Close();
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(testing_support::ReadFileBytes(file), "earlier\r\n");
}

TEST(UserLogFile, the_path_follows_the_windows_version) {
  EXPECT_EQ(UserLogWindowsPath("alice", 6), "C:\\Users\\Public\\Documents\\aliceZLVUserLog.txt");
  EXPECT_EQ(UserLogWindowsPath("bob", 5), "C:\\Documents and Settings\\bob\\bobZLVUserLog.txt");
  EXPECT_EQ(UserLogWindowsPath(std::string(200, 'u'), 6).size(), 99u);
  // The name of its own keeps the stem the agent's log collection looks for,
  // and the user's name in front, so that it is collected as that user's.
  EXPECT_EQ(OwnUserLogFile("/p/aliceZLVUserLog.txt", 1000), "/p/aliceZLVUserLog-1000.txt");
  EXPECT_EQ(OwnUserLogFile("/p/uuuZLVUser", 7), "/p/uuuZLVUser-7.txt");  // a name cut by its buffer
}

}  // namespace
}  // namespace zlv::userinteract
