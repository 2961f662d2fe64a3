#include "platform/receive_lanes.h"

#include <array>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

// How long a lane waits after a receive the host failed before it reads
// again: an error the host keeps giving costs no core.
constexpr int kPauseAfterErrorMs = 10;

void Post(int fd) {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  // A full counter is readable already: nothing is lost when it fails.
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  if (fd < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(fd, &count, sizeof count);
}

// Polls `fds` until one is ready or `timeoutMs` passed; the count ready, or
// -1 on a failure other than an interruption.
int PollFor(pollfd* fds, nfds_t count, int timeoutMs) {
  int n;
  do {
    n = ::poll(fds, count, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Raises `mark` to `to` unless it stands higher already.
void RaiseMark(std::atomic<std::uint64_t>& mark, std::uint64_t to) {
  std::uint64_t now = mark.load();
  while (now < to && !mark.compare_exchange_weak(now, to)) {
  }
}

}  // namespace

long ReadUntilEmpty(Socket& socket, std::atomic<std::uint64_t>& empty, DatagramBatch& into, std::size_t chunk,
                    std::size_t most, const ReceiveLanes::Marks& marks, const ReceiveLanes::Hold& hold,
                    bool* drainedOut) {
  bool drained = false;
  if (drainedOut != nullptr) *drainedOut = false;
  std::size_t taken = 0;
  while (taken < most) {
    into.Clear();
    // Both taken before the receive: a receive that finds nothing shows the
    // socket empty after `before`, and what one reads came after the last
    // empty look made before it began.
    const std::uint64_t before = marks();
    const std::uint64_t emptyBefore = empty.load();
    const long code = ReceiveDatagramBatch(socket, into, chunk, &drained);
    if (drained) {
      RaiseMark(empty, before);
      if (drainedOut != nullptr) *drainedOut = true;
      break;
    }
    if (code != kErrorSuccess) {
      if (code == kSocketWouldBlock || taken > 0) break;
      return -code;
    }
    hold(into, emptyBefore);
    taken += into.size();
  }
  return static_cast<long>(taken);
}

ReceiveLanes::ReceiveLanes(std::size_t batchesEach, std::size_t datagramsEach, std::size_t bytesEach)
    : batchesEach_(batchesEach),
      datagramsEach_(datagramsEach),
      bytesEach_(bytesEach),
      posted_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      here_(datagramsEach, bytesEach) {
  if (posted_ >= 0) watched_.Add(posted_);
}

ReceiveLanes::~ReceiveLanes() {
  Stop();
  if (posted_ >= 0) ::close(posted_);
  if (stop_ >= 0) ::close(stop_);
}

void ReceiveLanes::Wake() { Signal(); }

void ReceiveLanes::Signal() {
  Post(posted_);
  // After the write: a reader that finds the flag set finds the write too.
  postedSet_ = true;
}

bool ReceiveLanes::Start(std::vector<Socket*> sockets, std::vector<std::uint64_t> emptySince, Marks marks) {
  std::lock_guard running(running_);
  StopLocked();
  if (watched_.fd() < 0 || posted_ < 0 || stop_ < 0) return false;
  marks_ = std::move(marks);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    auto lane = std::make_unique<Lane>();
    lane->socket = sockets[i];
    lane->empty = i < emptySince.size() ? emptySince[i] : 0;
    lane->batches.assign(batchesEach_, DatagramBatch(datagramsEach_, bytesEach_));
    lane->emptyBefore.assign(batchesEach_, 0);
    for (std::size_t b = 0; b < batchesEach_; ++b) lane->free.push_back(b);
    // It rests with the reader until the reader falls behind on it.
    watched_.Add(lane->socket->fd());
    lanes_.push_back(std::move(lane));
  }
  for (const auto& lane : lanes_) {
    try {
      lane->thread = std::thread([this, raw = lane.get()] { Run(*raw); });
    } catch (const std::system_error&) {
      StopLocked();
      return false;
    }
  }
  return true;
}

void ReceiveLanes::Stop() {
  std::lock_guard running(running_);
  StopLocked();
}

void ReceiveLanes::StopLocked() {
  if (lanes_.empty()) return;
  stopping_ = true;
  Post(stop_);
  for (const auto& lane : lanes_) {
    {
      // Under the lane's lock: a lane between its look at the flag and its
      // wait cannot miss the wake.
      std::lock_guard lock(lane->mutex);
    }
    lane->wake.notify_all();
  }
  for (const auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
    watched_.Remove(lane->socket->fd());
  }
  lanes_.clear();
  Drain(stop_);
  stopping_ = false;
  error_ = 0;
}

std::size_t ReceiveLanes::size() const {
  std::lock_guard running(running_);
  return lanes_.size();
}

std::size_t ReceiveLanes::reading() const {
  std::lock_guard running(running_);
  std::size_t count = 0;
  for (const auto& lane : lanes_) {
    std::lock_guard lock(lane->mutex);
    count += lane->reads ? 1 : 0;
  }
  return count;
}

bool ReceiveLanes::WaitReadable(const Lane& lane, int timeoutMs, bool& readable) {
  std::array<pollfd, 2> fds{pollfd{lane.socket->fd(), POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
  readable = false;
  if (stopping_) return false;
  const int n = PollFor(fds.data(), fds.size(), timeoutMs);
  if (n < 0) return Pause();
  if (fds[1].revents != 0) return false;
  readable = fds[0].revents != 0;
  return true;
}

bool ReceiveLanes::Pause() {
  pollfd stop{stop_, POLLIN, 0};
  PollFor(&stop, 1, kPauseAfterErrorMs);
  return !stopping_;
}

void ReceiveLanes::Hand(Lane& lane, bool toLane) {
  if (toLane) {
    // Out of the reader's set first: it wakes no more for what the lane reads.
    watched_.Remove(lane.socket->fd());
    {
      std::lock_guard lock(lane.mutex);
      lane.reads = true;
    }
    lane.wake.notify_all();
    return;
  }
  // Into the reader's set before the reader may read it: it hands the
  // socket to its lane again only after that, and takes it out then.
  watched_.Add(lane.socket->fd());
  {
    std::lock_guard lock(lane.mutex);
    lane.reads = false;
  }
  Signal();
}

void ReceiveLanes::Run(Lane& lane) {
  for (;;) {
    {
      std::unique_lock lock(lane.mutex);
      lane.wake.wait(lock, [&] { return stopping_ || lane.reads; });
      if (stopping_) return;
    }
    if (!ReadWhileBusy(lane)) return;
  }
}

bool ReceiveLanes::ReadWhileBusy(Lane& lane) {
  using Steady = std::chrono::steady_clock;
  Steady::time_point windowStart = Steady::now();
  std::size_t inWindow = 0;
  for (;;) {
    std::size_t slot = 0;
    {
      std::unique_lock lock(lane.mutex);
      lane.wake.wait(lock, [&] { return stopping_ || !lane.free.empty(); });
      if (stopping_) return false;
      slot = lane.free.front();
      lane.free.pop_front();
    }
    DatagramBatch& batch = lane.batches[slot];
    std::uint64_t emptyBefore = 0;
    for (;;) {
      batch.Clear();
      // Both taken before the receive: a receive that finds nothing shows
      // the socket empty after `before`, and what one reads came after the
      // last empty look made before it began.
      const std::uint64_t before = marks_();
      emptyBefore = lane.empty.load();
      bool drained = false;
      const long code = ReceiveDatagramBatch(*lane.socket, batch, datagramsEach_, &drained);
      if (code == kErrorSuccess) break;
      if (drained) {
        RaiseMark(lane.empty, before);
        const auto passed = Steady::now() - windowStart;
        if (passed >= kLaneRestWindow) {
          if (inWindow < kLaneRestBelow) {
            // Few came: the reader keeps up with them by itself again. Its
            // batches wait for the reader ahead of anything it reads there.
            {
              std::lock_guard lock(lane.mutex);
              lane.free.push_back(slot);
            }
            Hand(lane, false);
            return true;
          }
          windowStart = Steady::now();
          inWindow = 0;
        }
        const auto left = kLaneRestWindow - (Steady::now() - windowStart);
        const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        bool readable = false;
        if (!WaitReadable(lane, static_cast<int>(std::max<std::int64_t>(leftMs, 1)), readable)) return false;
        continue;
      }
      // Shut down for reading: nothing more will come.
      if (code == kSocketWouldBlock) return false;
      // The reader hears of the failure when it finds nothing else to take.
      error_ = code;
      Signal();
      if (!Pause()) return false;
    }
    inWindow += batch.size();
    {
      std::lock_guard lock(lane.mutex);
      lane.emptyBefore[slot] = emptyBefore;
      lane.full.push_back(slot);
    }
    Signal();
  }
}

long ReceiveLanes::ReadHere(Lane& lane, std::size_t most, const Hold& hold) {
  bool drained = false;
  const long read = ReadUntilEmpty(*lane.socket, lane.empty, here_, datagramsEach_, most, marks_, hold, &drained);
  lane.drainedHere = drained;
  // More waits than the reader takes in one go: its lane reads it from now on.
  if (!drained && read >= static_cast<long>(most)) Hand(lane, true);
  return read;
}

long ReceiveLanes::Take(std::size_t most, const Hold& hold) {
  std::lock_guard running(running_);
  // Read first: a batch that comes after this is posted again. Read only
  // when something was posted: a reader that keeps up makes no call for it.
  if (postedSet_.exchange(false)) Drain(posted_);
  long taken = 0;
  long failed = 0;
  bool more = false;
  std::vector<std::size_t> slots;
  for (const auto& lane : lanes_) {
    slots.clear();
    std::size_t count = 0;
    bool rests = false;
    lane->drainedHere = false;
    {
      std::lock_guard lock(lane->mutex);
      while (!lane->full.empty() && (slots.empty() || count < most)) {
        slots.push_back(lane->full.front());
        lane->full.pop_front();
        count += lane->batches[slots.back()].size();
      }
      more = more || !lane->full.empty();
      // Read here only once every batch its lane read is taken.
      rests = !lane->reads && lane->full.empty();
    }
    // The lane reads into other batches meanwhile: these are the reader's
    // until they go back.
    for (const std::size_t slot : slots) hold(lane->batches[slot], lane->emptyBefore[slot]);
    taken += static_cast<long>(count);
    if (!slots.empty()) {
      {
        std::lock_guard lock(lane->mutex);
        for (const std::size_t slot : slots) lane->free.push_back(slot);
      }
      lane->wake.notify_all();
    }
    if (rests) {
      const long read = ReadHere(*lane, most, hold);
      if (read < 0) failed = -read;
      else taken += read;
    }
  }
  if (more) Signal();
  if (taken == 0) {
    if (const long error = error_.exchange(0); error != 0) return -error;
    if (failed != 0) return -failed;
  }
  return taken;
}

void ReceiveLanes::LookEmpty() {
  std::lock_guard running(running_);
  for (const auto& lane : lanes_) {
    // A socket the reader's last take read to its end needs no look.
    if (lane->drainedHere) continue;
    const std::uint64_t before = marks_();
    // A peek of no bytes: EAGAIN only when no datagram waits, even an empty one.
    if (::recv(lane->socket->fd(), nullptr, 0, MSG_PEEK | MSG_DONTWAIT) < 0 &&
        (errno == EAGAIN || errno == EWOULDBLOCK))
      RaiseMark(lane->empty, before);
  }
}

}  // namespace platform
