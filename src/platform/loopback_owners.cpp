#include "platform/loopback_owners.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fault_switch.h"
#include "platform/net.h"
#include "platform/sock_diag.h"

namespace platform {
namespace {

// The states in which a TCP socket still speaks for its owner: connected,
// or connected with its peer's side shut (the request is read, the answer
// may still go).
bool LiveTcpState(unsigned state) { return state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT; }

// The work of the kernel's socket diagnostics on this thread (ThisThreadsSocketDiagnosticsWork).
thread_local SocketDiagnosticsWork t_diagnosticsWork;
// Called after each part of a dump is read (SetUdpDumpPartHook).
std::atomic<void (*)()> g_dumpPartHook{nullptr};
// The kernel refused the dumps' filter once: every dump asks for every socket.
std::atomic<bool> g_filterRefused{false};
// The kernel refused the filter with ports once (one that lacks a port
// comparison): dumps at ports ask for every socket on the loopback network,
// and the ports are kept here.
std::atomic<bool> g_portFilterRefused{false};

// Calls `visit(header, message)` for each whole netlink message of `reply`
// (one received datagram), in order, until it returns true; a message that
// does not fit its datagram ends the walk.
template <typename Visit>
void ForEachMessage(std::span<const char> reply, Visit visit) {
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= reply.size();) {
    nlmsghdr header;
    std::memcpy(&header, reply.data() + at, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > reply.size() - at) return;
    const std::span<const char> message = reply.subspan(at, header.nlmsg_len);
    at += NLMSG_ALIGN(header.nlmsg_len);
    if (visit(header, message)) return;
  }
}

// The kernel's socket diagnostics (sock_diag netlink): exact lookups of one
// socket, and dumps of the UDP sockets on the loopback network. Each thread
// has its own netlink socket (TheSocketDiagnostics), which serves that
// thread's requests one at a time: no thread waits for another's, and
// opening and closing one for each request would cost several times the
// lookup itself. The kernel answers a lookup within the send, and each part
// of a dump within the receive of the part before, so a receive waits only
// in a dump and then only briefly. Each request carries its own sequence
// number, and a reply to another one (a request that gave up half way) is
// passed over.
class SocketDiagnostics {
 public:
  // What the kernel says of one socket.
  struct Found {
    bool asked = true;  // false: the kernel could not be asked
    std::optional<DiagnosedSocket> socket;
  };

  // One question about one socket: the `protocol` socket of `family` that
  // `id` names, in one of the states of `states`.
  struct Query {
    std::uint8_t family = 0;
    std::uint8_t protocol = 0;
    std::uint32_t states = 0;
    inet_diag_sockid id{};
  };

  // The kernel's record of the socket `q` names; none when there is no such socket.
  Found Find(const Query& q) {
    alignas(nlmsghdr) char buffer[kLookupReplyBytes];
    for (bool sent = Open() && Send(NLM_F_REQUEST, BodyOf(q), {});;) {
      const ssize_t received = sent ? Receive(buffer, sizeof buffer, std::chrono::milliseconds(0)) : -1;
      if (received <= 0) {
        Reset();
        return Found{false, std::nullopt};
      }
      ++t_diagnosticsWork.parts;
      std::optional<Found> found;
      ForEachMessage(std::span<const char>(buffer, static_cast<std::size_t>(received)),
                     [&](const nlmsghdr& header, std::span<const char> message) {
                       if (header.nlmsg_seq != sequence_) return false;
                       if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) ++t_diagnosticsWork.records;
                       // NLMSG_ERROR (ENOENT), or anything but a record: no such socket.
                       found = Found{true, ReadDiagnosedSocket(message)};
                       return true;
                     });
      if (found) return *found;
    }
  }

