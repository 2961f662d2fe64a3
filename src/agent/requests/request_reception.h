// Receiving request frames from many connections at once.
//
// Every accepted connection is read on its own: a whole frame must arrive
// within kRequestFrameWait of the accept, whatever pace the peer sends at,
// so a slow or silent peer only ever holds its own connection. Complete
// requests are run one at a time (RequestQueue), as the one server thread
// always ran them; the peer users (the uids owning the peers' sockets) take
// turns: the next request run is the oldest one of the user whose request
// was run longest ago, so one user's flood delays another user's request by
// at most the operation running when it came. A user with
// kMaxQueuedPerUser requests waiting has its next ones answered busy at once.
//
// The request server's two threads take turns (RequestQueue::NextTurn): one
// receives while the other runs operations, and a request completed while no
// operation runs is run by the thread that read it, so a console's exchange
// needs no hand-over between threads. The other thread is woken to receive
// only while connections are being read, more requests wait, or an operation
// waits for a confirmation. FrameReception belongs to whichever thread holds
// the reception; the RequestQueue is shared by both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/base/peer_lines.h"
#include "agent/base/status_replies.h"
#include "agent/requests/request_connection.h"
#include "agent/requests/request_server_state.h"
#include "common/request_frame.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/sync.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// A whole request frame is awaited this long from the accept; a peer that
// has not sent all of it by then is dropped. The figure is the wait the
// server always gave a request's first data.
inline constexpr std::chrono::milliseconds kRequestFrameWait{10'000};
// At most this many connections are read at once: as many as the listen
// backlog holds, so a burst of consoles taken from the backlog is read whole.
inline constexpr std::size_t kMaxReadingConnections = static_cast<std::size_t>(kListenBacklog);
// At most this many of them belong to one peer user (the uid owning the
// peer's socket; peers whose owner is unknown count as one user): half the
// whole, so one user's flood of idle connections always leaves room for the
// others.
inline constexpr std::size_t kMaxReadingPerUser = kMaxReadingConnections / 2;
// Complete requests waiting for the executor; while this many wait, no new
// connection is accepted (they wait in the listen backlog).
inline constexpr std::size_t kMaxQueuedRequests = 64;
// Requests of one peer user waiting for their turn; a further one of that
// user is answered at once with kReasonBusy and not run. A console's
// exchanges go one after another, so a user's programs together seldom have
// more than one or two waiting; a flood stays within its own few and never
// fills the queue for the others.
inline constexpr std::size_t kMaxQueuedPerUser = 8;
// The busy reply: the agent's own reason for "not now", which the console
// shows as it is.
inline constexpr std::u16string_view kReasonBusy = kReasonTryLater;

// ---------------------------------------------------------------------------
// Records

// A connection whose whole request frame has arrived.
struct ReceivedRequest {
  RequestConnection connection;
  std::u16string text;  // the frame's text, up to its first NUL unit
  // Its user, when the reception already looked it up for its bounds.
  std::optional<PeerUser> user;
};

// ---------------------------------------------------------------------------
// Reading

// Which connection to drop so that a new one of `incoming` can be read beside
// `held` (the users of the connections being read, in accept order): none
// when there is room; held.size() for the new one itself. A user already
// holding `maxPerUser` loses its newest, the new one; when `maxTotal` are
// read, the user holding the most (the new one counted) loses its newest.
std::optional<std::size_t> ConnectionToDrop(std::span<const PeerUser> held, const PeerUser& incoming,
                                            std::size_t maxTotal, std::size_t maxPerUser);

class FrameReception {
 public:
  // Deadlines run on `clock` (the agent clock), so tests step them. The
  // connections being read are watched in `watched` while they are read.
  FrameReception(platform::Clock& clock, platform::ReadableSet& watched,
                 std::size_t maxReading = kMaxReadingConnections, std::size_t maxPerUser = kMaxReadingPerUser);

  // Takes an accepted connection. Once as many are read as one user may
  // hold, the owners of the peers are looked up, and the bounds choose the
  // connection that is closed unanswered ("recvdata\tCode:10024"; see
  // ConnectionToDrop): a flood of one user never evicts another's request.
  // The "recvdata" lines here and in Service are logged once per peer user,
  // code and window (connection_lines.h).
  // The request usually comes with the connection: what has arrived is read
  // at once, and a request complete already goes to `complete`.
  void Add(RequestConnection connection, const std::function<void(ReceivedRequest)>& complete);
  std::size_t size() const { return reading_.size(); }
  // The earliest deadline of the connections being read, as a tick count of
  // the clock; none when none is read.
  std::optional<std::uint64_t> NextDeadline() const;

  // Reads from every connection among `ready` (descriptors the watch found
  // readable; others are ignored), hands each complete request to
  // `complete`, and drops broken frames ("recvdata\tCode:%d": 10022 for a
  // length that is not 8 digits, 10040 for one beyond the bound) and
  // connections past their deadline (a silent one without a line, one with
  // part of a frame "recvdata\tCode:10060").
  void Service(std::span<const int> ready, const std::function<void(ReceivedRequest)>& complete);
  // Drops every connection (the stop); nothing is answered.
  void CloseAll();

 private:
  struct Reading {
    RequestConnection connection;
    FrameReader reader;
    std::uint64_t deadline = 0;  // tick count of the clock
    bool anyData = false;
    std::optional<PeerUser> user;  // looked up once the bounds need it
    bool watched = false;          // in the watched set
  };
  // The user of a connection, looked up on first need.
  static const PeerUser& UserOf(Reading& reading);
  // false when the connection is finished (complete, broken or closed).
  // `now`: a receive that does not wait (nothing there yet goes on).
  bool ReadSome(Reading& reading, const std::function<void(ReceivedRequest)>& complete, bool now = false);

  // Stops watching (when watched).
  void Unwatch(Reading& reading);
  // Stops watching and closes.
  void Drop(Reading& reading);

  platform::Clock& clock_;
  platform::ReadableSet& watched_;
  std::size_t maxReading_;
  std::size_t maxPerUser_;
  std::vector<Reading> reading_;  // in accept order
  std::string chunk_;
};

// ---------------------------------------------------------------------------
// The hand-over of a confirmation answer

// While a refused power action waits for the console's answer, the operation
// (on the executor) claims the next complete request of the same user (the
// uid owning the peer's socket), and a ServiceStop that the server would
// carry out (from root or the service's own process); the listener hands
// such a request over instead of queueing it. Every other request, a
// ServiceStop that will be refused among them, queues and waits its turn,
// and leaves the waiting action as it was.
class ConfirmationClaim {
 public:
  // Starts claiming the requests of `uid`; a claim left open is dropped.
  void Open(std::uint32_t uid);
  // The request claimed, waiting at most `wait` on the agent clock; none on
  // time-out or when the claim was cancelled. The claim ends either way.
  std::optional<ReceivedRequest> Wait(std::chrono::milliseconds wait);
  // Takes `request` when a claim is open and the request is claimed: from
  // the claimed user, or a ServiceStop from root or the service. False:
  // queue it. The request is read as its user's (peer_lines.h), whose owner
  // it notes in `request.user`.
  bool Offer(ReceivedRequest& request);
  // Wakes a waiting claim without a request (the server stops).
  void Cancel();
  // Called by Open (outside the claim's lock): the request server makes sure
  // that a thread receives while the operation waits for its answer.
  void SetOpenHook(std::function<void()> hook);

 private:
  std::mutex mutex_;
  std::function<void()> openHook_;
  bool open_ = false;
  bool cancelled_ = false;
  std::uint32_t uid_ = 0;
  std::optional<ReceivedRequest> taken_;
};

ConfirmationClaim& TheConfirmationClaim();

// ---------------------------------------------------------------------------
// The executor's queue

class RequestQueue {
 public:
  RequestQueue();
  // Readable (poll) while fewer than kMaxQueuedRequests wait: the reception
  // that stopped accepting on a full queue sleeps on it until there is room.
  int RoomFd() { return room_.PollFd(); }

  // Queues a request in its user's turn. A request that an open confirmation
  // claim takes goes to it instead; one of a user with kMaxQueuedPerUser
  // waiting is answered kReasonBusy and closed here (its lines are its
  // user's, peer_lines.h). The owner of the peer is looked up only when the
  // request has to wait (others wait or an operation runs): a request run at
  // once needs no turn.
  void Push(ReceivedRequest request);
  // Ends the queue: no turn but kEnd from now on; waiting requests are
  // dropped without an answer.
  void Close();
  std::size_t size() const;

  // The turns of the request server's threads: one thread at a time
  // receives, one at a time runs operations.
  enum class Turn { kReceive, kOperations, kEnd };
  // Waits for a free turn: the reception when no thread holds it, the
  // operations when requests wait and no thread runs them; kEnd once closed.
  Turn NextTurn();
  // For the receiving thread: when requests wait and no thread runs them, it
  // takes the operations and leaves the reception (true). The other thread
  // is woken to take the reception only when `moreToReceive` (connections are
  // being read or wait in the backlog) or more than one request waits; else
  // the reception stays free until this thread comes back to it after the
  // operation, or an operation asks for it (WakeReception), and an exchange
  // costs no wake of another thread.
  bool TakeOperations(bool moreToReceive);
  // Wakes a thread to take the reception when none holds it (an operation
  // that waits for a further request of the console).
  void WakeReception();
  // For the thread running operations: the next request (the oldest of the
  // user whose turn came longest ago); none when none waits or the queue is
  // closed, and its turn ends.
  std::optional<ReceivedRequest> NextOperation();

 private:
  // Whose turn a request takes. A request queued while nothing waited and
  // nothing ran is not looked up: it runs next whoever sent it.
  struct TurnOwner {
    bool lookedUp = false;
    PeerUser user;
    bool operator==(const TurnOwner&) const = default;
  };
  struct Waiting {
    ReceivedRequest request;
    std::uint64_t arrival = 0;  // the order requests were queued in
  };
  // A user's waiting requests, oldest first: at most kMaxQueuedPerUser, so
  // a vector (which costs nothing while empty) rather than a deque.
  struct Owner {
    TurnOwner owner;
    std::vector<Waiting> waiting;
    std::uint64_t lastTurn = 0;  // the turn of its last request run; 0: none remembered
    bool refusing = false;       // its busy replies have been logged
  };
  Owner& OwnerEntry(const TurnOwner& owner);
  // Forgets the users without waiting requests whose last turn is older than
  // that of every user with some: coming back, they come first either way.
  void Forget();
  void Publish();  // the count in TheRequestServer().QueuedRequests

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Few: the users with waiting requests or a recent turn. The vector keeps
  // its room, so a user's coming and going costs no allocation.
  std::vector<Owner> owners_;
  std::size_t total_ = 0;      // requests waiting, of every user
  std::uint64_t arrivals_ = 0;
  std::uint64_t turns_ = 0;
  bool closed_ = false;
  bool receiving_ = false;  // a thread holds the reception
  bool running_ = false;    // a thread runs operations
  platform::ManualResetEvent room_;
};

}  // namespace zlv
