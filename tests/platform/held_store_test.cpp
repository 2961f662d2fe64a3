#include "platform/held_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using platform::Endpoint;
using platform::HeldStore;
using platform::LinePlace;
using platform::SenderOwner;

Endpoint At(std::uint16_t port) { return Endpoint{platform::kLoopbackAddress, port}; }

// The store as its caller uses it: each datagram held at the next mark and
// its sender put in the rounds' line when it begins to wait; at the end
// every sender's datagrams are answered for and given, by sender, as the
// numbers they were sent with.
struct Reader {
  void Send(const Endpoint& from, std::size_t bytes) {
    const long n = sent[platform::EndpointKey(from)]++;
    std::string datagram = std::to_string(n);
    datagram.resize(std::max(bytes, datagram.size() + 1), '.');
    HeldStore::Sender* sender = store.Hold(from, datagram, false, ++mark, 0);
    if (sender != nullptr && sender->ticket == 0) store.LineUp(*sender, LinePlace::kLine);
  }
  std::map<std::uint64_t, std::vector<long>> GiveAll() {
    const auto inLine = [](const HeldStore::Sender&) { return LinePlace::kLine; };
    for (;;) {
      const std::vector<std::uint64_t> keys = store.Front(std::numeric_limits<std::size_t>::max(),
                                                          std::numeric_limits<std::size_t>::max(), inLine);
      if (keys.empty()) break;
      for (const std::uint64_t key : keys)
        store.Release(store.At(key), std::numeric_limits<std::uint64_t>::max(),
                      [](const HeldStore::Datagram&) { return SenderOwner{}; });
    }
    std::map<std::uint64_t, std::vector<long>> given;
    platform::DatagramBatch batch(64, 2048);
    do {
      batch.Clear();
      store.Give(batch);
      for (std::size_t i = 0; i < batch.size(); ++i)
        given[platform::EndpointKey(batch.from(i))].push_back(std::stol(std::string(batch.bytes(i))));
    } while (batch.size() > 0);
    return given;
  }

  HeldStore store;
  std::uint64_t mark = 0;
  std::map<std::uint64_t, long> sent;
};

// A full room makes way for a newcomer: the oldest datagram of the sender
// that holds most; while every sender holds one, that of a sender chosen at
// random; never one of a path's program that holds at most
// kUdpPathHeldAtMost. Whatever goes, each sender's datagrams that stay are
// its newest, in the order it sent them.
TEST(HeldStore, a_full_room_makes_way_for_a_newcomer_with_the_datagram_of_the_sender_that_holds_most) {
  const std::size_t big = 1000;
  const std::size_t fits = platform::kUdpHeldBytes / (big + platform::kUdpHeldDatagramCost);
  const Endpoint program = At(50001), flooder = At(20001);
  enum class Others { kNone, kFlood, kSpray };
  struct Case {
    const char* name;
    bool path;  // the program is a path's
    std::size_t programSends, programBytes;
    Others others;
    std::size_t othersSend;
    std::size_t programKeepsAtLeast, programKeepsAtMost;
    std::uint64_t evicted;
  };
  const std::vector<Case> cases = {
      {"one heavy sender fills the room: its oldest make way, the program's one stays", false, 1, 10, Others::kFlood,
       fits + 500, 1, 1, 501},
      {"every sender holds one: a sender chosen at random makes way for each newcomer", false, 0, 10, Others::kSpray,
       2 * fits, 0, 0, fits},
      {"a path's program holding at most kUdpPathHeldAtMost makes way for no spray", true, 3, 10, Others::kSpray,
       3 * fits, 3, 3, 3 * fits - (fits - 1)},
      {"a path's program holding kUdpPathHeldAtMost makes way for no flood", true, platform::kUdpPathHeldAtMost, 10,
       Others::kFlood, fits + 500, platform::kUdpPathHeldAtMost, platform::kUdpPathHeldAtMost, 505},
      {"a path's program beyond kUdpPathHeldAtMost floods and pays for it", true, fits + 100, big, Others::kNone, 0,
       fits, fits, 100},
      {"a program without a path that holds most makes way first", false, 3, 10, Others::kSpray, 3 * fits, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader;
    if (c.path) reader.store.Keep({program});
    for (std::size_t i = 0; i < c.programSends; ++i) reader.Send(program, c.programBytes);
    for (std::size_t i = 0; i < c.othersSend; ++i)
      reader.Send(c.others == Others::kFlood ? flooder : Endpoint{0x7F010000u + static_cast<std::uint32_t>(i), 1024},
                  big);
    EXPECT_LE(reader.store.bytes(), platform::kUdpHeldBytes);
    if (c.evicted > 0) {
      EXPECT_EQ(reader.store.evicted(), c.evicted);
    }
    const std::map<std::uint64_t, std::vector<long>> given = reader.GiveAll();
    EXPECT_EQ(reader.store.bytes(), 0u) << "nothing is left behind";
    for (const auto& [key, numbers] : given) {
      // Its newest, in order: from what it sent less what stayed, up to its last.
      const long first = reader.sent.at(key) - static_cast<long>(numbers.size());
      for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], first + static_cast<long>(i));
    }
    const auto programs = given.find(platform::EndpointKey(program));
    const std::size_t kept = programs == given.end() ? 0 : programs->second.size();
    EXPECT_GE(kept, c.programKeepsAtLeast);
    EXPECT_LE(kept, c.programKeepsAtMost);
    if (c.others == Others::kSpray) {
      // Chosen at random: some of the spray's first senders are still held,
      // as neither oldest-first nor newest-first would leave them.
      const auto early = std::count_if(given.begin(), given.end(), [&](const auto& g) {
        return g.first < platform::EndpointKey(Endpoint{0x7F010000u + static_cast<std::uint32_t>(fits / 2), 1024}) &&
               g.first != platform::EndpointKey(program);
      });
      EXPECT_GT(early, 0);
      EXPECT_LT(static_cast<std::size_t>(early), fits / 2);
    }
  }
}

