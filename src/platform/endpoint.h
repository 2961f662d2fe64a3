// The ends of the suite's sockets: an IPv4 address and port, a UDP socket of
// the host as a dump of the kernel's socket table names it (its ends and its
// owner), the owner of a socket, the kernel's answer about one, and who sent
// a datagram. Below net.h, so that the pieces net.cpp builds on (sock_diag)
// speak of them too.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// An IPv4 address and port, both in host byte order.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// One number for an address and port, as the session link keys its senders
// by (two programs may hold one port on two loopback addresses): the address
// above the port. 0 is no sender.
constexpr std::uint64_t EndpointKey(const Endpoint& endpoint) {
  return (static_cast<std::uint64_t>(endpoint.address) << 16) | endpoint.port;
}
// The address and port that EndpointKey made `key` of.
constexpr Endpoint EndpointOfKey(std::uint64_t key) {
  return Endpoint{static_cast<std::uint32_t>(key >> 16), static_cast<std::uint16_t>(key & 0xFFFF)};
}

// A UDP socket of the host that can take IPv4 datagrams on the loopback
// network, as a dump of the kernel's socket table names it.
struct UdpSocketRecord {
  Endpoint local;   // its address and port; address 0: every address
  Endpoint remote;  // where it is connected; 0 (address or port): it takes any
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  bool boundToDevice = false;  // it takes the datagrams of one network device only
  friend bool operator==(const UdpSocketRecord&, const UdpSocketRecord&) = default;
};

// The owner of a socket: its user and its inode (what a process's open
// descriptors name it by, and what tells one socket from the next that
// holds the same port).
struct SocketOwner {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const SocketOwner&, const SocketOwner&) = default;
};

// The kernel's answer about the owner of one socket.
struct OwnerAnswer {
  // False when the kernel could not be asked (its socket diagnostics failed):
  // the owner is not known either way.
  bool asked = true;
  std::optional<SocketOwner> socket;  // none (asked): no such socket
  friend bool operator==(const OwnerAnswer&, const OwnerAnswer&) = default;
};

// Who sent a datagram, as the kernel's lookups of its sender's address and
// port told it. A port outlives its program: the socket named there after
// the datagram was read may have taken the port from the one that sent it.
// Only when the same socket was named there before the datagram came as
// well, and no other socket held the port beside it, did that socket send
// it. A port is not always one socket's: sockets that both set SO_REUSEADDR
// bind one address and port together (or the port on every address beside
// one address), and a socket at the port on any other address of the host
// may send with this address as its source (IP_PKTINFO).
struct SenderOwner {
  // The socket the kernel named at the sender's address and port once the
  // datagram had been read; none when no socket is there (it has closed),
  // or when the kernel could not be asked (`answer.asked` false).
  OwnerAnswer answer;
  // That socket was named there before the datagram came too: it sent it.
  // False: the datagram may be an earlier holder's of the port, and acts
  // for nobody.
  bool confirmed = false;
  // Another socket held the sender's port beside the one named there (of
  // any user), so either could have sent it: it is nobody's, with no socket
  // named (`answer` asked, no socket, not confirmed), so that it spends no
  // user's budget and speaks for no user. Only the datagrams whose socket is
  // root's or the console user's are checked so (UdpTransport).
  bool shared = false;
  friend bool operator==(const SenderOwner&, const SenderOwner&) = default;
};

}  // namespace platform
