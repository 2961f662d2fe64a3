#include "platform/held_datagrams.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/console_control.h"
#include "platform/sync.h"
#include "support/deadline.h"
#include "support/fake_clock.h"
#include "support/other_user.h"
#include "support/stepping_clock.h"
#include "support/test_child.h"
#include "support/loopback.h"

namespace {

using platform::Endpoint;
using platform::SenderOwner;
using platform::UdpSocketRecord;
using std::chrono::milliseconds;

constexpr std::uint32_t kLoopback2 = 0x7F000002;  // 127.0.0.2
// Our end, as the owners are asked for it.
constexpr Endpoint kOurs{platform::kLoopbackAddress, 4000};

UdpSocketRecord Bound(std::uint16_t port, std::uint32_t uid, std::uint32_t address = platform::kLoopbackAddress) {
  return UdpSocketRecord{.local = {address, port}, .uid = uid, .inode = 100u + port};
}

TEST(ChooseUdpReceiver, the_one_socket_the_kernel_would_give_our_datagram_is_named) {
  const Endpoint peer{platform::kLoopbackAddress, 50001};
  const auto connected = [](UdpSocketRecord r, Endpoint to) {
    r.remote = to;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<UdpSocketRecord> sockets;
    platform::UdpReceiverChoice choice;
  };
  const platform::SocketOwner mine{1000, 100u + 50001};
  const std::vector<Case> cases = {
      {"no socket at the port", {Bound(50002, 1000)}, {}},
      {"bound to the peer's address", {Bound(50001, 1000)}, {mine}},
      {"bound to every address", {Bound(50001, 1000, 0)}, {mine}},
      {"bound to another loopback address", {Bound(50001, 1000, kLoopback2)}, {}},
      {"connected to our end", {connected(Bound(50001, 1000), kOurs)}, {mine}},
      {"connected to another port of ours", {connected(Bound(50001, 1000), {kOurs.address, 4001})}, {}},
      {"connected to another address", {connected(Bound(50001, 1000), {kLoopback2, kOurs.port})}, {}},
      {"another owner's socket beside a receiver that is connected elsewhere",
       {connected(Bound(50001, 1001), {kLoopback2, 9}), Bound(50001, 1000, 0)}, {mine}},
      // Two sockets that could each take it could each have sent: neither is named.
      {"one owner's two sockets", {Bound(50001, 1000), Bound(50001, 1000, 0)}, {{}, true}},
      {"two owners' sockets that could each take it", {Bound(50001, 1000), Bound(50001, 1001, 0)}, {{}, true}},
      {"bound to a device", {UdpSocketRecord{.local = peer, .uid = 1000, .inode = 1, .boundToDevice = true}},
       {{}, true}},
  };

  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    std::sort(c.sockets.begin(), c.sockets.end(),
              [](const auto& a, const auto& b) { return a.local.port < b.local.port; });
    EXPECT_EQ(platform::ChooseUdpReceiver(c.sockets, peer, kOurs), c.choice);
  }
}

// ---------------------------------------------------------------------------
// Held datagrams: who sent each, rounds, room

using std::chrono::microseconds;
using std::chrono::nanoseconds;

Endpoint At(std::uint16_t port) { return Endpoint{platform::kLoopbackAddress, port}; }

