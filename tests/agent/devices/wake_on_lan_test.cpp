/*
 * Checks the sending of wake-up packets by receiving them on real UDP sockets on the loopback
 * network. Two plain tests cover the parsing of MAC addresses and target entries; the WakeSender
 * tests call the sender directly or through the wake-up request, then read the packets from a
 * Receiver and the log lines from the capturing log. A Receiver has to exist before the sender
 * runs, because its port goes into the settings. The tests that install the hooks reset the agent
 * state at their end, as the fixture does not do it.
 */
#include "agent/devices/wake_on_lan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent/app/agent_reset.h"
#include "agent/base/worker_slots.h"
#include "agent/devices/device_control.h"
#include "agent/requests/snooze_requests.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "support/fake_clock.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::CapturingLog;
using testing_support::TestMachine;

// A UDP receiver on `address` at a port the system picks.
struct Receiver {
  // Port 0 lets the system choose, so the real port is read back after binding. Datagrams that
  // arrive from then on wait in the socket's queue, which lets a test send first and call Next()
  // afterwards.
  explicit Receiver(std::uint32_t address = platform::kLoopbackAddress) {
    EXPECT_EQ(platform::CreateUdpSocket(socket), 0);
    EXPECT_EQ(platform::Bind(socket, {address, 0}), 0);
    platform::Endpoint local;
    EXPECT_EQ(platform::LocalEndpoint(socket, local), 0);
    port = local.port;
  }
  // The next datagram, or nothing within a few seconds.
  std::optional<std::vector<std::uint8_t>> Next() {
    // Larger than the 102 bytes expected, so a packet that is too long shows up as a difference
    // instead of being cut to the right size.
    std::vector<char> buffer(512);
    if (platform::WaitReadable(socket.fd(), platform::SystemClock(), std::chrono::seconds(5)) !=
        platform::WaitResult::kReady)
      return std::nullopt;
    std::size_t received = 0;
    platform::Endpoint from;
    if (platform::ReceiveDatagram(socket, buffer, received, from) != 0) return std::nullopt;
    return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received));
  }
  platform::Socket socket;
  std::uint16_t port = 0;
};

// Six bytes of 0xFF followed by the address 16 times: 6 + 16 × 6 = 102 bytes for a full six-byte
// address.
std::vector<std::uint8_t> Expected(std::initializer_list<std::uint8_t> mac) {
  std::vector<std::uint8_t> packet(6, 0xFF);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), mac);
  return packet;
}

// The port goes in as text, as the settings carry it. `entries` must fit in the WakeAddress array,
// since nothing here checks the index.
WakeUPCtrlsettings Targets(std::uint16_t port, std::vector<std::u16string> entries, std::u16string broadcast = u"") {
  WakeUPCtrlsettings s;
  s.UDPPortNumber = platform::Utf8ToUtf16(std::to_string(port));
  s.Multi_Broad_Cast = broadcast;
  for (std::size_t i = 0; i < entries.size(); ++i) s.WakeAddress[i] = entries[i];
  s.WakeAddressCount = static_cast<std::int32_t>(entries.size());
  return s;
}

