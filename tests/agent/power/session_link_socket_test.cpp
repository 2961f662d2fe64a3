// The session link over real loopback sockets: the endpoint thread with the
// host's UDP socket, a command exchange with a real peer, and who may speak
// from sockets of two users (a peer runs as "nobody" in a forked child).
#include "agent/power/link/user_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/base/logout_thread.h"
#include "agent/base/repeated_lines.h"
#include "agent/power/after_logout.h"
#include "agent/power/console_control_events.h"
#include "agent/power/link_env.h"
#include "agent/power/power_actions.h"
#include "agent/requests/service_pipe.h"
#include "common/agent_end.h"
#include "common/host_settings.h"
#include "platform/console_control.h"
#include "platform/user_session.h"
#include "support/deadline.h"
#include "support/other_user.h"
#include "support/test_child.h"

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
// at most `limit`) for what comes back. Bound to every address, as the
// companion's socket is by its first send, unless `bound` names one (a
// program bound to one address leaves its port free on every other).
class PeerSocket {
 public:
  explicit PeerSocket(std::uint32_t bound = 0) {
    platform::CreateUdpSocket(socket_);
    platform::Bind(socket_, {bound, 0});
    platform::LocalEndpoint(socket_, local_);
    local_.address = platform::kLoopbackAddress;  // what its datagrams to the agent come from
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
    // The actors run the idle policy on their own threads.
    testing_support::InstallFakeIdleDecider().decide = [this](std::int64_t minutes) {
      std::lock_guard lock(runsMutex);
      idleRuns.push_back(minutes);
    };
    // The test's users by name; the names of the peers' owners (root,
    // nobody) are the host's.
    testing_support::InstallFakeHostAccounts().userIdOf = [this](const std::string& name) -> std::optional<std::uint32_t> {
      const auto it = uids.find(name);
      return it != uids.end() ? std::optional<std::uint32_t>(it->second) : std::nullopt;
    };
    // The endpoint reads the host's socket here: no reader of the fake one,
    // and a clock that moves only by hand.
    StopReader();
    clock.idle = nullptr;
    SetCurrentLink(nullptr);
    link.reset();
    socketOwners.reset();  // the kernel's own lookup of the real sockets
    if (const passwd* nobody = ::getpwnam("nobody")) nobodyUid = nobody->pw_uid;
    uids["nobody"] = nobodyUid;
    port = FreeUdpPort();
    SetPort(std::to_string(port));
    // The programs here are real sockets that each test scripts datagram by
    // datagram: a brightness refresh is counted, past the real sender's own
    // gates, and sends nothing that a program would have to answer in
    // between (the test that runs the real refresh says so).
    testing_support::InstallFakeSessionSender().send = [this](int command, int mode, const SendExtras& extras) {
      if (command == ScreenSaverOffCommand) return testing_support::Answered(1);
      if (command != BrightnessCommand || !extras.workingBrightness) return sendtouser(command, mode, extras);
      if (!LinkMaySend(mode, extras)) return SendOutcome{};
      if (*extras.workingBrightness == Settings().ActiveScheme.Copy()->Wbrightvalue) {
        std::lock_guard lock(brightnessMutex);
        ++brightness;
        brightnessTo.push_back(extras.replyTo);
      }
      return testing_support::Answered(1);
    };
  }
  ~LinkOverSockets() override { Stop(); }

  void SetPort(const std::string& text) {
    LiveHostsettings().Update([&](Hostsettings& h) { h.UDPPort = platform::Utf8ToUtf16(text); });
  }
  void Start() {
    endpoint = std::thread([] { IdletimeTracking(); });
  }
  bool WaitBound() {
    return testing_support::Eventually([] { return LinkBound(); });
  }
  void Stop() {
    if (!endpoint.joinable()) return;
    Events().StopEvent.Set();
    endpoint.join();
  }
  // Logs `name` in from `peer` as a session program does, and confirms the
  // login with the program's next datagram (a heartbeat): a program's first
  // datagram acts for nobody until then. True when both were acknowledged.
  bool LogIn(PeerSocket& peer, std::string_view name) {
    return Acknowledged(peer, LinkEvent::LoginUser, name) && Acknowledged(peer, LinkEvent::Interrupt, name);
  }
  // Sends an event from `peer` and tells whether it was acknowledged.
  bool Acknowledged(PeerSocket& peer, int kind, std::string_view payload) {
    peer.Send(port, Event(kind, payload));
    return peer.Receive(60s) == kAck;
  }
  // Waits (in real time, generously) until the idle policy has run with `minutes`.
  bool WaitForIdleRun(std::int64_t minutes) {
    const auto ran = [&] {
      std::lock_guard lock(runsMutex);
      return std::find(idleRuns.begin(), idleRuns.end(), minutes) != idleRuns.end();
    };
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kHangDeadline;
    while (!ran() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return ran();
  }

  std::uint32_t nobodyUid = 65534;
  std::uint16_t port = 0;
  std::thread endpoint;
  std::mutex runsMutex;  // idleRuns, written by an actor
};

TEST_F(LinkOverSockets, a_command_exchange_with_a_real_peer_survives_heartbeats_of_both_peers) {
  Start();
  ASSERT_TRUE(WaitBound());
  PeerSocket alice, bob;
  ASSERT_TRUE(LogIn(alice, "alice"));
  ASSERT_TRUE(LogIn(bob, "bob"));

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
  EXPECT_EQ(sendtouser(DimCommand, kSendToConsoleUser).result, 1);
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
  EXPECT_TRUE(WaitForIdleRun(4));
  Stop();
  EXPECT_EQ(idleRuns, std::vector<std::int64_t>{4});
  EXPECT_NE(AgentLogText().find("InfoSs:IdleTrack"), std::string::npos);
  EXPECT_EQ(sendtouser(DimCommand, kSendToConsoleUser).result, 0);  // the socket is closed
}

TEST_F(LinkOverSockets, input_of_a_second_program_during_an_exchange_leaves_the_link_answering) {
  // The real brightness refresh, which runs exchanges of its own.
  SetSessionSender(nullptr);
  Start();
  ASSERT_TRUE(WaitBound());
  // The working brightness that follows each login, acknowledged as a
  // session program does: the link's waits end only by an answer here.
  const auto login = [&](PeerSocket& peer, const char* name) {
    peer.Send(port, Event(LinkEvent::LoginUser, name));
    if (peer.Receive(60s) != kAck) return false;
    for (int i = 0; i < 2; ++i) {
      if (!peer.Receive(60s)) return false;
      peer.Send(port, Ack());
    }
    return true;
  };
  PeerSocket alice, bob;
  ASSERT_TRUE(login(alice, "alice"));
  ASSERT_TRUE(login(bob, "bob"));
  TheLinkState().BrightnessRestorePending = 1;

  // Bob's user touches the keyboard while alice's program holds the dim command.
  std::optional<std::string> bobsAck;
  std::thread session([&] {
    if (!alice.Receive(60s)) return;
    bob.Send(port, Event(LinkEvent::Reset, "100"));
    bobsAck = bob.Receive(60s);
    alice.Send(port, Ack());
  });
  const int result = testing_support::FinishesWithin(testing_support::kHangDeadline, "the dim exchange",
                                                     [] { return sendtouser(DimCommand, kSendToConsoleUser).result; });
  session.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(bobsAck, kAck);

  // The endpoint then acts on bob's input: the working brightness goes to
  // bob's program, lowered by 5 and then as it is, each acknowledged.
  std::vector<std::string> brightness;
  for (int i = 0; i < 2; ++i) {
    const auto command = bob.Receive(60s);
    ASSERT_TRUE(command) << "brightness command " << i;
    brightness.push_back(command->substr(0, 8));
    bob.Send(port, Ack());
  }
  EXPECT_EQ(brightness, (std::vector<std::string>{"04030075", "04030080"}));

  // And the link answers on.
  alice.Send(port, Event(LinkEvent::IdleTime, "4"));
  EXPECT_EQ(alice.Receive(60s), kAck);
  Stop();
  EXPECT_EQ(TheLinkState().BrightnessRestorePending.load(), 0);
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
    const pid_t test = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      testing_support::EndWithTest(test);
      testing_support::KeepOnlyDescriptors({});
      if (c.asNobody) testing_support::BecomeUser(nobodyUid);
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
        // An answer that is due is waited for generously; a refused datagram
        // gets none, so an answer to it is looked for as long as an idle
        // endpoint takes to give one.
        // Only the agent's answer counts: another test's program on this
        // host may send to the port this socket was given.
        const int limitMs = c.steps[i].acked ? 60'000 : 1500;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        if (::poll(&p, 1, limitMs) == 1 &&
            ::recvfrom(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength) == 4 &&
            from.sin_port == htons(port))
          bits |= 1 << i;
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
  EXPECT_TRUE(WaitForIdleRun(7));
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

// Another user floods the port from a socket of its own (a child running as
// "nobody" that keeps its socket until told to end). Whatever it sends, the
// console user's next heartbeat is acknowledged and its next idle report
// acted on; what is dropped is logged once per sender, kind and window.
TEST_F(LinkOverSockets, another_users_bursts_never_hold_up_the_console_users_heartbeat_and_idle_report) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const std::uint64_t startTick = clock.TickCount64();
  Start();
  ASSERT_TRUE(WaitBound());
  PeerSocket console;  // root's socket speaks for the console user's program
  ASSERT_TRUE(LogIn(console, "alice"));