// The host as HeldDatagrams asks it, played by the test: the socket at each
// sender's address and port now (a program ends, another socket takes its
// port), what a lookup and a dump cost on a monotonic time that only the
// lookups move, and what was asked. A reader's sockets as marks: a datagram
// read, a socket found empty.
class ScriptedHost {
 public:
  ScriptedHost()
      : held([this] { return now; },
             [this](std::span<const Endpoint> peers) {
               // Asked together, each at its own cost.
               ++requests;
               std::vector<platform::OwnerAnswer> answers;
               for (const Endpoint& peer : peers) {
                 ++lookups;
                 looked.push_back(peer.port);
                 const auto cost = lookupCost.find(peer.port);
                 now += cost != lookupCost.end() ? cost->second : exactCost;
                 lookupTime += cost != lookupCost.end() ? cost->second : exactCost;
                 const auto it = sockets.find(platform::EndpointKey(peer));
                 if (cannotAsk) answers.push_back(platform::OwnerAnswer{false, std::nullopt});
                 else if (it == sockets.end()) answers.push_back(platform::OwnerAnswer{true, std::nullopt});
                 else answers.push_back(platform::OwnerAnswer{true, it->second});
               }
               return answers;
             },
             [this](std::span<const std::uint16_t> ports,
                    std::size_t most) -> std::optional<std::vector<UdpSocketRecord>> {
               ++dumps;
               dumpedPorts.emplace_back(ports.begin(), ports.end());
               now += dumpCost;
               if (!dumpable) return std::nullopt;
               std::vector<UdpSocketRecord> records;
               for (const auto& [key, socket] : sockets) {
                 const auto port = static_cast<std::uint16_t>(key & 0xFFFF);
                 if (std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
                 records.push_back(UdpSocketRecord{.local = {static_cast<std::uint32_t>(key >> 16), port},
                                                   .uid = socket.uid, .inode = socket.inode});
               }
               // Another user's crowd at a port: every one of its sockets comes, until broken off.
               for (const auto& [port, count] : crowds) {
                 if (std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
                 for (std::size_t i = 0; i < count && records.size() <= most; ++i)
                   records.push_back(UdpSocketRecord{.local = {0x7F020000u + static_cast<std::uint32_t>(i), port},
                                                     .uid = 65534, .inode = 1'000'000 + i});
               }
               return records;
             },
             [] { return kOurs; }) {}

  // Checks the ports of root's and `console`'s senders for sockets beside
  // them. The table's sockets are bound to every address (as a socket is by
  // its first send; it sends from the address it is keyed at) but at the
  // ports `boundToOne`. A dump brings every socket of the table at the
  // port, and those `beside` it; the lookups of the sockets bound to every
  // address name the table's and the last of those beside it at address 0
  // (the kernel names the newest).
  void CheckSharing(std::uint32_t console) {
    held.CheckSharing(
        [this](std::uint16_t port, std::size_t most) -> std::optional<std::vector<UdpSocketRecord>> {
          ++portDumps;
          now += portDumpCost;
          if (cannotDumpPort) return std::nullopt;
          std::vector<UdpSocketRecord> records;
          for (const auto& [key, socket] : sockets) {
            if (static_cast<std::uint16_t>(key & 0xFFFF) != port) continue;
            const auto address = boundToOne.contains(port) ? static_cast<std::uint32_t>(key >> 16) : 0u;
            records.push_back(UdpSocketRecord{.local = {address, port}, .uid = socket.uid, .inode = socket.inode});
          }
          for (auto [it, end] = beside.equal_range(port); it != end && records.size() <= most; ++it)
            records.push_back(it->second);
          return records;
        },
        [this](std::uint16_t port) -> std::optional<std::vector<platform::SocketOwner>> {
          ++wildcardChecks;
          if (cannotDumpPort) return std::nullopt;
          std::vector<platform::SocketOwner> owners;
          if (!boundToOne.contains(port))
            for (const auto& [key, socket] : sockets)
              if (static_cast<std::uint16_t>(key & 0xFFFF) == port) owners.push_back(socket);
          std::optional<platform::SocketOwner> newest;
          for (auto [it, end] = beside.equal_range(port); it != end; ++it)
            if (it->second.local.address == 0) newest = platform::SocketOwner{it->second.uid, it->second.inode};
          if (newest) owners.push_back(*newest);
          return owners;
        },
        [this](const Endpoint& at) -> std::optional<bool> {
          if (cannotDumpPort) return std::nullopt;
          return reuseAddress.contains(at.port);
        },
        [console] { return std::vector<std::uint32_t>{0, console}; });
  }
  // A socket `inode` of `uid` takes the port (none: it closed).
  void Bind(const Endpoint& at, std::optional<platform::SocketOwner> socket) {
    if (socket) sockets[platform::EndpointKey(at)] = *socket;
    else sockets.erase(platform::EndpointKey(at));
  }
  // The reader reads a datagram of `from` off the socket (last found empty at `empty`).
  void Read(const Endpoint& from, std::string bytes) {
    platform::DatagramBatch batch(1, std::max<std::size_t>(bytes.size(), 1));
    const std::span<char> to = batch.BufferAt(0);
    std::copy(bytes.begin(), bytes.end(), to.begin());
    batch.Add(from, bytes.size(), false);
    held.Hold(batch, 0, held.Mark(), empty);
  }
  // The reader finds the socket empty: what comes from now on came after this.
  void FoundEmpty() { empty = held.Mark(); }
  // A path's program is looked up once the share allows a lookup (the time
  // passes until then).
  void LookUpWhenDue(const Endpoint& peer) {
    now += held.UntilRound().value_or(nanoseconds(0));
    held.LookUpNow(peer);
  }
  struct Given {
    Endpoint from;
    std::string bytes;
    platform::SenderOwner owner;
  };
  std::vector<Given> Give() {
    std::vector<Given> given;
    platform::DatagramBatch batch(64, 1024);
    do {
      batch.Clear();
      held.Give(batch);
      for (std::size_t i = 0; i < batch.size(); ++i)
        given.push_back(Given{batch.from(i), std::string(batch.bytes(i)), batch.owner(i)});
    } while (batch.size() > 0);
    return given;
  }
  // Rounds until nothing waits for one, letting the monotonic time pass between them.
  std::vector<Given> RoundsUntilGiven() {
    for (int i = 0; i < 10'000; ++i) {
      const std::optional<nanoseconds> until = held.UntilRound();
      if (!until) break;
      now += *until;
      held.RoundIfDue();
    }
    return Give();
  }

  nanoseconds now{std::chrono::seconds(100)};
  std::map<std::uint64_t, platform::SocketOwner> sockets;
  std::map<std::uint16_t, nanoseconds> lookupCost;
  nanoseconds exactCost = microseconds(10);
  nanoseconds dumpCost = microseconds(500);
  bool cannotAsk = false;
  bool dumpable = true;
  int lookups = 0;   // senders looked up
  nanoseconds lookupTime{0};  // what the lookups took, in all
  int requests = 0;  // lookups asked together
  int dumps = 0;
  std::vector<std::uint16_t> looked;
  std::vector<std::vector<std::uint16_t>> dumpedPorts;
  std::map<std::uint16_t, std::size_t> crowds;  // another user's sockets at a port, beside the table's
  // Sockets at a port beside the table's one at each address and port (a
  // second one at the same address: SO_REUSEADDR).
  std::multimap<std::uint16_t, UdpSocketRecord> beside;
  nanoseconds portDumpCost = microseconds(100);
  bool cannotDumpPort = false;  // neither a dump nor the lookups of a port's sockets can be asked
  std::set<std::uint16_t> reuseAddress;  // ports whose socket set SO_REUSEADDR
  std::set<std::uint16_t> boundToOne;    // ports whose socket is bound to its one address
  int portDumps = 0;
  int wildcardChecks = 0;
  std::uint64_t empty = 0;
  platform::HeldDatagrams held;
};

platform::SenderOwner Confirmed(std::uint32_t uid, std::uint64_t inode) {
  return platform::SenderOwner{{true, platform::SocketOwner{uid, inode}}, true};
}
platform::SenderOwner Unconfirmed(std::uint32_t uid, std::uint64_t inode) {
  return platform::SenderOwner{{true, platform::SocketOwner{uid, inode}}};
}
const platform::SenderOwner kNoSocket{{true, std::nullopt}};
const platform::SenderOwner kNotAsked{{false, std::nullopt}};

// A lookup names who holds a port now, not who sent what came before: a
// datagram is a socket's only when a lookup made before it came named that
// socket there and the one after it was read names the same. Each step is
// a thing the host or the reader does; each datagram's owner is checked as
// it is given.
TEST(HeldDatagrams, a_datagram_is_its_sockets_only_when_that_socket_was_named_before_it_came_and_after_it_was_read) {
  constexpr std::uint32_t kConsole = 1000, kOther = 65534;
  const Endpoint p = At(50001);
  struct Step {
    enum What { kBind, kClose, kRead, kEmpty, kLookup, kCannotAsk, kCanAsk, kDump } what;
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
    std::string bytes = {};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, platform::SenderOwner>> given;  // in the order given
  };
  using S = Step;
  const std::vector<Case> cases = {
      {"a program's first datagram (a login): named only after it came",
       {{S::kBind, 7, kConsole}, {S::kEmpty}, {S::kRead, 0, 0, "login"}, {S::kLookup}},
       {{"login", Unconfirmed(kConsole, 7)}}},
      {"its next datagram, come after the socket was found empty since that lookup",
       {{S::kBind, 7, kConsole}, {S::kRead, 0, 0, "login"}, {S::kLookup}, {S::kEmpty}, {S::kRead, 0, 0, "heartbeat"},
        {S::kLookup}},
       {{"login", Unconfirmed(kConsole, 7)}, {"heartbeat", Confirmed(kConsole, 7)}}},
      {"its next datagram, read before the socket was found empty again: it may have come before that lookup",
       {{S::kBind, 7, kConsole}, {S::kRead, 0, 0, "login"}, {S::kLookup}, {S::kRead, 0, 0, "heartbeat"}, {S::kLookup}},
       {{"login", Unconfirmed(kConsole, 7)}, {"heartbeat", Unconfirmed(kConsole, 7)}}},
      {"the port changes hands between a datagram and its lookup: the new holder's, unconfirmed",
       {{S::kBind, 7, kOther}, {S::kRead, 0, 0, "warm"}, {S::kLookup}, {S::kEmpty}, {S::kRead, 0, 0, "45 idle"},
        {S::kClose}, {S::kBind, 9, kConsole}, {S::kLookup}},
       {{"warm", Unconfirmed(kOther, 7)}, {"45 idle", Unconfirmed(kConsole, 9)}}},
      {"a sweep: another user's datagram, its socket gone, the port the console user's before the lookup",
       {{S::kEmpty}, {S::kBind, 3, kOther}, {S::kRead, 0, 0, "45 idle"}, {S::kClose}, {S::kBind, 9, kConsole},
        {S::kRead, 0, 0, "login"}, {S::kLookup}, {S::kEmpty}, {S::kRead, 0, 0, "heartbeat"}, {S::kLookup}},
       {{"45 idle", Unconfirmed(kConsole, 9)}, {"login", Unconfirmed(kConsole, 9)},
        {"heartbeat", Confirmed(kConsole, 9)}}},
      {"the port changes hands after a confirming lookup: what follows is the new holder's, unconfirmed",
       {{S::kBind, 7, kConsole}, {S::kRead, 0, 0, "a"}, {S::kLookup}, {S::kEmpty}, {S::kRead, 0, 0, "b"},
        {S::kLookup}, {S::kClose}, {S::kBind, 8, kOther}, {S::kEmpty}, {S::kRead, 0, 0, "c"}, {S::kLookup},
        {S::kEmpty}, {S::kRead, 0, 0, "d"}, {S::kLookup}},
       {{"a", Unconfirmed(kConsole, 7)}, {"b", Confirmed(kConsole, 7)}, {"c", Unconfirmed(kOther, 8)},
        {"d", Confirmed(kOther, 8)}}},
      {"a sender whose socket has closed is nobody",
       {{S::kBind, 7, kOther}, {S::kRead, 0, 0, "a"}, {S::kClose}, {S::kLookup}}, {{"a", kNoSocket}}},
      {"a kernel that cannot be asked tells nothing, and breaks no run of the same socket",
       {{S::kBind, 7, kConsole}, {S::kRead, 0, 0, "a"}, {S::kLookup}, {S::kEmpty}, {S::kCannotAsk},
        {S::kRead, 0, 0, "b"}, {S::kLookup}, {S::kCanAsk}, {S::kEmpty}, {S::kRead, 0, 0, "c"}, {S::kLookup}},
       {{"a", Unconfirmed(kConsole, 7)}, {"b", kNotAsked}, {"c", Confirmed(kConsole, 7)}}},
      {"a dump names the socket as a lookup does",
       {{S::kBind, 7, kConsole}, {S::kRead, 0, 0, "a"}, {S::kDump}, {S::kEmpty}, {S::kRead, 0, 0, "b"}, {S::kDump},
        {S::kClose}, {S::kBind, 8, kOther}, {S::kEmpty}, {S::kRead, 0, 0, "c"}, {S::kDump}},
       {{"a", Unconfirmed(kConsole, 7)}, {"b", Confirmed(kConsole, 7)}, {"c", Unconfirmed(kOther, 8)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    // Dumps only where the case asks for them: a lone sender is looked up.
    std::vector<std::pair<std::string, platform::SenderOwner>> given;
    for (const Step& step : c.steps) {
      switch (step.what) {
        case S::kBind: host.Bind(p, platform::SocketOwner{step.uid, step.inode}); break;
        case S::kClose: host.Bind(p, std::nullopt); break;
        case S::kRead: host.Read(p, step.bytes); break;
        case S::kEmpty: host.FoundEmpty(); break;
        case S::kCannotAsk: host.cannotAsk = true; break;
        case S::kCanAsk: host.cannotAsk = false; break;
        case S::kLookup: host.LookUpWhenDue(p); break;
        case S::kDump: {
          // Twenty more senders waiting make the round a dump.
          for (int i = 1; i <= 20; ++i) host.Read(At(static_cast<std::uint16_t>(40000 + i)), "x");
          host.exactCost = std::chrono::milliseconds(1);
          host.now += platform::kUdpDumpTryAgain;
          const int before = host.dumps;
          host.held.RoundIfDue();
          EXPECT_EQ(host.dumps, before + 1);
          break;
        }
      }
      for (const auto& g : host.Give())
        if (g.from == p) given.emplace_back(g.bytes, g.owner);
    }
    EXPECT_EQ(given, c.given);
  }
}

// A socket that was there before a datagram came was named before it came,
// however the reader learnt it: the look at root's and the console user's
// sockets as the reader starts (before anything is read) starts their runs,
// so a running program's first datagram is its own when the lookup after it
// names the same socket (and its port is its alone). A socket replaced since
// the look, another user's (never looked at), a look the kernel could not
// answer, and a socket bound to one address (its port is shared) confirm
// nothing.
TEST(HeldDatagrams, a_socket_found_as_the_reader_starts_was_named_before_its_first_datagram_came) {
  constexpr std::uint32_t kConsole = 1000, kOther = 65534;
  const Endpoint p = At(50001);
  const platform::SenderOwner kShared{{true, std::nullopt}, false, true};
  struct Case {
    const char* name;
    std::uint32_t uid;               // of the socket at the port as the reader starts
    bool lookAnswered;
    bool replacedBeforeItCame;       // by another socket of the same user
    bool boundToOne;
    platform::SenderOwner first;     // its first datagram
  };
  const std::vector<Case> cases = {
      {"the console user's running program", kConsole, true, false, false, Confirmed(kConsole, 7)},
      {"root's running program", 0, true, false, false, Confirmed(0, 7)},
      {"a program replaced since the look", kConsole, true, true, false, Unconfirmed(kConsole, 9)},
      {"another user's program: never looked at", kOther, true, false, false, Unconfirmed(kOther, 7)},
      {"a look the kernel could not answer", kConsole, false, false, false, Unconfirmed(kConsole, 7)},
      {"a program bound to one address: its port is shared", kConsole, true, false, true, kShared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.CheckSharing(kConsole);
    host.Bind(p, platform::SocketOwner{c.uid, 7});
    if (c.boundToOne) host.boundToOne.insert(p.port);
    std::vector<std::uint32_t> asked;
    host.held.NameAtStart([&](std::span<const std::uint32_t> users) -> std::optional<std::vector<UdpSocketRecord>> {
      asked.assign(users.begin(), users.end());
      if (!c.lookAnswered) return std::nullopt;
      // What the kernel's reply brings: every socket on the loopback network,
      // whoever owns it (the filter knows no owner).
      std::vector<UdpSocketRecord> records;
      for (const auto& [key, socket] : host.sockets) {
        const auto port = static_cast<std::uint16_t>(key & 0xFFFF);
        const auto address = host.boundToOne.contains(port) ? static_cast<std::uint32_t>(key >> 16) : 0u;
        records.push_back(UdpSocketRecord{.local = {address, port}, .uid = socket.uid, .inode = socket.inode});
      }
      return records;
    });
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{0, kConsole}));
    host.FoundEmpty();  // the socket starts: whatever it reads came after the look
    if (c.replacedBeforeItCame) host.Bind(p, platform::SocketOwner{c.uid, 9});
    host.Read(p, "heartbeat");
    host.LookUpWhenDue(p);
    const std::vector<ScriptedHost::Given> given = host.RoundsUntilGiven();
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].owner, c.first);
  }
}

// What the reader kept of a sender's lookups goes with the sender: one
// forgotten beyond kUdpKeptSenders, or every one once the socket starts
// again (Clear), begins afresh when it sends again, whichever sender its
// place in the store (its id) was given to meanwhile. Its next datagram is
// then unconfirmed, though the lookups name the same socket as before and
// it came after the socket was found empty; the one after is confirmed.
// The other senders are one program's too, so that a run left behind by
// any of them would confirm it.
TEST(HeldDatagrams, a_sender_forgotten_or_of_a_socket_started_again_begins_afresh) {
  constexpr std::uint32_t kConsole = 1000;
  // One socket bound to every address at the port, sending from many
  // loopback addresses (127.1.0.0 and on): a sender each.
  const platform::SocketOwner socket{kConsole, 7};
  const auto from = [](std::size_t i) { return Endpoint{0x7F010000u + static_cast<std::uint32_t>(i), 50001}; };
  const Endpoint p = from(0);
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "the socket started again" : "forgotten beyond the senders kept");
    ScriptedHost host;
    // Looked up one by one: no dump brings the crowd of the port.
    host.dumpable = false;
    const auto named = [&](const std::string& bytes) {
      host.FoundEmpty();
      host.Read(p, bytes);
      const std::vector<ScriptedHost::Given> given = host.RoundsUntilGiven();
      EXPECT_EQ(given.size(), 1u);
      return given.empty() ? SenderOwner{} : given[0].owner;
    };
    host.Bind(p, socket);
    EXPECT_EQ(named("a"), Unconfirmed(kConsole, 7));
    EXPECT_EQ(named("b"), Confirmed(kConsole, 7));
    if (clear) {
      host.held.Clear();
    } else {
      // As many more, each named: one more than the senders kept, so the
      // oldest quarter and one (`p` first) are forgotten.
      constexpr std::size_t kAtOnce = 2048;  // the room holds them
      for (std::size_t i = 1; i <= platform::kUdpKeptSenders;) {
        for (const std::size_t end = i + kAtOnce; i < end && i <= platform::kUdpKeptSenders; ++i) {
          host.Bind(from(i), socket);
          host.Read(from(i), "x");
        }
        ASSERT_FALSE(host.RoundsUntilGiven().empty());
      }
      EXPECT_EQ(host.held.counts().senders,
                platform::kUdpKeptSenders + 1 - ((platform::kUdpKeptSenders + 1) / 4 + 1));
    }
    EXPECT_EQ(named("c"), Unconfirmed(kConsole, 7));
    EXPECT_EQ(named("d"), Confirmed(kConsole, 7));
  }
}

