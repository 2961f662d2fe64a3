#include "platform/held_store.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <random>
#include <stdexcept>

namespace platform {

namespace {

std::size_t CostOf(std::size_t bytes) { return bytes + kUdpHeldDatagramCost; }

// The heap of datagrams answered for gives the one read first.
constexpr auto kReadLater = [](const auto& a, const auto& b) { return a.order > b.order; };

// The eviction's choice at random (xorshift): the state after `state`.
constexpr std::uint64_t NextRandom(std::uint64_t state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Who sent a datagram answered for, packed beside it (Answered): the flags
// say which parts hold.
constexpr std::uint8_t kOwnerSocket = 1, kOwnerAsked = 2, kOwnerConfirmed = 4, kOwnerShared = 8;

template <class Answered>
void PackOwner(Answered& d, const SenderOwner& owner) {
  d.ownerUid = owner.answer.socket ? owner.answer.socket->uid : 0;
  d.ownerInode = owner.answer.socket ? owner.answer.socket->inode : 0;
  d.ownerFlags = static_cast<std::uint8_t>(
      (owner.answer.socket ? kOwnerSocket : 0) | (owner.answer.asked ? kOwnerAsked : 0) |
      (owner.confirmed ? kOwnerConfirmed : 0) | (owner.shared ? kOwnerShared : 0));
}

template <class Answered>
SenderOwner UnpackOwner(const Answered& d) {
  SenderOwner owner{{(d.ownerFlags & kOwnerAsked) != 0, std::nullopt}, (d.ownerFlags & kOwnerConfirmed) != 0,
                    (d.ownerFlags & kOwnerShared) != 0};
  if ((d.ownerFlags & kOwnerSocket) != 0) owner.answer.socket = SocketOwner{d.ownerUid, d.ownerInode};
  return owner;
}

// The index's first size: a few hundred senders before it first grows.
constexpr std::size_t kFirstIndexEntries = 1024;

}  // namespace

static_assert(sizeof(HeldStore::Datagram) == 64, "a slot is one cache line");
static_assert(sizeof(HeldStore::Sender) == 64, "a sender is one cache line");

// ---------------------------------------------------------------------------
// The senders' index

HeldStore::SenderIndex::SenderIndex() {
  std::random_device random;
  seed_ = (std::uint64_t{random()} << 32) | random();
}

std::uint32_t HeldStore::SenderIndex::Find(std::uint64_t key) const {
  if (entries_.empty()) return kNone;
  const std::size_t mask = entries_.size() - 1;
  for (std::size_t i = Home(key);; i = (i + 1) & mask) {
    const Entry& e = entries_[i];
    if (e.id == kNone) return kNone;
    if (e.key == key) return e.id;
  }
}

std::uint32_t HeldStore::SenderIndex::FindOrAdd(std::uint64_t key, std::uint32_t id, bool& added) {
  added = false;
  if (2 * (size_ + 1) > entries_.size()) Grow();
  const std::size_t mask = entries_.size() - 1;
  for (std::size_t i = Home(key);; i = (i + 1) & mask) {
    Entry& e = entries_[i];
    if (e.id == kNone) {
      e = Entry{key, id};
      ++size_;
      added = true;
      return id;
    }
    if (e.key == key) return e.id;
  }
}

std::uint32_t HeldStore::SenderIndex::Erase(std::uint64_t key) {
  const std::size_t mask = entries_.size() - 1;
  std::size_t hole = Home(key);
  while (entries_[hole].key != key || entries_[hole].id == kNone) hole = (hole + 1) & mask;
  const std::uint32_t id = entries_[hole].id;
  // The keys after it in its run move back into the hole, each as far as
  // its own home allows, so that every key stays reachable from its home.
  for (std::size_t i = (hole + 1) & mask; entries_[i].id != kNone; i = (i + 1) & mask) {
    const std::size_t home = Home(entries_[i].key);
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      entries_[hole] = entries_[i];
      hole = i;
    }
  }
  entries_[hole] = Entry{};
  --size_;
  return id;
}

void HeldStore::SenderIndex::Grow() {
  std::vector<Entry> old = std::move(entries_);
  const std::size_t size = old.empty() ? kFirstIndexEntries : 2 * old.size();
  entries_.assign(size, Entry{});
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
  size_ = 0;
  bool added = false;
  for (const Entry& e : old)
    if (e.id != kNone) FindOrAdd(e.key, e.id, added);
}

void HeldStore::SenderIndex::Clear() {
  entries_.clear();
  entries_.shrink_to_fit();
  size_ = 0;
  shift_ = 64;
}

// ---------------------------------------------------------------------------
// Senders and slots

std::uint32_t HeldStore::NewSender() {
  std::uint32_t id;
  if (!freeSenders_.empty()) {
    id = freeSenders_.back();
    freeSenders_.pop_back();
  } else {
    id = sendersMade_++;
    if ((id >> kChunkShift) >= chunks_.size()) chunks_.push_back(std::make_unique<Sender[]>(kChunk));
  }
  Sender& sender = S(id);
  sender = Sender{};
  sender.known = true;
  sender.id = id;
  return id;
}

void HeldStore::FreeSender(std::uint32_t id) {
  // No place in a line is its any more: a ticket of 0 is none's.
  S(id) = Sender{};
  freeSenders_.push_back(id);
}

std::uint32_t HeldStore::NewSlot(std::string_view bytes) {
  std::uint32_t slot = free_;
  if (slot != kNone) {
    free_ = links_[slot].next;
  } else {
    pool_.emplace_back();
    links_.emplace_back();
    slot = static_cast<std::uint32_t>(pool_.size() - 1);
  }
  links_[slot] = Link{kNone, static_cast<std::uint32_t>(bytes.size())};
  Datagram& d = pool_[slot];
  if (bytes.size() <= kHeadBytes) {
    if (!bytes.empty()) std::memcpy(d.head, bytes.data(), bytes.size());
  } else {
    d.spill = std::make_unique_for_overwrite<char[]>(bytes.size());
    std::memcpy(d.spill.get(), bytes.data(), bytes.size());
  }
  return slot;
}

void HeldStore::FreeSlot(std::uint32_t slot) {
  Link& link = links_[slot];
  // A short one's slot is not read: it has no block.
  if (link.size > kHeadBytes) pool_[slot].spill.reset();
  link = Link{free_, 0};
  free_ = slot;
}

std::size_t HeldStore::CopyOut(std::uint32_t slot, std::span<char> to) const {
  const std::uint32_t size = links_[slot].size;
  const std::size_t kept = std::min<std::size_t>(to.size(), size);
  if (kept > 0) std::memcpy(to.data(), size <= kHeadBytes ? pool_[slot].head : pool_[slot].spill.get(), kept);
  return kept;
}

// ---------------------------------------------------------------------------
// Holding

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
  const std::uint32_t slot = NewSlot(bytes);
  Datagram& d = pool_[slot];
  d.truncated = truncated;
  d.order = ++orders_;
  d.read = read;
  d.emptyBefore = emptyBefore;
  const std::uint64_t key = EndpointKey(from);
  // Found, or added with the id a new sender takes.
  bool added = false;
  const std::uint32_t id =
      index_.FindOrAdd(key, freeSenders_.empty() ? sendersMade_ : freeSenders_.back(), added);
  if (added) {
    NewSender();
    S(id).from = from;
  }
  Sender& sender = S(id);
  sender.lastRead = read;
  if (sender.waiting == 0) sender.first = slot;
  else links_[sender.last].next = slot;
  sender.last = slot;
  Rank(sender, sender.waiting, sender.waiting + 1);
  ++sender.waiting;
  Waiting(from.address, 1, 0);
  bytes_ += cost;
  // The sender just held waits, so it is never the one forgotten.
  if (index_.size() > kUdpKeptSenders) Forget();
  // The room full: the next datagram makes way for another.
  if (bytes_ + cost > kUdpHeldBytes) PrefetchEviction();
  return &sender;
}

