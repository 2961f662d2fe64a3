// Networking of the suite: the sockets library of a process (started and
// stopped), the request server and its clients (TCP on 127.0.0.1), datagrams
// on 127.0.0.1 for the session link, and the socket error numbers the suite
// logs. Who owns the socket at the other end of a loopback connection is
// loopback_owners.h.
//
// Every call answers with a socket error number (0 or one of the kSocket...
// numbers below), as the suite logs them in its "Code:%d" lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/endpoint.h"
#include "platform/errors.h"

// The host's receive headers, complete in net.cpp (DatagramBatch keeps them).
struct iovec;
struct mmsghdr;
struct sockaddr_in;

namespace platform {

// ---------------------------------------------------------------------------
// Constants

// The socket error numbers of the platform (10000 and up).
inline constexpr int kSocketInterrupted = 10004;       // the call was interrupted
inline constexpr int kSocketAccessDenied = 10013;
inline constexpr int kSocketBadAddress = 10014;
inline constexpr int kSocketInvalidArgument = 10022;
inline constexpr int kSocketTooManyOpen = 10024;
inline constexpr int kSocketWouldBlock = 10035;
inline constexpr int kSocketNotSocket = 10038;         // the descriptor is no open socket
inline constexpr int kSocketMessageTooLong = 10040;
inline constexpr int kSocketAddressInUse = 10048;
inline constexpr int kSocketAddressNotAvailable = 10049;
inline constexpr int kSocketNetworkDown = 10050;
inline constexpr int kSocketConnectionAborted = 10053;
inline constexpr int kSocketConnectionReset = 10054;
inline constexpr int kSocketNoBuffers = 10055;
inline constexpr int kSocketNotConnected = 10057;
inline constexpr int kSocketShutDown = 10058;
inline constexpr int kSocketTimedOut = 10060;
inline constexpr int kSocketConnectionRefused = 10061;
inline constexpr int kSocketSystemNotReady = 10091;    // the library cannot start
inline constexpr int kSocketNotInitialised = 10093;    // stopped more often than started

// 127.0.0.1 in host byte order.
inline constexpr std::uint32_t kLoopbackAddress = 0x7F000001;

// ---------------------------------------------------------------------------
// Records

// An owned socket descriptor, closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool IsValid() const { return fd_ >= 0; }
  // Closes the descriptor; kErrorSuccess, or the error of the close (the
  // descriptor is gone either way). An invalid socket gives kSocketNotSocket.
  long Close();
  // Gives the descriptor up without closing it (another owner closes it).
  int Release();

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Text and errors

// The platform's socket error number for a host errno.
int SocketErrorFromErrno(int error);
// "127.0.0.1" of 0x7F000001.
std::string DottedAddress(std::uint32_t address);
// The address of a dotted text ("127.0.0.2"); none for anything else.
std::optional<std::uint32_t> ParseDottedAddress(std::string_view text);

// ---------------------------------------------------------------------------
// The sockets library

// Starts the library for the process (version 2.2): 0, or the error number.
// Nothing needs starting on this host; the library counts its users so that
// every start is matched by one stop.
int SocketsStartup();
// Stops one start: 0, or kSocketNotInitialised when no start is left.
int SocketsCleanup();

// Shuts a socket down in both directions, which wakes a thread waiting in
// accept() on it, then closes it. The shutdown's own result is not looked at
// (a listening socket is never connected); returns 0 or the close's error number.
int ShutdownAndClose(int fd);
// Shuts a listening socket down in both directions without closing it: a
// thread waiting in accept() or polling it wakes and finds it gone, and the
// descriptor stays valid for its owner to close, so no other thread can meet
// its number reused meanwhile. Returns 0 or the shutdown's error number.
int ShutdownListener(int fd);

// ---------------------------------------------------------------------------
// TCP

// A new IPv4 stream socket (close-on-exec).
long CreateTcpSocket(Socket& socket);
// SO_REUSEADDR: a restarted server binds its port at once, without waiting
// for the connections of its previous run to time out.
long SetReuseAddress(Socket& socket);
// Binds to `address`:`port` (port 0: any free port).
long Bind(Socket& socket, const Endpoint& local);
long Listen(Socket& socket, int backlog);
// TCP_NODELAY: small replies leave at once.
long SetNoDelay(Socket& socket);
long LocalEndpoint(const Socket& socket, Endpoint& local);
// Takes the next connection of a listening socket; blocks until one comes.
long Accept(Socket& listener, Socket& connection, Endpoint& peer);
// Connects a new socket to `to`, from `from` when given (any 127.x.y.z
// address of the loopback network can be a source).
long ConnectTcp(const Endpoint& to, Socket& socket, std::optional<std::uint32_t> from = std::nullopt);
// Shuts the socket down for both directions; a thread blocked on it wakes.
long ShutdownBoth(Socket& socket);

// Sends all of `data`, continuing after short sends. `sent` tells how far it
// got; the error is the one of the send that stopped it (kSocketConnectionReset when
// a send took nothing).
long SendAll(Socket& socket, std::span<const char> data, std::size_t& sent);
// Whether a receive waits for data to arrive.
enum class ReceiveWait {
  kUntilData,  // blocks until data or the peer's close
  kNever,      // kSocketWouldBlock when nothing has arrived
};
// One receive of at most buffer.size() bytes; `received` 0 means the peer
// closed its side.
long Receive(Socket& socket, std::span<char> buffer, std::size_t& received,
             ReceiveWait wait = ReceiveWait::kUntilData);

// ---------------------------------------------------------------------------
// Datagrams

// A new IPv4 datagram socket (close-on-exec).
long CreateUdpSocket(Socket& socket);
long SendDatagram(Socket& socket, const Endpoint& to, std::span<const char> data);
// SO_BROADCAST: datagrams may go to a broadcast address.
long SetBroadcast(Socket& socket);
// Room for `bytes` of datagrams waiting to be read (SO_RCVBUF): beyond the
// host's limit for ordinary programs where the process may lift it (root),
// else up to that limit. 0, or the error number of the last try.
long SetReceiveBuffer(Socket& socket, int bytes);
// Where a datagram meant for `address` goes from this machine: the address
// itself when it is on the loopback network or the machine folder's os.xml
// allows real sends (realBroadcasts); otherwise the same last three bytes on
// the loopback network (192.168.1.255 -> 127.168.1.255), so that nothing
// leaves the machine unless the machine is set up for it.
std::uint32_t MachineDatagramAddress(std::uint32_t address);
// One datagram; a longer one than the buffer is cut (kSocketMessageTooLong).
// kNever: kSocketWouldBlock when none waits.
long ReceiveDatagram(Socket& socket, std::span<char> buffer, std::size_t& received, Endpoint& from,
                     ReceiveWait wait = ReceiveWait::kUntilData);
// Whether a datagram waits to be read on `socket`, left where it is; true
// too when the host cannot tell.
bool DatagramWaiting(const Socket& socket);
// SO_REUSEPORT, set before the bind: further sockets of the same user that
// set it too may bind the same address and port. The host forms such a group
// only of sockets of one effective user, so another user's bind there fails
// whatever it sets.
long SetReusePort(Socket& socket);
// The host drops every datagram for this socket that was not sent to
// `address` (host order) before it is queued: a socket bound to every
// address that speaks on one only. A datagram dropped so is neither read
// nor answered.
long KeepOnlyDatagramsTo(Socket& socket, std::uint32_t address);
// Whether a datagram socket of ours that sets SO_REUSEADDR binds `at` beside
// the sockets that hold it now: they all set SO_REUSEADDR too, so that
// another user's socket may bind there beside them. Bound, it lets the port
// go at once (a datagram to `at` in that moment may reach it, and is lost).
// None when that cannot be told. Outside the fault switches.
std::optional<bool> ReuseAddressBindsBeside(const Endpoint& at);
// Connects a datagram socket to `peer`: it sends there by default and takes
// only `peer`'s datagrams, which the host then gives it before any socket of
// its group that is not connected.
long ConnectDatagram(Socket& socket, const Endpoint& peer);

// Room for datagrams taken together: `count` buffers of `bytesEach` bytes
// each, filled in order, and for each datagram taken its sender, the bytes
// kept, whether it was longer than its buffer (then cut to the buffer), and
// who sent it as far as the receiver found out (a receiver that asks the
// kernel sets it; none asked: an owner that is not known).
class DatagramBatch {
 public:
  DatagramBatch(std::size_t count, std::size_t bytesEach);
  // Defined where the host's receive headers are complete.
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&);
  DatagramBatch(DatagramBatch&&) noexcept;
  DatagramBatch& operator=(const DatagramBatch&);
  DatagramBatch& operator=(DatagramBatch&&) noexcept;

