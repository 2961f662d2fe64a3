#include "platform/sock_diag.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

std::optional<std::uint32_t> SpokenIpv4(std::uint8_t family, const std::uint32_t (&address)[4]) {
  if (family == AF_INET) return ntohl(address[0]);
  if (family != AF_INET6 || address[0] != 0 || address[1] != 0) return std::nullopt;
  if (address[2] == 0 && address[3] == 0) return 0;
  if (address[2] != htonl(0xFFFF)) return std::nullopt;
  return ntohl(address[3]);
}

void MapIpv4(std::uint32_t address, std::uint32_t (&to)[4]) {
  to[0] = 0;
  to[1] = 0;
  to[2] = htonl(0xFFFF);
  to[3] = htonl(address);
}

bool IsLoopbackAddress(std::uint32_t address) {
  constexpr std::uint32_t kLoopbackNetwork = 0x7F000000;
  constexpr std::uint32_t kNetworkMask = 0xFF000000;
  return (address & kNetworkMask) == kLoopbackNetwork;
}

std::optional<DiagnosedSocket> ReadDiagnosedSocket(std::span<const char> message) {
  nlmsghdr header;
  if (message.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, message.data(), sizeof header);
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len > message.size() ||
      header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  DiagnosedSocket found;
  std::memcpy(&found.record, message.data() + NLMSG_HDRLEN, sizeof found.record);
  // The kernel adds to every IPv6 socket's record whether it is IPv6-only
  // (INET_DIAG_SKV6ONLY); an IPv4 socket's has none. The attributes follow
  // the record, each aligned to four bytes.
  std::size_t at = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(inet_diag_msg)));
  while (at + sizeof(rtattr) <= header.nlmsg_len) {
    rtattr attribute;
    std::memcpy(&attribute, message.data() + at, sizeof attribute);
    if (attribute.rta_len < sizeof attribute || attribute.rta_len > header.nlmsg_len - at) break;
    if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len > RTA_LENGTH(0))
      found.v6Only = message[at + RTA_LENGTH(0)] != 0;
    at += RTA_ALIGN(attribute.rta_len);
  }
  return found;
}

namespace {

// One condition of the filter: the socket's own address is within
// `prefixBits` of `address` (four bytes for AF_INET, sixteen for AF_INET6,
// network order). For an IPv6 socket an AF_INET condition looks at its
// v4-mapped address. One that holds goes on to the jump that follows it; one
// that does not jumps over that jump (four bytes) to the next condition, and
// the last one's past the end of the code, which refuses the socket.
void AppendSourceCondition(std::vector<char>& code, std::uint8_t family, std::uint8_t prefixBits,
                           std::span<const std::uint32_t> address) {
  const std::size_t addressBytes = address.size_bytes();
  const auto length = static_cast<std::uint16_t>(sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + addressBytes);
  const inet_diag_bc_op op{.code = INET_DIAG_BC_S_COND, .yes = static_cast<std::uint8_t>(length),
                           .no = static_cast<std::uint16_t>(length + 4)};
  inet_diag_hostcond condition{};
  condition.family = family;
  condition.prefix_len = prefixBits;
  condition.port = -1;  // any port
  const std::size_t at = code.size();
  code.resize(at + length);
  std::memcpy(code.data() + at, &op, sizeof op);
  std::memcpy(code.data() + at + sizeof op, &condition, sizeof condition);
  std::memcpy(code.data() + at + sizeof op + sizeof condition, address.data(), addressBytes);
}

}  // namespace

