// Another user's many UDP sockets on the loopback network, for the
// benchmarks that measure the agent beside them: children that run as that
// user bind the sockets and hold them until the holder ends, and the first
// socket may send a datagram now and then (a heartbeat of the user's own).
//
// A process opens no more sockets than its descriptor limit (20,000 on many
// hosts, and only the hard limit can be reached without privilege), so the
// sockets are spread over as many children as that takes. Every call in a
// child is async-signal-safe: the benchmark's process has threads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/net.h"

namespace bench {

// The slots of the kernel's tables of UDP sockets (its
// net.ipv4.udp_hash_entries; a negative count is the initial namespace's,
// shared); 0 when this kernel does not say.
inline std::uint32_t UdpHashSlots() {
  const int fd = ::open("/proc/sys/net/ipv4/udp_hash_entries", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const long slots = std::labs(std::strtol(text, nullptr, 10));
  return slots > 0 && (slots & (slots - 1)) == 0 ? static_cast<std::uint32_t>(slots) : 0;
}

// The ports (from 1024 up) whose lookups walk the sockets at `port`. The
// kernel's second table puts a socket bound to (address, port) in slot
// (hash(address) ^ port) & (slots - 1), where every socket bound to every
// address (0.0.0.0, or ::) has the same hash(address); a lookup of a sender
// at (A, p) walks the slot of (A, p) and then, finding no socket bound to A
// itself, that of (0.0.0.0, p); and one that finds nothing there walks the
// slot of p in the first table, by port alone ((p + a per-host constant) &
// (slots - 1)), which holds every socket at a port with the same low bits,
// whatever its address (kernel 6.18, measured in owner_lookup_bench). The
// IPv6 lookup walks the same slots again (a v4-mapped address hashes as the
// IPv4 one, and :: as 0.0.0.0). So a closed sender at a port whose low bits
// equal `port`'s walks every socket at `port`, whatever either address; a
// live one bound to every address walks those bound to every address. A
// dump walks the first table. None when `slots` is not known.
inline std::vector<std::uint16_t> PortsSharingTheSlotOf(std::uint16_t port, std::uint32_t slots) {
  std::vector<std::uint16_t> ports;
  if (slots == 0 || slots > 65536) return ports;
  for (std::uint32_t p = port % slots; p <= 65535; p += slots)
    if (p >= 1024 && p != port) ports.push_back(static_cast<std::uint16_t>(p));
  return ports;
}

class SocketHolder {
 public:
  enum class Layout {
    // Every socket at one port, each on a loopback address of its own
    // (127.2.0.1 and up): the kernel keeps one port's sockets together.
    kOnePort,
    // Each socket on a port of its own below the host's ephemeral ports
    // (1024 up, on 127.3.0.1, 127.3.0.2, ...), so that the host can still
    // give ports out to the programs measured.
    kSpread,
    // Every socket at one port on every address (0.0.0.0, each with
    // SO_REUSEADDR): the kernel's table by address and port keeps them in
    // one slot too (PortsSharingTheSlotOf above). Each bind walks that slot, so
    // 100,000 take a few minutes to bind.
    kOnePortEveryAddress,
  };
  // What the first socket sends: `datagram` to `to` every `every` (an empty
  // datagram: nothing).
  struct Trickle {
    std::string datagram;
    platform::Endpoint to;
    std::chrono::milliseconds every{100};
  };

  SocketHolder(const passwd& user, int sockets, Layout layout, std::uint16_t port, Trickle trickle)
      : trickle_(std::move(trickle)) {
    if (::pipe(stop_) != 0 || ::pipe(report_) != 0) return;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Room in each child for its pipes and what it inherited.
    const int perChild = static_cast<int>(std::min<rlim_t>(limit.rlim_max, 1'000'000)) - 64;
    if (perChild <= 0) return;
    for (int from = 0; from < sockets; from += perChild) {
      const int count = std::min(perChild, sockets - from);
      const pid_t parent = ::getpid();
      const pid_t child = ::fork();
      if (child == 0) Hold(parent, user, from, count, layout, port, from == 0);
      if (child > 0) children_.push_back(child);
    }
    ::close(stop_[0]);
    ::close(report_[1]);
    for (std::size_t i = 0; i < children_.size(); ++i) {
      int bound = 0;
      if (::read(report_[0], &bound, sizeof bound) != sizeof bound) break;
      held_ += bound;
    }
  }
  SocketHolder(const passwd& user, int sockets, Layout layout, std::uint16_t port)
      : SocketHolder(user, sockets, layout, port, Trickle{{}, {}, std::chrono::milliseconds(100)}) {}
  ~SocketHolder() {
    ::close(stop_[1]);
    for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
    ::close(report_[0]);
  }
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;

  // The sockets bound in all (a port that another socket holds is passed over).
  int held() const { return held_; }

 private:
  // The address and port of socket `index`.
  static platform::Endpoint Address(int index, Layout layout, std::uint16_t port) {
    const auto i = static_cast<std::uint32_t>(index);
    if (layout == Layout::kOnePort) return {0x7F020000u + i + 1, port};
    if (layout == Layout::kOnePortEveryAddress) return {0, port};
    constexpr std::uint32_t kPorts = 31'000;  // 1024 up to the ephemeral ports (32768)
    return {0x7F030000u + i / kPorts + 1, static_cast<std::uint16_t>(1024 + i % kPorts)};
  }

  [[noreturn]] void Hold(pid_t parent, const passwd& user, int from, int count, Layout layout, std::uint16_t port,
                         bool sends) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    // Only its own pipe ends: none of the benchmark's sockets is held by the child.
    const auto low = static_cast<unsigned>(std::min(stop_[0], report_[1]));
    const auto high = static_cast<unsigned>(std::max(stop_[0], report_[1]));
    if (low > 3) ::close_range(3, low - 1, 0);
    if (high > low + 1) ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0u, 0);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (::setgid(user.pw_gid) != 0 || ::setuid(user.pw_uid) != 0) ::_exit(2);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the change of user cleared it
    int bound = 0;
    int firstFd = -1;
    for (int i = from; i < from + count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0) break;
      const int on = 1;
      if (layout == Layout::kOnePortEveryAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const platform::Endpoint at = Address(i, layout, port);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(at.address);
      address.sin_port = htons(at.port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        continue;
      }
      if (firstFd < 0) firstFd = fd;
      ++bound;
    }
    if (::write(report_[1], &bound, sizeof bound) != sizeof bound) ::_exit(3);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(trickle_.to.address);
    to.sin_port = htons(trickle_.to.port);
    const bool trickles = sends && firstFd >= 0 && !trickle_.datagram.empty();
    const int every = trickles ? static_cast<int>(trickle_.every.count()) : -1;
    for (;;) {
      // Ends when the holder closes its end of the pipe.
      pollfd stop{stop_[0], POLLIN, 0};
      const int n = ::poll(&stop, 1, every);
      if (n < 0 && errno == EINTR) continue;
      if (n != 0) ::_exit(0);
      ::sendto(firstFd, trickle_.datagram.data(), trickle_.datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
  }

  Trickle trickle_;
  int stop_[2] = {-1, -1};
  int report_[2] = {-1, -1};
  std::vector<pid_t> children_;
  int held_ = 0;
};

}  // namespace bench
