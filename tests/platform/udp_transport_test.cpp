#include "platform/udp_transport.h"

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

using platform::OwnerLookup;
using platform::SenderOwner;
using platform::UdpSocketRecord;
using std::chrono::milliseconds;

constexpr std::uint32_t kLoopback2 = 0x7F000002;  // 127.0.0.2
// Our end, as the owners are asked for it.
constexpr Endpoint kOurs{platform::kLoopbackAddress, 4000};

UdpSocketRecord Bound(std::uint16_t port, std::uint32_t uid, std::uint32_t address = platform::kLoopbackAddress) {
  return UdpSocketRecord{.local = {address, port}, .uid = uid, .inode = 100u + port};
}

TEST(ChooseUdpReceiver, the_socket_the_kernel_would_give_our_datagram_names_the_owner) {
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
  const std::vector<Case> cases = {
      {"no socket at the port", {Bound(50002, 1000)}, {}},
      {"bound to the peer's address", {Bound(50001, 1000)}, {1000}},
      {"bound to every address", {Bound(50001, 1000, 0)}, {1000}},
      {"bound to another loopback address", {Bound(50001, 1000, kLoopback2)}, {}},
      {"connected to our end", {connected(Bound(50001, 1000), kOurs)}, {1000}},
      {"connected to another port of ours", {connected(Bound(50001, 1000), {kOurs.address, 4001})}, {}},
      {"connected to another address", {connected(Bound(50001, 1000), {kLoopback2, kOurs.port})}, {}},
      {"one owner's group of sockets", {Bound(50001, 1000), Bound(50001, 1000, 0)}, {1000}},
      {"another owner's socket beside a receiver that is connected elsewhere",
       {connected(Bound(50001, 1001), {kLoopback2, 9}), Bound(50001, 1000, 0)}, {1000}},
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

// The host's table of sockets as a test sets it, how often it was dumped,
// and the exact lookups' answers (by port where the test sets one, else the
// socket the table gives our datagram) and how often they were asked. A
// lookup or a dump may take `takes` of the clock's time.
struct ScriptedTable {
  std::vector<UdpSocketRecord> sockets;
  bool cannotDump = false;
  int dumps = 0;
  std::map<std::uint16_t, std::optional<std::uint32_t>> exact;
  int lookups = 0;
  testing_support::FakeClock* clock = nullptr;
  milliseconds takes{0};
  platform::UdpSenderOwners::Dump dump() {
    return [this]() -> std::optional<std::vector<UdpSocketRecord>> {
      ++dumps;
      if (clock != nullptr) clock->Advance(takes);
      if (cannotDump) return std::nullopt;
      return sockets;
    };
  }
  platform::UdpSenderOwners::Lookup lookup() {
    return [this](const Endpoint& peer) -> std::optional<std::uint32_t> {
      ++lookups;
      if (clock != nullptr) clock->Advance(takes);
      const auto it = exact.find(peer.port);
      if (it != exact.end()) return it->second;
      std::vector<UdpSocketRecord> sorted = sockets;
      std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.local.port < b.local.port; });
      return platform::ChooseUdpReceiver(sorted, peer, kOurs).uid;
    };
  }
};

Endpoint At(std::uint16_t port) { return Endpoint{platform::kLoopbackAddress, port}; }

// Senders at `count` ports from `first` on.
std::vector<Endpoint> Senders(std::uint16_t first, int count) {
  std::vector<Endpoint> senders;
  for (int i = 0; i < count; ++i) senders.push_back(At(static_cast<std::uint16_t>(first + i)));
  return senders;
}

// A round answers for the senders that wait: a few by their exact lookups,
// more than a round looks up alone by one dump; a round's answer holds for
// what came before it began, the next one names what changed since. Rounds
// come no sooner than the period after the end of the one before.
TEST(UdpSenderOwners, a_round_answers_for_the_senders_that_wait_a_few_by_their_lookups_and_many_by_one_dump) {
  testing_support::FakeClock clock;
  ScriptedTable table;
  platform::UdpSenderOwners owners(clock, table.dump(), table.lookup());
  const milliseconds period = platform::kUdpOwnerRoundPeriod;
  const int many = static_cast<int>(platform::kUdpExactSendersPerRound) + 1;
  struct Step {
    const char* name;
    milliseconds advance;
    std::function<void()> change;  // of the host's table, before the step
    std::vector<Endpoint> waiting;
    bool taken;
    std::uint16_t port;  // asked of OwnerOf after the step
    std::optional<std::uint32_t> owner;
    int dumps;    // in all, after the step
    int lookups;  // exact, in all, after the step
  };
  const auto set = [&](std::vector<UdpSocketRecord> sockets) {
    return [&table, sockets] { table.sockets = sockets; };
  };
  const std::vector<UdpSocketRecord> twoOwnersAt50005 = {Bound(50001, 1002), Bound(50002, 1001), Bound(50005, 1005),
                                                         Bound(50005, 1006, 0)};
  const std::vector<Step> steps = {
      {"a first sender: looked up at once", milliseconds(0), set({Bound(50001, 1000)}), {At(50001)}, true, 50001,
       1000, 0, 1},
      {"within the period after that round's end: none", milliseconds(10),
       set({Bound(50001, 1000), Bound(50002, 1001)}), {At(50002)}, false, 50001, 1000, 0, 1},
      {"the period has passed: the new sender looked up", period - milliseconds(10), nullptr, {At(50002)}, true,
       50002, 1001, 0, 2},
      {"a port that changed hands: the next round names its new owner", period, set(twoOwnersAt50005), {At(50001)},
       true, 50001, 1002, 0, 3},
      {"a sender no socket stands for: nobody", period, nullptr, {At(50003)}, true, 50003, std::nullopt, 0, 4},
      {"more senders than a round looks up: one dump names them all", period, nullptr, Senders(50001, many), true,
       50002, 1001, 1, 4},
      {"where the dump cannot tell (two owners at the port): looked up exactly", milliseconds(0), nullptr, {}, false,
       50005, 1006, 1, 5},
      {"and that answer stands for what the dump answers for", milliseconds(0), nullptr, {}, false, 50005, 1006, 1,
       5},
  };
  table.exact[50005] = 1006;
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    if (s.change) s.change();
    const std::uint64_t round = owners.NextRound();
    EXPECT_EQ(owners.RoundIfAllowed(s.waiting), s.taken) << s.name;
    for (const Endpoint& sender : s.waiting) EXPECT_EQ(owners.Answered(sender, round), s.taken) << s.name;
    EXPECT_EQ(owners.OwnerOf(At(s.port), kOurs).uid, s.owner) << s.name;
    EXPECT_EQ(table.dumps, s.dumps) << s.name;
    EXPECT_EQ(table.lookups, s.lookups) << s.name;
  }
}

