#include "platform/udp_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/console_control.h"
#include "platform/sync.h"
#include "support/deadline.h"
#include "support/fake_clock.h"
#include "support/other_user.h"
#include "support/stepping_clock.h"

namespace {

using platform::Endpoint;

// The owners a lookup gives, as a test sets them, and how often it was asked.
struct ScriptedOwners {
  std::map<std::uint16_t, std::optional<std::uint32_t>> byPort;
  int lookups = 0;
  platform::UdpPeerOwnerMemory::Lookup lookup() {
    return [this](const Endpoint& peer) -> std::optional<std::uint32_t> {
      ++lookups;
      const auto it = byPort.find(peer.port);
      return it != byPort.end() ? it->second : std::nullopt;
    };
  }
};

TEST(UdpPeerOwnerMemory, a_senders_owner_is_remembered_for_its_time_on_the_clock) {
  testing_support::FakeClock clock;
  ScriptedOwners owners;
  owners.byPort = {{50001, 1000}, {50002, std::nullopt}};
  platform::UdpPeerOwnerMemory memory(clock, owners.lookup());
  const Endpoint alice{platform::kLoopbackAddress, 50001};
  const Endpoint gone{platform::kLoopbackAddress, 50002};
  const Endpoint otherAddress{0x7F000002, 50001};
  struct Step {
    const char* name;
    std::chrono::milliseconds advance;
    std::optional<std::uint32_t> ownerNow;  // what the kernel says of 50001 from this step on
    Endpoint peer;
    std::optional<std::uint32_t> owner;
    int lookups;  // in all, after the step
  };
  using std::chrono::milliseconds;
  const auto almost = platform::kUdpPeerOwnerMemory - milliseconds(1);
  const std::vector<Step> steps = {
      {"first datagram: looked up", milliseconds(0), 1000, alice, 1000, 1},
      {"again at once: remembered", milliseconds(0), 1000, alice, 1000, 1},
      // The port changed hands: the old owner stands until its time is up.
      {"the port taken by another user, within the time", almost, 1001, alice, 1000, 1},
      {"the time is up: looked up again", milliseconds(1), 1001, alice, 1001, 2},
      {"the same port on another address is another sender", milliseconds(0), 1001, otherAddress, 1001, 3},
      {"an unknown owner is looked up", milliseconds(0), 1001, gone, std::nullopt, 4},
      {"and remembered as unknown", almost, 1001, gone, std::nullopt, 4},
      {"until its time is up", milliseconds(1), 1001, gone, std::nullopt, 5},
  };
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    owners.byPort[50001] = s.ownerNow;
    EXPECT_EQ(memory.OwnerOf(s.peer).uid, s.owner) << s.name;
    EXPECT_EQ(owners.lookups, s.lookups) << s.name;
  }
  // A new socket forgets every sender.
  memory.Forget();
  EXPECT_EQ(memory.OwnerOf(gone).uid, std::nullopt);
  EXPECT_EQ(owners.lookups, 6);
}

TEST(UdpPeerOwnerMemory, more_senders_than_it_holds_are_looked_up_each_time) {
  testing_support::FakeClock clock;
  ScriptedOwners owners;
  // Lookups enough for every sender at one moment: the memory's own bound is what is looked at.
  platform::UdpPeerOwnerMemory memory(clock, owners.lookup(),
                                      static_cast<int>(platform::kUdpPeerOwnersRemembered) + 10);
  for (std::uint32_t i = 0; i < platform::kUdpPeerOwnersRemembered; ++i)
    memory.OwnerOf({platform::kLoopbackAddress + 1, static_cast<std::uint16_t>(1 + i)});
  const int filled = owners.lookups;
  const Endpoint late{platform::kLoopbackAddress, 65000};
  memory.OwnerOf(late);
  memory.OwnerOf(late);
  EXPECT_EQ(owners.lookups, filled + 2);
  // Once the remembered ones are out of time, there is room again.
  clock.Advance(platform::kUdpPeerOwnerMemory);
  memory.OwnerOf(late);
  memory.OwnerOf(late);
  EXPECT_EQ(owners.lookups, filled + 3);
}

