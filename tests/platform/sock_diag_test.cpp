#include "platform/sock_diag.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::DumpProgress;
using platform::Endpoint;
using platform::UdpSocketRecord;

constexpr std::uint32_t kSequence = 7;

// One netlink message of `type` answering request `sequence`, carrying `body`.
std::string Message(std::uint16_t type, std::uint32_t sequence, const std::string& body) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_MULTI;
  header.nlmsg_seq = sequence;
  std::string bytes(NLMSG_ALIGN(header.nlmsg_len), '\0');
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + NLMSG_HDRLEN, body.data(), body.size());
  return bytes;
}

template <typename T>
std::string BytesOf(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// A UDP socket as the kernel's record gives it. Addresses are text of the
// socket's family; none: unspecified.
struct Described {
  std::uint8_t family = AF_INET;
  const char* local = nullptr;
  std::uint16_t port = 50001;
  const char* remote = nullptr;
  std::uint16_t remotePort = 0;
  std::uint32_t uid = 1000;
  std::uint32_t inode = 4242;
  std::uint32_t device = 0;
  std::optional<bool> v6Only;  // the attribute, as the kernel adds it to an IPv6 socket's record
};

void PutAddress(std::uint8_t family, const char* text, std::uint32_t (&to)[4]) {
  if (text != nullptr) {
    ASSERT_EQ(::inet_pton(family, text, to), 1) << text;
  }
}

// The message that describes `d`, answering request `sequence`.
std::string SocketMessage(const Described& d, std::uint32_t sequence = kSequence) {
  inet_diag_msg record{};
  record.idiag_family = d.family;
  record.idiag_state = d.remote != nullptr ? TCP_ESTABLISHED : TCP_CLOSE;
  record.id.idiag_sport = htons(d.port);
  record.id.idiag_dport = htons(d.remotePort);
  PutAddress(d.family, d.local, record.id.idiag_src);
  PutAddress(d.family, d.remote, record.id.idiag_dst);
  record.id.idiag_if = d.device;
  record.idiag_uid = d.uid;
  record.idiag_inode = d.inode;
  std::string body = BytesOf(record);
  body.resize(NLMSG_ALIGN(body.size()), '\0');
  if (d.v6Only) {
    rtattr attribute{};
    attribute.rta_type = INET_DIAG_SKV6ONLY;
    attribute.rta_len = RTA_LENGTH(1);
    body += BytesOf(attribute);
    body += static_cast<char>(*d.v6Only ? 1 : 0);
    body.resize(RTA_ALIGN(body.size()), '\0');
  }
  return Message(SOCK_DIAG_BY_FAMILY, sequence, body);
}

std::string Done(int result = 0, std::uint32_t sequence = kSequence) {
  return Message(NLMSG_DONE, sequence, BytesOf(result));
}

std::string Error(int error, std::uint32_t sequence = kSequence) {
  nlmsgerr answer{};
  answer.error = -error;
  return Message(NLMSG_ERROR, sequence, BytesOf(answer));
}

UdpSocketRecord Record(std::uint32_t address, std::uint16_t port, Endpoint remote = {}, std::uint32_t uid = 1000,
                       bool boundToDevice = false) {
  return UdpSocketRecord{.local = {address, port}, .remote = remote, .uid = uid, .inode = 4242,
                         .boundToDevice = boundToDevice};
}

TEST(UdpSocketDump, each_socket_that_can_take_a_loopback_datagram_becomes_a_record_and_no_other) {
  constexpr std::uint32_t kLoopback = 0x7F000001, kLoopback2 = 0x7F000002;
  struct Case {
    const char* name;
    std::string reply;  // what one receive gave
    std::vector<UdpSocketRecord> records;
    DumpProgress progress;
    int kernelError = 0;
  };
  const std::vector<Case> cases = {
      {"IPv4 on the loopback address", SocketMessage({.local = "127.0.0.1"}), {Record(kLoopback, 50001)},
       DumpProgress::kMore},
      {"IPv4 on another loopback address", SocketMessage({.local = "127.0.0.2"}), {Record(kLoopback2, 50001)},
       DumpProgress::kMore},
      {"IPv4 on every address", SocketMessage({.local = "0.0.0.0"}), {Record(0, 50001)}, DumpProgress::kMore},
      {"IPv4 on an address off the loopback network", SocketMessage({.local = "192.168.1.5"}), {},
       DumpProgress::kMore},
      {"IPv4 connected", SocketMessage({.local = "127.0.0.1", .remote = "127.0.0.1", .remotePort = 4000}),
       {Record(kLoopback, 50001, {kLoopback, 4000})}, DumpProgress::kMore},
      {"IPv4 bound to a device", SocketMessage({.local = "0.0.0.0", .device = 2}),
       {Record(0, 50001, {}, 1000, true)}, DumpProgress::kMore},
      {"IPv4 without an inode (on its way out)", SocketMessage({.local = "127.0.0.1", .inode = 0}), {},
       DumpProgress::kMore},
      {"IPv6 on a v4-mapped loopback address",
       SocketMessage({.family = AF_INET6, .local = "::ffff:127.0.0.1", .uid = 65534, .v6Only = false}),
       {Record(kLoopback, 50001, {}, 65534)}, DumpProgress::kMore},
      {"IPv6 dual-stack on every address", SocketMessage({.family = AF_INET6, .local = "::", .v6Only = false}),
       {Record(0, 50001)}, DumpProgress::kMore},
      {"IPv6 on ::ffff:0.0.0.0", SocketMessage({.family = AF_INET6, .local = "::ffff:0.0.0.0", .v6Only = false}),
       {Record(0, 50001)}, DumpProgress::kMore},
      {"IPv6-only on every address", SocketMessage({.family = AF_INET6, .local = "::", .v6Only = true}), {},
       DumpProgress::kMore},
      {"IPv6 on ::1", SocketMessage({.family = AF_INET6, .local = "::1", .v6Only = false}), {},
       DumpProgress::kMore},
      {"IPv6 connected to a v4-mapped peer",
       SocketMessage({.family = AF_INET6, .local = "::", .remote = "::ffff:127.0.0.1", .remotePort = 4000,
                      .v6Only = false}),
       {Record(0, 50001, {kLoopback, 4000})}, DumpProgress::kMore},
      {"IPv6 connected to an IPv6 peer",
       SocketMessage({.family = AF_INET6, .local = "::", .remote = "::1", .remotePort = 4000, .v6Only = false}), {},
       DumpProgress::kMore},
      {"several in one receive, then the end",
       SocketMessage({.local = "127.0.0.1", .port = 1}) + SocketMessage({.local = "0.0.0.0", .port = 2}) + Done(),
       {Record(kLoopback, 1), Record(0, 2)}, DumpProgress::kDone},
      {"the rest of an earlier request is passed over",
       SocketMessage({.local = "127.0.0.1", .port = 1}, kSequence - 1) + Done(0, kSequence - 1) +
           SocketMessage({.local = "127.0.0.1", .port = 2}),
       {Record(kLoopback, 2)}, DumpProgress::kMore},
      {"the end of a dump that failed half way", SocketMessage({.local = "127.0.0.1"}) + Done(-EINTR),
       {Record(kLoopback, 50001)}, DumpProgress::kFailed, EINTR},
      {"the kernel refuses the request", Error(EINVAL), {}, DumpProgress::kFailed, EINVAL},
      {"a message longer than what came", SocketMessage({.local = "127.0.0.1"}).substr(0, 40), {},
       DumpProgress::kFailed},
      {"a message too short for a record", Message(SOCK_DIAG_BY_FAMILY, kSequence, std::string(8, '\0')), {},
       DumpProgress::kFailed},
      {"nothing", "", {}, DumpProgress::kMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UdpSocketRecord> records;
    int kernelError = 0;
    EXPECT_EQ(platform::ParseUdpSocketDump(c.reply, kSequence, records, kernelError), c.progress);
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(kernelError, c.kernelError);
  }
}

// A dump for the sockets beside a sender keeps every socket that could send
// a datagram from the port with 127.0.0.1 as its source: any IPv4 socket,
// whatever its address (a sender names its source address itself,
// IP_PKTINFO), connected or not, and the IPv6 ones that speak IPv4.
TEST(UdpSocketDump, a_dump_for_a_ports_senders_keeps_every_socket_that_can_send_ipv4_from_it) {
  constexpr std::uint32_t kLoopback = 0x7F000001;
  struct Case {
    const char* name;
    std::string reply;
    std::vector<UdpSocketRecord> records;
  };
  const std::vector<Case> cases = {
      {"IPv4 on the loopback address", SocketMessage({.local = "127.0.0.1"}), {Record(kLoopback, 50001)}},
      {"IPv4 on every address", SocketMessage({.local = "0.0.0.0"}), {Record(0, 50001)}},
      {"IPv4 on an address off the loopback network", SocketMessage({.local = "192.168.1.5"}),
       {Record(0xC0A80105, 50001)}},
      {"IPv4 connected elsewhere (sendto names another peer)",
       SocketMessage({.local = "127.0.0.3", .remote = "10.0.0.1", .remotePort = 9}),
       {Record(0x7F000003, 50001, {0x0A000001, 9})}},
      {"IPv6 dual-stack on every address", SocketMessage({.family = AF_INET6, .local = "::", .v6Only = false}),
       {Record(0, 50001)}},
      {"IPv6 on a v4-mapped address",
       SocketMessage({.family = AF_INET6, .local = "::ffff:127.0.0.9", .v6Only = false}),
       {Record(0x7F000009, 50001)}},
      {"IPv6 dual-stack connected to an IPv6 peer",
       SocketMessage({.family = AF_INET6, .local = "::", .remote = "::1", .remotePort = 4000, .v6Only = false}),
       {Record(0, 50001, {0, 4000})}},
      {"IPv6-only on every address", SocketMessage({.family = AF_INET6, .local = "::", .v6Only = true}), {}},
      {"IPv6 on ::1", SocketMessage({.family = AF_INET6, .local = "::1", .v6Only = false}), {}},
      {"IPv4 without an inode (on its way out)", SocketMessage({.local = "127.0.0.1", .inode = 0}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UdpSocketRecord> records;
    int kernelError = 0;
    EXPECT_EQ(platform::ParseUdpSocketDump(c.reply, kSequence, records, kernelError,
                                           platform::UdpDumpKeep::kIpv4Senders),
              DumpProgress::kMore);
    EXPECT_EQ(records, c.records);
  }
}

// What the host's kernel sends for a dump of the UDP sockets of both
// families with `filter`: the inodes of the sockets in its messages, and
// the records the parser keeps of them. The kernel checks a filter's every
// jump before it runs it and refuses the request otherwise: `kernelError`
// is its answer then.
struct KernelDump {
  std::vector<std::uint64_t> sent;
  std::vector<UdpSocketRecord> records;
  int kernelError = 0;
};

KernelDump DumpWith(const std::vector<char>& filter) {
  KernelDump dump;
  const int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  EXPECT_GE(netlink, 0);
  if (netlink < 0) return dump;
  for (const std::uint8_t family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 body{};
    body.sdiag_family = family;
    body.sdiag_protocol = IPPROTO_UDP;
    body.idiag_states = ~0u;
    nlattr attribute{};
    attribute.nla_type = INET_DIAG_REQ_BYTECODE;
    attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + filter.size());
    std::string request = BytesOf(body) + BytesOf(attribute) + std::string(filter.begin(), filter.end());
    request.resize(NLA_ALIGN(request.size()), '\0');
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(request.size()));
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = kSequence;
    request = BytesOf(header) + request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    EXPECT_EQ(::sendto(netlink, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                       sizeof kernel),
              static_cast<ssize_t>(request.size()));
    std::vector<char> buffer(32 * 1024);
    for (bool done = false; !done;) {
      const ssize_t received = ::recv(netlink, buffer.data(), buffer.size(), 0);
      EXPECT_GT(received, 0);
      if (received <= 0) break;
      const DumpProgress progress = platform::ParseUdpSocketDump(
          std::span<const char>(buffer.data(), static_cast<std::size_t>(received)), kSequence, dump.records,
          dump.kernelError);
      if (progress == DumpProgress::kFailed) {
        ::close(netlink);
        return dump;
      }
      done = progress == DumpProgress::kDone;
      for (std::size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<std::size_t>(received);) {
        nlmsghdr message;
        std::memcpy(&message, buffer.data() + at, sizeof message);
        if (message.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
          inet_diag_msg record;
          std::memcpy(&record, buffer.data() + at + NLMSG_HDRLEN, sizeof record);
          dump.sent.push_back(record.idiag_inode);
        }
        at += NLMSG_ALIGN(message.nlmsg_len);
      }
    }
  }
  ::close(netlink);
  return dump;
}

// A UDP socket of this test, bound to a port the host picks.
struct Bound {
  int family;
  const char* address;
  bool v6Only = false;
  bool sent;  // the filter passes it (by its address)
};

// A socket bound as `b` says: its descriptor (-1: this host has no such
// family), its port and its inode.
struct Held {
  int fd = -1;
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
};

Held Bind(const Bound& b) {
  Held held;
  held.fd = ::socket(b.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (held.fd < 0) return held;
  sockaddr_storage at{};
  socklen_t length = 0;
  if (b.family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(at);
    in.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, b.address, &in.sin_addr), 1);
    length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
    in6.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, b.address, &in6.sin6_addr), 1);
    length = sizeof in6;
    const int on = b.v6Only ? 1 : 0;
    EXPECT_EQ(::setsockopt(held.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
  }
  if (::bind(held.fd, reinterpret_cast<sockaddr*>(&at), length) != 0 ||
      ::getsockname(held.fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    ::close(held.fd);
    held.fd = -1;
    return held;
  }
  held.port = ntohs(b.family == AF_INET ? reinterpret_cast<sockaddr_in&>(at).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(at).sin6_port);
  struct stat info {};
  EXPECT_EQ(::fstat(held.fd, &info), 0);
  held.inode = info.st_ino;
  return held;
}

// The sockets of `bound`, each bound, closed when dropped; empty when an
// IPv6 one cannot be made (a host without IPv6).
class HeldSockets {
 public:
  explicit HeldSockets(const std::vector<Bound>& bound) {
    for (const Bound& b : bound) {
      held_.push_back(Bind(b));
      if (held_.back().fd < 0) {
        EXPECT_EQ(b.family, AF_INET6) << "cannot bind " << b.address;
        Close();
        return;
      }
    }
  }
  ~HeldSockets() { Close(); }
  HeldSockets(const HeldSockets&) = delete;
  HeldSockets& operator=(const HeldSockets&) = delete;
  bool empty() const { return held_.empty(); }
  const Held& operator[](std::size_t i) const { return held_[i]; }

 private:
  void Close() {
    for (const Held& h : held_)
      if (h.fd >= 0) ::close(h.fd);
    held_.clear();
  }
  std::vector<Held> held_;
};

bool Contains(const std::vector<std::uint64_t>& inodes, std::uint64_t inode) {
  return std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
}

// The host's kernel takes the filter and keeps a dump to the sockets the
// filter names: counted here in the kernel's own messages, before the
// parser keeps to the same rule.
TEST(UdpSocketDump, the_kernel_takes_the_loopback_filter_and_sends_only_those_sockets) {
  const std::vector<Bound> bound = {
      {AF_INET, "127.0.0.1", false, true},        {AF_INET, "127.0.0.2", false, true},
      {AF_INET, "0.0.0.0", false, true},          {AF_INET6, "::", false, true},
      {AF_INET6, "::ffff:127.0.0.1", false, true}, {AF_INET6, "::1", false, false},
  };
  const HeldSockets sockets(bound);
  if (sockets.empty()) GTEST_SKIP() << "no IPv6 on this host";
  const KernelDump dump = DumpWith(platform::LoopbackUdpDumpFilter());
  ASSERT_EQ(dump.kernelError, 0) << "the kernel refused the filter";
  for (std::size_t i = 0; i < bound.size(); ++i)
    EXPECT_EQ(Contains(dump.sent, sockets[i].inode), bound[i].sent) << bound[i].address;
}

// The runs of consecutive ports among `ports`, counted here apart from the
// filter's own count.
std::size_t RunsOf(std::vector<std::uint16_t> ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  std::size_t runs = 0;
  for (std::size_t i = 0; i < ports.size(); ++i) runs += i == 0 || ports[i] != ports[i - 1] + 1 ? 1 : 0;
  return runs;
}

// A filter with ports: the kernel takes it for any number of runs of ports
// up to what one filter names (its search tree is of another shape for each
// count), and a dump with it names exactly the sockets at those ports that
// the loopback filter names (both families, dual-stack IPv6), while the
// parser passes over an IPv6-only one at such a port. Each count asks for
// another half of this test's sockets, each alone or within a run of ports
// (at its first port, its last, or inside it), while the other half sit
// just beside runs that are asked for; the rest of the runs are ports that
// none of them holds.
TEST(UdpSocketDump, a_dump_at_ports_names_exactly_the_sockets_at_those_ports) {
  const std::vector<Bound> bound = {
      {AF_INET, "127.0.0.1", false, true},         {AF_INET, "127.0.0.2", false, true},
      {AF_INET, "0.0.0.0", false, true},           {AF_INET6, "::", false, true},
      {AF_INET6, "::", true, true},                {AF_INET6, "::ffff:127.0.0.1", false, true},
      {AF_INET6, "::1", false, false},             {AF_INET, "127.0.0.1", false, true},
  };
  const HeldSockets sockets(bound);
  if (sockets.empty()) GTEST_SKIP() << "no IPv6 on this host";
  std::vector<std::uint16_t> ours;
  for (std::size_t i = 0; i < bound.size(); ++i) ours.push_back(sockets[i].port);
  // Whether a port is at most 4 from one of ours.
  const auto nearOurs = [&](std::uint32_t port) {
    return std::any_of(ours.begin(), ours.end(), [&](std::uint16_t p) { return port + 4 >= p && port <= p + 4u; });
  };
  // A run of ports from `first` to `last`, none of ours but `except`.
  const auto runOf = [&](int first, int last, std::uint16_t except) {
    std::vector<std::uint16_t> run;
    for (int port = first; port <= last; ++port) {
      if (port < 1 || port > 65535) return std::vector<std::uint16_t>{};
      if (port != except && std::find(ours.begin(), ours.end(), port) != ours.end()) return std::vector<std::uint16_t>{};
      run.push_back(static_cast<std::uint16_t>(port));
    }
    return run;
  };
  std::vector<std::size_t> counts;
  for (std::size_t n = 1; n <= 40; ++n) counts.push_back(n);
  for (const std::size_t n : {63, 64, 65, 255, 256, 257, 1000, 1023, 1024}) counts.push_back(n);
  ASSERT_EQ(counts.back(), platform::kUdpDumpFilterRunsAtMost);
  for (const std::size_t count : counts) {
    SCOPED_TRACE("runs: " + std::to_string(count));
    std::vector<std::uint16_t> ports;
    std::vector<bool> asked(bound.size(), false);
    for (std::size_t i = 0; i < bound.size() && RunsOf(ports) + 1 < count; ++i) {
      const int p = sockets[i].port;
      const std::size_t shape = (i + count) % 6;
      // Asked: alone, at a run's first port, at its last, inside it. Not
      // asked: a run that ends just before it, or begins just after it.
      const std::vector<std::uint16_t> run = shape == 0   ? runOf(p, p, sockets[i].port)
                                             : shape == 1 ? runOf(p, p + 2, sockets[i].port)
                                             : shape == 2 ? runOf(p - 2, p, sockets[i].port)
                                             : shape == 3 ? runOf(p - 1, p + 1, sockets[i].port)
                                             : shape == 4 ? runOf(p - 3, p - 1, 0)
                                                          : runOf(p + 1, p + 3, 0);
      if (run.empty()) continue;
      ports.insert(ports.end(), run.begin(), run.end());
      asked[i] = shape < 4;
    }
    // Ports that none of ours holds, spread over the whole range, before and
    // after ours; some twice (duplicates are one port).
    for (std::uint32_t k = 1; RunsOf(ports) < count; ++k) {
      const std::uint32_t port = 1 + (k * 7919u) % 65535u;
      if (nearOurs(port)) continue;
      ports.push_back(static_cast<std::uint16_t>(port));
      if (k % 5 == 0) ports.push_back(static_cast<std::uint16_t>(port));
    }
    ASSERT_EQ(RunsOf(ports), count);
    std::rotate(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(ports.size() / 3), ports.end());
    const std::vector<char> filter = platform::LoopbackUdpDumpFilter(ports);
    ASSERT_FALSE(filter.empty());
    const KernelDump dump = DumpWith(filter);
    ASSERT_EQ(dump.kernelError, 0) << "the kernel refused the filter";
    for (std::size_t i = 0; i < bound.size(); ++i) {
      SCOPED_TRACE(std::string(bound[i].address) + (bound[i].v6Only ? " (IPv6 only)" : "") + " asked " +
                   std::to_string(asked[i]));
      EXPECT_EQ(Contains(dump.sent, sockets[i].inode), asked[i] && bound[i].sent);
      const bool recorded = std::any_of(dump.records.begin(), dump.records.end(),
                                        [&](const UdpSocketRecord& r) { return r.inode == sockets[i].inode; });
      EXPECT_EQ(recorded, asked[i] && bound[i].sent && !bound[i].v6Only);
    }
    // Whatever else the host holds, nothing comes from a port not asked for.
    for (const UdpSocketRecord& r : dump.records)
      EXPECT_NE(std::find(ports.begin(), ports.end(), r.local.port), ports.end()) << r.local.port;
  }
}

TEST(UdpSocketDump, a_filter_at_no_ports_passes_no_socket_and_one_at_too_many_runs_is_none) {
  const HeldSockets sockets({{AF_INET, "127.0.0.1", false, true}, {AF_INET, "0.0.0.0", false, true}});
  ASSERT_FALSE(sockets.empty());
  const std::vector<char> none = platform::LoopbackUdpDumpFilter(std::span<const std::uint16_t>{});
  ASSERT_FALSE(none.empty());
  const KernelDump dump = DumpWith(none);
  ASSERT_EQ(dump.kernelError, 0) << "the kernel refused the filter";
  EXPECT_TRUE(dump.sent.empty());
  // Every other port: as many runs as ports.
  std::vector<std::uint16_t> tooMany;
  for (std::size_t i = 0; i <= platform::kUdpDumpFilterRunsAtMost; ++i)
    tooMany.push_back(static_cast<std::uint16_t>(2 * i + 1));
  EXPECT_TRUE(platform::LoopbackUdpDumpFilter(tooMany).empty());
  // The same ports again and again are one port.
  const std::vector<std::uint16_t> repeated(platform::kUdpDumpFilterRunsAtMost * 2, sockets[0].port);
  const KernelDump once = DumpWith(platform::LoopbackUdpDumpFilter(repeated));
  ASSERT_EQ(once.kernelError, 0);
  EXPECT_TRUE(Contains(once.sent, sockets[0].inode));
  EXPECT_FALSE(Contains(once.sent, sockets[1].inode));
}

// A run of ports, alone in its filter, passes its own ports, from its first
// to its last, and none beside it, however long it is.
TEST(UdpSocketDump, a_run_of_ports_passes_its_own_ports_only) {
  const HeldSockets sockets({{AF_INET, "127.0.0.1", false, true}});
  ASSERT_FALSE(sockets.empty());
  const int p = sockets[0].port;
  struct Case {
    const char* name;
    int first, last;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"its port first", p, p + 2, true},
      {"its port last", p - 2, p, true},
      {"its port inside", p - 1, p + 1, true},
      {"just after its port", p + 1, p + 3, false},
      {"just before its port", p - 3, p - 1, false},
      {"every port from 1 up to it", 1, p, true},
      {"every port from just after it", p + 1, 65535, false},
      {"every port", 1, 65535, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint16_t> run;
    for (int port = std::max(c.first, 1); port <= std::min(c.last, 65535); ++port)
      run.push_back(static_cast<std::uint16_t>(port));
    if (run.empty()) continue;
    const std::vector<char> filter = platform::LoopbackUdpDumpFilter(run);
    ASSERT_FALSE(filter.empty());
    const KernelDump dump = DumpWith(filter);
    ASSERT_EQ(dump.kernelError, 0);
    EXPECT_EQ(Contains(dump.sent, sockets[0].inode), c.sent);
  }
}

TEST(UdpSocketDump, one_filter_names_the_ports_of_as_many_runs_as_it_may) {
  const std::size_t most = platform::kUdpDumpFilterRunsAtMost;
  // Ports 2, 4, 6, ...: each its own run.
  const auto apart = [](std::size_t count) {
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 1; i <= count; ++i) ports.push_back(static_cast<std::uint16_t>(2 * i));
    return ports;
  };
  struct Case {
    const char* name;
    std::vector<std::uint16_t> ports;
    std::size_t named;
  };
  std::vector<Case> cases = {
      {"none", {}, 0},
      {"a few", {5, 9, 10, 11, 40}, 5},
      {"as many runs as one filter names", apart(most), most},
      {"one run more", apart(most + 1), most},
      {"many more", apart(3 * most), most},
  };
  // The last run goes on: its next port still belongs to it, the one after
  // a gap does not.
  std::vector<std::uint16_t> goesOn = apart(most);
  goesOn.push_back(static_cast<std::uint16_t>(goesOn.back() + 1));
  goesOn.push_back(static_cast<std::uint16_t>(goesOn.back() + 2));
  cases.push_back({"the last run goes on", goesOn, most + 1});
  std::vector<std::uint16_t> long_(5000);
  for (std::size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<std::uint16_t>(100 + i);
  cases.push_back({"one long run", long_, long_.size()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t named = platform::PortsOfOneFilter(c.ports);
    EXPECT_EQ(named, c.named);
    EXPECT_FALSE(platform::LoopbackUdpDumpFilter(std::span(c.ports).first(named)).empty());
  }
}

}  // namespace