TEST(WakeMac, reads_up_to_six_hexadecimal_groups) {
  struct Case {
    const char* text;
    MacAddress want;
  };
  // In "1234-2-3-4-5-6" the first group is read as "123", which is 0x123, and its low eight bits
  // give 0x23. By the same rule "1FF" gives 0xFF. Bad or missing groups become 0 and do not make
  // the parse fail.
  const std::vector<Case> cases = {
      {"00-1A-2B-3C-4D-5E", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"00:1a:2b:3c:4d:5e", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"00-1a:2B-3c:4D-5e", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"0A-0B-0C", {0x0A, 0x0B, 0x0C, 0, 0, 0}},             // missing groups are 0
      {"1FF-2-3-4-5-6", {0xFF, 2, 3, 4, 5, 6}},               // low eight bits
      {"1234-2-3-4-5-6", {0x23, 2, 3, 4, 5, 6}},              // three characters a group
      {"zz-1-2-3-4-5", {0, 1, 2, 3, 4, 5}},                   // not hexadecimal: 0
      {"1-2-3-4-5-6-7-8", {1, 2, 3, 4, 5, 6}},                // after the sixth separator
      {"", {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseWakeMac(c.text), c.want) << c.text;
}

TEST(WakeEntry, splits_at_the_first_bar_and_an_entry_without_one_is_all_mac) {
  const WakeTarget both = SplitWakeEntry(u"192.168.1.255|00-1A-2B-3C-4D-5E");
  EXPECT_EQ(both.address, "192.168.1.255");
  EXPECT_EQ(both.mac, "00-1A-2B-3C-4D-5E");
  const WakeTarget macOnly = SplitWakeEntry(u"00-1A-2B-3C-4D-5E");
  EXPECT_EQ(macOnly.address, "");
  EXPECT_EQ(macOnly.mac, "00-1A-2B-3C-4D-5E");
}

class WakeSender : public ::testing::Test {
 protected:
  TestMachine machine_;
  CapturingLog log_;
};

// Both spellings of the address must give the same packet, so the order in which the two arrive
// does not matter.
TEST_F(WakeSender, sends_the_102_byte_packet_to_each_target_for_dash_and_colon_macs) {
  Receiver receiver;
  WakeOnLanSender(Targets(receiver.port, {u"127.0.0.1|00-1A-2B-3C-4D-5E", u"127.0.0.1|00:1a:2b:3c:4d:5e"}));
  const auto want = Expected({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
  ASSERT_EQ(want.size(), 102u);
  for (int i = 0; i < 2; ++i) {
    const auto packet = receiver.Next();
    ASSERT_TRUE(packet.has_value()) << i;
    EXPECT_EQ(*packet, want) << i;
  }
  EXPECT_TRUE(log_.Has("InfoS:WakeUp", kLogInfo));
  EXPECT_TRUE(log_.Has("InfoSs:WakeUp", kLogInfo));
}

TEST_F(WakeSender, a_target_beyond_this_machine_is_sent_on_the_loopback_network) {
  // 192.168.1.255 stays on this machine as 127.168.1.255.
  Receiver receiver(0x7FA801FF);
  WakeOnLanSender(Targets(receiver.port, {u"192.168.1.255|01-02-03-04-05-06"}));
  const auto packet = receiver.Next();
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, Expected({1, 2, 3, 4, 5, 6}));
}

TEST_F(WakeSender, a_broadcast_address_longer_than_five_characters_gets_a_second_packet) {
  Receiver receiver;
  WakeOnLanSender(Targets(receiver.port, {u"127.0.0.1|01-02-03-04-05-06"}, u"127.0.0.1"));
  EXPECT_TRUE(receiver.Next().has_value());
  EXPECT_TRUE(receiver.Next().has_value());

  Receiver short_;
  WakeOnLanSender(Targets(short_.port, {u"127.0.0.1|01-02-03-04-05-06"}, u"1.1.1"));
  EXPECT_TRUE(short_.Next().has_value());
  testing_support::FakeClock clock;
  // A wait of zero merely looks at what has already arrived. That is enough, because the sender
  // has returned and the first packet has been read.
  EXPECT_EQ(platform::WaitReadable(short_.socket.fd(), clock, std::chrono::milliseconds(0)),
            platform::WaitResult::kTimedOut);
}

TEST_F(WakeSender, no_target_sends_nothing_but_logs_both_lines_and_no_socket_is_logged) {
  WakeOnLanSender(Targets(9, {}));
  EXPECT_TRUE(log_.Has("InfoS:WakeUp", kLogInfo));
  EXPECT_TRUE(log_.Has("InfoSs:WakeUp", kLogInfo));

  Receiver receiver;
  platform::NetFaultSwitches().create = 1;
  WakeOnLanSender(Targets(receiver.port, {u"127.0.0.1|01-02-03-04-05-06"}));
  // This fixture has no destructor that resets the switches, so the test clears them before the
  // next one runs.
  platform::NetFaultSwitches().Clear();
  EXPECT_TRUE(log_.Has("ErrorNo:4\tCode:10024"));
}

// The broadcast field is empty, so each request yields one packet, and two requests must yield
// two.
TEST_F(WakeSender, a_wake_up_request_starts_the_installed_sender_as_a_worker_the_stop_waits_for) {
  Receiver receiver;
  InstallDeviceControl();
  const std::string details = "<details><Multi_Broad_Cast></Multi_Broad_Cast><UDPPortNumber>" +
                              std::to_string(receiver.port) +
                              "</UDPPortNumber><StatusUpdate>Yes</StatusUpdate><WakeAddress>"
                              "<Mac_IP>127.0.0.1|0A-0B-0C-0D-0E-0F</Mac_IP></WakeAddress></details>";
  const auto request = testing_support::RequestXml("WakeUPNodes", details);
  EXPECT_EQ(testing_support::ReadReply(HandleWakeUPNodes(testing_support::MakeRequest(), request)).status, "Success");
  EXPECT_TRUE(WorkerStarted(kSlotWakeOnLan));
  // A second request's sender follows the first in the same slot.
  EXPECT_EQ(testing_support::ReadReply(HandleWakeUPNodes(testing_support::MakeRequest(), request)).status, "Success");
  const std::size_t slot[] = {kSlotWakeOnLan};
  EXPECT_TRUE(WaitForWorkers(slot, std::chrono::minutes(2)));
  for (int i = 0; i < 2; ++i) {
    const auto packet = receiver.Next();
    ASSERT_TRUE(packet.has_value()) << i;
    EXPECT_EQ(*packet, Expected({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
  }
  // Both senders ended in full: neither was let go before its last line.
  ASSERT_TRUE(WaitForAllWorkersToExit(std::chrono::minutes(2)));
  const auto lines = log_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::pair<int, std::string>{kLogInfo, "InfoSs:WakeUp"}), 2);
  ResetAgentState();
}

// The request still answers "Success" when the worker cannot be created. The failure shows in the
// log and in the slot, which does not count as started.
TEST_F(WakeSender, a_sender_that_cannot_be_started_is_logged_by_the_request) {
  InstallDeviceControl();
  WorkerFaultSwitches().create[kSlotWakeOnLan] = 1;
  const auto reply = HandleWakeUPNodes(
      testing_support::MakeRequest(),
      testing_support::RequestXml("WakeUPNodes", "<details><UDPPortNumber>9</UDPPortNumber><WakeAddress>"
                                                 "<Mac_IP>127.0.0.1|0A-0B-0C-0D-0E-0F</Mac_IP></WakeAddress></details>"));
  EXPECT_EQ(testing_support::ReadReply(reply).status, "Success");
  EXPECT_TRUE(log_.Has("ErrorN0W:10\tCode:8"));
  EXPECT_FALSE(WorkerStarted(kSlotWakeOnLan));
  ResetAgentState();
}

}  // namespace