TEST(UdpPeerOwnerMemory, lookups_of_senders_not_remembered_are_capped_each_second_but_a_path_is_always_asked) {
  testing_support::FakeClock clock;
  ScriptedOwners owners;
  owners.byPort = {{50001, 1000}, {50002, 1001}, {50003, 1002}, {50004, 1003}};
  constexpr int kCap = 2;
  platform::UdpPeerOwnerMemory memory(clock, owners.lookup(), kCap);
  const auto at = [](std::uint16_t port) { return Endpoint{platform::kLoopbackAddress, port}; };
  using platform::OwnerLookup;
  using platform::SenderOwner;
  using std::chrono::milliseconds;
  struct Step {
    const char* name;
    milliseconds advance;
    std::uint16_t port;
    OwnerLookup lookup;
    SenderOwner answer;
    int lookups;  // in all, after the step
  };
  const std::vector<Step> steps = {
      {"a first new sender is looked up", milliseconds(0), 50001, OwnerLookup::kWithinCap, {1000}, 1},
      {"a second", milliseconds(0), 50002, OwnerLookup::kWithinCap, {1001}, 2},
      {"a third: the second's lookups are spent", milliseconds(0), 50003, OwnerLookup::kWithinCap, {{}, true}, 2},
      {"a remembered sender is answered all the same", milliseconds(500), 50001, OwnerLookup::kWithinCap, {1000}, 2},
      {"not remembered as unknown: still not asked", milliseconds(0), 50003, OwnerLookup::kWithinCap, {{}, true}, 2},
      {"a program with a path is asked beyond the cap", milliseconds(0), 50003, OwnerLookup::kAlways, {1002}, 3},
      {"and remembered", milliseconds(0), 50003, OwnerLookup::kWithinCap, {1002}, 3},
      {"the next second: new senders are asked again", milliseconds(500), 50004, OwnerLookup::kWithinCap, {1003}, 4},
  };
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    EXPECT_EQ(memory.OwnerOf(at(s.port), s.lookup), s.answer) << s.name;
    EXPECT_EQ(owners.lookups, s.lookups) << s.name;
  }
}