void HeldStore::Waiting(std::uint32_t address, std::uint32_t more, std::uint32_t fewer) {
  if (more > 0) {
    waitingAt_[address] += more;
    return;
  }
  const auto it = waitingAt_.find(address);
  if (it == waitingAt_.end()) return;
  if (it->second <= fewer) waitingAt_.erase(it);
  else it->second -= fewer;
}

std::uint32_t HeldStore::waitingAt(std::uint32_t address) const {
  const auto it = waitingAt_.find(address);
  return it == waitingAt_.end() ? 0 : it->second;
}

void HeldStore::PrefetchSender(std::uint64_t key) const {
  if (const std::uint32_t id = index_.Find(key); id != kNone) __builtin_prefetch(&S(id));
}

HeldStore::Sender* HeldStore::Find(std::uint64_t key) {
  const std::uint32_t id = index_.Find(key);
  return id == kNone ? nullptr : &S(id);
}

HeldStore::Sender& HeldStore::Know(const Endpoint& from) {
  const std::uint64_t key = EndpointKey(from);
  if (Sender* known = Find(key)) return *known;
  // Room first, so that the sender added is not the one forgotten.
  if (index_.size() >= kUdpKeptSenders) Forget();
  bool added = false;
  const std::uint32_t id = index_.FindOrAdd(key, freeSenders_.empty() ? sendersMade_ : freeSenders_.back(), added);
  NewSender();
  S(id).from = from;
  return S(id);
}

