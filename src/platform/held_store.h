// Where the session link's reader keeps the datagrams it has read until
// their senders are named (HeldDatagrams, held_datagrams.h): a pool of held
// datagrams, each sender's a list in the order they were read; the senders
// in line for their lookups (the rounds' line, and the slow line of the
// senders at ports whose lookups are slow); the datagrams answered for,
// waiting to be given in the order they were read; and the room they all
// share (kUdpHeldBytes), where a newcomer to a full room takes the place of
// another sender's. Of a sender it keeps what holding its datagrams and its
// place in line need, until it forgets it (beyond kUdpKeptSenders, an idle
// one its caller has not pinned). One thread uses it (the reader). It asks
// the kernel nothing and keeps no time: which line a sender joins, and who
// sent each datagram, are its caller's to say, and what the caller learns of
// a sender is the caller's to keep, by the sender's id (the store tells it
// each id it forgets: Forgotten).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/endpoint.h"
#include "platform/net.h"
#include "platform/sender_attribution.h"

namespace platform {

// ---------------------------------------------------------------------------
// Limits

// Datagrams held for their senders' lookups at most, in bytes, each counted
// with kUdpHeldDatagramCost more for its keeping: what a reader takes in a
// round's spacing many times over, up to the size of the socket's own buffer
// (kUdpReceiveBufferBytes).
inline constexpr std::size_t kUdpHeldBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kUdpHeldDatagramCost = 64;
// A path's program's datagrams make way for no other while it holds at
// most this many (a few heartbeats and answers wait for their round); beyond
// it, its own flood's make way as any sender's.
inline constexpr std::uint32_t kUdpPathHeldAtMost = 64;
// Senders whose last lookup is kept (what a later datagram is confirmed by)
// at most; beyond it those heard from longest ago are forgotten, save the
// paths' programs and the senders their caller pins (a forgotten sender's
// next datagram is unconfirmed).
inline constexpr std::size_t kUdpKeptSenders = 65536;
// While every sender holds one datagram, this many of them are drawn at
// random, and the one whose address holds most of what waits makes way: a
// spray from other addresses than a program's then pushes its own out, not
// the program's one datagram.
inline constexpr int kUdpEvictionDraws = 4;

// ---------------------------------------------------------------------------
// The store

// Where a sender takes its place when it begins to wait.
enum class LinePlace {
  kLine,       // the end of the rounds' line
  kSlowBack,   // the end of the slow line: a lookup of its port by itself was slow
  kSlowFront,  // the front of the slow line: its port was only taken for slow (asked
               // together with a slow one), so that a lookup of its own soon tells
};

class HeldStore {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // no datagram (no sender)
  // A datagram of at most kHeadBytes (a heartbeat, most events) is kept in
  // its slot itself, and slots are taken again from the pool once let go:
  // holding it asks the heap for nothing once the pool has grown to what
  // the room holds. A longer one is kept whole in a block of its own.
  static constexpr std::size_t kHeadBytes = 31;
  // A held datagram, in the pool (one cache line). Once answered for it
  // keeps its slot until it is given. Its place in its sender's list and
  // its size are kept apart (links_), where making way for a newcomer
  // finds them without reading the slot.
  struct alignas(64) Datagram {
    std::uint64_t order = 0;        // its place among all held, in the order read
    std::uint64_t read = 0;         // mark of the receive that took it
    std::uint64_t emptyBefore = 0;  // mark of its socket's last empty look before that
    std::unique_ptr<char[]> spill;  // a longer one's bytes
    bool truncated = false;
    char head[kHeadBytes];          // a short one's bytes
  };
  // A kept sender (one cache line, which a datagram's holding reads and
  // writes): its datagrams that wait, its place in line and its pin. What
  // its caller learns of it (HeldDatagrams: the socket its lookups name) the
  // caller keeps by `id`.
  struct alignas(64) Sender {
    Endpoint from;
    // Its datagrams that wait (read, no lookup begun since), oldest first.
    std::uint32_t first = kNone;
    std::uint32_t last = kNone;
    std::uint32_t waiting = 0;
    std::uint32_t place = 0;       // its index among those that hold `waiting` while it waits
    std::uint64_t lastRead = 0;    // mark of its latest datagram
    // Its place in line; 0: not in line.
    std::uint64_t ticket = 0;
    bool slow = false;             // the ticket is in the slow line
    bool pinned = false;           // its caller pinned it (Pin): never forgotten meanwhile
    bool known = false;            // the sender is kept (its id not let go)
    // Where it is kept: the same while it is kept; once it is forgotten
    // (told to the caller: Forgotten), or let go by Clear, another sender
    // may be given it.
    std::uint32_t id = 0;
  };

