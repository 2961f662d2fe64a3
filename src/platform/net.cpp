#include "platform/net.h"

#include "platform/machine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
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
#include <optional>
#include <poll.h>
#include <vector>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fault_switch.h"
#include "platform/machine.h"
#include "platform/sock_diag.h"
#include "platform/text.h"

namespace platform {
namespace {

long LastSocketError() { return SocketErrorFromErrno(errno); }

// Users of the sockets library: starts not yet matched by a stop.
std::atomic<int> g_starts{0};

sockaddr_in ToSockaddr(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address);
  address.sin_port = htons(endpoint.port);
  return address;
}

Endpoint FromSockaddr(const sockaddr_in& address) {
  return Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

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

  // The kernel's record of the `protocol` socket of `family` that `id` names,
  // with the states of `states`; none when there is no such socket.
  Found Find(std::uint8_t family, std::uint8_t protocol, std::uint32_t states, const inet_diag_sockid& id) {
    inet_diag_req_v2 body{};
    body.sdiag_family = family;
    body.sdiag_protocol = protocol;
    body.idiag_states = states;
    body.id = id;
    body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    alignas(nlmsghdr) char buffer[kLookupReplyBytes];
    for (bool sent = Open() && Send(NLM_F_REQUEST, body, {});;) {
      const ssize_t received = sent ? Receive(buffer, sizeof buffer, std::chrono::milliseconds(0)) : -1;
      if (received <= 0) {
        Reset();
        return Found{false, std::nullopt};
      }
      ++t_diagnosticsWork.parts;
      const std::span<const char> reply(buffer, static_cast<std::size_t>(received));
      for (std::size_t at = 0; at + sizeof(nlmsghdr) <= reply.size();) {
        nlmsghdr header;
        std::memcpy(&header, reply.data() + at, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > reply.size() - at) break;
        const std::span<const char> message = reply.subspan(at, header.nlmsg_len);
        at += NLMSG_ALIGN(header.nlmsg_len);
        if (header.nlmsg_seq != sequence_) continue;
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) ++t_diagnosticsWork.records;
        // NLMSG_ERROR (ENOENT), or anything but a record: no such socket.
        return Found{true, ReadDiagnosedSocket(message)};
      }
    }
  }

  // Appends the UDP sockets of `family` that can take IPv4 datagrams on the
  // loopback network to `records`: true when the whole dump was read with at
  // most `most` records in all (beyond that it is broken off). The kernel is
  // given the filter of such sockets until it refuses it once; then every
  // UDP socket of the family comes, and the parser keeps the same.
  bool DumpLoopbackUdp(std::uint8_t family, std::vector<UdpSocketRecord>& records, std::size_t most) {
    inet_diag_req_v2 body{};
    body.sdiag_family = family;
    body.sdiag_protocol = IPPROTO_UDP;
    body.idiag_states = ~0u;  // bound (TCP_CLOSE) and connected (TCP_ESTABLISHED) alike
    const std::size_t kept = records.size();
    for (;;) {
      int kernelError = 0;
      const bool refused = g_filterRefused.load();
      if (ReadDump(body, refused ? std::vector<char>{} : LoopbackUdpDumpFilter(), records, most, kernelError))
        return true;
      records.resize(kept);
      if (refused || kernelError != EINVAL) return false;
      g_filterRefused = true;
    }
  }