  std::size_t capacity() const { return entries_.size(); }
  std::size_t size() const { return size_; }
  bool full() const { return size_ == entries_.size(); }
  // Empties the batch; the buffers stay.
  void Clear() { size_ = 0; }
  // Keeps the datagrams for which `keep(i)` is true, in their order, and
  // lets the others go; `keep` is called once for each, in order, before
  // anything moves, so it may read the datagram it is asked about.
  void KeepIf(const std::function<bool(std::size_t)>& keep);

  // Datagram `i` (below size()): its sender, the bytes kept, whether it was
  // cut, and who sent it.
  const Endpoint& from(std::size_t i) const { return entries_[i].from; }
  std::string_view bytes(std::size_t i) const {
    return std::string_view(storage_.data() + i * bytesEach_, entries_[i].kept);
  }
  bool truncated(std::size_t i) const { return entries_[i].truncated; }
  const SenderOwner& owner(std::size_t i) const { return entries_[i].owner; }

  // For receivers: the buffer of datagram `i` (from size() up to capacity()),
  // the record of the next datagram taken into its buffer, and who sent it.
  std::span<char> BufferAt(std::size_t i);
  void Add(const Endpoint& from, std::size_t kept, bool truncated,
           const SenderOwner& owner = SenderOwner{{false, std::nullopt}});
  void SetOwner(std::size_t i, const SenderOwner& owner) { entries_[i].owner = owner; }