TEST(UdpPeerOwnerMemory, the_host_transport_finds_the_owner_of_its_peer_and_remembers_it) {
  // The kernel's answer for a real socket of this process, then the same
  // answer after the socket has gone, until the time is up.
  testing_support::FakeClock clock;
  auto transport = platform::CreateUdpTransport(clock);
  ASSERT_EQ(transport->Create(), platform::kErrorSuccess);
  ASSERT_EQ(transport->Bind({platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  platform::Socket sender;
  ASSERT_EQ(platform::CreateUdpSocket(sender), platform::kErrorSuccess);
  ASSERT_EQ(platform::Bind(sender, {platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  Endpoint peer;
  ASSERT_EQ(platform::LocalEndpoint(sender, peer), platform::kErrorSuccess);
  EXPECT_EQ(transport->PeerOwner(peer).uid, std::optional<std::uint32_t>(::geteuid()));
  sender.Close();
  EXPECT_EQ(transport->PeerOwner(peer).uid, std::optional<std::uint32_t>(::geteuid()));
  clock.Advance(platform::kUdpPeerOwnerMemory);
  EXPECT_EQ(transport->PeerOwner(peer), platform::SenderOwner{});
}

class HostTransport : public ::testing::Test {
 protected:
  HostTransport() {
    transport = platform::CreateUdpTransport(*clock);
    EXPECT_EQ(transport->Create(), platform::kErrorSuccess);
    EXPECT_EQ(transport->Bind({platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  }
  ~HostTransport() override { platform::NetFaultSwitches().Clear(); }
  std::unique_ptr<platform::Clock> clock = platform::CreateRealClock();
  std::unique_ptr<platform::UdpTransport> transport;
};

TEST_F(HostTransport, sends_waits_and_takes_datagrams_without_blocking) {
  const Endpoint self = transport->Local();
  ASSERT_NE(self.port, 0);
  std::array<char, 8> buffer{};
  std::size_t received = 0;
  Endpoint from;
  EXPECT_EQ(transport->Receive(buffer, received, from), platform::kSocketWouldBlock);
  ASSERT_EQ(transport->Send(self, std::string_view("0123456789abc")), platform::kErrorSuccess);
  EXPECT_EQ(transport->Wait(std::chrono::seconds(5), nullptr), platform::WaitResult::kReady);
  // A datagram longer than the buffer is cut, and says so.
  EXPECT_EQ(transport->Receive(buffer, received, from), platform::kSocketMessageTooLong);
  EXPECT_EQ(received, buffer.size());
  EXPECT_EQ(std::string(buffer.data(), received), "01234567");
  EXPECT_EQ(from, self);
  EXPECT_EQ(transport->Receive(buffer, received, from), platform::kSocketWouldBlock);
  EXPECT_EQ(transport->PeerOwner(self).uid, std::optional<std::uint32_t>(::getuid()));
}

TEST_F(HostTransport, a_wait_ends_on_the_stop_event_or_its_time_out) {
  EXPECT_EQ(transport->Wait(std::chrono::milliseconds(30), nullptr), platform::WaitResult::kTimedOut);
  platform::ManualResetEvent stop(*clock);
  stop.Set();
  EXPECT_EQ(transport->Wait(std::chrono::seconds(30), &stop), platform::WaitResult::kWoken);
  EXPECT_EQ(transport->Shutdown(), platform::kErrorSuccess);
  EXPECT_EQ(transport->Close(), platform::kErrorSuccess);
  EXPECT_EQ(transport->Wait(std::chrono::seconds(30), nullptr), platform::WaitResult::kFailed);
}

TEST_F(HostTransport, fault_switches_fail_creation_and_bind_and_a_held_port_cannot_be_bound) {
  platform::NetFaultSwitches().create = 1;
  EXPECT_EQ(transport->Create(), platform::kSocketTooManyOpen);
  platform::NetFaultSwitches().bind = 1;
  auto other = platform::CreateUdpTransport(*clock);
  ASSERT_EQ(other->Create(), platform::kErrorSuccess);
  EXPECT_EQ(other->Bind({platform::kLoopbackAddress, 0}), platform::kSocketAddressInUse);
  EXPECT_EQ(other->Bind(transport->Local()), platform::kSocketAddressInUse);
}

// A datagram socket of this process bound to 127.0.0.1 (port 0: any).
struct LocalSocket {
  explicit LocalSocket(std::uint16_t port = 0) {
    EXPECT_EQ(platform::CreateUdpSocket(socket), platform::kErrorSuccess);
    EXPECT_EQ(platform::Bind(socket, {platform::kLoopbackAddress, port}), platform::kErrorSuccess);
    EXPECT_EQ(platform::LocalEndpoint(socket, at), platform::kErrorSuccess);
  }
  void SendTo(const Endpoint& to, std::string_view bytes, int times = 1) {
    for (int i = 0; i < times; ++i) EXPECT_EQ(platform::SendDatagram(socket, to, bytes), platform::kErrorSuccess);
  }
  platform::Socket socket;
  Endpoint at;
};

// Every datagram waiting on `socket`, counted by sender.
std::map<std::uint16_t, int> DrainBySender(platform::Socket& socket) {
  std::map<std::uint16_t, int> senders;
  platform::DatagramBatch batch(64, 64);
  for (;;) {
    batch.Clear();
    if (platform::ReceiveDatagramBatch(socket, batch) != platform::kErrorSuccess) return senders;
    for (std::size_t i = 0; i < batch.size(); ++i) ++senders[batch.from(i).port];
  }
}

TEST(DatagramBatch, takes_what_waits_in_one_call_with_each_sender_and_length_and_marks_a_cut_one) {
  LocalSocket reader, first, second;
  first.SendTo(reader.at, "abc");
  second.SendTo(reader.at, std::string(40, 'x'));  // longer than a buffer
  first.SendTo(reader.at, "");
  first.SendTo(reader.at, "tail");
  platform::DatagramBatch batch(3, 16);
  // Up to two this time, whatever room is left.
  ASSERT_EQ(platform::ReceiveDatagramBatch(reader.socket, batch, 2), platform::kErrorSuccess);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch.from(0), first.at);
  EXPECT_EQ(batch.bytes(0), "abc");
  EXPECT_FALSE(batch.truncated(0));
  EXPECT_EQ(batch.from(1), second.at);
  EXPECT_EQ(batch.bytes(1), std::string(16, 'x'));
  EXPECT_TRUE(batch.truncated(1));
  // The rest of the room, after what the batch holds: an empty datagram is one too.
  ASSERT_EQ(platform::ReceiveDatagramBatch(reader.socket, batch), platform::kErrorSuccess);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.bytes(2), "");
  EXPECT_FALSE(batch.truncated(2));
  EXPECT_EQ(platform::ReceiveDatagramBatch(reader.socket, batch), platform::kSocketWouldBlock);  // full
  batch.Clear();
  ASSERT_EQ(platform::ReceiveDatagramBatch(reader.socket, batch), platform::kErrorSuccess);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch.bytes(0), "tail");
  batch.Clear();
  EXPECT_EQ(platform::ReceiveDatagramBatch(reader.socket, batch), platform::kSocketWouldBlock);  // nothing waits
}

// What the host does with a group of sockets at one address and port, some
// connected: a connected one takes its peer's datagrams, and every other
// sender's reach the one that is not connected, none of them spread over
// the connected ones.
TEST(ReusePortGroup, a_connected_member_takes_its_peers_datagrams_and_the_unconnected_one_all_the_others) {
  platform::Socket main;
  ASSERT_EQ(platform::CreateUdpSocket(main), platform::kErrorSuccess);
  ASSERT_EQ(platform::SetReusePort(main), platform::kErrorSuccess);
  // Room for every datagram of the case, so that none is dropped for want of it.
  platform::SetReceiveBuffer(main, platform::kUdpReceiveBufferBytes);
  ASSERT_EQ(platform::Bind(main, {platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  Endpoint port;
  ASSERT_EQ(platform::LocalEndpoint(main, port), platform::kErrorSuccess);
  LocalSocket a, b, c;
  std::vector<platform::Socket> members(2);
  const Endpoint peers[] = {a.at, c.at};
  for (std::size_t i = 0; i < members.size(); ++i) {
    ASSERT_EQ(platform::CreateUdpSocket(members[i]), platform::kErrorSuccess);
    ASSERT_EQ(platform::SetReusePort(members[i]), platform::kErrorSuccess);
    ASSERT_EQ(platform::Bind(members[i], port), platform::kErrorSuccess);
    ASSERT_EQ(platform::ConnectDatagram(members[i], peers[i]), platform::kErrorSuccess);
  }
  // Many senders' hashes: a spread over the group would show in a few of them.
  std::vector<LocalSocket> others(8);
  constexpr int kEach = 20;
  a.SendTo(port, "a", kEach);
  b.SendTo(port, "b", kEach);
  c.SendTo(port, "c", kEach);
  for (LocalSocket& o : others) o.SendTo(port, "o", kEach);
  std::map<std::uint16_t, int> expectedMain = {{b.at.port, kEach}};
  for (const LocalSocket& o : others) expectedMain[o.at.port] = kEach;
  EXPECT_EQ(DrainBySender(main), expectedMain);
  EXPECT_EQ(DrainBySender(members[0]), (std::map<std::uint16_t, int>{{a.at.port, kEach}}));
  EXPECT_EQ(DrainBySender(members[1]), (std::map<std::uint16_t, int>{{c.at.port, kEach}}));
  // A datagram sent from a member leaves from the group's address and port.
  ASSERT_EQ(platform::SendDatagram(members[0], a.at, "x"), platform::kErrorSuccess);
  std::array<char, 4> buffer{};
  std::size_t received = 0;
  Endpoint from;
  ASSERT_EQ(platform::ReceiveDatagram(a.socket, buffer, received, from), platform::kErrorSuccess);
  EXPECT_EQ(from, port);
}

// Another user cannot bind the link's port in any form while the
// transport's socket and a path hold it: the host forms a group only of
// sockets of one user. The same form from this process (root) joins, which
// shows each form would take the port but for its user.
TEST(ReusePortGroup, another_user_cannot_bind_the_port_that_the_transport_holds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  testing_support::FakeClock clock;
  auto transport = platform::CreateUdpTransport(clock);
  ASSERT_EQ(transport->Create(), platform::kErrorSuccess);
  ASSERT_EQ(transport->Bind({platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  LocalSocket program;
  ASSERT_EQ(transport->OpenPath(program.at), platform::kErrorSuccess);
  const std::uint16_t port = transport->Local().port;
  struct Form {
    const char* name;
    int family;
    std::uint32_t address;  // IPv4, or for IPv6 the unspecified address
    bool reusePort;
    bool reuseAddress;
  };
  const std::vector<Form> forms = {
      {"127.0.0.1, reuse port", AF_INET, platform::kLoopbackAddress, true, false},
      {"127.0.0.1, reuse port and address", AF_INET, platform::kLoopbackAddress, true, true},
      {"every address, reuse port", AF_INET, 0, true, false},
      {"every address, reuse address", AF_INET, 0, false, true},
      {"IPv6 every address (dual stack), reuse port and address", AF_INET6, 0, true, true},
  };
  // 0 bound, else the errno of the bind.
  const auto bindAs = [&](const Form& f) {
    const int fd = ::socket(f.family, SOCK_DGRAM, 0);
    const int on = 1;
    if (f.reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (f.reuseAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int result;
    if (f.family == AF_INET) {
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(f.address);
      at.sin_port = htons(port);
      result = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    } else {
      sockaddr_in6 at{};
      at.sin6_family = AF_INET6;
      at.sin6_addr = in6addr_any;
      at.sin6_port = htons(port);
      result = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t test = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      testing_support::EndWithTest(test);
      testing_support::KeepOnlyDescriptors({report[1]});
      testing_support::BecomeUser(testing_support::kOtherUser);
      const int error = bindAs(f);
      ::_exit(::write(report[1], &error, sizeof error) == sizeof error ? 0 : 101);
    }
    ::close(report[1]);
    int error = -1;
    EXPECT_EQ(::read(report[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(error, EADDRINUSE) << std::strerror(error);
  }
  EXPECT_EQ(bindAs(forms[0]), 0) << "the same form of the transport's own user joins";
}

TEST_F(HostTransport, a_path_keeps_its_programs_datagrams_while_the_socket_is_full) {
  LocalSocket program, flooder;
  ASSERT_EQ(transport->OpenPath(program.at), platform::kErrorSuccess);
  EXPECT_EQ(transport->Paths(), std::vector<Endpoint>{program.at});
  // Far more than the socket holds: the host drops the rest.
  constexpr int kFlood = 40000;
  const std::string filler(100, 'f');
  for (int i = 0; i < kFlood; ++i) platform::SendDatagram(flooder.socket, transport->Local(), filler);
  program.SendTo(transport->Local(), "mine", 10);
  ASSERT_EQ(transport->Wait(std::chrono::seconds(30), nullptr), platform::WaitResult::kReady);
  platform::DatagramBatch batch(64, 128);
  int mine = 0, flood = 0;
  bool first = true;
  while (transport->ReceiveBatch(batch) == platform::kErrorSuccess) {
    if (first) {
      // The path is read first: the program's datagrams lead the first batch.
      ASSERT_GE(batch.size(), 10u);
      for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(batch.from(i), program.at) << i;
      first = false;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) (batch.from(i) == program.at ? mine : flood) += 1;
  }
  EXPECT_EQ(mine, 10);
  EXPECT_LT(flood, kFlood) << "the socket never filled: the case shows nothing";
}

TEST_F(HostTransport, a_path_is_waited_on_and_once_closed_its_programs_datagrams_reach_the_socket_again) {
  LocalSocket program;
  ASSERT_EQ(transport->OpenPath(program.at), platform::kErrorSuccess);
  ASSERT_EQ(transport->OpenPath(program.at), platform::kErrorSuccess);  // already open: one path
  EXPECT_EQ(transport->Paths(), std::vector<Endpoint>{program.at});
  const auto receivesFromProgram = [&](std::string_view bytes) {
    program.SendTo(transport->Local(), bytes);
    // A datagram on the path alone wakes the wait (it would time out otherwise).
    if (transport->Wait(std::chrono::seconds(30), nullptr) != platform::WaitResult::kReady) return false;
    std::array<char, 16> buffer{};
    std::size_t received = 0;
    Endpoint from;
    return transport->Receive(buffer, received, from) == platform::kErrorSuccess && from == program.at &&
           std::string_view(buffer.data(), received) == bytes;
  };
  EXPECT_TRUE(receivesFromProgram("on the path"));
  transport->ClosePath(program.at);
  EXPECT_TRUE(transport->Paths().empty());
  EXPECT_TRUE(receivesFromProgram("on the socket"));
  ASSERT_EQ(transport->OpenPath(program.at), platform::kErrorSuccess);
  EXPECT_EQ(transport->Close(), platform::kErrorSuccess);
  EXPECT_TRUE(transport->Paths().empty()) << "the socket closes with its paths";
  EXPECT_NE(transport->OpenPath(program.at), platform::kErrorSuccess) << "no path without the socket";
}

TEST_F(HostTransport, a_path_to_a_program_that_went_away_is_passed_over) {
  std::optional<LocalSocket> program;
  program.emplace();
  const Endpoint gone = program->at;
  ASSERT_EQ(transport->OpenPath(gone), platform::kErrorSuccess);
  program.reset();
  // The host answers a datagram to the closed port with an error, which it
  // gives the socket connected there: the path is ready with nothing to read.
  ASSERT_EQ(transport->Send(gone, "x"), platform::kErrorSuccess);
  ASSERT_EQ(transport->Wait(std::chrono::seconds(30), nullptr), platform::WaitResult::kReady);
  platform::DatagramBatch batch(4, 16);
  EXPECT_EQ(transport->ReceiveBatch(batch), platform::kSocketWouldBlock);
  // Taken with that read: the wait does not spin on it.
  EXPECT_EQ(transport->Wait(std::chrono::milliseconds(0), nullptr), platform::WaitResult::kTimedOut);
}

TEST(HostTransportOwners, a_program_with_a_path_is_looked_up_when_the_seconds_lookups_are_spent) {
  testing_support::FakeClock clock;  // never moves: one second throughout
  auto transport = platform::CreateUdpTransport(clock);
  ASSERT_EQ(transport->Create(), platform::kErrorSuccess);
  ASSERT_EQ(transport->Bind({platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  LocalSocket program, stranger;
  ASSERT_EQ(transport->OpenPath(program.at), platform::kErrorSuccess);
  // Senders that are nobody, each new: they spend the second's lookups.
  for (int i = 0; i < platform::kUdpOwnerLookupsPerSecond; ++i)
    EXPECT_EQ(transport->PeerOwner({0x7F000003, static_cast<std::uint16_t>(1 + i)}), platform::SenderOwner{});
  EXPECT_EQ(transport->PeerOwner(stranger.at), (platform::SenderOwner{{}, true}));
  EXPECT_EQ(transport->PeerOwner(program.at), platform::SenderOwner{::geteuid()});
}

TEST(ConsoleControl, handlers_run_in_order_until_one_handles_the_event) {
  platform::ClearConsoleControlHandlers();
  std::vector<std::string> calls;
  ASSERT_TRUE(platform::InstallConsoleControlHandler([&](platform::ConsoleControlEvent e) {
    calls.push_back("first " + std::to_string(static_cast<int>(e)));
    return false;
  }));
  ASSERT_TRUE(platform::InstallConsoleControlHandler([&](platform::ConsoleControlEvent e) {
    calls.push_back("second " + std::to_string(static_cast<int>(e)));
    return e == platform::ConsoleControlEvent::kShutdown;
  }));
  EXPECT_FALSE(platform::RaiseConsoleControlEvent(platform::ConsoleControlEvent::kLogoff));
  EXPECT_TRUE(platform::RaiseConsoleControlEvent(platform::ConsoleControlEvent::kShutdown));
  EXPECT_EQ(calls, (std::vector<std::string>{"first 5", "second 5", "first 6", "second 6"}));
  platform::ConsoleControlFaultSwitches().install = 1;
  EXPECT_FALSE(platform::InstallConsoleControlHandler([](platform::ConsoleControlEvent) { return true; }));
  EXPECT_FALSE(platform::RaiseConsoleControlEvent(platform::ConsoleControlEvent::kLogoff));
  platform::ClearConsoleControlHandlers();
}

}  // namespace