// A port shared is nobody's: a datagram whose lookup names a socket of the
// console user (or root) is given as that socket's only when, after the
// lookup, the lookups of the sockets bound to every address at its port name
// no other, and a dump of the port (at its first such datagram, and again
// once kUdpLonePortTime has passed) finds no other socket there that could
// have sent it; else it is nobody's (no socket, not confirmed, shared). The
// dump's records are those that can send IPv4 from the port (the parser
// keeps them: UdpSocketDump above), so a wildcard socket of either family is
// one at address 0 here. The count is of the dumps.
TEST(HeldDatagrams, a_port_that_another_socket_shares_is_nobodys) {
  constexpr std::uint32_t kConsole = 1000, kOther = 65534;
  const Endpoint p = At(50001);
  const platform::SenderOwner kShared{{true, std::nullopt}, false, true};
  const auto sharer = [&](std::uint32_t address) {
    return UdpSocketRecord{.local = {address, p.port}, .uid = kOther, .inode = 8};
  };
  struct Step {
    enum What {
      kBind, kBeside, kLeave, kRead, kEmpty, kLookup, kRounds, kPass, kPassLone, kCannotDump, kReuse, kBoundToOne
    } what;
    std::uint32_t uid = 0;
    std::uint32_t address = 0;  // kBeside: the sharer's address
    std::string bytes = {};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, platform::SenderOwner>> given;
    int portDumps;
  };
  using S = Step;
  const auto program = [](std::uint32_t uid) {
    return std::vector<Step>{{S::kBind, uid}, {S::kEmpty}, {S::kRead, 0, 0, "login"}, {S::kLookup}, {S::kEmpty},
                             {S::kRead, 0, 0, "heartbeat"}, {S::kLookup}};
  };
  // `uid`'s program with `step` taken right after its socket binds.
  const auto programWith = [&](std::uint32_t uid, Step step) {
    std::vector<Step> steps = program(uid);
    steps.insert(steps.begin() + 1, std::move(step));
    return steps;
  };
  const auto beside = [&](std::uint32_t address) { return programWith(kConsole, Step{S::kBeside, 0, address}); };
  const std::vector<Case> cases = {
      {"a lone socket: its login, then its next datagram, are its own (one dump)",
       program(kConsole),
       {{"login", Unconfirmed(kConsole, 7)}, {"heartbeat", Confirmed(kConsole, 7)}},
       1},
      {"another socket at the same address, bound before (both SO_REUSEADDR)", beside(platform::kLoopbackAddress),
       {{"login", kShared}, {"heartbeat", kShared}}, 1},
      {"another on the wildcard (IPv4, or IPv6 dual-stack): its lookup names it", beside(0),
       {{"login", kShared}, {"heartbeat", kShared}}, 0},
      {"another at another loopback address (a source it may name)", beside(kLoopback2),
       {{"login", kShared}, {"heartbeat", kShared}}, 1},
      {"a lone socket with SO_REUSEADDR, which another may bind beside for a moment",
       programWith(kConsole, Step{S::kReuse}),
       {{"login", kShared}, {"heartbeat", kShared}},
       1},
      {"a lone socket bound to its one address (or connected): the port is free on every other",
       programWith(kConsole, Step{S::kBoundToOne}),
       {{"login", kShared}, {"heartbeat", kShared}},
       0},
      {"root's socket is checked as the console user's is",
       program(0),
       {{"login", Unconfirmed(0, 7)}, {"heartbeat", Confirmed(0, 7)}},
       1},
      {"another user's socket is not checked",
       programWith(kOther, Step{S::kBeside, 0, 0}),
       {{"login", Unconfirmed(kOther, 7)}, {"heartbeat", Confirmed(kOther, 7)}},
       0},
      {"a sharer on the wildcard that binds between two datagrams is seen at the second",
       {{S::kBind, kConsole}, {S::kEmpty}, {S::kRead, 0, 0, "login"}, {S::kLookup}, {S::kBeside, 0, 0},
        {S::kEmpty}, {S::kRead, 0, 0, "heartbeat"}, {S::kLookup}},
       {{"login", Unconfirmed(kConsole, 7)}, {"heartbeat", kShared}},
       1},
      {"a sharer on another address that binds between two datagrams is seen at the next dump",
       {{S::kBind, kConsole}, {S::kEmpty}, {S::kRead, 0, 0, "login"}, {S::kLookup}, {S::kBeside, 0, kLoopback2},
        {S::kEmpty}, {S::kRead, 0, 0, "heartbeat"}, {S::kLookup}, {S::kPassLone}, {S::kEmpty},
        {S::kRead, 0, 0, "idle"}, {S::kLookup}},
       {{"login", Unconfirmed(kConsole, 7)}, {"heartbeat", Confirmed(kConsole, 7)}, {"idle", kShared}},
       2},
      {"a port found shared stays nobody's for a while without a look, then is its socket's again",
       {{S::kBind, kConsole}, {S::kBeside, 0, kLoopback2}, {S::kRead, 0, 0, "a"}, {S::kLookup}, {S::kLeave},
        {S::kEmpty}, {S::kRead, 0, 0, "b"}, {S::kLookup}, {S::kPass}, {S::kEmpty}, {S::kRead, 0, 0, "c"},
        {S::kLookup}},
       {{"a", kShared}, {"b", kShared}, {"c", Confirmed(kConsole, 7)}},
       2},
      {"checked in the rounds as after a path's lookup",
       {{S::kBind, kConsole}, {S::kBeside, 0, kLoopback2}, {S::kRead, 0, 0, "a"}, {S::kRounds}, {S::kEmpty},
        {S::kRead, 0, 0, "b"}, {S::kRounds}},
       {{"a", kShared}, {"b", kShared}},
       1},
      {"a check the kernel cannot answer gives nothing of the socket",
       {{S::kBind, kConsole}, {S::kCannotDump}, {S::kRead, 0, 0, "a"}, {S::kLookup}},
       {{"a", kNotAsked}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.CheckSharing(kConsole);
    std::vector<std::pair<std::string, platform::SenderOwner>> given;
    for (const Step& step : c.steps) {
      switch (step.what) {
        case S::kBind: host.Bind(p, platform::SocketOwner{step.uid, 7}); break;
        case S::kBeside: host.beside.emplace(p.port, sharer(step.address)); break;
        case S::kLeave: host.beside.clear(); break;
        case S::kRead: host.Read(p, step.bytes); break;
        case S::kEmpty: host.FoundEmpty(); break;
        case S::kLookup: host.LookUpWhenDue(p); break;
        case S::kRounds:
          for (int i = 0; i < 100 && host.held.UntilRound(); ++i) {
            host.now += *host.held.UntilRound();
            host.held.RoundIfDue();
          }
          break;
        case S::kPass: host.now += platform::kUdpSharedPortTime; break;
        case S::kPassLone: host.now += platform::kUdpLonePortTime; break;
        case S::kCannotDump: host.cannotDumpPort = true; break;
        case S::kReuse: host.reuseAddress.insert(p.port); break;
        case S::kBoundToOne: host.boundToOne.insert(p.port); break;
      }
      for (const auto& g : host.Give())
        if (g.from == p) given.emplace_back(g.bytes, g.owner);
    }
    EXPECT_EQ(given, c.given);
    EXPECT_EQ(host.portDumps, c.portDumps);
  }
}

// More datagrams from a port found shared cost no more dumps, however many
// come, while another sender waiting behind them is named in its turn; a
// check waits its turn in the rounds' time, and the console user's own
// program beside it is named as before.
TEST(HeldDatagrams, sending_more_from_a_shared_port_costs_nothing_more_and_delays_no_one) {
  constexpr std::uint32_t kConsole = 1000, kOther = 65534;
  ScriptedHost host;
  host.dumpable = false;
  host.CheckSharing(kConsole);
  host.portDumpCost = std::chrono::milliseconds(3);
  const Endpoint shared = At(50001), program = At(50002);
  host.Bind(shared, platform::SocketOwner{kConsole, 7});
  host.beside.emplace(shared.port, UdpSocketRecord{.local = {0, shared.port}, .uid = kOther, .inode = 8});
  host.Bind(program, platform::SocketOwner{kConsole, 9});
  int sharedGiven = 0, programGiven = 0;
  for (int i = 0; i < 2000; ++i) {
    host.Read(shared, "45 idle");
    if (i % 100 == 50) host.Read(program, "heartbeat");
    host.now += microseconds(500);
    host.held.RoundIfDue();
    for (const auto& g : host.Give()) {
      if (g.from == shared) {
        EXPECT_TRUE(g.owner.shared);
        EXPECT_FALSE(g.owner.answer.socket);
        ++sharedGiven;
      }
      if (g.from == program) {
        EXPECT_EQ(g.owner.answer.socket, (platform::SocketOwner{kConsole, 9}));
        ++programGiven;
      }
    }
  }
  for (const auto& g : host.RoundsUntilGiven()) {
    sharedGiven += g.from == shared;
    programGiven += g.from == program;
  }
  EXPECT_EQ(sharedGiven, 2000);
  EXPECT_EQ(programGiven, 20);
  // One look found the shared port; the program's port was dumped once,
  // and looked at by the lookups of its sockets on every address once a
  // heartbeat.
  EXPECT_EQ(host.held.counts().sharedFound, 1u);
  EXPECT_EQ(host.portDumps, 1);
  EXPECT_EQ(host.wildcardChecks, 1 + 20);
}

// Rounds are bounded by time: a round ends once it has taken its time, and
// the next begins no sooner than seven times what it took after its end,
// however slow a lookup was (a crowded kernel slot makes one take 24 ms).
TEST(HeldDatagrams, rounds_take_at_most_their_share_of_the_readers_time_however_slow_a_lookup) {
  ScriptedHost host;
  host.dumpable = false;
  host.dumpCost = nanoseconds(0);  // refused at once: the rounds are lookups
  for (int i = 0; i < 1000; ++i) host.Read(At(static_cast<std::uint16_t>(20000 + i)), "s");
  // Cheap lookups: a round looks up as many as its time allows.
  ASSERT_TRUE(host.held.RoundIfDue());
  const int first = host.lookups;
  const nanoseconds firstTook = host.now - std::chrono::seconds(100);
  EXPECT_EQ(first, static_cast<int>(platform::kUdpOwnerRoundTime / host.exactCost));
  // Asked together: one, two, four... then requests for many senders,
  // fewer as the round's time runs out.
  EXPECT_LE(host.requests, first / static_cast<int>(platform::kUdpLookupsAtOnce) + 8);
  EXPECT_GE(host.requests, first / static_cast<int>(platform::kUdpLookupsAtOnce));
  EXPECT_EQ(host.held.UntilRound(), firstTook * (platform::kUdpOwnerShareDivisor - 1));
  EXPECT_FALSE(host.held.RoundIfDue()) << "the next is not yet due";
  // A slow one: its round ends with the request that asked it, and the
  // next waits seven times as long as the round took.
  host.lookupCost[static_cast<std::uint16_t>(20000 + first)] = std::chrono::milliseconds(24);
  host.now += *host.held.UntilRound();
  const nanoseconds start = host.now;
  const int requests = host.requests;
  ASSERT_TRUE(host.held.RoundIfDue());
  EXPECT_EQ(host.requests, requests + 1);
  const int together = host.lookups - first;
  EXPECT_GE(together, 1);
  EXPECT_LE(together, static_cast<int>(platform::kUdpLookupsAtOnce));
  const nanoseconds took = std::chrono::milliseconds(24) + host.exactCost * (together - 1);
  EXPECT_EQ(host.now - start, took);
  EXPECT_EQ(host.held.UntilRound(), took * (platform::kUdpOwnerShareDivisor - 1));
  // Over all of them, lookups took one part in eight of the time that passed.
  const nanoseconds from = host.now;
  int lookedUp = host.lookups;
  for (int round = 0; round < 50; ++round) {
    host.now += *host.held.UntilRound();
    host.held.RoundIfDue();
  }
  lookedUp = host.lookups - lookedUp;
  const nanoseconds spent = host.exactCost * lookedUp;
  EXPECT_LE(spent * platform::kUdpOwnerShareDivisor, host.now - from + *host.held.UntilRound() + host.exactCost * 8);
}

// Senders are taken in the order of their oldest datagram not yet answered
// for: sixteen senders that always have a datagram waiting do not take
// every round, and a new sender among a spray is named within the rounds
// that what came before it takes.
TEST(HeldDatagrams, long_lived_senders_go_behind_those_that_came_meanwhile_once_named) {
  ScriptedHost host;
  host.dumpable = false;
  // A round's time allows four lookups.
  host.exactCost = platform::kUdpOwnerRoundTime / 4;
  for (int s = 0; s < 16; ++s) host.Bind(At(static_cast<std::uint16_t>(30000 + s)), platform::SocketOwner{1, 1u + s});
  const Endpoint newcomer = At(45000);
  host.Bind(newcomer, platform::SocketOwner{1000, 99});
  std::optional<int> namedAtRound;
  for (int round = 0; round < 40 && !namedAtRound; ++round) {
    // Each long-lived sender has a datagram waiting at every round.
    for (int s = 0; s < 16; ++s) host.Read(At(static_cast<std::uint16_t>(30000 + s)), "hb");
    if (round == 2) host.Read(newcomer, "login");
    host.now += host.held.UntilRound().value_or(nanoseconds(0));
    host.held.RoundIfDue();
    for (const auto& g : host.Give())
      if (g.from == newcomer) namedAtRound = round;
  }
  ASSERT_TRUE(namedAtRound) << "the newcomer was never named";
  // What waited before it: the sixteen, four a round.
  EXPECT_LE(*namedAtRound, 2 + 16 / 4 + 1);
}

// A round dumps the waiting senders' ports when their lookups, as they were
// measured, would cost more than a dump as it was measured; otherwise it
// looks them up. A dump that fails leaves its senders to lookups until a
// dump is tried again.
TEST(HeldDatagrams, a_round_dumps_when_its_senders_lookups_would_cost_more_than_a_dump) {
  struct Case {
    const char* name;
    int senders;
    nanoseconds exact;
    nanoseconds dump;
    bool dumpable;
    bool dumps;
  };
  const std::vector<Case> cases = {
      {"many senders, cheap dump", 200, microseconds(10), microseconds(500), true, true},
      {"few senders, costly dump", 20, microseconds(10), std::chrono::milliseconds(30), true, false},
      {"many senders, lookups of a crowded slot", 20, std::chrono::milliseconds(24), std::chrono::milliseconds(10),
       true, true},
      {"a dump that fails", 200, microseconds(10), microseconds(500), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.dumpable = c.dumpable;
    host.exactCost = c.exact;
    host.dumpCost = c.dump;
    // Both costs learnt first: one lookup of a path's program, one dump.
    for (int i = 0; i < 20; ++i) host.Read(At(static_cast<std::uint16_t>(10000 + i)), "x");
    host.held.LookUpNow(At(10000));
    host.now += *host.held.UntilRound();
    host.held.RoundIfDue();
    host.RoundsUntilGiven();
    const int dumpsBefore = host.dumps;
    const int lookupsBefore = host.lookups;
    for (int i = 0; i < c.senders; ++i) host.Read(At(static_cast<std::uint16_t>(20000 + i)), "x");
    host.now += host.held.UntilRound().value_or(nanoseconds(0));
    ASSERT_TRUE(host.held.RoundIfDue());
    const bool dumped = host.dumps > dumpsBefore && c.dumpable;
    EXPECT_EQ(dumped, c.dumps);
    if (!c.dumps) {
      EXPECT_GT(host.lookups, lookupsBefore);
    }
    EXPECT_EQ(host.RoundsUntilGiven().size(), static_cast<std::size_t>(c.senders)) << "every sender is answered for";
  }
}

// A lookup's cost is learnt as the mean of each round's lookups, and a round
// that dumps still looks its oldest sender up by itself: one rare slow
// lookup (a closed sender in a crowded kernel slot, 38 ms beside 10 us)
// turns the rounds to costly dumps for a few rounds, not for good.
TEST(HeldDatagrams, a_rare_slow_lookup_turns_the_rounds_to_dumps_only_for_a_few_rounds) {
  ScriptedHost host;
  host.exactCost = microseconds(10);
  host.dumpCost = std::chrono::milliseconds(40);  // every socket of a crowded host walked
  constexpr std::uint16_t kInTheSlot = 36384;
  host.lookupCost[kInTheSlot] = std::chrono::milliseconds(38);
  std::uint16_t next = 30000;
  const nanoseconds begin = host.now;
  int dumpsLate = 0;
  bool slowSent = false;
  // A spray of new senders, 30 every 10 ms (more than dumps at 40 ms name
  // in a seventh of the time), for 40 s of the host's time.
  while (host.now - begin < std::chrono::seconds(40)) {
    for (int i = 0; i < 30; ++i) {
      if (++next == kInTheSlot || next < 30000) next = 30001;
      host.Read(At(next), "x");
    }
    if (!slowSent && host.now - begin > std::chrono::seconds(5)) {
      host.Read(At(kInTheSlot), "in the slot");
      slowSent = true;
    }
    const int dumps = host.dumps;
    const nanoseconds step = host.now + std::chrono::milliseconds(10);
    while (host.now < step) {
      host.now += std::min(host.held.UntilRound().value_or(step - host.now), step - host.now);
      host.held.RoundIfDue();
    }
    host.Give();
    if (host.now - begin > std::chrono::seconds(20)) dumpsLate += host.dumps - dumps;
  }
  ASSERT_TRUE(slowSent);
  // In the last 20 s only the dumps that learn a dump's cost again, one in 10 s.
  EXPECT_LE(dumpsLate, 3);
  // And the rounds keep up with the spray: little waits at its end.
  EXPECT_LT(host.RoundsUntilGiven().size(), 1000u);
}

// Another user's senders in a crowded kernel slot: each lookup walks the
// crowd (74 ms, more than a dump of the waiting senders' ports, 40 ms), and
// five come a second, more than the lookups' share could name. A round asks
// one sender first, never a request full of them; the rounds dump and look
// none up by itself but now and then; and the console user's new program
// among them is named within a second however long that goes on.
TEST(HeldDatagrams, senders_in_a_crowded_slot_cost_a_round_one_slow_lookup_and_leave_the_rounds_to_dumps) {
  ScriptedHost host;
  host.exactCost = microseconds(5);
  host.dumpCost = std::chrono::milliseconds(40);
  std::uint32_t address = 0x7F640001u;
  const auto slotSender = [&] {
    const Endpoint at{address++, static_cast<std::uint16_t>(address % 2 == 0 ? 36384 : 52768)};
    host.lookupCost[at.port] = std::chrono::milliseconds(74);
    host.Read(at, "hb");
  };
  // A lookup is cheap as far as the rounds know.
  host.Read(At(40000), "x");
  host.held.LookUpNow(At(40000));
  host.Give();
  for (int i = 0; i < 10; ++i) slotSender();
  host.now += host.held.UntilRound().value_or(nanoseconds(0));
  const nanoseconds start = host.now;
  ASSERT_TRUE(host.held.RoundIfDue());
  EXPECT_EQ(host.now - start, std::chrono::milliseconds(74)) << "one slow lookup, then the round ended";
  // Five a second for a minute, a login of the console user's every 2 s.
  const nanoseconds begin = host.now;
  nanoseconds slowest{0};
  int logins = 0;
  int alone = 0;
  std::map<std::uint16_t, nanoseconds> waiting;  // logins not yet named, by port: when sent
  const auto roundsUntil = [&](nanoseconds until) {
    while (host.now < until) {
      const int lookups = host.lookups;
      const int dumps = host.dumps;
      host.now += std::min(host.held.UntilRound().value_or(until - host.now), until - host.now);
      if (host.held.RoundIfDue() && host.dumps > dumps && host.lookups > lookups) ++alone;
      for (const auto& g : host.Give()) {
        const auto it = waiting.find(g.from.port);
        if (g.from.address != platform::kLoopbackAddress || it == waiting.end()) continue;
        slowest = std::max(slowest, host.now - it->second);
        ++logins;
        waiting.erase(it);
      }
    }
  };
  for (int tick = 0; tick < 600; ++tick) {
    if (tick % 2 == 0) slotSender();
    if (tick % 20 == 10) {
      const Endpoint login = At(static_cast<std::uint16_t>(41000 + tick));
      host.Bind(login, platform::SocketOwner{1000, 7000u + tick});
      host.Read(login, "login");
      waiting[login.port] = host.now;
    }
    roundsUntil(begin + std::chrono::milliseconds(100) * (tick + 1));
  }
  roundsUntil(host.now + std::chrono::seconds(30));
  EXPECT_EQ(logins, 30);
  EXPECT_LT(slowest, std::chrono::seconds(1));
  // Dumping rounds that looked a sender up by itself first: a few in the
  // minute, not every one.
  EXPECT_LE(alone, 60 / 10 + 6);
}

// What a lookup costs is learnt per port: a port whose lookup by itself
// took more than kUdpSlowLookup is slow, and so is each of the ports asked
// together in a request that took more than that beyond what the others
// cost, until a lookup of its own says otherwise. A sender at a slow port is looked up in the slow
// line, by itself. Each wave of senders (at new addresses) is named by the
// rounds before the next comes; the count is of the wave's lookups in the
// slow line.
TEST(HeldDatagrams, a_lookups_cost_is_learnt_per_port_and_a_slow_ports_senders_wait_in_a_line_of_their_own) {
  constexpr std::uint16_t kSlot = 36384, kQuick = 40001, kQuick2 = 40002, kQuick3 = 40003;
  struct Wave {
    std::vector<std::uint16_t> ports;          // in the order they send
    std::map<std::uint16_t, nanoseconds> costs = {};  // set before the wave
    std::uint64_t slowLookups;
  };
  struct Case {
    const char* name;
    std::vector<Wave> waves;
  };
  const std::vector<Case> cases = {
      {"a lookup by itself that took 74 ms",
       {{{kSlot}, {{kSlot, std::chrono::milliseconds(74)}}, 0}, {{kSlot}, {}, 1}, {{kSlot, kQuick}, {}, 1}}},
      {"asked together with a slow one, a quick port is slow until its own lookup",
       {{{kQuick, kSlot, kQuick2, kQuick3}, {{kSlot, std::chrono::milliseconds(74)}}, 0},
        {{kQuick2}, {}, 1},
        {{kQuick2}, {}, 0},
        {{kSlot}, {}, 1}}},
      {"a slow port that has turned quick is quick again after one lookup",
       {{{kSlot}, {{kSlot, std::chrono::milliseconds(74)}}, 0},
        {{kSlot}, {{kSlot, microseconds(10)}}, 1},
        {{kSlot}, {}, 0}}},
      {"quick lookups, however many together, are never slow",
       {{std::vector<std::uint16_t>(64, kQuick), {}, 0}, {std::vector<std::uint16_t>(64, kQuick), {}, 0}}},
      {"quick lookups asked together with a slow one are slow until their own lookup",
       {{std::vector<std::uint16_t>{kQuick, kQuick2, kQuick3, kQuick, kQuick2, kQuick3, kSlot, kQuick},
         {{kSlot, std::chrono::milliseconds(74)}},
         1},  // the last, come before its port was taken for slow, is looked up in the slow line
        {{kQuick3}, {}, 1},
        {{kQuick3}, {}, 0}}},
      {"a lookup by itself of 2 ms (a reader kept off its core a moment) is not slow",
       {{{kQuick}, {{kQuick, std::chrono::milliseconds(2)}}, 0}, {{kQuick}, {}, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.dumpable = false;
    std::uint32_t address = 0x7F010001u;
    for (std::size_t w = 0; w < c.waves.size(); ++w) {
      SCOPED_TRACE("wave " + std::to_string(w));
      const Wave& wave = c.waves[w];
      for (const auto& [port, cost] : wave.costs) host.lookupCost[port] = cost;
      // Each sender at an address of its own.
      std::vector<Endpoint> sent;
      for (const std::uint16_t port : wave.ports) sent.push_back({address++, port});
      for (const Endpoint& from : sent) host.Read(from, "x");
      const std::uint64_t before = host.held.counts().slowLookups;
      EXPECT_EQ(host.RoundsUntilGiven().size(), sent.size());
      EXPECT_EQ(host.held.counts().slowLookups - before, wave.slowLookups);
    }
  }
}

// A crowded kernel slot delays only its own senders. Another user sends
// from new addresses at the two ports of port 20000's slot, 2 a second,
// each lookup 74 ms, beside a spray of 1,000 new senders a second of quick
// lookups, for a minute; the console user's new program logs in every 2 s.
// Once the slot's ports are learnt, each login is named within 0.1 s (a
// round with one slow lookup in it spaces the next half a second, and
// makes lookups look dearer than the dumps of the host's 200,000 sockets);
// the slot's senders are looked up at the slow line's share, and the
// rounds name every other sender.
TEST(HeldDatagrams, a_crowded_slot_delays_only_its_own_senders) {
  ScriptedHost host;
  host.exactCost = microseconds(8);
  // A dump walks the host's 200,000 sockets.
  host.dumpCost = std::chrono::milliseconds(55);
  const std::uint16_t slot[] = {36384, 52768};
  for (const std::uint16_t port : slot) host.lookupCost[port] = std::chrono::milliseconds(74);
  const nanoseconds begin = host.now, end = begin + std::chrono::seconds(60);
  std::map<std::uint16_t, nanoseconds> waiting;  // logins not yet named, by port: when sent
  nanoseconds slowest{0}, slowestOnceLearnt{0};
  int logins = 0, slotSent = 0, slotNamed = 0, spraySent = 0, sprayNamed = 0;
  std::uint32_t slotAddress = 0x7F640001u, sprayAddress = 0x7F200001u;
  std::uint16_t loginPort = 41000;
  const auto take = [&](const std::vector<ScriptedHost::Given>& given) {
    for (const auto& g : given) {
      if (g.from.port == slot[0] || g.from.port == slot[1]) {
        ++slotNamed;
      } else if (const auto it = waiting.find(g.from.port);
                 g.from.address == platform::kLoopbackAddress && it != waiting.end()) {
        slowest = std::max(slowest, host.now - it->second);
        if (logins > 0) slowestOnceLearnt = std::max(slowestOnceLearnt, host.now - it->second);
        ++logins;
        waiting.erase(it);
      } else {
        ++sprayNamed;
      }
    }
  };
  for (int tick = 0; host.now < end; ++tick) {
    const nanoseconds tickEnd = begin + std::chrono::milliseconds(10) * (tick + 1);
    // Ten spray senders every 10 ms, at ports off the slot.
    for (int i = 0; i < 10; ++i) {
      host.Read({sprayAddress++, static_cast<std::uint16_t>(30000 + spraySent % 5000)}, "x");
      ++spraySent;
    }
    if (tick % 50 == 0) {
      host.Read({slotAddress++, slot[slotSent % 2]}, "hb");
      ++slotSent;
    }
    if (tick % 200 == 100) {
      const Endpoint login = At(loginPort++);
      host.Bind(login, platform::SocketOwner{1000, 7000u + login.port});
      host.Read(login, "login");
      waiting[login.port] = host.now;
    }
    while (host.now < tickEnd) {
      host.now += std::min(host.held.UntilRound().value_or(tickEnd - host.now), tickEnd - host.now);
      host.held.RoundIfDue();
      take(host.Give());
    }
  }
  EXPECT_EQ(logins, 30);
  // The first while the slot's ports and a dump's cost are learnt (a slow
  // lookup in a round, which spaces the next), the others at once.
  EXPECT_LT(slowest, std::chrono::seconds(1));
  EXPECT_LT(slowestOnceLearnt, std::chrono::milliseconds(100));
  // The slot's senders at the slow line's share: one 74 ms lookup every
  // sixteen times that, no more and (while they wait) no less.
  const auto slotLookups = static_cast<std::int64_t>(
      std::count_if(host.looked.begin(), host.looked.end(), [&](std::uint16_t p) { return p == slot[0] || p == slot[1]; }));
  const nanoseconds slowTurn = std::chrono::milliseconds(74) * platform::kUdpSlowShareDivisor;
  EXPECT_GE(slotLookups, (end - begin) / slowTurn - 2);
  // (The first at each port was looked up in a round, before it was known slow.)
  EXPECT_LE(slowTurn * slotLookups, end - begin + 3 * slowTurn);
  EXPECT_GT(slotNamed, 0);
  // Every other sender was named, but for the last moments' few.
  EXPECT_GE(sprayNamed, spraySent - 100);
}

// A dump that names a port where another user crowds thousands of sockets
// would bring every one of them (seconds for 100,000): it is broken off,
// that port is left out of the dumps for a while, and its senders are looked
// up one by one, the oldest first in any round.
TEST(HeldDatagrams, a_crowded_port_breaks_a_dump_off_and_is_left_out_of_the_dumps_for_a_while) {
  ScriptedHost host;
  host.crowds[20000] = 100'000;
  host.exactCost = microseconds(50);
  host.dumpCost = microseconds(300);
  const Endpoint inTheCrowd{0x7F020001u, 20000};
  host.Bind(inTheCrowd, platform::SocketOwner{65534, 5});
  // (The crowd's sender second: a round that dumps looks its oldest up by itself.)
  const auto wave = [&](int first) {
    host.Read(At(static_cast<std::uint16_t>(first)), "x");
    host.Read(inTheCrowd, "crowd");
    for (int i = 1; i < 40; ++i) host.Read(At(static_cast<std::uint16_t>(first + i)), "x");
  };
  const auto dumpedCrowdedPort = [&] {
    return std::find(host.dumpedPorts.back().begin(), host.dumpedPorts.back().end(), 20000) !=
           host.dumpedPorts.back().end();
  };
  wave(30000);
  ASSERT_TRUE(host.held.RoundIfDue());
  ASSERT_EQ(host.dumps, 1);
  EXPECT_TRUE(dumpedCrowdedPort());
  EXPECT_EQ(host.held.counts().brokenOff, 1u);
  host.RoundsUntilGiven();
  // From now on the crowded port's sender is looked up, and the others dumped.
  for (int round = 0; round < 3; ++round) {
    host.looked.clear();
    const int dumps = host.dumps;
    wave(31000 + round * 100);
    const auto given = host.RoundsUntilGiven();
    EXPECT_EQ(given.size(), 41u);
    EXPECT_GT(host.dumps, dumps);
    EXPECT_FALSE(dumpedCrowdedPort());
    EXPECT_NE(std::find(host.looked.begin(), host.looked.end(), 20000), host.looked.end());
    const auto crowd = std::find_if(given.begin(), given.end(), [&](const auto& g) { return g.from == inTheCrowd; });
    ASSERT_NE(crowd, given.end());
    EXPECT_EQ(crowd->owner, Unconfirmed(65534, 5));
  }
  EXPECT_EQ(host.held.counts().brokenOff, 1u);
  // Some time later the port is dumped again (and found crowded again).
  host.now += platform::kUdpCrowdedPortTime;
  wave(33000);
  host.RoundsUntilGiven();
  EXPECT_EQ(host.held.counts().brokenOff, 2u);
}

// What waits is bounded: a datagram that comes when the room is full takes
// the place of the oldest of the sender that holds most; while every sender
// holds one, of one chosen at random. A flood of one sender, or a spray,
// costs itself, and a datagram of another program stays.
TEST(HeldDatagrams, a_datagram_that_comes_to_a_full_room_takes_the_place_of_the_sender_that_holds_most) {
  ScriptedHost host;
  const std::string big(1000, 'f');
  const std::size_t fits = platform::kUdpHeldBytes / (big.size() + platform::kUdpHeldDatagramCost);
  const Endpoint flooder = At(20001), program = At(20002);
  host.Read(program, "mine");
  for (std::size_t i = 0; i < fits + 500; ++i) host.Read(flooder, big);
  const platform::HeldDatagrams::Counts counts = host.held.counts();
  EXPECT_LE(counts.heldBytes, platform::kUdpHeldBytes);
  EXPECT_GE(counts.evicted, 500u);
  // The program's datagram is still held, and so are the flooder's newest.
  host.Bind(program, platform::SocketOwner{1000, 5});
  host.Bind(flooder, platform::SocketOwner{65534, 6});
  const auto given = host.RoundsUntilGiven();
  EXPECT_EQ(std::count_if(given.begin(), given.end(), [&](const auto& g) { return g.from == program; }), 1);
  // A spray of one datagram a sender: each sender's place is taken at random.
  ScriptedHost spray;
  spray.Read(program, "mine");
  for (std::size_t i = 0; i < fits + 1; ++i) spray.Read(At(static_cast<std::uint16_t>(1024 + i % 60000)), big);
  EXPECT_LE(spray.held.counts().heldBytes, platform::kUdpHeldBytes);
  EXPECT_GE(spray.held.counts().evicted, 1u);
  // Twice the room more, a sender's place taken at random each time: the
  // rounds then give every datagram still held, once each, each sender's
  // in the order it sent them.
  for (std::size_t i = 0; i < 2 * fits; ++i)
    spray.Read(At(static_cast<std::uint16_t>(1024 + i % 3000)), big + std::to_string(i));
  const std::size_t held = spray.held.counts().heldBytes / (big.size() + 4 + platform::kUdpHeldDatagramCost);
  const auto sprayed = spray.RoundsUntilGiven();
  EXPECT_GE(sprayed.size(), held * 9 / 10);
  EXPECT_EQ(spray.held.counts().heldBytes, 0u) << "nothing is left behind";
  std::map<std::uint16_t, long> lastOf;
  for (const auto& g : sprayed) {
    if (g.bytes.size() <= big.size()) continue;  // from before
    const long n = std::stol(g.bytes.substr(big.size()));
    const auto [it, first] = lastOf.try_emplace(g.from.port, n);
    if (!first) {
      EXPECT_GT(n, it->second) << "port " << g.from.port;
      it->second = n;
    }
  }
}

// What one receive took is held together, each datagram as if held by
// itself, in the order read; an empty one is no event and is not kept, but
// one cut to nothing is (it was cut).
TEST(HeldDatagrams, a_receives_datagrams_are_held_together_in_the_order_read_but_the_empty_ones) {
  ScriptedHost host;
  const Endpoint a = At(20001), b = At(20002), c = At(20003);
  host.Bind(a, platform::SocketOwner{1000, 5});
  host.Bind(b, platform::SocketOwner{1001, 6});
  host.Bind(c, platform::SocketOwner{1002, 7});
  // Its port, bytes, and whether it was cut.
  using Datagram = std::tuple<std::uint16_t, std::string, bool>;
  const std::vector<Datagram> read = {{a.port, "a1", false}, {b.port, "", false}, {b.port, "b1", false},
                                      {c.port, "", true},    {a.port, "a2", false}, {b.port, "b2", false}};
  platform::DatagramBatch batch(read.size(), 16);
  for (const auto& [port, bytes, truncated] : read) {
    std::copy(bytes.begin(), bytes.end(), batch.BufferAt(batch.size()).begin());
    batch.Add(At(port), bytes.size(), truncated);
  }
  host.held.HoldAll(batch, host.held.Mark(), host.empty);
  for (int i = 0; i < 100 && host.held.UntilRound(); ++i) {
    host.now += *host.held.UntilRound();
    host.held.RoundIfDue();
  }
  platform::DatagramBatch given(16, 16);
  host.held.Give(given);
  std::vector<Datagram> got;
  for (std::size_t i = 0; i < given.size(); ++i) {
    got.emplace_back(given.from(i).port, std::string(given.bytes(i)), given.truncated(i));
    EXPECT_EQ(given.owner(i).answer.socket->inode, given.from(i).port - 20001u + 5u)
        << "each with its own sender's socket";
  }
  EXPECT_EQ(got, (std::vector<Datagram>{{a.port, "a1", false}, {b.port, "b1", false}, {c.port, "", true},
                                        {a.port, "a2", false}, {b.port, "b2", false}}));
}

// A path's program's datagrams, waiting for their round while the share is
// spent, make way for none: a spray of one datagram a sender that fills the
// room three times over (each newcomer taking a place at random) leaves them
// all; once the program floods beyond kUdpPathHeldAtMost, its own make way.
TEST(HeldDatagrams, a_paths_programs_waiting_datagrams_make_way_for_no_spray) {
  ScriptedHost host;
  const Endpoint program = At(50001);
  host.Bind(program, platform::SocketOwner{1000, 7});
  host.held.Keep({program});
  const std::string big(1000, 's');
  const std::size_t fits = platform::kUdpHeldBytes / (big.size() + platform::kUdpHeldDatagramCost);
  for (int i = 0; i < 3; ++i) host.Read(program, "heartbeat " + std::to_string(i));
  for (std::size_t i = 0; i < 3 * fits; ++i) host.Read(At(static_cast<std::uint16_t>(1024 + i % 60000)), big);
  EXPECT_GE(host.held.counts().evicted, 2 * fits);
  std::vector<std::string> programs;
  for (const auto& g : host.RoundsUntilGiven())
    if (g.from == program) programs.push_back(g.bytes);
  EXPECT_EQ(programs, (std::vector<std::string>{"heartbeat 0", "heartbeat 1", "heartbeat 2"}));
  // Its own flood: what is beyond the room makes way, its newest kept.
  for (std::size_t i = 0; i < fits + 100; ++i) host.Read(program, big + std::to_string(i));
  EXPECT_LE(host.held.counts().heldBytes, platform::kUdpHeldBytes);
}

// A spray of another user's new senders, each datagram from an address
// and port never heard from before (20 addresses, ports in turn, no socket
// left there), read off as it comes on the scripted host's time; a login of
// the console user's new program (from 127.0.0.1) comes among them once
// the spray has run a while. A round that dumps names 256 senders for 2 ms
// (two dumps of kUdpDumpPortsAtMost, 1 ms each):
// about 16,000 a second at the rounds' usual share, 64,000 a second at the
// share they take while more than kUdpPressedHeldBytes are held; beyond
// that, newcomers take the places of the spray's own held datagrams, not
// the login's. What is held never passes the room; the rounds never take
// more than half the time.
TEST(HeldDatagrams, a_login_among_new_senders_is_named_within_its_time_at_any_rate_of_the_spray) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int perSecond;
    bool evicts;         // datagrams made way for others
    bool pressed;        // more than kUdpPressedHeldBytes were held at a time
    nanoseconds loginAt; // after the spray's start
    nanoseconds within;  // the login is given so soon after its read
  };
  const std::vector<Case> cases = {
      {"10,000 a second: the usual share names them as they come", 10'000, false, false, 600ms, 100ms},
      {"40,000 a second: beyond the usual share, the larger share names them soon", 40'000, false, true, 600ms,
       150ms},
      {"150,000 a second: beyond the larger share too, the spray's newcomers take the places of its own", 150'000,
       true, true, 600ms, 2s},
  };
  const std::string heartbeat = "0001000400000000000000000000hb";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.dumpCost = milliseconds(1);
    host.exactCost = microseconds(10);
    const Endpoint login{0x7F000001u, 61000};
    host.Bind(login, platform::SocketOwner{1000, 77});
    const nanoseconds start = host.now;
    const nanoseconds loginAt = start + c.loginAt;
    const nanoseconds end = loginAt + c.within;
    std::optional<nanoseconds> given;
    bool loginRead = false;
    long sent = 0;
    std::size_t mostHeld = 0;
    while (host.now < end) {
      // What came by now, each from a new sender.
      const long due = static_cast<long>((host.now - start).count() * c.perSecond / 1'000'000'000);
      for (; sent < due; ++sent)
        host.Read(Endpoint{0x7F140001u + static_cast<std::uint32_t>((sent / 60000) % 20),
                           static_cast<std::uint16_t>(1024 + sent % 60000)},
                  heartbeat);
      if (!loginRead && host.now >= loginAt) {
        host.Read(login, "login");
        loginRead = true;
      }
      mostHeld = std::max(mostHeld, host.held.counts().heldBytes);
      if (host.held.UntilRound() == nanoseconds(0)) host.held.RoundIfDue();
      for (const auto& g : host.Give())
        if (g.from == login && !given) given = host.now;
      // The reader's next look: a millisecond on, or when the next round
      // is due if sooner (and never before the round's end).
      nanoseconds next = start + (host.now - start) / 1ms * 1ms + 1ms;
      if (const auto until = host.held.UntilRound(); until && host.now + *until < next) next = host.now + *until;
      host.now = std::max(host.now, next);
    }
    const platform::HeldDatagrams::Counts counts = host.held.counts();
    EXPECT_LE(mostHeld, platform::kUdpHeldBytes);
    EXPECT_EQ(mostHeld > platform::kUdpPressedHeldBytes, c.pressed) << mostHeld;
    EXPECT_EQ(counts.evicted > 0, c.evicts) << counts.evicted << " evicted, " << counts.rounds << " rounds, "
                                            << host.dumps << " dumps, " << counts.lookups << " lookups";
    ASSERT_TRUE(given) << "the login was not given within " << c.within.count() / 1'000'000 << " ms";
    EXPECT_LE(*given - loginAt, c.within);
    // Another user's spray, however fast, costs the reader at most half of
    // its time in lookups (one round's time beyond it at the end).
    const nanoseconds rounds = host.dumpCost * host.dumps + host.lookupTime;
    EXPECT_LE(2 * rounds, host.now - start + 2 * (platform::kUdpOwnerRoundTime + host.dumpCost)) << host.dumps;
  }
}

// A path's program is looked up as soon as it has sent when the share
// allows a lookup now; else first in the next round, before the senders
// that waited longer; and a program's datagrams, some read off the socket
// before its path opened and some off the path, are given in the order they
// were read.
TEST(HeldDatagrams, a_paths_program_is_looked_up_first_when_the_share_allows_and_its_datagrams_keep_their_order) {
  ScriptedHost host;
  host.dumpable = false;
  const Endpoint program = At(50001);
  host.Bind(program, platform::SocketOwner{1000, 7});
  const auto programs = [&](const std::vector<ScriptedHost::Given>& given) {
    std::vector<std::string> bytes;
    for (const auto& g : given)
      if (g.from == program) bytes.push_back(g.bytes);
    return bytes;
  };
  // The share allows a lookup: at once.
  host.Read(program, "login");
  host.held.LookUpNow(program);
  EXPECT_EQ(programs(host.Give()), std::vector<std::string>{"login"});
  // Another user's many senders have spent the share.
  for (int i = 0; i < 2000; ++i) host.Read(At(static_cast<std::uint16_t>(20000 + i)), "spray");
  host.now += host.held.UntilRound().value_or(nanoseconds(0));
  ASSERT_TRUE(host.held.RoundIfDue());
  ASSERT_GT(host.held.UntilRound().value_or(nanoseconds(0)).count(), 0);
  host.Read(program, "first");
  host.Read(program, "second");
  host.held.LookUpNow(program);
  EXPECT_TRUE(programs(host.Give()).empty()) << "looked up beyond the share";
  host.now += *host.held.UntilRound();
  host.looked.clear();
  ASSERT_TRUE(host.held.RoundIfDue());
  ASSERT_FALSE(host.looked.empty());
  EXPECT_EQ(host.looked.front(), program.port) << "the path's program first in the round";
  EXPECT_EQ(programs(host.Give()), (std::vector<std::string>{"first", "second"}));
}

// What comes through a path, however steadily, is looked up within the
// rounds' share: a dead program's path that another user feeds from its
// port (a socket of its own there, or none: a source address named from
// another address) is closed at its first lookup; a live program whose
// lookups are slow (a crowded kernel slot) is looked up as the share
// allows. Either way the rounds go on, and the console user's new
// programs, one every 2 s for a minute, are each named within 2 s. Run on
// the host's monotonic time, which only the lookups and the waits move.
TEST(HeldDatagrams, a_stream_through_a_path_takes_no_more_than_the_rounds_share) {
  constexpr std::uint32_t kConsole = 1000, kOther = 65534;
  struct Case {
    const char* name;
    std::optional<platform::SocketOwner> atThePort;  // once the stream begins
    nanoseconds every;                               // between two datagrams of the stream
    bool closes;
  };
  const std::vector<Case> cases = {
      {"its port taken by another user, 50 a second", platform::SocketOwner{kOther, 9},
       std::chrono::milliseconds(20), true},
      {"its port taken by another user, 200 a second", platform::SocketOwner{kOther, 9},
       std::chrono::milliseconds(5), true},
      {"no socket at its port (a named source), 200 a second", std::nullopt, std::chrono::milliseconds(5), true},
      {"its own program, slow to look up, 200 a second", platform::SocketOwner{kConsole, 7},
       std::chrono::milliseconds(5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.CheckSharing(kConsole);
    const Endpoint path = At(36384);
    // Every lookup at the path's port walks another user's crowd.
    host.lookupCost[path.port] = std::chrono::milliseconds(74);
    host.Bind(path, platform::SocketOwner{kConsole, 7});
    host.Read(path, "login");
    host.LookUpWhenDue(path);
    host.Give();
    bool open = true;
    host.held.Keep({path});
    host.Bind(path, c.atThePort);
    const nanoseconds begin = host.now, end = begin + std::chrono::seconds(60);
    nanoseconds nextSend = begin, nextLogin = begin + std::chrono::seconds(1);
    const nanoseconds lookupTimeBefore = host.lookupTime;
    std::map<std::uint16_t, nanoseconds> waiting;  // logins not yet named, by port: when sent
    nanoseconds slowest{0};
    int logins = 0;
    host.looked.clear();
    std::optional<long> lookedUpAsAPath;  // the path's lookups until it closed
    std::uint16_t nextPort = 41000;
    while (host.now < end) {
      while (nextSend <= host.now) {
        host.Read(path, "ack");
        if (open) host.held.LookUpNow(path);
        nextSend += c.every;
      }
      if (nextLogin <= host.now) {
        const Endpoint login = At(nextPort++);
        host.Bind(login, platform::SocketOwner{kConsole, 100u + login.port});
        host.Read(login, "login");
        waiting[login.port] = host.now;
        nextLogin += std::chrono::seconds(2);
      }
      host.held.RoundIfDue();
      for (const Endpoint& closed : host.held.TakeClosedPaths()) {
        EXPECT_EQ(closed, path);
        open = false;
        lookedUpAsAPath = std::count(host.looked.begin(), host.looked.end(), path.port);
      }
      host.held.Keep(open ? std::vector<Endpoint>{path} : std::vector<Endpoint>{});
      for (const auto& g : host.Give()) {
        const auto it = waiting.find(g.from.port);
        if (it == waiting.end()) continue;
        slowest = std::max(slowest, host.now - it->second);
        ++logins;
        waiting.erase(it);
      }
      const nanoseconds until = host.now + host.held.UntilRound().value_or(end - host.now);
      host.now = std::max(host.now, std::min({nextSend, nextLogin, until}));
    }
    EXPECT_EQ(logins + static_cast<int>(waiting.size()), 30);
    EXPECT_GE(logins, 29) << "the last may still wait";
    EXPECT_LE(slowest, std::chrono::seconds(2));
    EXPECT_EQ(!open, c.closes);
    if (c.closes) {
      EXPECT_EQ(lookedUpAsAPath, 1) << "closed at its first lookup";
    }
    // The lookups took their share of the minute, and not more (one slow
    // lookup's grace).
    EXPECT_LE((host.lookupTime - lookupTimeBefore) * platform::kUdpOwnerShareDivisor,
              host.now - begin + std::chrono::milliseconds(74) * platform::kUdpOwnerShareDivisor);
  }
}

// The reader's pace: it looks at its sockets at once while datagrams come
// slowly, and lets kUdpGatherTime pass after each look once more than
// kUdpGatherAbove a second came over a window; quiet again, at once.
}  // namespace
