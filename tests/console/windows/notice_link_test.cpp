// The messages single channels show when their exchange fails their way,
// against a port where no agent listens and a fake agent that takes the
// request and closes the connection without a reply.

#include "console/windows/notice_link.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net.h"
#include "platform/text.h"
#include "shell_fixture.h"
#include "support/loopback.h"

namespace zlv::console {
namespace {

using testing::RecordingPrompter;

// The same text goes out on every channel in these tests, so the operation named inside it has no
// part in which box appears. The channel passed to Exchange and the status that comes back decide
// that.
const std::u16string kRequest =
    u"<?xml version='1.0'?><zlvp version=\"1.0\"><request><MessageId>m</MessageId>"
    u"<operation>PauseStatus</operation></request></zlvp>";

// Takes one connection, reads the request frame and closes without a byte.
class ClosingAgent {
 public:
  // Port 0 lets the system choose a free port, which is read back before the thread starts. The
  // socket is already listening when the constructor returns, so a client may connect at once,
  // even if the thread has not yet reached Accept.
  ClosingAgent() {
    EXPECT_EQ(platform::CreateTcpSocket(listener_), platform::kErrorSuccess);
    EXPECT_EQ(platform::Bind(listener_, {platform::kLoopbackAddress, 0}), platform::kErrorSuccess);
    EXPECT_EQ(platform::Listen(listener_, 4), platform::kErrorSuccess);
    platform::Endpoint local;
    platform::LocalEndpoint(listener_, local);
    port_ = local.port;
    thread_ = std::thread([this] {
      // One agent serves several exchanges in turn, since a test may try many channels against it.
      // The loop ends when Accept reports an error.
      for (;;) {
        platform::Socket connection;
        platform::Endpoint peer;
        if (platform::Accept(listener_, connection, peer) != platform::kErrorSuccess) return;
        // The request is read before the shutdown. Ending a connection with unread bytes can reach
        // the peer as a reset, not as the orderly end that these tests expect as kClosed.
        testing_support::ReadReplyFrame(connection);
        platform::ShutdownBoth(connection);
      }
    });
  }
  // The shutdown must come before the join. The thread leaves its loop only when Accept fails, so
  // joining first would wait forever.
  ~ClosingAgent() {
    platform::ShutdownBoth(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Joins each box into caption|text in the order shown, so one comparison checks how many boxes
// came, their order and their wording. Icons and buttons are left out; the table test below
// compares those.
std::vector<std::string> Texts(const RecordingPrompter& prompter) {
  std::vector<std::string> texts;
  for (const MessageBox& box : prompter.boxes)
    texts.push_back(platform::Utf16ToUtf8(box.caption) + "|" + platform::Utf16ToUtf8(box.text));
  return texts;
}

const std::string kSavingsBox =
    "Connection Closed !|Please check if Zelvane Service is started ?\nStart Zelvane Service and Try again !";
// The caption is the same as that of the savings box, so only the part after the bar tells the two
// apart.
const std::string kPauseBox = "Connection Closed !|Connection Closed : Please check if Zelvane Service is running.";

// Asks ChannelNoticeBox directly, without a socket or a prompter, so statuses that are hard to
// provoke on a real connection can be covered too.
TEST(ChannelNotices, each_channel_shows_its_box_only_for_its_own_failure) {
  struct Case {
    const char* name;
    const AgentChannel* channel;
    ExchangeStatus status;
    std::string box;  // caption|text, empty for none
    BoxIcon icon = BoxIcon::kNone;
  };
  // Rows with a box stand beside near misses. The pause state channel shows a box for kClosed, for
  // example, but none for kCutShort or kTimedOut.
  const Case cases[] = {
      {"battery, sockets library", &channels::SendGetBatteryInfo, ExchangeStatus::kStartupFailed,
       "WAS StartUp Failed|WAS StartUp Failed", BoxIcon::kExclamation},
      {"battery, no agent", &channels::SendGetBatteryInfo, ExchangeStatus::kConnectFailed, ""},
      {"savings, no agent", &channels::SendGetSavingsTillDate, ExchangeStatus::kConnectFailed, kSavingsBox,
       BoxIcon::kExclamation},
      {"savings, closed", &channels::SendGetSavingsTillDate, ExchangeStatus::kClosed, ""},
      {"pause state, closed", &channels::SendPauseStatus, ExchangeStatus::kClosed, kPauseBox, BoxIcon::kInformation},
      {"pause state, cut short", &channels::SendPauseStatus, ExchangeStatus::kCutShort, ""},
      {"pause state, silent", &channels::SendPauseStatus, ExchangeStatus::kTimedOut, ""},
      {"scheduler apply, no frame", &channels::SendApplySchedulerSettings, ExchangeStatus::kNoFrame,
       "Error|Exception catch from---SocketSehedulerSet", BoxIcon::kExclamation},
      {"scheduler apply, no agent", &channels::SendApplySchedulerSettings, ExchangeStatus::kConnectFailed, ""},
      {"system status, no agent", &channels::SendGetSystemStatus, ExchangeStatus::kConnectFailed, ""},
      {"system status, closed", &channels::SendGetSystemStatus, ExchangeStatus::kClosed, ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const std::optional<MessageBox> box = ChannelNoticeBox(*t.channel, t.status);
    // Rows without a box leave here, before the optional is dereferenced and before the default
    // icon could be compared.
    if (t.box.empty()) {
      EXPECT_FALSE(box.has_value());
      continue;
    }
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(platform::Utf16ToUtf8(box->caption) + "|" + platform::Utf16ToUtf8(box->text), t.box);
    EXPECT_EQ(box->icon, t.icon);
    EXPECT_EQ(box->buttons, BoxButtons::kOk);
  }
  // Nothing but a failure shows a box.
  for (const AgentChannel* channel : AllChannels())
    EXPECT_FALSE(ChannelNoticeBox(*channel, ExchangeStatus::kSuccess).has_value()) << channel->member;
}

TEST(ChannelNotices, no_agent_at_the_port_shows_only_the_savings_box) {
  testing::App();
  RecordingPrompter prompter;
  const testing_support::ClosedLoopbackPort closed(SOCK_STREAM);
  const std::unique_ptr<ExchangeLink> socket = CreateSocketLink({"127.0.0.1", closed.port()});
  NoticeLink link(*socket, prompter);
  // The silent channels all run before the list is checked, so a box from any of them would fail
  // the test. Each still has to return kConnectFailed, so a missing box does not hide the failure
  // from the caller.
  for (const AgentChannel* channel : AllChannels()) {
    if (channel == &channels::SendGetSavingsTillDate) continue;
    EXPECT_EQ(link.Exchange(*channel, kRequest, -1).status, ExchangeStatus::kConnectFailed) << channel->member;
  }
  EXPECT_TRUE(prompter.boxes.empty());
  EXPECT_EQ(link.Exchange(channels::SendGetSavingsTillDate, kRequest, -1).status, ExchangeStatus::kConnectFailed);
  EXPECT_EQ(Texts(prompter), std::vector<std::string>{kSavingsBox});
}

TEST(ChannelNotices, an_agent_that_closes_without_a_reply_shows_only_the_pause_state_box) {
  testing::App();
  RecordingPrompter prompter;
  // Declared before the link, so it is destroyed after it and the port stays served for as long as
  // the link exists.
  ClosingAgent agent;
  const std::unique_ptr<ExchangeLink> socket = CreateSocketLink({"127.0.0.1", agent.port()});
  NoticeLink link(*socket, prompter);
  for (const AgentChannel* channel : {&channels::SendGetSavingsTillDate, &channels::SendGetBatteryInfo,
                                      &channels::SendGetSystemStatus, &channels::SendApplySchedulerSettings})
    EXPECT_EQ(link.Exchange(*channel, kRequest, -1).status, ExchangeStatus::kClosed) << channel->member;
  EXPECT_TRUE(prompter.boxes.empty());
  EXPECT_EQ(link.Exchange(channels::SendPauseStatus, kRequest, -1).status, ExchangeStatus::kClosed);
  EXPECT_EQ(Texts(prompter), std::vector<std::string>{kPauseBox});
}

TEST(ChannelNotices, a_workers_failure_is_shown_on_the_user_interface_thread) {
  testing::App();
  RecordingPrompter prompter;
  ClosingAgent agent;
  const std::unique_ptr<ExchangeLink> socket = CreateSocketLink({"127.0.0.1", agent.port()});
  NoticeLink link(*socket, prompter);
  // Capturing by reference is sound because the worker is joined before any of these locals ends.
  std::thread worker([&] { link.Exchange(channels::SendPauseStatus, kRequest, -1); });
  // The join also puts the end of the exchange before the checks below: whatever the worker posted
  // is in the queue by the time RunPosted is called.
  worker.join();
  // The worker did not show it; the user-interface thread does, from its queue.
  EXPECT_TRUE(prompter.boxes.empty());
  testing::RunPosted();
  EXPECT_EQ(Texts(prompter), std::vector<std::string>{kPauseBox});
}

TEST(ChannelNotices, a_sockets_library_that_does_not_start_shows_the_battery_box) {
  testing::App();
  RecordingPrompter prompter;
  const testing_support::ClosedLoopbackPort closed(SOCK_STREAM);
  const std::unique_ptr<ExchangeLink> socket = CreateSocketLink({"127.0.0.1", closed.port()});
  NoticeLink link(*socket, prompter);
  // The switch keeps its value between calls, so it is set just for this exchange and cleared
  // right after it; otherwise later tests would fail to start the library too. The port is closed
  // as well, but a refused connection shows no box on the battery channel, so the box can come
  // only from the failed start.
  platform::NetFaultSwitches().startup = 1;
  const ExchangeResult result = link.Exchange(channels::SendGetBatteryInfo, kRequest, -1);
  platform::NetFaultSwitches().Clear();
  EXPECT_EQ(result.status, ExchangeStatus::kStartupFailed);
  EXPECT_EQ(Texts(prompter), std::vector<std::string>{"WAS StartUp Failed|WAS StartUp Failed"});
}

}  // namespace
}  // namespace zlv::console
