#include "agent/requests/request_reception.h"

#include <algorithm>
#include <string>
#include <vector>

#include "agent/base/agent_events.h"
#include "agent/base/request_parse.h"
#include "agent/base/status_replies.h"
#include "agent/requests/connection_lines.h"
#include "agent/requests/reply_send.h"
#include "agent/requests/served_peers.h"
#include "common/log.h"
#include "platform/net.h"

namespace zlv {
namespace {

// One receive: what the frame still lacks, at most kReceiveChunkBytes; before
// the length is known, a piece that usually holds a console request whole.
constexpr std::size_t kFirstPieceBytes = 4096;

void CloseQuietly(RequestConnection& connection) {
  if (!connection.socket.IsValid()) return;
  if (const long error = connection.socket.Close(); error != platform::kErrorSuccess)
    LogError("ErrorN0:33\tCode:%ld", error);
}

}  // namespace

// ---------------------------------------------------------------------------
// FrameReception

std::optional<std::size_t> ConnectionToDrop(std::span<const PeerUser> held, const PeerUser& incoming,
                                            std::size_t maxTotal, std::size_t maxPerUser) {
  const auto countOf = [&](const PeerUser& user) {
    return static_cast<std::size_t>(std::count(held.begin(), held.end(), user)) + (user == incoming ? 1 : 0);
  };
  // The new connection itself counted: past its user's bound it goes first.
  if (countOf(incoming) > maxPerUser) return held.size();
  if (held.size() < maxTotal) return std::nullopt;
  // The user holding the most; on a tie the new connection's user, whose
  // newest is the new one.
  PeerUser most = incoming;
  std::size_t mostCount = countOf(incoming);
  for (const PeerUser& user : held) {
    const std::size_t count = countOf(user);
    if (count > mostCount) {
      most = user;
      mostCount = count;
    }
  }
  if (most == incoming) return held.size();
  for (std::size_t i = held.size(); i-- > 0;) {
    if (held[i] == most) return i;
  }
  return held.size();
}

FrameReception::FrameReception(platform::Clock& clock, platform::ReadableSet& watched, std::size_t maxReading,
                               std::size_t maxPerUser)
    : clock_(clock),
      watched_(watched),
      maxReading_(std::max<std::size_t>(maxReading, 1)),
      maxPerUser_(std::clamp<std::size_t>(maxPerUser, 1, std::max<std::size_t>(maxReading, 1))) {}

const PeerUser& FrameReception::UserOf(Reading& reading) {
  if (!reading.user) reading.user = PeerUserOf(reading.connection);
  return *reading.user;
}

std::optional<std::uint64_t> FrameReception::NextDeadline() const {
  std::optional<std::uint64_t> next;
  for (const Reading& reading : reading_) {
    if (!next || reading.deadline < *next) next = reading.deadline;
  }
  return next;
}

void FrameReception::Unwatch(Reading& reading) {
  if (reading.watched && reading.connection.socket.IsValid()) watched_.Remove(reading.connection.socket.fd());
  reading.watched = false;
}

void FrameReception::Drop(Reading& reading) {
  Unwatch(reading);
  CloseQuietly(reading.connection);
}

void FrameReception::Add(RequestConnection connection, const std::function<void(ReceivedRequest)>& complete) {
  // The counts of floods that have ended go to the log with the next
  // connection, whoever makes it.
  PruneConnectionLines();
  PrunePeerLines();
  Reading reading;
  reading.connection = std::move(connection);
  // Below one user's bound no bound can be reached: the owners are looked up
  // only when the connections being read pile up.
  if (reading_.size() >= maxPerUser_) {
    std::vector<PeerUser> held;
    held.reserve(reading_.size());
    for (Reading& r : reading_) held.push_back(UserOf(r));
    const auto drop = ConnectionToDrop(held, UserOf(reading), maxReading_, maxPerUser_);
    if (drop) {
      const PeerUser& dropped = *drop < held.size() ? held[*drop] : UserOf(reading);
      if (FirstConnectionLine(ConnectionLine::kRecvdata, dropped, platform::kSocketTooManyOpen, kLogError))
        LogError("recvdata\tCode:%d", platform::kSocketTooManyOpen);
      if (*drop >= reading_.size()) {
        CloseQuietly(reading.connection);
        return;
      }
      Drop(reading_[*drop]);
      reading_.erase(reading_.begin() + static_cast<std::ptrdiff_t>(*drop));
    }
  }
  if (!ReadSome(reading, complete, true)) {
    CloseQuietly(reading.connection);
    return;
  }
  if (!watched_.Add(reading.connection.socket.fd())) {
    if (FirstConnectionLine(ConnectionLine::kRecvdata, UserOf(reading), platform::kSocketNoBuffers, kLogError))
      LogError("recvdata\tCode:%d", platform::kSocketNoBuffers);
    CloseQuietly(reading.connection);
    return;
  }
  reading.watched = true;
  reading.deadline = clock_.TickCount64() + static_cast<std::uint64_t>(kRequestFrameWait.count());
  reading_.push_back(std::move(reading));
}

bool FrameReception::ReadSome(Reading& reading, const std::function<void(ReceivedRequest)>& complete, bool now) {
  const FrameReader& reader = reading.reader;
  const std::size_t want =
      reader.Total() == 0 ? kFirstPieceBytes : std::min(kReceiveChunkBytes, reader.Wanted());
  if (chunk_.size() < want) chunk_.resize(want);
  std::size_t received = 0;
  const std::span<char> piece(chunk_.data(), want);
  const long error = platform::Receive(reading.connection.socket, piece, received,
                                      now ? platform::ReceiveWait::kNever : platform::ReceiveWait::kUntilData);
  if (now && error == platform::kSocketWouldBlock) return true;
  if (error != platform::kErrorSuccess || received == 0) {
    // A close before the frame is whole reads as 0 bytes without an error.
    // The peer has closed or reset its end: the kernel no longer names its
    // owner, so it counts as unknown unless it was looked up before.
    const PeerUser user = reading.user ? *reading.user : PeerUser();
    if (FirstConnectionLine(ConnectionLine::kRecvdata, user, error, kLogError)) LogError("recvdata\tCode:%ld", error);
    // A frame cut short is served with what arrived (a text that does not
    // parse is answered "Query Message Mismatch"); a peer that sent nothing
    // gets nothing.
    if (reading.anyData && reading.reader.status() == FrameReader::Status::kNeedMore) {
      Unwatch(reading);
      complete(ReceivedRequest{std::move(reading.connection), reading.reader.PartialText(), reading.user});
    }
    return false;
  }
  reading.anyData = true;
  switch (reading.reader.Add(std::string_view(chunk_.data(), received))) {
    case FrameReader::Status::kComplete:
      // The operations have it from here: the watch lets it go.
      Unwatch(reading);
      complete(ReceivedRequest{std::move(reading.connection), reading.reader.Text(), reading.user});
      return false;
    case FrameReader::Status::kBadLength:
      if (FirstConnectionLine(ConnectionLine::kRecvdata, UserOf(reading), platform::kSocketInvalidArgument, kLogError))
        LogError("recvdata\tCode:%d", platform::kSocketInvalidArgument);
      return false;
    case FrameReader::Status::kTooLarge:
      if (FirstConnectionLine(ConnectionLine::kRecvdata, UserOf(reading), platform::kSocketMessageTooLong, kLogError))
        LogError("recvdata\tCode:%d", platform::kSocketMessageTooLong);
      return false;
    case FrameReader::Status::kNeedMore:
      return true;
  }
  return false;
}

void FrameReception::Service(std::span<const int> ready, const std::function<void(ReceivedRequest)>& complete) {
  const std::uint64_t now = clock_.TickCount64();
  // Kept connections move to the front in order; nothing is allocated.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < reading_.size(); ++i) {
    Reading& reading = reading_[i];
    bool goesOn = true;
    if (std::find(ready.begin(), ready.end(), reading.connection.socket.fd()) != ready.end())
      goesOn = ReadSome(reading, complete);
    if (goesOn && now >= reading.deadline) {
      // A peer that sent nothing is dropped without a word; one
      // that stopped half way is logged.
      if (reading.anyData &&
          FirstConnectionLine(ConnectionLine::kRecvdata, UserOf(reading), platform::kSocketTimedOut, kLogError))
        LogError("recvdata\tCode:%d", platform::kSocketTimedOut);
      goesOn = false;
    }
    if (!goesOn) {
      Drop(reading);
      continue;
    }
    if (kept != i) reading_[kept] = std::move(reading);
    ++kept;
  }
  reading_.erase(reading_.begin() + static_cast<std::ptrdiff_t>(kept), reading_.end());
}