// While every sender holds one datagram, the one that makes way is, of
// kUdpEvictionDraws drawn at random, the one whose address holds most of
// what waits: a spray from addresses of its own, each datagram a new
// sender, pushes out its own datagrams and not a login from 127.0.0.1; a
// spray from 127.0.0.1 itself, or from a new address each datagram, pushes
// the login out at random as any of its own.
TEST(HeldStore, a_spray_from_addresses_of_its_own_makes_way_for_itself_and_not_for_a_login_elsewhere) {
  const std::size_t big = 1000;
  const std::size_t fits = platform::kUdpHeldBytes / (big + platform::kUdpHeldDatagramCost);
  const Endpoint login{platform::kLoopbackAddress, 50001};
  enum class Kept { kYes, kAtRandom };
  struct Case {
    const char* name;
    std::uint32_t (*addressOf)(std::size_t i);
    std::uint16_t (*portOf)(std::size_t i);
    Kept kept;
  };
  const std::vector<Case> cases = {
      {"20 addresses of its own, a new port each datagram", [](std::size_t i) { return 0x7F140001u + static_cast<std::uint32_t>(i % 20); },
       [](std::size_t i) { return static_cast<std::uint16_t>(1024 + (i / 20) % 60000); }, Kept::kYes},
      {"one address of its own, a new port each datagram", [](std::size_t) { return 0x7F140001u; },
       [](std::size_t i) { return static_cast<std::uint16_t>(1024 + i % 60000); }, Kept::kYes},
      {"127.0.0.1, the login's own address", [](std::size_t) { return platform::kLoopbackAddress; },
       [](std::size_t i) { return static_cast<std::uint16_t>(1024 + i % 49000); }, Kept::kAtRandom},
      {"a new address each datagram", [](std::size_t i) { return 0x7F010000u + static_cast<std::uint32_t>(i); },
       [](std::size_t) { return std::uint16_t{1024}; }, Kept::kAtRandom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five runs of the spray, the login among it at a different time in each.
    int loginsKept = 0;
    for (int run = 0; run < 5; ++run) {
      Reader reader;
      const std::size_t loginAt = fits / 2 + static_cast<std::size_t>(run) * fits / 5;
      for (std::size_t i = 0; i < 3 * fits; ++i) {
        if (i == loginAt) reader.Send(login, 10);
        reader.Send(Endpoint{c.addressOf(i), c.portOf(i)}, big);
      }
      EXPECT_LE(reader.store.bytes(), platform::kUdpHeldBytes);
      // What waits at 127.0.0.1 is counted as it is held and makes way.
      if (c.kept == Kept::kYes) {
        EXPECT_EQ(reader.store.waitingAt(platform::kLoopbackAddress), 1u);
      }
      const std::uint64_t evicted = reader.store.evicted();
      const std::map<std::uint64_t, std::vector<long>> given = reader.GiveAll();
      if (given.contains(platform::EndpointKey(login))) ++loginsKept;
      std::size_t gave = 0;
      for (const auto& [key, numbers] : given) gave += numbers.size();
      EXPECT_EQ(gave + evicted, 3 * fits + 1) << "each made way or was given, once";
      EXPECT_EQ(reader.store.waitingAt(platform::kLoopbackAddress), 0u) << "nothing waits once all is given";
      EXPECT_EQ(reader.store.waitingAt(c.addressOf(0)), 0u);
    }
    if (c.kept == Kept::kYes) {
      EXPECT_EQ(loginsKept, 5);
    } else {
      // Pushed through one and a half to two and a half rooms' worth of
      // newcomers after it at random, a datagram stays one time in five to
      // twelve.
      EXPECT_LT(loginsKept, 4);
    }
  }
}

// Senders wait in the line they were given, in the order they began to
// wait; one taken for slow (asked with a slow one) goes to the front of the
// slow line; one whose port is learnt slow while it waits is moved there.
TEST(HeldStore, senders_wait_in_their_line_in_the_order_they_began_to_wait) {
  Reader reader;
  HeldStore& store = reader.store;
  const std::vector<std::pair<std::uint16_t, LinePlace>> senders = {
      {1, LinePlace::kLine}, {2, LinePlace::kSlowBack}, {3, LinePlace::kLine}, {4, LinePlace::kSlowFront},
      {5, LinePlace::kSlowBack}, {6, LinePlace::kLine}};
  for (const auto& [port, place] : senders) store.LineUp(*store.Hold(At(port), "x", false, ++reader.mark, 0), place);
  const auto key = [](std::uint16_t port) { return platform::EndpointKey(At(port)); };
  const auto inLine = [](const HeldStore::Sender&) { return LinePlace::kLine; };
  EXPECT_EQ(store.Front(10, 10, inLine), (std::vector<std::uint64_t>{key(1), key(3), key(6)}));
  EXPECT_EQ(store.Front(2, 10, inLine), (std::vector<std::uint64_t>{key(1), key(3)}));
  EXPECT_EQ(store.queued(), 3u);
  EXPECT_EQ(store.slowQueued(), 3u);
  // The slow line: 4 at its front, then 2 and 5 as they came.
  std::vector<std::uint64_t> slow;
  while (const std::optional<std::uint64_t> front = store.SlowFront()) {
    slow.push_back(*front);
    store.Unline(store.At(*front));
  }
  EXPECT_EQ(slow, (std::vector<std::uint64_t>{key(4), key(2), key(5)}));
  // 3's port learnt slow: passed over and moved to the slow line.
  const auto threeSlow = [&](const HeldStore::Sender& s) {
    return s.from.port == 3 ? LinePlace::kSlowBack : LinePlace::kLine;
  };
  EXPECT_EQ(store.Front(10, 10, threeSlow), (std::vector<std::uint64_t>{key(1), key(6)}));
  EXPECT_EQ(store.SlowFront(), key(3));
  EXPECT_EQ(store.queued(), 2u);
  EXPECT_EQ(store.slowQueued(), 1u);
  // 3's place is left behind in the line, and counts among those looked at.
  EXPECT_EQ(store.Front(10, 2, inLine), (std::vector<std::uint64_t>{key(1)}));
  EXPECT_EQ(store.Front(10, 3, inLine), (std::vector<std::uint64_t>{key(1), key(6)}));
}

// A sender's datagrams read before a lookup began are answered for, each
// with its own owner; those read after it wait on, and the sender keeps its
// place. What was answered is given in the order it was read, whoever sent it.
TEST(HeldStore, datagrams_read_before_a_lookup_are_answered_for_and_given_in_the_order_they_were_read) {
  HeldStore store;
  const Endpoint a = At(1), b = At(2);
  const auto hold = [&](const Endpoint& from, const char* bytes, std::uint64_t read) {
    // Its socket last found empty at ten times its read mark: an owner of its own.
    HeldStore::Sender* sender = store.Hold(from, bytes, false, read, read * 10);
    if (sender->ticket == 0) store.LineUp(*sender, LinePlace::kLine);
  };
  hold(a, "a1", 1);
  hold(b, "b1", 2);
  hold(a, "a2", 3);
  hold(a, "a3", 5);
  const auto ownerOf = [](const HeldStore::Datagram& d) {
    return SenderOwner{{true, platform::SocketOwner{1000, d.emptyBefore}}, true};
  };
  HeldStore::Sender& sa = store.At(platform::EndpointKey(a));
  const std::uint64_t ticket = sa.ticket;
  EXPECT_EQ(store.Release(sa, 4, ownerOf), 1u);
  EXPECT_EQ(sa.ticket, ticket) << "a3 waits: its sender keeps its place";
  EXPECT_EQ(store.Release(store.At(platform::EndpointKey(b)), 4, ownerOf), 0u);
  EXPECT_EQ(store.At(platform::EndpointKey(b)).ticket, 0u) << "nothing waits: out of line";
  EXPECT_TRUE(store.Ready());
  platform::DatagramBatch batch(8, 64);
  store.Give(batch);
  std::vector<std::pair<std::string, std::uint64_t>> given;
  for (std::size_t i = 0; i < batch.size(); ++i)
    given.emplace_back(std::string(batch.bytes(i)), batch.owner(i).answer.socket->inode);
  EXPECT_EQ(given, (std::vector<std::pair<std::string, std::uint64_t>>{{"a1", 10}, {"b1", 20}, {"a2", 30}}));
  EXPECT_FALSE(store.Ready());
  EXPECT_EQ(store.bytes(), 2 + platform::kUdpHeldDatagramCost) << "a3 alone is held";
}

// A datagram is given as it was held, whatever its length (those kept in
// their slot and longer ones alike), cut only to the batch's buffer, and
// marked cut when it was cut when read or is cut now; a slot let go keeps
// nothing of its last datagram for the next.
TEST(HeldStore, a_datagram_is_given_byte_for_byte_whatever_its_length) {
  struct Case {
    std::size_t bytes;
    bool truncated;
    std::size_t buffer;
  };
  const std::size_t head = HeldStore::kHeadBytes;
  const std::vector<Case> cases = {
      {1, false, 2048},           {head - 1, false, 2048}, {head, false, 2048},     {head + 1, false, 2048},
      {1000, false, 2048},        {2048, true, 2048},      {2049, false, 2048},     {head + 1, false, head},
      {head, false, head - 1},    {1000, false, 40},       {5, true, 2048},
  };
  HeldStore store;
  std::uint64_t mark = 0;
  std::uint8_t fill = 0;
  // Each case twice, one after another: the second takes the slot the
  // first let go, after a datagram of another length held between them.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.bytes << " bytes, buffer " << c.buffer << ", round " << round);
      std::string bytes(c.bytes, '\0');
      for (char& b : bytes) b = static_cast<char>(++fill);
      HeldStore::Sender* sender = store.Hold(At(7), bytes, c.truncated, ++mark, 0);
      ASSERT_NE(sender, nullptr);
      EXPECT_EQ(store.bytes(), c.bytes + platform::kUdpHeldDatagramCost);
      EXPECT_EQ(store.Release(*sender, mark + 1, [](const HeldStore::Datagram&) { return SenderOwner{}; }), 0u);
      platform::DatagramBatch batch(1, c.buffer);
      store.Give(batch);
      ASSERT_EQ(batch.size(), 1u);
      const std::size_t kept = std::min(c.bytes, c.buffer);
      EXPECT_EQ(batch.bytes(0), std::string_view(bytes).substr(0, kept));
      EXPECT_EQ(batch.truncated(0), c.truncated || c.bytes > c.buffer);
      EXPECT_EQ(store.bytes(), 0u);
    }
  }
}

