// The datagram socket of the session link: one IPv4 UDP socket that speaks
// on a loopback address and port, which sends, waits for and takes
// datagrams, each with who sent it (below). It holds its port on every
// address, so that no other user can bind the port on another address and
// send from there naming the link's address as its source, and the host
// drops whatever is not sent to the link's address before it is read. Beside it, a path of its own for a few chosen programs: a
// second socket bound to the same address and port and connected to that
// program, into which the host puts that program's datagrams, so that a
// flood that fills the first socket's buffer never drops them. The Linux
// class sits behind CreateUdpTransport; tests hand in a fake that runs on a
// fake clock.
//
// The real transport binds kUdpReceiveLanes sockets of its group at its
// address and port: the host gives each sender's datagrams to one of them.
// The reader reads each itself while it keeps up with it; one that holds
// more than it takes in one go is read by a thread of its own (a lane,
// receive_lanes.h) until few come again, which hands what it reads to the
// reader in batches. One thread reads (Wait, ReceiveBatch): the link's
// endpoint; it reads the paths itself and holds every datagram until its
// sender is named. Any thread may send and open or close a path.
//
// Every call answers with a socket error number (0 or a kSocket... number of
// net.h), as the suite logs them in its "Code:%d" lines. The real transport
// obeys the fault switches of net.h (create, bind, send, receive, close,
// shutdown, diagnostics).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/held_datagrams.h"
#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "platform/sync.h"

namespace platform {

// What the host's socket holds of datagrams not yet read: about 5,000 small
// ones. A burst of one program's datagrams then waits whole for the reader
// instead of being dropped by the host, which would drop another program's
// report that arrives during it as well.
inline constexpr int kUdpReceiveBufferBytes = 4 * 1024 * 1024;
// The sockets of the transport's group at its address and port that take
// what comes to it, each with a lane of its own for the times the reader
// falls behind on it (ReceiveLanes): the host gives each sender's
// datagrams to one of them.
inline constexpr std::size_t kUdpReceiveLanes = 2;
// Datagrams read off (or taken from the lane of) each socket and path in
// one receive at most: the reader looks at its stop, its lookups and what
// it has to give between them. A socket that holds more goes to its lane.
inline constexpr std::size_t kUdpReadsPerLook = 256;
// The reader's pace. Each wake of the reader costs the host a sleep and a
// wake, a poll and a receive, several times what holding one datagram
// costs: woken for each datagram of another user's steady stream of new
// senders, the wakes are most of what the agent spends. So once more than
// kUdpGatherAbove datagrams a second came over the last kUdpGatherWindow,
// the reader lets kUdpGatherTime pass after each look before it looks at
// its sockets again (its stop and what the exchanges hand back still wake
// it at once): each wake then takes what came meanwhile together, and a
// round of lookups names the senders of many. A datagram waits for it at
// most kUdpGatherTime more, far within what a heartbeat's answer may take.
// While a lane reads (the reader fell behind), it never gathers: a lane
// whose batches all wait for the reader stops, and its socket fills.
inline constexpr std::size_t kUdpGatherAbove = 2'000;
inline constexpr std::chrono::milliseconds kUdpGatherWindow{50};
inline constexpr std::chrono::microseconds kUdpGatherTime{2000};

// When the reader looks at its sockets again (above): told what each look
// read and when it ended, on a monotonic time.
class ReadPace {
 public:
  // A look that read `count` datagrams ended at `now`.
  void Looked(std::size_t count, std::chrono::nanoseconds now);
  // Until when the reader lets datagrams gather before it looks again, at
  // `now`: at or before `now` when it looks at once.
  std::chrono::nanoseconds GatherUntil(std::chrono::nanoseconds now) const;
  bool busy() const { return busy_; }

 private:
  std::chrono::nanoseconds windowStart_{0};
  std::size_t windowCount_ = 0;
  std::chrono::nanoseconds lastLook_{0};
  bool busy_ = false;
};

class UdpTransport {
 public:
  virtual ~UdpTransport() = default;

  // A fresh socket (an open one is closed first, with every path), with
  // room for kUdpReceiveBufferBytes of waiting datagrams where the host
  // allows it.
  virtual long Create() = 0;
  // Binds the socket to `local`'s port (0: a free port) on every address,
  // taking only what is sent to `local`'s address, when no other socket
  // holds that port on any address, as one socket of the transport's own
  // group: only this process's paths join it. Local() then names `local`'s
  // address. kSocketAddressInUse when the port is held on any address,
  // whoever holds it.
  virtual long Bind(const Endpoint& local) = 0;
  // The bound address (port 0 before the bind).
  virtual Endpoint Local() const = 0;
  // One datagram of exactly `data`, from the bound address and port.
  virtual long Send(const Endpoint& to, std::span<const char> data) = 0;
  // Waits until a datagram may be taken (one is waiting on the socket or a
  // path, a lane has handed one on, or held ones have been answered for, or a round of lookups is due
  // for held ones): kReady; until `stop` or `wake` is set (kWoken; null:
  // none); or until `timeout` has passed on the transport's clock
  // (kTimedOut). A path opened meanwhile is waited on too.
  virtual WaitResult Wait(std::chrono::milliseconds timeout, ManualResetEvent* stop,
                          ManualResetEvent* wake = nullptr) = 0;
  // Reads what waits on the sockets and paths (or takes what the lanes read), looks
  // up the senders that may be looked up now (above), and gives the
  // datagrams whose senders were looked up after they were read into
  // `batch` (emptied first), in the order they were read, each with who sent it
  // (DatagramBatch::owner). Never blocks. 0 when one or more were given,
  // kSocketWouldBlock when none was (nothing waiting, or all of it held for
  // a lookup). A datagram longer than the batch's buffers is cut and marked.
  virtual long ReceiveBatch(DatagramBatch& batch) = 0;

  // A path of its own for `peer`: a second socket bound to the same address
  // and port and connected to `peer`, into which the host puts `peer`'s
  // datagrams from then on. It grants nothing by itself: a datagram that
  // comes through it is one like any other. 0 when it is open (or was
  // already), else the error number (the socket is not bound, the host
  // refused); the datagrams then go on arriving at the socket.
  virtual long OpenPath(const Endpoint& peer) = 0;
  // Closes `peer`'s path; its datagrams arrive at the socket again. What the
  // path held unread is dropped, as the host drops a datagram it cannot
  // deliver. Nothing happens when `peer` has none.
  virtual void ClosePath(const Endpoint& peer) = 0;
  // The peers with a path, in the order they were opened.
  virtual std::vector<Endpoint> Paths() const = 0;

  // Shuts the socket down (a waiting thread wakes) and closes it, and with it every path.
  virtual long Shutdown() = 0;
  virtual long Close() = 0;

  // One datagram (ReceiveBatch with room for one), without blocking:
  // kSocketWouldBlock when none may be taken; a longer one than the buffer
  // is cut (kSocketMessageTooLong, `received` the bytes kept).
  long Receive(std::span<char> buffer, std::size_t& received, Endpoint& from, SenderOwner* owner = nullptr);
};

// The host's UDP socket, its time-outs on `clock`. Its lookups are timed and
// its rounds spaced on the host's own monotonic clock: a lookup costs real
// time and a port changes hands in real time, whatever time the program's
// clock emulates. `clock` must outlive it.
std::unique_ptr<UdpTransport> CreateUdpTransport(Clock& clock);

}  // namespace platform
