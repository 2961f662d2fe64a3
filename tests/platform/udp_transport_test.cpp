#include "platform/udp_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/console_control.h"
#include "platform/sync.h"
#include "support/deadline.h"
#include "support/fake_clock.h"
#include "support/other_user.h"
#include "support/stepping_clock.h"
#include "support/test_child.h"
#include "support/loopback.h"

namespace {

using platform::Endpoint;
using platform::SenderOwner;
using platform::UdpSocketRecord;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::uint32_t kLoopback2 = 0x7F000002;  // 127.0.0.2

TEST(ReadPace, the_reader_gathers_a_busy_stream_and_looks_at_once_at_a_quiet_one) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::size_t perLook;       // datagrams each look read
    nanoseconds every;         // between looks
    nanoseconds quietAfter;    // the time since the last look when asked
    bool gathers;
  };
  const std::vector<Case> cases = {
      {"a heartbeat every 100 ms", 1, 100ms, 1ms, false},
      {"1,000 a second, one a look", 1, 1ms, 0ns, false},
      {"20,000 a second, one a look", 1, 50us, 0ns, true},
      {"20,000 a second, forty a look", 40, 2ms, 0ns, true},
      {"a busy stream that stopped two windows ago", 40, 2ms, 2 * platform::kUdpGatherWindow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ReadPace pace;
    nanoseconds now = std::chrono::seconds(10);
    for (nanoseconds passed{0}; passed < 3 * platform::kUdpGatherWindow; passed += c.every) {
      now += c.every;
      pace.Looked(c.perLook, now);
    }
    const nanoseconds asked = now + c.quietAfter;
    const nanoseconds until = pace.GatherUntil(asked);
    if (c.gathers) {
      EXPECT_EQ(until, now + platform::kUdpGatherTime);
    } else {
      EXPECT_LE(until, asked);
    }
  }
  // A stream that begins is gathered within its first window, once it has
  // passed the rate over a whole window.
  platform::ReadPace pace;
  nanoseconds now = std::chrono::seconds(10);
  pace.Looked(0, now);
  std::optional<nanoseconds> gathersAfter;
  for (int i = 1; i <= 1000 && !gathersAfter; ++i) {
    now += 100us;  // 10,000 a second
    pace.Looked(1, now);
    if (pace.GatherUntil(now) > now) gathersAfter = nanoseconds(i * 100us);
  }
  ASSERT_TRUE(gathersAfter);
  EXPECT_LE(*gathersAfter, platform::kUdpGatherWindow);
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
  // Taken once its sender is named (a round of lookups, which a busy host
  // may leave to the next): waited for.
  long code = platform::kSocketWouldBlock;
  ASSERT_TRUE(testing_support::Eventually([&] {
    if (transport->Wait(std::chrono::milliseconds(100), nullptr) == platform::WaitResult::kReady)
      code = transport->Receive(buffer, received, from);
    return code != platform::kSocketWouldBlock;
  }));
  // A datagram longer than the buffer is cut, and says so.
  EXPECT_EQ(code, platform::kSocketMessageTooLong);
  EXPECT_EQ(received, buffer.size());
  EXPECT_EQ(std::string(buffer.data(), received), "01234567");
  EXPECT_EQ(from, self);
  EXPECT_EQ(transport->Receive(buffer, received, from), platform::kSocketWouldBlock);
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

// A datagram socket of this process bound to 127.0.0.1, or to every
// address (`address` 0, as a socket bound by its first send is; its
// datagrams to 127.0.0.1 come from 127.0.0.1); port 0: any.
struct LocalSocket {
  explicit LocalSocket(std::uint16_t port = 0, std::uint32_t address = platform::kLoopbackAddress) {
    EXPECT_EQ(platform::CreateUdpSocket(socket), platform::kErrorSuccess);
    EXPECT_EQ(platform::Bind(socket, {address, port}), platform::kErrorSuccess);
    EXPECT_EQ(platform::LocalEndpoint(socket, at), platform::kErrorSuccess);
    at.address = platform::kLoopbackAddress;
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

// The host spreads the senders over the transport's lanes: each sender's
// datagrams are given whole and in the order sent, each with its socket
// named, however the lanes' batches interleave.
TEST_F(HostTransport, many_senders_datagrams_are_given_in_their_order_whichever_lane_read_them) {
  // Bound to every address, as the companion's socket is: named, not nobody's.
  std::vector<LocalSocket> senders;
  for (int i = 0; i < 24; ++i) senders.emplace_back(0, 0u);
  constexpr int kRounds = 30;
  std::map<std::uint16_t, int> next;
  std::size_t given = 0;
  std::size_t named = 0;
  platform::DatagramBatch batch(64, 32);
  const auto take = [&] {
    while (transport->ReceiveBatch(batch) == platform::kErrorSuccess) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch.bytes(i), "n" + std::to_string(next[batch.from(i).port])) << batch.from(i).port;
        ++next[batch.from(i).port];
        named += batch.owner(i).answer.socket.has_value() ? 1 : 0;
        ++given;
      }
    }
  };
  // Sent in rounds, taken between them: no socket's buffer overflows.
  for (int round = 0; round < kRounds; ++round) {
    for (LocalSocket& sender : senders) sender.SendTo(transport->Local(), "n" + std::to_string(round));
    take();
  }
  const std::size_t all = senders.size() * kRounds;
  ASSERT_TRUE(testing_support::Eventually([&] {
    if (transport->Wait(std::chrono::milliseconds(50), nullptr) == platform::WaitResult::kReady) take();
    return given >= all;
  })) << given;
  EXPECT_EQ(given, all);
  EXPECT_EQ(named, all) << "each sender's socket is named: it held its port throughout";
  EXPECT_EQ(next.size(), senders.size());
}

