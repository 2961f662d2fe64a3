#include "support/port_holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "platform/loopback_owners.h"
#include "platform/net.h"

namespace testing_support {
namespace {

// The kernel's lookups, never an installed fake: a test process that
// installs one still asks the host who holds its programs' ports.
std::unique_ptr<platform::LoopbackPeers> HostPeers() { return platform::CreateLinuxLoopbackPeers(); }

bool Held(platform::LoopbackPeers& peers, pid_t pid, std::uint64_t inode) {
  return pid > 0 && peers.ProcessHoldsSocket(static_cast<std::uint32_t>(pid), inode);
}

// Replaces the number in "<name>old</name>"; false when there is none.
bool ReplaceElementNumber(std::string& text, const char* name, std::uint16_t old, std::uint16_t fresh) {
  const std::string open = std::string("<") + name + ">";
  const std::string close = std::string("</") + name + ">";
  const std::string from = open + std::to_string(old) + close;
  const std::size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), open + std::to_string(fresh) + close);
  return true;
}

}  // namespace

std::uint16_t FreeLoopbackPort(int type) {
  if (type == SOCK_DGRAM) return UnsharedUdpPort().port();
  return ClosedLoopbackPort(type).port();
}

UnsharedUdpPort::UnsharedUdpPort() {
  // Dual-stack whatever the host's default (net.ipv6.bindv6only), so that
  // the bind conflicts with every socket at the port, of either family; the
  // IPv4 wildcard on a host without IPv6.
  int family = AF_INET6;
  fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  if (fd_ >= 0 && ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    family = AF_INET;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
  }
  const auto bindAt = [&](std::uint16_t port) {
    sockaddr_storage at{};
    socklen_t length;
    if (family == AF_INET6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_any;
      in6.sin6_port = htons(port);
      length = sizeof in6;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(at);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_ANY);
      in.sin_port = htons(port);
      length = sizeof in;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      return false;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(at).sin6_port
                                     : reinterpret_cast<sockaddr_in&>(at).sin_port);
    return true;
  };
  if (bindAt(0)) return;
  // Every port of the ephemeral range is held on some address (the kernel
  // picks only there): a port outside it, tried at random.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> anyPort(1024, 65535);
  for (int attempt = 0; attempt < 1000; ++attempt)
    if (bindAt(static_cast<std::uint16_t>(anyPort(random)))) return;
  ::close(fd_);
  fd_ = -1;
}

UnsharedUdpPort::~UnsharedUdpPort() { Release(); }

void UnsharedUdpPort::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ClosedLoopbackPort::ClosedLoopbackPort(int type, std::uint16_t port) {
  fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
}

ClosedLoopbackPort::~ClosedLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

PortHolder ListenerHolder(std::uint16_t port, pid_t pid) {
  const auto peers = HostPeers();
  const auto owner = peers->OwnerOfListener({platform::kLoopbackAddress, port});
  if (!owner) return PortHolder::kNobody;
  return Held(*peers, pid, owner->inode) ? PortHolder::kOurs : PortHolder::kOther;
}

PortHolder DatagramHolder(std::uint16_t port, pid_t pid) {
  // The kernel's exact lookup of the one socket a datagram to the port
  // reaches: its cost does not follow the sockets other users hold (a dump
  // of the host's table would walk every one of them). A program of ours
  // binds only a port where nothing is bound (no socket can bind beside it
  // without asking for a group it is not in), so that one socket says who
  // holds the port.
  const auto peers = HostPeers();
  const platform::OwnerAnswer answer =
      peers->UdpPeerOwnerNow({platform::kLoopbackAddress, port}, {platform::kLoopbackAddress, 0});
  if (!answer.socket) return PortHolder::kNobody;
  return Held(*peers, pid, answer.socket->inode) ? PortHolder::kOurs : PortHolder::kOther;
}

PortHolder ProgramPortsHolder(const ProgramPorts& ports, pid_t pid) {
  const PortHolder tcp = ports.tcp != 0 ? ListenerHolder(ports.tcp, pid) : PortHolder::kOurs;
  if (tcp == PortHolder::kOther) return tcp;
  const PortHolder udp = ports.udp != 0 ? DatagramHolder(ports.udp, pid) : PortHolder::kOurs;
  if (udp == PortHolder::kOther) return udp;
  return tcp == PortHolder::kOurs && udp == PortHolder::kOurs ? PortHolder::kOurs : PortHolder::kNobody;
}

ProgramPorts FreshProgramPorts(const ProgramPorts& old) {
  // The kernel may hand the old number out again: it is free once its
  // holder has ended, whoever held it.
  const auto fresh = [](int type, std::uint16_t old) {
    std::uint16_t port = FreeLoopbackPort(type);
    for (int look = 0; look < 8 && port == old; ++look) port = FreeLoopbackPort(type);
    return port;
  };
  return {.tcp = fresh(SOCK_STREAM, old.tcp), .udp = fresh(SOCK_DGRAM, old.udp)};
}

bool ReplaceHostPorts(std::string& text, const ProgramPorts& old, const ProgramPorts& ports) {
  std::string changed = text;
  if (old.tcp != 0 && !ReplaceElementNumber(changed, "TCPPort", old.tcp, ports.tcp)) return false;
  if (old.udp != 0 && !ReplaceElementNumber(changed, "UDPPort", old.udp, ports.udp)) return false;
  text = std::move(changed);
  return true;
}

std::string_view LatestAgentRun(std::string_view log) {
  constexpr std::string_view kMain = "\tInfoS:Main\r\n";
  const std::size_t at = log.rfind(kMain);
  return at == std::string_view::npos ? log : log.substr(at + kMain.size());
}

bool DatagramBindFailed(std::string_view log) {
  return LatestAgentRun(log).find("\tErrorNo:71\t") != std::string_view::npos;
}

}  // namespace testing_support