// Beyond kUdpKeptSenders a quarter of the senders (and one) are forgotten,
// those heard from longest ago among those that hold nothing, have no path
// and are not pinned; every other sender is still found, each forgotten
// one's id is told to the caller once, and one forgotten that sends again
// begins afresh.
TEST(HeldStore, beyond_the_senders_kept_those_heard_from_longest_ago_are_forgotten) {
  std::map<std::uint32_t, int> told;  // ids told forgotten: how often
  HeldStore store([&](std::uint32_t id) { ++told[id]; });
  std::uint64_t mark = 0;
  // Each at an address of its own on the loopback network, scattered (a
  // bijection of 24 bits), so that the senders' keys collide in the store
  // as a host's do, not in the even spread of counted keys.
  const auto sender = [](std::size_t i) {
    auto x = static_cast<std::uint32_t>(i);
    for (const std::uint32_t odd : {0x9E3779B1u, 0x85EBCA6Bu}) {
      x ^= x >> 12;
      x = (x * odd) & 0xFFFFFFu;
    }
    x ^= x >> 13;
    return Endpoint{0x7F000000u | x, 4000};
  };
  const auto answered = [](const HeldStore::Datagram&) { return SenderOwner{}; };
  platform::DatagramBatch batch(4096, 8);
  // Sends one datagram; answered for at once unless it is to wait.
  const auto send = [&](const Endpoint& from, bool waits) {
    HeldStore::Sender* s = store.Hold(from, "x", false, ++mark, 0);
    ASSERT_NE(s, nullptr);
    if (!waits) store.Release(*s, mark + 1, answered);
    if (mark % 4000 == 0) {
      batch.Clear();
      store.Give(batch);
    }
  };
  // The oldest: a path's program, one its caller pinned, one that waits;
  // each would be forgotten first were it not so.
  const Endpoint path = sender(0), pinned = sender(1), waiting = sender(2);
  store.Keep({path});
  send(path, false);
  send(pinned, false);
  store.Pin(store.At(platform::EndpointKey(pinned)));
  send(waiting, true);
  const std::size_t kept = platform::kUdpKeptSenders;
  for (std::size_t i = 3; i < kept; ++i) send(sender(i), false);
  EXPECT_EQ(store.senders(), kept);
  // One more: a quarter and one go.
  const std::size_t forgotten = (kept + 1) / 4 + 1;
  std::map<std::uint32_t, int> lostIds;
  for (std::size_t i = 3; i < 3 + forgotten; ++i) lostIds[store.At(platform::EndpointKey(sender(i))).id] = 1;
  EXPECT_TRUE(told.empty());
  send(sender(kept), false);
  EXPECT_EQ(told, lostIds);
  EXPECT_EQ(store.senders(), kept + 1 - forgotten);
  for (const Endpoint& spared : {path, pinned, waiting})
    EXPECT_NE(store.Find(platform::EndpointKey(spared)), nullptr) << spared.address;
  std::size_t lost = 0;
  for (std::size_t i = 3; i <= kept; ++i) {
    const HeldStore::Sender* s = store.Find(platform::EndpointKey(sender(i)));
    const bool expectLost = i < 3 + forgotten;
    if (s == nullptr) ++lost;
    ASSERT_EQ(s == nullptr, expectLost) << "sender " << i;
    if (s != nullptr) {
      ASSERT_EQ(s->from, sender(i));
    }
  }
  EXPECT_EQ(lost, forgotten);
  EXPECT_EQ(store.At(platform::EndpointKey(waiting)).waiting, 1u);
  // A forgotten sender sends again: nothing of what was kept of it before;
  // its id is a new one or one told forgotten, never a kept sender's.
  HeldStore::Sender* again = store.Hold(sender(3), "y", false, ++mark, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(told.contains(again->id) || again->id == kept + 1) << again->id;
  EXPECT_EQ(again->waiting, 1u);
  EXPECT_EQ(again->ticket, 0u);
  EXPECT_FALSE(again->pinned);
}

}  // namespace