  constexpr int kBurst = 2000;
  const auto repeat = [](std::vector<std::string> pattern) {
    std::vector<std::string> out;
    for (int i = 0; i < kBurst; ++i) out.push_back(pattern[static_cast<std::size_t>(i) % pattern.size()]);
    return out;
  };
  // Each burst is made when it is sent: its reports are stamped now.
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> burst;
  };
  const std::vector<Case> cases = {
      {"junk", [&] { return repeat({"x", std::string("\x01\x02\x03", 3), "0001000420269999", std::string(40, '9')}); }},
      {"oversize", [&] { return repeat({std::string(1500, '0')}); }},
      {"its own valid heartbeats and idle reports",
       [&] {
         std::vector<std::string> burst = {Event(LinkEvent::LoginUser, "nobody")};
         for (int i = 0; i < kBurst; ++i)
           burst.push_back(i % 2 ? Event(LinkEvent::Interrupt, "nobody") : Event(LinkEvent::IdleTime, "9"));
         return burst;
       }},
      {"claims in other users' names",
       [&] {
         return repeat({Event(LinkEvent::LoginUser, "alice"), Event(LinkEvent::Interrupt, "alice"),
                        Event(LinkEvent::RemoteDesktop, "root"), Event(LinkEvent::IdleTime, "9")});
       }},
  };
  std::int64_t minutes = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each burst begins a window (and a second of nobody's budget) of its
    // own: the windows of the one before have ended, so that this burst's
    // first line writes their counts, whatever pace the agent's time kept.
    if (&c != &cases.front()) clock.fake.Advance(kRepeatWindow);
    const std::vector<std::string> burst = c.burst();
    int sent[2], finish[2];
    ASSERT_EQ(::pipe(sent), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const pid_t test = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      testing_support::EndWithTest(test);
      testing_support::KeepOnlyDescriptors({sent[1], finish[0]});
      testing_support::BecomeUser(nobodyUid);
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(platform::kLoopbackAddress);
      to.sin_port = htons(port);
      for (const std::string& d : burst)
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      char byte = 1;
      if (::write(sent[1], &byte, 1) != 1) ::_exit(101);
      // The socket stays open (its owner known) until the parent has looked.
      if (::read(finish[0], &byte, 1) < 0) ::_exit(102);
      ::_exit(0);
    }
    ::close(sent[1]);
    ::close(finish[0]);
    char byte = 0;
    ASSERT_EQ(::read(sent[0], &byte, 1), 1);
    // The console user's datagrams come on a path of their own, ahead of the
    // burst. The burst has been read (and its sender's owner asked) once a
    // datagram sent after it to the same socket is answered: until then the
    // child's socket stays open, so that none of the burst is read from a
    // sender that is gone (whose owner is nobody's, and refused).
    PeerSocket after;
    after.Send(port, Event(LinkEvent::UserNameQuery, "1"));
    EXPECT_TRUE(after.Receive(60s));
    console.Send(port, Event(LinkEvent::Interrupt, "alice"));
    EXPECT_EQ(console.Receive(60s), kAck);
    ++minutes;
    console.Send(port, Event(LinkEvent::IdleTime, std::to_string(minutes)));
    EXPECT_EQ(console.Receive(60s), kAck);
    EXPECT_TRUE(WaitForIdleRun(minutes)) << minutes;
    ASSERT_EQ(::write(finish[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const int fd : {sent[0], finish[1]}) ::close(fd);
  }
  Stop();
  // Nobody's idle minutes never reached the policy.
  EXPECT_EQ(std::count(idleRuns.begin(), idleRuns.end(), 9), 0);
  // One line per sender, kind and window, not one per datagram. Beyond
  // nobody's budget its well-formed datagrams are dropped unread as well:
  // three junk kinds, the oversize one, two kinds of its own reports, four
  // claimed; each at most once in each window that the run's pacing spans.
  const std::string log = AgentLogText();
  const auto count = [&](const std::string& line) { return testing_support::Occurrences(log, line); };
  const std::uint64_t windowMs = std::chrono::milliseconds(kRepeatWindow).count();
  const std::uint64_t windows = (clock.TickCount64() - startTick) / windowMs + 1;
  EXPECT_LE(count("InfoS:UdpDatagramDropped"), 10u * windows) << log.substr(0, 4000);
  EXPECT_LE(count("InfoS:UdpPeerRefused"), 4u * windows) << log.substr(0, 4000);
  // Nobody's idle reports started nothing, each kind of refusal said once a
  // window: answered as another user's; or, read before its socket was
  // named again after its login (the burst came in one go), refused from a
  // program not registered, or answered as a sender's that acts for nobody.
  const auto notConsole = count("InfoS:UdpReportNotConsoleUser\tKind:1\tUid:" + std::to_string(nobodyUid));
  const auto notConfirmed = count("InfoS:UdpSenderNotConfirmed\tKind:1\t");
  const auto refused = count("InfoS:UdpPeerRefused\tKind:1\t");
  EXPECT_GE(notConsole + notConfirmed + refused, 1u);
  EXPECT_LE(notConsole, windows);
  EXPECT_LE(notConfirmed, windows);
  // Each of the flood's windows was summed up in a count line of its own.
  EXPECT_NE(log.find("Repeated\tCount:"), std::string::npos) << log.substr(0, 4000);
}

// The console user's program stops answering while a command waits for it.
// Every other program is answered at once meanwhile, the same command
// raised twice more waits once, and once the program has left all three
// sends unanswered what waited for it is sent once, with one wait for its
// answer, until the program is heard from.
TEST_F(LinkOverSockets, while_a_silent_program_is_waited_on_the_others_are_answered_at_once) {
  wmi.Set(u"Select * from Win32_ComputerSystem",
          {testing_support::Rec({{u"UserName", testing_support::Text(u"HOST\\alice")}})});
  Start();
  ASSERT_TRUE(WaitBound());
  PeerSocket alice, bob, carol;
  ASSERT_TRUE(LogIn(alice, "alice"));
  ASSERT_TRUE(LogIn(bob, "bob"));

  // The brightness restore for alice's program, raised on another thread.
  std::atomic<bool> firstDone{false};
  int first = -1;
  std::thread raiser([&] {
    first = sendtouser(BrightnessCommand, kSendAsReply).result;
    firstDone = true;
  });
  ASSERT_TRUE(alice.Receive(60s));  // its first send; alice's program says nothing

  // The same command twice more for the same program: one waits, one joins it.
  int again[2] = {-1, -1};
  std::atomic<int> againDone{0};
  std::thread second([&] {
    again[0] = sendtouser(BrightnessCommand, kSendToConsoleUser).result;
    ++againDone;
  });
  std::thread third([&] {
    again[1] = sendtouser(BrightnessCommand, kSendToConsoleUser).result;
    ++againDone;
  });
  ASSERT_TRUE(clock.fake.WaitForBlocked(2));

  // Another program's input after idle, three times, and a third program's
  // name query: each answered while the exchange still waits.
  for (int i = 0; i < 3; ++i) {
    bob.Send(port, Event(LinkEvent::Reset, "100"));
    EXPECT_EQ(bob.Receive(60s), kAck);
  }
  carol.Send(port, Event(LinkEvent::UserNameQuery, "100"));
  EXPECT_EQ(carol.Receive(60s), std::string("HOST\\alice\0", 11));
  EXPECT_FALSE(firstDone.load());

  // Alice's program leaves the three sends unanswered, and the one send of
  // the command that waited.
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kHangDeadline;
  while ((!firstDone || againDone < 2) && std::chrono::steady_clock::now() < deadline) {
    clock.fake.Advance(1s);
    std::this_thread::sleep_for(5ms);
  }
  raiser.join();
  second.join();
  third.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(again[0], 0);
  EXPECT_EQ(again[1], 0);
  int sends = 1;
  while (alice.Receive(200ms)) ++sends;
  EXPECT_EQ(sends, kMaxCommandSends + 1);  // the waiting command went once, for both its callers
  const std::string log = AgentLogText();
  const std::string line = "InfoS:UdpPeerSilent\tCommand:4\tPort:" + std::to_string(alice.port());
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;

  // Heard from again, the program gets its commands.
  ASSERT_TRUE(Acknowledged(alice, LinkEvent::Interrupt, "alice"));
  int lock = -1;
  std::thread locker([&] { lock = sendtouser(LockCommand, kSendToConsoleUser).result; });
  const auto command = alice.Receive(60s);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->substr(0, 2), "08");
  alice.Send(port, Ack());
  locker.join();
  EXPECT_EQ(lock, 1);
  Stop();
}