// A host whose table is too large to dump (or cannot be dumped): a round
// with many senders looks up the first ones only, the oldest datagram's
// sender among them, and the others wait for the next round; the dump is
// tried again only after kUdpOwnerDumpRetry.
TEST(UdpSenderOwners, a_host_too_large_to_dump_has_the_first_senders_of_a_round_looked_up_and_a_dump_tried_later) {
  testing_support::FakeClock clock;
  ScriptedTable table;
  table.cannotDump = true;
  for (const Endpoint& sender : Senders(50001, 20)) table.sockets.push_back(Bound(sender.port, 1000u + sender.port % 100));
  platform::UdpSenderOwners owners(clock, table.dump(), table.lookup());
  const std::vector<Endpoint> waiting = Senders(50001, 20);
  const std::size_t exact = platform::kUdpExactSendersPerRound;
  EXPECT_FALSE(owners.Undumpable()) << "not before it was tried";
  std::uint64_t round = owners.NextRound();
  ASSERT_TRUE(owners.RoundIfAllowed(waiting));
  EXPECT_EQ(table.dumps, 1);
  EXPECT_EQ(table.lookups, static_cast<int>(exact));
  EXPECT_TRUE(owners.Undumpable());
  for (std::size_t i = 0; i < waiting.size(); ++i)
    EXPECT_EQ(owners.Answered(waiting[i], round), i < exact) << waiting[i].port;
  EXPECT_EQ(owners.OwnerOf(waiting[0], kOurs).uid, 1001u);
  // The next round, the rest first (the oldest datagram's sender leads):
  // looked up one by one, no dump tried.
  clock.Advance(platform::kUdpOwnerRoundPeriod);
  std::vector<Endpoint> restFirst(waiting.begin() + static_cast<std::ptrdiff_t>(exact), waiting.end());
  restFirst.insert(restFirst.end(), waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(exact));
  round = owners.NextRound();
  ASSERT_TRUE(owners.RoundIfAllowed(restFirst));
  EXPECT_EQ(table.dumps, 1);
  EXPECT_EQ(table.lookups, static_cast<int>(2 * exact));
  for (std::size_t i = exact; i < waiting.size(); ++i) EXPECT_TRUE(owners.Answered(waiting[i], round)) << waiting[i].port;
  // Once the retry's time has passed, a round with many senders tries the dump again.
  clock.Advance(platform::kUdpOwnerDumpRetry);
  table.cannotDump = false;
  round = owners.NextRound();
  ASSERT_TRUE(owners.RoundIfAllowed(waiting));
  EXPECT_EQ(table.dumps, 2);
  EXPECT_EQ(table.lookups, static_cast<int>(2 * exact));
  EXPECT_FALSE(owners.Undumpable());
  for (const Endpoint& sender : waiting) EXPECT_TRUE(owners.Answered(sender, round)) << sender.port;
  EXPECT_EQ(owners.OwnerOf(waiting[19], kOurs).uid, 1020u);
}

