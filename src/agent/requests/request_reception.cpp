#include "agent/requests/request_reception.h"

#include <algorithm>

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

FrameReception::FrameReception(platform::Clock& clock, std::size_t maxReading)
    : clock_(clock), maxReading_(std::max<std::size_t>(maxReading, 1)) {}

void FrameReception::Add(RequestConnection connection) {
  if (reading_.size() >= maxReading_) {
    LogError("recvdata\tCode:%d", platform::kSocketTooManyOpen);
    CloseQuietly(reading_.front().connection);
    reading_.pop_front();
  }
  Reading reading;
  reading.connection = std::move(connection);
  reading.deadline = clock_.TickCount64() + static_cast<std::uint64_t>(kRequestFrameWait.count());
  reading_.push_back(std::move(reading));
}

std::vector<int> FrameReception::Descriptors() const {
  std::vector<int> fds;
  fds.reserve(reading_.size());
  for (const Reading& r : reading_) fds.push_back(r.connection.socket.fd());
  return fds;
}

bool FrameReception::ReadSome(Reading& reading, const std::function<void(ReceivedRequest)>& complete) {
  const FrameReader& reader = reading.reader;
  const std::size_t want =
      reader.Total() == 0 ? kFirstPieceBytes : std::min(kReceiveChunkBytes, reader.Wanted());
  if (chunk_.size() < want) chunk_.resize(want);
  std::size_t received = 0;
  const long error = platform::Receive(reading.connection.socket, std::span<char>(chunk_.data(), want), received);
  if (error != platform::kErrorSuccess || received == 0) {
    // A close before the frame is whole reads as 0 bytes without an error.
    LogError("recvdata\tCode:%ld", error);
    return false;
  }
  reading.anyData = true;
  switch (reading.reader.Add(std::string_view(chunk_.data(), received))) {
    case FrameReader::Status::kComplete:
      complete(ReceivedRequest{std::move(reading.connection), reading.reader.Text()});
      return false;
    case FrameReader::Status::kBadLength:
      LogError("recvdata\tCode:%d", platform::kSocketInvalidArgument);
      return false;
    case FrameReader::Status::kTooLarge:
      LogError("recvdata\tCode:%d", platform::kSocketMessageTooLong);
      return false;
    case FrameReader::Status::kNeedMore:
      return true;
  }
  return false;
}

void FrameReception::Service(std::span<const bool> readable, const std::function<void(ReceivedRequest)>& complete) {
  const std::uint64_t now = clock_.TickCount64();
  std::deque<Reading> kept;
  for (std::size_t i = 0; i < reading_.size(); ++i) {
    Reading& reading = reading_[i];
    bool goesOn = true;
    if (i < readable.size() && readable[i]) goesOn = ReadSome(reading, complete);
    if (goesOn && now >= reading.deadline) {
      // A peer that sent nothing is dropped without a word, as always; one
      // that stopped half way is logged.
      if (reading.anyData) LogError("recvdata\tCode:%d", platform::kSocketTimedOut);
      goesOn = false;
    }
    if (goesOn) {
      kept.push_back(std::move(reading));
    } else {
      CloseQuietly(reading.connection);
    }
  }
  reading_ = std::move(kept);
}

void FrameReception::CloseAll() {
  for (Reading& reading : reading_) CloseQuietly(reading.connection);
  reading_.clear();
}

// ---------------------------------------------------------------------------
// RequestQueue

void RequestQueue::Push(ReceivedRequest request) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // dropped: the connection closes unanswered
    waiting_.push_back(std::move(request));
  }
  changed_.notify_one();
}

std::optional<ReceivedRequest> RequestQueue::Pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
  if (closed_) return std::nullopt;
  ReceivedRequest next = std::move(waiting_.front());
  waiting_.pop_front();
  return next;
}

void RequestQueue::Close() {
  std::deque<ReceivedRequest> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(waiting_);
  }
  changed_.notify_all();
}

std::size_t RequestQueue::size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace zlv