TEST_F(LinkOverSockets, once_bound_the_endpoint_installs_the_console_control_handler) {
  Start();
  ASSERT_TRUE(WaitBound());
  // The handler acts on a log-off (the after-logout tracking starts) and
  // leaves the event to the next handler.
  ASSERT_EQ(Logout().LogoutThreadRunning.load(), 0);
  EXPECT_FALSE(platform::RaiseConsoleControlEvent(platform::ConsoleControlEvent::kLogoff));
  EXPECT_EQ(Logout().LogoutThreadRunning.load(), 1);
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

TEST_F(LinkOverSockets, a_log_off_of_the_machines_session_starts_the_after_logout_tracking) {
  // The handler fed from the session's console events as the companion is;
  // the agent goes on running after the event.
  Start();
  ASSERT_TRUE(WaitBound());
  ASSERT_EQ(Logout().LogoutThreadRunning.load(), 0);
  platform::SendConsoleEvent(platform::kCtrlLogoffEvent);
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kHangDeadline;
  while (Logout().LogoutThreadRunning != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Logout().LogoutThreadRunning.load(), 1);
  EXPECT_EQ(Logout().UserActive.load(), 0);
  // The link still answers.
  PeerSocket peer;
  peer.Send(port, Event(LinkEvent::UserNameQuery, "1"));
  EXPECT_TRUE(peer.Receive(60s));
  Stop();
}

TEST_F(LinkOverSockets, an_actor_pauses_a_second_before_each_pass_and_before_acting_on_a_datagram) {
  std::vector<std::chrono::milliseconds> sleepsAtRun;
  testing_support::InstallFakeIdleDecider().decide = [&](std::int64_t minutes) {
    sleepsAtRun = clock.Sleeps();
    std::lock_guard lock(runsMutex);
    idleRuns.push_back(minutes);
  };
  Start();
  ASSERT_TRUE(WaitBound());
  PeerSocket peer;
  ASSERT_TRUE(LogIn(peer, "alice"));
  ASSERT_TRUE(Acknowledged(peer, LinkEvent::IdleTime, "4"));
  ASSERT_TRUE(WaitForIdleRun(4));
  Stop();
  // Answered at once, acted on a second later, in a pass that began with its second.
  ASSERT_GE(sleepsAtRun.size(), 2u);
  EXPECT_EQ(sleepsAtRun.back(), kEndpointActPause);
  EXPECT_EQ(sleepsAtRun[sleepsAtRun.size() - 2], kEndpointPassPause);
}

TEST_F(LinkOverSockets, a_restarted_endpoint_acts_on_nothing_that_waited_at_the_end_of_the_earlier_one) {
  Start();
  ASSERT_TRUE(WaitBound());
  PeerSocket alice;
  ASSERT_TRUE(LogIn(alice, "alice"));
  Stop();
  // An idle report handled after the stop waits on the stopped link: no actor runs.
  const std::shared_ptr<SessionLink> stopped = CurrentLink();
  ASSERT_TRUE(stopped);
  stopped->Handle(Event(LinkEvent::IdleTime, "5"), {platform::kLoopbackAddress, alice.port()},
                  platform::SenderOwner{{true, platform::SocketOwner{::geteuid(), 1}}, true});
  Events().StopEvent.Reset();
  Start();
  ASSERT_TRUE(WaitBound());
  ASSERT_TRUE(LogIn(alice, "alice"));
  ASSERT_TRUE(Acknowledged(alice, LinkEvent::IdleTime, "6"));
  ASSERT_TRUE(WaitForIdleRun(6));
  Stop();
  EXPECT_EQ(idleRuns, std::vector<std::int64_t>{6});
}

// An actor's exchange that waits for an answer when the endpoint stops ends
// with the stop: nobody reads the socket any more, so the answer could not
// come, and the actors are joined at once (the agent's stop has seconds).
TEST_F(LinkOverSockets, an_actors_exchange_under_way_ends_with_the_endpoints_stop) {
  SetSessionSender(nullptr);  // the real brightness refresh, through the link
  Start();
  ASSERT_TRUE(WaitBound());
  PeerSocket alice;
  alice.Send(port, Event(LinkEvent::LoginUser, "alice"));
  ASSERT_EQ(alice.Receive(60s), kAck);
  for (int i = 0; i < 2; ++i) {  // the login's working brightness, answered
    ASSERT_TRUE(alice.Receive(60s));
    alice.Send(port, Ack());
  }
  // Input after idle: the actor restores the working brightness, and the
  // program never answers it.
  TheLinkState().BrightnessRestorePending = 1;
  alice.Send(port, Event(LinkEvent::Reset, "100"));
  ASSERT_EQ(alice.Receive(60s), kAck);
  const std::optional<std::string> command = alice.Receive(60s);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->substr(0, 2), "04");
  testing_support::FinishesWithin(testing_support::kHangDeadline, "the endpoint's stop", [this] { Stop(); });
  EXPECT_NE(AgentLogText().find("InfoSs:IdleTrack"), std::string::npos);
}

