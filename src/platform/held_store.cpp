#include "platform/held_store.h"

#include <algorithm>

namespace platform {

namespace {

std::size_t CostOf(std::size_t bytes) { return bytes + kUdpHeldDatagramCost; }

// The heap of datagrams answered for gives the one read first.
constexpr auto kReadLater = [](const auto& a, const auto& b) { return a.order > b.order; };

}  // namespace

std::uint32_t HeldStore::NewSlot() {
  if (free_ != kNone) {
    const std::uint32_t slot = free_;
    free_ = pool_[slot].next;
    return slot;
  }
  pool_.emplace_back();
  return static_cast<std::uint32_t>(pool_.size() - 1);
}

void HeldStore::FreeSlot(std::uint32_t slot) {
  Datagram& d = pool_[slot];
  d.bytes = std::string();  // its memory goes back: a free slot holds none
  d.next = free_;
  free_ = slot;
}

HeldStore::Sender* HeldStore::Hold(const Endpoint& from, std::string_view bytes, bool truncated, std::uint64_t read,
                                   std::uint64_t emptyBefore) {
  const std::size_t cost = CostOf(bytes.size());
  while (bytes_ + cost > kUdpHeldBytes && most_ > 0 && Evict()) {
  }
  if (bytes_ + cost > kUdpHeldBytes) {
    // All that is held has been answered for and waits to be given: the
    // newcomer is the one dropped.
    ++evicted_;
    return nullptr;
  }
  const std::uint32_t slot = NewSlot();
  Datagram& d = pool_[slot];
  d.bytes.assign(bytes);
  d.truncated = truncated;
  d.order = ++orders_;
  d.read = read;
  d.emptyBefore = emptyBefore;
  d.next = kNone;
  const std::uint64_t key = EndpointKey(from);
  auto [it, added] = senders_.try_emplace(key);
  Sender& sender = it->second;
  if (added) sender.from = from;
  sender.lastRead = read;
  if (sender.waiting == 0) sender.first = slot;
  else pool_[sender.last].next = slot;
  sender.last = slot;
  Rank(sender, key, sender.waiting, sender.waiting + 1);
  ++sender.waiting;
  bytes_ += cost;
  // The sender just held waits, so it is never the one forgotten.
  if (senders_.size() > kUdpKeptSenders) Forget();
  return &sender;
}

HeldStore::Sender* HeldStore::Find(std::uint64_t key) {
  const auto it = senders_.find(key);
  return it == senders_.end() ? nullptr : &it->second;
}

bool HeldStore::InLine(const Place& place) const {
  const auto it = senders_.find(place.second);
  return it != senders_.end() && it->second.ticket == place.first;
}

void HeldStore::Rank(Sender& sender, std::uint64_t key, std::uint32_t from, std::uint32_t to) {
  if (from > 0) {
    std::vector<std::uint64_t>& those = holding_[from];
    const std::uint64_t last = those.back();
    those[sender.place] = last;
    if (last != key) senders_.at(last).place = sender.place;
    those.pop_back();
  }
  if (to > 0) {
    if (holding_.size() <= to) holding_.resize(to + 1);
    sender.place = holding_[to].size();
    holding_[to].push_back(key);
    most_ = std::max(most_, to);
  }
  while (most_ > 0 && holding_[most_].empty()) --most_;
}

void HeldStore::StopWaiting(Sender& sender, std::uint64_t key) {
  Rank(sender, key, sender.waiting, 0);
  sender.waiting = 0;
  sender.first = sender.last = kNone;
  Unline(sender);
}

void HeldStore::LineUp(Sender& sender, LinePlace place) {
  sender.ticket = ++tickets_;
  sender.slow = place != LinePlace::kLine;
  std::deque<Place>& line = sender.slow ? slowQueue_ : queue_;
  std::size_t& queued = sender.slow ? slowQueued_ : queued_;
  const std::uint64_t key = EndpointKey(sender.from);
  if (place == LinePlace::kSlowFront) line.emplace_front(sender.ticket, key);
  else line.emplace_back(sender.ticket, key);
  ++queued;
  if (line.size() > 2 * queued + 4096) {
    // Mostly places left behind: the line is made again of those in it.
    std::erase_if(line, [&](const Place& p) { return !InLine(p); });
  }
}

void HeldStore::Unline(Sender& sender) {
  if (sender.ticket != 0) --(sender.slow ? slowQueued_ : queued_);
  sender.ticket = 0;
  sender.slow = false;
}

std::optional<std::uint64_t> HeldStore::SlowFront() {
  while (!slowQueue_.empty() && !InLine(slowQueue_.front())) slowQueue_.pop_front();
  if (slowQueue_.empty()) return std::nullopt;
  return slowQueue_.front().second;
}

// Makes room: the oldest datagram of the sender that holds most, or while
// every sender holds one, that of a sender chosen at random; a flood of one
// sender, or a spray, then costs itself, and another program's datagram
// stays unless by chance. A sender that still holds some keeps its place in
// line.
bool HeldStore::Evict() {
  // A path's program's few datagrams wait for their turn in a round (the
  // share may be spent when they come): they make way for none, so that a
  // spray does not push the console user's heartbeat out; a path's
  // program that holds more than kUdpPathHeldAtMost floods, and pays for it.
  const auto spared = [&](std::uint64_t key) {
    const Sender& s = senders_.at(key);
    return s.waiting <= kUdpPathHeldAtMost && Kept(s.from);
  };
  std::optional<std::uint64_t> chosen;
  for (std::uint32_t level = most_; level > 0 && !chosen; --level) {
    const std::vector<std::uint64_t>& those = holding_[level];
    if (those.empty()) continue;
    std::uint64_t key = those.back();
    if (level == 1) {
      random_ ^= random_ << 13;
      random_ ^= random_ >> 7;
      random_ ^= random_ << 17;
      key = those[random_ % those.size()];
    }
    if (!spared(key)) {
      chosen = key;
      break;
    }
    // Another at this level (the paths' programs are a few).
    for (const std::uint64_t other : those) {
      if (!spared(other)) {
        chosen = other;
        break;
      }
    }
  }
  if (!chosen) return false;
  const std::uint64_t key = *chosen;
  Sender& sender = senders_.at(key);
  const std::uint32_t slot = sender.first;
  sender.first = pool_[slot].next;
  bytes_ -= CostOf(pool_[slot].bytes.size());
  FreeSlot(slot);
  ++evicted_;
  if (sender.waiting == 1) {
    StopWaiting(sender, key);
    return true;
  }
  Rank(sender, key, sender.waiting, sender.waiting - 1);
  --sender.waiting;
  return true;
}

void HeldStore::Answer(const Endpoint& from, Datagram& d, const SenderOwner& owner) {
  answered_.push_back(Answered{from, std::move(d.bytes), d.truncated, owner, d.order});
  std::push_heap(answered_.begin(), answered_.end(), kReadLater);
}

std::uint32_t HeldStore::Released(Sender& sender, std::uint32_t slot, std::uint32_t given) {
  const std::uint64_t key = EndpointKey(sender.from);
  if (given == sender.waiting) {
    StopWaiting(sender, key);
    return 0;
  }
  sender.first = slot;
  Rank(sender, key, sender.waiting, sender.waiting - given);
  sender.waiting -= given;
  return sender.waiting;
}

void HeldStore::Give(DatagramBatch& batch) {
  while (!answered_.empty() && !batch.full()) {
    std::pop_heap(answered_.begin(), answered_.end(), kReadLater);
    const Answered& d = answered_.back();
    const std::span<char> to = batch.BufferAt(batch.size());
    const std::size_t kept = std::min(to.size(), d.bytes.size());
    std::copy_n(d.bytes.begin(), kept, to.begin());
    batch.Add(d.from, kept, d.truncated || d.bytes.size() > to.size(), d.owner);
    bytes_ -= CostOf(d.bytes.size());
    answered_.pop_back();
  }
}

bool HeldStore::Kept(const Endpoint& peer) const { return std::find(kept_.begin(), kept_.end(), peer) != kept_.end(); }

void HeldStore::Unkeep(const Endpoint& peer) { std::erase(kept_, peer); }

// Forgets a quarter of the senders, those heard from longest ago that hold
// nothing and have no path.
void HeldStore::Forget() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> idle;  // (last read, key)
  for (const auto& [key, sender] : senders_) {
    if (sender.waiting != 0 || sender.checking) continue;
    if (Kept(sender.from)) continue;
    idle.emplace_back(sender.lastRead, key);
  }
  const std::size_t drop = std::min(idle.size(), senders_.size() / 4 + 1);
  std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(drop), idle.end());
  for (std::size_t i = 0; i < drop; ++i) senders_.erase(idle[i].second);
}

void HeldStore::Clear() {
  senders_.clear();
  pool_.clear();
  free_ = kNone;
  queue_.clear();
  queued_ = 0;
  slowQueue_.clear();
  slowQueued_ = 0;
  holding_.clear();
  most_ = 0;
  answered_.clear();
  kept_.clear();
  bytes_ = 0;
}

}  // namespace platform
