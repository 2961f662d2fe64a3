#include "platform/loopback_owners.h"

#include "platform/net.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <array>
#include <future>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/sock_diag.h"
#include "platform/sync.h"
#include "support/deadline.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/test_env.h"

namespace {

using namespace platform;

constexpr std::uint32_t kHost2 = 0x7F000002;  // 127.0.0.2

using testing_support::LoopbackPair;
using testing_support::TempDir;

class KernelOwners : public ::testing::Test {
 protected:
  ~KernelOwners() override { NetFaultSwitches().Clear(); }
};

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

// The inode the kernel names a socket by: what tells this test's sockets
// from those another user holds at the same port numbers (a port the kernel
// picks for one address may be held at every other loopback address).
std::uint64_t InodeOf(const Socket& socket) {
  struct stat info {};
  EXPECT_EQ(::fstat(socket.fd(), &info), 0);
  return info.st_ino;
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
  const Endpoint elsewhere{kLoopbackAddress, testing_support::FreeLoopbackPort(SOCK_DGRAM)};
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
    const std::uint64_t inode = InodeOf(socket);
    Endpoint peer = LocalOf(socket);
    if (peer.address == 0) peer.address = kLoopbackAddress;
    if (c.closed) socket.Close();
    const auto owner = peers->OwnerOfUdpPeer(peer, local);
    if (!c.known) {
      // Not this socket (a closed one's port is anyone's to take).
      EXPECT_TRUE(!owner || owner->inode != inode) << "uid " << owner->uid;
      continue;
    }
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, c.uid);
    EXPECT_EQ(owner->inode, inode);
  }
  // A port nobody holds on the address of a socket of ours; our socket's
  // port on another loopback address, where another user may hold it.
  EXPECT_FALSE(peers->OwnerOfUdpPeer({kLoopbackAddress, testing_support::FreeLoopbackPort(SOCK_DGRAM)}, local));
  const auto atHost2 = peers->OwnerOfUdpPeer({kHost2, local.port}, local);
  EXPECT_TRUE(!atHost2 || atHost2->inode != InodeOf(ours)) << "our socket at another address";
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

// Sockets of either family made as `uid` (the owner the kernel gives a socket
// is the file-system user of the thread that makes or accepts it; only root
// can make one for another user), each closed when dropped. A stream socket
// asks for its address again (SO_REUSEADDR: a listener binds where an
// accepted connection of an earlier one lingers); a datagram socket does
// not, or the kernel may give two of them one port when another user holds
// most of the free ones.
Socket SocketAs(std::uint32_t uid, int family, int type) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  if (uid != self) ::setfsuid(uid);
  Socket socket(::socket(family, type | SOCK_CLOEXEC, 0));
  if (uid != self) ::setfsuid(self);
  EXPECT_TRUE(socket.IsValid());
  if (type == SOCK_STREAM) {
    const int on = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  return socket;
}

sockaddr_in6 Ipv6Address(const char* text, std::uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, text, &address.sin6_addr), 1) << text;
  return address;
}

void SetV6Only(const Socket& socket) {
  const int on = 1;
  EXPECT_EQ(::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
}

// Whether this host has IPv6 sockets at all (a kernel without it, or with it
// switched off, has none that could speak for an IPv4 peer).
bool HostHasIpv6() {
  Socket probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.IsValid()) return false;
  const sockaddr_in6 any = Ipv6Address("::", 0);
  return ::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
}