// A command holds the link it runs on: when the endpoint stops while the
// command waits for its answer, the link's close ends the exchange, and the
// command comes back unanswered. A command after the stop sends nothing;
// the stopped link stays the current one until the endpoint starts again
// and makes a new link, which knows the program only once it logs in again.
TEST_F(LinkOverSockets, a_command_under_way_when_the_endpoint_stops_ends_unanswered_and_the_next_link_is_new) {
  Start();
  ASSERT_TRUE(WaitBound());
  PeerSocket alice;
  ASSERT_TRUE(LogIn(alice, "alice"));
  const std::shared_ptr<SessionLink> first = CurrentLink();
  ASSERT_TRUE(first);

  std::optional<int> result;
  std::thread command([&] { result = sendtouser(DimCommand, kSendToConsoleUser).result; });
  // The program is sent the command and never answers it.
  const std::optional<std::string> sent = alice.Receive(60s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->substr(0, 2), "01");
  testing_support::FinishesWithin(testing_support::kHangDeadline, "the endpoint's stop", [this] { Stop(); });
  testing_support::FinishesWithin(testing_support::kHangDeadline, "the command", [&] { command.join(); });
  EXPECT_EQ(result, 0);

  // After the stop: the closed link is still the current one, and sends nothing.
  EXPECT_EQ(CurrentLink(), first);
  EXPECT_EQ(sendtouser(DimCommand, kSendToConsoleUser).result, 0);
  EXPECT_FALSE(alice.Receive(50ms));

  Events().StopEvent.Reset();
  Start();
  ASSERT_TRUE(WaitBound());
  const std::shared_ptr<SessionLink> second = CurrentLink();
  EXPECT_NE(second, first);
  ASSERT_TRUE(LogIn(alice, "alice"));
  std::thread answer([&] {
    if (alice.Receive(60s)) alice.Send(port, Ack());
  });
  EXPECT_EQ(sendtouser(DimCommand, kSendToConsoleUser).result, 1);
  answer.join();
  Stop();
}

// In a child process (which allocates nothing: the test's threads may hold
// the allocator's locks at the fork): a datagram socket of the running user
// bound to `address` and `port` (0: any), sending to the agent's port on
// 127.0.0.1.
class ChildSocket {
 public:
  ChildSocket(std::uint16_t agentPort, std::uint32_t address, std::uint16_t port = 0)
      : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    agent_.sin_family = AF_INET;
    agent_.sin_addr.s_addr = htonl(platform::kLoopbackAddress);
    agent_.sin_port = htons(agentPort);
  }
  ~ChildSocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  void Send(const std::string& datagram) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&agent_), sizeof agent_);
  }
  // Whether what arrives within `limitMs` begins with `prefix` (an empty
  // prefix: whether anything arrives at all).
  bool Receives(std::string_view prefix, int limitMs) {
    pollfd p{fd_, POLLIN, 0};
    char buffer[1000];
    if (::poll(&p, 1, limitMs) != 1) return false;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n >= static_cast<ssize_t>(prefix.size()) && std::memcmp(buffer, prefix.data(), prefix.size()) == 0;
  }

 private:
  int fd_;
  bool bound_ = false;
  sockaddr_in agent_{};
};

// One byte through a pipe, each way between the test and its child.
void Signal(int fd) {
  const char byte = 1;
  if (::write(fd, &byte, 1) != 1) ::_exit(110);
}
// False when no byte comes within the generous deadline (the other side
// failed): a child never outlives its test by more than that.
bool Await(int fd) {
  pollfd p{fd, POLLIN, 0};
  const int limitMs = static_cast<int>(std::chrono::milliseconds(testing_support::kHangDeadline).count());
  char byte = 0;
  return ::poll(&p, 1, limitMs) == 1 && ::read(fd, &byte, 1) == 1;
}

// A program of the user `uid` in a forked child, which steps with the test
// on two pipes: `body(up, down)` runs in the child as that user (allocating
// nothing) and what it returns is the child's exit status; it signals on
// `up` and awaits on `down`. The child ends with the test, and the agent's
// socket stays the agent's: a restarted endpoint binds its port again.
class ProgramOfUser {
 public:
  template <class Body>
  ProgramOfUser(uid_t uid, const Body& body) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      testing_support::EndWithTest(test);
      testing_support::KeepOnlyDescriptors({up[1], down[0]});
      testing_support::BecomeUser(uid);
      ::_exit(body(up[1], down[0]));
    }
    ::close(up[1]);
    ::close(down[0]);
    up_ = up[0];
    down_ = down[1];
  }
  ~ProgramOfUser() {
    for (const int fd : {up_, down_}) ::close(fd);
  }
  ProgramOfUser(const ProgramOfUser&) = delete;
  ProgramOfUser& operator=(const ProgramOfUser&) = delete;

  pid_t pid() const { return pid_; }
  // The child's next step has come (Await), or the test lets it take its
  // next (Signal).
  bool Stepped() const { return Await(up_); }
  void Step() const { Signal(down_); }

 private:
  pid_t pid_ = -1;
  int up_ = -1;
  int down_ = -1;
};

