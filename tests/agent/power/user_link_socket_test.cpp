// The session link over real loopback sockets: the endpoint thread with the
// host's UDP socket, a command exchange with a real peer, and who may speak
// from sockets of two users (a peer runs as "nobody" in a forked child).
#include "agent/power/user_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "agent/power/link_env.h"
#include "common/host_settings.h"
#include "platform/console_control.h"

namespace {

using namespace zlv;
using namespace std::chrono_literals;

// A free UDP port of the loopback address.
std::uint16_t FreeUdpPort() {
  platform::Socket s;
  platform::CreateUdpSocket(s);
  platform::Bind(s, {platform::kLoopbackAddress, 0});
  platform::Endpoint local;
  platform::LocalEndpoint(s, local);
  return local.port;
}

// A session program's socket: sends to the agent and waits (in real time,
// at most `limit`) for what comes back.
class PeerSocket {
 public:
  PeerSocket() {
    platform::CreateUdpSocket(socket_);
    platform::Bind(socket_, {platform::kLoopbackAddress, 0});
    platform::LocalEndpoint(socket_, local_);
  }
  std::uint16_t port() const { return local_.port; }
  void Send(std::uint16_t to, const std::string& bytes) {
    platform::SendDatagram(socket_, {platform::kLoopbackAddress, to}, bytes);
  }
  std::optional<std::string> Receive(std::chrono::milliseconds limit = 5000ms) {
    pollfd fd{socket_.fd(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::array<char, 1000> buffer{};
    std::size_t received = 0;
    platform::Endpoint from;
    platform::ReceiveDatagram(socket_, buffer, received, from);
    return std::string(buffer.data(), received);
  }

 private:
  platform::Socket socket_;
  platform::Endpoint local_;
};

const std::string kAck("\0\0\0\x19", 4);

class LinkOverSockets : public testing_support::LinkTest {
 protected:
  LinkOverSockets() {
    ResetLinkHooks();  // the host's UDP socket
    LinkHooks& hooks = TheLinkHooks();
    hooks.processmain = [this](std::int64_t minutes) { idleRuns.push_back(minutes); };
    hooks.Findusername = [this](platform::WideField<256>& name) { name = consoleUser; };
    hooks.ConsoleUserId = [this] { return consoleUid; };
    hooks.UserIdOf = [this](std::u16string_view name) -> std::optional<std::uint32_t> {
      const auto it = uids.find(platform::Utf16ToUtf8(NormaliseLinkUserName(name)));
      return it != uids.end() ? std::optional<std::uint32_t>(it->second) : std::nullopt;
    };
    TheLinkState().LinkSocket.reset();
    TheLinkState().Bound = 0;
    if (const passwd* nobody = ::getpwnam("nobody")) nobodyUid = nobody->pw_uid;
    uids["nobody"] = nobodyUid;
    port = FreeUdpPort();
    SetPort(std::to_string(port));
  }
  ~LinkOverSockets() override { Stop(); }

  void SetPort(const std::string& text) {
    LiveHostsettings().Update([&](Hostsettings& h) { h.UDPPort = platform::Utf8ToUtf16(text); });
  }
  void Start() {
    endpoint = std::thread([] { IdletimeTracking(); });
  }
  bool WaitBound() {
    for (int i = 0; i < 500 && TheLinkState().Bound != 1; ++i) std::this_thread::sleep_for(10ms);
    return TheLinkState().Bound == 1;
  }
  void Stop() {
    if (!endpoint.joinable()) return;
    Events().StopEvent.Set();
    endpoint.join();
  }

  std::uint32_t nobodyUid = 65534;
  std::uint16_t port = 0;
  std::thread endpoint;
};

TEST_F(LinkOverSockets, a_command_exchange_with_a_real_peer_survives_heartbeats_of_both_peers) {
  Start();
  ASSERT_TRUE(WaitBound());
  PeerSocket alice, bob;
  alice.Send(port, Event(LinkEvent::LoginUser, "alice"));
  ASSERT_EQ(alice.Receive(), kAck);
  bob.Send(port, Event(LinkEvent::LoginUser, "bob"));
  ASSERT_EQ(bob.Receive(), kAck);

  // Alice's program answers the dim command first with a heartbeat, while
  // bob's sends one of its own, then with its acknowledgement.
  std::vector<std::string> commands;
  std::optional<std::string> bobsAck;
  std::thread session([&] {
    auto first = alice.Receive();
    if (!first) return;
    commands.push_back(*first);
    bob.Send(port, Event(LinkEvent::Interrupt, "bob"));
    bobsAck = bob.Receive();
    alice.Send(port, Event(LinkEvent::Interrupt, "alice"));
    if (alice.Receive() != kAck) return;
    auto again = alice.Receive();
    if (!again) return;
    commands.push_back(*again);
    alice.Send(port, Ack());
  });
  EXPECT_EQ(sendtouser(DimCommand, kSendToConsoleUser), 1);
  session.join();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], commands[1]);
  EXPECT_EQ(commands[0].substr(0, 8), "01030080");
  EXPECT_EQ(bobsAck, kAck);
  // Bob's program got no command.
  EXPECT_FALSE(bob.Receive(50ms));