TEST(SocketOwners, an_ipv6_sender_of_ipv4_datagrams_has_its_owner) {
  if (!HostHasIpv6()) GTEST_SKIP() << "no IPv6 on this host";
  const auto self = static_cast<std::uint32_t>(::geteuid());
  constexpr std::uint32_t kNobody = 65534;
  const auto peers = CreateLinuxLoopbackPeers();
  const Socket ours = UdpSocketOf(self, {kLoopbackAddress, 0});
  const Endpoint local = LocalOf(ours);
  const sockaddr_in6 oursMapped = Ipv6Address("::ffff:127.0.0.1", local.port);
  struct Case {
    const char* name;
    std::uint32_t uid;
    const char* bind;  // none: bound by its first send, to every address
    bool connect = false;
  };
  const std::vector<Case> cases = {
      {.name = "bound by its send", .uid = self, .bind = nullptr},
      {.name = "bound to every address", .uid = self, .bind = "::"},
      {.name = "bound to the v4-mapped loopback address", .uid = self, .bind = "::ffff:127.0.0.1"},
      {.name = "connected to our end", .uid = self, .bind = nullptr, .connect = true},
      {.name = "another user's", .uid = kNobody, .bind = nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid != self && self != 0) continue;
    const Socket sender = SocketAs(c.uid, AF_INET6, SOCK_DGRAM);
    if (c.bind != nullptr) {
      const sockaddr_in6 at = Ipv6Address(c.bind, 0);
      ASSERT_EQ(::bind(sender.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    }
    if (c.connect) {
      ASSERT_EQ(::connect(sender.fd(), reinterpret_cast<const sockaddr*>(&oursMapped), sizeof oursMapped), 0);
    }
    ASSERT_EQ(::sendto(sender.fd(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&oursMapped), sizeof oursMapped),
              1);
    // The sender as the agent sees it: an IPv4 address and port.
    std::array<char, 8> buffer{};
    std::size_t received = 0;
    Endpoint from;
    Socket reader(ours.fd());
    const long error = ReceiveDatagram(reader, buffer, received, from);
    reader.Release();
    ASSERT_EQ(error, 0);
    ASSERT_EQ(from.address, kLoopbackAddress);
    const auto owner = peers->OwnerOfUdpPeer(from, local);
    ASSERT_TRUE(owner) << "the sender's socket was not found";
    EXPECT_EQ(owner->uid, c.uid);
    EXPECT_EQ(owner->inode, InodeOf(sender));
  }
  // An IPv6-only socket takes no IPv4 datagram: it is no peer of ours (an
  // IPv4 socket of another user's may hold its port).
  const Socket v6Only = SocketAs(self, AF_INET6, SOCK_DGRAM);
  SetV6Only(v6Only);
  sockaddr_in6 any = Ipv6Address("::", 0);
  ASSERT_EQ(::bind(v6Only.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  socklen_t length = sizeof any;
  ASSERT_EQ(::getsockname(v6Only.fd(), reinterpret_cast<sockaddr*>(&any), &length), 0);
  const auto v6OnlyOwner = peers->OwnerOfUdpPeer({kLoopbackAddress, ntohs(any.sin6_port)}, local);
  EXPECT_TRUE(!v6OnlyOwner || v6OnlyOwner->inode != InodeOf(v6Only));
  if (self != 0) GTEST_SKIP() << "the case of another user needs root";
}

// One dump at their ports names every UDP socket there that can take our
// datagrams, with its owner and its ends as the kernel has them, and no
// socket that cannot.
TEST(SocketOwners, one_dump_lists_the_udp_sockets_on_the_loopback_network_with_their_owners) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  constexpr std::uint32_t kNobody = 65534;
  const bool ipv6 = HostHasIpv6();
  const Socket ours = UdpSocketOf(self, {kLoopbackAddress, 0});
  const Endpoint local = LocalOf(ours);
  struct Case {
    const char* name;
    std::uint32_t uid;
    int family;
    const char* bind;  // text of the family's address
    bool connect = false;  // to our end
    bool v6Only = false;
    bool listed;
  };
  const std::vector<Case> cases = {
      {.name = "this user's, on the loopback address", .uid = self, .family = AF_INET, .bind = "127.0.0.1",
       .listed = true},
      {.name = "another user's, on another loopback address", .uid = kNobody, .family = AF_INET,
       .bind = "127.0.0.2", .listed = true},
      {.name = "on every address", .uid = self, .family = AF_INET, .bind = "0.0.0.0", .listed = true},
      {.name = "connected to our end", .uid = self, .family = AF_INET, .bind = "127.0.0.1", .connect = true,
       .listed = true},
      {.name = "another user's, dual-stack", .uid = kNobody, .family = AF_INET6, .bind = "::", .listed = true},
      {.name = "IPv6 only", .uid = self, .family = AF_INET6, .bind = "::", .v6Only = true, .listed = false},
      {.name = "on the IPv6 loopback address", .uid = self, .family = AF_INET6, .bind = "::1", .listed = false},
  };
  std::vector<Socket> sockets;
  std::vector<platform::UdpSocketRecord> expected;
  std::vector<std::uint64_t> unlisted;
  std::vector<std::uint16_t> ports;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.uid != self && self != 0) || (c.family == AF_INET6 && !ipv6)) continue;
    Socket socket = SocketAs(c.uid, c.family, SOCK_DGRAM);
    Endpoint at;
    if (c.family == AF_INET) {
      sockaddr_in in{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
      ASSERT_EQ(::inet_pton(AF_INET, c.bind, &in.sin_addr), 1);
      ASSERT_EQ(::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&in), sizeof in), 0);
      at = LocalOf(socket);
    } else {
      if (c.v6Only) SetV6Only(socket);
      sockaddr_in6 in6 = Ipv6Address(c.bind, 0);
      ASSERT_EQ(::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&in6), sizeof in6), 0);
      socklen_t length = sizeof in6;
      ASSERT_EQ(::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&in6), &length), 0);
      at = {0, ntohs(in6.sin6_port)};
    }
    Endpoint remote;
    if (c.connect) {
      ASSERT_EQ(ConnectDatagram(socket, local), 0);
      remote = local;
    }
    if (c.listed)
      expected.push_back({.local = at, .remote = remote, .uid = c.uid, .inode = InodeOf(socket)});
    else
      unlisted.push_back(InodeOf(socket));
    ports.push_back(at.port);
    sockets.push_back(std::move(socket));
  }
  const std::optional<std::vector<platform::UdpSocketRecord>> dump = CreateLinuxLoopbackPeers()->LoopbackUdpSocketsAt(ports);
  ASSERT_TRUE(dump) << "the kernel could not be asked";
  for (const platform::UdpSocketRecord& e : expected) {
    const auto found = std::find_if(dump->begin(), dump->end(), [&](const auto& r) { return r.inode == e.inode; });
    ASSERT_NE(found, dump->end()) << "not listed: port " << e.local.port;
    EXPECT_EQ(*found, e);
  }
  for (const std::uint64_t inode : unlisted)
    EXPECT_EQ(std::count_if(dump->begin(), dump->end(), [&](const auto& r) { return r.inode == inode; }), 0);
  if (self != 0) GTEST_SKIP() << "the sockets of another user need root";
}

