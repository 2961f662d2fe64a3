#include "platform/sock_diag.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstring>
#include <utility>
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

// Filter code (inet_diag bytecode) as the kernel runs it: from the code's
// start, each operation that holds advances by its `yes`, one that does not
// by its `no`; a socket is kept when the run ends exactly at the code's end,
// and refused when it jumps past it (4 bytes past: the furthest a jump may
// reach). Before it runs any, the kernel checks the code
// (inet_diag_bc_audit) by stepping along the `yes` offsets alone: each
// operation's `yes` must step to the next one, every `no` must land on one
// of those steps (or on the end, or 4 past it), and every offset must be a
// multiple of 4 and no shorter than its operation; otherwise the request is
// refused with EINVAL. So the code here is one run of operations whose
// `yes` steps to the next, and every branch is a `no`: to go elsewhere when
// a condition holds, the condition is followed by a jump (INET_DIAG_BC_JMP,
// which always takes its `no`), which the condition's `no` steps over.
// Jumps name labels, resolved once the code is whole.
class FilterCode {
 public:
  using Label = std::size_t;
  // The code's end: a socket that reaches it is kept.
  static constexpr Label kKeep = 0;
  // Past the end: a socket that jumps there is refused.
  static constexpr Label kRefuse = 1;

  Label NewLabel() {
    labels_.push_back(0);
    return labels_.size() - 1;
  }
  // `label` names the next operation appended.
  void Place(Label label) { labels_[label] = code_.size(); }
  // Goes on when the socket's own port compares with `port` as `code` says
  // (INET_DIAG_BC_S_EQ: equal; INET_DIAG_BC_S_GE: at least;
  // INET_DIAG_BC_S_LE: at most), else to
  // `otherwise`. The kernel reads the port (host order) from the `no` of a
  // second operation that follows, which the first one's `yes` steps over.
  void ComparePort(std::uint8_t code, std::uint16_t port, Label otherwise) {
    Append(inet_diag_bc_op{.code = code, .yes = 2 * sizeof(inet_diag_bc_op), .no = 0}, otherwise);
    const inet_diag_bc_op operand{.code = INET_DIAG_BC_NOP, .yes = 0, .no = port};
    AppendBytes(&operand, sizeof operand);
  }
  // Goes on when the socket's own address is within `prefixBits` of
  // `address` (four bytes for AF_INET, sixteen for AF_INET6, network order;
  // for an IPv6 socket an AF_INET condition looks at its v4-mapped address),
  // at any port; else to `otherwise`.
  void SourceWithin(std::uint8_t family, std::uint8_t prefixBits, std::span<const std::uint32_t> address,
                    Label otherwise) {
    const std::size_t length = sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + address.size_bytes();
    Append(inet_diag_bc_op{.code = INET_DIAG_BC_S_COND, .yes = static_cast<std::uint8_t>(length), .no = 0},
           otherwise);
    inet_diag_hostcond condition{};
    condition.family = family;
    condition.prefix_len = prefixBits;
    condition.port = -1;  // any port
    AppendBytes(&condition, sizeof condition);
    AppendBytes(address.data(), address.size_bytes());
  }
  void JumpTo(Label label) {
    Append(inet_diag_bc_op{.code = INET_DIAG_BC_JMP, .yes = sizeof(inet_diag_bc_op), .no = 0}, label);
  }
  // The code, every jump resolved. Its length stays within what a jump's
  // 16-bit offset reaches: a run of ports costs at most 28 bytes, so
  // kUdpDumpFilterRunsAtMost runs make under 29 KB.
  std::vector<char> Finish() {
    labels_[kKeep] = code_.size();
    labels_[kRefuse] = code_.size() + sizeof(inet_diag_bc_op);
    for (const auto& [at, label] : jumps_) {
      const auto offset = static_cast<std::uint16_t>(labels_[label] - at);
      std::memcpy(code_.data() + at + offsetof(inet_diag_bc_op, no), &offset, sizeof offset);
    }
    return std::move(code_);
  }

 private:
  void Append(const inet_diag_bc_op& op, Label no) {
    jumps_.emplace_back(code_.size(), no);
    AppendBytes(&op, sizeof op);
  }
  void AppendBytes(const void* bytes, std::size_t count) {
    const std::size_t at = code_.size();
    code_.resize(at + count);
    std::memcpy(code_.data() + at, bytes, count);
  }

  std::vector<char> code_;
  std::vector<std::size_t> labels_{0, 0};  // kKeep, kRefuse, then NewLabel's
  std::vector<std::pair<std::size_t, FilterCode::Label>> jumps_;  // where a `no` is, and where it goes
};