// The console user's program logged in to the agent, which then stopped and
// started again with an empty users table. The new endpoint looked at the
// console user's sockets as it started: the program's socket was there
// before its first idle report came, which acts at once, as does the next,
// in order, and its owner's account name registers it, so that the
// machine's commands reach it again.
TEST_F(LinkOverSockets, a_restarted_endpoint_hears_the_console_users_program_that_logged_in_before) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  SeatConsoleUser("nobody", nobodyUid);  // the console session's user runs the program
  Logout().UserActive = 0;  // until the login has acted
  Start();
  ASSERT_TRUE(WaitBound());
  const std::string login = Event(LinkEvent::LoginUser, "nobody");
  const std::string heartbeat = Event(LinkEvent::Interrupt, "nobody");
  const std::string idle11 = Event(LinkEvent::IdleTime, "11");
  const std::string idle12 = Event(LinkEvent::IdleTime, "12");
  const std::string ack = Ack();
  const ProgramOfUser child(nobodyUid, [&](int up, int down) {
    ChildSocket program(port, INADDR_ANY);  // every address, as the companion's socket by its first send
    int bits = 0;
    program.Send(login);
    if (program.Receives(kAck, 60000)) bits |= 1;
    // Its next datagram confirms the login.
    program.Send(heartbeat);
    if (!program.Receives(kAck, 60000)) return 104;
    Signal(up);
    if (!Await(down)) return 101;  // the agent has started again
    program.Send(idle11);
    if (program.Receives(kAck, 60000)) bits |= 2;
    program.Send(idle12);
    if (program.Receives(kAck, 60000)) bits |= 4;
    if (program.Receives("08", 60000)) bits |= 8;  // the lock command
    program.Send(ack);
    // Its socket stays until the answer has counted: the agent asks the
    // kernel who sent it, and a socket gone by then is nobody's.
    if (!Await(down)) return 103;
    return bits;
  });
  ASSERT_GE(child.pid(), 0);
  ASSERT_TRUE(child.Stepped());
  // The login has acted (it is answered before its actor acts on it).
  const auto acted = std::chrono::steady_clock::now() + testing_support::kHangDeadline;
  while (Logout().UserActive != 1 && std::chrono::steady_clock::now() < acted) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(Logout().UserActive.load(), 1);
  Stop();
  Events().StopEvent.Reset();
  Start();
  ASSERT_TRUE(WaitBound());
  EXPECT_FALSE(ThePowerControlState().Users.FindForConsole(u"nobody"));
  child.Step();
  EXPECT_TRUE(WaitForIdleRun(12));
  EXPECT_EQ(testing_support::FinishesWithin(testing_support::kHangDeadline, "the lock command",
                                            [] { return sendtouser(LockCommand, kSendToConsoleUser).result; }),
            1);
  child.Step();
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid(), &status, 0), child.pid());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1 | 2 | 4 | 8);
  Stop();
  EXPECT_EQ(AgentLogText().find("InfoS:UdpPeerRefused"), std::string::npos) << AgentLogText();
  EXPECT_EQ(idleRuns, (std::vector<std::int64_t>{11, 12}));
  EXPECT_EQ(AgentLogText().find("InfoS:UdpSenderNotConfirmed"), std::string::npos) << AgentLogText();
}

// A program bound to 127.0.0.1 alone leaves its port free on every other
// address: another user's program binds it on 127.0.0.2 (and could name
// 127.0.0.1 as its datagrams' source). Neither is the console user's: both
// are answered, neither registers, takes the console user's notice or acts.
TEST_F(LinkOverSockets, a_program_bound_to_one_address_and_another_users_at_its_port_on_a_second_are_nobodys) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  Start();
  ASSERT_TRUE(WaitBound());
  PeerSocket alice(platform::kLoopbackAddress);  // root's socket, bound to its one address
  ASSERT_TRUE(LogIn(alice, "alice"));
  const std::string login = Event(LinkEvent::LoginUser, "nobody");
  const std::string snooze = Event(LinkEvent::SnoozeYes, "3");
  const ProgramOfUser child(nobodyUid, [&](int up, int down) {
    ChildSocket program(port, testing_support::kSecondLoopbackAddress, alice.port());
    if (!program.bound()) return 102;
    int bits = 0;
    program.Send(login);
    if (program.Receives(kAck, 60000)) bits |= 1;
    Signal(up);
    if (!Await(down)) return 101;  // the notice found no program
    program.Send(snooze);
    if (program.Receives(kAck, 60000)) bits |= 2;
    // Nothing else reaches it: not the notice, not its answer's effects.
    if (!program.Receives("", 1000)) bits |= 4;
    return bits;
  });
  ASSERT_GE(child.pid(), 0);
  ASSERT_TRUE(child.Stepped());
  // The scheduler's notice of job 3 to the console user's program: it has none.
  const int notice = sendtouser(NoticeCommand, kSendToConsoleUser, SchedulerNotice(3)).result;
  EXPECT_NE(notice, 1);
  EXPECT_FALSE(alice.Receive(1000ms));
  child.Step();
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid(), &status, 0), child.pid());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1 | 2 | 4);
  // The program's own answer does not count either.
  ASSERT_TRUE(Acknowledged(alice, LinkEvent::SnoozeYes, "3"));
  Stop();
  EXPECT_EQ(TheLinkState().SnoozeChosen[3].load(), 0);
  const auto entry = ThePowerControlState().Users.FindForConsole(u"alice");
  EXPECT_FALSE(entry && entry->peer == (platform::Endpoint{platform::kLoopbackAddress, alice.port()}));
}