// A UDP socket of `family` made as `uid` and bound to `address` (text of
// the family) at a port the host picks; connected to `connectTo` when given.
struct BoundUdp {
  Socket socket;
  Endpoint at;  // its port, and its IPv4 address (0: every address)
};
BoundUdp BindUdpAs(std::uint32_t uid, int family, const char* address, std::optional<Endpoint> connectTo = {}) {
  BoundUdp bound{SocketAs(uid, family, SOCK_DGRAM), {}};
  if (family == AF_INET) {
    sockaddr_in in{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
    EXPECT_EQ(::inet_pton(AF_INET, address, &in.sin_addr), 1);
    EXPECT_EQ(::bind(bound.socket.fd(), reinterpret_cast<const sockaddr*>(&in), sizeof in), 0);
    bound.at = LocalOf(bound.socket);
  } else {
    sockaddr_in6 in6 = Ipv6Address(address, 0);
    EXPECT_EQ(::bind(bound.socket.fd(), reinterpret_cast<const sockaddr*>(&in6), sizeof in6), 0);
    socklen_t length = sizeof in6;
    EXPECT_EQ(::getsockname(bound.socket.fd(), reinterpret_cast<sockaddr*>(&in6), &length), 0);
    bound.at = {0, ntohs(in6.sin6_port)};
  }
  if (connectTo) {
    EXPECT_EQ(ConnectDatagram(bound.socket, *connectTo), 0);
  }
  return bound;
}

// The look at given users' sockets names every UDP socket of theirs that
// can take our datagrams on the loopback network, at any port, with its
// ends, and none of another user's, whatever the kernel's reply brought.
TEST(SocketOwners, a_dump_of_some_users_sockets_lists_theirs_on_the_loopback_network_and_no_other) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  if (self != 0) GTEST_SKIP() << "the sockets of another user need root";
  constexpr std::uint32_t kNobody = 65534;
  const bool ipv6 = HostHasIpv6();
  struct Case {
    const char* name;
    std::uint32_t uid;
    int family;
    const char* bind;
    bool v6Only = false;
    bool loopback = true;  // can take our datagrams on the loopback network
  };
  const std::vector<Case> cases = {
      {"on every address", self, AF_INET, "0.0.0.0"},
      {"on the loopback address", self, AF_INET, "127.0.0.1"},
      {"dual-stack", self, AF_INET6, "::"},
      {"IPv6 only", self, AF_INET6, "::", true, false},
      {"another user's, on every address", kNobody, AF_INET, "0.0.0.0"},
      {"another user's, on the loopback address", kNobody, AF_INET, "127.0.0.1"},
  };
  std::vector<BoundUdp> sockets;
  for (const Case& c : cases) {
    if (c.family == AF_INET6 && !ipv6) {
      sockets.push_back({});
      continue;
    }
    BoundUdp bound{SocketAs(c.uid, c.family, SOCK_DGRAM), {}};
    if (c.v6Only) SetV6Only(bound.socket);
    if (c.family == AF_INET) {
      sockaddr_in in{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
      EXPECT_EQ(::inet_pton(AF_INET, c.bind, &in.sin_addr), 1);
      EXPECT_EQ(::bind(bound.socket.fd(), reinterpret_cast<const sockaddr*>(&in), sizeof in), 0);
      bound.at = LocalOf(bound.socket);
    } else {
      sockaddr_in6 in6 = Ipv6Address(c.bind, 0);
      EXPECT_EQ(::bind(bound.socket.fd(), reinterpret_cast<const sockaddr*>(&in6), sizeof in6), 0);
      socklen_t length = sizeof in6;
      EXPECT_EQ(::getsockname(bound.socket.fd(), reinterpret_cast<sockaddr*>(&in6), &length), 0);
      bound.at = {0, ntohs(in6.sin6_port)};
    }
    sockets.push_back(std::move(bound));
  }
  for (const std::vector<std::uint32_t>& users : {std::vector<std::uint32_t>{self}, std::vector<std::uint32_t>{kNobody}}) {
    const std::optional<std::vector<UdpSocketRecord>> found =
        CreateLinuxLoopbackPeers()->LoopbackUdpSocketsOf(users, std::chrono::seconds(30));
    ASSERT_TRUE(found) << "the kernel could not be asked";
    for (const UdpSocketRecord& r : *found) EXPECT_EQ(r.uid, users[0]) << "port " << r.local.port;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      if (!sockets[i].socket.IsValid()) continue;
      const std::uint64_t inode = InodeOf(sockets[i].socket);
      const auto it = std::find_if(found->begin(), found->end(), [&](const UdpSocketRecord& r) { return r.inode == inode; });
      const bool listed = cases[i].loopback && cases[i].uid == users[0];
      ASSERT_EQ(it != found->end(), listed);
      if (listed) {
        EXPECT_EQ(*it, (UdpSocketRecord{.local = sockets[i].at, .uid = users[0], .inode = inode}));
      }
    }
  }
}