HeldStore::Sender& HeldStore::At(std::uint64_t key) {
  const std::uint32_t id = index_.Find(key);
  if (id == kNone) throw std::out_of_range("HeldStore::At: no such sender");
  return S(id);
}

void HeldStore::Rank(Sender& sender, std::uint32_t from, std::uint32_t to) {
  if (from > 0) {
    std::vector<std::uint32_t>& those = holding_[from];
    const std::uint32_t last = those.back();
    those[sender.place] = last;
    if (last != sender.id) S(last).place = sender.place;
    those.pop_back();
  }
  if (to > 0) {
    if (holding_.size() <= to) holding_.resize(to + 1);
    sender.place = static_cast<std::uint32_t>(holding_[to].size());
    holding_[to].push_back(sender.id);
    most_ = std::max(most_, to);
  }
  while (most_ > 0 && holding_[most_].empty()) --most_;
}

void HeldStore::StopWaiting(Sender& sender) {
  Rank(sender, sender.waiting, 0);
  sender.waiting = 0;
  sender.first = sender.last = kNone;
  Unline(sender);
}

void HeldStore::LineUp(Sender& sender, LinePlace place) {
  sender.ticket = ++tickets_;
  sender.slow = place != LinePlace::kLine;
  std::deque<Place>& line = sender.slow ? slowQueue_ : queue_;
  std::size_t& queued = sender.slow ? slowQueued_ : queued_;
  if (place == LinePlace::kSlowFront) line.push_front(Place{sender.ticket, sender.id});
  else line.push_back(Place{sender.ticket, sender.id});
  ++queued;
  if (line.size() > 2 * queued + 4096) {
    // Mostly places left behind: the line is made again of those in it,
    // in their order (each sender's memory readied a few places ahead).
    constexpr std::size_t kAhead = 8;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i + kAhead < line.size()) __builtin_prefetch(&S(line[i + kAhead].id));
      if (InLine(line[i])) line[kept++] = line[i];
    }
    line.resize(kept);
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
  return EndpointKey(S(slowQueue_.front().id).from);
}

// Makes room: the oldest datagram of the sender that holds most, or while
// every sender holds one, of kUdpEvictionDraws senders drawn at random the
// one whose address holds most of what waits; a flood of one sender, or a
// spray, then costs itself, and another program's datagram stays unless by
// chance: a spray from addresses of its own (127.20.0.1 and on) never
// pushes out a login from 127.0.0.1 while its own addresses hold more, and
// a spray from 127.0.0.1 itself pushes it out at random, as any of its own.
// A sender that still holds some keeps its place in line.
bool HeldStore::Evict() {
  // A path's program's few datagrams wait for their turn in a round (the
  // share may be spent when they come): they make way for none, so that a
  // spray does not push the console user's heartbeat out; a path's
  // program that holds more than kUdpPathHeldAtMost floods, and pays for it.
  const auto spared = [&](std::uint32_t id) {
    const Sender& s = S(id);
    return s.waiting <= kUdpPathHeldAtMost && !kept_.empty() && Kept(s.from);
  };
  std::uint32_t chosen = kNone;
  for (std::uint32_t level = most_; level > 0 && chosen == kNone; --level) {
    const std::vector<std::uint32_t>& those = holding_[level];
    if (those.empty()) continue;
    std::uint32_t id = those.back();
    if (level == 1) {
      // The draws: the first of those whose address holds most.
      std::uint32_t drawn = kNone, drawnHolds = 0;
      for (int draw = 0; draw < kUdpEvictionDraws; ++draw) {
        random_ = NextRandom(random_);
        const std::uint32_t candidate = those[random_ % those.size()];
        if (spared(candidate)) continue;
        const std::uint32_t holds = waitingAt(S(candidate).from.address);
        if (drawn == kNone || holds > drawnHolds) {
          drawn = candidate;
          drawnHolds = holds;
        }
      }
      if (drawn != kNone) {
        chosen = drawn;
        break;
      }
      random_ = NextRandom(random_);
      id = those[random_ % those.size()];
    }
    if (!spared(id)) {
      chosen = id;
      break;
    }
    // Another at this level (the paths' programs are a few).
    for (const std::uint32_t other : those) {
      if (!spared(other)) {
        chosen = other;
        break;
      }
    }
  }
  if (chosen == kNone) return false;
  Sender& sender = S(chosen);
  const std::uint32_t slot = sender.first;
  sender.first = links_[slot].next;
  bytes_ -= CostOf(links_[slot].size);
  FreeSlot(slot);
  ++evicted_;
  Waiting(sender.from.address, 0, 1);
  if (sender.waiting == 1) {
    StopWaiting(sender);
    return true;
  }
  Rank(sender, sender.waiting, sender.waiting - 1);
  --sender.waiting;
  return true;
}