// A session program in a process of its own, run as `uid`: one datagram
// socket bound to every address at a port of its own (0: any free one), which
// sends the agent what the test hands it and tells what it receives. The
// child makes system calls on buffers of its stack only (the test's threads
// may hold the allocator's locks at the fork).
class ProgramProcess {
 public:
  ProgramProcess(std::uint32_t uid, std::uint16_t agentPort, std::uint16_t port = 0) {
    if (::pipe(orders_) != 0 || ::pipe(reports_) != 0) return;
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) Run(test, uid, agentPort, port);
    ::close(orders_[0]);
    ::close(reports_[1]);
    Report bound{};
    if (pid_ > 0 && Read(bound) && bound.length > 0) port_ = static_cast<std::uint16_t>(bound.length);
  }
  ~ProgramProcess() {
    End();
    ::close(orders_[1]);
    ::close(reports_[0]);
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // The port its socket is bound to; 0 when it could not bind.
  std::uint16_t port() const { return port_; }
  platform::Endpoint endpoint() const { return {platform::kLoopbackAddress, port_}; }
  void Send(const std::string& datagram) {
    Order order{kSend, 0, static_cast<int>(std::min(datagram.size(), sizeof order.bytes)), {}};
    std::memcpy(order.bytes, datagram.data(), static_cast<std::size_t>(order.length));
    Write(order);
  }
  // What it receives within `limitMs` (0: what is waiting already); none when nothing came.
  std::optional<std::string> Receive(int limitMs = 60'000) {
    Write(Order{kReceive, limitMs, 0, {}});
    Report report{};
    if (!Read(report) || report.length < 0) return std::nullopt;
    return std::string(report.bytes, static_cast<std::size_t>(report.length));
  }
  // The program exits: its socket is closed once this returns.
  void End() {
    if (pid_ <= 0) return;
    Write(Order{kEnd, 0, 0, {}});
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static constexpr int kSend = 1;
  static constexpr int kReceive = 2;
  static constexpr int kEnd = 3;
  // Each fits in one pipe write (PIPE_BUF), so it is read whole.
  struct Order {
    int op;
    int limitMs;
    int length;
    char bytes[kEndpointDatagramBytes];
  };
  struct Report {
    int length;  // -1: nothing came; the first report: the bound port
    char bytes[kEndpointDatagramBytes];
  };

  void Write(const Order& order) {
    if (pid_ > 0 && ::write(orders_[1], &order, sizeof order) != static_cast<ssize_t>(sizeof order)) pid_ = -1;
  }
  bool Read(Report& report) {
    pollfd p{reports_[0], POLLIN, 0};
    const int limitMs = static_cast<int>(std::chrono::milliseconds(testing_support::kHangDeadline).count());
    return ::poll(&p, 1, limitMs) == 1 && ::read(reports_[0], &report, sizeof report) == sizeof report;
  }

  [[noreturn]] void Run(pid_t test, std::uint32_t uid, std::uint16_t agentPort, std::uint16_t port) {
    const int orders = orders_[0];
    const int reports = reports_[1];
    testing_support::EndWithTest(test);
    testing_support::KeepOnlyDescriptors({orders, reports});
    testing_support::BecomeUser(uid);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);  // every address, as the companion's socket by its first send
    local.sin_port = htons(port);
    Report report{};
    report.length = -1;
    socklen_t size = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0)
      report.length = ntohs(local.sin_port);
    if (::write(reports, &report, sizeof report) != sizeof report) ::_exit(101);
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_addr.s_addr = htonl(platform::kLoopbackAddress);
    agent.sin_port = htons(agentPort);
    for (;;) {
      Order order;
      if (::read(orders, &order, sizeof order) != sizeof order || order.op == kEnd) ::_exit(0);
      if (order.op == kSend) {
        ::sendto(fd, order.bytes, static_cast<std::size_t>(order.length), 0, reinterpret_cast<sockaddr*>(&agent),
                 sizeof agent);
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      report.length = -1;
      if (::poll(&p, 1, order.limitMs) == 1) {
        const ssize_t n = ::recv(fd, report.bytes, sizeof report.bytes, 0);
        report.length = n < 0 ? -1 : static_cast<int>(n);
      }
      if (::write(reports, &report, sizeof report) != sizeof report) ::_exit(102);
    }
  }

  int orders_[2] = {-1, -1};
  int reports_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Alice (1000) sits at the console and runs her session programs as uid
// 1000; another user's runs as nobody. The endpoint, the sockets and the
// owners the kernel names are real. An actor acting on an idle report can be
// held there, so that what arrives meanwhile waits for it.
class ProgramOwners : public LinkOverSockets {
 protected:
  static constexpr std::uint32_t kAliceUid = 1000;

  ProgramOwners() {
    UseTestAccounts();  // alice's account name registers her programs by owner
    testing_support::InstallFakeIdleDecider().decide = [this](std::int64_t minutes) {
      {
        std::lock_guard lock(runsMutex);
        idleRuns.push_back(minutes);
      }
      std::unique_lock lock(holdMutex);
      released.wait(lock, [this] { return !holdActor; });
    };
  }
  ~ProgramOwners() override { ReleaseActor(); }

  void HoldActor() {
    std::lock_guard lock(holdMutex);
    holdActor = true;
  }
  void ReleaseActor() {
    {
      std::lock_guard lock(holdMutex);
      holdActor = false;
    }
    released.notify_all();
  }

  // A program sends `datagram` and is acknowledged.
  static bool Answered(ProgramProcess& program, const std::string& datagram) {
    program.Send(datagram);
    return program.Receive() == kAck;
  }
  // A program of alice's, logged in.
  std::unique_ptr<ProgramProcess> AliceLoggedIn() {
    auto alice = std::make_unique<ProgramProcess>(kAliceUid, port);
    EXPECT_NE(alice->port(), 0);
    EXPECT_TRUE(Answered(*alice, Event(LinkEvent::LoginUser, "alice")));
    // Its next datagram confirms the login, which then registers it.
    EXPECT_TRUE(Answered(*alice, Event(LinkEvent::Interrupt, "alice")));
    return alice;
  }
  std::optional<platform::Endpoint> AlicesEntry() const {
    const auto entry = ThePowerControlState().Users.FindForConsole(u"alice");
    if (!entry) return std::nullopt;
    return entry->peer;
  }

  std::mutex holdMutex;
  std::condition_variable released;
  bool holdActor = false;
};

// A port outlives its program, and the console user may run more than one
// program: a command goes only to the program whose socket the kernel still
// names as its user's; an answer counts only from that user (or root); a
// datagram of a second program moves nothing; an event older than the
// entry's registration moves nothing. Every row starts on a fresh endpoint
// with alice's first program logged in; the command a row raises answers at
// once (no wait for a program that has ended), and the user's refusal is
// never taken from another user.
TEST_F(ProgramOwners, commands_and_answers_belong_to_the_living_program_of_the_console_user) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run programs as other users";
  enum class Entry { kGone, kFirstProgram, kSecondProgram };
  struct Scene {
    std::unique_ptr<ProgramProcess> first;   // alice's program that logged in
    std::unique_ptr<ProgramProcess> second;  // another user's, or alice's second program
  };
  struct Row {
    std::string name;
    std::function<SendOutcome(Scene&)> play;  // the outcome of the command it raises
    int result;
    Entry entry;
  };
  // Raised for the machine on the test's thread, where it must end without
  // waiting for an answer.
  const auto atOnce = [](int command, int mode) {
    return testing_support::FinishesWithin(testing_support::kHangDeadline, "a command to an ended program",
                                           [=] { return sendtouser(command, mode); });
  };
  // Raised for the machine on a thread of its own, while the programs play.
  const auto raised = [](int command, int mode) {
    return std::async(std::launch::async, [command, mode] { return sendtouser(command, mode); });
  };
  const auto ended = [](std::future<SendOutcome>& command) {
    return testing_support::FinishesWithin(testing_support::kHangDeadline, "the command", [&] { return command.get(); });
  };
  // The lock reaches `program`, which acknowledges it: the lock's result. A
  // lock that went elsewhere waits for its answer until the clock ends the wait.
  const auto lockAnsweredBy = [&](ProgramProcess& program) {
    auto command = raised(LockCommand, kSendToConsoleUser);
    const bool reached = program.Receive().value_or("").substr(0, 2) == "08";
    EXPECT_TRUE(reached);
    if (reached) program.Send(Ack());
    else clock.fake.Advance(kAnswerWait);
    return ended(command);
  };
  const auto nobody = [&](Scene& s) { return std::make_unique<ProgramProcess>(nobodyUid, port, s.first->port()); };
  const std::string transfer = "Coping/Moving/Deleting/Download operation";
  std::vector<Row> rows = {
      {"the program ended and its port is free: nothing is sent",
       [&](Scene& s) {
         s.first->End();
         return atOnce(StandbyCommand, kSendAsReply);
       },
       0, Entry::kGone},
      {"the program ended and another user's socket holds its port: nothing is sent",
       [&](Scene& s) {
         s.first->End();
         s.second = nobody(s);
         return atOnce(LockCommand, kSendToConsoleUser);
       },
       0, Entry::kGone},
      {"the program ended and another user logged in from its port: nothing is sent",
       [&](Scene& s) {
         s.first->End();
         s.second = nobody(s);
         EXPECT_TRUE(Answered(*s.second, Event(LinkEvent::LoginUser, "nobody")));
         return atOnce(StandbyCommand, kSendAsReply);
       },
       0, Entry::kGone},
      {"another user's socket at the port acknowledges a command its program left when it ended",
       [&](Scene& s) {
         auto command = raised(StandbyCommand, kSendAsReply);
         EXPECT_EQ(s.first->Receive().value_or("").substr(0, 2), "03");
         s.first->End();
         s.second = nobody(s);
         s.second->Send(Ack());
         return ended(command);
       },
       0, Entry::kGone},
      {"another user logs in at the port and reports a transfer while the command waits",
       [&](Scene& s) {
         auto command = raised(StandbyCommand, kSendAsReply);
         EXPECT_EQ(s.first->Receive().value_or("").substr(0, 2), "03");
         s.first->End();
         s.second = nobody(s);
         EXPECT_TRUE(Answered(*s.second, Event(LinkEvent::LoginUser, "nobody")));
         EXPECT_TRUE(Answered(*s.second, Event(LinkEvent::ActivityReportTransfer, transfer)));
         return ended(command);
       },
       0, Entry::kGone},
      // An event older than the entry's registration: the first program's
      // heartbeat waits behind a held actor while the program ends and a
      // second one of alice's registers; acted on last, it moves nothing.
      {"a heartbeat of an ended program acted on after a newer registration",
       [&](Scene& s) {
         HoldActor();
         s.first->Send(Event(LinkEvent::IdleTime, "5"));
         EXPECT_EQ(s.first->Receive(), kAck);
         EXPECT_TRUE(WaitForIdleRun(5));
         EXPECT_TRUE(Answered(*s.first, Event(LinkEvent::Interrupt, "alice")));
         s.first->End();
         EXPECT_EQ(atOnce(LockCommand, kSendToConsoleUser).result, 0);
         s.second = std::make_unique<ProgramProcess>(kAliceUid, port);
         // Its first datagram acts for nobody; its next is its own.
         EXPECT_TRUE(Answered(*s.second, Event(LinkEvent::Interrupt, "alice")));
         EXPECT_TRUE(Answered(*s.second, Event(LinkEvent::IdleTime, "7")));
         ReleaseActor();
         EXPECT_TRUE(WaitForIdleRun(7));
         return lockAnsweredBy(*s.second);
       },
       1, Entry::kSecondProgram},
  };
  // A second program of alice's speaks every kind but the two that move a
  // user's entry: each is answered, and the lock still goes to the first.
  struct Speech {
    int kind;
    const char* payload;
  };
  for (const Speech speech : {Speech{LinkEvent::ActivityReport, "0"}, Speech{LinkEvent::ActivityReportTransfer, "x"},
                              Speech{LinkEvent::SnoozeYes, "3"}, Speech{LinkEvent::SnoozeNo, "3"},
                              Speech{LinkEvent::ProxyReport, "Flag:0"}, Speech{99, "1"}}) {
    rows.push_back({"a second program of the console user sends kind " + std::to_string(speech.kind),
                    [&, speech](Scene& s) {
                      s.second = std::make_unique<ProgramProcess>(kAliceUid, port);
                      EXPECT_TRUE(Answered(*s.second, Event(speech.kind, speech.payload)));
                      return lockAnsweredBy(*s.first);
                    },
                    1, Entry::kFirstProgram});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Events().StopEvent.Reset();
    Start();
    ASSERT_TRUE(WaitBound());
    Scene scene;
    scene.first = AliceLoggedIn();
    const std::uint16_t firstPort = scene.first->port();
    const SendOutcome outcome = row.play(scene);
    EXPECT_EQ(outcome.result, row.result);
    EXPECT_FALSE(outcome.refused) << outcome.refusal;
    const std::optional<platform::Endpoint> entry = AlicesEntry();
    switch (row.entry) {
      case Entry::kGone: EXPECT_EQ(entry, std::nullopt); break;
      case Entry::kFirstProgram: EXPECT_EQ(entry, (platform::Endpoint{platform::kLoopbackAddress, firstPort})); break;
      case Entry::kSecondProgram: EXPECT_EQ(entry, scene.second->endpoint()); break;
    }
    // The other program was sent no command: what a send queued for it is
    // there by the time the command returned.
    if (scene.second) {
      EXPECT_EQ(scene.second->Receive(0), std::nullopt);
    }
    Stop();
  }
}

