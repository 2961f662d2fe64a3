/*
 * Wraps the kernel's IPv4 sockets in calls that answer with the suite's own socket error codes
 * instead of errno. A Socket owns one descriptor; the calls that make one hand it over on success,
 * and the stream, datagram and batch calls then work on it. Waits go through poll or epoll, and a
 * Clock decides how long a timed wait for one descriptor may really sleep. Many calls consult the
 * process-wide fault switches, so that a test can make them fail without a failing kernel.
 * Endpoints hold host byte order, and the conversion happens at the edge, where a sockaddr_in is
 * filled or read.
 */
#include "platform/net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <iterator>
#include <limits>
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

// Has to run straight after the failing call: a later library call may overwrite errno.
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

}  // namespace

// ---------------------------------------------------------------------------
// Socket

Socket::~Socket() {
  // A descriptor of -1 marks a Socket that owns nothing: moved from, released or closed already.
  if (fd_ >= 0) ::close(fd_);
}

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and end up owning nothing.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Gives the descriptor up without closing it: from here on closing it is the caller's duty.
int Socket::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

long Socket::Close() {
  if (fd_ < 0) return kSocketNotSocket;
  const int fd = fd_;
  // Forgotten before close() and whatever it answers: Linux frees the number even when close()
  // reports an error, and a second close could hit a descriptor just given to another thread.
  fd_ = -1;
  if (::close(fd) != 0) return LastSocketError();
  // The fault is taken after the real close, so a test gets the error without leaking the
  // descriptor.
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
    // Leading zeros are left out: 127 writes 1, 2 and 7, 10 writes 1 and 0, and 0 still writes its
    // one digit. For 205 the next line gives 205 / 10 % 10 = 0, the middle digit, which must not
    // be skipped.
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
    // Stopping after three digits keeps `part` at 999 at most, so it cannot overflow. A fourth
    // digit is left standing and fails the test for the dot, or after the last part the test for
    // the end.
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
  // The count must not fall below 0 even when threads stop at the same time. With one start and
  // two stops racing, the loser's exchange fails and reloads `starts` as 0, and it gets
  // kSocketNotInitialised; a separate test and decrement could let both through.
  int starts = g_starts.load();
  do {
    if (starts <= 0) return kSocketNotInitialised;
  } while (!g_starts.compare_exchange_weak(starts, starts - 1));
  return 0;
}

// The answer of shutdown() is ignored, since it fails on a socket that is not connected and the
// descriptor must be closed all the same. The shutdown is what brings a thread blocked in recv()
// on the connection back; close() alone does not.
int ShutdownAndClose(int fd) {
  if (fd < 0) return kSocketNotSocket;
  ::shutdown(fd, SHUT_RDWR);
  if (::close(fd) != 0) return SocketErrorFromErrno(errno);
  return 0;
}

// On Linux this wakes a thread blocked in accept4() on the listener, whose call then fails. The
// descriptor stays open, so its number cannot pass to another socket while that thread still uses
// it; closing it is left to the caller.
int ShutdownListener(int fd) {
  if (fd < 0) return kSocketNotSocket;
  if (::shutdown(fd, SHUT_RDWR) != 0) return SocketErrorFromErrno(errno);
  return 0;
}

// ---------------------------------------------------------------------------
// TCP

long CreateTcpSocket(Socket& socket) {
  if (TakeFault(NetFaultSwitches().create)) return kSocketTooManyOpen;
  // Close-on-exec is set with the creation itself: set by a later call, it would leave a moment in
  // which another thread's fork and exec could carry the descriptor into a child.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return LastSocketError();
  // The move closes whatever `socket` held before; on the error paths above it is left untouched.
  socket = Socket(fd);
  return kErrorSuccess;
}

// Call it before Bind, which is when the kernel looks at the option. It lets a listener take its
// port again while old connections there are still in TIME_WAIT.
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

// Turns Nagle's algorithm off: a small write goes out at once instead of waiting for earlier data
// to be acknowledged.
long SetNoDelay(Socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? kErrorSuccess
                                                                                   : LastSocketError();
}

// After a Bind to port 0 this is how to learn the port the kernel chose.
long LocalEndpoint(const Socket& socket, Endpoint& local) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return LastSocketError();
  local = FromSockaddr(address);
  return kErrorSuccess;
}

