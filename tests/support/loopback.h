// Loopback helpers of the tests that talk to a request server: a free port
// and the reading of one framed reply.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "common/request_frame.h"
#include "platform/net.h"

namespace testing_support {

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

// A port no one listens on now. Plain host calls, so that no fault switch of
// the platform's sockets is used up here.
inline std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A UDP port no one is bound to now (the same way as FreePort).
inline std::uint16_t FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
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

}  // namespace testing_support