// The service stops the agent while the console user's entry names a
// program that has ended and whose port another user's socket holds: the
// session program's shutdown command goes nowhere and waits for nothing, and
// the endpoint then ends at once.
TEST_F(ProgramOwners, the_services_stop_waits_on_nothing_for_a_program_that_has_ended) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run programs as other users";
  Start();
  ASSERT_TRUE(WaitBound());
  std::unique_ptr<ProgramProcess> alice = AliceLoggedIn();
  const std::uint16_t ended = alice->port();
  alice->End();
  ProgramProcess other(nobodyUid, port, ended);
  ASSERT_EQ(other.port(), ended);
  testing_support::FinishesWithin(testing_support::kHangDeadline, "the service's stop", [] { AgentStopSequence(); });
  EXPECT_TRUE(Events().StopEvent.IsSet());
  testing_support::FinishesWithin(testing_support::kHangDeadline, "the endpoint's end", [this] { endpoint.join(); });
  EXPECT_EQ(other.Receive(0), std::nullopt);
  const std::string log = AgentLogText();
  EXPECT_NE(log.find("InfoS:UdpNoProgramOfConsoleUser\tCommand:7\tUid:1000"), std::string::npos) << log;
  EXPECT_NE(log.find("InfoSs:IdleTrack"), std::string::npos);
}

// "Cannot tell" is not "gone": while the kernel cannot be asked whose socket
// holds the program's port (the platform's fault switch fails the lookup),
// a command is not sent there, the program keeps its entry and no second
// login line is owed, the failure is logged once a window; the next command
// asks again and reaches the program.
TEST_F(ProgramOwners, a_command_whose_programs_owner_cannot_be_asked_is_not_sent_and_the_program_stays) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run programs as other users";
  Start();
  ASSERT_TRUE(WaitBound());
  std::unique_ptr<ProgramProcess> alice = AliceLoggedIn();
  const auto loginLines = [this] {
    return testing_support::Occurrences(AuditFile(DayFileDate(AgentClock().Now())), "\t LoginUserName:alice");
  };
  // The login's line is written once its actor has acted on it.
  ASSERT_TRUE(testing_support::Eventually([&] { return loginLines() > 0; }));
  const std::string failed =
      "InfoS:UdpOwnerNotKnown\tCommand:8\tPort:" + std::to_string(alice->port());
  for (int i = 0; i < 2; ++i) {
    platform::NetFaultSwitches().diagnostics = 1;
    const SendOutcome outcome = testing_support::FinishesWithin(
        testing_support::kHangDeadline, "a command to a program not known",
        [] { return sendtouser(LockCommand, kSendToConsoleUser); });
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(platform::NetFaultSwitches().diagnostics.load(), 0) << "the command asked the kernel";
    EXPECT_EQ(alice->Receive(0), std::nullopt) << "nothing was sent to the port";
    EXPECT_EQ(AlicesEntry(), alice->endpoint());
  }
  platform::NetFaultSwitches().Clear();
  const std::string log = AgentLogText();
  EXPECT_EQ(testing_support::Occurrences(log, failed), 1u) << log;
  EXPECT_EQ(log.find("UdpNoProgramOfConsoleUser"), std::string::npos) << log;
  // The next command asks again, and goes.
  auto command = std::async(std::launch::async, [] { return sendtouser(LockCommand, kSendToConsoleUser); });
  const bool reached = alice->Receive().value_or("").substr(0, 2) == "08";
  EXPECT_TRUE(reached);
  if (reached) alice->Send(Ack());
  else clock.fake.Advance(kAnswerWait);
  EXPECT_EQ(testing_support::FinishesWithin(testing_support::kHangDeadline, "the command", [&] { return command.get(); })
                .result,
            reached ? 1 : 0);
  EXPECT_EQ(loginLines(), 1u);
}

