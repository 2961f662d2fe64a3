// The console's exchange against a fake agent on loopback: a listener that
// reads the request frame and then answers as scripted.

#include "console/client/agent_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/request_frame.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "support/deadline.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/other_user.h"
#include "support/test_env.h"

namespace zlv::console {
namespace {

using namespace std::chrono_literals;

const std::u16string kRequest =
    u"<?xml version='1.0'?><zlvp version=\"1.0\"><request><MessageId>m</MessageId>"
    u"<operation>GetSystemstatus</operation></request></zlvp>";
const std::u16string kReply = u"<zlvp version=\"1.0\"><response><status>Success</status></response></zlvp>";

// A test channel: a small capacity so that an oversize reply is cheap to make.
const AgentChannel kSmallChannel{"TestChannel", 200, 10s};

// The raw bytes of a header that states `total`.
std::string Header(const std::string& digits) {
  std::string header;
  for (const char c : digits) {
    header.push_back(c);
    header.push_back('\0');
  }
  return header;
}

// One connection served by a script on a thread of its own. The script gets
// the connection after the request frame has been read whole.
class FakeAgent {
 public:
  using Script = std::function<void(platform::Socket&)>;

  explicit FakeAgent(Script script) {
    EXPECT_EQ(platform::CreateTcpSocket(listener_), platform::kErrorSuccess);
    EXPECT_EQ(platform::Bind(listener_, {platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
    EXPECT_EQ(platform::Listen(listener_, 1), platform::kErrorSuccess);
    platform::Endpoint local;
    platform::LocalEndpoint(listener_, local);
    port_ = local.port;
    thread_ = std::thread([this, script = std::move(script)] {
      platform::Socket connection;
      platform::Endpoint peer;
      if (platform::Accept(listener_, connection, peer) != platform::kErrorSuccess) return;
      auto request = testing_support::ReadReplyFrame(connection);
      if (request) received_ = *request;
      script(connection);
      // Keep the connection until the client has finished with it.
      done_.Wait(5'000ms);
    });
  }
  ~FakeAgent() {
    done_.Set();
    platform::ShutdownBoth(listener_);
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // Lets the scripted connection go (the test's client is done).
  void Release() { done_.Set(); }
  const std::u16string& received() const { return received_; }

 private:
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::u16string received_;
  platform::ManualResetEvent done_{platform::SystemClock()};
};

void Send(platform::Socket& socket, std::string_view bytes) {
  std::size_t sent = 0;
  platform::SendAll(socket, std::span<const char>(bytes.data(), bytes.size()), sent);
}

struct ExchangeCase {
  const char* name;
  FakeAgent::Script script;
  ExchangeStatus expected;
  std::u16string reply = {};
};

class ExchangeTable : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeTable, reads_the_reply_or_names_the_failure) {
  const ExchangeCase& c = GetParam();
  FakeAgent agent(c.script);
  ExchangeOptions options;
  options.wait = 300ms;  // silence and stalls end quickly
  const ExchangeResult result = SendAgentRequest(kSmallChannel, kRequest, {"127.0.0.1", agent.port()}, options);
  agent.Release();
  EXPECT_EQ(result.status, c.expected);
  EXPECT_EQ(result.reply, c.reply);
  EXPECT_EQ(IsConnectionLost(result.status),
            c.expected != ExchangeStatus::kSuccess && c.expected != ExchangeStatus::kTooLarge);
}

const std::string kFrame = *EncodeFrame(kReply);

INSTANTIATE_TEST_SUITE_P(
    FakeAgent, ExchangeTable,
    ::testing::Values(
        ExchangeCase{"whole", [](platform::Socket& s) { Send(s, kFrame); }, ExchangeStatus::kSuccess, kReply},
        // Pieces cut inside the header, inside a UTF-16 unit and inside the text:
        // the header is taken once and the text assembled by bytes.
        ExchangeCase{"pieces",
                     [](platform::Socket& s) {
                       std::size_t from = 0;
                       for (const std::size_t cut : {std::size_t{5}, std::size_t{11}, std::size_t{16}, std::size_t{17},
                                                     std::size_t{40}, std::size_t{41}, kFrame.size()}) {
                         Send(s, std::string_view(kFrame).substr(from, cut - from));
                         from = cut;
                         std::this_thread::sleep_for(5ms);
                       }
                     },
                     ExchangeStatus::kSuccess, kReply},
        ExchangeCase{"closed_before_any_byte", [](platform::Socket& s) { s.Close(); }, ExchangeStatus::kClosed},
        ExchangeCase{"closed_mid_reply",
                     [](platform::Socket& s) {
                       Send(s, std::string_view(kFrame).substr(0, 30));
                       s.Close();
                     },
                     ExchangeStatus::kCutShort},
        ExchangeCase{"silent", [](platform::Socket&) {}, ExchangeStatus::kTimedOut},
        // The deadline covers the whole reply: a stall after the first piece ends it too.
        ExchangeCase{"stalls_mid_reply", [](platform::Socket& s) { Send(s, std::string_view(kFrame).substr(0, 30)); },
                     ExchangeStatus::kTimedOut},
        ExchangeCase{"header_not_digits", [](platform::Socket& s) { Send(s, Header("00000x40") + "abcdefgh"); },
                     ExchangeStatus::kBadFrame},
        ExchangeCase{"header_odd_total", [](platform::Socket& s) { Send(s, Header("00000019") + "abc"); },
                     ExchangeStatus::kBadFrame},
        ExchangeCase{"header_below_18", [](platform::Socket& s) { Send(s, Header("00000016")); },
                     ExchangeStatus::kBadFrame},
        // 16 + 2 * 200 = 416 bytes is the most the small channel reads.
        ExchangeCase{"oversize", [](platform::Socket& s) { Send(s, Header("00000418") + std::string(402, 'a')); },
                     ExchangeStatus::kTooLarge},
        ExchangeCase{"largest_that_fits", [](platform::Socket& s) { Send(s, *EncodeFrame(std::u16string(199, u'x'))); },
                     ExchangeStatus::kSuccess, std::u16string(199, u'x')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentTransport, sends_the_request_framed) {
  FakeAgent agent([](platform::Socket& s) { Send(s, kFrame); });
  const ExchangeResult result = SendAgentRequest(channels::SendGetSystemStatus, kRequest, {"127.0.0.1", agent.port()});
  agent.Release();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(agent.received(), kRequest);
}

// The request port's listener of each user, as a real program of that user
// (root, the machine folder's owner, another user): only the agent's users
// get the request; another user's listener reads nothing, and the exchange
// fails as when no agent listens, with a line that names the owner.
TEST(AgentTransport, sends_only_to_a_listener_of_root_or_the_machine_folders_owner) {
  if (::geteuid() != 0) GTEST_SKIP() << "listeners of other users need root";
  testing_support::TestMachine machine;
  ASSERT_EQ(::chown(machine.machine().c_str(), testing_support::kMachineOwnerUser, testing_support::kMachineOwnerUser),
            0);
  const std::u16string proxy =
      u"<?xml version='1.0'?><zlvp version=\"1.0\"><request><MessageId>m</MessageId>"
      u"<operation>ApplyProxySettings</operation><details><ProxySettings><UserName>ann</UserName>"
      u"<Password>s3cret</Password></ProxySettings></details></request></zlvp>";
  for (const testing_support::ListenerOwner& c : testing_support::ListenerOwners()) {
    SCOPED_TRACE(c.name);
    testing_support::OtherUserListener listener(c.uid, kFrame);
    ASSERT_NE(listener.port(), 0);
    ::testing::internal::CaptureStdout();
    const ExchangeResult result =
        SendAgentRequest(channels::SendApplyProxySettings, proxy, {"127.0.0.1", listener.port()});
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(listener.NextReceived(), c.agent ? EncodeFrame(proxy)->size() : 0u);
    if (c.agent) {
      EXPECT_TRUE(result.ok());
      EXPECT_EQ(result.reply, kReply);
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(result.status, ExchangeStatus::kConnectFailed);
      EXPECT_EQ(printed, "Agent port 127.0.0.1:" + std::to_string(listener.port()) +
                             " is held by uid 65534 (nobody), neither root nor the machine folder's owner: "
                             "request not sent\n");
    }
  }
}

TEST(AgentTransport, a_wake_event_ends_the_wait_at_once) {
  FakeAgent agent([](platform::Socket&) {});
  platform::ManualResetEvent stop(platform::SystemClock());
  stop.Set();
  // The wait runs on a standing clock: only the wake ends it.
  testing_support::FakeClock clock;
  ExchangeOptions options;
  options.clock = &clock;
  options.wakeFd = stop.PollFd();
  const ExchangeResult result = testing_support::FinishesWithin(testing_support::kHangDeadline, "the woken exchange", [&] {
    return SendAgentRequest(kSmallChannel, kRequest, {"127.0.0.1", agent.port()}, options);
  });
  agent.Release();
  EXPECT_EQ(result.status, ExchangeStatus::kCancelled);
}

TEST(AgentTransport, fails_without_sending_when_there_is_nothing_to_send_or_no_agent) {
  const testing_support::ClosedLoopbackPort closed(SOCK_STREAM);
  EXPECT_EQ(SendAgentRequest(kSmallChannel, u"", {"127.0.0.1", closed.port()}).status, ExchangeStatus::kNoRequest);
  EXPECT_EQ(SendAgentRequest(kSmallChannel, kRequest, {"127.0.0.1", 0}).status, ExchangeStatus::kConnectFailed);
  EXPECT_EQ(SendAgentRequest(kSmallChannel, kRequest, {"127.0.0.1", closed.port()}).status,
            ExchangeStatus::kConnectFailed);
  EXPECT_EQ(SendAgentRequest(kSmallChannel, kRequest, {"localhost", 5000}).status, ExchangeStatus::kConnectFailed);
}

TEST(AgentTransport, a_sockets_library_that_does_not_start_fails_the_exchange) {
  platform::NetFaultSwitches().startup = 1;
  const ExchangeResult result = SendAgentRequest(channels::SendGetBatteryInfo, kRequest, {"127.0.0.1", 1});
  platform::NetFaultSwitches().Clear();
  EXPECT_EQ(result.status, ExchangeStatus::kStartupFailed);
  EXPECT_EQ(channels::SendGetBatteryInfo.notice, ChannelNotice::kStartupFailed);
}

}  // namespace
}  // namespace zlv::console