// A dump at the ports of the senders that wait names the UDP sockets at
// those ports that can take our datagrams, with their owners and their
// ends, and none at another port.
TEST(SocketOwners, a_dump_at_ports_lists_the_udp_sockets_there_with_their_owners) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  constexpr std::uint32_t kNobody = 65534;
  const bool ipv6 = HostHasIpv6();
  const Socket ours = UdpSocketOf(self, {kLoopbackAddress, 0});
  const Endpoint local = LocalOf(ours);
  struct Case {
    const char* name;
    std::uint32_t uid;
    int family;
    const char* bind;
    bool connect = false;  // to our end
    bool asked;            // its port is among those of the dump
  };
  const std::vector<Case> cases = {
      {.name = "this user's, asked", .uid = self, .family = AF_INET, .bind = "127.0.0.1", .asked = true},
      {.name = "this user's, not asked", .uid = self, .family = AF_INET, .bind = "127.0.0.1", .asked = false},
      {.name = "another user's, on another loopback address, asked", .uid = kNobody, .family = AF_INET,
       .bind = "127.0.0.2", .asked = true},
      {.name = "another user's, not asked", .uid = kNobody, .family = AF_INET, .bind = "0.0.0.0", .asked = false},
      {.name = "connected to our end, asked", .uid = self, .family = AF_INET, .bind = "127.0.0.1", .connect = true,
       .asked = true},
      {.name = "another user's, dual-stack, asked", .uid = kNobody, .family = AF_INET6, .bind = "::", .asked = true},
      {.name = "dual-stack, not asked", .uid = self, .family = AF_INET6, .bind = "::", .asked = false},
  };
  std::vector<BoundUdp> sockets;
  std::vector<UdpSocketRecord> expected;
  std::vector<std::uint16_t> ports;
  for (const Case& c : cases) {
    if ((c.uid != self && self != 0) || (c.family == AF_INET6 && !ipv6)) continue;
    SCOPED_TRACE(c.name);
    BoundUdp bound = BindUdpAs(c.uid, c.family, c.bind, c.connect ? std::optional(local) : std::nullopt);
    if (c.asked) {
      ports.push_back(bound.at.port);
      expected.push_back({.local = bound.at, .remote = c.connect ? local : Endpoint{}, .uid = c.uid,
                          .inode = InodeOf(bound.socket)});
    }
    sockets.push_back(std::move(bound));
  }
  // A port nobody holds, asked as well: it brings nothing.
  ports.push_back(testing_support::FreeLoopbackPort(SOCK_DGRAM));
  const auto peers = CreateLinuxLoopbackPeers();
  const std::optional<std::vector<UdpSocketRecord>> dump = peers->LoopbackUdpSocketsAt(ports);
  ASSERT_TRUE(dump) << "the kernel could not be asked";
  std::vector<UdpSocketRecord> found;
  for (const UdpSocketRecord& r : *dump) {
    EXPECT_NE(std::find(ports.begin(), ports.end(), r.local.port), ports.end()) << "not asked: port " << r.local.port;
    for (const BoundUdp& s : sockets)
      if (r.inode == InodeOf(s.socket)) found.push_back(r);
  }
  const auto byInode = [](const UdpSocketRecord& a, const UdpSocketRecord& b) { return a.inode < b.inode; };
  std::sort(found.begin(), found.end(), byInode);
  std::sort(expected.begin(), expected.end(), byInode);
  EXPECT_EQ(found, expected);
  if (self != 0) GTEST_SKIP() << "the sockets of another user need root";
}

