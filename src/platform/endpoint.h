// The ends of the suite's sockets: an IPv4 address and port, and a UDP
// socket of the host as a dump of the kernel's socket table names it (its
// ends and its owner). Below net.h, so that the pieces net.cpp builds on
// (sock_diag) speak of them too.
#pragma once

#include <cstdint>

namespace platform {

// An IPv4 address and port, both in host byte order.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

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

}  // namespace platform
