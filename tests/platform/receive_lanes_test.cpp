#include "platform/receive_lanes.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/deadline.h"

namespace {

using platform::DatagramBatch;
using platform::Endpoint;
using platform::ReceiveLanes;
using platform::Socket;

// This process's own loopback address, 127.192.0.0 and on by its process id
// (below 2^22 on Linux, so never 127.255.255.255): no other process binds
// there. At 127.0.0.1, a group's port is not its own: another process of
// this user (a test or a benchmark run beside these) that binds a
// SO_REUSEPORT socket at port 0 may be given a port such a group holds (the
// host passes over only ports it could not share), joins the group, and
// the host then spreads both processes' datagrams over all its sockets.
std::uint32_t ProcessLoopbackAddress() { return 0x7FC00000u + static_cast<std::uint32_t>(::getpid() - 1); }

// A group of sockets at one loopback port, as the link's transport binds
// them, at this process's own address: only what this process sends there
// reaches it.
struct Group {
  explicit Group(std::size_t count) {
    sockets.resize(count);
    for (Socket& socket : sockets) {
      EXPECT_EQ(platform::CreateUdpSocket(socket), platform::kErrorSuccess);
      EXPECT_EQ(platform::SetReusePort(socket), platform::kErrorSuccess);
      EXPECT_EQ(platform::Bind(socket, at), platform::kErrorSuccess);
      if (at.port == 0) {
        EXPECT_EQ(platform::LocalEndpoint(socket, at), platform::kErrorSuccess);
      }
    }
  }
  std::vector<Socket*> Pointers() {
    std::vector<Socket*> out;
    for (Socket& socket : sockets) out.push_back(&socket);
    return out;
  }
  std::vector<Socket> sockets;
  Endpoint at{ProcessLoopbackAddress(), 0};
};

struct Sender {
  Sender() {
    EXPECT_EQ(platform::CreateUdpSocket(socket), platform::kErrorSuccess);
    EXPECT_EQ(platform::Bind(socket, {platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
    EXPECT_EQ(platform::LocalEndpoint(socket, at), platform::kErrorSuccess);
  }
  void Send(const Endpoint& to, const std::string& bytes) {
    EXPECT_EQ(platform::SendDatagram(socket, to, bytes), platform::kErrorSuccess);
  }
  Socket socket;
  Endpoint at;
};

// One datagram as the reader was handed it.
struct Handed {
  std::uint16_t port = 0;
  std::string bytes;
  std::uint64_t emptyBefore = 0;
};

class Lanes : public ::testing::Test {
 protected:
  std::uint64_t Mark() { return ++marks; }
  ReceiveLanes::Marks Marks() {
    return [this] { return Mark(); };
  }
  // Takes what the lanes hand on once, without waiting, up to `most` of
  // each socket: a socket that holds more is its lane's from then on.
  long TakeNow(std::size_t most = 8) { return TakeNow(lanes, most); }
  long TakeNow(ReceiveLanes& from, std::size_t most = 8) {
    return from.Take(most, [&](const DatagramBatch& batch, std::uint64_t emptyBefore) {
      for (std::size_t i = 0; i < batch.size(); ++i)
        handed.push_back({batch.from(i).port, std::string(batch.bytes(i)), emptyBefore});
    });
  }
  // Waits on the lanes' descriptor and takes until `count` were handed.
  bool TakeUntil(std::size_t count) { return TakeUntil(lanes, count); }
  bool TakeUntil(ReceiveLanes& from, std::size_t count) {
    return testing_support::Eventually([&] {
      pollfd ready{from.ReadyFd(), POLLIN, 0};
      ::poll(&ready, 1, 50);
      TakeNow(from);
      return handed.size() >= count;
    });
  }

  // A group whose sockets stay open until the lanes that read them have stopped.
  Group& MakeGroup(std::size_t count) { return *groups.emplace_back(std::make_unique<Group>(count)); }

  std::atomic<std::uint64_t> marks{100};
  std::vector<std::unique_ptr<Group>> groups;  // before the lanes: they go after them
  ReceiveLanes lanes{4, 8, 64};
  std::vector<Handed> handed;
};

TEST_F(Lanes, every_senders_datagrams_are_handed_whole_and_in_the_order_sent) {
  Group& group = MakeGroup(3);
  ASSERT_TRUE(lanes.Start(group.Pointers(), {1, 1, 1}, Marks()));
  EXPECT_EQ(lanes.size(), 3u);
  EXPECT_EQ(lanes.reading(), 0u) << "every socket rests with the reader at first";
  // The host spreads 24 senders over the three sockets by their ports;
  // each round taken whole before the next, so that no socket's buffer
  // overflows. A socket that holds more than the reader takes in one go
  // goes to its lane, and comes back once few come.
  std::vector<Sender> senders(24);
  constexpr int kRounds = 60;
  std::size_t mostReading = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (Sender& sender : senders) sender.Send(group.at, "n" + std::to_string(round));
    TakeNow();
    mostReading = std::max(mostReading, lanes.reading());
    ASSERT_TRUE(TakeUntil(senders.size() * static_cast<std::size_t>(round + 1))) << handed.size();
  }
  EXPECT_GT(mostReading, 0u) << "no lane read: the case shows nothing of them";
  EXPECT_EQ(handed.size(), senders.size() * kRounds);
  std::map<std::uint16_t, int> next;
  for (const Handed& h : handed) {
    EXPECT_EQ(h.bytes, "n" + std::to_string(next[h.port])) << "port " << h.port;
    ++next[h.port];
  }
  EXPECT_EQ(next.size(), senders.size());
}

TEST_F(Lanes, a_socket_the_reader_falls_behind_on_is_its_lanes_until_few_come_and_its_order_holds) {
  Group& group = MakeGroup(1);
  ASSERT_TRUE(lanes.Start(group.Pointers(), {1}, Marks()));
  Sender sender;
  int sent = 0;
  const auto send = [&](int count) {
    for (int i = 0; i < count; ++i) sender.Send(group.at, "d" + std::to_string(sent++));
  };
  // More than the lane's four batches of eight hold: it waits for the
  // reader, and the host holds the rest.
  send(120);
  TakeNow();
  EXPECT_EQ(lanes.reading(), 1u) << "more waited than the reader takes in one go";
  ASSERT_TRUE(TakeUntil(120)) << handed.size();
  // Nothing more comes: the lane hands the socket back within its window.
  ASSERT_TRUE(testing_support::Eventually([&] { return lanes.reading() == 0; }));
  send(5);
  ASSERT_TRUE(TakeUntil(125)) << handed.size();
  EXPECT_EQ(lanes.reading(), 0u) << "five are the reader's to read";
  send(40);
  ASSERT_TRUE(TakeUntil(165)) << handed.size();
  ASSERT_EQ(handed.size(), 165u);
  for (std::size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i].bytes, "d" + std::to_string(i));
}

TEST_F(Lanes, a_socket_of_this_user_at_the_groups_port_on_127_0_0_1_shares_none_of_its_datagrams) {
  Group& group = MakeGroup(1);
  ASSERT_TRUE(lanes.Start(group.Pointers(), {1}, Marks()));
  // What another process of this user may hold: its own SO_REUSEPORT socket
  // at 127.0.0.1 and the group's port (which may be in a group of other
  // processes' sockets too), and a sender to it.
  Socket neighbour;
  ASSERT_EQ(platform::CreateUdpSocket(neighbour), platform::kErrorSuccess);
  ASSERT_EQ(platform::SetReusePort(neighbour), platform::kErrorSuccess);
  ASSERT_EQ(platform::Bind(neighbour, {platform::kLoopbackAddress, group.at.port}), platform::kErrorSuccess);
  Sender theirs;
  theirs.Send({platform::kLoopbackAddress, group.at.port}, "theirs");
  // Several senders of ours: sockets that shared a group would each take
  // those whose hash falls to them.
  std::vector<Sender> ours(16);
  for (Sender& sender : ours) sender.Send(group.at, "ours");
  // Until each of ours reached the group or the neighbour.
  std::size_t oursHere = 0;
  std::size_t oursThere = 0;
  ASSERT_TRUE(testing_support::Eventually([&] {
    TakeNow();
    oursHere = static_cast<std::size_t>(
        std::count_if(handed.begin(), handed.end(), [](const Handed& h) { return h.bytes == "ours"; }));
    std::string buffer(16, '\0');
    std::size_t received = 0;
    Endpoint from;
    while (platform::ReceiveDatagram(neighbour, buffer, received, from, platform::ReceiveWait::kNever) ==
           platform::kErrorSuccess)
      oursThere += buffer.substr(0, received) == "ours" ? 1 : 0;
    return oursHere + oursThere >= ours.size();
  })) << oursHere << " of ours handed to the group, " << oursThere << " to the neighbour";
  EXPECT_EQ(oursThere, 0u) << "the neighbour took some of the group's";
  // Nothing but ours: what was sent to the neighbour's address, sent first,
  // would have come ahead of them.
  EXPECT_EQ(handed.size(), ours.size());
  for (const Handed& h : handed) EXPECT_EQ(h.bytes, "ours");
}

class EmptyLooks : public Lanes, public ::testing::WithParamInterface<bool> {};

TEST_P(EmptyLooks, a_datagram_carries_an_empty_look_made_before_it_was_sent_and_the_readers_look_counts) {
  Group& group = MakeGroup(1);
  ASSERT_TRUE(lanes.Start(group.Pointers(), {7}, Marks()));
  Sender sender;
  if (GetParam()) {
    // The lane reads the socket: more came than the reader takes in one go.
    for (int i = 0; i < 20; ++i) sender.Send(group.at, "busy");
    TakeNow();
    ASSERT_EQ(lanes.reading(), 1u);
    ASSERT_TRUE(TakeUntil(20));
  }
  int afterTheLook = 0;
  for (int i = 0; i < 20; ++i) {
    // The reader's look after a round (it reads what rests with it, and
    // peeks at what a lane reads), then the send: the datagram came after
    // the look, whether the socket was found empty since or not.
    const std::uint64_t beforeLook = Mark();
    ASSERT_EQ(TakeNow(), 0);
    lanes.LookEmpty();
    const std::uint64_t beforeSend = Mark();
    sender.Send(group.at, "x");
    ASSERT_TRUE(TakeUntil(handed.size() + 1));
    const Handed& h = handed.back();
    EXPECT_LT(h.emptyBefore, beforeSend) << i << ": a look made after the datagram came";
    afterTheLook += h.emptyBefore > beforeLook ? 1 : 0;
  }
  // The reader's own read is its look. A lane's receive that began before
  // the look and took the datagram after it goes with the look before
  // (never a later one): on a slow host now and then, so most, not all.
  if (GetParam()) {
    EXPECT_GE(afterTheLook, 10) << "the look did not count for what the lane read";
  } else {
    EXPECT_EQ(afterTheLook, 20);
  }
}

INSTANTIATE_TEST_SUITE_P(ReaderOrLane, EmptyLooks, ::testing::Bool());

TEST_F(Lanes, a_look_at_a_socket_its_lane_reads_that_holds_a_datagram_marks_nothing) {
  // One batch of one datagram: once the lane holds one for the reader, what
  // comes next waits on the socket.
  ReceiveLanes narrow{1, 1, 64};
  Group& group = MakeGroup(1);
  ASSERT_TRUE(narrow.Start(group.Pointers(), {3}, Marks()));
  Sender sender;
  sender.Send(group.at, "first");
  sender.Send(group.at, "second");
  // The reader takes one of the two, finds more waiting than that, and
  // hands the socket to its lane, which takes the second.
  ASSERT_EQ(TakeNow(narrow, 1), 1);
  ASSERT_EQ(narrow.reading(), 1u);
  const std::uint64_t beforeSend = Mark();
  sender.Send(group.at, "waiting");
  narrow.LookEmpty();
  ASSERT_TRUE(TakeUntil(narrow, 3));
  EXPECT_EQ(handed[2].bytes, "waiting");
  EXPECT_LT(handed[2].emptyBefore, beforeSend) << "a look that found it waiting counted as empty";
}

TEST_F(Lanes, a_receive_the_host_fails_is_told_once_and_the_lanes_stop_and_start_again) {
  // A descriptor that is no socket: readable, and every receive fails.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  Socket notASocket(pipeEnds[0]);
  ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
  ASSERT_TRUE(lanes.Start({&notASocket}, {1}, Marks()));
  long told = 0;
  ASSERT_TRUE(testing_support::Eventually([&] {
    told = TakeNow();
    return told != 0;
  }));
  EXPECT_EQ(told, -platform::kSocketNotSocket);
  lanes.Stop();
  EXPECT_EQ(lanes.size(), 0u);
  EXPECT_EQ(TakeNow(), 0) << "a stopped lane tells nothing more";
  ::close(pipeEnds[1]);

  Group& group = MakeGroup(2);
  ASSERT_TRUE(lanes.Start(group.Pointers(), {1, 1}, Marks()));
  Sender sender;
  sender.Send(group.at, "again");
  ASSERT_TRUE(TakeUntil(1));
  EXPECT_EQ(handed.back().bytes, "again");
}

}  // namespace