// Over the host's own sockets: a program's first datagram is answered for
// by the socket named after it came, unconfirmed; its next is its own. A
// socket that sends once more and closes, and a new socket that takes its
// port and sends before the reader has read either: both datagrams are the
// new socket's as named now, and neither is confirmed; the new socket's
// next one is.
TEST_F(HostTransport, a_socket_is_confirmed_by_its_next_datagram_and_a_port_that_changed_hands_is_not) {
  const Endpoint agent = transport->Local();
  const auto self = static_cast<std::uint32_t>(::geteuid());
  platform::DatagramBatch batch(8, 64);
  const auto take = [&](std::size_t count) {
    std::vector<std::pair<std::string, SenderOwner>> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (transport->Wait(std::chrono::seconds(1), nullptr) != platform::WaitResult::kReady) continue;
      if (transport->ReceiveBatch(batch) != platform::kErrorSuccess) continue;
      for (std::size_t i = 0; i < batch.size(); ++i) got.emplace_back(std::string(batch.bytes(i)), batch.owner(i));
    }
    return got;
  };
  // Bound to every address, as the companion's socket is by its first send:
  // one bound to 127.0.0.1 alone is nobody's (its port is free on 127.0.0.2).
  std::optional<LocalSocket> first(std::in_place, 0, 0u);
  const Endpoint port = first->at;
  first->SendTo(agent, "login");
  auto got = take(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].second.answer.socket);
  const std::uint64_t firstInode = got[0].second.answer.socket->inode;
  EXPECT_EQ(got[0], std::make_pair(std::string("login"), SenderOwner{{true, platform::SocketOwner{self, firstInode}}}));
  first->SendTo(agent, "heartbeat");
  EXPECT_EQ(take(1), (std::vector<std::pair<std::string, SenderOwner>>{
                         {"heartbeat", SenderOwner{{true, platform::SocketOwner{self, firstInode}}, true}}}));
  first->SendTo(agent, "last");
  first.reset();
  LocalSocket second(port.port, 0u);
  ASSERT_EQ(second.at, port);
  second.SendTo(agent, "45 idle");
  got = take(2);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].second.answer.socket);
  const std::uint64_t secondInode = got[0].second.answer.socket->inode;
  EXPECT_NE(secondInode, firstInode);
  const SenderOwner unconfirmed{{true, platform::SocketOwner{self, secondInode}}};
  EXPECT_EQ(got, (std::vector<std::pair<std::string, SenderOwner>>{{"last", unconfirmed}, {"45 idle", unconfirmed}}));
  second.SendTo(agent, "next");
  EXPECT_EQ(take(1), (std::vector<std::pair<std::string, SenderOwner>>{
                         {"next", SenderOwner{{true, platform::SocketOwner{self, secondInode}}, true}}}));
}