void FrameReception::CloseAll() {
  for (Reading& reading : reading_) Drop(reading);
  reading_.clear();
}

// ---------------------------------------------------------------------------
// ConfirmationClaim

void ConfirmationClaim::Open(std::uint32_t uid) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    cancelled_ = false;
    uid_ = uid;
    taken_.reset();
    hook = openHook_;
  }
  if (hook) hook();
}

void ConfirmationClaim::SetOpenHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  openHook_ = std::move(hook);
}

std::optional<ReceivedRequest> ConfirmationClaim::Wait(std::chrono::milliseconds wait) {
  // On the agent clock: a test steps it past the wait, and Offer wakes it.
  AgentClock().WaitFor(wait, [&] {
    std::lock_guard lock(mutex_);
    return taken_.has_value() || cancelled_;
  });
  std::lock_guard lock(mutex_);
  open_ = false;
  std::optional<ReceivedRequest> taken = std::move(taken_);
  taken_.reset();
  return taken;
}

bool ConfirmationClaim::Offer(ReceivedRequest& request) {
  std::uint32_t uid = 0;
  {
    std::lock_guard lock(mutex_);
    if (!open_ || taken_) return false;
    uid = uid_;
  }
  // Rights come first, outside the lock (the owner lookups read the kernel's
  // socket table and, for the service, the process list). A ServiceStop ends
  // the wait only when the server would carry it out: from root or the
  // service's own process. Anyone else's, the waiting user's included, is
  // refused in its turn and leaves the wait as it was.
  if (!request.user) request.user = PeerUserOf(request.connection);
  const PeerUser owner = *request.user;
  ConsoleRequest parsed;
  if (!request.text.empty()) {
    const RequestPeer peer(owner);
    const PeerLinesScope lines(peer);
    xmlparse(request.text, parsed, kParseRequest);
  }
  bool claimed = false;
  if (parsed.operation.view().find(u"ServiceStop") != std::u16string_view::npos) {
    claimed = PeerIsServiceOrRoot(request.connection);
  } else {
    claimed = owner && *owner == uid;
  }
  if (!claimed) return false;
  {
    std::lock_guard lock(mutex_);
    // The claim may have ended, or another request been taken, meanwhile.
    if (!open_ || taken_ || uid_ != uid) return false;
    taken_ = std::move(request);
  }
  // Outside our lock: the waiter's condition takes it under the clock's lock.
  AgentClock().Wake();
  return true;
}