// Ports in more runs than one filter names are dumped in shares of at most
// that many runs, both families each, and the sockets at every share's ports come;
// no ports at all asks the kernel nothing.
TEST(SocketOwners, a_dump_at_more_runs_of_ports_than_one_filter_names_is_taken_in_shares) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  std::vector<BoundUdp> sockets;
  for (int i = 0; i < 6; ++i) sockets.push_back(BindUdpAs(self, AF_INET, i % 2 == 0 ? "127.0.0.1" : "0.0.0.0"));
  // Every third port from 1 up, and ours: their ports fall in several shares.
  std::vector<std::uint16_t> ports;
  for (std::uint32_t port = 1; port <= 65535; port += 3) ports.push_back(static_cast<std::uint16_t>(port));
  for (const BoundUdp& s : sockets) ports.push_back(s.at.port);
  std::vector<std::uint16_t> distinct = ports;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::size_t runs = 0;
  for (std::size_t i = 0; i < distinct.size(); ++i) runs += i == 0 || distinct[i] != distinct[i - 1] + 1 ? 1 : 0;
  const std::size_t shares = (runs + kUdpDumpFilterRunsAtMost - 1) / kUdpDumpFilterRunsAtMost;
  ASSERT_GE(shares, 3u);
  const auto peers = CreateLinuxLoopbackPeers();
  const std::uint64_t before = ThisThreadsSocketDiagnosticsWork().requests;
  const std::optional<std::vector<UdpSocketRecord>> dump = peers->LoopbackUdpSocketsAt(ports);
  EXPECT_EQ(ThisThreadsSocketDiagnosticsWork().requests - before, 2 * shares) << "both families of each share";
  ASSERT_TRUE(dump) << "the kernel could not be asked";
  for (const BoundUdp& s : sockets) {
    const auto found = std::find_if(dump->begin(), dump->end(), [&](const auto& r) { return r.inode == InodeOf(s.socket); });
    ASSERT_NE(found, dump->end()) << "not listed: port " << s.at.port;
    EXPECT_EQ(found->local, s.at);
    EXPECT_EQ(found->uid, self);
  }
  const std::uint64_t beforeNone = ThisThreadsSocketDiagnosticsWork().requests;
  const auto none = peers->LoopbackUdpSocketsAt({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(ThisThreadsSocketDiagnosticsWork().requests, beforeNone) << "the kernel was asked for no ports";
}

TEST_F(KernelOwners, a_dump_at_ports_that_the_kernel_cannot_be_asked_for_is_none) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  const BoundUdp socket = BindUdpAs(self, AF_INET, "127.0.0.1");
  const std::uint16_t ports[] = {socket.at.port};
  const auto peers = CreateLinuxLoopbackPeers();
  NetFaultSwitches().diagnostics = 1;
  EXPECT_FALSE(peers->LoopbackUdpSocketsAt(ports));
  EXPECT_EQ(NetFaultSwitches().diagnostics.load(), 0);
  const auto dump = peers->LoopbackUdpSocketsAt(ports);
  ASSERT_TRUE(dump) << "asked again";
  // Another user may hold the port at other loopback addresses: the dump
  // names those sockets too.
  const auto ours = std::find_if(dump->begin(), dump->end(),
                                 [&](const UdpSocketRecord& r) { return r.inode == InodeOf(socket.socket); });
  ASSERT_NE(ours, dump->end()) << dump->size() << " sockets named, not ours";
  EXPECT_EQ(ours->local, socket.at);
  EXPECT_EQ(ours->uid, self);
}

// The fault switch makes the kernel's socket diagnostics fail as a kernel
// that cannot be asked: the owner is then not known either way, which is
// not the answer "no socket there". The next request is asked again.
TEST_F(KernelOwners, a_kernel_that_cannot_be_asked_is_told_from_a_peer_without_a_socket) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  const auto peers = CreateLinuxLoopbackPeers();
  const Socket ours = UdpSocketOf(self, {kLoopbackAddress, 0});
  const Socket theirs = UdpSocketOf(self, {kLoopbackAddress, 0});
  const Endpoint local = LocalOf(ours);
  const Endpoint peer = LocalOf(theirs);
  const Endpoint free{kLoopbackAddress, testing_support::FreeLoopbackPort(SOCK_DGRAM)};
  const OwnerAnswer known = peers->UdpPeerOwnerNow(peer, local);
  ASSERT_TRUE(known.asked);
  ASSERT_TRUE(known.socket);
  EXPECT_EQ(known.socket->uid, self);
  EXPECT_EQ(peers->UdpPeerOwnerNow(free, local), (OwnerAnswer{true, std::nullopt})) << "no socket there";
  NetFaultSwitches().diagnostics = 1;
  EXPECT_EQ(peers->UdpPeerOwnerNow(peer, local), (OwnerAnswer{false, std::nullopt}));
  EXPECT_EQ(NetFaultSwitches().diagnostics.load(), 0);
  EXPECT_EQ(peers->UdpPeerOwnerNow(peer, local), known) << "asked again";
  // The request that fails may be the IPv6 one, after the IPv4 one found nothing.
  NetFaultSwitches().diagnostics = 2;
  EXPECT_EQ(peers->UdpPeerOwnerNow(free, local), (OwnerAnswer{false, std::nullopt}));
  // A connection's owner, which has no such answer, is none while the kernel cannot be asked.
  LoopbackPair pair;
  NetFaultSwitches().diagnostics = 1;
  EXPECT_FALSE(peers->OwnerOfPeer(pair.peer, pair.local));
  const auto connected = peers->OwnerOfPeer(pair.peer, pair.local);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->uid, self);
}