 private:
  friend long ReceiveDatagramBatch(Socket& socket, DatagramBatch& batch, std::size_t upTo, bool* drained);

  struct Entry {
    Endpoint from;
    std::size_t kept = 0;
    bool truncated = false;
    SenderOwner owner{{false, std::nullopt}};
  };
  std::size_t bytesEach_;
  std::vector<char> storage_;
  std::vector<Entry> entries_;
  std::size_t size_ = 0;
  // The host's receive headers of one ReceiveDatagramBatch call, kept with
  // the batch so that a batch read again and again allocates them once; only
  // that call touches them, and it fills them anew each time (so a copy's,
  // which point into the batch it came from, are never read as they are).
  std::vector<mmsghdr> headers_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_in> senders_;
};

// Takes the datagrams waiting on `socket` into the free room of `batch`
// (after what it holds, until it holds `upTo`) in one call, without
// blocking: 0 when one or more were taken, kSocketWouldBlock when none was
// waiting (or there was no room), else the error number. An error the host
// reports on a connected socket (the peer's port was closed) is taken and
// answered as such. `drained`, when given, is set when the call found the
// socket's queue empty (every datagram that arrives later is taken by a
// later call: the queue keeps the order they came in), and cleared otherwise.
long ReceiveDatagramBatch(Socket& socket, DatagramBatch& batch,
                          std::size_t upTo = std::numeric_limits<std::size_t>::max(), bool* drained = nullptr);

// ---------------------------------------------------------------------------
// Waiting

enum class WaitResult { kReady, kTimedOut, kWoken, kFailed };