void ConfirmationClaim::Cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  AgentClock().Wake();
}

ConfirmationClaim& TheConfirmationClaim() {
  static ConfirmationClaim claim;
  return claim;
}

// ---------------------------------------------------------------------------
// RequestQueue

RequestQueue::RequestQueue() : room_(AgentClock(), true) {}

RequestQueue::Owner& RequestQueue::OwnerEntry(const TurnOwner& owner) {
  for (Owner& o : owners_) {
    if (o.owner == owner) return o;
  }
  owners_.push_back(Owner{.owner = owner});
  return owners_.back();
}

void RequestQueue::Forget() {
  std::optional<std::uint64_t> oldestWaiting;
  for (const Owner& o : owners_) {
    if (!o.waiting.empty() && (!oldestWaiting || o.lastTurn < *oldestWaiting)) oldestWaiting = o.lastTurn;
  }
  std::erase_if(owners_, [&](const Owner& o) {
    return o.waiting.empty() && (!oldestWaiting || o.lastTurn < *oldestWaiting);
  });
}

void RequestQueue::Publish() { TheRequestServer().QueuedRequests = total_; }

void RequestQueue::Push(ReceivedRequest request) {
  if (TheConfirmationClaim().Offer(request)) return;
  bool waits = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // dropped: the connection closes unanswered
    waits = running_ || total_ > 0;
  }
  // The lookup reads the kernel's socket table: outside the lock, and only
  // for a request that takes a turn and whose user the reception did not
  // look up already. Only the receiving thread pushes, so what waits can
  // only shrink meanwhile.
  TurnOwner owner;
  if (waits) {
    // Noted with the request: its lines are then its user's without a
    // second lookup.
    if (!request.user) request.user = PeerUserOf(request.connection);
    owner = {.lookedUp = true, .user = *request.user};
  }
  bool busy = false;
  bool logBusy = false;
  std::size_t held = 0;
  {
    // Nobody needs waking: the thread running operations takes it next, and
    // when none runs them the receiving thread does (TakeOperations).
    std::lock_guard lock(mutex_);
    if (closed_) return;
    Owner& entry = OwnerEntry(owner);
    held = entry.waiting.size();
    if (owner.lookedUp && held >= kMaxQueuedPerUser) {
      busy = true;
      logBusy = !entry.refusing;
      entry.refusing = true;
    } else {
      entry.waiting.push_back(Waiting{std::move(request), ++arrivals_});
      if (++total_ >= kMaxQueuedRequests) room_.Reset();
      Publish();
    }
  }
  if (!busy) return;
  const RequestPeer peer(owner.user);
  const PeerLinesScope lines(peer);
  // One line while a user's requests keep finding its turns full, until
  // none of its requests waits.
  if (logBusy) {
    LogError("Request of user %s answered busy: %zu of its requests wait",
             owner.user ? std::to_string(*owner.user).c_str() : "(unknown)", held);
  }
  ConsoleRequest parsed;
  if (!request.text.empty()) xmlparse(request.text, parsed, kParseRequest);
  ZLVsenddata(FailureReply(kReasonBusy, parsed), request.connection.socket);
  CloseServedConnection(request.connection.socket);
}