// Many senders asked together (one request to the kernel for dozens) are
// answered as each would be alone, in their order, whatever kind of socket
// is at each port and however many messages they take; a request the kernel
// cannot be asked leaves its senders not asked, and the others answered.
TEST_F(KernelOwners, senders_asked_together_are_answered_as_each_alone) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  const auto peers = CreateLinuxLoopbackPeers();
  const Socket ours = UdpSocketOf(self, {kLoopbackAddress, 0});
  const Endpoint local = LocalOf(ours);
  std::vector<Socket> sockets;
  std::vector<Endpoint> asked;
  // Of each one asked, the inode of this test's socket that the answer
  // names, or 0: none of this test's (another user's may hold that port).
  std::vector<std::uint64_t> named;
  const auto bound6 = [&](const char* address, bool v6Only) {
    Socket s = SocketAs(self, AF_INET6, SOCK_DGRAM);
    if (v6Only) SetV6Only(s);
    sockaddr_in6 at = Ipv6Address(address, 0);
    EXPECT_EQ(::bind(s.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    EXPECT_EQ(::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&at), &length), 0);
    asked.push_back({kLoopbackAddress, ntohs(at.sin6_port)});
    named.push_back(v6Only ? 0 : InodeOf(s));
    sockets.push_back(std::move(s));
  };
  for (int round = 0; round < 12; ++round) {
    // An IPv4 socket at the loopback address; one at 127.0.0.2 asked at
    // 127.0.0.1 (not it); a dual-stack IPv6 one; an IPv6-only one (not
    // it); a port where nothing is.
    sockets.push_back(UdpSocketOf(self, {kLoopbackAddress, 0}));
    asked.push_back(LocalOf(sockets.back()));
    named.push_back(InodeOf(sockets.back()));
    sockets.push_back(UdpSocketOf(self, {kHost2, 0}));
    asked.push_back({kLoopbackAddress, LocalOf(sockets.back()).port});
    named.push_back(0);
    bound6("::", false);
    bound6("::", true);
    asked.push_back({kLoopbackAddress, testing_support::FreeLoopbackPort(SOCK_DGRAM)});
    named.push_back(0);
  }
  // A port asked where this test has none of its own at 127.0.0.1 (the
  // free one, the one at 127.0.0.2, the IPv6-only one's) may have been given
  // to a socket of a later round: that socket is the answer there.
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (named[i] != 0) continue;
    for (std::size_t j = 0; j < asked.size(); ++j)
      if (asked[j] == asked[i] && named[j] != 0) named[i] = named[j];
  }
  std::vector<std::uint64_t> thisTests;
  for (const Socket& s : sockets) thisTests.push_back(InodeOf(s));
  std::vector<OwnerAnswer> alone;
  for (const Endpoint& peer : asked) alone.push_back(peers->UdpPeerOwnerNow(peer, local));
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE("asked at port " + std::to_string(asked[i].port));
    ASSERT_TRUE(alone[i].asked);
    if (named[i] != 0) {
      ASSERT_TRUE(alone[i].socket) << "the IPv4 socket and the dual-stack one of each five have owners";
      EXPECT_EQ(alone[i].socket->inode, named[i]);
    } else if (alone[i].socket) {
      EXPECT_EQ(std::count(thisTests.begin(), thisTests.end(), alone[i].socket->inode), 0)
          << "one of this test's sockets";
    }
  }
  const std::uint64_t requests = ThisThreadsSocketDiagnosticsWork().requests;
  const std::vector<OwnerAnswer> together = peers->UdpPeerOwnersNow(asked, local);
  // Both families' questions for each, in messages of many.
  EXPECT_EQ(ThisThreadsSocketDiagnosticsWork().requests - requests, 2 * asked.size());
  // The ports this test holds answer as alone. One it does not hold at
  // 127.0.0.1 may be taken by another process between the two askings (the
  // tests run side by side): its answer together is then the one asked
  // alone right after.
  std::vector<OwnerAnswer> after;
  for (const Endpoint& peer : asked) after.push_back(peers->UdpPeerOwnerNow(peer, local));
  const auto asAlone = [&](const OwnerAnswer& got, std::size_t i) {
    return got == alone[i] || (named[i] == 0 && got == after[i]);
  };
  ASSERT_EQ(together.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i)
    EXPECT_TRUE(asAlone(together[i], i)) << "asked at port " << asked[i].port;
  // The kernel cannot be asked for the first message: its senders are not
  // asked, the later ones are answered.
  NetFaultSwitches().diagnostics = 1;
  const std::vector<OwnerAnswer> failed = peers->UdpPeerOwnersNow(asked, local);
  ASSERT_EQ(failed.size(), asked.size());
  EXPECT_EQ(failed.front(), (OwnerAnswer{false, std::nullopt}));
  EXPECT_TRUE(asAlone(failed.back(), failed.size() - 1));
  std::size_t notAsked = 0;
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (!failed[i].asked) {
      EXPECT_EQ(i, notAsked) << "only the first message's senders are not asked";
      ++notAsked;
    } else {
      EXPECT_TRUE(asAlone(failed[i], i)) << "asked at port " << asked[i].port;
    }
  }
  EXPECT_GT(notAsked, 0u);
  EXPECT_LT(notAsked, asked.size());
  const std::vector<OwnerAnswer> again = peers->UdpPeerOwnersNow(asked, local);
  ASSERT_EQ(again.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i)
    EXPECT_TRUE(asAlone(again[i], i)) << "asked again at port " << asked[i].port;
}

