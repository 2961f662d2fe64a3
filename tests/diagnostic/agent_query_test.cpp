// The diagnostic program's query of the agent: the request, the exchange and
// the reading of the reply (the port lookup is the shared ReadRequestPort).

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <vector>

#include "common/xmlutils.h"
#include "diagnostic/agent_query.h"
#include "diagnostic/diagnostic_fixture.h"
#include "support/loopback.h"
#include "support/other_user.h"

namespace {

using testing_support::FakeAgentServer;
using testing_support::FakeClock;
using testing_support::FrameOfFixture;
using testing_support::TestMachine;
namespace diag = zlv::diagnostic;

// ---------------------------------------------------------------------------
// The request

TEST(AgentRequest, has_the_fixed_elements_and_white_space_with_a_braced_guid) {
  // The agent's id is passed as a plain argument, so the whole text apart from the MessageId is
  // predictable and can be compared exactly.
  const std::string text = platform::Utf16ToUtf8(diag::BuildAgentRequest(u"GetSystemDetails", u"AG-1"));
  const std::size_t open = text.find("<MessageId>");
  const std::size_t close = text.find("</MessageId>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  // 11 is the length of "<MessageId>", so the guid starts right after the opening tag.
  const std::string guid = text.substr(open + 11, close - open - 11);
  // 32 hexadecimal digits, 4 hyphens and 2 braces.
  ASSERT_EQ(guid.size(), 38u) << guid;
  EXPECT_EQ(guid.front(), '{');
  EXPECT_EQ(guid.back(), '}');
  // The guid is new each time, so a fixed letter takes its place in a copy. Everything else,
  // including each tab and line break, can then be compared as one string.
  std::string shape = text;
  shape.replace(open + 11, guid.size(), "G");
  EXPECT_EQ(shape,
            "<?xml version='1.0'?>\n"
            "<zlvp version=\"1.0\">\n\t<request>\n\t<MessageId>G</MessageId>\n\t<operation>GetSystemDetails</operation>\n"
            "<AgentID>AG-1</AgentID>\n<reserve1>GetSystemDetails</reserve1>\n</request></zlvp>");
  EXPECT_NE(diag::BuildAgentRequest(u"GetSystemDetails", u""), diag::BuildAgentRequest(u"GetSystemDetails", u""))
      << "each request has a new MessageId";
}

// ---------------------------------------------------------------------------
// The exchange

TEST(AgentExchange, sends_a_frame_whose_length_digits_state_its_total) {
  FakeAgentServer agent;
  agent.Serve(FrameOfFixture("diagnostic/agent_system_details.xml"));
  FakeClock clock;
  std::u16string reply;
  ASSERT_TRUE(diag::QueryAgent(reply, agent.port(), u"AG-1", clock));
  const std::u16string request = agent.request();
  // A frame is a 16-byte header, two bytes for each UTF-16 unit of the text and two bytes after
  // it. A request of 100 units would come to 16 + 200 + 2 = 218 bytes.
  EXPECT_EQ(agent.requestTotal(), 16 + 2 * request.size() + 2);
  EXPECT_NE(request.find(u"<operation>GetSystemDetails</operation>"), std::u16string::npos);
  EXPECT_NE(request.find(u"<AgentID>AG-1</AgentID>"), std::u16string::npos);
  EXPECT_NE(reply.find(u"<Processor_Name>Agent Processor 3000</Processor_Name>"), std::u16string::npos);
}

TEST(AgentExchange, joins_a_reply_that_arrives_in_pieces) {
  const std::string frame = FrameOfFixture("diagnostic/agent_system_details.xml");
  // 7 bytes cut the header in the middle of a character, 16 end a piece exactly at the end of the
  // header, and 999, being odd, splits a two-byte character of the text.
  for (const std::size_t piece : {std::size_t{7}, std::size_t{16}, std::size_t{999}}) {
    FakeAgentServer agent;
    agent.Serve(frame, piece);
    FakeClock clock;
    std::u16string reply;
    ASSERT_TRUE(diag::QueryAgent(reply, agent.port(), u"", clock)) << piece;
    // The reply is the text without its header. Encoding it again and comparing it with the served
    // bytes shows that no piece was lost, doubled or put out of order.
    EXPECT_EQ(*zlv::EncodeFrame(reply), frame) << piece;
  }
}

TEST(AgentExchange, refuses_frames_that_are_cut_malformed_or_too_large) {
  const std::string whole = FrameOfFixture("diagnostic/agent_system_details.xml");
  // At two bytes a unit the text alone fills the capacity, and the 16 bytes of header and 2 at the
  // end push the frame past it.
  std::string tooLarge = *zlv::EncodeFrame(std::u16string(diag::kMaxAgentReplyBytes / 2, u'x'));
  std::string shortLength = whole;
  // The digits read 00000010, less than the 18 bytes that a frame with empty text takes. The
  // literal is written in pairs because `\0` followed directly by another digit would be read as
  // one longer octal escape. The length 16 is given because the text would otherwise end at its
  // first null byte.
  shortLength.replace(0, 16, std::string("0\0" "0\0" "0\0" "0\0" "0\0" "0\0" "1\0" "0\0", 16));
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Of the oversized frame only the first 64 bytes are sent. They include the whole header, whose
  // stated length is already too much.
  const Case cases[] = {
      {"the connection ends before the frame does", whole.substr(0, whole.size() / 2)},
      {"only part of the header", whole.substr(0, 9)},
      {"a header that is not digits", std::string(16, 'x') + whole.substr(16)},
      {"a stated length below 18 bytes", shortLength},
      {"a frame larger than the reply capacity", tooLarge.substr(0, 64)},
  };
  for (const Case& c : cases) {
    // A marker that a refused reply must not overwrite, not even with the part that arrived.
    std::u16string reply = u"unchanged";
    {
      FakeAgentServer agent;
      agent.Serve(c.bytes);
      FakeClock clock;
      // The query runs on its own thread because the fake clock moves only when this thread
      // advances it. `query` is declared last, so its destructor waits for the thread before the
      // clock and the agent it refers to are destroyed.
      auto query = std::async(std::launch::async, [&] { return diag::QueryAgent(reply, agent.port(), u"", clock); });
      // A frame still waiting for bytes ends by the time-out.
      while (query.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        clock.Advance(diag::kAgentReplyTimeout);
      EXPECT_FALSE(query.get()) << c.what;
    }
    EXPECT_EQ(reply, u"unchanged") << c.what;
  }
}

TEST(AgentExchange, gives_up_on_a_silent_agent_after_the_time_out) {
  FakeAgentServer agent;
  // The agent takes the request and never answers, so only the time-out can end the query.
  agent.Serve("", 1, /*silent=*/true);
  FakeClock clock;
  std::u16string reply;
  auto query = std::async(std::launch::async, [&] { return diag::QueryAgent(reply, agent.port(), u"", clock); });
  while (!agent.received()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Time passes a second at a time from the moment the request was in.
  const std::uint64_t start = clock.TickCount64();
  // Each 20 ms of real waiting lets one second pass on the fake clock, so the 60 seconds cost a
  // little over one real second.
  while (query.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(query.get());
  // Only a lower limit is checked. The loop may add further seconds before the query's thread
  // notices that its time is up.
  EXPECT_GE(clock.TickCount64() - start, 60'000u) << "not before 60 s";
}

TEST(AgentExchange, fails_without_a_listener_or_a_port) {
  FakeClock clock;
  std::u16string reply;
  EXPECT_FALSE(diag::QueryAgent(reply, 0, u"", clock));
  // Above 65535, the highest port. Cut to 16 bits it would become 4464 and the query could reach
  // some unrelated program, so the number has to be refused as it is.
  EXPECT_FALSE(diag::QueryAgent(reply, 70000, u"", clock));
  const testing_support::ClosedLoopbackPort closed(SOCK_STREAM);
  EXPECT_FALSE(diag::QueryAgent(reply, closed.port(), u"", clock));
}

// The request port's listener of each user, as a real program of that user:
// only root's or the machine folder's owner's gets the query; another user's
// reads nothing, the query fails as when no agent answers (the report goes
// on with local data) and a line names the owner.
TEST(AgentExchange, asks_only_a_listener_of_root_or_the_machine_folders_owner) {
  // Only root may give the machine folder to another user and run listeners under other user ids.
  if (::geteuid() != 0) GTEST_SKIP() << "listeners of other users need root";
  TestMachine machine;
  // The folder gets an owner of its own, so that root and the folder's owner are two different
  // cases below. Without this change the owner's listener would be judged against the wrong user,
  // hence the fatal check.
  ASSERT_EQ(::chown(machine.machine().c_str(), testing_support::kMachineOwnerUser, testing_support::kMachineOwnerUser),
            0);
  const std::string details = FrameOfFixture("diagnostic/agent_system_details.xml");
  for (const testing_support::ListenerOwner& c : testing_support::ListenerOwners()) {
    SCOPED_TRACE(c.name);
    testing_support::OtherUserListener listener(c.uid, details);
    ASSERT_NE(listener.port(), 0);
    FakeClock clock;
    std::u16string reply = u"unchanged";
    ::testing::internal::CaptureStdout();
    const bool answered = diag::QueryAgent(reply, listener.port(), u"AG-1", clock);
    // Taken right after the query, so that the capture holds nothing but the query's own output
    // and is ended before a fatal check can leave the test.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The number of bytes the listener has read. No value at all means that it did not report,
    // which says nothing about the query and therefore ends the test.
    const std::optional<std::uint64_t> received = listener.NextReceived();
    ASSERT_TRUE(received);
    EXPECT_EQ(answered, c.agent);
    if (c.agent) {
      EXPECT_GT(*received, 0u);
      EXPECT_EQ(*zlv::EncodeFrame(reply), details);
      EXPECT_EQ(printed, "");
    } else {
      // Not one byte may arrive, so the owner has to be checked before the request is sent and not
      // after the reply.
      EXPECT_EQ(*received, 0u);
      EXPECT_EQ(reply, u"unchanged");
      EXPECT_EQ(printed, "Agent port 127.0.0.1:" + std::to_string(listener.port()) +
                             " is held by uid 65534 (nobody), neither root nor the machine folder's owner: "
                             "request not sent\n");
    }
  }
}

// The agent's details on a machine with all ten adapter and disk slots
// filled to their widths.
std::u16string LargestDetails() {
  // The text is wide enough that the adapters alone pass 20,000 bytes: 10 adapters with 8 values
  // of 127 characters make 10,160 characters, or 20,320 bytes at two bytes each, before tags and
  // disks are counted.
  const std::string wide(127, 'w');
  std::string xml = "<?xml version='1.0'?><zlvp version=\"1.0\"><response><status>Success</status><details>\n\t"
                    "<CPUInfo><Processor_Name>" + wide + "</Processor_Name></CPUInfo><OSInfo><OS>" + wide +
                    "</OS></OSInfo><PowerCapabilities><ProcessorThrottle>YES</ProcessorThrottle></PowerCapabilities>"
                    "<NetworkInfo>";
  for (int i = 0; i < 10; ++i) {
    xml += "\n\t\t<Adapter>";
    for (const char* name : {"Adapter_Name", "Adapter_Description", "MAC_Address", "IP_Address", "Subnet_Mask",
                             "Gateway", "DHCP", "WINS"})
      xml += std::string("\n\t\t<") + name + ">" + wide + "</" + name + ">";
    xml += "\n\t\t</Adapter>";
  }
  xml += "</NetworkInfo><DiskInfo><PhysicalDiskInfo>";
  for (int i = 0; i < 10; ++i)
    xml += "\n\t\t\t<PhysicalDisk>\n\t\t\t<Model>" + wide + "</Model>\n\t\t\t<SerialNumber>" + wide +
           "</SerialNumber>\n\t\t\t<Total_Size>999.99 GB</Total_Size>\n\t\t\t<Free_Size>NA</Free_Size></PhysicalDisk>";
  xml += "</PhysicalDiskInfo><LogicalDiskInfo>";
  for (int i = 0; i < 10; ++i)
    xml += "\n\t\t\t<LogicalDisk>\n\t\t\t<Drive_Name>" + wide + "</Drive_Name>\n\t\t\t<Total_Size>999.99 GB"
           "</Total_Size>\n\t\t\t<Free_Size>999.99 GB</Free_Size></LogicalDisk>";
  xml += "</LogicalDiskInfo></DiskInfo></details></response></zlvp>";
  return platform::Utf8ToUtf16(xml);
}

TEST(AgentExchange, holds_the_details_of_a_machine_with_many_adapters) {
  const std::u16string details = LargestDetails();
  const std::string frame = *zlv::EncodeFrame(details);
  ASSERT_GT(frame.size(), 20'000u) << "more than a 20,000-byte buffer would hold";
  FakeAgentServer agent;
  // Served in pieces of 1500 bytes, so the large reply also has to be joined from many reads.
  agent.Serve(frame, 1500);
  FakeClock clock;
  std::u16string reply;
  ASSERT_TRUE(diag::QueryAgent(reply, agent.port(), u"", clock));
  EXPECT_EQ(reply, details);
  diag::DiagInfoTable table;
  diag::ReadAgentSystemDetails(reply, table);
  EXPECT_TRUE(table.AgentDataUsed);
  EXPECT_EQ(table.Row(diag::kNetworkGroup, 9).name, std::u16string_view(u"Adapter"));
  // The ten adapters take rows 0 to 9, and the row after them must stay empty.
  EXPECT_EQ(table.Row(diag::kNetworkGroup, 10).name, std::u16string_view(u""));
}

// ---------------------------------------------------------------------------
// The reading

TEST(AgentDetails, are_read_by_position_into_the_four_groups) {
  diag::DiagInfoTable table;
  const std::string xml = testing_support::ReadFileBytes(testing_support::FixturePath("diagnostic/agent_system_details.xml"));
  diag::ReadAgentSystemDetails(platform::Utf8ToUtf16(xml), table);
  ASSERT_TRUE(table.AgentDataUsed);
  // Rows count from 0 in the order of the elements in the group. The tag becomes the row's name
  // and its text the value.
  EXPECT_EQ(table.Row(diag::kCpuGroup, 1).name, std::u16string_view(u"No_of_Cores"));
  EXPECT_EQ(table.Row(diag::kCpuGroup, 1).value, std::u16string_view(u"4"));
  EXPECT_EQ(table.Row(diag::kOsGroup, 10).value, std::u16string_view(u"192.168.1.20"));
  EXPECT_EQ(table.Row(diag::kPowerGroup, 2).name, std::u16string_view(u"SleepPresent"));
  // An adapter's row holds all of its text.
  EXPECT_EQ(table.Row(diag::kNetworkGroup, 0).name, std::u16string_view(u"Adapter"));
  EXPECT_NE(table.Row(diag::kNetworkGroup, 0).value.view().find(u"Agent Ethernet"), std::u16string_view::npos);
}

TEST(AgentDetails, a_missing_group_is_skipped_and_the_others_are_used) {
  diag::DiagInfoTable table;
  // PowerCapabilities is the group left out here. The network group that follows must not move up
  // into its place, which the empty power row below shows.
  diag::ReadAgentSystemDetails(u"<zlvp><response><details><CPUInfo><A>1</A></CPUInfo><OSInfo><B>2</B></OSInfo>"
                               u"<NetworkInfo><Adapter>x</Adapter></NetworkInfo></details></response></zlvp>",
                               table);
  EXPECT_TRUE(table.AgentDataUsed);
  EXPECT_EQ(table.Row(diag::kOsGroup, 0).value, std::u16string_view(u"2"));
  EXPECT_TRUE(table.Row(diag::kPowerGroup, 0).name.empty());
}

TEST(AgentDetails, take_at_most_fifteen_rows_a_group) {
  std::u16string xml = u"<zlvp><CPUInfo>";
  // Forty elements R0 to R39, far more than a group takes. They also sit directly under the root,
  // without the response and details elements around them, and the group must still be found.
  for (int i = 0; i < 40; ++i) xml += u"<R" + platform::Utf8ToUtf16(std::to_string(i)) + u">v</R" +
                                      platform::Utf8ToUtf16(std::to_string(i)) + u">";
  xml += u"</CPUInfo></zlvp>";
  diag::DiagInfoTable table;
  diag::ReadAgentSystemDetails(xml, table);
  EXPECT_TRUE(table.AgentDataUsed);
  EXPECT_EQ(table.Row(diag::kCpuGroup, 14).name, std::u16string_view(u"R14"));
  // Row 14 holds the fifteenth element and is the last one used; R15 and those after it are
  // dropped.
  EXPECT_TRUE(table.Row(diag::kCpuGroup, 15).name.empty());
}

TEST(AgentDetails, a_failure_reply_or_broken_text_leaves_the_table_alone) {
  // A well-formed failure without groups, a text that breaks off, and an empty one. The second
  // matters most: its CPU row is complete, but the text is not, so nothing may be taken before the
  // whole reply has been parsed.
  for (const std::u16string_view reply :
       {std::u16string_view(u"<zlvp><response><status>Failure</status><reason>Authentication failed</reason>"
                            u"</response></zlvp>"),
        std::u16string_view(u"<zlvp><CPUInfo><A>1</A>"), std::u16string_view(u"")}) {
    diag::DiagInfoTable table;
    // A marker in the first row, which shows whether the reading cleared or overwrote the table
    // before it gave up.
    table.groups[0][0].name = u"kept";
    diag::ReadAgentSystemDetails(reply, table);
    EXPECT_FALSE(table.AgentDataUsed) << platform::Utf16ToUtf8(reply);
    EXPECT_EQ(table.Row(0, 0).name, std::u16string_view(u"kept"));
  }
}

}  // namespace
