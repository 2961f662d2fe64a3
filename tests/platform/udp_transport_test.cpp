#include "platform/udp_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/console_control.h"
#include "platform/sync.h"
#include "support/stepping_clock.h"

namespace {

using platform::Endpoint;

// A line of the UDP table: the local end "ADDR:PORT" in the kernel's hex form, the owner and the inode.
std::string UdpLine(const char* local, int uid, int inode) {
  return "  1: " + std::string(local) + " 00000000:0000 07 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + "        0 " + std::to_string(inode) + " 2 0000000000000000 0\n";
}

TEST(UdpSocketOwner, finds_the_socket_by_its_local_end_preferring_an_exact_address) {
  const std::string table =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n" +
      UdpLine("00000000:C351", 1001, 11) +  // 0.0.0.0:50001, bob
      UdpLine("0100007F:C351", 1000, 12) +  // 127.0.0.1:50001, alice
      UdpLine("00000000:C352", 1002, 13) +  // 0.0.0.0:50002
      UdpLine("0200007F:C353", 1003, 14);   // 127.0.0.2:50003
  struct Case {
    Endpoint peer;
    std::optional<std::uint32_t> uid;
  };
  const std::vector<Case> cases = {
      {{platform::kLoopbackAddress, 50001}, 1000},
      {{platform::kLoopbackAddress, 50002}, 1002},  // sent without binding: the wildcard address
      {{platform::kLoopbackAddress, 50003}, std::nullopt},
      {{0x7F000002, 50003}, 1003},
      {{platform::kLoopbackAddress, 50009}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto owner = platform::FindUdpSocketOwner(table, c.peer);
    EXPECT_EQ(owner ? std::optional<std::uint32_t>(owner->uid) : std::nullopt, c.uid) << c.peer.port;
  }
  EXPECT_FALSE(platform::FindUdpSocketOwner("", {platform::kLoopbackAddress, 1}));
}

TEST(UdpSocketOwner, the_owner_of_a_real_socket_is_this_processs_user) {
  platform::Socket bound;
  ASSERT_EQ(platform::CreateUdpSocket(bound), platform::kErrorSuccess);
  ASSERT_EQ(platform::Bind(bound, {platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  Endpoint local;
  ASSERT_EQ(platform::LocalEndpoint(bound, local), platform::kErrorSuccess);
  const auto owner = platform::CreateLinuxLoopbackPeers()->OwnerOfUdpPeer(local);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->uid, ::getuid());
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
  EXPECT_EQ(transport->PeerOwner(self), std::optional<std::uint32_t>(::getuid()));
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