// A datagram socket bound as a program binds one: IPv4 or IPv6 (dual
// stack), to an address or to every address, with SO_REUSEADDR or without;
// it may name its datagrams' source address itself (IP_PKTINFO). At port 0
// it takes a port that no socket holds on any address (UnsharedUdpPort),
// not the host's pick for its own form: that may be a port another user
// holds on another loopback address, or at the same one with SO_REUSEADDR,
// and that user's socket would be a sharer no case made (or stand in the
// way of the case's own sharer).
struct BoundSocket {
  struct Form {
    int family = AF_INET;
    std::uint32_t address = platform::kLoopbackAddress;  // IPv4; for IPv6, 0 is ::
    bool reuseAddress = true;
  };
  BoundSocket(const Form& form, std::uint16_t port) : family(form.family) {
    fd = ::socket(form.family, SOCK_DGRAM, 0);
    EXPECT_GE(fd, 0);
    const int on = 1;
    if (form.reuseAddress) {
      EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    }
    if (form.family == AF_INET6) {
      const int off = 0;
      EXPECT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    }
    int bound = -1;
    if (port != 0) {
      bound = BindAt(form, port);
    } else {
      // A bind of another program may come between the port's release and
      // this one (a plain one then makes this fail): another port is taken.
      for (int attempt = 0; attempt < 8 && bound != 0; ++attempt) {
        testing_support::UnsharedUdpPort unshared;
        EXPECT_NE(unshared.port(), 0);
        unshared.Release();
        bound = BindAt(form, unshared.port());
      }
    }
    EXPECT_EQ(bound, 0) << std::strerror(errno);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    this->port = ntohs(form.family == AF_INET ? reinterpret_cast<sockaddr_in&>(local).sin_port
                                              : reinterpret_cast<sockaddr_in6&>(local).sin6_port);
  }
  ~BoundSocket() { ::close(fd); }
  int BindAt(const Form& form, std::uint16_t port) const {
    if (form.family == AF_INET) {
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(form.address);
      at.sin_port = htons(port);
      return ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_any;
    at.sin6_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  // Sends `bytes` to `to` (an IPv4 end), from `source` when set (IP_PKTINFO).
  void SendTo(const Endpoint& to, std::string_view bytes, std::optional<std::uint32_t> source = std::nullopt) {
    EXPECT_EQ(testing_support::SendDatagramFrom(fd, family, to, bytes, source), static_cast<ssize_t>(bytes.size()))
        << std::strerror(errno);
  }
  int family;
  int fd = -1;
  std::uint16_t port = 0;
};

// Over the host's own sockets (this test's, root's: root's datagrams act,
// so each is checked): a program's port that another socket shares, in each
// form the host allows, is nobody's, whichever of the two sends; so is one
// whose socket let a sharer bind, send and close before the agent looked,
// and one bound to one address, beside which a sharer needs no leave; a
// lone program bound to every address has its datagrams for its own.
TEST_F(HostTransport, a_port_that_another_socket_shares_is_nobodys_in_every_form_the_host_allows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root's datagrams, which are checked";
  Endpoint agent = transport->Local();
  const auto self = static_cast<std::uint32_t>(::geteuid());
  const SenderOwner kShared{{true, std::nullopt}, false, true};
  platform::DatagramBatch batch(8, 64);
  const auto take = [&](std::size_t count) {
    std::vector<std::pair<std::string, SenderOwner>> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (transport->Wait(std::chrono::seconds(1), nullptr) != platform::WaitResult::kReady) continue;
      if (transport->ReceiveBatch(batch) != platform::kErrorSuccess) continue;
      for (std::size_t i = 0; i < batch.size(); ++i) got.emplace_back(std::string(batch.bytes(i)), batch.owner(i));
    }
    return got;
  };
  using Form = BoundSocket::Form;
  struct Case {
    const char* name;
    Form program;
    Form sharer;
    std::optional<std::uint32_t> source;  // the sharer names this source address
  };
  const std::vector<Case> cases = {
      {"both on 127.0.0.1 with SO_REUSEADDR", {}, {}, std::nullopt},
      {"0.0.0.0 beside 127.0.0.1", {}, {.address = 0}, std::nullopt},
      {"0.0.0.0 beside 0.0.0.0", {.address = 0}, {.address = 0}, std::nullopt},
      {"IPv6 [::] dual-stack beside 0.0.0.0", {.address = 0}, {.family = AF_INET6, .address = 0}, std::nullopt},
      {"IPv6 [::] dual-stack beside 127.0.0.1", {}, {.family = AF_INET6, .address = 0}, std::nullopt},
      {"127.0.0.2 naming 127.0.0.1 as its source, neither with SO_REUSEADDR",
       {.reuseAddress = false}, {.address = kLoopback2, .reuseAddress = false}, platform::kLoopbackAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundSocket program(c.program, 0);
    std::optional<BoundSocket> sharer(std::in_place, c.sharer, program.port);
    sharer->SendTo(agent, "45 idle", c.source);
    sharer->SendTo(agent, "45 idle", c.source);
    program.SendTo(agent, "heartbeat");
    const auto got = take(3);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, SenderOwner>>{
                       {"45 idle", kShared}, {"45 idle", kShared}, {"heartbeat", kShared}}));
  }
  // A sharer that binds beside the program, sends and closes before the
  // agent reads its datagram: the program's socket let it (SO_REUSEADDR).
  {
    BoundSocket program({}, 0);
    { BoundSocket({.address = 0}, program.port).SendTo(agent, "45 idle"); }
    EXPECT_EQ(take(1), (std::vector<std::pair<std::string, SenderOwner>>{{"45 idle", kShared}}));
  }
  // A program bound to 127.0.0.1 alone, without SO_REUSEADDR: a sharer
  // binds its port on 127.0.0.2, sends naming 127.0.0.1 and closes before
  // the agent reads; the program's own datagram is nobody's as well.
  {
    BoundSocket program({.reuseAddress = false}, 0);
    {
      BoundSocket({.address = kLoopback2, .reuseAddress = false}, program.port)
          .SendTo(agent, "45 idle", platform::kLoopbackAddress);
    }
    program.SendTo(agent, "heartbeat");
    EXPECT_EQ(take(2), (std::vector<std::pair<std::string, SenderOwner>>{{"45 idle", kShared},
                                                                         {"heartbeat", kShared}}));
  }
  // A lone program bound to every address (as by its first send) without
  // SO_REUSEADDR: its datagrams are its own. (A
  // fresh transport: the port may be one found shared above, which stays
  // nobody's for a while.)
  transport = platform::CreateUdpTransport(*clock);
  ASSERT_EQ(transport->Create(), platform::kErrorSuccess);
  ASSERT_EQ(transport->Bind({platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  agent = transport->Local();
  BoundSocket program({.address = 0, .reuseAddress = false}, 0);
  program.SendTo(agent, "login");
  auto got = take(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].second.answer.socket);
  const SenderOwner its{{true, platform::SocketOwner{self, got[0].second.answer.socket->inode}}, true};
  program.SendTo(agent, "heartbeat");
  EXPECT_EQ(take(1), (std::vector<std::pair<std::string, SenderOwner>>{{"heartbeat", its}}));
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
  platform::DatagramBatch batch(64, 128);
  int mine = 0, flood = 0;
  std::vector<int> minePlaces;  // where each of the program's came among all given
  const auto takeWaiting = [&](std::chrono::milliseconds wait) {
    if (transport->Wait(wait, nullptr) != platform::WaitResult::kReady) return false;
    while (transport->ReceiveBatch(batch) == platform::kErrorSuccess) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch.from(i) == program.at) minePlaces.push_back(mine++ + flood);
        else ++flood;
      }
    }
    return true;
  };
  ASSERT_TRUE(testing_support::Eventually([&] {
    takeWaiting(std::chrono::milliseconds(100));
    return mine == 10;
  })) << mine;
  // The path is read in the reader's first pass, after one pass's worth of
  // the socket at most: the program's datagrams are not behind the flood,
  // whether a round answers that much of it first or not.
  for (const int place : minePlaces) EXPECT_LT(place, static_cast<int>(platform::kUdpReadsPerLook) + 10);
  while (takeWaiting(std::chrono::milliseconds(500))) {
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
    // A datagram on the path alone wakes the wait (it would time out
    // otherwise); read, it may wait for the next dump, which wakes it again.
    std::array<char, 16> buffer{};
    std::size_t received = 0;
    Endpoint from;
    while (transport->Wait(std::chrono::seconds(30), nullptr) == platform::WaitResult::kReady) {
      if (transport->Receive(buffer, received, from) == platform::kErrorSuccess)
        return from == program.at && std::string_view(buffer.data(), received) == bytes;
    }
    return false;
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
