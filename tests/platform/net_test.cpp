#include "platform/net.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <array>
#include <future>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/sync.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::FakeClock;
using testing_support::TempDir;

constexpr std::uint32_t kHost2 = 0x7F000002;  // 127.0.0.2

using testing_support::LoopbackPair;

class Net : public ::testing::Test {
 protected:
  ~Net() override { NetFaultSwitches().Clear(); }
};

TEST_F(Net, every_start_is_matched_by_one_stop) {
  ASSERT_EQ(SocketsStartup(), 0);
  ASSERT_EQ(SocketsStartup(), 0);
  EXPECT_EQ(SocketsCleanup(), 0);
  EXPECT_EQ(SocketsCleanup(), 0);
  EXPECT_EQ(SocketsCleanup(), kSocketNotInitialised);
}

TEST_F(Net, fault_switches_fail_start_and_stop) {
  NetFaultSwitches().startup = 1;
  EXPECT_EQ(SocketsStartup(), kSocketSystemNotReady);
  EXPECT_EQ(SocketsCleanup(), kSocketNotInitialised);  // the failed start counts for nothing
  ASSERT_EQ(SocketsStartup(), 0);
  NetFaultSwitches().cleanup = 1;
  EXPECT_EQ(SocketsCleanup(), kSocketNotInitialised);
  EXPECT_EQ(SocketsCleanup(), 0);
}

TEST_F(Net, closing_a_listening_socket_wakes_the_thread_in_accept) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto accepted = std::async(std::launch::async, [listener] { return ::accept(listener, nullptr, nullptr); });
  // The accept may not block yet when the shutdown comes; it fails either way.
  EXPECT_EQ(ShutdownAndClose(listener), 0);
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(accepted.get(), 0);
}

TEST_F(Net, a_descriptor_that_is_no_socket_gives_its_error_number) {
  EXPECT_EQ(ShutdownAndClose(-1), kSocketNotSocket);
  EXPECT_EQ(ShutdownAndClose(1'000'000), kSocketNotSocket);
  EXPECT_EQ(SocketErrorFromErrno(ENOTCONN), kSocketNotConnected);
  EXPECT_EQ(SocketErrorFromErrno(EINTR), kSocketInterrupted);
}

TEST_F(Net, socket_fault_switches_fail_their_steps_with_the_platform_numbers) {
  Socket socket;
  NetFaultSwitches().create = 1;
  EXPECT_EQ(CreateTcpSocket(socket), kSocketTooManyOpen);
  ASSERT_EQ(CreateTcpSocket(socket), kErrorSuccess);
  NetFaultSwitches().bind = 1;
  EXPECT_EQ(Bind(socket, {kLoopbackAddress, 0}), kSocketAddressInUse);
  ASSERT_EQ(Bind(socket, {kLoopbackAddress, 0}), kErrorSuccess);
  NetFaultSwitches().listen = 1;
  EXPECT_EQ(Listen(socket, 1), kSocketInvalidArgument);
  NetFaultSwitches().close = 1;
  EXPECT_EQ(socket.Close(), kSocketNotSocket);
  EXPECT_FALSE(socket.IsValid());
}