// Each thread asks the kernel on a socket of its own: a lookup for a
// console request, or the session link's exact lookup, never waits while
// another thread's dump of the host's UDP sockets is under way, however
// long that dump takes (here it is held after its first part).
std::atomic<bool> g_dumpHeld{false};
std::atomic<bool> g_dumpReleased{false};
void HoldTheDump() {
  g_dumpHeld = true;
  while (!g_dumpReleased.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(SocketOwners, a_lookup_never_waits_for_a_dump_on_another_thread) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  const auto dumping = CreateLinuxLoopbackPeers();
  const auto asking = CreateLinuxLoopbackPeers();
  g_dumpHeld = false;
  g_dumpReleased = false;
  SetUdpDumpPartHook(HoldTheDump);
  const std::uint16_t port = testing_support::FreeLoopbackPort(SOCK_DGRAM);
  std::thread dump([&] { dumping->LoopbackUdpSocketsAt(std::span<const std::uint16_t>(&port, 1)); });
  const bool held = testing_support::Eventually([] { return g_dumpHeld.load(); });
  LoopbackPair pair;
  const Socket ours = UdpSocketOf(self, {kLoopbackAddress, 0});
  const Socket theirs = UdpSocketOf(self, {kLoopbackAddress, 0});
  std::optional<SocketOwner> request;
  OwnerAnswer datagram;
  if (held) {
    request = testing_support::FinishesWithin(testing_support::kHangDeadline, "a request's lookup during a dump",
                                              [&] { return asking->OwnerOfPeer(pair.peer, pair.local); });
    datagram = testing_support::FinishesWithin(testing_support::kHangDeadline, "a sender's lookup during a dump",
                                               [&] { return asking->UdpPeerOwnerNow(LocalOf(theirs), LocalOf(ours)); });
  }
  g_dumpReleased = true;
  dump.join();
  SetUdpDumpPartHook(nullptr);
  ASSERT_TRUE(held) << "the dump never read a part";
  ASSERT_TRUE(request);
  EXPECT_EQ(request->uid, self);
  ASSERT_TRUE(datagram.socket);
  EXPECT_EQ(datagram.socket->uid, self);
}

TEST(SocketOwners, an_ipv6_client_of_an_ipv4_listener_has_its_owner) {
  if (!HostHasIpv6()) GTEST_SKIP() << "no IPv6 on this host";
  const auto self = static_cast<std::uint32_t>(::geteuid());
  constexpr std::uint32_t kNobody = 65534;
  const std::uint32_t uid = self == 0 ? kNobody : self;
  Socket listener;
  ASSERT_EQ(CreateTcpSocket(listener), 0);
  ASSERT_EQ(Bind(listener, {kLoopbackAddress, 0}), 0);
  ASSERT_EQ(Listen(listener, 1), 0);
  const Endpoint local = LocalOf(listener);
  const Socket client = SocketAs(uid, AF_INET6, SOCK_STREAM);
  const sockaddr_in6 to = Ipv6Address("::ffff:127.0.0.1", local.port);
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  Socket served;
  Endpoint peer;
  ASSERT_EQ(Accept(listener, served, peer), 0);
  const auto owner = CreateLinuxLoopbackPeers()->OwnerOfPeer(peer, local);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->uid, uid);
  EXPECT_EQ(owner->inode, InodeOf(client));
}