// A port setting that is no port ends the endpoint: one character without
// a further word, any other with its error line first; "70000" is never
// bound as 70000 - 65536 = 4464.
// An agent that starts again while the console user's program runs (its
// watchdog, an update, a stop and a start) looks at root's and the console
// user's sockets before it reads its port: the program's socket was there
// before its next datagram came, so that datagram is its own at once,
// whatever its kind. A heartbeat registers the program, and root's lock
// reaches it with nothing more from it; an idle report acts and registers it
// by its owner's name. A program whose socket came after the look is heard
// from its second datagram: when that is a report of the same kind as its
// first, the newer acts alone.
TEST_F(ProgramOwners, after_a_restart_the_running_program_is_heard_at_its_first_datagram) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run programs as other users";
  struct Row {
    const char* name;
    bool socketBeforeRestart;   // the program ran (logged in) before the agent started again
    std::vector<std::string> datagrams;  // after the restart, each acknowledged
    std::vector<std::int64_t> idleRuns;
    bool firstConfirmed;        // no "not confirmed" line
  };
  const std::vector<Row> rows = {
      {"heartbeat first", true, {Event(LinkEvent::Interrupt, "alice")}, {}, true},
      {"idle report first", true, {Event(LinkEvent::IdleTime, "24")}, {24}, true},
      {"a report confirmed by a report", false,
       {Event(LinkEvent::IdleTime, "24"), Event(LinkEvent::IdleTime, "25")}, {25}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Events().StopEvent.Reset();
    Start();
    ASSERT_TRUE(WaitBound());
    std::unique_ptr<ProgramProcess> alice;
    if (row.socketBeforeRestart) alice = AliceLoggedIn();
    Stop();
    Events().StopEvent.Reset();
    const std::size_t logBefore = AgentLogText().size();
    {
      std::lock_guard lock(runsMutex);
      idleRuns.clear();
    }
    Start();
    ASSERT_TRUE(WaitBound());
    EXPECT_FALSE(AlicesEntry()) << "a new endpoint starts with an empty table";
    if (!alice) alice = std::make_unique<ProgramProcess>(kAliceUid, port);
    ASSERT_NE(alice->port(), 0);
    for (const std::string& datagram : row.datagrams) ASSERT_TRUE(Answered(*alice, datagram));
    if (!row.idleRuns.empty()) {
      ASSERT_TRUE(WaitForIdleRun(row.idleRuns.back()));
    }
    if (row.socketBeforeRestart) {
      // Registered by its first datagram (as its actor acts on it, within
      // two seconds): root's lock reaches it with nothing more from it.
      ASSERT_TRUE(testing_support::Eventually([&] { return AlicesEntry() == alice->endpoint(); }));
      auto lock = std::async(std::launch::async, [] { return sendtouser(LockCommand, kSendToConsoleUser).result; });
      const std::optional<std::string> command = alice->Receive();
      ASSERT_TRUE(command);
      EXPECT_EQ(command->substr(0, 2), "08");
      alice->Send(Ack());
      EXPECT_EQ(lock.get(), 1);
    }
    Stop();
    {
      std::lock_guard lock(runsMutex);
      EXPECT_EQ(idleRuns, row.idleRuns);
    }
    const std::string log = AgentLogText().substr(logBefore);
    if (row.firstConfirmed)
      EXPECT_EQ(log.find("InfoS:UdpSenderNotConfirmed"), std::string::npos) << log;
    else
      EXPECT_NE(log.find("InfoS:UdpSenderNotConfirmed\tKind:1"), std::string::npos) << log;
    EXPECT_EQ(log.find("UdpNoProgramOfConsoleUser"), std::string::npos) << log;
    alice.reset();
  }
}

TEST_F(LinkOverSockets, a_port_setting_that_is_no_port_ends_the_endpoint) {
  struct Case {
    const char* text;
    bool named;  // its own error line before "INVALID PORT"
  };
  for (const Case& c : {Case{"7", false}, Case{"70000", true}, Case{"65536", true}, Case{"0", false},
                        Case{"00", true}, Case{"12ab", true}, Case{"-100", true}, Case{" 4780", true}}) {
    SCOPED_TRACE(c.text);
    SetPort(c.text);
    Events().StopEvent.Reset();
    Start();
    endpoint.join();
    const std::string log = AgentLogText();
    EXPECT_NE(log.find("Error 2026/03/02  08:00:00\tInfo:INVALID PORT"), std::string::npos) << log;
    const std::string named = std::string("Hostsettings UDPPort \"") + c.text + "\" is not a port (1-65535)";
    EXPECT_EQ(log.find(named) != std::string::npos, c.named) << log;
    EXPECT_NE(log.find("InfoSs:IdleTrack"), std::string::npos);
    EXPECT_FALSE(LinkBound());
    EXPECT_EQ(sendtouser(DimCommand, kSendToConsoleUser).result, 0);
  }
}

TEST_F(LinkOverSockets, a_held_port_is_tried_again_after_a_pause_on_the_clock) {
  platform::Socket holder;
  platform::CreateUdpSocket(holder);
  ASSERT_EQ(platform::Bind(holder, {platform::kLoopbackAddress, port}), platform::kErrorSuccess);
  Start();
  // The first failure is logged, with whose socket holds the port; the
  // endpoint then waits out its pause.
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  EXPECT_NE(AgentLogText().find("\tErrorNo:71\tCode:10048"), std::string::npos);
  const std::string named = "\tPort " + std::to_string(port) + " is held by a datagram socket of " +
                            DescribeUser(static_cast<std::uint32_t>(::geteuid())) + "\r\n";
  EXPECT_NE(AgentLogText().find(named), std::string::npos) << AgentLogText();
  EXPECT_FALSE(LinkBound());
  clock.fake.Advance(kLinkSocketRetryPause);  // still held: a second failure, not logged again
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  holder.Close();
  clock.fake.Advance(kLinkSocketRetryPause);
  ASSERT_TRUE(WaitBound());
  const std::string log = AgentLogText();
  EXPECT_EQ(log.find("ErrorNo:71"), log.rfind("ErrorNo:71"));
  EXPECT_EQ(log.find("is held by"), log.rfind("is held by"));
}

// Another user's program bound the link's port before the agent: the agent
// names that user once, beside its failure's line, and tries again on its
// rhythm until the port is free.
TEST_F(LinkOverSockets, a_port_held_by_another_users_socket_names_that_user_once) {
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root";
  auto holder = std::make_unique<testing_support::OtherUserDatagramSocket>(testing_support::kOtherUser);
  ASSERT_NE(holder->port(), 0);
  port = holder->port();
  SetPort(std::to_string(port));
  Start();
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  clock.fake.Advance(kLinkSocketRetryPause);
  ASSERT_TRUE(clock.fake.WaitForBlocked(1));
  holder.reset();
  clock.fake.Advance(kLinkSocketRetryPause);
  ASSERT_TRUE(WaitBound());
  const std::string log = AgentLogText();
  const std::string named = "Port " + std::to_string(port) + " is held by a datagram socket of uid 65534 (nobody)";
  const std::size_t at = log.find(named);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(at, log.rfind(named));
  EXPECT_EQ(log.find("is held by"), log.rfind("is held by"));
  EXPECT_EQ(log.find("\tErrorNo:71\tCode:10048"), log.rfind("ErrorNo:71") - 1);
}

}  // namespace