  // Back at the endpoint: an idle report is answered and handed to the policy.
  alice.Send(port, Event(LinkEvent::IdleTime, "4"));
  EXPECT_EQ(alice.Receive(), kAck);
  Stop();
  EXPECT_EQ(idleRuns, std::vector<std::int64_t>{4});
  EXPECT_NE(AgentLogText().find("InfoSs:IdleTrack"), std::string::npos);
  EXPECT_EQ(sendtouser(DimCommand, kSendToConsoleUser), 0);  // the socket is closed
}

TEST_F(LinkOverSockets, who_may_speak_from_sockets_of_two_users) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  Start();
  ASSERT_TRUE(WaitBound());
  // Each step: what the peer sends, from a fresh socket or the one before,
  // and whether it is acknowledged.
  struct Step {
    std::string datagram;
    bool freshSocket;
    bool acked;
  };
  struct Case {
    const char* name;
    bool asNobody;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nobody logs in as itself, then reports idle minutes", true,
       {{Event(LinkEvent::LoginUser, "nobody"), true, true}, {Event(LinkEvent::IdleTime, "5"), false, true}}},
      {"nobody logs in as alice", true, {{Event(LinkEvent::LoginUser, "alice"), true, false}}},
      {"nobody reports idle minutes from an unregistered port", true,
       {{Event(LinkEvent::IdleTime, "6"), true, false}}},
      {"nobody logs in without a name but is not the console user", true,
       {{Event(LinkEvent::LoginUser, "x"), true, false}}},
      {"nobody sends a heartbeat naming alice", true, {{Event(LinkEvent::Interrupt, "alice"), true, false}}},
      {"root logs in as alice and reports idle minutes", false,
       {{Event(LinkEvent::LoginUser, "alice"), true, true}, {Event(LinkEvent::IdleTime, "7"), false, true}}},
  };
  for (const Case& c : cases) {
    // Each step's answer is one bit of the child's exit code: 1 when acknowledged.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.asNobody && (::setgid(nobodyUid) != 0 || ::setuid(nobodyUid) != 0)) ::_exit(100);
      int fd = -1;
      int bits = 0;
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        if (c.steps[i].freshSocket) {
          if (fd >= 0) ::close(fd);
          fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(platform::kLoopbackAddress);
        to.sin_port = htons(port);
        ::sendto(fd, c.steps[i].datagram.data(), c.steps[i].datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
        pollfd p{fd, POLLIN, 0};
        char answer[16];
        // A refused datagram gets no answer: wait long enough for the endpoint.
        if (::poll(&p, 1, 1500) == 1 && ::recv(fd, answer, sizeof answer, 0) == 4) bits |= 1 << i;
      }
      ::_exit(bits);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    int expected = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) expected |= c.steps[i].acked ? 1 << i : 0;
    EXPECT_EQ(WEXITSTATUS(status), expected) << c.name;
  }
  Stop();
  // Nobody's idle minutes were acknowledged but start nothing: it is not the
  // console session's user. Root's run the policy.
  EXPECT_EQ(idleRuns, (std::vector<std::int64_t>{7}));
  EXPECT_NE(AgentLogText().find("InfoS:UdpReportNotConsoleUser\tKind:1\tUid:" + std::to_string(nobodyUid)),
            std::string::npos);
  EXPECT_TRUE(ThePowerControlState().Users.FindForConsole(u"nobody"));
  const auto alice = ThePowerControlState().Users.FindForConsole(u"alice");
  ASSERT_TRUE(alice);
}

TEST_F(LinkOverSockets, once_bound_the_endpoint_installs_the_console_control_handler) {
  std::vector<platform::ConsoleControlEvent> events;
  ThePowerHooks().ControlExternalevents = [&](platform::ConsoleControlEvent e) {
    events.push_back(e);
    return false;
  };
  Start();
  ASSERT_TRUE(WaitBound());
  EXPECT_FALSE(platform::RaiseConsoleControlEvent(platform::ConsoleControlEvent::kLogoff));
  EXPECT_EQ(events, std::vector<platform::ConsoleControlEvent>{platform::ConsoleControlEvent::kLogoff});
  Stop();

  // A handler that cannot be installed is logged and the endpoint serves on.
  platform::ClearConsoleControlHandlers();
  platform::ConsoleControlFaultSwitches().install = 1;
  Events().StopEvent.Reset();
  Start();
  ASSERT_TRUE(WaitBound());
  PeerSocket peer;
  peer.Send(port, Event(LinkEvent::LoginUser, "alice"));
  EXPECT_EQ(peer.Receive(), kAck);
  Stop();
  EXPECT_NE(AgentLogText().find("\tError:666\r\n"), std::string::npos);
}

TEST_F(LinkOverSockets, a_port_setting_of_one_character_ends_the_endpoint) {
  SetPort("7");
  Start();
  endpoint.join();
  const std::string log = AgentLogText();
  EXPECT_NE(log.find("Error 2026/03/02  08:00:00\tInfo:INVALID PORT"), std::string::npos) << log;
  EXPECT_NE(log.find("InfoSs:IdleTrack"), std::string::npos);
  EXPECT_EQ(TheLinkState().Bound.load(), 0);
  EXPECT_EQ(sendtouser(DimCommand, kSendToConsoleUser), 0);
}

TEST_F(LinkOverSockets, a_held_port_is_tried_again_after_a_pause_on_the_clock) {
  platform::Socket holder;
  platform::CreateUdpSocket(holder);
  ASSERT_EQ(platform::Bind(holder, {platform::kLoopbackAddress, port}), platform::kErrorSuccess);
  Start();
  // The first failure is logged; the endpoint then waits out its pause.
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  EXPECT_NE(AgentLogText().find("\tErrorNo:71\tCode:10048"), std::string::npos);
  EXPECT_EQ(TheLinkState().Bound.load(), 0);
  clock.fake.Advance(kLinkSocketRetryPause);  // still held: a second failure, not logged again
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  holder.Close();
  clock.fake.Advance(kLinkSocketRetryPause);
  ASSERT_TRUE(WaitBound());
  const std::string log = AgentLogText();
  EXPECT_EQ(log.find("ErrorNo:71"), log.rfind("ErrorNo:71"));
}

}  // namespace
