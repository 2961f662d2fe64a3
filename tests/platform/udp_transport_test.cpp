#include "platform/udp_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/console_control.h"
#include "platform/sync.h"
#include "support/fake_clock.h"
#include "support/stepping_clock.h"

namespace {

using platform::Endpoint;

// The owners a lookup gives, as a test sets them, and how often it was asked.
struct ScriptedOwners {
  std::map<std::uint16_t, std::optional<std::uint32_t>> byPort;
  int lookups = 0;
  platform::UdpPeerOwnerMemory::Lookup lookup() {
    return [this](const Endpoint& peer) -> std::optional<std::uint32_t> {
      ++lookups;
      const auto it = byPort.find(peer.port);
      return it != byPort.end() ? it->second : std::nullopt;
    };
  }
};

TEST(UdpPeerOwnerMemory, a_senders_owner_is_remembered_for_its_time_on_the_clock) {
  testing_support::FakeClock clock;
  ScriptedOwners owners;
  owners.byPort = {{50001, 1000}, {50002, std::nullopt}};
  platform::UdpPeerOwnerMemory memory(clock, owners.lookup());
  const Endpoint alice{platform::kLoopbackAddress, 50001};
  const Endpoint gone{platform::kLoopbackAddress, 50002};
  const Endpoint otherAddress{0x7F000002, 50001};
  struct Step {
    const char* name;
    std::chrono::milliseconds advance;
    std::optional<std::uint32_t> ownerNow;  // what the kernel says of 50001 from this step on
    Endpoint peer;
    std::optional<std::uint32_t> owner;
    int lookups;  // in all, after the step
  };
  using std::chrono::milliseconds;
  const auto almost = platform::kUdpPeerOwnerMemory - milliseconds(1);
  const std::vector<Step> steps = {
      {"first datagram: looked up", milliseconds(0), 1000, alice, 1000, 1},
      {"again at once: remembered", milliseconds(0), 1000, alice, 1000, 1},
      // The port changed hands: the old owner stands until its time is up.
      {"the port taken by another user, within the time", almost, 1001, alice, 1000, 1},
      {"the time is up: looked up again", milliseconds(1), 1001, alice, 1001, 2},
      {"the same port on another address is another sender", milliseconds(0), 1001, otherAddress, 1001, 3},
      {"an unknown owner is looked up", milliseconds(0), 1001, gone, std::nullopt, 4},
      {"and remembered as unknown", almost, 1001, gone, std::nullopt, 4},
      {"until its time is up", milliseconds(1), 1001, gone, std::nullopt, 5},
  };
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    owners.byPort[50001] = s.ownerNow;
    EXPECT_EQ(memory.OwnerOf(s.peer), s.owner) << s.name;
    EXPECT_EQ(owners.lookups, s.lookups) << s.name;
  }
  // A new socket forgets every sender.
  memory.Forget();
  EXPECT_EQ(memory.OwnerOf(gone), std::nullopt);
  EXPECT_EQ(owners.lookups, 6);
}

TEST(UdpPeerOwnerMemory, more_senders_than_it_holds_are_looked_up_each_time) {
  testing_support::FakeClock clock;
  ScriptedOwners owners;
  platform::UdpPeerOwnerMemory memory(clock, owners.lookup());
  for (std::uint32_t i = 0; i < platform::kUdpPeerOwnersRemembered; ++i)
    memory.OwnerOf({platform::kLoopbackAddress + 1, static_cast<std::uint16_t>(1 + i)});
  const int filled = owners.lookups;
  const Endpoint late{platform::kLoopbackAddress, 65000};
  memory.OwnerOf(late);
  memory.OwnerOf(late);
  EXPECT_EQ(owners.lookups, filled + 2);
  // Once the remembered ones are out of time, there is room again.
  clock.Advance(platform::kUdpPeerOwnerMemory);
  memory.OwnerOf(late);
  memory.OwnerOf(late);
  EXPECT_EQ(owners.lookups, filled + 3);
}

TEST(UdpPeerOwnerMemory, the_host_transport_finds_the_owner_of_its_peer_and_remembers_it) {
  // The kernel's answer for a real socket of this process, then the same
  // answer after the socket has gone, until the time is up.
  testing_support::FakeClock clock;
  auto transport = platform::CreateUdpTransport(clock);
  ASSERT_EQ(transport->Create(), platform::kErrorSuccess);
  ASSERT_EQ(transport->Bind({platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  platform::Socket sender;
  ASSERT_EQ(platform::CreateUdpSocket(sender), platform::kErrorSuccess);
  ASSERT_EQ(platform::Bind(sender, {platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
  Endpoint peer;
  ASSERT_EQ(platform::LocalEndpoint(sender, peer), platform::kErrorSuccess);
  EXPECT_EQ(transport->PeerOwner(peer), std::optional<std::uint32_t>(::geteuid()));
  sender.Close();
  EXPECT_EQ(transport->PeerOwner(peer), std::optional<std::uint32_t>(::geteuid()));
  clock.Advance(platform::kUdpPeerOwnerMemory);
  EXPECT_EQ(transport->PeerOwner(peer), std::nullopt);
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
