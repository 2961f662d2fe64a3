#include "platform/receive_lanes.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/deadline.h"

namespace {

using platform::DatagramBatch;
using platform::Endpoint;
using platform::ReceiveLanes;
using platform::Socket;

// A group of sockets at one loopback port, as the link's transport binds them.
struct Group {
  explicit Group(std::size_t count) {
    sockets.resize(count);
    for (Socket& socket : sockets) {
      EXPECT_EQ(platform::CreateUdpSocket(socket), platform::kErrorSuccess);
      EXPECT_EQ(platform::SetReusePort(socket), platform::kErrorSuccess);
      EXPECT_EQ(platform::Bind(socket, at), platform::kErrorSuccess);
      if (at.port == 0) EXPECT_EQ(platform::LocalEndpoint(socket, at), platform::kErrorSuccess);
    }
  }
  std::vector<Socket*> Pointers() {
    std::vector<Socket*> out;
    for (Socket& socket : sockets) out.push_back(&socket);
    return out;
  }
  std::vector<Socket> sockets;
  Endpoint at{platform::kLoopbackAddress, 0};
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
  // Takes what the lanes hand on once, without waiting.
  long TakeNow() { return TakeNow(lanes); }
  long TakeNow(ReceiveLanes& from) {
    return from.Take(256, [&](const DatagramBatch& batch, std::uint64_t emptyBefore) {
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

  std::atomic<std::uint64_t> marks{100};
  ReceiveLanes lanes{4, 8, 64};
  std::vector<Handed> handed;
};

TEST_F(Lanes, every_senders_datagrams_are_handed_whole_and_in_the_order_sent) {
  Group group(3);
  ASSERT_TRUE(lanes.Start(group.Pointers(), {1, 1, 1}, Marks()));
  EXPECT_EQ(lanes.size(), 3u);
  // The host spreads 24 senders over the three sockets by their ports;
  // sent in rounds, so that no socket's buffer overflows.
  std::vector<Sender> senders(24);
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    for (Sender& sender : senders) sender.Send(group.at, "n" + std::to_string(round));
    TakeNow();
  }
  ASSERT_TRUE(TakeUntil(senders.size() * kRounds)) << handed.size();
  EXPECT_EQ(handed.size(), senders.size() * kRounds);
  std::map<std::uint16_t, int> next;
  for (const Handed& h : handed) {
    EXPECT_EQ(h.bytes, "n" + std::to_string(next[h.port])) << "port " << h.port;
    ++next[h.port];
  }
  EXPECT_EQ(next.size(), senders.size());
}

TEST_F(Lanes, a_lane_whose_batches_all_wait_for_the_reader_leaves_the_rest_to_the_host) {
  Group group(1);
  ASSERT_TRUE(lanes.Start(group.Pointers(), {1}, Marks()));
  // More than the lane's four batches of eight hold, fewer than the host's
  // buffer: none is taken before all are sent.
  Sender sender;
  constexpr int kCount = 120;
  for (int i = 0; i < kCount; ++i) sender.Send(group.at, "d" + std::to_string(i));
  ASSERT_TRUE(TakeUntil(kCount)) << handed.size();
  ASSERT_EQ(handed.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(handed[static_cast<std::size_t>(i)].bytes, "d" + std::to_string(i));
}

TEST_F(Lanes, a_datagram_carries_an_empty_look_made_before_it_was_sent_and_the_readers_look_counts) {
  Group group(1);
  ASSERT_TRUE(lanes.Start(group.Pointers(), {7}, Marks()));
  Sender sender;
  for (int i = 0; i < 20; ++i) {
    // The reader's look, then the send: the datagram came after the look,
    // whether the lane found its socket empty since or not.
    const std::uint64_t beforeLook = Mark();
    lanes.LookEmpty();
    const std::uint64_t beforeSend = Mark();
    sender.Send(group.at, "x");
    ASSERT_TRUE(TakeUntil(handed.size() + 1));
    const Handed& h = handed.back();
    EXPECT_GT(h.emptyBefore, beforeLook) << i;
    EXPECT_LT(h.emptyBefore, beforeSend) << i << ": a look made after the datagram came";
  }
}

TEST_F(Lanes, a_look_at_a_socket_that_holds_a_datagram_marks_nothing) {
  // One batch of one datagram: once the lane holds the first, the second
  // waits on the socket until the reader takes the first.
  ReceiveLanes narrow{1, 1, 64};
  Group group(1);
  ASSERT_TRUE(narrow.Start(group.Pointers(), {3}, Marks()));
  Sender sender;
  sender.Send(group.at, "first");
  const std::uint64_t beforeSecond = Mark();
  sender.Send(group.at, "second");
  narrow.LookEmpty();
  ASSERT_TRUE(TakeUntil(narrow, 2));
  EXPECT_EQ(handed[1].bytes, "second");
  EXPECT_LT(handed[1].emptyBefore, beforeSecond) << "a look that found it waiting counted as empty";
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

  Group group(2);
  ASSERT_TRUE(lanes.Start(group.Pointers(), {1, 1}, Marks()));
  Sender sender;
  sender.Send(group.at, "again");
  ASSERT_TRUE(TakeUntil(1));
  EXPECT_EQ(handed.back().bytes, "again");
}

}  // namespace