TEST(SocketOwners, the_listener_is_the_one_a_connection_to_the_port_would_reach) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  constexpr std::uint32_t kNobody = 65534;
  const bool ipv6 = HostHasIpv6();
  const auto peers = CreateLinuxLoopbackPeers();
  enum class Shape { kIpv4, kDualStack, kIpv6Only, kBoundOnly };
  struct Case {
    const char* name;
    std::uint32_t uid;
    Shape shape;
    const char* bind;  // the listener's address (IPv4 or IPv6 text)
    bool known;
  };
  const std::vector<Case> cases = {
      {.name = "on the loopback address", .uid = self, .shape = Shape::kIpv4, .bind = "127.0.0.1", .known = true},
      {.name = "on every address", .uid = self, .shape = Shape::kIpv4, .bind = "0.0.0.0", .known = true},
      {.name = "another user's", .uid = kNobody, .shape = Shape::kIpv4, .bind = "127.0.0.1", .known = true},
      {.name = "another user's, dual-stack on every address", .uid = kNobody, .shape = Shape::kDualStack,
       .bind = "::", .known = true},
      // Neither takes a connection to 127.0.0.1 at the port.
      {.name = "IPv6 only", .uid = self, .shape = Shape::kIpv6Only, .bind = "::", .known = false},
      {.name = "on another loopback address", .uid = self, .shape = Shape::kIpv4, .bind = "127.0.0.2",
       .known = false},
      {.name = "bound, not listening", .uid = self, .shape = Shape::kBoundOnly, .bind = "127.0.0.1", .known = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid != self && self != 0) continue;
    const bool v6 = c.shape == Shape::kDualStack || c.shape == Shape::kIpv6Only;
    if (v6 && !ipv6) continue;
    const Socket socket = SocketAs(c.uid, v6 ? AF_INET6 : AF_INET, SOCK_STREAM);
    std::uint16_t port = 0;
    if (v6) {
      if (c.shape == Shape::kIpv6Only) SetV6Only(socket);
      sockaddr_in6 at = Ipv6Address(c.bind, 0);
      ASSERT_EQ(::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
      socklen_t length = sizeof at;
      ASSERT_EQ(::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&at), &length), 0);
      port = ntohs(at.sin6_port);
    } else {
      sockaddr_in at{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
      ASSERT_EQ(::inet_pton(AF_INET, c.bind, &at.sin_addr), 1);
      ASSERT_EQ(::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
      socklen_t length = sizeof at;
      ASSERT_EQ(::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&at), &length), 0);
      port = ntohs(at.sin_port);
    }
    if (c.shape != Shape::kBoundOnly) {
      ASSERT_EQ(::listen(socket.fd(), 4), 0);
    }
    const auto owner = peers->OwnerOfListener({kLoopbackAddress, port});
    if (!c.known) {
      // Not this socket; another user's listener may be where a connection to the port goes.
      EXPECT_TRUE(!owner || owner->inode != InodeOf(socket)) << "uid " << owner->uid;
      continue;
    }
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, c.uid);
    EXPECT_EQ(owner->inode, InodeOf(socket));
  }
  const testing_support::ClosedLoopbackPort nothingListens(SOCK_STREAM);
  EXPECT_FALSE(peers->OwnerOfListener({kLoopbackAddress, nothingListens.port()}));
  if (self != 0) GTEST_SKIP() << "the cases of another user need root";
}

// A connection from us to a listener of `listenerUid` on 127.0.0.1; Accept
// takes it as `uid` would.
struct OwnedConnection {
  Socket listener, client, served;
  Endpoint server, local;

  explicit OwnedConnection(std::uint32_t listenerUid) : listener(SocketAs(listenerUid, AF_INET, SOCK_STREAM)) {
    EXPECT_EQ(Bind(listener, {kLoopbackAddress, 0}), 0);
    EXPECT_EQ(Listen(listener, 4), 0);
    server = LocalOf(listener);
    EXPECT_EQ(ConnectTcp(server, client), 0);
    local = LocalOf(client);
  }
  void Accept(std::uint32_t uid) {
    const auto self = static_cast<std::uint32_t>(::geteuid());
    if (uid != self) ::setfsuid(uid);
    served = Socket(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (uid != self) ::setfsuid(self);
    EXPECT_TRUE(served.IsValid());
  }
};

TEST(SocketOwners, our_connections_server_end_is_the_socket_that_took_it) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  if (self != 0) GTEST_SKIP() << "sockets of another user need root";
  constexpr std::uint32_t kNobody = 65534;
  const auto peers = CreateLinuxLoopbackPeers();
  {
    SCOPED_TRACE("waiting in another user's backlog: the listener's owner");
    OwnedConnection connection(kNobody);
    const auto owner = peers->OwnerOfServer(connection.server, connection.local);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, kNobody);
    EXPECT_EQ(owner->inode, InodeOf(connection.listener));
  }
  {
    SCOPED_TRACE("waiting in root's backlog");
    OwnedConnection connection(0);
    const auto owner = peers->OwnerOfServer(connection.server, connection.local);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, 0u);
  }
  {
    SCOPED_TRACE("root's listener, taken by another user's process");
    OwnedConnection connection(0);
    connection.Accept(kNobody);
    const auto owner = peers->OwnerOfServer(connection.server, connection.local);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, kNobody);
    EXPECT_EQ(owner->inode, InodeOf(connection.served));
  }
  {
    // Another user took our connection, closed its listener and root listens
    // on the port now: what we send still goes to the other user's socket.
    SCOPED_TRACE("taken by another user, whose listener gave the port to root's");
    OwnedConnection connection(kNobody);
    connection.Accept(kNobody);
    connection.listener.Close();
    Socket rootListener = SocketAs(0, AF_INET, SOCK_STREAM);
    ASSERT_EQ(Bind(rootListener, connection.server), 0);
    ASSERT_EQ(::listen(rootListener.fd(), 4), 0);
    ASSERT_EQ(peers->OwnerOfListener(connection.server)->uid, 0u);
    const auto owner = peers->OwnerOfServer(connection.server, connection.local);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, kNobody);
    EXPECT_EQ(owner->inode, InodeOf(connection.served));
  }
  {
    SCOPED_TRACE("the listener is gone and the connection with it");
    OwnedConnection connection(0);
    connection.listener.Close();
    EXPECT_FALSE(peers->OwnerOfServer(connection.server, connection.local));
  }
}

}  // namespace