  // Told each sender forgotten beyond kUdpKeptSenders, by its id, as it is
  // let go (before another sender may take the id): so that what its caller
  // keeps of a sender by id is let go with it, and a sender given that id
  // later starts afresh. It is told from within Hold and Know, so it may
  // call nothing of the store's. Clear lets every id go and tells nothing.
  using Forgotten = std::function<void(std::uint32_t id)>;
  explicit HeldStore(Forgotten forgotten = {}) : forgotten_(std::move(forgotten)) {}

  // Holds datagram `bytes` of `from`, read at mark `read` from a socket last
  // found empty at `emptyBefore`, at the end of its sender's list. Beyond
  // the room another datagram makes way for it: the oldest of the sender
  // that holds most, or while every sender holds one, of kUdpEvictionDraws
  // senders drawn at random the one whose address holds most of what waits;
  // never one of a path's program (Keep) that holds at
  // most kUdpPathHeldAtMost. Forgets idle senders beyond kUdpKeptSenders
  // (never a pinned one).
  // The sender, or null when the datagram was dropped: the room is full of
  // datagrams answered for and waiting to be given. Its place in line is
  // the caller's to give (LineUp).
  Sender* Hold(const Endpoint& from, std::string_view bytes, bool truncated, std::uint64_t read,
               std::uint64_t emptyBefore);

  // Readies the memory that holding a datagram of `key` soon touches, so
  // that it is on its way while other datagrams are held: the index's place
  // of the key (PrefetchKey), then, a few datagrams later, its sender
  // (PrefetchSender). Only a hint: nothing changes.
  void PrefetchKey(std::uint64_t key) const { index_.Prefetch(key); }
  void PrefetchSender(std::uint64_t key) const;

  // The sender of `key` (EndpointKey); null: none is kept.
  Sender* Find(std::uint64_t key);
  // The sender of `key`, which is kept (std::out_of_range when it is not).
  Sender& At(std::uint64_t key);
  // The sender at `from`, kept from now on (added, holding nothing, when
  // none was): what its caller learnt of it before any datagram came (a
  // look at the host's sockets as the reader starts). Forgotten as an idle
  // sender is, heard from longest ago.
  Sender& Know(const Endpoint& from);

  // Pins the sender: however idle, it is not forgotten until it is
  // unpinned (its caller means to come back to it by its key). A sender is
  // added unpinned.
  void Pin(Sender& sender) { sender.pinned = true; }
  void Unpin(Sender& sender) { sender.pinned = false; }

  // Puts the sender in line at `place` with a new ticket.
  void LineUp(Sender& sender, LinePlace place);
  // Takes the sender out of its line (its place there is passed over).
  void Unline(Sender& sender);
  // The senders in the rounds' line from its front, at most `count`, looking
  // at no more than `lookAtMost` places. A sender for which `placeOf`
  // (LinePlace(const Sender&)) now says a slow line is moved there instead.
  template <class PlaceOf>
  std::vector<std::uint64_t> Front(std::size_t count, std::size_t lookAtMost, const PlaceOf& placeOf);
  // The first sender of the slow line; none when it is empty.
  std::optional<std::uint64_t> SlowFront();

  // Answers for the sender's waiting datagrams read before mark `before`,
  // each with `ownerOf(datagram)` (SenderOwner(const Datagram&)): they wait
  // to be given. How many of the sender's still wait (it has left its line
  // when none does; else it keeps its place, and when it had none, the
  // caller gives it one).
  template <class OwnerOf>
  std::uint32_t Release(Sender& sender, std::uint64_t before, const OwnerOf& ownerOf);
  // Whether datagrams answered for wait to be given.
  bool Ready() const { return !answered_.empty(); }
  // Gives the datagrams answered for into the free room of `batch`, in the
  // order they were read, each with who sent it; a longer one than its
  // buffer is cut and marked.
  void Give(DatagramBatch& batch);

  // The paths' programs: never sent to the slow line by their caller, their
  // few datagrams spared from eviction, never forgotten.
  void Keep(std::vector<Endpoint> peers) { kept_ = std::move(peers); }
  bool Kept(const Endpoint& peer) const;
  void Unkeep(const Endpoint& peer);