RequestQueue::Turn RequestQueue::NextTurn() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return Turn::kEnd;
    if (!receiving_) {
      receiving_ = true;
      return Turn::kReceive;
    }
    if (!running_ && total_ > 0) {
      running_ = true;
      return Turn::kOperations;
    }
    changed_.wait(lock);
  }
}

bool RequestQueue::TakeOperations(bool moreToReceive) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || running_ || total_ == 0) return false;
    running_ = true;
    receiving_ = false;
    wake = moreToReceive || total_ > 1;
  }
  if (wake) changed_.notify_one();
  return true;
}

void RequestQueue::WakeReception() {
  {
    std::lock_guard lock(mutex_);
    if (receiving_ || closed_) return;
  }
  changed_.notify_all();
}

std::optional<ReceivedRequest> RequestQueue::NextOperation() {
  std::lock_guard lock(mutex_);
  if (closed_ || total_ == 0) {
    running_ = false;
    return std::nullopt;
  }
  // The user whose turn came longest ago (never, for one not remembered);
  // between such users, the request queued first.
  Owner* next = nullptr;
  for (Owner& o : owners_) {
    if (o.waiting.empty()) continue;
    if (!next || o.lastTurn < next->lastTurn ||
        (o.lastTurn == next->lastTurn && o.waiting.front().arrival < next->waiting.front().arrival))
      next = &o;
  }
  ReceivedRequest request = std::move(next->waiting.front().request);
  next->waiting.erase(next->waiting.begin());
  next->lastTurn = ++turns_;
  // A flood that has drained is logged again when it comes back.
  if (next->waiting.empty()) next->refusing = false;
  if (total_-- == kMaxQueuedRequests) room_.Set();
  Forget();
  Publish();
  return request;
}

void RequestQueue::Close() {
  TheConfirmationClaim().Cancel();
  std::vector<Owner> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(owners_);
    total_ = 0;
    Publish();
  }
  changed_.notify_all();
}

std::size_t RequestQueue::size() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace zlv