// The sockets that can take our datagrams, by their own address: bound to
// an address of the loopback network (127.0.0.0/8, also v4-mapped), to
// every IPv4 address, or to every IPv6 address. Three conditions joined by
// "or": one that holds goes to `passed`, which follows the conditions; the
// last one's failure refuses the socket.
void AppendLoopbackAddresses(FilterCode& code, FilterCode::Label passed) {
  static const std::uint32_t loopbackNetwork[1] = {htonl(0x7F000000)};
  static const std::uint32_t everyIpv4[1] = {0};
  static const std::uint32_t everyIpv6[4] = {0, 0, 0, 0};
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
  for (std::size_t i = 0; i < std::size(conditions); ++i) {
    const bool last = i + 1 == std::size(conditions);
    const FilterCode::Label next = last ? FilterCode::kRefuse : code.NewLabel();
    code.SourceWithin(conditions[i].family, conditions[i].prefixBits, conditions[i].address, next);
    if (last) break;
    code.JumpTo(passed);
    code.Place(next);
  }
}

// Ports one after another, first to last.
struct PortRun {
  std::uint16_t first;
  std::uint16_t last;
};

// A socket whose own port is in one of `runs` (in order, apart) is kept;
// any other is refused. A search tree: each branch asks whether the port is
// at least the first of its middle run, and goes on into the upper half
// when it is, to the lower half (placed after the upper) when not; a leaf
// asks whether the port is within its one run. Each leaf's jumps go to the
// end (kept) or past it (refused), never into the code: the kernel's check
// of the code walks it from its start for every jump that lands inside it,
// so only the branches cost that walk. A socket costs a few comparisons,
// however many runs.
void AppendPortSearch(FilterCode& code, std::span<const PortRun> runs) {
  if (runs.size() == 1) {
    const PortRun run = runs.front();
    if (run.first == run.last) {
      code.ComparePort(INET_DIAG_BC_S_EQ, run.first, FilterCode::kRefuse);
    } else {
      code.ComparePort(INET_DIAG_BC_S_GE, run.first, FilterCode::kRefuse);
      code.ComparePort(INET_DIAG_BC_S_LE, run.last, FilterCode::kRefuse);
    }
    code.JumpTo(FilterCode::kKeep);
    return;
  }
  const std::size_t middle = runs.size() / 2;
  const FilterCode::Label lower = code.NewLabel();
  code.ComparePort(INET_DIAG_BC_S_GE, runs[middle].first, lower);
  AppendPortSearch(code, runs.subspan(middle));
  code.Place(lower);
  AppendPortSearch(code, runs.first(middle));
}

}  // namespace

std::vector<char> LoopbackUdpDumpFilter() {
  FilterCode code;
  AppendLoopbackAddresses(code, FilterCode::kKeep);
  return code.Finish();
}

std::vector<char> LoopbackUdpDumpFilter(std::span<const std::uint16_t> ports) {
  std::vector<std::uint16_t> sorted(ports.begin(), ports.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  FilterCode code;
  if (sorted.empty()) {
    code.JumpTo(FilterCode::kRefuse);
    return code.Finish();
  }
  std::vector<PortRun> runs;
  for (const std::uint16_t port : sorted) {
    if (!runs.empty() && runs.back().last + 1 == port)
      runs.back().last = port;
    else
      runs.push_back({port, port});
  }
  if (runs.size() > kUdpDumpFilterRunsAtMost) return {};
  const FilterCode::Label atPorts = code.NewLabel();
  AppendLoopbackAddresses(code, atPorts);
  code.Place(atPorts);
  AppendPortSearch(code, runs);
  return code.Finish();
}

std::size_t PortsOfOneFilter(std::span<const std::uint16_t> ports) {
  std::size_t runs = 0;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const bool startsARun = i == 0 || ports[i] != ports[i - 1] + 1;
    if (startsARun && runs == kUdpDumpFilterRunsAtMost) return i;
    runs += startsARun ? 1 : 0;
  }
  return ports.size();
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

// The record of a socket that can send an IPv4 datagram from its port with
// any source address of the host; none for any other (UdpDumpKeep::kIpv4Senders).
std::optional<UdpSocketRecord> Ipv4Sender(const DiagnosedSocket& found) {
  const inet_diag_msg& r = found.record;
  if (found.v6Only || r.idiag_inode == 0) return std::nullopt;
  const std::optional<std::uint32_t> local = SpokenIpv4(r.idiag_family, r.id.idiag_src);
  if (!local) return std::nullopt;
  // Where it is connected does not bound where it may send (sendto names
  // another peer); an IPv6 peer is kept as no address.
  const std::uint32_t remote = SpokenIpv4(r.idiag_family, r.id.idiag_dst).value_or(0);
  return UdpSocketRecord{.local = {*local, ntohs(r.id.idiag_sport)},
                         .remote = {remote, ntohs(r.id.idiag_dport)},
                         .uid = r.idiag_uid,
                         .inode = r.idiag_inode,
                         .boundToDevice = r.id.idiag_if != 0};
}

}  // namespace

DumpProgress ParseUdpSocketDump(std::span<const char> received, std::uint32_t sequence,
                                std::vector<UdpSocketRecord>& records, int& kernelError, UdpDumpKeep keep) {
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
    const std::optional<UdpSocketRecord> record =
        keep == UdpDumpKeep::kIpv4Senders ? Ipv4Sender(*found) : LoopbackReceiver(*found);
    if (record) records.push_back(*record);
  }
  return DumpProgress::kMore;
}

}  // namespace platform