std::vector<char> LoopbackUdpDumpFilter() {
  // The kernel runs the code from its start: each operation that holds
  // advances by its `yes`, one that does not by its `no`. A socket is kept
  // when the run ends exactly at the code's end, and refused when it jumps
  // past it. Three conditions joined by "or": a condition that holds lands
  // on the jump after it, which always takes its `no`, straight to the end.
  const std::uint32_t loopbackNetwork[1] = {htonl(0x7F000000)};
  const std::uint32_t everyIpv4[1] = {0};
  const std::uint32_t everyIpv6[4] = {0, 0, 0, 0};
  struct Condition {
    std::uint8_t family;
    std::uint8_t prefixBits;
    std::span<const std::uint32_t> address;
  };
  const Condition conditions[] = {
      {AF_INET, 8, loopbackNetwork},
      {AF_INET, 32, everyIpv4},
      {AF_INET6, 128, everyIpv6},
  };
  const auto lengthOf = [](const Condition& c) {
    return sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + c.address.size_bytes();
  };
  std::vector<char> code;
  for (std::size_t i = 0; i < std::size(conditions); ++i) {
    const bool last = i + 1 == std::size(conditions);
    AppendSourceCondition(code, conditions[i].family, conditions[i].prefixBits, conditions[i].address);
    if (last) break;
    // The jump: from its own start, past itself and every later condition
    // and jump, to the end.
    std::size_t rest = sizeof(inet_diag_bc_op);
    for (std::size_t j = i + 1; j < std::size(conditions); ++j)
      rest += lengthOf(conditions[j]) + (j + 1 < std::size(conditions) ? sizeof(inet_diag_bc_op) : 0);
    const inet_diag_bc_op jump{.code = INET_DIAG_BC_JMP, .yes = 4, .no = static_cast<std::uint16_t>(rest)};
    const std::size_t at = code.size();
    code.resize(at + sizeof jump);
    std::memcpy(code.data() + at, &jump, sizeof jump);
  }
  return code;
}

namespace {

// The record of a socket that can take an IPv4 datagram on the loopback
// network; none for any other.
std::optional<UdpSocketRecord> LoopbackReceiver(const DiagnosedSocket& found) {
  const inet_diag_msg& r = found.record;
  const std::optional<std::uint32_t> local = SpokenIpv4(r.idiag_family, r.id.idiag_src);
  const std::optional<std::uint32_t> remote = SpokenIpv4(r.idiag_family, r.id.idiag_dst);
  if (!local || (*local != 0 && !IsLoopbackAddress(*local))) return std::nullopt;
  // Connected to an IPv6 peer: it takes that peer's datagrams only.
  if (!remote) return std::nullopt;
  if (found.v6Only || r.idiag_inode == 0) return std::nullopt;
  return UdpSocketRecord{.local = {*local, ntohs(r.id.idiag_sport)},
                         .remote = {*remote, ntohs(r.id.idiag_dport)},
                         .uid = r.idiag_uid,
                         .inode = r.idiag_inode,
                         .boundToDevice = r.id.idiag_if != 0};
}

}  // namespace

DumpProgress ParseUdpSocketDump(std::span<const char> received, std::uint32_t sequence,
                                std::vector<UdpSocketRecord>& records, int& kernelError) {
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= received.size();) {
    nlmsghdr header;
    std::memcpy(&header, received.data() + at, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > received.size() - at) return DumpProgress::kFailed;
    const std::span<const char> message = received.subspan(at, header.nlmsg_len);
    const std::size_t bodyBytes = header.nlmsg_len - NLMSG_HDRLEN;
    at += NLMSG_ALIGN(header.nlmsg_len);
    if (header.nlmsg_seq != sequence) continue;  // the rest of an earlier request
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error{};
      if (bodyBytes >= sizeof error) std::memcpy(&error, message.data() + NLMSG_HDRLEN, sizeof error);
      kernelError = -error.error;
      return DumpProgress::kFailed;
    }
    if (header.nlmsg_type == NLMSG_DONE) {
      // The end carries the dump's own result: a failure half way is no whole table.
      int result = 0;
      if (bodyBytes >= sizeof result) std::memcpy(&result, message.data() + NLMSG_HDRLEN, sizeof result);
      if (result >= 0) return DumpProgress::kDone;
      kernelError = -result;
      return DumpProgress::kFailed;
    }
    const std::optional<DiagnosedSocket> found = ReadDiagnosedSocket(message);
    if (!found) return DumpProgress::kFailed;
    if (const std::optional<UdpSocketRecord> record = LoopbackReceiver(*found)) records.push_back(*record);
  }
  return DumpProgress::kMore;
}

}  // namespace platform
