// Loopback helpers of the tests that talk to a request server: a free port,
// the reading of one framed reply and a whole exchange.
#pragma once

#include <algorithm>
#include <cstring>
#include <arpa/inet.h>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/request_frame.h"
#include "platform/net.h"
#include "support/port_holder.h"
#include "support/test_child.h"

namespace testing_support {

// Sends `bytes` on the datagram socket `fd` of `family` (AF_INET, or AF_INET6
// speaking IPv4 through ::ffff:a.b.c.d) to the IPv4 end `to`, naming `source`
// as the datagram's source address (IP_PKTINFO, allowed to every user) when
// given: the bytes sent, or -1 with errno set. Only system calls, so that a
// forked child may call it.
inline ssize_t SendDatagramFrom(int fd, int family, const platform::Endpoint& to, std::string_view bytes,
                                std::optional<std::uint32_t> source = std::nullopt) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (family == AF_INET) {
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(to.address);
    v4.sin_port = htons(to.port);
    message.msg_name = &v4;
    message.msg_namelen = sizeof v4;
  } else {
    v6.sin6_family = AF_INET6;
    v6.sin6_addr.s6_addr[10] = 0xFF;
    v6.sin6_addr.s6_addr[11] = 0xFF;
    const std::uint32_t address = htonl(to.address);
    std::memcpy(&v6.sin6_addr.s6_addr[12], &address, sizeof address);
    v6.sin6_port = htons(to.port);
    message.msg_name = &v6;
    message.msg_namelen = sizeof v6;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))]{};
  if (source) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(*source);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  }
  return ::sendmsg(fd, &message, 0);
}

// Reads one framed reply; none when the connection closed before a whole frame.
inline std::optional<std::u16string> ReadReplyFrame(platform::Socket& socket) {
  zlv::FrameReader reader(zlv::kMaxFrameBytes);
  std::string chunk(65536, '\0');
  while (reader.status() == zlv::FrameReader::Status::kNeedMore) {
    std::size_t n = 0;
    if (platform::Receive(socket, std::span<char>(chunk.data(), std::min(chunk.size(), reader.Wanted())), n) !=
            platform::kErrorSuccess ||
        n == 0)
      return std::nullopt;
    reader.Add(std::string_view(chunk.data(), n));
  }
  if (reader.status() != zlv::FrameReader::Status::kComplete) return std::nullopt;
  return reader.Text();
}

// The rest of an exchange on a connection made: `xml` framed, the framed
// reply; none when the connection closes before a whole reply.
inline std::optional<std::u16string> Exchange(platform::Socket& connected, std::u16string_view xml) {
  std::size_t sent = 0;
  if (platform::SendAll(connected, *zlv::EncodeFrame(xml), sent) != platform::kErrorSuccess) return std::nullopt;
  return ReadReplyFrame(connected);
}

// One exchange as the console makes it: a connection to 127.0.0.1:`port`,
// `xml` framed, the framed reply; none when the connection fails or closes
// before a whole reply.
inline std::optional<std::u16string> Exchange(std::uint16_t port, std::u16string_view xml) {
  platform::Socket socket;
  if (platform::ConnectTcp({platform::kLoopbackAddress, port}, socket) != platform::kErrorSuccess) return std::nullopt;
  return Exchange(socket, xml);
}

// A port no one listens on now, and only now: a test started at the same
// time may be handed the same number (a program started on it must be seen
// to hold it, port_holder.h; a port where nothing may answer for a while is
// a ClosedLoopbackPort). Plain host calls, so that no fault switch of the
// platform's sockets is used up here.
inline std::uint16_t FreePort() { return FreeLoopbackPort(SOCK_STREAM); }

// The UDP sockets (IPv4 and IPv6) the host holds, by the kernel's count.
inline std::size_t HostUdpSockets() {
  std::size_t total = 0;
  for (const auto& [file, protocol] : {std::pair{"/proc/net/sockstat", "UDP: inuse "},
                                       std::pair{"/proc/net/sockstat6", "UDP6: inuse "}}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(protocol)) total += std::stoul(line.substr(std::string_view(protocol).size()));
  }
  return total;
}

// A listening descriptor on 127.0.0.1 at port `at` (0: a free port), made
// with plain host calls (no fault switch is used up); -1 when the host
// refuses. `port` gets its port. Only async-signal-safe calls.
inline int LoopbackListenerFd(std::uint16_t& port, std::uint16_t at = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(at);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Whether a connection waits to be accepted at `listenerFd`.
inline bool ConnectionWaiting(int listenerFd) {
  pollfd look{.fd = listenerFd, .events = POLLIN, .revents = 0};
  return ::poll(&look, 1, 0) == 1;
}

// A listener on 127.0.0.1 at a free port and a client connected to it (from
// `from` when given, another loopback address): `client` is the peer's end
// (the console's), `served` the accepted end (the agent's).
struct LoopbackPair {
  platform::Socket listener, client, served;
  platform::Endpoint local, peer;

  explicit LoopbackPair(std::optional<std::uint32_t> from = std::nullopt) {
    EXPECT_EQ(platform::CreateTcpSocket(listener), platform::kErrorSuccess);
    EXPECT_EQ(platform::SetReuseAddress(listener), platform::kErrorSuccess);
    EXPECT_EQ(platform::Bind(listener, {platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
    EXPECT_EQ(platform::Listen(listener, 4), platform::kErrorSuccess);
    EXPECT_EQ(platform::LocalEndpoint(listener, local), platform::kErrorSuccess);
    EXPECT_EQ(platform::ConnectTcp(local, client, from), platform::kErrorSuccess);
    EXPECT_EQ(platform::Accept(listener, served, peer), platform::kErrorSuccess);
  }
  // Sends `bytes` from the client's end.
  void Write(std::string_view bytes) {
    std::size_t sent = 0;
    platform::SendAll(client, bytes, sent);
  }
};

// How the client of a ClientProcess ends its connection once it has sent.
enum class ClientEnd {
  kOpen,       // stays connected until Finish
  kClosed,     // closes at once, without waiting for an answer
  kShutWrite,  // shuts its sending side and stays
};

// A client of `server` in a forked child whose socket is created by `uid`
// (after switching to it when it is not this process's user; only root can).
// It sends `bytes`, ends as `end` says and stays alive until Finish, so that
// its socket's owner can be asked for meanwhile.
class ClientProcess {
 public:
  ClientProcess(const platform::Endpoint& server, std::uint32_t uid, std::string_view bytes, ClientEnd end)
      : child_([&] {
          BecomeUser(uid);
          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_addr.s_addr = htonl(server.address);
          address.sin_port = htons(server.port);
          if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
          for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) ::_exit(4);
            sent += static_cast<std::size_t>(n);
          }
          if (end == ClientEnd::kClosed) ::close(fd);
          if (end == ClientEnd::kShutWrite) ::shutdown(fd, SHUT_WR);
          return true;
        }) {}

  // Lets the child end and waits for it.
  void Finish() { child_.Release(); }

 private:
  HeldChild<bool> child_;
};

}  // namespace testing_support