 private:
  // One reply of a lookup: one socket's message with its attributes, many times over.
  static constexpr std::size_t kLookupReplyBytes = 8192;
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
    if (TakeFault(NetFaultSwitches().diagnostics)) return false;
    ++t_diagnosticsWork.requests;
    const std::size_t attributeBytes = filter.empty() ? 0 : NLA_ALIGN(NLA_HDRLEN + filter.size());
    std::vector<char> request(NLMSG_LENGTH(sizeof body) + attributeBytes);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(request.size());
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = ++sequence_;
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + NLMSG_HDRLEN, &body, sizeof body);
    if (!filter.empty()) {
      nlattr attribute{};
      attribute.nla_type = INET_DIAG_REQ_BYTECODE;
      attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + filter.size());
      char* at = request.data() + NLMSG_LENGTH(sizeof body);
      std::memcpy(at, &attribute, sizeof attribute);
      std::memcpy(at + NLA_HDRLEN, filter.data(), filter.size());
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(socket_.fd(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(request.size());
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
  // Sends a dump request and reads its whole reply into `records`: true
  // when it ended whole with at most `most` records in all; else false, with
  // the kernel's error number when it answered with one. A reply that
  // brings more is broken off at once: the socket is closed, which ends the
  // kernel's walk.
  bool ReadDump(const inet_diag_req_v2& body, const std::vector<char>& filter, std::vector<UdpSocketRecord>& records,
                std::size_t most, int& kernelError) {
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
          kernelError);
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
      TheSocketDiagnostics().Find(AF_INET, IPPROTO_TCP, (1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT), id).socket;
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
  const auto found = TheSocketDiagnostics().Find(AF_INET, IPPROTO_TCP, 1u << TCP_LISTEN, id).socket;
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
OwnerAnswer KernelUdpSocketOwner(const Endpoint& to, const Endpoint& from) {
  const auto ownerOf = [&](const std::optional<DiagnosedSocket>& found) -> std::optional<SocketOwner> {
    if (!found) return std::nullopt;
    const inet_diag_msg& record = found->record;
    const std::optional<std::uint32_t> bound = SpokenIpv4(record.idiag_family, record.id.idiag_src);
    const bool same = ntohs(record.id.idiag_sport) == to.port && (bound == to.address || bound == 0u);
    if (!same || found->v6Only || record.idiag_inode == 0) return std::nullopt;
    return SocketOwner{record.idiag_uid, record.idiag_inode};
  };
  inet_diag_sockid id{};
  id.idiag_src[0] = htonl(from.address);
  id.idiag_sport = htons(from.port);
  id.idiag_dst[0] = htonl(to.address);
  id.idiag_dport = htons(to.port);
  const SocketDiagnostics::Found v4 = TheSocketDiagnostics().Find(AF_INET, IPPROTO_UDP, ~0u, id);
  if (!v4.asked) return OwnerAnswer{false, std::nullopt};
  if (auto owner = ownerOf(v4.socket)) return OwnerAnswer{true, owner};
  MapIpv4(from.address, id.idiag_src);
  MapIpv4(to.address, id.idiag_dst);
  const SocketDiagnostics::Found v6 = TheSocketDiagnostics().Find(AF_INET6, IPPROTO_UDP, ~0u, id);
  if (!v6.asked) return OwnerAnswer{false, std::nullopt};
  return OwnerAnswer{true, ownerOf(v6.socket)};
}

// The "inuse" count of the line of `protocol` ("UDP: inuse 12 mem 3") in
// the kernel's socket statistics file at `path`; none when it cannot be read.
std::optional<std::size_t> SocketsInUse(const std::filesystem::path& path, std::string_view protocol) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  std::size_t length = 0;
  for (ssize_t n; length < sizeof text - 1 && (n = ::read(fd, text + length, sizeof text - 1 - length)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::string_view all(text, length);
  const std::string wanted = std::string(protocol) + ": inuse ";
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(at, end - at);
    if (line.starts_with(wanted)) {
      std::size_t count = 0;
      std::size_t i = wanted.size();
      for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) count = count * 10 + static_cast<std::size_t>(line[i] - '0');
      if (i == wanted.size()) return std::nullopt;
      return count;
    }
    at = end + 1;
  }
  return std::nullopt;
}

class LinuxLoopbackPeers final : public LoopbackPeers {
 public:
  explicit LinuxLoopbackPeers(std::filesystem::path procRoot) : root_(std::move(procRoot)) {}

  std::optional<SocketOwner> OwnerOfPeer(const Endpoint& peer, const Endpoint& local) override {
    // The peer's own socket has the peer's endpoint as its local end.
    return KernelTcpSocketOwner(peer, local);
  }

  std::optional<SocketOwner> OwnerOfUdpPeer(const Endpoint& peer, const Endpoint& local) override {
    return UdpPeerOwnerNow(peer, local).owner;
  }

  OwnerAnswer UdpPeerOwnerNow(const Endpoint& peer, const Endpoint& local) override {
    // The socket our answer would reach.
    return KernelUdpSocketOwner(peer, local);
  }

  std::optional<std::vector<UdpSocketRecord>> LoopbackUdpSockets() override {
    // The kernel's own count first: a host that holds more sockets than a
    // dump may walk is not dumped at all.
    const std::optional<std::size_t> v4 = SocketsInUse(root_ / "net" / "sockstat", "UDP");
    const std::optional<std::size_t> v6 = SocketsInUse(root_ / "net" / "sockstat6", "UDP6");
    if (!v4 || *v4 + v6.value_or(0) > kLoopbackUdpDumpSockets) return std::nullopt;
    // A dual-stack IPv6 socket takes IPv4 datagrams too: both families.
    std::vector<UdpSocketRecord> records;
    for (const std::uint8_t family : {AF_INET, AF_INET6})
      if (!TheSocketDiagnostics().DumpLoopbackUdp(family, records, kLoopbackUdpDumpSockets)) return std::nullopt;
    return records;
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
// Socket

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int Socket::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

long Socket::Close() {
  if (fd_ < 0) return kSocketNotSocket;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return LastSocketError();
  return TakeFault(NetFaultSwitches().close) ? kSocketNotSocket : kErrorSuccess;
}

// ---------------------------------------------------------------------------
// Text and errors

int SocketErrorFromErrno(int error) {
  switch (error) {
    case 0: return 0;
    case EINTR: return kSocketInterrupted;
    case EBADF:
    case ENOTSOCK: return kSocketNotSocket;
    case EACCES:
    case EPERM: return kSocketAccessDenied;
    case EFAULT: return kSocketBadAddress;
    case EMFILE:
    case ENFILE: return kSocketTooManyOpen;
    case EAGAIN: return kSocketWouldBlock;
    case EMSGSIZE: return kSocketMessageTooLong;
    case EADDRINUSE: return kSocketAddressInUse;
    case EADDRNOTAVAIL: return kSocketAddressNotAvailable;
    case ENETDOWN: return kSocketNetworkDown;
    case ECONNABORTED: return kSocketConnectionAborted;
    case ECONNRESET:
    case EPIPE: return kSocketConnectionReset;
    case ENOBUFS:
    case ENOMEM: return kSocketNoBuffers;
    case ENOTCONN: return kSocketNotConnected;
    case ESHUTDOWN: return kSocketShutDown;
    case ETIMEDOUT: return kSocketTimedOut;
    case ECONNREFUSED: return kSocketConnectionRefused;
    default: return kSocketInvalidArgument;
  }
}

std::string DottedAddress(std::uint32_t address) {
  // Every accepted connection is named so: written out directly, as "%u.%u.%u.%u" would.
  char text[16];
  char* out = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned part = (address >> shift) & 0xFF;
    if (part >= 100) *out++ = static_cast<char>('0' + part / 100);
    if (part >= 10) *out++ = static_cast<char>('0' + part / 10 % 10);
    *out++ = static_cast<char>('0' + part % 10);
    if (shift > 0) *out++ = '.';
  }
  return std::string(text, static_cast<std::size_t>(out - text));
}

std::optional<std::uint32_t> ParseDottedAddress(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::uint32_t part = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
      part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || part > 255) return std::nullopt;
    address = (address << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

// ---------------------------------------------------------------------------
// The sockets library

int SocketsStartup() {
  if (TakeFault(NetFaultSwitches().startup)) return kSocketSystemNotReady;
  ++g_starts;
  return 0;
}

int SocketsCleanup() {
  if (TakeFault(NetFaultSwitches().cleanup)) return kSocketNotInitialised;
  int starts = g_starts.load();
  do {
    if (starts <= 0) return kSocketNotInitialised;
  } while (!g_starts.compare_exchange_weak(starts, starts - 1));
  return 0;
}

int ShutdownAndClose(int fd) {
  if (fd < 0) return kSocketNotSocket;
  ::shutdown(fd, SHUT_RDWR);
  if (::close(fd) != 0) return SocketErrorFromErrno(errno);
  return 0;
}

int ShutdownListener(int fd) {
  if (fd < 0) return kSocketNotSocket;
  if (::shutdown(fd, SHUT_RDWR) != 0) return SocketErrorFromErrno(errno);
  return 0;
}

// ---------------------------------------------------------------------------
// TCP

long CreateTcpSocket(Socket& socket) {
  if (TakeFault(NetFaultSwitches().create)) return kSocketTooManyOpen;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return LastSocketError();
  socket = Socket(fd);
  return kErrorSuccess;
}

long SetReuseAddress(Socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? kErrorSuccess
                                                                                   : LastSocketError();
}

long Bind(Socket& socket, const Endpoint& local) {
  if (TakeFault(NetFaultSwitches().bind)) return kSocketAddressInUse;
  const sockaddr_in address = ToSockaddr(local);
  return ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? kErrorSuccess
                                                                                               : LastSocketError();
}

long Listen(Socket& socket, int backlog) {
  if (TakeFault(NetFaultSwitches().listen)) return kSocketInvalidArgument;
  return ::listen(socket.fd(), backlog) == 0 ? kErrorSuccess : LastSocketError();
}

long SetNoDelay(Socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? kErrorSuccess
                                                                                   : LastSocketError();
}

long LocalEndpoint(const Socket& socket, Endpoint& local) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return LastSocketError();
  local = FromSockaddr(address);
  return kErrorSuccess;
}

long Accept(Socket& listener, Socket& connection, Endpoint& peer) {
  if (TakeFault(NetFaultSwitches().accept)) return kSocketConnectionAborted;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  int fd;
  do {
    fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastSocketError();
  connection = Socket(fd);
  peer = FromSockaddr(address);
  return kErrorSuccess;
}

long ConnectTcp(const Endpoint& to, Socket& socket, std::optional<std::uint32_t> from) {
  Socket fresh;
  if (const long error = CreateTcpSocket(fresh); error != kErrorSuccess) return error;
  if (from) {
    if (const long error = Bind(fresh, Endpoint{*from, 0}); error != kErrorSuccess) return error;
  }
  const sockaddr_in address = ToSockaddr(to);
  int result;
  do {
    result = ::connect(fresh.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return LastSocketError();
  socket = std::move(fresh);
  return kErrorSuccess;
}

long ShutdownBoth(Socket& socket) {
  if (TakeFault(NetFaultSwitches().shutdown)) return kSocketNotConnected;
  return ::shutdown(socket.fd(), SHUT_RDWR) == 0 ? kErrorSuccess : LastSocketError();
}

long SendAll(Socket& socket, std::span<const char> data, std::size_t& sent) {
  sent = 0;
  if (TakeFault(NetFaultSwitches().send)) return kSocketConnectionReset;
  while (sent < data.size()) {
    const ssize_t n = ::send(socket.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastSocketError();
    if (n == 0) return kSocketConnectionReset;
    sent += static_cast<std::size_t>(n);
  }
  return kErrorSuccess;
}

long Receive(Socket& socket, std::span<char> buffer, std::size_t& received, ReceiveWait wait) {
  received = 0;
  if (TakeFault(NetFaultSwitches().receive)) return kSocketConnectionReset;
  const int flags = wait == ReceiveWait::kNever ? MSG_DONTWAIT : 0;
  ssize_t n;
  do {
    n = ::recv(socket.fd(), buffer.data(), buffer.size(), flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return LastSocketError();
  received = static_cast<std::size_t>(n);
  return kErrorSuccess;
}

// ---------------------------------------------------------------------------
// Datagrams

long CreateUdpSocket(Socket& socket) {
  if (TakeFault(NetFaultSwitches().create)) return kSocketTooManyOpen;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return LastSocketError();
  socket = Socket(fd);
  return kErrorSuccess;
}

long SendDatagram(Socket& socket, const Endpoint& to, std::span<const char> data) {
  const sockaddr_in address = ToSockaddr(to);
  ssize_t n;
  do {
    n = ::sendto(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? LastSocketError() : kErrorSuccess;
}

long SetBroadcast(Socket& socket) {
  const int on = 1;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return LastSocketError();
  return kErrorSuccess;
}

long SetReceiveBuffer(Socket& socket, int bytes) {
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return kErrorSuccess;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return LastSocketError();
  return kErrorSuccess;
}

std::uint32_t MachineDatagramAddress(std::uint32_t address) {
  constexpr std::uint32_t kLoopbackNetwork = 0x7F000000;
  constexpr std::uint32_t kNetworkMask = 0xFF000000;
  if (IsLoopbackAddress(address) || ReadOsIdentity().realBroadcasts) return address;
  return kLoopbackNetwork | (address & ~kNetworkMask);
}

long ReceiveDatagram(Socket& socket, std::span<char> buffer, std::size_t& received, Endpoint& from) {
  received = 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ssize_t n;
  do {
    n = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&address),
                   &length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return LastSocketError();
  from = FromSockaddr(address);
  received = std::min(static_cast<std::size_t>(n), buffer.size());
  return static_cast<std::size_t>(n) > buffer.size() ? kSocketMessageTooLong : kErrorSuccess;
}

long SetReusePort(Socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 ? kErrorSuccess
                                                                                   : LastSocketError();
}

long ConnectDatagram(Socket& socket, const Endpoint& peer) {
  const sockaddr_in address = ToSockaddr(peer);
  int result;
  do {
    result = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? kErrorSuccess : LastSocketError();
}

DatagramBatch::DatagramBatch(std::size_t count, std::size_t bytesEach)
    : bytesEach_(bytesEach), storage_(count * bytesEach), entries_(count) {}

std::string_view DatagramBatch::bytes(std::size_t i) const {
  return std::string_view(storage_.data() + i * bytesEach_, entries_[i].kept);
}

std::span<char> DatagramBatch::BufferAt(std::size_t i) { return std::span<char>(storage_.data() + i * bytesEach_, bytesEach_); }

void DatagramBatch::KeepIf(const std::function<bool(std::size_t)>& keep) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (!keep(i)) continue;
    if (kept != i) {
      std::copy_n(storage_.data() + i * bytesEach_, entries_[i].kept, storage_.data() + kept * bytesEach_);
      entries_[kept] = entries_[i];
    }
    ++kept;
  }
  size_ = kept;
}

void DatagramBatch::Add(const Endpoint& from, std::size_t kept, bool truncated) {
  if (size_ >= entries_.size()) return;
  entries_[size_] = Entry{from, std::min(kept, bytesEach_), truncated};
  ++size_;
}

long ReceiveDatagramBatch(Socket& socket, DatagramBatch& batch, std::size_t upTo) {
  const std::size_t end = std::min(upTo, batch.capacity());
  if (end <= batch.size()) return kSocketWouldBlock;
  const std::size_t room = end - batch.size();
  // The headers of one call, kept for the thread's next batch.
  thread_local std::vector<mmsghdr> headers;
  thread_local std::vector<iovec> vectors;
  thread_local std::vector<sockaddr_in> senders;
  headers.assign(room, mmsghdr{});
  vectors.resize(room);
  senders.assign(room, sockaddr_in{});
  for (std::size_t i = 0; i < room; ++i) {
    const std::span<char> buffer = batch.BufferAt(batch.size() + i);
    vectors[i] = iovec{buffer.data(), buffer.size()};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_name = &senders[i];
    headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  int n;
  do {
    n = ::recvmmsg(socket.fd(), headers.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kSocketWouldBlock : LastSocketError();
  // A socket shut down for reading answers with nothing: as good as empty.
  if (n == 0) return kSocketWouldBlock;
  for (int i = 0; i < n; ++i) {
    const mmsghdr& h = headers[static_cast<std::size_t>(i)];
    batch.Add(FromSockaddr(senders[static_cast<std::size_t>(i)]), h.msg_len, (h.msg_hdr.msg_flags & MSG_TRUNC) != 0);
  }
  return kErrorSuccess;
}

// ---------------------------------------------------------------------------
// Waiting

namespace {

// poll() over `fd` and `wakeFd` for at most `timeoutMs` (-1 without limit).
WaitResult PollOnce(int fd, int wakeFd, int timeoutMs) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const nfds_t count = wakeFd >= 0 ? 2 : 1;
  int n;
  do {
    n = ::poll(fds, count, timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return WaitResult::kFailed;
  if (n == 0) return WaitResult::kTimedOut;
  if (count == 2 && (fds[1].revents & POLLIN) != 0) return WaitResult::kWoken;
  // Readable, closed by the peer, or broken: the next call on it tells which.
  if (fds[0].revents != 0) return WaitResult::kReady;
  return WaitResult::kTimedOut;
}

}  // namespace

int PollTimeoutFor(Clock& clock, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  const std::optional<std::chrono::milliseconds> real = clock.RealDuration(timeout);
  if (!real) return static_cast<int>(kHandClockSlice.count());
  if (*real == kInfinite) return -1;
  // poll() takes an int; a longer wait is taken in several.
  return static_cast<int>(std::min<std::int64_t>(real->count(), std::numeric_limits<int>::max()));
}

WaitResult WaitReadable(int fd, Clock& clock, std::chrono::milliseconds timeout, int wakeFd) {
  if (timeout == kInfinite) return WaitReadableOrWoken(fd, wakeFd);
  const std::uint64_t start = clock.TickCount64();
  const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
  for (;;) {
    const std::uint64_t passed = clock.TickCount64() - start;
    const std::uint64_t left = passed >= limit ? 0 : limit - passed;
    const WaitResult result =
        PollOnce(fd, wakeFd, PollTimeoutFor(clock, std::chrono::milliseconds(static_cast<std::int64_t>(left))));
    if (result != WaitResult::kTimedOut) return result;
    if (left == 0 || clock.TickCount64() - start >= limit) return WaitResult::kTimedOut;
  }
}

WaitResult WaitReadableOrWoken(int fd, int wakeFd) {
  for (;;) {
    const WaitResult result = PollOnce(fd, wakeFd, -1);
    if (result != WaitResult::kTimedOut) return result;
  }
}

WaitResult WaitAnyReadable(std::span<const int> fds, std::span<bool> ready,
                           std::optional<std::chrono::milliseconds> sliceTimeout, int wakeFd) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size() + 1);
  for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
  polled.push_back({wakeFd, POLLIN, 0});
  for (bool& r : ready) r = false;
  const int timeoutMs = sliceTimeout ? static_cast<int>(sliceTimeout->count()) : -1;
  int n;
  do {
    n = ::poll(polled.data(), static_cast<nfds_t>(polled.size()), timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return WaitResult::kFailed;
  if (n == 0) return WaitResult::kTimedOut;
  bool any = false;
  for (std::size_t i = 0; i < fds.size() && i < ready.size(); ++i) {
    // Readable, closed by the peer, or broken: the next call on it tells which.
    if (fds[i] >= 0 && polled[i].revents != 0) ready[i] = any = true;
  }
  if (any) return WaitResult::kReady;
  if (wakeFd >= 0 && (polled.back().revents & POLLIN) != 0) return WaitResult::kWoken;
  return WaitResult::kTimedOut;
}

ReadableSet::ReadableSet() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

ReadableSet::~ReadableSet() {
  if (fd_ >= 0) ::close(fd_);
}

bool ReadableSet::Add(int fd) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.fd = fd;
  return fd_ >= 0 && ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void ReadableSet::Remove(int fd) {
  if (fd_ >= 0) ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
}

WaitResult ReadableSet::Wait(std::vector<int>& ready, std::optional<std::chrono::milliseconds> sliceTimeout) {
  ready.clear();
  if (fd_ < 0) return WaitResult::kFailed;
  epoll_event events[64];
  const int timeoutMs = sliceTimeout ? static_cast<int>(sliceTimeout->count()) : -1;
  int n;
  do {
    n = ::epoll_wait(fd_, events, 64, timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return WaitResult::kFailed;
  if (n == 0) return WaitResult::kTimedOut;
  for (int i = 0; i < n; ++i) ready.push_back(events[i].data.fd);
  return WaitResult::kReady;
}

// ---------------------------------------------------------------------------
// Fault switches

void NetFaults::Clear() {
  startup = 0;
  cleanup = 0;
  create = 0;
  bind = 0;
  listen = 0;
  accept = 0;
  send = 0;
  receive = 0;
  close = 0;
  shutdown = 0;
  diagnostics = 0;
}

NetFaults& NetFaultSwitches() {
  static NetFaults faults;
  return faults;
}

// ---------------------------------------------------------------------------
// Owners of loopback peers

SocketDiagnosticsWork ThisThreadsSocketDiagnosticsWork() { return t_diagnosticsWork; }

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
