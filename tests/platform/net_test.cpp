/*
 * Tests the socket layer against the host's real loopback network: start and stop counting, error
 * numbers, TCP and UDP transfer, datagram batches, and waits that run on an emulated clock. Most
 * connection tests start from a LoopbackPair, which holds a listener, a client and the served end
 * already joined. Failures that are hard to provoke come from the process-wide fault switches,
 * which the Net fixture clears after each of its tests. The last test covers how datagram
 * addresses are confined to this machine through the stored identity.
 */
#include "platform/net.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <array>
#include <future>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/sync.h"
#include "support/deadline.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::FakeClock;
using testing_support::TempDir;

constexpr std::uint32_t kHost2 = 0x7F000002;  // 127.0.0.2

using testing_support::LoopbackPair;

class Net : public ::testing::Test {
 protected:
  // The switches outlive a test, and a failed ASSERT can leave one set. Clearing them here keeps
  // it from failing a call in a later test.
  ~Net() override { NetFaultSwitches().Clear(); }
};

TEST_F(Net, every_start_is_matched_by_one_stop) {
  ASSERT_EQ(SocketsStartup(), 0);
  ASSERT_EQ(SocketsStartup(), 0);
  EXPECT_EQ(SocketsCleanup(), 0);
  EXPECT_EQ(SocketsCleanup(), 0);
  // Two starts allow two stops; the third finds the count at zero. This also needs the count to be
  // zero when the test begins, so other tests must balance their starts.
  EXPECT_EQ(SocketsCleanup(), kSocketNotInitialised);
}

TEST_F(Net, fault_switches_fail_start_and_stop) {
  // A switch set to 1 fails one call and is then used up: the start below succeeds without
  // anything being cleared.
  NetFaultSwitches().startup = 1;
  EXPECT_EQ(SocketsStartup(), kSocketSystemNotReady);
  EXPECT_EQ(SocketsCleanup(), kSocketNotInitialised);  // the failed start counts for nothing
  ASSERT_EQ(SocketsStartup(), 0);
  NetFaultSwitches().cleanup = 1;
  EXPECT_EQ(SocketsCleanup(), kSocketNotInitialised);
  // The failed stop above did not lower the count, so the one successful start is still there to
  // be matched.
  EXPECT_EQ(SocketsCleanup(), 0);
}

TEST_F(Net, shutting_or_closing_a_listening_socket_wakes_the_thread_in_accept) {
  struct Way {
    const char* name;
    int (*end)(int fd);
  };
  for (const Way way : {Way{"shut down and closed", ShutdownAndClose}, Way{"shut down only", ShutdownListener}}) {
    SCOPED_TRACE(way.name);
    std::uint16_t port = 0;
    const int listener = testing_support::LoopbackListenerFd(port);
    ASSERT_GE(listener, 0);
    // The accept needs a thread of its own because it blocks with no client coming. The descriptor
    // is captured by value, so the thread does not depend on the loop's variable.
    auto accepted = std::async(std::launch::async, [listener] { return ::accept(listener, nullptr, nullptr); });
    // The accept may not block yet when the shutdown comes; it fails either way.
    EXPECT_EQ(way.end(listener), 0);
    // The wait is bounded so that an accept that is never woken shows as a failure here, before
    // get() would block on it.
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(accepted.get(), 0);
    // Nobody listens at the port any more, whether or not the descriptor is still open.
    Socket client;
    EXPECT_EQ(ConnectTcp({kLoopbackAddress, port}, client), kSocketConnectionRefused);
    // ShutdownAndClose has already given up the descriptor. Closing it a second time could hit an
    // unrelated one that had since received the same number.
    if (way.end == ShutdownListener) ::close(listener);
  }
}

TEST_F(Net, a_descriptor_that_is_no_socket_gives_its_error_number) {
  // The host reports a number that is not an open descriptor as EBADF; callers are to see the
  // platform's "not a socket" number instead.
  EXPECT_EQ(ShutdownAndClose(-1), kSocketNotSocket);
  EXPECT_EQ(ShutdownAndClose(1'000'000), kSocketNotSocket);
  EXPECT_EQ(SocketErrorFromErrno(ENOTCONN), kSocketNotConnected);
  EXPECT_EQ(SocketErrorFromErrno(EINTR), kSocketInterrupted);
}

