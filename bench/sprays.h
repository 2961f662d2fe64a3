// Another user's heartbeats to the agent's session link, sprayed by
// children that run as that user: each datagram from a new socket closed at
// once (from 127.0.0.1, or bound to one of a few addresses), from long-lived
// sockets, or from sockets bound to ports that share a crowded port's slot;
// paced or as fast as one or more processes can send them. The cases
// (kOthersTraffic) are shared by the benchmarks that measure the console
// user's programs (udp_link_bench) and root's requests (request_server_bench)
// beside them. Every call in a child is async-signal-safe: the benchmark's
// process has threads.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "other_user.h"
#include "platform/net.h"
#include "socket_holder.h"

namespace bench {

// This process's processor time (user and system) so far.
inline double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What each long-lived sender of the other user sends a second.
constexpr int kLongLivedPerSecond = 100;
constexpr int kLongLivedAtMost = 64;

// What another user ("nobody") does beside the agent: the UDP sockets it
// holds on the loopback network (how many, and how: at a crowded port,
// udp_link_bench's 20000, or spread over ports; the benchmark holds them),
// and its own heartbeats to the link (in its own name): each from a new
// socket closed at once; from long-lived sockets, kLongLivedPerSecond each;
// or each from a new socket at 127.100.x.y bound to a port that shares the
// crowded port's slot, closed at once.
struct OthersTraffic {
  const char* name;
  int heldSockets = 0;
  SocketHolder::Layout layout = SocketHolder::Layout::kSpread;
  int newSendersPerSecond = 0;
  int longLivedSenders = 0;
  int slotSharingSendersPerSecond = 0;
  int spreadSockets = 0;  // held besides, each at a port of its own
  // The new senders' sockets each bound to one of this many addresses,
  // 127.20.0.1 and on, in turn, at a port the host picks (0: unbound, the
  // host's 127.0.0.1 at its next ephemeral port).
  int senderAddresses = 0;
  // Processes that send the new senders' heartbeats, each
  // newSendersPerSecond or, with fullSpeed, as fast as it can.
  int processes = 1;
  bool fullSpeed = false;
};

// The cases by index: udp_link_bench runs every one, request_server_bench
// the sprays without sockets held (11 to 16); a case keeps its index.
inline const OthersTraffic kOthersTraffic[] = {
    {.name = "10,000 new senders a second", .newSendersPerSecond = 10'000},
    {.name = "95,000 sockets at 0.0.0.0:20000",
     .heldSockets = 95'000,
     .layout = SocketHolder::Layout::kOnePortEveryAddress},
    {.name = "16 long-lived senders", .longLivedSenders = 16},
    {.name = "3,000 sockets, 1,000 new senders a second", .heldSockets = 3'000, .newSendersPerSecond = 1'000},
    {.name = "3,000 sockets, 10,000 new senders a second", .heldSockets = 3'000, .newSendersPerSecond = 10'000},
    {.name = "114,000 sockets at port 20000, 1,000 new senders a second",
     .heldSockets = 114'000,
     .layout = SocketHolder::Layout::kOnePort,
     .newSendersPerSecond = 1'000},
    {.name = "3,000 sockets, 16 long-lived senders, 100 new senders a second",
     .heldSockets = 3'000,
     .newSendersPerSecond = 100,
     .longLivedSenders = 16},
    {.name = "95,000 sockets at 0.0.0.0:20000, 5 new senders a second in their slot",
     .heldSockets = 95'000,
     .layout = SocketHolder::Layout::kOnePortEveryAddress,
     .slotSharingSendersPerSecond = 5},
    {.name = "100,000 sockets spread, 10,000 new senders a second",
     .heldSockets = 100'000,
     .newSendersPerSecond = 10'000},
    {.name = "200,000 sockets (91,000 at port 20000), 1,000 new senders and 2 in its slot a second",
     .heldSockets = 91'000,
     .layout = SocketHolder::Layout::kOnePort,
     .newSendersPerSecond = 1'000,
     .slotSharingSendersPerSecond = 2,
     .spreadSockets = 109'000},
    {.name = "12,000 new senders a second", .newSendersPerSecond = 12'000},
    {.name = "15,000 new senders a second", .newSendersPerSecond = 15'000},
    {.name = "20,000 new senders a second", .newSendersPerSecond = 20'000},
    {.name = "50,000 new senders a second", .newSendersPerSecond = 50'000},
    {.name = "20 addresses, a new sender a datagram, 30,000 a second",
     .newSendersPerSecond = 30'000,
     .senderAddresses = 20},
    {.name = "20 addresses, a new sender a datagram, one process at full speed",
     .senderAddresses = 20,
     .fullSpeed = true},
    {.name = "20 addresses, a new sender a datagram, four processes at full speed",
     .senderAddresses = 20,
     .processes = 4,
     .fullSpeed = true},
};

// What the other user's senders reached, a second, and the share of one
// core their process took.
struct OthersSent {
  double newSenders = 0, longLived = 0, slotSharing = 0, cpuShare = 0;
};

// Seconds on the monotonic clock (async-signal-safe, for the children).
inline double MonotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The child that sends `traffic`'s heartbeats as `user` until `finish` is
// readable, paced by the millisecond; writes what it reached to `report`.
// Only async-signal-safe calls: the benchmark's process has threads.
[[noreturn]] inline void SendOthersTrafficAsChild(const passwd& user, std::uint16_t port, const std::string& heartbeat,
                                           const OthersTraffic& traffic, std::span<const std::uint16_t> slotPorts,
                                           int finish, int report) {
  BecomeOrExit(user);
  ::fcntl(finish, F_SETFL, O_NONBLOCK);
  sockaddr_in to = Ipv4At(platform::kLoopbackAddress, port);
  const auto send = [&](int fd) {
    ::sendto(fd, heartbeat.data(), heartbeat.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  long newSent = 0;
  // A new sender: a socket of its own (bound to the next of the addresses,
  // when the traffic names some), one heartbeat, closed at once.
  const auto sendNew = [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (traffic.senderAddresses > 0) {
      sockaddr_in at = Ipv4At(0x7F140000u + static_cast<std::uint32_t>(newSent % traffic.senderAddresses) + 1, 0);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) send(fd);
    } else {
      send(fd);
    }
    ::close(fd);
    ++newSent;
  };
  if (traffic.fullSpeed) {
    const double start = MonotonicSeconds();
    for (;;) {
      for (int i = 0; i < 256; ++i) sendNew();
      char byte;
      if (::read(finish, &byte, 1) >= 0) break;
    }
    const double elapsed = MonotonicSeconds() - start;
    const OthersSent sent{.newSenders = static_cast<double>(newSent) / elapsed,
                          .cpuShare = ProcessCpuSeconds() / elapsed};
    if (::write(report, &sent, sizeof sent) != sizeof sent) ::_exit(101);
    ::_exit(0);
  }
  std::array<int, kLongLivedAtMost> longLived{};
  const int longLivedCount = std::min(traffic.longLivedSenders, kLongLivedAtMost);
  for (int i = 0; i < longLivedCount; ++i) longLived[static_cast<std::size_t>(i)] = ::socket(AF_INET, SOCK_DGRAM, 0);
  const double start = MonotonicSeconds();
  timespec tick{};
  ::clock_gettime(CLOCK_MONOTONIC, &tick);
  long rounds = 0, slotSent = 0;
  double elapsed = 0;
  for (;;) {
    elapsed = MonotonicSeconds() - start;
    // Each stream's datagrams due by now.
    while (newSent < static_cast<long>(elapsed * traffic.newSendersPerSecond)) sendNew();
    for (; rounds < static_cast<long>(elapsed * kLongLivedPerSecond) && longLivedCount > 0; ++rounds)
      for (int i = 0; i < longLivedCount; ++i) send(longLived[static_cast<std::size_t>(i)]);
    for (; slotSent < static_cast<long>(elapsed * traffic.slotSharingSendersPerSecond); ++slotSent) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in at = Ipv4At(0x7F640000u + static_cast<std::uint32_t>(slotSent % 60'000) + 1,
                                     slotPorts[static_cast<std::size_t>(slotSent) % slotPorts.size()]);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) send(fd);
      ::close(fd);
    }
    char byte;
    if (::read(finish, &byte, 1) >= 0) break;
    tick.tv_nsec += 1'000'000;
    if (tick.tv_nsec >= 1'000'000'000) {
      tick.tv_nsec -= 1'000'000'000;
      ++tick.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr);
  }
  const double cpu = ProcessCpuSeconds();
  const OthersSent sent{.newSenders = static_cast<double>(newSent) / elapsed,
                        .longLived = static_cast<double>(rounds * longLivedCount) / elapsed,
                        .slotSharing = static_cast<double>(slotSent) / elapsed,
                        .cpuShare = cpu / elapsed};
  if (::write(report, &sent, sizeof sent) != sizeof sent) ::_exit(101);
  ::_exit(0);
}

// The other user's senders of `traffic`, each sending `heartbeat` (a
// datagram of the link's), in children of their own (traffic.processes),
// from their start until Stop.
class OthersSenders {
 public:
  OthersSenders(const passwd& user, std::uint16_t agentPort, const std::string& heartbeat,
                const OthersTraffic& traffic, std::span<const std::uint16_t> slotPorts) {
    if (::pipe(report_) != 0 || ::pipe(finish_) != 0) return;
    for (int i = 0; i < std::max(traffic.processes, 1); ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(finish_[1]);
        SendOthersTrafficAsChild(user, agentPort, heartbeat, traffic, slotPorts, finish_[0], report_[1]);
      }
      children_.push_back(child);
    }
  }
  ~OthersSenders() { Stop(); }
  OthersSenders(const OthersSenders&) = delete;
  OthersSenders& operator=(const OthersSenders&) = delete;

  bool started() const { return !children_.empty() && children_.front() > 0; }
  // Ends the children (their end of the pipe closes) and waits for them:
  // what they reached together.
  OthersSent Stop() {
    OthersSent sent;
    if (!started()) return sent;
    ::close(finish_[1]);
    for (std::size_t i = 0; i < children_.size(); ++i) {
      OthersSent one;
      if (::read(report_[0], &one, sizeof one) != sizeof one) continue;
      sent.newSenders += one.newSenders;
      sent.longLived += one.longLived;
      sent.slotSharing += one.slotSharing;
      sent.cpuShare += one.cpuShare;
    }
    for (const pid_t child : children_)
      if (child > 0) ::waitpid(child, nullptr, 0);
    for (const int fd : {report_[0], report_[1], finish_[0]}) ::close(fd);
    children_.clear();
    return sent;
  }

 private:
  int report_[2] = {-1, -1};
  int finish_[2] = {-1, -1};
  std::vector<pid_t> children_;
};


}  // namespace bench