  std::size_t queued() const { return queued_; }          // senders in the rounds' line
  std::size_t slowQueued() const { return slowQueued_; }  // senders in the slow line
  std::size_t lineLength() const { return queue_.size(); }  // places in the rounds' line, left behind ones too
  std::size_t bytes() const { return bytes_; }            // held and answered, with their keeping
  std::size_t senders() const { return index_.size(); }   // kept, waiting or not
  std::uint64_t evicted() const { return evicted_; }      // datagrams that made way for another (or were dropped)
  // Datagrams waiting (held, not yet answered for) of senders at `address`.
  std::uint32_t waitingAt(std::uint32_t address) const;

  // Lets every datagram and sender go (a new socket).
  void Clear();

 private:
  // A slot's next datagram in its sender's list (or the next free slot),
  // and its size, beside the pool: 8 bytes a slot, which stay in the cache
  // where the pool's slots do not.
  struct Link {
    std::uint32_t next = kNone;
    std::uint32_t size = 0;
  };
  // A place in a line: the sender's ticket when it took it, and the sender.
  struct Place {
    std::uint64_t ticket = 0;
    std::uint32_t id = 0;
  };
  // A datagram answered for, waiting to be given: its slot, by the order
  // it was read (a heap, the least order first), and who sent it (its
  // sender may be forgotten meanwhile), its SenderOwner packed.
  struct Answered {
    std::uint64_t order = 0;
    std::uint32_t slot = 0;
    std::uint32_t ownerUid = 0;
    std::uint64_t ownerInode = 0;
    Endpoint from;
    std::uint8_t ownerFlags = 0;  // which parts of the owner hold
  };
  // Which sender a key names: open addressing with linear probing, at most
  // half full, so that a sender is found in about one cache line; a key
  // let go moves the keys after it back (no marks left behind). Keys are
  // placed by a hash seeded at random for each store: a sender, who chooses
  // its address and port, cannot choose them to crowd one place.
  class SenderIndex {
   public:
    SenderIndex();
    std::size_t size() const { return size_; }
    // The sender of `key`; kNone: none.
    std::uint32_t Find(std::uint64_t key) const;
    // The sender of `key`, or `id` added for it when there is none (then
    // `added` is set).
    std::uint32_t FindOrAdd(std::uint64_t key, std::uint32_t id, bool& added);
    void Prefetch(std::uint64_t key) const {
      if (!entries_.empty()) __builtin_prefetch(&entries_[Home(key)]);
    }
    // Lets `key` go (it is there): its sender.
    std::uint32_t Erase(std::uint64_t key);
    void Clear();

   private:
    struct Entry {
      std::uint64_t key = 0;
      std::uint32_t id = kNone;  // kNone: empty
    };
    std::size_t Home(std::uint64_t key) const {
      // The finalizer of MurmurHash3: every bit of the key moves every bit
      // of the place.
      std::uint64_t h = key ^ seed_;
      h ^= h >> 33;
      h *= 0xFF51AFD7ED558CCDull;
      h ^= h >> 33;
      h *= 0xC4CEB9FE1A85EC53ull;
      h ^= h >> 33;
      return static_cast<std::size_t>(h >> shift_);
    }
    void Grow();
    std::vector<Entry> entries_;  // a power of two of them
    std::size_t size_ = 0;
    unsigned shift_ = 64;
    std::uint64_t seed_;
  };

  // The sender kept at `id`; its memory stays where it is while it is kept.
  Sender& S(std::uint32_t id) { return chunks_[id >> kChunkShift][id & (kChunk - 1)]; }
  const Sender& S(std::uint32_t id) const { return chunks_[id >> kChunkShift][id & (kChunk - 1)]; }
  // A new sender's id (one let go first, else the next); FreeSender lets
  // one go.
  std::uint32_t NewSender();
  void FreeSender(std::uint32_t id);

