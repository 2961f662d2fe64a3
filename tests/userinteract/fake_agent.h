// The agent's end of the session link for tests: a UDP socket at a port the
// system picks, on every address as the agent's, that receives event
// datagrams from 127.0.0.1 and answers them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "support/deadline.h"

namespace testing_support {

struct ReceivedDatagram {
  std::string bytes;  // as received, terminator included
  sockaddr_in from{};
  // The text up to the first NUL.
  std::string text() const { return bytes.substr(0, bytes.find('\0')); }
};

class FakeAgentPeer {
 public:
  FakeAgentPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Bound on every address as the agent binds its link: the session
    // program takes datagrams only from a port that no other socket holds on
    // any address.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~FakeAgentPeer() { ::close(fd_); }
  FakeAgentPeer(const FakeAgentPeer&) = delete;
  FakeAgentPeer& operator=(const FakeAgentPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // The next datagram of this test within `limit` of real time; none when
  // nothing came. Looking for one that is due, a test waits generously: a
  // datagram sent by another thread may take seconds on two busy cores.
  std::optional<ReceivedDatagram> Receive(std::chrono::milliseconds limit = kHangDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return std::nullopt;
      ReceivedDatagram d;
      char buffer[2048];
      socklen_t length = sizeof d.from;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&d.from), &length);
      if (n < 0) return std::nullopt;
      if (!FromThisTest(d.from)) continue;
      d.bytes.assign(buffer, static_cast<std::size_t>(n));
      last_ = d.from;
      return d;
    }
  }

  // The 4-byte number in network byte order to the last sender.
  void SendNumber(std::uint32_t number) {
    const std::uint32_t raw = htonl(number);
    ::sendto(fd_, &raw, 4, 0, reinterpret_cast<const sockaddr*>(&last_), sizeof last_);
  }
  // A text with its terminator to the last sender.
  void SendText(const std::string& text) {
    ::sendto(fd_, text.c_str(), text.size() + 1, 0, reinterpret_cast<const sockaddr*>(&last_), sizeof last_);
  }

 private:
  // Whether a datagram from `from` is this test's: sent by a socket of this
  // process or of a program it started, or by one that is gone already. The
  // port was another test's agent's before (the host hands out each free port
  // again): a program of that test that lives on and still sends there is
  // not heard.
  bool FromThisTest(const sockaddr_in& from) const {
    const platform::Endpoint sender{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    const auto owner = peers_->OwnerOfUdpPeer(sender, {INADDR_LOOPBACK, port_});
    if (!owner) return true;
    if (peers_->ProcessHoldsSocket(static_cast<std::uint32_t>(::getpid()), owner->inode)) return true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (std::uint32_t child = 0; children >> child;)
        if (peers_->ProcessHoldsSocket(child, owner->inode)) return true;
    }
    return false;
  }

  std::unique_ptr<platform::LoopbackPeers> peers_ = platform::CreateLinuxLoopbackPeers();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in last_{};
};

}  // namespace testing_support