TEST(DottedAddress, formats_and_parses_only_four_decimal_parts) {
  EXPECT_EQ(DottedAddress(kLoopbackAddress), "127.0.0.1");
  EXPECT_EQ(DottedAddress(0xC0A80114), "192.168.1.20");
  EXPECT_EQ(DottedAddress(0), "0.0.0.0");
  EXPECT_EQ(DottedAddress(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(DottedAddress(0x0A640509), "10.100.5.9");
  struct Case {
    std::string text;
    std::optional<std::uint32_t> address;
  };
  const std::vector<Case> cases = {
      {.text = "127.0.0.1", .address = kLoopbackAddress},
      {.text = "0.0.0.0", .address = 0},
      {.text = "255.255.255.255", .address = 0xFFFFFFFF},
      {.text = "127.0.0.256", .address = std::nullopt},
      {.text = "127.0.0", .address = std::nullopt},
      {.text = "127.0.0.1.5", .address = std::nullopt},
      {.text = "127.0.0.1 ", .address = std::nullopt},
      {.text = "1270.0.0.1", .address = std::nullopt},
      {.text = "", .address = std::nullopt},
      {.text = "a.b.c.d", .address = std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDottedAddress(c.text), c.address) << c.text;
}

TEST(SocketErrors, host_errors_become_the_platform_socket_numbers) {
  EXPECT_EQ(SocketErrorFromErrno(EADDRINUSE), kSocketAddressInUse);
  EXPECT_EQ(SocketErrorFromErrno(ECONNRESET), kSocketConnectionReset);
  EXPECT_EQ(SocketErrorFromErrno(EPIPE), kSocketConnectionReset);
  EXPECT_EQ(SocketErrorFromErrno(ECONNREFUSED), kSocketConnectionRefused);
  EXPECT_EQ(SocketErrorFromErrno(ETIMEDOUT), kSocketTimedOut);
  EXPECT_EQ(SocketErrorFromErrno(0), kErrorSuccess);
}

TEST(Tcp, second_bind_of_a_port_fails_with_address_in_use_and_reuse_allows_a_quick_rebind) {
  LoopbackPair pair;
  // A port with a live listener stays taken, reuse or not.
  Socket other;
  ASSERT_EQ(CreateTcpSocket(other), kErrorSuccess);
  ASSERT_EQ(SetReuseAddress(other), kErrorSuccess);
  EXPECT_EQ(Bind(other, pair.local), kSocketAddressInUse);

  // A server that closed first leaves its connection in TIME_WAIT: the
  // port binds again at once with SO_REUSEADDR.
  const Endpoint port = pair.local;
  pair.served.Close();
  pair.client.Close();
  pair.listener.Close();
  Socket again;
  ASSERT_EQ(CreateTcpSocket(again), kErrorSuccess);
  ASSERT_EQ(SetReuseAddress(again), kErrorSuccess);
  EXPECT_EQ(Bind(again, port), kErrorSuccess);
  EXPECT_EQ(Listen(again, 1), kErrorSuccess);
}

TEST(Tcp, a_large_block_arrives_whole_and_a_close_reads_as_zero_bytes) {
  LoopbackPair pair;
  ASSERT_EQ(SetNoDelay(pair.served), kErrorSuccess);
  std::string block(3'000'000, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  std::thread sender([&] {
    std::size_t sent = 0;
    EXPECT_EQ(SendAll(pair.served, block, sent), kErrorSuccess);
    EXPECT_EQ(sent, block.size());
    pair.served.Close();
  });
  std::string got;
  std::vector<char> buffer(65536);
  for (;;) {
    std::size_t n = 0;
    ASSERT_EQ(Receive(pair.client, buffer, n), kErrorSuccess);
    if (n == 0) break;
    got.append(buffer.data(), n);
  }
  sender.join();
  EXPECT_EQ(got, block);
}

TEST(Tcp, a_receive_that_never_waits_answers_would_block_until_data_is_there) {
  LoopbackPair pair;
  std::array<char, 16> buffer{};
  std::size_t n = 99;
  EXPECT_EQ(Receive(pair.client, buffer, n, ReceiveWait::kNever), kSocketWouldBlock);
  EXPECT_EQ(n, 0u);
  std::size_t sent = 0;
  ASSERT_EQ(SendAll(pair.served, std::string_view("abc"), sent), kErrorSuccess);
  std::string got;
  while (got.size() < 3) {
    ASSERT_EQ(WaitReadableOrWoken(pair.client.fd(), -1), WaitResult::kReady);
    ASSERT_EQ(Receive(pair.client, std::span<char>(buffer.data(), 3 - got.size()), n, ReceiveWait::kNever),
              kErrorSuccess);
    got.append(buffer.data(), n);
  }
  EXPECT_EQ(got, "abc");
  pair.served.Close();
  ASSERT_EQ(WaitReadableOrWoken(pair.client.fd(), -1), WaitResult::kReady);
  EXPECT_EQ(Receive(pair.client, buffer, n, ReceiveWait::kNever), kErrorSuccess);
  EXPECT_EQ(n, 0u);  // the peer's close
}

TEST(Tcp, a_client_can_connect_from_another_loopback_address) {
  LoopbackPair pair(kHost2);
  EXPECT_EQ(pair.peer.address, kHost2);
  EXPECT_EQ(DottedAddress(pair.peer.address), "127.0.0.2");
}

TEST(Tcp, send_to_a_closed_peer_reports_an_error_instead_of_a_signal) {
  LoopbackPair pair;
  pair.client.Close();
  std::size_t sent = 0;
  long error = kErrorSuccess;
  // The first send may still be taken by the kernel; a later one sees the reset.
  for (int i = 0; i < 50 && error == kErrorSuccess; ++i) error = SendAll(pair.served, std::string(65536, 'x'), sent);
  EXPECT_EQ(error, kSocketConnectionReset);
}

TEST(Udp, datagrams_keep_their_bounds_and_a_long_one_is_cut) {
  Socket receiver, sender;
  ASSERT_EQ(CreateUdpSocket(receiver), kErrorSuccess);
  ASSERT_EQ(Bind(receiver, {kLoopbackAddress, 0}), kErrorSuccess);
  Endpoint at;
  ASSERT_EQ(LocalEndpoint(receiver, at), kErrorSuccess);
  ASSERT_EQ(CreateUdpSocket(sender), kErrorSuccess);
  ASSERT_EQ(SendDatagram(sender, at, std::string_view("first")), kErrorSuccess);
  ASSERT_EQ(SendDatagram(sender, at, std::string_view("a longer second")), kErrorSuccess);

  char buffer[8];
  std::size_t n = 0;
  Endpoint from;
  ASSERT_EQ(ReceiveDatagram(receiver, buffer, n, from), kErrorSuccess);
  EXPECT_EQ(std::string(buffer, n), "first");
  EXPECT_EQ(from.address, kLoopbackAddress);
  EXPECT_EQ(ReceiveDatagram(receiver, buffer, n, from), kSocketMessageTooLong);
  EXPECT_EQ(std::string(buffer, n), "a longer");
}

TEST(Udp, a_burst_larger_than_the_hosts_default_buffer_waits_whole_in_a_raised_one) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may lift the host's limit";
  Socket receiver, sender;
  ASSERT_EQ(CreateUdpSocket(receiver), kErrorSuccess);
  ASSERT_EQ(SetReceiveBuffer(receiver, 4 * 1024 * 1024), kErrorSuccess);
  ASSERT_EQ(Bind(receiver, {kLoopbackAddress, 0}), kErrorSuccess);
  Endpoint at;
  ASSERT_EQ(LocalEndpoint(receiver, at), kErrorSuccess);
  ASSERT_EQ(CreateUdpSocket(sender), kErrorSuccess);
  // The host's default holds a few hundred small datagrams; none is read meanwhile.
  constexpr int kBurst = 2000;
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(SendDatagram(sender, at, std::string_view("x")), kErrorSuccess);
  int arrived = 0;
  char buffer[8];
  std::size_t n = 0;
  Endpoint from;
  // A datagram dropped by the host never comes: the wait for it ends the count.
  while (arrived < kBurst && WaitReadable(receiver.fd(), SystemClock(), std::chrono::seconds(5)) == WaitResult::kReady &&
         ReceiveDatagram(receiver, buffer, n, from) == kErrorSuccess)
    ++arrived;
  EXPECT_EQ(arrived, kBurst);
}

TEST(WaitReadable, the_time_out_runs_on_the_given_clock) {
  FakeClock clock;
  LoopbackPair pair;
  const std::uint64_t start = clock.TickCount64();
  std::atomic<bool> done{false};
  // Steps the fake clock by one second at a time until the wait has ended:
  // the wait ends once ten seconds have passed on the fake clock, long
  // before ten real seconds.
  std::thread stepper([&] {
    while (!done) {
      clock.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const WaitResult result = WaitReadable(pair.served.fd(), clock, std::chrono::seconds(10));
  const std::uint64_t waited = clock.TickCount64() - start;
  done = true;
  stepper.join();
  EXPECT_EQ(result, WaitResult::kTimedOut);
  EXPECT_GE(waited, 10'000u);
}

TEST(WaitReadable, a_clock_that_runs_by_itself_is_waited_on_whole_and_a_hand_moved_one_in_slices) {
  const auto real = CreateRealClock();
  const auto fast = CreateScaledClock(60.0, 0);
  FakeClock hand;
  struct Case {
    const char* name;
    Clock& clock;
    std::chrono::milliseconds timeout;
    int pollMs;
  };
  const std::vector<Case> cases = {
      {.name = "real, thirty seconds", .clock = *real, .timeout = std::chrono::seconds(30), .pollMs = 30'000},
      {.name = "real, without limit", .clock = *real, .timeout = kInfinite, .pollMs = -1},
      {.name = "real, nothing left", .clock = *real, .timeout = std::chrono::milliseconds(0), .pollMs = 0},
      // Rounded up: the wait never ends before its emulated deadline.
      {.name = "sixty times faster", .clock = *fast, .timeout = std::chrono::seconds(10), .pollMs = 167},
      {.name = "sixty times faster, a day", .clock = *fast, .timeout = std::chrono::hours(24), .pollMs = 1'440'000},
      {.name = "moved by hand", .clock = hand, .timeout = std::chrono::seconds(30),
       .pollMs = static_cast<int>(kHandClockSlice.count())},
      {.name = "moved by hand, nothing left", .clock = hand, .timeout = std::chrono::milliseconds(0), .pollMs = 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PollTimeoutFor(c.clock, c.timeout), c.pollMs) << c.name;
}

TEST(WaitReadable, data_a_close_or_the_wake_event_end_the_wait) {
  FakeClock clock;
  {
    LoopbackPair pair;
    std::size_t sent = 0;
    SendAll(pair.client, std::string_view("x"), sent);
    EXPECT_EQ(WaitReadable(pair.served.fd(), clock, std::chrono::seconds(10)), WaitResult::kReady);
  }
  {
    LoopbackPair pair;
    pair.client.Close();
    EXPECT_EQ(WaitReadable(pair.served.fd(), clock, std::chrono::seconds(10)), WaitResult::kReady);
  }
  {
    LoopbackPair pair;
    ManualResetEvent stop(clock);
    stop.Set();
    EXPECT_EQ(WaitReadable(pair.served.fd(), clock, std::chrono::seconds(10), stop.PollFd()), WaitResult::kWoken);
    EXPECT_EQ(WaitReadableOrWoken(pair.listener.fd(), stop.PollFd()), WaitResult::kWoken);
  }
}

// A datagram socket bound to `local`, made as `uid` (the kernel takes a
// socket's owner from the file-system user of the thread that makes it; only
// root can make one for another user). Connected to `connectTo` when given.
Socket UdpSocketOf(std::uint32_t uid, const Endpoint& local, std::optional<Endpoint> connectTo = std::nullopt) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  if (uid != self) ::setfsuid(uid);
  Socket socket;
  EXPECT_EQ(CreateUdpSocket(socket), 0);
  if (uid != self) ::setfsuid(self);
  EXPECT_EQ(Bind(socket, local), 0);
  if (connectTo) {
    const sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(connectTo->port),
                         .sin_addr = {htonl(connectTo->address)}, .sin_zero = {}};
    EXPECT_EQ(::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
  return socket;
}

Endpoint LocalOf(const Socket& socket) {
  Endpoint local;
  EXPECT_EQ(LocalEndpoint(socket, local), 0);
  return local;
}

TEST(SocketOwners, a_udp_peer_is_the_socket_our_datagram_to_it_reaches) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  constexpr std::uint32_t kNobody = 65534;
  const auto peers = CreateLinuxLoopbackPeers();
  const Socket ours = UdpSocketOf(self, {kLoopbackAddress, 0});
  const Endpoint local = LocalOf(ours);
  struct Case {
    const char* name;
    std::uint32_t uid;
    Endpoint bind;                    // port 0: any free one
    std::optional<Endpoint> connect;  // the socket is connected there
    bool closed = false;              // closed before the lookup
    bool known = true;
  };
  const Endpoint elsewhere{kLoopbackAddress, testing_support::FreePort()};
  const std::vector<Case> cases = {
      {.name = "this user's socket", .uid = self, .bind = {kLoopbackAddress, 0}},
      {.name = "bound to every address", .uid = self, .bind = {0, 0}},
      {.name = "connected to our end", .uid = self, .bind = {kLoopbackAddress, 0}, .connect = local},
      // Our datagram would not reach a socket connected to another end.
      {.name = "connected elsewhere", .uid = self, .bind = {kLoopbackAddress, 0}, .connect = elsewhere,
       .known = false},
      {.name = "closed: the port is nobody's", .uid = self, .bind = {kLoopbackAddress, 0}, .closed = true,
       .known = false},
      {.name = "another user's socket", .uid = kNobody, .bind = {kLoopbackAddress, 0}},
      {.name = "another user's, on another loopback address", .uid = kNobody, .bind = {kHost2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can make a socket for another user.
    if (c.uid != self && self != 0) continue;
    Socket socket = UdpSocketOf(c.uid, c.bind, c.connect);
    Endpoint peer = LocalOf(socket);
    if (peer.address == 0) peer.address = kLoopbackAddress;
    if (c.closed) socket.Close();
    const auto owner = peers->OwnerOfUdpPeer(peer, local);
    ASSERT_EQ(owner.has_value(), c.known);
    if (!owner) continue;
    EXPECT_EQ(owner->uid, c.uid);
    EXPECT_NE(owner->inode, 0u);
  }
  // A port nobody holds, on the address of a socket of ours and on another.
  EXPECT_FALSE(peers->OwnerOfUdpPeer({kLoopbackAddress, testing_support::FreePort()}, local));
  EXPECT_FALSE(peers->OwnerOfUdpPeer({kHost2, local.port}, local));
  if (self != 0) GTEST_SKIP() << "the cases of another user need root";
}

TEST(SocketOwners, a_process_holds_a_socket_when_one_of_its_descriptors_names_it) {
  TempDir proc;
  std::filesystem::create_directories(proc.path() / "4242" / "fd");
  std::filesystem::create_symlink("socket:[41002]", proc.path() / "4242" / "fd" / "3");
  std::filesystem::create_symlink("/dev/null", proc.path() / "4242" / "fd" / "0");
  auto peers = CreateLinuxLoopbackPeers(proc.path());
  EXPECT_TRUE(peers->ProcessHoldsSocket(4242, 41002));
  EXPECT_FALSE(peers->ProcessHoldsSocket(4242, 41003));
  EXPECT_FALSE(peers->ProcessHoldsSocket(4243, 41002));
  EXPECT_FALSE(peers->ProcessHoldsSocket(4242, 0));
}

using testing_support::ClientEnd;
using testing_support::ClientProcess;

// How the client of a real loopback connection ends before the owner of its
// socket is asked for: as ClientEnd says, or connected while the server shuts
// its own sending side.
struct PeerEnd {
  ClientEnd client = ClientEnd::kOpen;
  bool serverShutsWrite = false;
};

TEST(SocketOwners, a_peer_has_an_owner_only_while_its_socket_is_connected) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  constexpr std::uint32_t kNobody = 65534;
  struct Case {
    const char* name;
    std::uint32_t uid;
    PeerEnd end;
    bool known;
  };
  const std::vector<Case> cases = {
      {.name = "this user, connected", .uid = self, .end = {}, .known = true},
      {.name = "another user, connected", .uid = kNobody, .end = {}, .known = true},
      {.name = "another user, the server shut its side", .uid = kNobody, .end = {.serverShutsWrite = true},
       .known = true},
      // Sent and closed at once: the kernel keeps an orphaned socket that
      // no one owns any more.
      {.name = "this user, closed before the check", .uid = self, .end = {.client = ClientEnd::kClosed},
       .known = false},
      {.name = "another user, closed before the check", .uid = kNobody, .end = {.client = ClientEnd::kClosed},
       .known = false},
      {.name = "another user, closing", .uid = kNobody, .end = {.client = ClientEnd::kShutWrite}, .known = false},
  };
  {
    const auto peers = CreateLinuxLoopbackPeers();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Only root can hand a socket to another user.
      if (c.uid != self && self != 0) continue;
      Socket listener;
      ASSERT_EQ(CreateTcpSocket(listener), 0);
      ASSERT_EQ(Bind(listener, {kLoopbackAddress, 0}), 0);
      ASSERT_EQ(Listen(listener, 1), 0);
      Endpoint local;
      ASSERT_EQ(LocalEndpoint(listener, local), 0);
      ClientProcess client(local, c.uid, "x", c.end.client);
      Socket served;
      Endpoint peer;
      ASSERT_EQ(Accept(listener, served, peer), 0);
      std::array<char, 4> buffer{};
      std::size_t received = 0;
      ASSERT_EQ(Receive(served, buffer, received), 0);
      ASSERT_EQ(received, 1u);
      if (c.end.client != ClientEnd::kOpen) {
        // The end of the stream: the client's close or shutdown has happened.
        ASSERT_EQ(Receive(served, buffer, received), 0);
        ASSERT_EQ(received, 0u);
      }
      if (c.end.serverShutsWrite) {
        ASSERT_EQ(::shutdown(served.fd(), SHUT_WR), 0);
      }
      const auto owner = peers->OwnerOfPeer(peer, local);
      ASSERT_EQ(owner.has_value(), c.known);
      if (owner) {
        EXPECT_EQ(owner->uid, c.uid);
        EXPECT_NE(owner->inode, 0u);
      }
      client.Finish();
    }
  }
  if (self != 0) GTEST_SKIP() << "the cases of another user need root";
}

TEST(SocketOwners, an_endpoint_that_never_connected_has_no_owner) {
  // Bound but never connected, and a port nobody holds.
  Socket bound;
  ASSERT_EQ(CreateTcpSocket(bound), 0);
  ASSERT_EQ(Bind(bound, {kHost2, 0}), 0);
  Endpoint boundEnd;
  ASSERT_EQ(LocalEndpoint(bound, boundEnd), 0);
  Socket listener;
  ASSERT_EQ(CreateTcpSocket(listener), 0);
  ASSERT_EQ(Bind(listener, {kLoopbackAddress, 0}), 0);
  ASSERT_EQ(Listen(listener, 1), 0);
  Endpoint local;
  ASSERT_EQ(LocalEndpoint(listener, local), 0);
  {
    const auto peers = CreateLinuxLoopbackPeers();
    EXPECT_FALSE(peers->OwnerOfPeer(boundEnd, local));
    EXPECT_FALSE(peers->OwnerOfPeer({kHost2, testing_support::FreePort()}, local));
    // The listener itself, asked for as if it were a peer of itself.
    EXPECT_FALSE(peers->OwnerOfPeer(local, {0, 0}));
  }
}

TEST(SocketOwners, this_process_owns_the_client_end_of_a_real_loopback_connection) {
  LoopbackPair pair(kHost2);
  LoopbackPeers& peers = MachineLoopbackPeers();
  const auto owner = peers.OwnerOfPeer(pair.peer, pair.local);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->uid, static_cast<std::uint32_t>(getuid()));
  EXPECT_TRUE(peers.ProcessHoldsSocket(static_cast<std::uint32_t>(getpid()), owner->inode));
}

}  // namespace

namespace {

TEST(MachineDatagramAddress, keeps_datagrams_on_this_machine_unless_os_xml_allows_real_sends) {
  testing_support::TestMachine machine;
  struct Case {
    std::uint32_t to;
    std::uint32_t confined;
  };
  const std::vector<Case> cases = {
      {0xC0A801FF, 0x7FA801FF},  // 192.168.1.255 -> 127.168.1.255
      {0xFFFFFFFF, 0x7FFFFFFF},  // the limited broadcast
      {0x0A000005, 0x7F000005},
      {0x7F000001, 0x7F000001},  // loopback stays
      {0x7F0A0B0C, 0x7F0A0B0C},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::MachineDatagramAddress(c.to), c.confined) << c.to;

  platform::OsIdentity identity = platform::ReadOsIdentity();
  EXPECT_FALSE(identity.realBroadcasts);
  identity.realBroadcasts = true;
  ASSERT_TRUE(platform::WriteOsIdentity(identity));
  EXPECT_TRUE(platform::ReadOsIdentity().realBroadcasts);
  for (const Case& c : cases) EXPECT_EQ(platform::MachineDatagramAddress(c.to), c.to) << c.to;
}

}  // namespace