  bool InLine(const Place& place) const { return S(place.id).ticket == place.ticket; }
  // Makes room by one datagram (above): false when none may make way.
  bool Evict();
  // Readies the datagram the next eviction is likely to take (a hint).
  void PrefetchEviction() const;
  // Moves the sender from those that hold `from` datagrams to those that
  // hold `to` (0: none, it no longer waits).
  void Rank(Sender& sender, std::uint32_t from, std::uint32_t to);
  // Takes the sender out of the line and of those that wait.
  void StopWaiting(Sender& sender);
  // Moves the datagram in `slot` of `from` to those answered for.
  void AnswerFor(const Endpoint& from, std::uint32_t slot, const SenderOwner& owner);
  // After `given` of the sender's datagrams were answered for, `slot` its
  // first left: how many still wait.
  std::uint32_t Released(Sender& sender, std::uint32_t slot, std::uint32_t given);
  void Forget();
  // A slot holding `bytes`; lets a slot (and a longer one's block) go.
  std::uint32_t NewSlot(std::string_view bytes);
  void FreeSlot(std::uint32_t slot);
  // Copies the datagram in `slot` into `to` as far as it goes: the bytes copied.
  std::size_t CopyOut(std::uint32_t slot, std::span<char> to) const;

  static constexpr unsigned kChunkShift = 10;
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkShift;
  Forgotten forgotten_;
  SenderIndex index_;
  std::vector<std::unique_ptr<Sender[]>> chunks_;  // the senders, kChunk a chunk
  std::uint32_t sendersMade_ = 0;                  // ids given so far
  std::vector<std::uint32_t> freeSenders_;         // ids let go
  std::vector<Datagram> pool_;  // every held datagram not yet given
  std::vector<Link> links_;     // beside pool_
  std::uint32_t free_ = kNone;  // the first free slot of pool_
  // The line: places in the order the senders began to wait, which is the
  // order of their oldest datagram not yet answered for. A place whose
  // ticket is no longer its sender's is left behind and passed over.
  std::deque<Place> queue_;
  std::size_t queued_ = 0;  // senders in line
  // The slow line: senders at ports learnt slow, as the line.
  std::deque<Place> slowQueue_;
  std::size_t slowQueued_ = 0;
  std::uint64_t tickets_ = 0;
  // The senders that wait by how many datagrams each holds: [n] those
  // that hold n (in no order: one is taken out by moving the last into its
  // place), for the one that holds most and for a choice at random.
  std::vector<std::vector<std::uint32_t>> holding_;
  std::uint32_t most_ = 0;          // the most any sender holds; 0: none waits
  // Datagrams waiting by their senders' address (none kept at 0): at most
  // as many addresses as datagrams are held.
  std::unordered_map<std::uint32_t, std::uint32_t> waitingAt_;
  void Waiting(std::uint32_t address, std::uint32_t more, std::uint32_t fewer);
  std::vector<Answered> answered_;  // a heap, the least order first
  std::uint64_t orders_ = 0;
  std::vector<Endpoint> kept_;
  std::size_t bytes_ = 0;
  std::uint64_t random_ = 0x9E3779B97F4A7C15ull;
  std::uint64_t evicted_ = 0;
};

template <class PlaceOf>
std::vector<std::uint64_t> HeldStore::Front(std::size_t count, std::size_t lookAtMost, const PlaceOf& placeOf) {
  // The places left behind at the front go first.
  while (!queue_.empty() && !InLine(queue_.front())) queue_.pop_front();
  std::vector<std::uint64_t> keys;
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < queue_.size() && i < lookAtMost && keys.size() < count; ++i) {
    if (i + kAhead < queue_.size()) __builtin_prefetch(&S(queue_[i + kAhead].id));
    if (!InLine(queue_[i])) continue;
    Sender& sender = S(queue_[i].id);
    if (const LinePlace place = placeOf(sender); place != LinePlace::kLine) {
      // Its port was learnt slow since it came: to the slow line (which
      // leaves this line's places where they are).
      Unline(sender);
      LineUp(sender, place);
      continue;
    }
    keys.push_back(EndpointKey(sender.from));
    // Its caller finds it by its key next.
    index_.Prefetch(keys.back());
  }
  return keys;
}

template <class OwnerOf>
std::uint32_t HeldStore::Release(Sender& sender, std::uint64_t before, const OwnerOf& ownerOf) {
  std::uint32_t given = 0;
  std::uint32_t slot = sender.first;
  // Held in the order they were read: those read before `before` lead.
  while (slot != kNone && pool_[slot].read < before) {
    const Datagram& d = pool_[slot];
    const std::uint32_t next = links_[slot].next;
    AnswerFor(sender.from, slot, ownerOf(d));
    slot = next;
    ++given;
  }
  return Released(sender, slot, given);
}

}  // namespace platform