// However long a round takes (a dump of many sockets, lookups on a busy
// host), the next begins no sooner than the period after its end or twenty
// times what it took, whichever is longer: rounds take at most about a
// twentieth of the reader's time, with no upper bound on the spacing.
TEST(UdpSenderOwners, rounds_are_spaced_from_the_end_of_the_one_before_by_twenty_times_what_it_took) {
  struct Case {
    milliseconds took;
    milliseconds spacing;
  };
  for (const Case c : {Case{milliseconds(0), platform::kUdpOwnerRoundPeriod},
                       Case{milliseconds(1), platform::kUdpOwnerRoundPeriod}, Case{milliseconds(10), milliseconds(200)},
                       Case{milliseconds(100), milliseconds(2'000)}, Case{milliseconds(3'000), milliseconds(60'000)}}) {
    SCOPED_TRACE(c.took.count());
    testing_support::FakeClock clock;
    ScriptedTable table;
    table.clock = &clock;
    table.takes = c.took;
    platform::UdpSenderOwners owners(clock, table.dump(), table.lookup());
    ASSERT_TRUE(owners.RoundIfAllowed(Senders(50001, 1)));
    EXPECT_EQ(owners.UntilRoundAllowed(), c.spacing);
    clock.Advance(c.spacing - milliseconds(1));
    EXPECT_FALSE(owners.RoundIfAllowed(Senders(50001, 1)));
    EXPECT_EQ(owners.UntilRoundAllowed(), milliseconds(1));
    clock.Advance(milliseconds(1));
    EXPECT_TRUE(owners.RoundIfAllowed(Senders(50001, 1)));
    EXPECT_EQ(table.lookups, 2);
    // A dump's time counts the same.
    clock.Advance(c.spacing);
    ASSERT_TRUE(owners.RoundIfAllowed(Senders(50001, 20)));
    EXPECT_EQ(table.dumps, 1);
    EXPECT_EQ(owners.UntilRoundAllowed(), c.spacing);
  }
}

// Outside the rounds (a sender a dump cannot tell, an answer let go), a
// sender is looked up exactly, capped each second; a program with a path
// is asked at once every time, whatever the count.
TEST(UdpSenderOwners, exact_lookups_are_capped_each_second_but_a_program_with_a_path_is_asked_at_once_every_time) {
  testing_support::FakeClock clock;
  ScriptedTable table;
  // Every port has two owners' sockets: each sender needs the kernel's exact lookup.
  for (const std::uint16_t port : {50001, 50002, 50003, 50004}) {
    table.sockets.push_back(Bound(port, 1));
    table.sockets.push_back(Bound(port, 2, 0));
    table.exact[port] = 1000u + port % 10;
  }
  constexpr int kCap = 2;
  platform::UdpSenderOwners owners(clock, table.dump(), table.lookup(), kCap);
  const auto at = [](std::uint16_t port) { return Endpoint{platform::kLoopbackAddress, port}; };
  struct Step {
    const char* name;
    milliseconds advance;
    std::function<void()> change;  // of the kernel's answers, before the step
    std::uint16_t port;
    OwnerLookup lookup;
    SenderOwner answer;
    int lookups;  // in all, after the step
  };
  constexpr OwnerLookup kFromRounds = OwnerLookup::kFromRounds;
  constexpr OwnerLookup kAtOnce = OwnerLookup::kAtOnce;
  // Within one second, and then a second later.
  const std::vector<Step> steps = {
      {"a first sender is looked up", milliseconds(0), nullptr, 50001, kFromRounds, {1001}, 1},
      {"a second", milliseconds(0), nullptr, 50002, kFromRounds, {1002}, 2},
      {"a third: the second's lookups are spent", milliseconds(0), nullptr, 50003, kFromRounds, {{}, true}, 2},
      {"one looked up is answered all the same", milliseconds(10), nullptr, 50001, kFromRounds, {1001}, 2},
      {"one not asked is still not asked", milliseconds(0), nullptr, 50003, kFromRounds, {{}, true}, 2},
      {"a program with a path is asked beyond the cap", milliseconds(0), nullptr, 50003, kAtOnce, {1003}, 3},
      {"and asked anew each time: its port changed hands", milliseconds(0),
       [&] { table.exact[50003] = 1007; }, 50003, kAtOnce, {1007}, 4},
      {"which spent none of the second's, nor left an answer for others", milliseconds(0), nullptr, 50003,
       kFromRounds, {{}, true}, 4},
      {"the next second: others are asked again", milliseconds(990), nullptr, 50004, kFromRounds, {1004}, 5},
  };
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    if (s.change) s.change();
    EXPECT_EQ(owners.OwnerOf(at(s.port), kOurs, s.lookup), s.answer) << s.name;
    EXPECT_EQ(table.lookups, s.lookups) << s.name;
  }
  EXPECT_EQ(table.dumps, 0) << "asking for an owner takes no round of its own";
}

// The kernel's answer for a real socket of this process comes with the
// round after its datagram came, and stands for that datagram after the
// socket has gone; a datagram whose socket closed before its round is
// nobody's.
TEST(HostTransportOwners, the_host_transport_names_the_owner_of_its_peer_and_nobody_for_one_gone_before_its_round) {
  testing_support::FakeClock clock;
  auto transport = platform::CreateUdpTransport(clock, &clock);
  ASSERT_EQ(transport->Create(), platform::kErrorSuccess);
  ASSERT_EQ(transport->Bind({platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  platform::DatagramBatch batch(8, 64);
  const auto take = [&] {
    std::vector<Endpoint> from;
    if (transport->ReceiveBatch(batch) == platform::kErrorSuccess)
      for (std::size_t i = 0; i < batch.size(); ++i) from.push_back(batch.from(i));
    return from;
  };
  std::optional<platform::Socket> sender(std::in_place);
  ASSERT_EQ(platform::CreateUdpSocket(*sender), platform::kErrorSuccess);
  ASSERT_EQ(platform::Bind(*sender, {platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  Endpoint peer;
  ASSERT_EQ(platform::LocalEndpoint(*sender, peer), platform::kErrorSuccess);
  ASSERT_EQ(platform::SendDatagram(*sender, transport->Local(), std::string_view("a")), platform::kErrorSuccess);
  ASSERT_TRUE(testing_support::Eventually([&] { return take() == std::vector<Endpoint>{peer}; }));
  EXPECT_EQ(transport->PeerOwner(peer).uid, std::optional<std::uint32_t>(::geteuid()));
  // Sent again, then gone before the next round may begin.
  ASSERT_EQ(platform::SendDatagram(*sender, transport->Local(), std::string_view("b")), platform::kErrorSuccess);
  sender.reset();
  EXPECT_EQ(transport->PeerOwner(peer).uid, std::optional<std::uint32_t>(::geteuid())) << "the first one's answer";
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return transport->Wait(milliseconds(0), nullptr) == platform::WaitResult::kReady; }));
  EXPECT_EQ(take(), std::vector<Endpoint>{}) << "held for the next round";
  clock.Advance(platform::kUdpOwnerRoundPeriod);
  EXPECT_EQ(take(), std::vector<Endpoint>{peer});
  EXPECT_EQ(transport->PeerOwner(peer), platform::SenderOwner{});
}

class HostTransport : public ::testing::Test {
 protected:
  HostTransport() {
    transport = platform::CreateUdpTransport(*clock);
    EXPECT_EQ(transport->Create(), platform::kErrorSuccess);
    EXPECT_EQ(transport->Bind({platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  }
  ~HostTransport() override { platform::NetFaultSwitches().Clear(); }
  std::unique_ptr<platform::Clock> clock = platform::CreateRealClock();
  std::unique_ptr<platform::UdpTransport> transport;
};

TEST_F(HostTransport, sends_waits_and_takes_datagrams_without_blocking) {
  const Endpoint self = transport->Local();
  ASSERT_NE(self.port, 0);
  std::array<char, 8> buffer{};
  std::size_t received = 0;
  Endpoint from;
  EXPECT_EQ(transport->Receive(buffer, received, from), platform::kSocketWouldBlock);
  ASSERT_EQ(transport->Send(self, std::string_view("0123456789abc")), platform::kErrorSuccess);
  EXPECT_EQ(transport->Wait(std::chrono::seconds(5), nullptr), platform::WaitResult::kReady);
  // A datagram longer than the buffer is cut, and says so.
  EXPECT_EQ(transport->Receive(buffer, received, from), platform::kSocketMessageTooLong);
  EXPECT_EQ(received, buffer.size());
  EXPECT_EQ(std::string(buffer.data(), received), "01234567");
  EXPECT_EQ(from, self);
  EXPECT_EQ(transport->Receive(buffer, received, from), platform::kSocketWouldBlock);
  EXPECT_EQ(transport->PeerOwner(self).uid, std::optional<std::uint32_t>(::getuid()));
}

TEST_F(HostTransport, a_wait_ends_on_the_stop_event_or_its_time_out) {
  EXPECT_EQ(transport->Wait(std::chrono::milliseconds(30), nullptr), platform::WaitResult::kTimedOut);
  platform::ManualResetEvent stop(*clock);
  stop.Set();
  EXPECT_EQ(transport->Wait(std::chrono::seconds(30), &stop), platform::WaitResult::kWoken);
  EXPECT_EQ(transport->Shutdown(), platform::kErrorSuccess);
  EXPECT_EQ(transport->Close(), platform::kErrorSuccess);
  EXPECT_EQ(transport->Wait(std::chrono::seconds(30), nullptr), platform::WaitResult::kFailed);
}

TEST_F(HostTransport, fault_switches_fail_creation_and_bind_and_a_held_port_cannot_be_bound) {
  platform::NetFaultSwitches().create = 1;
  EXPECT_EQ(transport->Create(), platform::kSocketTooManyOpen);
  platform::NetFaultSwitches().bind = 1;
  auto other = platform::CreateUdpTransport(*clock);
  ASSERT_EQ(other->Create(), platform::kErrorSuccess);
  EXPECT_EQ(other->Bind({platform::kLoopbackAddress, 0}), platform::kSocketAddressInUse);
  EXPECT_EQ(other->Bind(transport->Local()), platform::kSocketAddressInUse);
}

// A datagram socket of this process bound to 127.0.0.1 (port 0: any).
struct LocalSocket {
  explicit LocalSocket(std::uint16_t port = 0) {
    EXPECT_EQ(platform::CreateUdpSocket(socket), platform::kErrorSuccess);
    EXPECT_EQ(platform::Bind(socket, {platform::kLoopbackAddress, port}), platform::kErrorSuccess);
    EXPECT_EQ(platform::LocalEndpoint(socket, at), platform::kErrorSuccess);
  }
  void SendTo(const Endpoint& to, std::string_view bytes, int times = 1) {
    for (int i = 0; i < times; ++i) EXPECT_EQ(platform::SendDatagram(socket, to, bytes), platform::kErrorSuccess);
  }
  platform::Socket socket;
  Endpoint at;
};

// Every datagram waiting on `socket`, counted by sender.
std::map<std::uint16_t, int> DrainBySender(platform::Socket& socket) {
  std::map<std::uint16_t, int> senders;
  platform::DatagramBatch batch(64, 64);
  for (;;) {
    batch.Clear();
    if (platform::ReceiveDatagramBatch(socket, batch) != platform::kErrorSuccess) return senders;
    for (std::size_t i = 0; i < batch.size(); ++i) ++senders[batch.from(i).port];
  }
}

TEST(DatagramBatch, takes_what_waits_in_one_call_with_each_sender_and_length_and_marks_a_cut_one) {
  LocalSocket reader, first, second;
  first.SendTo(reader.at, "abc");
  second.SendTo(reader.at, std::string(40, 'x'));  // longer than a buffer
  first.SendTo(reader.at, "");
  first.SendTo(reader.at, "tail");
  platform::DatagramBatch batch(3, 16);
  // Up to two this time, whatever room is left.
  ASSERT_EQ(platform::ReceiveDatagramBatch(reader.socket, batch, 2), platform::kErrorSuccess);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch.from(0), first.at);
  EXPECT_EQ(batch.bytes(0), "abc");
  EXPECT_FALSE(batch.truncated(0));
  EXPECT_EQ(batch.from(1), second.at);
  EXPECT_EQ(batch.bytes(1), std::string(16, 'x'));
  EXPECT_TRUE(batch.truncated(1));
  // The rest of the room, after what the batch holds: an empty datagram is one too.
  ASSERT_EQ(platform::ReceiveDatagramBatch(reader.socket, batch), platform::kErrorSuccess);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.bytes(2), "");
  EXPECT_FALSE(batch.truncated(2));
  EXPECT_EQ(platform::ReceiveDatagramBatch(reader.socket, batch), platform::kSocketWouldBlock);  // full
  batch.Clear();
  ASSERT_EQ(platform::ReceiveDatagramBatch(reader.socket, batch), platform::kErrorSuccess);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch.bytes(0), "tail");
  batch.Clear();
  EXPECT_EQ(platform::ReceiveDatagramBatch(reader.socket, batch), platform::kSocketWouldBlock);  // nothing waits
}

// What the host does with a group of sockets at one address and port, some
// connected: a connected one takes its peer's datagrams, and every other
// sender's reach the one that is not connected, none of them spread over
// the connected ones.
TEST(ReusePortGroup, a_connected_member_takes_its_peers_datagrams_and_the_unconnected_one_all_the_others) {
  platform::Socket main;
  ASSERT_EQ(platform::CreateUdpSocket(main), platform::kErrorSuccess);
  ASSERT_EQ(platform::SetReusePort(main), platform::kErrorSuccess);
  // Room for every datagram of the case, so that none is dropped for want of it.
  platform::SetReceiveBuffer(main, platform::kUdpReceiveBufferBytes);
  ASSERT_EQ(platform::Bind(main, {platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  Endpoint port;
  ASSERT_EQ(platform::LocalEndpoint(main, port), platform::kErrorSuccess);
  LocalSocket a, b, c;
  std::vector<platform::Socket> members(2);
  const Endpoint peers[] = {a.at, c.at};
  for (std::size_t i = 0; i < members.size(); ++i) {
    ASSERT_EQ(platform::CreateUdpSocket(members[i]), platform::kErrorSuccess);
    ASSERT_EQ(platform::SetReusePort(members[i]), platform::kErrorSuccess);
    ASSERT_EQ(platform::Bind(members[i], port), platform::kErrorSuccess);
    ASSERT_EQ(platform::ConnectDatagram(members[i], peers[i]), platform::kErrorSuccess);
  }
  // Many senders' hashes: a spread over the group would show in a few of them.
  std::vector<LocalSocket> others(8);
  constexpr int kEach = 20;
  a.SendTo(port, "a", kEach);
  b.SendTo(port, "b", kEach);
  c.SendTo(port, "c", kEach);
  for (LocalSocket& o : others) o.SendTo(port, "o", kEach);
  std::map<std::uint16_t, int> expectedMain = {{b.at.port, kEach}};
  for (const LocalSocket& o : others) expectedMain[o.at.port] = kEach;
  EXPECT_EQ(DrainBySender(main), expectedMain);
  EXPECT_EQ(DrainBySender(members[0]), (std::map<std::uint16_t, int>{{a.at.port, kEach}}));
  EXPECT_EQ(DrainBySender(members[1]), (std::map<std::uint16_t, int>{{c.at.port, kEach}}));
  // A datagram sent from a member leaves from the group's address and port.
  ASSERT_EQ(platform::SendDatagram(members[0], a.at, "x"), platform::kErrorSuccess);
  std::array<char, 4> buffer{};
  std::size_t received = 0;
  Endpoint from;
  ASSERT_EQ(platform::ReceiveDatagram(a.socket, buffer, received, from), platform::kErrorSuccess);
  EXPECT_EQ(from, port);
}

// Another user cannot bind the link's port in any form while the
// transport's socket and a path hold it: the host forms a group only of
// sockets of one user. The same form from this process (root) joins, which
// shows each form would take the port but for its user.
TEST(ReusePortGroup, another_user_cannot_bind_the_port_that_the_transport_holds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  testing_support::FakeClock clock;
  auto transport = platform::CreateUdpTransport(clock);
  ASSERT_EQ(transport->Create(), platform::kErrorSuccess);
  ASSERT_EQ(transport->Bind({platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  LocalSocket program;
  ASSERT_EQ(transport->OpenPath(program.at), platform::kErrorSuccess);
  const std::uint16_t port = transport->Local().port;
  struct Form {
    const char* name;
    int family;
    std::uint32_t address;  // IPv4, or for IPv6 the unspecified address
    bool reusePort;
    bool reuseAddress;
  };
  const std::vector<Form> forms = {
      {"127.0.0.1, reuse port", AF_INET, platform::kLoopbackAddress, true, false},
      {"127.0.0.1, reuse port and address", AF_INET, platform::kLoopbackAddress, true, true},
      {"every address, reuse port", AF_INET, 0, true, false},
      {"every address, reuse address", AF_INET, 0, false, true},
      {"IPv6 every address (dual stack), reuse port and address", AF_INET6, 0, true, true},
  };
  // 0 bound, else the errno of the bind.
  const auto bindAs = [&](const Form& f) {
    const int fd = ::socket(f.family, SOCK_DGRAM, 0);
    const int on = 1;
    if (f.reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (f.reuseAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int result;
    if (f.family == AF_INET) {
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(f.address);
      at.sin_port = htons(port);
      result = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    } else {
      sockaddr_in6 at{};
      at.sin6_family = AF_INET6;
      at.sin6_addr = in6addr_any;
      at.sin6_port = htons(port);
      result = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t test = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      testing_support::EndWithTest(test);
      testing_support::KeepOnlyDescriptors({report[1]});
      testing_support::BecomeUser(testing_support::kOtherUser);
      const int error = bindAs(f);
      ::_exit(::write(report[1], &error, sizeof error) == sizeof error ? 0 : 101);
    }
    ::close(report[1]);
    int error = -1;
    EXPECT_EQ(::read(report[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(error, EADDRINUSE) << std::strerror(error);
  }
  EXPECT_EQ(bindAs(forms[0]), 0) << "the same form of the transport's own user joins";
}

TEST_F(HostTransport, a_path_keeps_its_programs_datagrams_while_the_socket_is_full) {
  LocalSocket program, flooder;
  ASSERT_EQ(transport->OpenPath(program.at), platform::kErrorSuccess);
  EXPECT_EQ(transport->Paths(), std::vector<Endpoint>{program.at});
  // Far more than the socket holds: the host drops the rest.
  constexpr int kFlood = 40000;
  const std::string filler(100, 'f');
  for (int i = 0; i < kFlood; ++i) platform::SendDatagram(flooder.socket, transport->Local(), filler);
  program.SendTo(transport->Local(), "mine", 10);
  ASSERT_EQ(transport->Wait(std::chrono::seconds(30), nullptr), platform::WaitResult::kReady);
  platform::DatagramBatch batch(64, 128);
  int mine = 0, flood = 0;
  bool first = true;
  while (transport->ReceiveBatch(batch) == platform::kErrorSuccess) {
    if (first) {
      // The path is read first: the program's datagrams lead the first batch.
      ASSERT_GE(batch.size(), 10u);
      for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(batch.from(i), program.at) << i;
      first = false;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) (batch.from(i) == program.at ? mine : flood) += 1;
  }
  EXPECT_EQ(mine, 10);
  EXPECT_LT(flood, kFlood) << "the socket never filled: the case shows nothing";
}

TEST_F(HostTransport, a_path_is_waited_on_and_once_closed_its_programs_datagrams_reach_the_socket_again) {
  LocalSocket program;
  ASSERT_EQ(transport->OpenPath(program.at), platform::kErrorSuccess);
  ASSERT_EQ(transport->OpenPath(program.at), platform::kErrorSuccess);  // already open: one path
  EXPECT_EQ(transport->Paths(), std::vector<Endpoint>{program.at});
  const auto receivesFromProgram = [&](std::string_view bytes) {
    program.SendTo(transport->Local(), bytes);
    // A datagram on the path alone wakes the wait (it would time out
    // otherwise); read, it may wait for the next dump, which wakes it again.
    std::array<char, 16> buffer{};
    std::size_t received = 0;
    Endpoint from;
    while (transport->Wait(std::chrono::seconds(30), nullptr) == platform::WaitResult::kReady) {
      if (transport->Receive(buffer, received, from) == platform::kErrorSuccess)
        return from == program.at && std::string_view(buffer.data(), received) == bytes;
    }
    return false;
  };
  EXPECT_TRUE(receivesFromProgram("on the path"));
  transport->ClosePath(program.at);
  EXPECT_TRUE(transport->Paths().empty());
  EXPECT_TRUE(receivesFromProgram("on the socket"));
  ASSERT_EQ(transport->OpenPath(program.at), platform::kErrorSuccess);
  EXPECT_EQ(transport->Close(), platform::kErrorSuccess);
  EXPECT_TRUE(transport->Paths().empty()) << "the socket closes with its paths";
  EXPECT_NE(transport->OpenPath(program.at), platform::kErrorSuccess) << "no path without the socket";
}

TEST_F(HostTransport, a_path_to_a_program_that_went_away_is_passed_over) {
  std::optional<LocalSocket> program;
  program.emplace();
  const Endpoint gone = program->at;
  ASSERT_EQ(transport->OpenPath(gone), platform::kErrorSuccess);
  program.reset();
  // The host answers a datagram to the closed port with an error, which it
  // gives the socket connected there: the path is ready with nothing to read.
  ASSERT_EQ(transport->Send(gone, "x"), platform::kErrorSuccess);
  ASSERT_EQ(transport->Wait(std::chrono::seconds(30), nullptr), platform::WaitResult::kReady);
  platform::DatagramBatch batch(4, 16);
  EXPECT_EQ(transport->ReceiveBatch(batch), platform::kSocketWouldBlock);
  // Taken with that read: the wait does not spin on it.
  EXPECT_EQ(transport->Wait(std::chrono::milliseconds(0), nullptr), platform::WaitResult::kTimedOut);
}

// The host's sockets as a test sets them, for the host transport: the
// machine's lookup while it lives. Dumps answer the table; an exact lookup
// answers by port where the test set an answer, else the socket of the
// table that our datagram would reach (none: nobody), counted.
class ScriptedPeers final : public platform::LoopbackPeers {
 public:
  ScriptedPeers() { platform::SetMachineLoopbackPeers(this); }
  ~ScriptedPeers() override { platform::SetMachineLoopbackPeers(nullptr); }
  ScriptedPeers(const ScriptedPeers&) = delete;
  ScriptedPeers& operator=(const ScriptedPeers&) = delete;

  void Add(const UdpSocketRecord& socket) {
    std::lock_guard lock(mutex_);
    sockets_.push_back(socket);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    sockets_.clear();
  }
  void Answer(std::uint16_t port, std::uint32_t uid) {
    std::lock_guard lock(mutex_);
    exact_[port] = uid;
  }
  int dumps() {
    std::lock_guard lock(mutex_);
    return dumps_;
  }
  int lookups() {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

  std::optional<std::vector<UdpSocketRecord>> LoopbackUdpSockets() override {
    std::lock_guard lock(mutex_);
    ++dumps_;
    return sockets_;
  }
  std::optional<platform::SocketOwner> OwnerOfUdpPeer(const Endpoint& peer, const Endpoint& local) override {
    std::lock_guard lock(mutex_);
    ++lookups_;
    if (const auto it = exact_.find(peer.port); it != exact_.end())
      return platform::SocketOwner{.uid = it->second, .inode = 1};
    std::vector<UdpSocketRecord> sorted = sockets_;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.local.port < b.local.port; });
    const std::optional<std::uint32_t> uid = platform::ChooseUdpReceiver(sorted, peer, local).uid;
    if (!uid) return std::nullopt;
    return platform::SocketOwner{.uid = *uid, .inode = 1};
  }
  std::optional<platform::SocketOwner> OwnerOfPeer(const Endpoint&, const Endpoint&) override { return std::nullopt; }
  std::optional<platform::SocketOwner> OwnerOfListener(const Endpoint&) override { return std::nullopt; }
  std::optional<platform::SocketOwner> OwnerOfServer(const Endpoint&, const Endpoint&) override {
    return std::nullopt;
  }
  bool ProcessHoldsSocket(std::uint32_t, std::uint64_t) override { return false; }

 private:
  std::mutex mutex_;
  std::vector<UdpSocketRecord> sockets_;
  std::map<std::uint16_t, std::uint32_t> exact_;
  int dumps_ = 0;
  int lookups_ = 0;
};

// A host transport whose waits and dumps run on a fake clock that moves
// only by hand, over real sockets, with the host's sockets as the test sets them.
class ScriptedHost : public ::testing::Test {
 protected:
  ScriptedHost() : transport(platform::CreateUdpTransport(clock, &clock)) {
    EXPECT_EQ(transport->Create(), platform::kErrorSuccess);
    EXPECT_EQ(transport->Bind({platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  }
  // The datagrams one ReceiveBatch gives, each its sender's port and bytes.
  std::vector<std::pair<std::uint16_t, std::string>> Take(std::size_t room = 64) {
    platform::DatagramBatch batch(room, 512);
    std::vector<std::pair<std::uint16_t, std::string>> taken;
    if (transport->ReceiveBatch(batch) != platform::kErrorSuccess) return taken;
    for (std::size_t i = 0; i < batch.size(); ++i) taken.emplace_back(batch.from(i).port, batch.bytes(i));
    return taken;
  }
  testing_support::FakeClock clock;
  ScriptedPeers peers;
  std::unique_ptr<platform::UdpTransport> transport;
};

using Taken = std::vector<std::pair<std::uint16_t, std::string>>;

TEST_F(ScriptedHost, each_datagram_waits_for_a_round_begun_after_it_came_in_the_order_they_came) {
  LocalSocket known, fresh;
  peers.Add(Bound(known.at.port, 1000));
  known.SendTo(transport->Local(), "k1");
  EXPECT_EQ(Take(), (Taken{{known.at.port, "k1"}})) << "on a quiet link a round is taken at once";
  EXPECT_EQ(peers.lookups(), 1) << "its one sender looked up";
  // Within the period no round may be taken: whatever comes is held, in order.
  fresh.SendTo(transport->Local(), "f1");
  known.SendTo(transport->Local(), "k2");
  fresh.SendTo(transport->Local(), "f2");
  EXPECT_EQ(Take(), Taken{});
  EXPECT_EQ(transport->Wait(milliseconds(0), nullptr), platform::WaitResult::kTimedOut) << "no round is due yet";
  EXPECT_EQ(peers.lookups(), 1);
  // Meanwhile a new socket came, and the known program's port changed hands.
  peers.Clear();
  peers.Add(Bound(known.at.port, 1002));
  peers.Add(Bound(fresh.at.port, 1001));
  clock.Advance(platform::kUdpOwnerRoundPeriod);
  EXPECT_EQ(transport->Wait(milliseconds(0), nullptr), platform::WaitResult::kReady) << "the held ones' round is due";
  EXPECT_EQ(Take(), (Taken{{fresh.at.port, "f1"}, {known.at.port, "k2"}, {fresh.at.port, "f2"}}));
  EXPECT_EQ(peers.lookups(), 3) << "each sender once";
  EXPECT_EQ(transport->PeerOwner(fresh.at).uid, 1001u);
  EXPECT_EQ(transport->PeerOwner(known.at).uid, 1002u) << "the round after the datagram names its new owner";
  // A sender that has gone before the next round: its datagram comes after
  // that round, from nobody.
  Endpoint gone;
  {
    LocalSocket briefly;
    gone = briefly.at;
    briefly.SendTo(transport->Local(), "g1");
  }
  EXPECT_EQ(Take(), Taken{});
  clock.Advance(platform::kUdpOwnerRoundPeriod);
  EXPECT_EQ(Take(), (Taken{{gone.port, "g1"}}));
  EXPECT_EQ(transport->PeerOwner(gone), SenderOwner{});
  EXPECT_EQ(peers.lookups(), 4);
  EXPECT_EQ(peers.dumps(), 0) << "a few senders are looked up, never dumped";
}

TEST_F(ScriptedHost, what_waits_for_a_round_is_bounded_and_beyond_it_dropped_but_a_paths_datagrams_wait_for_nothing) {
  LocalSocket known, stranger;
  peers.Add(Bound(known.at.port, 1000));
  peers.Add(Bound(stranger.at.port, 1001));
  peers.Answer(known.at.port, 1000);
  ASSERT_EQ(transport->OpenPath(known.at), platform::kErrorSuccess);
  stranger.SendTo(transport->Local(), "s0");
  ASSERT_EQ(Take(), (Taken{{stranger.at.port, "s0"}})) << "on a quiet link a round is taken at once";
  ASSERT_EQ(peers.lookups(), 1);
  // More than the hold takes, sent in rounds the socket's buffer holds
  // whatever the host allows, each round read (and held) before the next.
  constexpr std::size_t kBytes = 500;
  const std::size_t holds = platform::kUdpHeldBytes / (kBytes + platform::kUdpHeldDatagramCost);
  const std::string datagram(kBytes, 's');
  for (std::size_t sent = 0; sent < holds + 200;) {
    for (int i = 0; i < 100; ++i, ++sent) stranger.SendTo(transport->Local(), datagram);
    while (transport->Wait(milliseconds(0), nullptr) == platform::WaitResult::kReady) ASSERT_EQ(Take(), Taken{});
  }
  // With the hold full, the known program's datagram comes through its
  // path at once, its owner asked of the kernel then: it waits for no round.
  known.SendTo(transport->Local(), "k1");
  ASSERT_EQ(transport->Wait(milliseconds(0), nullptr), platform::WaitResult::kReady);
  EXPECT_EQ(Take(), (Taken{{known.at.port, "k1"}}));
  EXPECT_EQ(transport->PeerOwner(known.at), SenderOwner{1000});
  EXPECT_EQ(peers.lookups(), 2);
  // The next round releases what the hold took, in the order it came; the rest was dropped.
  clock.Advance(platform::kUdpOwnerRoundPeriod);
  Taken released;
  for (Taken taken = Take(); !taken.empty(); taken = Take()) released.insert(released.end(), taken.begin(), taken.end());
  EXPECT_EQ(released.size(), holds);
  EXPECT_EQ(std::count(released.begin(), released.end(), std::pair<std::uint16_t, std::string>{stranger.at.port, datagram}),
            static_cast<std::ptrdiff_t>(holds));
  EXPECT_EQ(peers.lookups(), 3) << "one round for the one sender of all that was held";
  EXPECT_EQ(peers.dumps(), 0);
}

// Whether the thread `tid` of this process sleeps in poll, as the
// transport's waits do (the kernel's account of the call it is in).
bool SleepsInPoll(pid_t tid) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  call >> number;  // "running": no number
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Two readers of one socket, as the link's endpoint and an exchange are: one
// sleeps in a wait without end while nothing is held; the other reads a
// datagram that must wait for the next round, after which the socket is no
// longer readable. The sleeping one wakes and waits for that round, and then
// gives the datagram: it never waits for another datagram to arrive.
TEST_F(ScriptedHost, a_reader_waiting_for_the_socket_wakes_when_another_reader_holds_what_it_read) {
  LocalSocket known;
  peers.Add(Bound(known.at.port, 1000));
  known.SendTo(transport->Local(), "k1");
  ASSERT_EQ(Take(), (Taken{{known.at.port, "k1"}})) << "on a quiet link a round is taken at once";
  platform::ManualResetEvent stop(clock);
  std::atomic<pid_t> waiterTid{0};
  std::atomic<bool> woke{false};
  Taken taken;
  // The two share one processor, and the waiter runs only when the test
  // leaves it idle: the test reads k2 off the socket before the waiter can
  // look at it again, as another reader that is quicker would.
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  std::thread waiter([&] {
    const sched_param idle{};
    ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
    waiterTid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (taken.empty()) {
      if (transport->Wait(platform::kInfinite, &stop) != platform::WaitResult::kReady) return;
      woke = true;
      taken = Take();
    }
  });
  ASSERT_TRUE(testing_support::Eventually([&] { return waiterTid != 0 && SleepsInPoll(waiterTid); }));
  known.SendTo(transport->Local(), "k2");
  Take();  // holds k2, unless the waiter took it first and holds it itself
  const bool wokeUp = testing_support::Eventually([&] { return woke.load(); });
  clock.Advance(platform::kUdpOwnerRoundPeriod);
  if (!wokeUp) stop.Set();
  waiter.join();
  ::sched_setaffinity(0, sizeof before, &before);
  EXPECT_TRUE(wokeUp) << "the waiter slept on while k2 waited for a round";
  EXPECT_EQ(taken, (Taken{{known.at.port, "k2"}}));
  EXPECT_EQ(peers.lookups(), 2);
}

// A spray of new senders, each datagram from a new port and far more of
// them than a round looks up alone, costs one dump a round and no lookup;
// a program of the console user that starts during it is named by the next
// dump.
TEST_F(ScriptedHost, a_spray_of_new_senders_costs_dumps_not_lookups_and_a_new_program_is_named_during_it) {
  constexpr int kSpray = 10 * static_cast<int>(platform::kUdpExactSendersPerRound);
  // Each sends once and closes its socket: no dump names it.
  const auto spray = [&] {
    for (int i = 0; i < kSpray; ++i) LocalSocket().SendTo(transport->Local(), "spray");
  };
  // All that waits, in one receive: one round for all of its senders.
  const auto takeAll = [&] { return Take(4 * kSpray); };
  const auto nobody = [&](const Taken& taken) {
    int count = 0;
    for (const auto& [port, bytes] : taken)
      count += bytes == "spray" && transport->PeerOwner(At(port)) == SenderOwner{} ? 1 : 0;
    return count;
  };
  spray();
  EXPECT_EQ(nobody(takeAll()), kSpray);
  LocalSocket program;  // the program's socket, made during the spray
  peers.Add(Bound(program.at.port, 1000));
  spray();
  program.SendTo(transport->Local(), "login");
  spray();
  clock.Advance(platform::kUdpOwnerRoundPeriod);
  const Taken second = takeAll();
  EXPECT_EQ(nobody(second), 2 * kSpray);
  EXPECT_EQ(std::count(second.begin(), second.end(), std::pair<std::uint16_t, std::string>{program.at.port, "login"}), 1);
  EXPECT_EQ(transport->PeerOwner(program.at), SenderOwner{1000});
  EXPECT_EQ(peers.dumps(), 2);
  EXPECT_EQ(peers.lookups(), 0);
}

// Where a dump cannot tell (two owners' sockets at a port), the sender is
// looked up exactly, at most kUdpOwnerLookupsPerSecond a second; a program
// with a path of its own is looked up whatever the count.
TEST_F(ScriptedHost, a_sender_the_dump_cannot_tell_is_looked_up_exactly_within_the_cap_but_a_path_always) {
  LocalSocket program, stranger;
  ASSERT_EQ(transport->OpenPath(program.at), platform::kErrorSuccess);
  const auto twoOwners = [&](Endpoint at, std::uint32_t answer) {
    peers.Add(Bound(at.port, 1, at.address));
    peers.Add(Bound(at.port, 2, 0));
    peers.Answer(at.port, answer);
  };
  constexpr std::uint32_t kSpender = 0x7F000003;
  for (int i = 0; i < platform::kUdpOwnerLookupsPerSecond; ++i)
    twoOwners({kSpender, static_cast<std::uint16_t>(1 + i)}, 65534);
  twoOwners(stranger.at, 1000);
  twoOwners(program.at, 1001);
  // The clock never moves: one second throughout.
  for (int i = 0; i < platform::kUdpOwnerLookupsPerSecond; ++i)
    EXPECT_EQ(transport->PeerOwner({kSpender, static_cast<std::uint16_t>(1 + i)}).uid, 65534u);
  EXPECT_EQ(transport->PeerOwner(stranger.at), (SenderOwner{{}, true}));
  EXPECT_EQ(transport->PeerOwner(program.at), SenderOwner{1001});
  EXPECT_EQ(peers.lookups(), platform::kUdpOwnerLookupsPerSecond + 1);
}

// Through the host's own sockets of two users: another user ("nobody") has
// hundreds of sockets sending and a process that sends each datagram from a
// new socket; a new socket of a third user is found all the same, and a port
// where two users' sockets could take our datagrams is asked of the kernel
// exactly.
TEST(HostTransportOwners, a_new_socket_is_found_while_another_users_sockets_abound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play other users";
  constexpr std::uint32_t kConsole = testing_support::kMachineOwnerUser;
  constexpr std::uint32_t kNobody = testing_support::kOtherUser;
  const auto clock = platform::CreateRealClock();
  auto transport = platform::CreateUdpTransport(*clock);
  ASSERT_EQ(transport->Create(), platform::kErrorSuccess);
  ASSERT_EQ(transport->Bind({platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  const Endpoint agent = transport->Local();
  // A socket's owner is the file-system user of the thread that makes it.
  const auto socketOf = [](std::uint32_t uid, bool reuseAddress = false) {
    ::setfsuid(uid);
    platform::Socket socket;
    EXPECT_EQ(platform::CreateUdpSocket(socket), platform::kErrorSuccess);
    ::setfsuid(0);
    const int on = 1;
    if (reuseAddress) ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return socket;
  };
  constexpr int kOthers = 300;
  std::vector<platform::Socket> others;
  for (int i = 0; i < kOthers; ++i) {
    others.push_back(socketOf(kNobody));
    ASSERT_EQ(platform::Bind(others.back(), {platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
    platform::SendDatagram(others.back(), agent, std::string_view("other"));
  }
  // The spray: one process of nobody, a new socket for each datagram, until
  // the test closes its pipe.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t spray = ::fork();
  ASSERT_GE(spray, 0);
  if (spray == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    ::close(stop[1]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
    const sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(agent.port),
                         .sin_addr = {htonl(agent.address)}, .sin_zero = {}};
    for (char byte;;) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      ::sendto(fd, "spray", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ::close(fd);
      if (::read(stop[0], &byte, 1) >= 0) ::_exit(0);  // 0: the test closed its end
    }
  }
  ::close(stop[0]);
  // Two users' sockets at one port: which takes our datagram is the kernel's to say.
  platform::Socket shared = socketOf(kNobody, true);
  ASSERT_EQ(platform::Bind(shared, {platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  Endpoint sharedAt;
  ASSERT_EQ(platform::LocalEndpoint(shared, sharedAt), platform::kErrorSuccess);
  platform::Socket sharing = socketOf(kConsole, true);
  ASSERT_EQ(platform::Bind(sharing, sharedAt), platform::kErrorSuccess);
  platform::SendDatagram(shared, agent, std::string_view("shared"));
  // The console user's program starts during all this.
  platform::Socket console = socketOf(kConsole);
  ASSERT_EQ(platform::Bind(console, {platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  Endpoint consoleAt;
  ASSERT_EQ(platform::LocalEndpoint(console, consoleAt), platform::kErrorSuccess);
  std::map<std::string, std::set<std::optional<std::uint32_t>>> ownersOf;  // by what was sent
  std::optional<SenderOwner> consoleOwner, sharedOwner;
  platform::DatagramBatch batch(64, 64);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  auto resend = std::chrono::steady_clock::now();
  const auto done = [&] { return consoleOwner && sharedOwner && ownersOf.contains("spray"); };
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // Sent again now and then: the spray may fill the socket's buffer, and
    // the host drops what comes to a full one, whoever sent it.
    if (std::chrono::steady_clock::now() >= resend) {
      platform::SendDatagram(console, agent, std::string_view("mine"));
      if (!sharedOwner) platform::SendDatagram(shared, agent, std::string_view("shared"));
      resend += std::chrono::milliseconds(200);
    }
    if (transport->Wait(std::chrono::milliseconds(50), nullptr) != platform::WaitResult::kReady) continue;
    if (transport->ReceiveBatch(batch) != platform::kErrorSuccess) continue;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const SenderOwner owner = transport->PeerOwner(batch.from(i));
      const std::string bytes(batch.bytes(i));
      ownersOf[bytes].insert(owner.uid);
      if (bytes == "mine" && batch.from(i) == consoleAt) consoleOwner = owner;
      if (bytes == "shared" && batch.from(i) == sharedAt) sharedOwner = owner;
    }
  }
  ::close(stop[1]);
  int status = 0;
  ::waitpid(spray, &status, 0);
  ASSERT_TRUE(consoleOwner) << "the console user's datagram never came";
  EXPECT_EQ(*consoleOwner, SenderOwner{kConsole});
  ASSERT_TRUE(sharedOwner);
  const auto exact = platform::MachineLoopbackPeers().OwnerOfUdpPeer(sharedAt, agent);
  ASSERT_TRUE(exact);
  EXPECT_EQ(sharedOwner->uid, exact->uid);
  // The other user's sockets are its own. (The spray's are nobody's once
  // closed, or whoever's socket took the port by the dump: any process of
  // the host may.)
  EXPECT_EQ(ownersOf["other"], (std::set<std::optional<std::uint32_t>>{kNobody}));
  EXPECT_TRUE(ownersOf.contains("spray")) << "the spray never reached the socket: the case shows nothing";
}

// Another user's UDP sockets on the loopback network, held by a child that
// runs as that user until the object ends: `count` of them (at most what
// the child's descriptor limit allows), all at `port`, each on an address of
// its own (127.2.x.y), or each on a port of its own (127.3.0.1, ports from
// 1024 up).
class HeldSockets {
 public:
  HeldSockets(uid_t uid, int count, bool onePort, std::uint16_t port)
      : child_([=] {
          rlimit limit{};
          ::getrlimit(RLIMIT_NOFILE, &limit);
          limit.rlim_cur = limit.rlim_max;
          ::setrlimit(RLIMIT_NOFILE, &limit);
          testing_support::BecomeUser(uid);
          int bound = 0;
          for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (fd < 0) break;
            const auto index = static_cast<std::uint32_t>(i);
            const sockaddr_in at{.sin_family = AF_INET,
                                 .sin_port = htons(onePort ? port : static_cast<std::uint16_t>(1024 + index)),
                                 .sin_addr = {htonl(onePort ? 0x7F020000u + index + 1 : 0x7F030001u)},
                                 .sin_zero = {}};
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) ++bound;
            else ::close(fd);
          }
          return bound;
        }) {}

  int held() const { return child_.report().value_or(0); }

 private:
  testing_support::HeldChild<int> child_;
};

// What the kernel is asked, and sends back, to name the owners of the
// senders that wait follows those senders, not the sockets another user
// holds nor how they lie: over the kernel's real table, with another user's
// sockets all at one port (where the kernel keeps them together and its
// dump walks them again for each part of its reply) or each at a port of
// its own, a few senders are looked up one by one, and many are dumped only
// while the host holds few sockets. One of the senders sits at the crowded
// port itself. (How long such a dump takes is measured in udp_link_bench.)
TEST(HostTransportOwners, the_kernels_work_for_the_owners_follows_the_senders_not_the_sockets_another_user_holds) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  const uid_t holder = self == 0 ? testing_support::kOtherUser : self;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const int most = static_cast<int>(std::min<rlim_t>(limit.rlim_max, 1'000'000)) - 64;
  struct Row {
    bool onePort;
    int held;
    int senders;
  };
  std::vector<Row> rows;
  for (const bool onePort : {true, false})
    for (const int held : {0, 3'000, 15'000})
      for (const int senders : {3, 40}) rows.push_back({onePort, std::min(held, most), senders});
  for (const Row& row : rows) {
    const std::uint16_t crowded = testing_support::FreeLoopbackPort(SOCK_DGRAM);
    HeldSockets sockets(holder, row.held, row.onePort, crowded);
    SCOPED_TRACE(std::string(row.onePort ? "at one port: " : "each at its own port: ") +
                 std::to_string(sockets.held()) + " sockets of another user, " + std::to_string(row.senders) +
                 " senders");
    EXPECT_EQ(sockets.held(), row.held);
    testing_support::FakeClock clock;
    auto transport = platform::CreateUdpTransport(clock, &clock);
    ASSERT_EQ(transport->Create(), platform::kErrorSuccess);
    ASSERT_EQ(transport->Bind({platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
    std::vector<LocalSocket> senders(static_cast<std::size_t>(row.senders - 1));
    platform::Socket atCrowded;  // the last sender: at the crowded port, on an address of its own
    ASSERT_EQ(platform::CreateUdpSocket(atCrowded), platform::kErrorSuccess);
    const Endpoint atCrowdedPort{0x7F02FFFEu, crowded};
    ASSERT_EQ(platform::Bind(atCrowded, atCrowdedPort), platform::kErrorSuccess);
    for (LocalSocket& sender : senders) sender.SendTo(transport->Local(), "s");
    ASSERT_EQ(platform::SendDatagram(atCrowded, transport->Local(), std::string_view("c")), platform::kErrorSuccess);
    // Many senders are dumped while the host holds few sockets (the kernel's
    // count, read as the round reads it).
    const bool dumpable = static_cast<std::size_t>(row.senders) > platform::kUdpExactSendersPerRound &&
                          testing_support::HostUdpSockets() <= platform::kLoopbackUdpDumpSockets;
    const platform::SocketDiagnosticsWork before = platform::ThisThreadsSocketDiagnosticsWork();
    std::map<std::uint64_t, SenderOwner> owners;
    platform::DatagramBatch batch(64, 16);
    for (int round = 0; round < 100 && owners.size() < static_cast<std::size_t>(row.senders); ++round) {
      if (transport->ReceiveBatch(batch) != platform::kErrorSuccess) {
        clock.Advance(platform::kUdpOwnerRoundPeriod);
        continue;
      }
      for (std::size_t i = 0; i < batch.size(); ++i)
        owners[(std::uint64_t{batch.from(i).address} << 16) | batch.from(i).port] = transport->PeerOwner(batch.from(i));
    }
    const platform::SocketDiagnosticsWork after = platform::ThisThreadsSocketDiagnosticsWork();
    ASSERT_EQ(owners.size(), static_cast<std::size_t>(row.senders));
    for (const auto& [sender, owner] : owners) EXPECT_EQ(owner, SenderOwner{self}) << (sender & 0xFFFF);
    // A few senders: their lookups (two each at most: IPv4, then IPv6).
    // Many: a dump, of no more records than a dump may bring (and one part
    // beyond, where it is broken off), else their lookups.
    const auto senderCount = static_cast<std::uint64_t>(row.senders);
    constexpr std::uint64_t kOnePart = 512;
    EXPECT_LE(after.requests - before.requests, 2 * senderCount + (dumpable ? 2 : 0));
    EXPECT_LE(after.records - before.records, dumpable ? platform::kLoopbackUdpDumpSockets + kOnePart : senderCount);
    if (row.held > static_cast<int>(platform::kLoopbackUdpDumpSockets)) {
      EXPECT_FALSE(dumpable);
    }
  }
}

TEST(ConsoleControl, handlers_run_in_order_until_one_handles_the_event) {
  platform::ClearConsoleControlHandlers();
  std::vector<std::string> calls;
  ASSERT_TRUE(platform::InstallConsoleControlHandler([&](platform::ConsoleControlEvent e) {
    calls.push_back("first " + std::to_string(static_cast<int>(e)));
    return false;
  }));
  ASSERT_TRUE(platform::InstallConsoleControlHandler([&](platform::ConsoleControlEvent e) {
    calls.push_back("second " + std::to_string(static_cast<int>(e)));
    return e == platform::ConsoleControlEvent::kShutdown;
  }));
  EXPECT_FALSE(platform::RaiseConsoleControlEvent(platform::ConsoleControlEvent::kLogoff));
  EXPECT_TRUE(platform::RaiseConsoleControlEvent(platform::ConsoleControlEvent::kShutdown));
  EXPECT_EQ(calls, (std::vector<std::string>{"first 5", "second 5", "first 6", "second 6"}));
  platform::ConsoleControlFaultSwitches().install = 1;
  EXPECT_FALSE(platform::InstallConsoleControlHandler([](platform::ConsoleControlEvent) { return true; }));
  EXPECT_FALSE(platform::RaiseConsoleControlEvent(platform::ConsoleControlEvent::kLogoff));
  platform::ClearConsoleControlHandlers();
}

}  // namespace