// Each step is tried twice on the same socket: the switch fails the first try, and the second must
// succeed, which shows that an injected failure leaves the socket usable.
TEST_F(Net, socket_fault_switches_fail_their_steps_with_the_platform_numbers) {
  Socket socket;
  NetFaultSwitches().create = 1;
  EXPECT_EQ(CreateTcpSocket(socket), kSocketTooManyOpen);
  ASSERT_EQ(CreateTcpSocket(socket), kErrorSuccess);
  NetFaultSwitches().bind = 1;
  EXPECT_EQ(Bind(socket, {kLoopbackAddress, 0}), kSocketAddressInUse);
  ASSERT_EQ(Bind(socket, {kLoopbackAddress, 0}), kErrorSuccess);
  NetFaultSwitches().listen = 1;
  EXPECT_EQ(Listen(socket, 1), kSocketInvalidArgument);
  NetFaultSwitches().close = 1;
  EXPECT_EQ(socket.Close(), kSocketNotSocket);
  // Even a close that reports an error leaves the object without a descriptor, so nothing tries to
  // close it again later.
  EXPECT_FALSE(socket.IsValid());
}

TEST(DottedAddress, formats_and_parses_only_four_decimal_parts) {
  EXPECT_EQ(DottedAddress(kLoopbackAddress), "127.0.0.1");
  // The first part sits in the highest byte: C0 is 192, A8 is 168, 01 is 1 and 14 is 20.
  EXPECT_EQ(DottedAddress(0xC0A80114), "192.168.1.20");
  EXPECT_EQ(DottedAddress(0), "0.0.0.0");
  EXPECT_EQ(DottedAddress(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(DottedAddress(0x0A640509), "10.100.5.9");
  struct Case {
    std::string text;
    std::optional<std::uint32_t> address;
  };
  const std::vector<Case> cases = {
      {.text = "127.0.0.1", .address = kLoopbackAddress},
      {.text = "0.0.0.0", .address = 0},
      {.text = "255.255.255.255", .address = 0xFFFFFFFF},
      {.text = "127.0.0.256", .address = std::nullopt},
      {.text = "127.0.0", .address = std::nullopt},
      {.text = "127.0.0.1.5", .address = std::nullopt},
      {.text = "127.0.0.1 ", .address = std::nullopt},
      {.text = "1270.0.0.1", .address = std::nullopt},
      {.text = "", .address = std::nullopt},
      {.text = "a.b.c.d", .address = std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDottedAddress(c.text), c.address) << c.text;
}

TEST(SocketErrors, host_errors_become_the_platform_socket_numbers) {
  EXPECT_EQ(SocketErrorFromErrno(EADDRINUSE), kSocketAddressInUse);
  EXPECT_EQ(SocketErrorFromErrno(ECONNRESET), kSocketConnectionReset);
  // A write to a connection that is gone may fail with EPIPE or ECONNRESET depending on timing.
  // Both map to one number, so callers need only one check.
  EXPECT_EQ(SocketErrorFromErrno(EPIPE), kSocketConnectionReset);
  EXPECT_EQ(SocketErrorFromErrno(ECONNREFUSED), kSocketConnectionRefused);
  EXPECT_EQ(SocketErrorFromErrno(ETIMEDOUT), kSocketTimedOut);
  EXPECT_EQ(SocketErrorFromErrno(0), kErrorSuccess);
}

TEST(Tcp, second_bind_of_a_port_fails_with_address_in_use_and_reuse_allows_a_quick_rebind) {
  LoopbackPair pair;
  // A port with a live listener stays taken, reuse or not.
  Socket other;
  ASSERT_EQ(CreateTcpSocket(other), kErrorSuccess);
  ASSERT_EQ(SetReuseAddress(other), kErrorSuccess);
  EXPECT_EQ(Bind(other, pair.local), kSocketAddressInUse);

  // A server that closed first leaves its connection in TIME_WAIT: the
  // port binds again at once with SO_REUSEADDR.
  const Endpoint port = pair.local;
  // The served end has to close first. The side that closes first keeps the TIME_WAIT state, and
  // here that must be the server's port, not the client's temporary one.
  pair.served.Close();
  pair.client.Close();
  pair.listener.Close();
  Socket again;
  ASSERT_EQ(CreateTcpSocket(again), kErrorSuccess);
  // The option is consulted when the port is bound, so it has to be set before Bind.
  ASSERT_EQ(SetReuseAddress(again), kErrorSuccess);
  EXPECT_EQ(Bind(again, port), kErrorSuccess);
  EXPECT_EQ(Listen(again, 1), kErrorSuccess);
}

TEST(Tcp, a_large_block_arrives_whole_and_a_close_reads_as_zero_bytes) {
  LoopbackPair pair;
  ASSERT_EQ(SetNoDelay(pair.served), kErrorSuccess);
  std::string block(3'000'000, '\0');
  // As 7 is odd, the pattern passes through all 256 byte values before it repeats, so shifted data
  // is likely to show. For example, i = 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  // Sending on a second thread lets the loop below drain the connection; on one thread, a send
  // that filled the socket buffers could block for good.
  std::thread sender([&] {
    std::size_t sent = 0;
    EXPECT_EQ(SendAll(pair.served, block, sent), kErrorSuccess);
    EXPECT_EQ(sent, block.size());
    pair.served.Close();
  });
  std::string got;
  std::vector<char> buffer(65536);
  for (;;) {
    std::size_t n = 0;
    ASSERT_EQ(Receive(pair.client, buffer, n), kErrorSuccess);
    // Success with zero bytes is how the peer's close is reported, and it is the only normal way
    // out of this loop.
    if (n == 0) break;
    got.append(buffer.data(), n);
  }
  sender.join();
  EXPECT_EQ(got, block);
}

TEST(Tcp, a_receive_that_never_waits_answers_would_block_until_data_is_there) {
  LoopbackPair pair;
  std::array<char, 16> buffer{};
  // A value no call would give for this buffer, so the check for 0 proves that Receive sets the
  // count even when it has nothing to deliver.
  std::size_t n = 99;
  EXPECT_EQ(Receive(pair.client, buffer, n, ReceiveWait::kNever), kSocketWouldBlock);
  EXPECT_EQ(n, 0u);
  std::size_t sent = 0;
  ASSERT_EQ(SendAll(pair.served, std::string_view("abc"), sent), kErrorSuccess);
  std::string got;
  while (got.size() < 3) {
    ASSERT_EQ(WaitReadableOrWoken(pair.client.fd(), -1), WaitResult::kReady);
    // TCP may deliver the three bytes in pieces, so each read asks only for what is missing: after
    // one byte, for two.
    ASSERT_EQ(Receive(pair.client, std::span<char>(buffer.data(), 3 - got.size()), n, ReceiveWait::kNever),
              kErrorSuccess);
    got.append(buffer.data(), n);
  }
  EXPECT_EQ(got, "abc");
  pair.served.Close();
  ASSERT_EQ(WaitReadableOrWoken(pair.client.fd(), -1), WaitResult::kReady);
  EXPECT_EQ(Receive(pair.client, buffer, n, ReceiveWait::kNever), kErrorSuccess);
  EXPECT_EQ(n, 0u);  // the peer's close
}

TEST(Tcp, a_client_can_connect_from_another_loopback_address) {
  LoopbackPair pair(kHost2);
  EXPECT_EQ(pair.peer.address, kHost2);
  EXPECT_EQ(DottedAddress(pair.peer.address), "127.0.0.2");
}

// By default, writing to a connection the peer has closed raises SIGPIPE, which would end the
// whole test process. Reaching the final check at all is part of what is tested.
TEST(Tcp, send_to_a_closed_peer_reports_an_error_instead_of_a_signal) {
  LoopbackPair pair;
  pair.client.Close();
  std::size_t sent = 0;
  long error = kErrorSuccess;
  // The first send may still be taken by the kernel; a later one sees the reset.
  for (int i = 0; i < 50 && error == kErrorSuccess; ++i) error = SendAll(pair.served, std::string(65536, 'x'), sent);
  EXPECT_EQ(error, kSocketConnectionReset);
}

TEST(Udp, datagrams_keep_their_bounds_and_a_long_one_is_cut) {
  Socket receiver, sender;
  ASSERT_EQ(CreateUdpSocket(receiver), kErrorSuccess);
  ASSERT_EQ(Bind(receiver, {kLoopbackAddress, 0}), kErrorSuccess);
  Endpoint at;
  // Port 0 lets the host choose a free port, so the real one has to be read back before anything
  // can be sent to it.
  ASSERT_EQ(LocalEndpoint(receiver, at), kErrorSuccess);
  ASSERT_EQ(CreateUdpSocket(sender), kErrorSuccess);
  ASSERT_EQ(SendDatagram(sender, at, std::string_view("first")), kErrorSuccess);
  ASSERT_EQ(SendDatagram(sender, at, std::string_view("a longer second")), kErrorSuccess);

  // "first" fits with its 5 bytes. "a longer second" has 15, so 8 are kept, the call reports the
  // cut, and the rest is lost rather than left for the next read.
  char buffer[8];
  std::size_t n = 0;
  Endpoint from;
  ASSERT_EQ(ReceiveDatagram(receiver, buffer, n, from), kErrorSuccess);
  EXPECT_EQ(std::string(buffer, n), "first");
  EXPECT_EQ(from.address, kLoopbackAddress);
  EXPECT_EQ(ReceiveDatagram(receiver, buffer, n, from), kSocketMessageTooLong);
  EXPECT_EQ(std::string(buffer, n), "a longer");
}

TEST(Udp, a_burst_larger_than_the_hosts_default_buffer_waits_whole_in_a_raised_one) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may lift the host's limit";
  Socket receiver, sender;
  ASSERT_EQ(CreateUdpSocket(receiver), kErrorSuccess);
  // The buffer is raised before anything is sent. It comes to about 2 KiB for each of the 2000
  // datagrams, since the host charges its own bookkeeping for a datagram as well as the single
  // byte it carries.
  ASSERT_EQ(SetReceiveBuffer(receiver, 4 * 1024 * 1024), kErrorSuccess);
  ASSERT_EQ(Bind(receiver, {kLoopbackAddress, 0}), kErrorSuccess);
  Endpoint at;
  ASSERT_EQ(LocalEndpoint(receiver, at), kErrorSuccess);
  ASSERT_EQ(CreateUdpSocket(sender), kErrorSuccess);
  // The host's default holds a few hundred small datagrams; none is read meanwhile.
  constexpr int kBurst = 2000;
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(SendDatagram(sender, at, std::string_view("x")), kErrorSuccess);
  int arrived = 0;
  char buffer[8];
  std::size_t n = 0;
  Endpoint from;
  // A datagram dropped by the host never comes: the wait for it ends the count.
  while (arrived < kBurst && WaitReadable(receiver.fd(), SystemClock(), std::chrono::seconds(5)) == WaitResult::kReady &&
         ReceiveDatagram(receiver, buffer, n, from) == kErrorSuccess)
    ++arrived;
  EXPECT_EQ(arrived, kBurst);
}

// A datagram socket on 127.0.0.1 with `texts` waiting on it, in order.
struct WaitingDatagrams {
  // Uses EXPECT throughout because gtest's ASSERT macros cannot return from a constructor. The
  // sender is bound explicitly so that its address is known in `from` and can be compared with
  // what a receiver reports.
  explicit WaitingDatagrams(const std::vector<std::string>& texts) {
    EXPECT_EQ(CreateUdpSocket(receiver), kErrorSuccess);
    EXPECT_EQ(Bind(receiver, {kLoopbackAddress, 0}), kErrorSuccess);
    EXPECT_EQ(LocalEndpoint(receiver, at), kErrorSuccess);
    EXPECT_EQ(CreateUdpSocket(sender), kErrorSuccess);
    EXPECT_EQ(Bind(sender, {kLoopbackAddress, 0}), kErrorSuccess);
    EXPECT_EQ(LocalEndpoint(sender, from), kErrorSuccess);
    for (const std::string& text : texts) EXPECT_EQ(SendDatagram(sender, at, text), kErrorSuccess);
  }
  Socket receiver, sender;
  Endpoint at, from;
};

// Every datagram `batch` takes from `socket`, a batch at a time, until none waits.
std::vector<std::string> ReadAll(Socket& socket, DatagramBatch& batch) {
  std::vector<std::string> texts;
  for (;;) {
    batch.Clear();
    // An error of any kind ends the loop, and an empty socket counts as one. The call must
    // therefore answer at once when nothing is queued, or this would never return.
    if (ReceiveDatagramBatch(socket, batch) != kErrorSuccess) return texts;
    // The texts are copied out as strings because the next round reads into the same batch.
    for (std::size_t i = 0; i < batch.size(); ++i) texts.emplace_back(batch.bytes(i));
  }
}

TEST(DatagramBatch, a_copy_or_a_moved_batch_reads_into_its_own_buffers) {
  WaitingDatagrams socket({"one", "two", "three"});
  // Room for one datagram means each read takes exactly one and leaves the others queued, so the
  // original, the copy and the moved batch each get a different text.
  DatagramBatch original(1, 16);
  ASSERT_EQ(ReceiveDatagramBatch(socket.receiver, original), kErrorSuccess);
  DatagramBatch copy = original;
  copy.Clear();
  ASSERT_EQ(ReceiveDatagramBatch(socket.receiver, copy), kErrorSuccess);
  EXPECT_EQ(copy.bytes(0), "two");
  // The sender's address has to land in the copy as well, not only the bytes.
  EXPECT_EQ(copy.from(0), socket.from);
  EXPECT_EQ(original.bytes(0), "one") << "the copy read into the original's buffer";
  DatagramBatch moved = std::move(copy);
  moved.Clear();
  ASSERT_EQ(ReceiveDatagramBatch(socket.receiver, moved), kErrorSuccess);
  EXPECT_EQ(moved.bytes(0), "three");
  EXPECT_EQ(original.bytes(0), "one");
}

TEST(DatagramBatch, batches_read_on_two_threads_at_once_each_take_their_own_sockets_datagrams) {
  // More than a batch holds, so that each thread reads many times over.
  constexpr int kEach = 48;
  std::array<std::vector<std::string>, 2> sent;
  for (int i = 0; i < kEach; ++i) {
    sent[0].push_back("first " + std::to_string(i));
    sent[1].push_back("second " + std::to_string(i));
  }
  WaitingDatagrams first(sent[0]), second(sent[1]);
  std::array<std::vector<std::string>, 2> read;
  std::atomic<int> ready{0};
  const auto reader = [&](Socket& socket, std::vector<std::string>& into) {
    // Each thread has its own batch. With room for 4, the 48 datagrams take at least 12 reads,
    // which gives the two threads many chances to disturb each other if they shared state.
    DatagramBatch batch(4, 32);
    // Both threads begin together, so that their reads overlap.
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    into = ReadAll(socket, batch);
  };
  std::thread other(reader, std::ref(second.receiver), std::ref(read[1]));
  reader(first.receiver, read[0]);
  // The other thread writes read[1], so it has to be finished before the comparison.
  other.join();
  EXPECT_EQ(read[0], sent[0]);
  EXPECT_EQ(read[1], sent[1]);
}

TEST(WaitReadable, the_time_out_runs_on_the_given_clock) {
  FakeClock clock;
  LoopbackPair pair;
  const std::uint64_t start = clock.TickCount64();
  std::atomic<bool> done{false};
  // Steps the fake clock by one second at a time until the wait has ended:
  // the wait ends once ten seconds have passed on the fake clock, long
  // before ten real seconds.
  std::thread stepper([&] {
    while (!done) {
      clock.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const WaitResult result = WaitReadable(pair.served.fd(), clock, std::chrono::seconds(10));
  // Taken before the stepper is stopped, so the clock may have moved on since the wait ended. That
  // is why the check below is for at least 10,000 ms and not for an exact value.
  const std::uint64_t waited = clock.TickCount64() - start;
  // Must come before the join, since the stepper loops until it sees this flag.
  done = true;
  stepper.join();
  EXPECT_EQ(result, WaitResult::kTimedOut);
  EXPECT_GE(waited, 10'000u);
}

TEST(WaitReadable, a_clock_that_runs_by_itself_is_waited_on_whole_and_a_hand_moved_one_in_slices) {
  const auto real = CreateRealClock();
  // Sixty emulated seconds pass in each real one, so 10 s takes 10,000 / 60 = 166.7 ms, rounded up
  // to 167, and a day takes 86,400,000 / 60 = 1,440,000 ms.
  const auto fast = CreateScaledClock(60.0, 0);
  FakeClock hand;
  struct Case {
    const char* name;
    Clock& clock;
    std::chrono::milliseconds timeout;
    // The real time to block, in poll's terms: 0 returns at once and -1 has no limit. A hand-moved
    // clock can jump at any moment, so its wait is cut into slices, after which the clock can be
    // looked at again.
    int pollMs;
  };
  const std::vector<Case> cases = {
      {.name = "real, thirty seconds", .clock = *real, .timeout = std::chrono::seconds(30), .pollMs = 30'000},
      {.name = "real, without limit", .clock = *real, .timeout = kInfinite, .pollMs = -1},
      {.name = "real, nothing left", .clock = *real, .timeout = std::chrono::milliseconds(0), .pollMs = 0},
      // Rounded up: the wait never ends before its emulated deadline.
      {.name = "sixty times faster", .clock = *fast, .timeout = std::chrono::seconds(10), .pollMs = 167},
      {.name = "sixty times faster, a day", .clock = *fast, .timeout = std::chrono::hours(24), .pollMs = 1'440'000},
      {.name = "moved by hand", .clock = hand, .timeout = std::chrono::seconds(30),
       .pollMs = static_cast<int>(kHandClockSlice.count())},
      {.name = "moved by hand, nothing left", .clock = hand, .timeout = std::chrono::milliseconds(0), .pollMs = 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PollTimeoutFor(c.clock, c.timeout), c.pollMs) << c.name;
}

TEST(WaitReadable, data_a_close_or_the_wake_event_end_the_wait) {
  // Nothing advances this clock, so the ten-second limit never falls due and each wait below has
  // to end through its own event.
  FakeClock clock;
  {
    LoopbackPair pair;
    std::size_t sent = 0;
    SendAll(pair.client, std::string_view("x"), sent);
    EXPECT_EQ(WaitReadable(pair.served.fd(), clock, std::chrono::seconds(10)), WaitResult::kReady);
  }
  {
    LoopbackPair pair;
    pair.client.Close();
    EXPECT_EQ(WaitReadable(pair.served.fd(), clock, std::chrono::seconds(10)), WaitResult::kReady);
  }
  {
    LoopbackPair pair;
    ManualResetEvent stop(clock);
    // The event is set before either wait begins and stays set after the first, so both waits must
    // notice a state that already holds, not just a change.
    stop.Set();
    EXPECT_EQ(WaitReadable(pair.served.fd(), clock, std::chrono::seconds(10), stop.PollFd()), WaitResult::kWoken);
    EXPECT_EQ(WaitReadableOrWoken(pair.listener.fd(), stop.PollFd()), WaitResult::kWoken);
  }
}


}  // namespace

namespace {

TEST(MachineDatagramAddress, keeps_datagrams_on_this_machine_unless_os_xml_allows_real_sends) {
  testing_support::TestMachine machine;
  struct Case {
    std::uint32_t to;
    // The address expected while real sends are off: the first part becomes 127 and the lower 24
    // bits are kept, so different targets stay apart unless they differ only in that part.
    std::uint32_t confined;
  };
  const std::vector<Case> cases = {
      {0xC0A801FF, 0x7FA801FF},  // 192.168.1.255 -> 127.168.1.255
      {0xFFFFFFFF, 0x7FFFFFFF},  // the limited broadcast
      {0x0A000005, 0x7F000005},
      {0x7F000001, 0x7F000001},  // loopback stays
      {0x7F0A0B0C, 0x7F0A0B0C},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::MachineDatagramAddress(c.to), c.confined) << c.to;

  // The identity is read, changed and written back whole, so the other settings keep their values.
  platform::OsIdentity identity = platform::ReadOsIdentity();
  EXPECT_FALSE(identity.realBroadcasts);
  identity.realBroadcasts = true;
  ASSERT_TRUE(platform::WriteOsIdentity(identity));
  EXPECT_TRUE(platform::ReadOsIdentity().realBroadcasts);
  // The same process now gets each address back unchanged, so the stored setting takes effect
  // without a restart.
  for (const Case& c : cases) EXPECT_EQ(platform::MachineDatagramAddress(c.to), c.to) << c.to;
}

}  // namespace
