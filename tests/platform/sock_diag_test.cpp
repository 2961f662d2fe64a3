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

// The host's kernel takes the filter (it checks a filter's every jump before
// it runs it, and refuses the request otherwise) and keeps a dump to the
// sockets the filter names: counted here in the kernel's own messages,
// before the parser keeps to the same rule.
TEST(UdpSocketDump, the_kernel_takes_the_loopback_filter_and_sends_only_those_sockets) {
  struct Bound {
    int family;
    const char* address;
    bool sent;  // in the kernel's reply
  };
  const std::vector<Bound> bound = {
      {AF_INET, "127.0.0.1", true},
      {AF_INET, "127.0.0.2", true},
      {AF_INET, "0.0.0.0", true},
      {AF_INET6, "::", true},
      {AF_INET6, "::ffff:127.0.0.1", true},
      {AF_INET6, "::1", false},
  };
  std::vector<int> sockets;
  std::vector<std::uint64_t> inodes;
  for (const Bound& b : bound) {
    const int fd = ::socket(b.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage at{};
    socklen_t length = 0;
    if (b.family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(at);
      in.sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, b.address, &in.sin_addr), 1);
      length = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
      in6.sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, b.address, &in6.sin6_addr), 1);
      length = sizeof in6;
    }
    if (fd >= 0) sockets.push_back(fd);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), length) != 0) {
      for (const int open : sockets) ::close(open);
      if (b.family == AF_INET6) GTEST_SKIP() << "no IPv6 on this host";
      FAIL() << b.address;
    }
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    inodes.push_back(info.st_ino);
  }
  const int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  ASSERT_GE(netlink, 0);
  const std::vector<char> filter = platform::LoopbackUdpDumpFilter();
  // Our sockets (by inode) among the kernel's messages, of each family.
  std::vector<bool> sent(bound.size(), false);
  for (const std::uint8_t family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 body{};
    body.sdiag_family = family;
    body.sdiag_protocol = IPPROTO_UDP;
    body.idiag_states = ~0u;
    nlattr attribute{};
    attribute.nla_type = INET_DIAG_REQ_BYTECODE;
    attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + filter.size());
    std::string request = BytesOf(body) + BytesOf(attribute) + std::string(filter.begin(), filter.end());
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(request.size()));
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = kSequence;
    request = BytesOf(header) + request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ASSERT_EQ(::sendto(netlink, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                       sizeof kernel),
              static_cast<ssize_t>(request.size()));
    std::vector<char> buffer(32 * 1024);
    for (bool done = false; !done;) {
      const ssize_t received = ::recv(netlink, buffer.data(), buffer.size(), 0);
      ASSERT_GT(received, 0);
      std::vector<UdpSocketRecord> records;
      int kernelError = 0;
      const DumpProgress progress = platform::ParseUdpSocketDump(
          std::span<const char>(buffer.data(), static_cast<std::size_t>(received)), kSequence, records,
          kernelError);
      ASSERT_NE(progress, DumpProgress::kFailed) << "the kernel answered " << kernelError;
      done = progress == DumpProgress::kDone;
      for (std::size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<std::size_t>(received);) {
        nlmsghdr message;
        std::memcpy(&message, buffer.data() + at, sizeof message);
        if (message.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
          inet_diag_msg record;
          std::memcpy(&record, buffer.data() + at + NLMSG_HDRLEN, sizeof record);
          for (std::size_t i = 0; i < bound.size(); ++i)
            if (record.idiag_inode == inodes[i]) sent[i] = true;
        }
        at += NLMSG_ALIGN(message.nlmsg_len);
      }
    }
  }
  for (std::size_t i = 0; i < bound.size(); ++i) EXPECT_EQ(sent[i], bound[i].sent) << bound[i].address;
  ::close(netlink);
  for (const int fd : sockets) ::close(fd);
}

}  // namespace