// Waits until `fd` is readable (or closed by the peer), `wakeFd` is readable
// (an event's PollFd; -1 for none), or `timeout` has passed on `clock`. The
// time-out runs on the clock: the wait sleeps the real time the clock gives
// for it (Clock::RealDuration), so an idle thread wakes only when something
// is due; a clock moved by hand (tests) is looked at every kHandClockSlice.
inline constexpr std::chrono::milliseconds kWaitSlice = kHandClockSlice;
WaitResult WaitReadable(int fd, Clock& clock, std::chrono::milliseconds timeout, int wakeFd = -1);
// The poll() time-out in milliseconds for waiting `timeout` on `clock`: the
// whole of it in real time (-1 for kInfinite), or kHandClockSlice for a
// clock moved by hand. A caller that keeps deadlines on a clock waits this
// long and looks at the clock again.
int PollTimeoutFor(Clock& clock, std::chrono::milliseconds timeout);
// Waits without a time-out for `fd` or `wakeFd`, whichever is readable first.
WaitResult WaitReadableOrWoken(int fd, int wakeFd);
// Waits until one of `fds` is readable (or closed, or broken), `wakeFd` is
// readable, or `sliceTimeout` of real time has passed (none: without limit).
// `ready[i]` tells whether fds[i] is ready (a negative fd is never looked at).
// kReady when one of `fds` is, kWoken when only `wakeFd` is. Callers that keep
// deadlines on a clock wait PollTimeoutFor and look at the clock again.
WaitResult WaitAnyReadable(std::span<const int> fds, std::span<bool> ready,
                           std::optional<std::chrono::milliseconds> sliceTimeout, int wakeFd = -1);

// Descriptors waited on together, each until it is readable or closed; a
// wait costs the same however many are watched (a server that reads many
// connections at once). Level-triggered: a descriptor stays ready until what
// it holds is read, so one that is not to be read now must be removed.
class ReadableSet {
 public:
  ReadableSet();
  ~ReadableSet();
  ReadableSet(const ReadableSet&) = delete;
  ReadableSet& operator=(const ReadableSet&) = delete;

  // Watches `fd`; false when it cannot (not open, or watched already).
  bool Add(int fd);
  // Stops watching `fd` (a closed descriptor is dropped by itself).
  void Remove(int fd);
  // Waits until a watched descriptor is ready or `sliceTimeout` of real time
  // has passed (none: without limit); `ready` receives the ready ones.
  // kReady, kTimedOut or kFailed.
  WaitResult Wait(std::vector<int>& ready, std::optional<std::chrono::milliseconds> sliceTimeout);
  // The set's own descriptor: readable while a watched one is ready, so a
  // thread can wait on the whole set beside another descriptor (WaitReadable).
  // A descriptor added while a thread waits is seen by that wait. -1 when
  // the set could not be made.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Fault switches (tests): each counter makes that many of the next calls of
// the step fail as the platform would: SocketsStartup kSocketSystemNotReady,
// SocketsCleanup kSocketNotInitialised, creation kSocketTooManyOpen, bind
// kSocketAddressInUse, listen kSocketInvalidArgument, accept
// kSocketConnectionAborted, send and receive kSocketConnectionReset, close
// kSocketNotSocket, shutdown kSocketNotConnected; `diagnostics`: a request to
// the kernel's socket diagnostics (an owner's lookup, a dump) fails as when
// the kernel cannot be asked (the owner is then not known either way).
struct NetFaults {
  std::atomic<int> startup{0};
  std::atomic<int> cleanup{0};
  std::atomic<int> create{0};
  std::atomic<int> bind{0};
  std::atomic<int> listen{0};
  std::atomic<int> accept{0};
  std::atomic<int> send{0};
  std::atomic<int> receive{0};
  std::atomic<int> close{0};
  std::atomic<int> shutdown{0};
  std::atomic<int> diagnostics{0};
  void Clear();
};
NetFaults& NetFaultSwitches();

}  // namespace platform