long Accept(Socket& listener, Socket& connection, Endpoint& peer) {
  // Taken before accept4(), so a connection that waits stays in the queue for the next call.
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

// Everything is done on `fresh`, which is moved to `socket` only once connected. A failure on the
// way closes the half-made socket and leaves the caller's as it was.
long ConnectTcp(const Endpoint& to, Socket& socket, std::optional<std::uint32_t> from) {
  Socket fresh;
  if (const long error = CreateTcpSocket(fresh); error != kErrorSuccess) return error;
  if (from) {
    // Port 0 fixes the source address alone and leaves the port to the kernel.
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

// send() may take only part of the data, so the loop offers the rest: of 10 bytes with 4 taken,
// the next call gets the 6 from data + 4. `sent` counts what the kernel took even when a later
// call fails.
long SendAll(Socket& socket, std::span<const char> data, std::size_t& sent) {
  sent = 0;
  if (TakeFault(NetFaultSwitches().send)) return kSocketConnectionReset;
  while (sent < data.size()) {
    // Without MSG_NOSIGNAL a connection closed by the peer would raise SIGPIPE, which by default
    // ends the process; with it the call gives EPIPE, reported as kSocketConnectionReset.
    const ssize_t n = ::send(socket.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastSocketError();
    if (n == 0) return kSocketConnectionReset;
    sent += static_cast<std::size_t>(n);
  }
  return kErrorSuccess;
}

// For a non-empty buffer, success with `received` 0 means that the peer has ended its stream. With
// kNever and nothing there the answer is kSocketWouldBlock.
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

// A datagram is sent whole or not at all, so unlike SendAll there is no remainder to go on with.
long SendDatagram(Socket& socket, const Endpoint& to, std::span<const char> data) {
  const sockaddr_in address = ToSockaddr(to);
  ssize_t n;
  do {
    n = ::sendto(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? LastSocketError() : kErrorSuccess;
}

// Without this option Linux refuses a send to a broadcast address with EACCES.
long SetBroadcast(Socket& socket) {
  const int on = 1;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return LastSocketError();
  return kErrorSuccess;
}

long SetReceiveBuffer(Socket& socket, int bytes) {
  // The forced option goes past the system's limit (net.core.rmem_max) but needs CAP_NET_ADMIN.
  // Without that right the plain option is used, which the kernel cuts to the limit without an
  // error, so success does not promise the full `bytes`.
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

long ReceiveDatagram(Socket& socket, std::span<char> buffer, std::size_t& received, Endpoint& from,
                     ReceiveWait wait) {
  received = 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // MSG_TRUNC makes recvfrom() return the datagram's real length even when the buffer is smaller.
  // 1500 bytes into a buffer of 1000 give n = 1500, `received` = 1000 and kSocketMessageTooLong;
  // the first 1000 bytes and `from` are valid then, and the rest is lost.
  const int flags = MSG_TRUNC | (wait == ReceiveWait::kNever ? MSG_DONTWAIT : 0);
  ssize_t n;
  do {
    n = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), flags, reinterpret_cast<sockaddr*>(&address), &length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return LastSocketError();
  from = FromSockaddr(address);
  received = std::min(static_cast<std::size_t>(n), buffer.size());
  return static_cast<std::size_t>(n) > buffer.size() ? kSocketMessageTooLong : kErrorSuccess;
}

// The filter judges datagrams as they arrive; those already in the socket's buffer stay there, so
// attach it before Bind to let none through.
long KeepOnlyDatagramsTo(Socket& socket, std::uint32_t address) {
  // A classic socket filter: the IPv4 header's destination address (the
  // network header's bytes 16 to 19, read in host order) is `address`, or the
  // datagram is dropped before it reaches the socket's buffer.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF + 16)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, address, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  // The jump's 0 and 1 count instructions to skip: an equal address falls through to the return
  // that keeps the whole datagram, another one skips to the return of 0, which drops it. The
  // kernel copies the program, so the local array need not outlive the call.
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(socket.fd(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 ? kErrorSuccess
                                                                                                : LastSocketError();
}

// Each socket that is to share the port must set this before its own bind, and Linux also wants
// them to have the same effective user.
long SetReusePort(Socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 ? kErrorSuccess
                                                                                   : LastSocketError();
}

// Finds out by trying, with a UDP socket that lives only for this call. Linux lets it bind beside
// another UDP socket only if that one set SO_REUSEADDR too, so false means a socket there does not
// share. True is also the answer when nothing is bound there; an error other than EADDRINUSE
// settles nothing and gives no value.
std::optional<bool> ReuseAddressBindsBeside(const Endpoint& at) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  Socket probe(fd);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::nullopt;
  const sockaddr_in address = ToSockaddr(at);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno == EADDRINUSE) return false;
  return std::nullopt;
}

// Sends nothing: it fixes the peer, after which the kernel delivers only datagrams from that
// address and port, and sends need no address.
long ConnectDatagram(Socket& socket, const Endpoint& peer) {
  const sockaddr_in address = ToSockaddr(peer);
  int result;
  do {
    result = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? kErrorSuccess : LastSocketError();
}

// One block holds all the buffers: with 2048 bytes each, slot 3 starts at 6144. The filled slots
// are the first size_ ones, and KeepIf closes gaps to keep it so.
DatagramBatch::DatagramBatch(std::size_t count, std::size_t bytesEach)
    : bytesEach_(bytesEach), storage_(count * bytesEach), entries_(count) {}
DatagramBatch::~DatagramBatch() = default;
// A copied batch's headers_ may still point into the batch it came from; ReceiveDatagramBatch sets
// those pointers anew before it uses them.
DatagramBatch::DatagramBatch(const DatagramBatch&) = default;
DatagramBatch::DatagramBatch(DatagramBatch&&) noexcept = default;
DatagramBatch& DatagramBatch::operator=(const DatagramBatch&) = default;
DatagramBatch& DatagramBatch::operator=(DatagramBatch&&) noexcept = default;

// Also meant for slots past size(): a receive writes there first, and Add counts the slot
// afterwards.
std::span<char> DatagramBatch::BufferAt(std::size_t i) { return std::span<char>(storage_.data() + i * bytesEach_, bytesEach_); }

// Closes up in place and keeps the order: of slots 0 to 3 with 1 refused, 2 moves to 1 and 3 to 2,
// and the size becomes 3. `kept` is at most i, so `keep` finds slot i not yet overwritten.
void DatagramBatch::KeepIf(const std::function<bool(std::size_t)>& keep) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (!keep(i)) continue;
    if (kept != i) {
      // Copies only the bytes the datagram filled; source and target are different slots, so they
      // do not overlap.
      std::copy_n(storage_.data() + i * bytesEach_, entries_[i].kept, storage_.data() + kept * bytesEach_);
      entries_[kept] = entries_[i];
    }
    ++kept;
  }
  size_ = kept;
}

// Records a datagram whose bytes already lie in slot size(); it copies none. A full batch ignores
// the call.
void DatagramBatch::Add(const Endpoint& from, std::size_t kept, bool truncated, const SenderOwner& owner) {
  if (size_ >= entries_.size()) return;
  entries_[size_] = Entry{from, std::min(kept, bytesEach_), truncated, owner};
  ++size_;
}

// Peeks, so a datagram stays in the queue. An empty datagram gives n = 0 and counts as waiting; so
// does an error other than an empty queue.
bool DatagramWaiting(const Socket& socket) {
  char byte = 0;
  ssize_t n;
  do {
    n = ::recv(socket.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// Appends without blocking until the batch holds `upTo` datagrams in all, not `upTo` more: with 10
// held and `upTo` 32 there is room for 22, if the capacity allows.
long ReceiveDatagramBatch(Socket& socket, DatagramBatch& batch, std::size_t upTo, bool* drained) {
  if (drained != nullptr) *drained = false;
  const std::size_t end = std::min(upTo, batch.capacity());
  // A batch without room gives the same code as an empty queue; `drained` stays false, since the
  // queue was not looked at.
  if (end <= batch.size()) return kSocketWouldBlock;
  const std::size_t room = end - batch.size();
  // The headers of one call, kept by the batch for its next call.
  std::vector<mmsghdr>& headers = batch.headers_;
  std::vector<iovec>& vectors = batch.vectors_;
  std::vector<sockaddr_in>& senders = batch.senders_;
  // All three vectors get their size before the loop takes addresses in them: a later growth could
  // move the elements the headers point to.
  headers.assign(room, mmsghdr{});
  vectors.resize(room);
  senders.assign(room, sockaddr_in{});
  for (std::size_t i = 0; i < room; ++i) {
    // Starts past the slots already filled, in the order in which Add counts them below.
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
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return LastSocketError();
    // Only a call that found nothing at all says the queue was empty: one
    // that took fewer than it had room for may have stopped at an error.
    if (drained != nullptr) *drained = true;
    return kSocketWouldBlock;
  }
  // A socket shut down for reading answers with nothing: as good as empty.
  if (n == 0) return kSocketWouldBlock;
  for (int i = 0; i < n; ++i) {
    const mmsghdr& h = headers[static_cast<std::size_t>(i)];
    // MSG_TRUNC was not among the flags of the call, so msg_len is the number of bytes stored;
    // only the header's flag tells that a datagram was cut.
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
  // The wake descriptor is looked at first: when both are ready the caller hears of the wake, and
  // the data waits for its next call.
  if (count == 2 && (fds[1].revents & POLLIN) != 0) return WaitResult::kWoken;
  // Readable, closed by the peer, or broken: the next call on it tells which.
  if (fds[0].revents != 0) return WaitResult::kReady;
  return WaitResult::kTimedOut;
}

}  // namespace

// Turns a wait on `clock` into poll()'s argument: 0 to look once, -1 for no limit. When the clock
// gives no real duration the answer is one short slice, after which the caller must look at the
// clock again.
int PollTimeoutFor(Clock& clock, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  const std::optional<std::chrono::milliseconds> real = clock.RealDuration(timeout);
  if (!real) return static_cast<int>(kHandClockSlice.count());
  if (*real == kInfinite) return -1;
  // poll() takes an int; a longer wait is taken in several.
  return static_cast<int>(std::min<std::int64_t>(real->count(), std::numeric_limits<int>::max()));
}

// The clock, not poll(), decides when the time is up: after each time-out the loop goes on with
// what is left, so with a limit of 100 ms and 30 passed it asks for 70. A negative timeout counts
// as 0 and still looks once.
WaitResult WaitReadable(int fd, Clock& clock, std::chrono::milliseconds timeout, int wakeFd) {
  if (timeout == kInfinite) return WaitReadableOrWoken(fd, wakeFd);
  const std::uint64_t start = clock.TickCount64();
  const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
  for (;;) {
    const std::uint64_t passed = clock.TickCount64() - start;
    // The clock may have passed the limit; without the test the unsigned subtraction would wrap to
    // a huge wait.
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

// `ready` answers by index for `fds`. One call waits for one slice at most, so a caller with a
// longer limit calls again.
WaitResult WaitAnyReadable(std::span<const int> fds, std::span<bool> ready,
                           std::optional<std::chrono::milliseconds> sliceTimeout, int wakeFd) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size() + 1);
  // Negative descriptors stay in the list, where poll() skips them, so that polled[i] goes on
  // matching fds[i]. The same holds for a negative wakeFd in the last place.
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
  // Ready descriptors win over the wake here, the other way round from PollOnce; a wake descriptor
  // left unread is reported again by a later call.
  if (any) return WaitResult::kReady;
  if (wakeFd >= 0 && (polled.back().revents & POLLIN) != 0) return WaitResult::kWoken;
  return WaitResult::kTimedOut;
}

// If this fails fd_ is -1, and the failure shows later: Add gives false and Wait gives kFailed.
ReadableSet::ReadableSet() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

ReadableSet::~ReadableSet() {
  if (fd_ >= 0) ::close(fd_);
}

bool ReadableSet::Add(int fd) {
  epoll_event event{};
  // Level-triggered: a descriptor with data left unread is reported again by a later Wait.
  // EPOLLRDHUP also reports a peer that closed its sending side; errors and hang-ups come without
  // being asked for.
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.fd = fd;
  return fd_ >= 0 && ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

// Call it before closing `fd`: afterwards the number is invalid, or belongs to whatever was opened
// since.
void ReadableSet::Remove(int fd) {
  if (fd_ >= 0) ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
}

WaitResult ReadableSet::Wait(std::vector<int>& ready, std::optional<std::chrono::milliseconds> sliceTimeout) {
  ready.clear();
  if (fd_ < 0) return WaitResult::kFailed;
  // One call names at most 64 descriptors; others that are ready stay so and come with later
  // calls.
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

// Built at the first call, once even if threads race to it; the whole process shares this one set.
NetFaults& NetFaultSwitches() {
  static NetFaults faults;
  return faults;
}

}  // namespace platform