void HeldStore::PrefetchEviction() const {
  if (most_ == 0) return;
  const std::vector<std::uint32_t>& those = holding_[most_];
  if (most_ > 1) {
    // The last to rise among those that hold most: often the sender just
    // held, whose oldest datagram is then the one to make way.
    __builtin_prefetch(&links_[S(those.back()).first]);
    return;
  }
  // At random: the next one's sender was readied the time before (were
  // the senders that hold one the same), so its oldest datagram now; the
  // sender of the one after.
  const std::uint64_t next = NextRandom(random_);
  __builtin_prefetch(&links_[S(those[next % those.size()]).first]);
  __builtin_prefetch(&S(those[NextRandom(next) % those.size()]));
}

// ---------------------------------------------------------------------------
// Answering and giving

void HeldStore::AnswerFor(const Endpoint& from, std::uint32_t slot, const SenderOwner& owner) {
  Answered answered{.order = pool_[slot].order, .slot = slot, .from = from};
  PackOwner(answered, owner);
  answered_.push_back(answered);
  std::push_heap(answered_.begin(), answered_.end(), kReadLater);
}

std::uint32_t HeldStore::Released(Sender& sender, std::uint32_t slot, std::uint32_t given) {
  if (given > 0) Waiting(sender.from.address, 0, given);
  if (given == sender.waiting) {
    StopWaiting(sender);
    return 0;
  }
  sender.first = slot;
  Rank(sender, sender.waiting, sender.waiting - given);
  sender.waiting -= given;
  return sender.waiting;
}

void HeldStore::Give(DatagramBatch& batch) {
  while (!answered_.empty() && !batch.full()) {
    std::pop_heap(answered_.begin(), answered_.end(), kReadLater);
    const Answered answered = answered_.back();
    answered_.pop_back();
    if (!answered_.empty()) __builtin_prefetch(&pool_[answered_.front().slot]);
    const std::span<char> to = batch.BufferAt(batch.size());
    const std::size_t kept = CopyOut(answered.slot, to);
    const std::size_t size = links_[answered.slot].size;
    batch.Add(answered.from, kept, pool_[answered.slot].truncated || size > to.size(), UnpackOwner(answered));
    bytes_ -= CostOf(size);
    FreeSlot(answered.slot);
  }
}

bool HeldStore::Kept(const Endpoint& peer) const { return std::find(kept_.begin(), kept_.end(), peer) != kept_.end(); }

void HeldStore::Unkeep(const Endpoint& peer) { std::erase(kept_, peer); }

// Forgets a quarter of the senders, those heard from longest ago that hold
// nothing, have no path and are not pinned.
void HeldStore::Forget() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> idle;  // (last read, key)
  idle.reserve(index_.size());
  // In the order they are kept in memory, which the cache reads ahead.
  for (std::uint32_t id = 0; id < sendersMade_; ++id) {
    const Sender& sender = S(id);
    if (!sender.known || sender.waiting != 0 || sender.pinned) continue;
    if (Kept(sender.from)) continue;
    idle.emplace_back(sender.lastRead, EndpointKey(sender.from));
  }
  const std::size_t drop = std::min(idle.size(), index_.size() / 4 + 1);
  std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(drop), idle.end());
  for (std::size_t i = 0; i < drop; ++i) {
    const std::uint32_t id = index_.Erase(idle[i].second);
    FreeSender(id);
    if (forgotten_) forgotten_(id);
  }
}

void HeldStore::Clear() {
  index_.Clear();
  chunks_.clear();
  sendersMade_ = 0;
  freeSenders_.clear();
  pool_.clear();
  links_.clear();
  free_ = kNone;
  queue_.clear();
  queued_ = 0;
  slowQueue_.clear();
  slowQueued_ = 0;
  holding_.clear();
  most_ = 0;
  waitingAt_.clear();
  answered_.clear();
  kept_.clear();
  bytes_ = 0;
}

}  // namespace platform