  // What the kernel says of each of `queries` (Find for each, in their
  // order), asked in one message of at most kQueriesAtMost requests: the
  // kernel answers them all within that one send, and one receive call
  // takes the answers, several times cheaper a question than one request
  // each. A question whose answer does not come (the socket's room
  // overflowed, a cut answer) is not asked.
  std::vector<Found> FindAll(std::span<const Query> queries) {
    std::vector<Found> found(queries.size(), Found{false, std::nullopt});
    if (queries.empty()) return found;
    const std::uint32_t first = sequence_ + 1;
    std::vector<char> request;
    for (const Query& q : queries) AppendRequest(request, NLM_F_REQUEST, BodyOf(q), {});
    if (!Open() || !SendMessage(request)) {
      Reset();
      return found;
    }
    std::size_t left = queries.size();
    const std::size_t room = std::min(left, kQueriesAtMost);
    replies_.resize(room * kAnswerBytes);
    std::vector<iovec> parts(room);
    std::vector<mmsghdr> messages(room);
    while (left > 0) {
      const std::size_t want = std::min(left, room);
      for (std::size_t i = 0; i < want; ++i) {
        parts[i] = iovec{replies_.data() + i * kAnswerBytes, kAnswerBytes};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int received = ::recvmmsg(socket_.fd(), messages.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
      if (received < 0) {
        // The kernel says once that it dropped an answer; the others still wait.
        if (errno == EINTR || errno == ENOBUFS) continue;
        break;
      }
      if (received == 0) break;
      for (int m = 0; m < received; ++m) {
        ++t_diagnosticsWork.parts;
        if ((messages[m].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
        const std::span<const char> reply(replies_.data() + static_cast<std::size_t>(m) * kAnswerBytes,
                                          messages[m].msg_len);
        ForEachMessage(reply, [&](const nlmsghdr& header, std::span<const char> message) {
          const std::uint32_t index = header.nlmsg_seq - first;
          if (index >= queries.size() || found[index].asked) return false;
          if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) ++t_diagnosticsWork.records;
          found[index] = Found{true, ReadDiagnosedSocket(message)};
          --left;
          return false;
        });
      }
    }
    // An answer lost or cut: a fresh socket next time, so that nothing of
    // this request is read as the answer to another.
    if (left > 0) Reset();
    return found;
  }

  // Opens the netlink socket ahead of the first request (PrepareOwnerLookups).
  bool Prepare() { return Open(); }

  // The most requests one message carries: their answers wait together in
  // the socket's room (about a kilobyte each, of the host's 208 KiB by default).
  static constexpr std::size_t kQueriesAtMost = 64;

  // Appends the UDP sockets of `family` at `port` that can send an IPv4
  // datagram from it (UdpDumpKeep::kIpv4Senders), whatever address they are
  // bound to: the request names the port, which the kernel compares on each
  // socket of its walk without running a filter. A reply that brings more
  // than `most` records in all is broken off, what it brought kept, and true.
  bool DumpIpv4SendersAt(std::uint8_t family, std::uint16_t port, std::vector<UdpSocketRecord>& records,
                         std::size_t most) {
    inet_diag_req_v2 body{};
    body.sdiag_family = family;
    body.sdiag_protocol = IPPROTO_UDP;
    body.idiag_states = ~0u;
    body.id.idiag_sport = htons(port);
    const std::size_t kept = records.size();
    int kernelError = 0;
    if (ReadDump(body, {}, records, most, kernelError, UdpDumpKeep::kIpv4Senders)) return true;
    if (records.size() > most) return true;
    records.resize(kept);
    return false;
  }
  // Appends the UDP sockets of `family` of `uids` that can take IPv4
  // datagrams on the loopback network, at any port: the kernel's filter keeps
  // the reply to the loopback network (until the kernel refuses it once),
  // the owners are kept here part by part. A reply still coming at
  // `deadline` is broken off: what was kept so far stays, and true.
  bool DumpLoopbackUdpOf(std::uint8_t family, std::span<const std::uint32_t> uids,
                         std::vector<UdpSocketRecord>& records, std::chrono::steady_clock::time_point deadline) {
    inet_diag_req_v2 body{};
    body.sdiag_family = family;
    body.sdiag_protocol = IPPROTO_UDP;
    body.idiag_states = ~0u;
    const std::size_t kept = records.size();
    for (;;) {
      const bool filtered = !g_filterRefused.load();
      int kernelError = 0;
      dumpBuffer_.resize(kDumpPartBytes);
      std::vector<UdpSocketRecord> part;
      bool ended = false;
      for (bool sent = Open() && Send(NLM_F_REQUEST | NLM_F_DUMP, body, filtered ? LoopbackUdpDumpFilter()
                                                                                 : std::vector<char>{});;) {
        const ssize_t received = sent ? Receive(dumpBuffer_.data(), dumpBuffer_.size(), kDumpPartWait) : -1;
        if (received <= 0) {
          Reset();
          break;
        }
        ++t_diagnosticsWork.parts;
        part.clear();
        const DumpProgress progress = ParseUdpSocketDump(
            std::span<const char>(dumpBuffer_.data(), static_cast<std::size_t>(received)), sequence_, part,
            kernelError);
        t_diagnosticsWork.records += part.size();
        for (const UdpSocketRecord& r : part)
          if (std::find(uids.begin(), uids.end(), r.uid) != uids.end()) records.push_back(r);
        if (void (*hook)() = g_dumpPartHook.load()) hook();
        if (progress == DumpProgress::kDone) return true;
        if (progress == DumpProgress::kFailed) {
          if (kernelError == 0) Reset();
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          // Cut short: the socket is closed, which ends the kernel's walk.
          Reset();
          ended = true;
          break;
        }
      }
      if (ended) return true;
      records.resize(kept);
      if (!filtered || kernelError != EINVAL) return false;
      g_filterRefused = true;
    }
  }
  // Appends the UDP sockets of `family` that can take IPv4 datagrams on the
  // loopback network at `ports` (sorted, distinct, at most
  // kUdpDumpFilterRunsAtMost runs): the filter names the ports, until the
  // kernel refuses it once; then the loopback filter alone (or none), and
  // the records at other ports are dropped here. A reply that brings more
  // than `most` records in all is broken off: what it brought so far is
  // kept, and true (the caller tells by the count).
  bool DumpLoopbackUdpAt(std::uint8_t family, std::span<const std::uint16_t> ports,
                         std::vector<UdpSocketRecord>& records, std::size_t most) {
    const std::size_t kept = records.size();
    if (!DumpUdp(family, ports, records, most)) return false;
    const auto elsewhere = std::remove_if(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end(),
                                          [&](const UdpSocketRecord& r) {
                                            return !std::binary_search(ports.begin(), ports.end(), r.local.port);
                                          });
    records.erase(elsewhere, records.end());
    return true;
  }

 private:
  // One reply of a lookup: one socket's message with its attributes, many times over.
  static constexpr std::size_t kLookupReplyBytes = 8192;
  // One answer among several (FindAll): a UDP socket's record with its few
  // attributes, or an error that repeats the request, is a few hundred
  // bytes; a longer one comes cut and counts as not asked.
  static constexpr std::size_t kAnswerBytes = 2048;
  // What one part of a dump holds at most: the kernel sizes each part by the
  // largest receive it has seen, up to 32 KiB.
  static constexpr std::size_t kDumpPartBytes = 32 * 1024;
  // How long the next part of a dump is waited for: the kernel makes it
  // within the receive of the part before, so only a host that stalls waits.
  static constexpr std::chrono::milliseconds kDumpPartWait{1000};

  // The netlink socket, opened when first needed; false when it cannot be.
  bool Open() {
    if (socket_.IsValid()) return true;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    socket_ = Socket(fd);
    return true;
  }
  // After a request that went wrong (no reply, a full queue, a dump broken
  // off): a fresh socket next time, so that nothing of it is read as the
  // answer to another (closed here, outside the fault switches).
  void Reset() {
    if (socket_.IsValid()) ::close(socket_.Release());
  }
  // Sends one request with `body` and, when given, `filter` as its
  // bytecode; the request takes the next sequence number. The fault switch
  // fails it as a kernel that cannot be asked.
  bool Send(std::uint16_t flags, const inet_diag_req_v2& body, const std::vector<char>& filter) {
    std::vector<char> request;
    AppendRequest(request, flags, body, filter);
    return SendMessage(request);
  }
  // The request body of `q`, matched by its socket's ends alone.
  static inet_diag_req_v2 BodyOf(const Query& q) {
    inet_diag_req_v2 body{};
    body.sdiag_family = q.family;
    body.sdiag_protocol = q.protocol;
    body.idiag_states = q.states;
    body.id = q.id;
    body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return body;
  }
  // Appends one request to `message`, with the next sequence number.
  void AppendRequest(std::vector<char>& message, std::uint16_t flags, const inet_diag_req_v2& body,
                     const std::vector<char>& filter) {
    const std::size_t attributeBytes = filter.empty() ? 0 : NLA_ALIGN(NLA_HDRLEN + filter.size());
    std::vector<char> one(NLMSG_ALIGN(NLMSG_LENGTH(sizeof body) + attributeBytes));
    char* request = one.data();
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof body) + attributeBytes);
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = ++sequence_;
    std::memcpy(request, &header, sizeof header);
    std::memcpy(request + NLMSG_HDRLEN, &body, sizeof body);
    if (!filter.empty()) {
      nlattr attribute{};
      attribute.nla_type = INET_DIAG_REQ_BYTECODE;
      attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + filter.size());
      char* attributeAt = request + NLMSG_LENGTH(sizeof body);
      std::memcpy(attributeAt, &attribute, sizeof attribute);
      std::memcpy(attributeAt + NLA_HDRLEN, filter.data(), filter.size());
    }
    message.insert(message.end(), one.begin(), one.end());
    ++t_diagnosticsWork.requests;
  }
  // Sends `message` (one request or several) to the kernel. The fault
  // switch fails it as a kernel that cannot be asked.
  bool SendMessage(const std::vector<char>& message) {
    if (TakeFault(NetFaultSwitches().diagnostics)) return false;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(socket_.fd(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(message.size());
  }
  // One receive, waiting up to `wait` for it: the bytes, or 0 or less when
  // none came.
  ssize_t Receive(char* buffer, std::size_t bytes, std::chrono::milliseconds wait) {
    for (;;) {
      const ssize_t received = ::recv(socket_.fd(), buffer, bytes, MSG_DONTWAIT);
      if (received >= 0) return received;
      if (errno == EINTR) continue;
      if (errno != EAGAIN || wait.count() <= 0) return -1;
      pollfd ready{socket_.fd(), POLLIN, 0};
      int n;
      do {
        n = ::poll(&ready, 1, static_cast<int>(wait.count()));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return -1;
      wait = std::chrono::milliseconds(0);  // one wait per part
    }
  }
  // A dump of the UDP sockets of `family` into `records`, with the
  // narrowest filter the kernel has not refused: at `ports` and on the
  // loopback network; on the loopback network; none. A filter the kernel
  // refuses (EINVAL) is not offered again, and the dump is asked again with
  // the next. A reply broken off past `most` records keeps what it brought
  // and counts as read.
  bool DumpUdp(std::uint8_t family, std::span<const std::uint16_t> ports, std::vector<UdpSocketRecord>& records,
               std::size_t most) {
    inet_diag_req_v2 body{};
    body.sdiag_family = family;
    body.sdiag_protocol = IPPROTO_UDP;
    body.idiag_states = ~0u;  // bound (TCP_CLOSE) and connected (TCP_ESTABLISHED) alike
    const std::size_t kept = records.size();
    for (;;) {
      std::atomic<bool>* refusal = nullptr;
      std::vector<char> filter;
      if (!g_portFilterRefused.load()) {
        refusal = &g_portFilterRefused;
        filter = LoopbackUdpDumpFilter(ports);
      } else if (!g_filterRefused.load()) {
        refusal = &g_filterRefused;
        filter = LoopbackUdpDumpFilter();
      }
      int kernelError = 0;
      if (ReadDump(body, filter, records, most, kernelError)) return true;
      if (records.size() > most) return true;
      records.resize(kept);
      if (refusal == nullptr || kernelError != EINVAL) return false;
      *refusal = true;
    }
  }
  // Sends a dump request and reads its whole reply into `records`: true
  // when it ended whole with at most `most` records in all; else false, with
  // the kernel's error number when it answered with one. A reply that
  // brings more is broken off at once: the socket is closed, which ends the
  // kernel's walk.
  bool ReadDump(const inet_diag_req_v2& body, const std::vector<char>& filter, std::vector<UdpSocketRecord>& records,
                std::size_t most, int& kernelError, UdpDumpKeep keep = UdpDumpKeep::kLoopbackReceivers) {
    dumpBuffer_.resize(kDumpPartBytes);
    for (bool sent = Open() && Send(NLM_F_REQUEST | NLM_F_DUMP, body, filter);;) {
      const ssize_t received = sent ? Receive(dumpBuffer_.data(), dumpBuffer_.size(), kDumpPartWait) : -1;
      if (received <= 0) {
        Reset();
        return false;
      }
      ++t_diagnosticsWork.parts;
      const std::size_t before = records.size();
      const DumpProgress progress = ParseUdpSocketDump(
          std::span<const char>(dumpBuffer_.data(), static_cast<std::size_t>(received)), sequence_, records,
          kernelError, keep);
      t_diagnosticsWork.records += records.size() - before;
      if (void (*hook)() = g_dumpPartHook.load()) hook();
      if (progress == DumpProgress::kDone) return true;
      if (progress == DumpProgress::kFailed || records.size() > most) {
        // An error answer ends the reply; anything else may leave parts behind.
        if (kernelError == 0) Reset();
        return false;
      }
    }
  }

  Socket socket_;
  std::uint32_t sequence_ = 0;
  std::vector<char> dumpBuffer_;  // one part of a dump, kept between dumps
  std::vector<char> replies_;     // the answers to several requests, kept between them
};

// This thread's netlink socket and its requests.
SocketDiagnostics& TheSocketDiagnostics() {
  thread_local SocketDiagnostics diagnostics;
  return diagnostics;
}

// The owner of the TCP socket whose local end is `local` and remote end
// `remote`: only the very connection, alive, with an inode, speaks for its
// owner (the kernel's exact lookup also finds a listener or a TIME_WAIT
// entry on these ports; a connection still waiting in a listener's backlog
// has no inode, and the user the kernel gives it then is no owner). The
// kernel's IPv4 lookup also finds the IPv6 sockets that speak IPv4 (one
// accepted by a dual-stack listener, a client connected to ::ffff:127.0.0.1):
// those are reported as IPv6 sockets with v4-mapped addresses.
std::optional<SocketOwner> KernelTcpSocketOwner(const Endpoint& local, const Endpoint& remote) {
  inet_diag_sockid id{};
  id.idiag_sport = htons(local.port);
  id.idiag_dport = htons(remote.port);
  id.idiag_src[0] = htonl(local.address);
  id.idiag_dst[0] = htonl(remote.address);
  const auto found =
      TheSocketDiagnostics().Find({AF_INET, IPPROTO_TCP, (1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT), id}).socket;
  if (!found) return std::nullopt;
  const inet_diag_msg& record = found->record;
  const bool same = ntohs(record.id.idiag_sport) == local.port && ntohs(record.id.idiag_dport) == remote.port &&
                    SpokenIpv4(record.idiag_family, record.id.idiag_src) == local.address &&
                    SpokenIpv4(record.idiag_family, record.id.idiag_dst) == remote.address;
  if (!same || !LiveTcpState(record.idiag_state) || record.idiag_inode == 0) return std::nullopt;
  return SocketOwner{record.idiag_uid, record.idiag_inode};
}

// The owner of the listening socket that takes a connection to `listening`:
// the one the kernel picks, bound to that address or to every address, IPv4
// or dual-stack IPv6 (an IPv6-only listener takes no IPv4 connection and the
// kernel's IPv4 lookup passes it over). A listener always has an inode.
std::optional<SocketOwner> KernelListenerOwner(const Endpoint& listening) {
  inet_diag_sockid id{};
  id.idiag_sport = htons(listening.port);
  id.idiag_src[0] = htonl(listening.address);
  // No remote end: the kernel finds no connection and goes on to the listener.
  const auto found = TheSocketDiagnostics().Find({AF_INET, IPPROTO_TCP, 1u << TCP_LISTEN, id}).socket;
  if (!found) return std::nullopt;
  const inet_diag_msg& record = found->record;
  const std::optional<std::uint32_t> bound = SpokenIpv4(record.idiag_family, record.id.idiag_src);
  const bool same = record.idiag_state == TCP_LISTEN && ntohs(record.id.idiag_sport) == listening.port &&
                    (bound == listening.address || bound == 0u);
  if (!same || record.idiag_inode == 0) return std::nullopt;
  return SocketOwner{record.idiag_uid, record.idiag_inode};
}

// The owner of the UDP socket that a datagram from `from` to `to` reaches:
// the kernel's own choice of receiver (a socket connected to `from` before
// one that is not, one bound to `to`'s very address before one bound to
// every address). The request names the datagram's ends the way the kernel
// looks a receiver up: its source first, so the socket's local end is the
// request's destination. Asked of IPv4 sockets, then of IPv6 ones with the
// v4-mapped addresses: a dual-stack IPv6 socket sends and takes IPv4
// datagrams (a sender to ::ffff:127.0.0.1); an IPv6-only one never does.
// Not asked when the kernel cannot be asked about either family.
// The owner a record found for a datagram to `to` names: a socket at
// `to`'s port, bound to its address or to every address, that speaks IPv4.
std::optional<SocketOwner> UdpReceiverOwner(const std::optional<DiagnosedSocket>& found, const Endpoint& to) {
  if (!found) return std::nullopt;
  const inet_diag_msg& record = found->record;
  const std::optional<std::uint32_t> bound = SpokenIpv4(record.idiag_family, record.id.idiag_src);
  const bool same = ntohs(record.id.idiag_sport) == to.port && (bound == to.address || bound == 0u);
  if (!same || found->v6Only || record.idiag_inode == 0) return std::nullopt;
  return SocketOwner{record.idiag_uid, record.idiag_inode};
}

// The question of which UDP socket of `family` takes a datagram from `from`
// to `to`: the datagram's source first, so the socket's local end is the
// request's destination; an IPv6 one with the v4-mapped addresses.
SocketDiagnostics::Query UdpReceiverQuery(std::uint8_t family, const Endpoint& to, const Endpoint& from) {
  SocketDiagnostics::Query q;
  q.family = family;
  q.protocol = IPPROTO_UDP;
  q.states = ~0u;
  q.id.idiag_sport = htons(from.port);
  q.id.idiag_dport = htons(to.port);
  if (family == AF_INET) {
    q.id.idiag_src[0] = htonl(from.address);
    q.id.idiag_dst[0] = htonl(to.address);
  } else {
    MapIpv4(from.address, q.id.idiag_src);
    MapIpv4(to.address, q.id.idiag_dst);
  }
  return q;
}

// The answer of an IPv4 and an IPv6 question about one datagram's receiver:
// the IPv4 socket where there is one, else the dual-stack IPv6 one; not
// asked when the kernel could not be asked about the family it needed.
OwnerAnswer ReceiverAnswer(const SocketDiagnostics::Found& v4, const SocketDiagnostics::Found& v6,
                           const Endpoint& to) {
  if (!v4.asked) return OwnerAnswer{false, std::nullopt};
  if (auto owner = UdpReceiverOwner(v4.socket, to)) return OwnerAnswer{true, owner};
  if (!v6.asked) return OwnerAnswer{false, std::nullopt};
  return OwnerAnswer{true, UdpReceiverOwner(v6.socket, to)};
}

OwnerAnswer KernelUdpSocketOwner(const Endpoint& to, const Endpoint& from) {
  const SocketDiagnostics::Found v4 = TheSocketDiagnostics().Find(UdpReceiverQuery(AF_INET, to, from));
  if (!v4.asked) return OwnerAnswer{false, std::nullopt};
  if (auto owner = UdpReceiverOwner(v4.socket, to)) return OwnerAnswer{true, owner};
  return ReceiverAnswer(v4, TheSocketDiagnostics().Find(UdpReceiverQuery(AF_INET6, to, from)), to);
}

// KernelUdpSocketOwner for each of `peers`, asked together: both families'
// questions at once (the IPv6 answer is used only where IPv4 names no
// socket), as many in one message as it carries.
std::vector<OwnerAnswer> KernelUdpSocketOwners(std::span<const Endpoint> peers, const Endpoint& from) {
  std::vector<OwnerAnswer> answers;
  answers.reserve(peers.size());
  constexpr std::size_t kPeersAtOnce = SocketDiagnostics::kQueriesAtMost / 2;
  std::vector<SocketDiagnostics::Query> queries;
  for (std::size_t at = 0; at < peers.size(); at += kPeersAtOnce) {
    const std::span<const Endpoint> share = peers.subspan(at, std::min(kPeersAtOnce, peers.size() - at));
    queries.clear();
    for (const Endpoint& to : share) {
      queries.push_back(UdpReceiverQuery(AF_INET, to, from));
      queries.push_back(UdpReceiverQuery(AF_INET6, to, from));
    }
    const std::vector<SocketDiagnostics::Found> found = TheSocketDiagnostics().FindAll(queries);
    for (std::size_t i = 0; i < share.size(); ++i) answers.push_back(ReceiverAnswer(found[2 * i], found[2 * i + 1], share[i]));
  }
  return answers;
}

class LinuxLoopbackPeers final : public LoopbackPeers {
 public:
  explicit LinuxLoopbackPeers(std::filesystem::path procRoot) : root_(std::move(procRoot)) {}

  std::optional<SocketOwner> OwnerOfPeer(const Endpoint& peer, const Endpoint& local) override {
    // The peer's own socket has the peer's endpoint as its local end.
    return KernelTcpSocketOwner(peer, local);
  }

  std::optional<SocketOwner> OwnerOfUdpPeer(const Endpoint& peer, const Endpoint& local) override {
    return UdpPeerOwnerNow(peer, local).socket;
  }

  OwnerAnswer UdpPeerOwnerNow(const Endpoint& peer, const Endpoint& local) override {
    // The socket our answer would reach.
    return KernelUdpSocketOwner(peer, local);
  }

  std::vector<OwnerAnswer> UdpPeerOwnersNow(std::span<const Endpoint> peers, const Endpoint& local) override {
    return KernelUdpSocketOwners(peers, local);
  }

  std::optional<std::vector<UdpSocketRecord>> LoopbackUdpSocketsAt(std::span<const std::uint16_t> ports,
                                                                    std::size_t most) override {
    std::vector<std::uint16_t> wanted(ports.begin(), ports.end());
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<UdpSocketRecord> records;
    // A dual-stack IPv6 socket takes IPv4 datagrams too: both families, for
    // each share of the ports that one filter names.
    for (std::span<const std::uint16_t> rest(wanted); !rest.empty();) {
      const std::span<const std::uint16_t> share = rest.first(PortsOfOneFilter(rest));
      for (const std::uint8_t family : {AF_INET, AF_INET6}) {
        if (!TheSocketDiagnostics().DumpLoopbackUdpAt(family, share, records, most)) return std::nullopt;
        if (records.size() > most) return records;  // broken off: what came so far
      }
      rest = rest.subspan(share.size());
    }
    return records;
  }

  std::optional<std::vector<UdpSocketRecord>> LoopbackUdpSocketsOf(std::span<const std::uint32_t> uids,
                                                                    std::chrono::nanoseconds within) override {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::vector<UdpSocketRecord> records;
    // A dual-stack IPv6 socket takes IPv4 datagrams too: both families.
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
      if (!TheSocketDiagnostics().DumpLoopbackUdpOf(family, uids, records, deadline)) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    return records;
  }

  std::optional<std::vector<UdpSocketRecord>> UdpIpv4SendersAt(std::uint16_t port, std::size_t most) override {
    std::vector<UdpSocketRecord> records;
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
      if (!TheSocketDiagnostics().DumpIpv4SendersAt(family, port, records, most)) return std::nullopt;
      if (records.size() > most) return records;  // broken off: what came so far
    }
    return records;
  }

  std::optional<std::vector<SocketOwner>> UdpWildcardSocketsAt(std::uint16_t port) override {
    // A datagram to 0.0.0.0 (or ::) at the port, as the kernel would look
    // its receiver up: only a socket bound to every address matches it.
    const Endpoint every{0, port};
    const std::array<SocketDiagnostics::Query, 2> queries = {UdpReceiverQuery(AF_INET, every, every),
                                                            UdpReceiverQuery(AF_INET6, every, every)};
    const std::vector<SocketDiagnostics::Found> found = TheSocketDiagnostics().FindAll(queries);
    std::vector<SocketOwner> owners;
    for (const SocketDiagnostics::Found& f : found) {
      if (!f.asked) return std::nullopt;
      if (const std::optional<SocketOwner> owner = UdpReceiverOwner(f.socket, every)) owners.push_back(*owner);
    }
    return owners;
  }

  std::optional<SocketOwner> OwnerOfListener(const Endpoint& listening) override {
    return KernelListenerOwner(listening);
  }

  std::optional<SocketOwner> OwnerOfServer(const Endpoint& server, const Endpoint& local) override {
    // The server's socket of this very connection once it is accepted: that
    // one reads what we send, whatever listens on the port by then. Until
    // then the connection waits in the backlog of the listener that took it.
    if (auto accepted = KernelTcpSocketOwner(server, local)) return accepted;
    return KernelListenerOwner(server);
  }

  bool ProcessHoldsSocket(std::uint32_t pid, std::uint64_t inode) override {
    if (inode == 0) return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    std::filesystem::directory_iterator it(root_ / std::to_string(pid) / "fd", ec);
    if (ec) return false;
    for (const auto& entry : it) {
      const auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (!ec && target.string() == wanted) return true;
    }
    return false;
  }

 private:
  std::filesystem::path root_;
};

struct InstalledPeers {
  std::mutex mutex;
  LoopbackPeers* peers = nullptr;
};
InstalledPeers& TheInstalledPeers() {
  static InstalledPeers installed;
  return installed;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookups

SocketDiagnosticsWork ThisThreadsSocketDiagnosticsWork() { return t_diagnosticsWork; }

bool PrepareOwnerLookups() { return TheSocketDiagnostics().Prepare(); }

void SetUdpDumpPartHook(void (*hook)()) { g_dumpPartHook = hook; }

std::unique_ptr<LoopbackPeers> CreateLinuxLoopbackPeers(const std::filesystem::path& procRoot) {
  return std::make_unique<LinuxLoopbackPeers>(procRoot);
}

LoopbackPeers& MachineLoopbackPeers() {
  static LinuxLoopbackPeers host("/proc");
  InstalledPeers& installed = TheInstalledPeers();
  std::lock_guard lock(installed.mutex);
  return installed.peers != nullptr ? *installed.peers : host;
}

void SetMachineLoopbackPeers(LoopbackPeers* peers) {
  InstalledPeers& installed = TheInstalledPeers();
  std::lock_guard lock(installed.mutex);
  installed.peers = peers;
}

}  // namespace platform
