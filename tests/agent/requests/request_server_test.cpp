#include "agent/requests/request_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "agent/base/agent_frame.h"
#include "agent/base/logout_thread.h"
#include "agent/base/power_state.h"
#include "agent/base/repeated_lines.h"
#include "agent/requests/request_env.h"
#include "agent/requests/request_reception.h"
#include "agent/settings/scheme_files.h"
#include "common/agent_end.h"
#include "common/install_path.h"
#include "platform/journal.h"
#include "platform/loopback_owners.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "support/fake_agent_seams.h"
#include "support/fake_loopback_peers.h"
#include "support/fake_process_list.h"
#include "support/other_user.h"
#include "support/replies.h"

namespace {

using namespace zlv;
using testing_support::RequestXml;
using testing_support::kPeer2;
using testing_support::kPeer3;
using testing_support::ReadReply;
using testing_support::ReadReplyFrame;

class RequestServer : public testing_support::RequestServiceTest {};

// True when the peer closed the connection without sending anything (a
// close with the request still unread arrives as a reset).
bool ClosedWithoutReply(platform::Socket& client) {
  char byte;
  std::size_t n = 1;
  const long error = platform::Receive(client, std::span<char>(&byte, 1), n);
  return error == platform::kSocketConnectionReset || (error == platform::kErrorSuccess && n == 0);
}

// ---------------------------------------------------------------------------
// Pure checks

TEST(NodeId, requests_pass_with_a_short_id_the_agent_id_or_as_node_id_queries) {
  struct Case {
    std::u16string operation;
    std::u16string agentId;
    bool passes;
  };
  const std::string mine = "4f1e0c2a9d3b7e6f5a4c3b2a1908f7e6d5c4b3a2";
  const std::vector<Case> cases = {
      {.operation = u"GetSystemstatus", .agentId = u"", .passes = true},
      {.operation = u"GetSystemstatus", .agentId = u"ab", .passes = true},
      {.operation = u"GetSystemstatus", .agentId = u"abc", .passes = false},
      {.operation = u"GetSystemstatus", .agentId = u"4F1E0C2A9D3B7E6F5A4C3B2A1908F7E6D5C4B3A2", .passes = true},
      {.operation = u"GetSystemstatus", .agentId = u"4f1e0c2a9d3b7e6f5a4c3b2a1908f7e6d5c4b3a", .passes = false},
      {.operation = u"GetNodeIDInfo", .agentId = u"someone-else", .passes = true},
      {.operation = u"getnodeidinfo", .agentId = u"someone-else", .passes = true},
  };
  for (const Case& c : cases) {
    ConsoleRequest r;
    r.operation = c.operation;
    r.AgentID = c.agentId;
    EXPECT_EQ(NodeIdPasses(r, mine), c.passes) << platform::Utf16ToUtf8(c.operation) << " "
                                               << platform::Utf16ToUtf8(c.agentId);
  }
  // An agent without an id is addressed only by short ids.
  ConsoleRequest r;
  r.AgentID = u"abc";
  EXPECT_FALSE(NodeIdPasses(r, ""));
}

TEST_F(RequestServer, served_peers_are_loopback_and_the_machines_own_address) {
  EXPECT_TRUE(IsServedPeer("127.0.0.1"));
  EXPECT_FALSE(IsServedPeer("127.0.0.2"));
  HostIdentity host;
  host.HostIP = "127.0.0.2";
  SetCurrentHost(host);
  EXPECT_TRUE(IsServedPeer("127.0.0.2"));
  EXPECT_FALSE(IsServedPeer("127.0.0.3"));
  EXPECT_FALSE(IsServedPeer(""));
}

// ---------------------------------------------------------------------------
// Sending

TEST_F(RequestServer, replies_go_out_framed_and_a_failed_send_is_logged) {
  testing_support::LoopbackPair pair;
  ZLVsenddata(u"<r/>", pair.served);
  char buffer[64];
  std::size_t n = 0;
  ASSERT_EQ(platform::Receive(pair.client, buffer, n), platform::kErrorSuccess);
  EXPECT_EQ(std::string(buffer, n), *EncodeFrame(u"<r/>"));

  platform::NetFaultSwitches().send = 1;
  ZLVsenddata(u"<r/>", pair.served);
  EXPECT_TRUE(log_.Has("ErrorN0:37\tCode:10054"));
}

// ---------------------------------------------------------------------------
// The server in this process, over real loopback connections

TEST_F(RequestServer, answers_a_status_request_and_writes_its_audit_line) {
  StartServer();
  const auto reply = Exchange(RequestXml("GetSystemstatus"));
  ASSERT_TRUE(reply);
  const auto view = ReadReply(*reply);
  EXPECT_EQ(view.status, "Success");
  EXPECT_EQ(view.response, (std::vector<std::string>{"MessageId", "status", "systemstatus"}));
  EXPECT_TRUE(AuditGets("Command:GetSystemstatus  Client:127.0.0.1")) << Audit();
  ASSERT_TRUE(OperationsDone());
  EXPECT_TRUE(ServerEnabled());
  EXPECT_TRUE(log_.Has("InfoS:SocReq", kLogInfo));
}

// Whose request it is costs one lookup of the peer's owner in the kernel's
// socket table, whatever the request asks of it: the console's activity, the
// operation's right, its audit line and its lines' bound all read the one
// answer.
TEST_F(RequestServer, each_request_looks_its_peers_owner_up_once_whatever_asks_whose_it_is) {
  testing_support::FakeLoopbackPeers peers;
  struct Case {
    const char* name;
    std::uint32_t uid;
    std::u16string request;
  };
  const std::vector<Case> cases = {
      {"root's information", 0, RequestXml("GetSystemstatus")},
      {"root's change, which needs a right", 0, RequestXml("ApplySnoozeSettings", "<details/>")},
      {"root's host settings, which need an administrator", 0, RequestXml("ApplyHostSettings", "<details/>")},
      {"another user's information", 4242, RequestXml("GetSystemstatus")},
      {"another user's refused change", 4242, RequestXml("Shutdown")},
      {"another user's text that does not parse", 4242, u"<zlvp><request><operation>GetSystemstatus"},
  };
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers.OwnedBy(c.uid);
    const std::size_t before = peers.PeerLookups();
    ASSERT_TRUE(Exchange(c.request));
    ASSERT_TRUE(OperationsDone());
    EXPECT_EQ(peers.PeerLookups(), before + 1);
  }
}

TEST_F(RequestServer, the_machines_own_address_is_served_and_another_gets_no_reply) {
  HostIdentity host;
  host.HostIP = "127.0.0.2";
  SetCurrentHost(host);
  StartServer();
  const auto served = Exchange(RequestXml("GetSystemstatus"), kPeer2);
  ASSERT_TRUE(served);
  EXPECT_EQ(ReadReply(*served).status, "Success");
  // The request's line names the address that request came from.
  EXPECT_TRUE(AuditGets("Command:GetSystemstatus  Client:127.0.0.2")) << Audit();

  platform::Socket other = Send(RequestXml("GetSystemstatus"), kPeer3);
  EXPECT_TRUE(ClosedWithoutReply(other));
  EXPECT_EQ(Audit().find("Client:127.0.0.3"), std::string::npos);
}

// Makes and holds an agent id.
void LoadAgentId() {
  platform::RegKey key;
  platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key);
  SetAgentIdFields({.processorId = "BFEBFBFF000906EA", .diskSerial = "S3Z9NB0K", .macAddress = "00-1A-2B-3C-4D-01"});
  LoadAgentState();
}

TEST_F(RequestServer, refusals_and_unknown_operations_get_their_failure_reasons) {
  LoadAgentId();
  const std::string mine(ProductKeys().ZelvaneAgentID.view());
  ASSERT_EQ(mine.size(), 40u);
  StartServer();
  struct Case {
    std::u16string request;
    std::string status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {.request = RequestXml("NoSuchOperation"), .status = "Failure", .reason = "Query Message Mismatch"},
      {.request = u"", .status = "Failure", .reason = "Query Message Mismatch"},
      {.request = u"not xml at all", .status = "Failure", .reason = "Query Message Mismatch"},
      {.request = RequestXml("servicestop"), .status = "Failure", .reason = "Query Message Mismatch"},
      {.request = RequestXml("GetSystemstatus", "<AgentID>wrong-id</AgentID>"),
       .status = "Failure",
       .reason = "Authentication Failed"},
      {.request = RequestXml("GetSystemstatus", "<AgentID>" + mine + "</AgentID>"),
       .status = "Success",
       .reason = ""},
      {.request = RequestXml("Standbye"), .status = "Failure", .reason = "Query Message Mismatch"},
  };
  for (const Case& c : cases) {
    const auto reply = Exchange(c.request);
    ASSERT_TRUE(reply) << platform::Utf16ToUtf8(c.request);
    const auto view = ReadReply(*reply);
    EXPECT_EQ(view.status, c.status) << platform::Utf16ToUtf8(c.request);
    EXPECT_EQ(view.reason, c.reason) << platform::Utf16ToUtf8(c.request);
  }
  // Refused and unknown requests leave no audit line.
  EXPECT_EQ(Audit().find("NoSuchOperation"), std::string::npos);
  EXPECT_EQ(Audit().find("servicestop"), std::string::npos);
}

TEST_F(RequestServer, node_id_query_with_any_id_is_answered_with_the_agents_id) {
  LoadAgentId();
  const std::string mine(ProductKeys().ZelvaneAgentID.view());
  StartServer();
  const auto reply = Exchange(RequestXml("GetNodeIDInfo", "<AgentID>not-this-agent</AgentID><reserve1/>"));
  ASSERT_TRUE(reply);
  const std::string text = platform::Utf16ToUtf8(*reply);
  EXPECT_NE(text.find("<AgentID>" + mine + "</AgentID>"), std::string::npos) << text;
  EXPECT_EQ(ReadReply(*reply).status, "Success");
}

TEST_F(RequestServer, service_stop_is_taken_only_from_root_or_the_service_process) {
  testing_support::FakeLoopbackPeers peers;
  testing_support::FakeProcessTable processes;
  const std::uint32_t service = processes.Add("ZelvaneService.exe", 1000);
  const std::uint32_t impostor = processes.Add("console.exe", 1000);
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key),
            platform::kErrorSuccess);
  ASSERT_EQ(platform::RegSetDword(key, "PID", service), platform::kErrorSuccess);
  StartServer();

  // A user's program, and the registry naming a process that is not the service.
  peers.OwnedBy(1000, 55);
  peers.Holds(impostor, 55);
  auto reply = Exchange(RequestXml("ServiceStop"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).reason, "Authentication Failed");
  peers.Unknown();
  reply = Exchange(RequestXml("ServiceStop"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).reason, "Authentication Failed");
  EXPECT_EQ(exitCode_, -1);
  EXPECT_FALSE(Events().StopEvent.IsSet());

  // The service's own socket: no reply, the service ended, the agent exits 0
  // after its one-second pause, whatever AgentID the request carried.
  const std::uint64_t before = agentClock_.fake.TickCount64();
  peers.OwnedBy(1000, 56);
  peers.Holds(service, 56);
  platform::Socket client = Send(RequestXml("xxServiceStopxx", "<AgentID>any-id-at-all</AgentID>"));
  EXPECT_TRUE(ClosedWithoutReply(client));
  EXPECT_EQ(exitCode_, 0);
  EXPECT_EQ(agentClock_.Sleeps().back(), std::chrono::milliseconds(1000));
  EXPECT_EQ(agentClock_.fake.TickCount64() - before, 1000u);
  ASSERT_EQ(processes.Ends().size(), 1u);
  EXPECT_EQ(processes.Ends()[0].first, service);
  EXPECT_TRUE(Events().StopEvent.IsSet());
  EXPECT_TRUE(log_.Has("InfoSs:SerStop", kLogInfo));
}

// A client that sends its request and closes at once leaves a socket that
// no one owns any more; the kernel lists it as root's. Neither it nor another
// user's program may change anything, stop the agent or count as the
// console user's activity.
TEST_F(RequestServer, a_request_of_another_user_or_of_a_sender_that_closed_at_once_changes_nothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  using testing_support::ClientEnd;
  constexpr std::uint32_t kNobody = 65534;
  std::filesystem::create_directories(machine_.machine() / "session");
  testing_support::WriteFileBytes(machine_.machine() / "session" / "administrators.txt", "root\n");
  const std::u16string hostSettings = RequestXml(
      "ApplyHostSettings",
      testing_support::Details({{"Localhost", "127.0.0.1"}, {"TCPPort", "9999"}, {"UDPPort", "9998"}}));
  const std::u16string snooze =
      RequestXml("ApplySnoozeSettings", testing_support::Details({{"SnoozeEnabled", "Yes"}}));
  struct Case {
    const char* name;
    std::u16string request;
    std::uint32_t uid;
    ClientEnd end;
  };
  const std::vector<Case> cases = {
      {"host settings from another user", hostSettings, kNobody, ClientEnd::kOpen},
      {"host settings from another user who closed at once", hostSettings, kNobody, ClientEnd::kClosed},
      {"host settings from root's socket closed at once", hostSettings, 0, ClientEnd::kClosed},
      {"snooze settings from root's socket closed at once", snooze, 0, ClientEnd::kClosed},
      {"shutdown from another user who closed at once", RequestXml("Shutdown"), kNobody, ClientEnd::kClosed},
      {"service stop from another user who closed at once", RequestXml("ServiceStop"), kNobody, ClientEnd::kClosed},
      {"service stop from root's socket closed at once", RequestXml("ServiceStop"), 0, ClientEnd::kClosed},
  };
  PowerControlState& power = ThePowerControlState();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    power.IdleState = 2;
    power.IdleActionArmed[kIdleDim] = 0;
    Logout().UserActive = 0;
    testing_support::LoopbackPair unused;  // a listener to take the client
    testing_support::ClientProcess client(unused.local, c.uid, *EncodeFrame(c.request), c.end);
    RequestConnection connection;
    ASSERT_EQ(platform::Accept(unused.listener, connection.socket, connection.peer), platform::kErrorSuccess);
    connection.local = unused.local;
    connection.peerText = "127.0.0.1";
    const auto text = ReadReplyFrame(connection.socket);
    ASSERT_TRUE(text);
    if (c.end == ClientEnd::kClosed) {
      // The check comes after the client's close, as it does when a sender
      // closes at once: wait (at most two minutes) for the end of its stream.
      pollfd p{connection.socket.fd(), POLLIN, 0};
      char byte;
      ASSERT_EQ(::poll(&p, 1, 120'000), 1);
      ASSERT_EQ(::recv(connection.socket.fd(), &byte, 1, MSG_PEEK), 0);
    }
    connectsocket(connection, *text, unused.listener);
    client.Finish();

    EXPECT_FALSE(machine_.InstallFileExists("conf/hconfig.xml"));
    EXPECT_EQ(Audit().find("Command:"), std::string::npos) << Audit();
    EXPECT_EQ(exitCode_, -1);
    EXPECT_FALSE(Events().StopEvent.IsSet());
    // Not the console user's activity: the idle phase goes on.
    EXPECT_EQ(power.IdleState.load(), 2);
    EXPECT_EQ(power.IdleActionArmed[kIdleDim].load(), 0);
    EXPECT_EQ(Logout().UserActive.load(), 0);
  }
  // Nothing was done to the machine (a shutdown would be journalled).
  EXPECT_TRUE(platform::ReadJournal().empty());

  // Root's program that waits for its answer still changes the settings.
  testing_support::LoopbackPair pair;
  platform::Socket& root = pair.client;
  std::size_t sent = 0;
  ASSERT_EQ(platform::SendAll(root, *EncodeFrame(hostSettings), sent), platform::kErrorSuccess);
  RequestConnection connection;
  connection.socket = std::move(pair.served);
  connection.peer = pair.peer;
  connection.local = pair.local;
  connection.peerText = "127.0.0.1";
  const auto text = ReadReplyFrame(connection.socket);
  ASSERT_TRUE(text);
  connectsocket(connection, *text, pair.listener);
  const auto reply = ReadReplyFrame(root);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
  EXPECT_NE(machine_.ReadInstallFile("conf/hconfig.xml").find("<TCPPort>9999</TCPPort>"), std::string::npos);
}

TEST_F(RequestServer, host_settings_change_only_for_an_administrator) {
  testing_support::FakeLoopbackPeers peers;
  std::filesystem::create_directories(machine_.machine() / "session");
  testing_support::WriteFileBytes(machine_.machine() / "session" / "administrators.txt", "root\n");
  StartServer();
  const std::string details = testing_support::Details(
      {{"Localhost", "127.0.0.1"}, {"TCPPort", "9999"}, {"UDPPort", "9998"}});

  peers.OwnedBy(4242);  // a user who does not administer the machine
  auto reply = Exchange(RequestXml("ApplyHostSettings", details));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).reason, "Authentication Failed");
  EXPECT_FALSE(machine_.InstallFileExists("conf/hconfig.xml"));
  ASSERT_TRUE(OperationsDone());
  EXPECT_EQ(Audit().find("ApplyHostSettings"), std::string::npos);

  peers.OwnedBy(0);
  reply = Exchange(RequestXml("ApplyHostSettings", details));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
  EXPECT_NE(machine_.ReadInstallFile("conf/hconfig.xml").find("<TCPPort>9999</TCPPort>"), std::string::npos);
  EXPECT_TRUE(AuditGets("Command:ApplyHostSettings")) << Audit();
}

TEST_F(RequestServer, server_enabled_returns_after_an_operation_that_throws) {
  std::u16string unused;
  Powersettings night;
  night.PowerScheme = u"Night";
  night.CPUSpeed = u"Adaptive";
  ASSERT_TRUE(CreatePowerSchemeXml(night, kModeFile, unused, {}));
  ASSERT_TRUE(AppendNameToFile(NameList{}, kSchemeNames, u"Night"));
  LoadNameLists();
  std::atomic<bool> enabledDuring{true};
  testing_support::InstallFakeMachinePowerSettings().setActScheme = [&](const Powersettings&, std::int32_t, int) {
    enabledDuring = ServerEnabled();
    throw std::runtime_error("power settings store broken");
  };
  StartServer();
  platform::Socket client = Send(RequestXml("ApplyPowerScheme", "<scheme>Night</scheme>"));
  EXPECT_TRUE(ClosedWithoutReply(client));  // the reply was not yet sent when it threw
  EXPECT_FALSE(enabledDuring);
  EXPECT_TRUE(ServerEnabled());
  EXPECT_TRUE(log_.Has("#109\tCode:catch"));
  // The server goes on serving.
  const auto reply = Exchange(RequestXml("GetSystemstatus"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
}

TEST_F(RequestServer, nothing_is_accepted_while_the_server_is_disabled) {
  StartServer();
  SetServerEnabled(false);
  platform::Socket waiting = Send(RequestXml("GetSystemstatus"));
  pollfd fd{waiting.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 100), 0);  // still in the backlog, unanswered
  SetServerEnabled(true);
  const auto reply = ReadReplyFrame(waiting);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
}

// ---------------------------------------------------------------------------
// Hostile peers beside the console

TEST_F(RequestServer, a_slow_and_a_silent_peer_do_not_delay_a_normal_request) {
  StartServer();
  // One peer connects and says nothing; another sends a frame two bytes at a time.
  platform::Socket silent;
  ASSERT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, Port()}, silent), platform::kErrorSuccess);
  platform::Socket slow;
  ASSERT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, Port()}, slow), platform::kErrorSuccess);
  const std::string slowFrame = *EncodeFrame(RequestXml("GetSystemstatus"));
  std::size_t sent = 0;
  ASSERT_EQ(platform::SendAll(slow, std::string_view(slowFrame).substr(0, 2), sent), platform::kErrorSuccess);

  // The console's request is answered while both are still connected, with
  // the agent clock standing still.
  const std::uint64_t before = agentClock_.fake.TickCount64();
  const auto reply = Exchange(RequestXml("GetSystemstatus"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
  EXPECT_EQ(agentClock_.fake.TickCount64(), before);

  // The slow peer keeps sending two bytes every nine seconds: ten seconds
  // after its accept it is dropped all the same, and the silent one with it.
  agentClock_.fake.Advance(std::chrono::seconds(9));
  ASSERT_EQ(platform::SendAll(slow, std::string_view(slowFrame).substr(2, 2), sent), platform::kErrorSuccess);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  agentClock_.fake.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(ClosedWithoutReply(slow));
  EXPECT_TRUE(ClosedWithoutReply(silent));
  EXPECT_TRUE(log_.Has("recvdata\tCode:10060"));
}

TEST(ReadingBounds, a_flood_loses_its_own_newest_connection_never_another_users) {
  const PeerUser a = 1000, b = 1001, unknown = std::nullopt;
  struct Case {
    const char* name;
    std::vector<PeerUser> held;
    PeerUser incoming;
    std::optional<std::size_t> dropped;  // held.size(): the new one
  };
  // Bounds of the cases: 4 in all, 3 for one user.
  const std::vector<Case> cases = {
      {.name = "room", .held = {a, b}, .incoming = a, .dropped = std::nullopt},
      {.name = "user at its bound", .held = {a, a, a}, .incoming = a, .dropped = 3},
      {.name = "another user beside one at its bound", .held = {a, a, a}, .incoming = b, .dropped = std::nullopt},
      {.name = "full: the flooding user's newest goes", .held = {a, b, a, a}, .incoming = b, .dropped = 3},
      {.name = "full: the newest of the most is the new one", .held = {b, a, a, b}, .incoming = a, .dropped = 4},
      {.name = "full: unknown owners count as one user", .held = {unknown, b, unknown, unknown}, .incoming = b,
       .dropped = 3},
      {.name = "full: a tie with the new one's user drops the new one", .held = {a, a, b, unknown},
       .incoming = b, .dropped = 4},
      {.name = "full: a tie of others drops the newest of the first met", .held = {a, b, b, a},
       .incoming = unknown, .dropped = 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionToDrop(c.held, c.incoming, 4, 3), c.dropped) << c.name;
  }
}

// The turns of three users a, b and c (by their peers' addresses): the next
// request run is the oldest of the user whose turn came longest ago. The
// first request, queued while nothing waits or runs, is run first without
// its owner being looked up.
TEST(RequestTurns, the_user_served_longest_ago_goes_next_and_turns_are_remembered) {
  testing_support::FakeLoopbackPeers peers;
  const std::map<char, std::uint32_t> address = {{'a', 0x7F00000A}, {'b', 0x7F00000B}, {'c', 0x7F00000C}};
  for (const auto& [user, at] : address) peers.AddressOwnedBy(at, 1000 + static_cast<std::uint32_t>(user));
  RequestQueue queue;
  int sent = 0;
  const auto push = [&](char user) {
    ReceivedRequest request{RequestConnection{platform::Socket(), {address.at(user), 40000}, {}, "127.0.0.1"},
                            platform::Utf8ToUtf16(std::string(1, user) + std::to_string(++sent))};
    queue.Push(std::move(request));
  };
  const auto take = [&] {
    const auto next = queue.NextOperation();
    return next ? platform::Utf16ToUtf8(next->text) : std::string("none");
  };
  push('a');
  ASSERT_TRUE(queue.TakeOperations(false));  // as the receiving thread does: it runs from here
  for (const char user : {'a', 'a', 'a', 'b', 'a', 'c'}) push(user);
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) order.push_back(take());
  push('b');  // after c, never served, a goes before b: b's turn came after a's
  for (int i = 0; i < 6; ++i) order.push_back(take());
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b5", "c7", "a3", "b8", "a4", "a6", "none"}));
  EXPECT_EQ(queue.size(), 0u);
}

TEST_F(RequestServer, one_users_idle_connections_do_not_keep_out_another_users_request) {
  testing_support::FakeLoopbackPeers peers;
  const std::uint32_t machineAddress = *platform::ParseDottedAddress("127.0.0.2");
  peers.OwnedBy(1000);
  peers.AddressOwnedBy(machineAddress, 1001);
  HostIdentity host;
  host.HostIP = "127.0.0.2";
  SetCurrentHost(host);
  StartServer();
  // One user holds as many silent connections as a user may, and one more.
  std::vector<platform::Socket> silent(kMaxReadingPerUser + 1);
  for (platform::Socket& s : silent)
    ASSERT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, Port()}, s), platform::kErrorSuccess);
  // The backlog hands them over in connect order: the other user's request
  // comes after all of them, and is answered.
  const auto reply = Exchange(RequestXml("GetSystemstatus"), machineAddress);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
  EXPECT_TRUE(log_.Has("recvdata\tCode:10024"));
  // The flooding user lost its newest; its oldest is still being read.
  EXPECT_TRUE(ClosedWithoutReply(silent.back()));
  pollfd fd{silent.front().fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 50), 0);
}

TEST_F(RequestServer, requests_run_one_at_a_time_in_the_order_they_arrived) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<std::string> order;
  std::mutex orderLock;
  testing_support::InstallFakeMachinePowerSettings().setActScheme = [&](const Powersettings& s, std::int32_t, int) {
    const int now = ++running;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard lock(orderLock);
      order.push_back(platform::Utf16ToUtf8(s.PowerScheme.view()));
    }
    --running;
  };
  std::u16string unused;
  for (const char16_t* name : {u"One", u"Two", u"Three"}) {
    Powersettings scheme;
    scheme.PowerScheme = name;
    scheme.CPUSpeed = u"Adaptive";
    ASSERT_TRUE(CreatePowerSchemeXml(scheme, kModeFile, unused, {}));
  }
  NameList names;
  for (const char16_t* name : {u"One", u"Two", u"Three"}) {
    ASSERT_TRUE(AppendNameToFile(names, kSchemeNames, name));
    names.Names[static_cast<std::size_t>(names.NameCount++)] = name;
  }
  LoadNameLists();
  StartServer();
  // Three frames become complete in this order; each waits for the one before.
  std::vector<platform::Socket> clients;
  for (const char* name : {"One", "Two", "Three"}) {
    clients.push_back(Send(RequestXml("ApplyPowerScheme", std::string("<scheme>") + name + "</scheme>")));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  for (platform::Socket& c : clients) {
    const auto reply = ReadReplyFrame(c);
    ASSERT_TRUE(reply);
    EXPECT_EQ(ReadReply(*reply).status, "Success");
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"One", "Two", "Three"}));
}

// An operation that holds the request server until the test lets it go:
// ApplyPowerScheme of the scheme "Hold" (root's right), whose push to the
// machine waits. Requests that complete meanwhile wait for their turns.
// Once released it can hold the server again, with the scheme "HoldAgain"
// (the scheme in effect is not pushed anew), and so on in turn.
class HeldOperation {
 public:
  HeldOperation() {
    testing_support::InstallFakeMachinePowerSettings().setActScheme = [this](const Powersettings&, std::int32_t, int) {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::minutes(2), [&] { return released_; });
    };
    NameList names;
    for (const char16_t* name : kSchemes) {
      Powersettings scheme;
      scheme.PowerScheme = name;
      scheme.CPUSpeed = u"Adaptive";
      std::u16string unused;
      EXPECT_TRUE(CreatePowerSchemeXml(scheme, kModeFile, unused, {}));
      EXPECT_TRUE(AppendNameToFile(names, kSchemeNames, name));
      names.Names[static_cast<std::size_t>(names.NameCount++)] = name;
    }
    LoadNameLists();
  }
  ~HeldOperation() {
    Release();
    testing_support::InstallFakeMachinePowerSettings();  // nothing is applied
  }
  // Sends the request to `port` behind a connection that sends nothing: a
  // request completed while another is being read leaves the reception to
  // the server's other thread, which then takes the requests that come while
  // this one holds the server. (Alone, the thread that read it runs it and
  // the reception waits for its end.) Waits (generously) until it holds.
  bool Start(std::uint16_t port) {
    {
      std::lock_guard lock(mutex_);
      entered_ = false;
      released_ = false;
    }
    const std::u16string request = RequestXml(
        "ApplyPowerScheme", "<scheme>" + platform::Utf16ToUtf8(kSchemes[starts_++ % kSchemes.size()]) + "</scheme>");
    EXPECT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, port}, silent_), platform::kErrorSuccess);
    holder_ = platform::Socket();
    EXPECT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, port}, holder_), platform::kErrorSuccess);
    std::size_t sent = 0;
    EXPECT_EQ(platform::SendAll(holder_, *EncodeFrame(request), sent), platform::kErrorSuccess);
    return Entered();
  }
  platform::Socket& holder() { return holder_; }
  // Waits (generously) until the operation holds the server.
  bool Entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(2), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static constexpr std::array<const char16_t*, 2> kSchemes = {u"Hold", u"HoldAgain"};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  std::size_t starts_ = 0;
  platform::Socket silent_;
  platform::Socket holder_;
};

// Waits (in real time, generously) until `count` requests wait for their turn.
bool QueuedReach(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (TheRequestServer().QueuedRequests.load() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The operations of `names` in the order the audit file has them.
std::vector<std::string> AuditedInOrder(const std::string& audit, const std::vector<std::string>& names) {
  std::vector<std::pair<std::size_t, std::string>> found;
  for (const std::string& name : names) {
    const std::string field = "Command:" + name;
    for (std::size_t at = audit.find(field); at != std::string::npos; at = audit.find(field, at + 1))
      found.emplace_back(at, name);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> order;
  for (const auto& [at, name] : found) order.push_back(name);
  return order;
}

// Another user (a child process that becomes nobody) has five requests
// waiting when root's comes: root's is run after the one of them whose turn
// it was, before the other four, whatever their number. The turns take no
// account of the console; nobody is seated there so that each of its
// commands has its audit line, which shows the order.
TEST_F(RequestServer, another_users_waiting_requests_take_turns_with_roots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  constexpr std::uint32_t kNobody = 65534;
  constexpr std::size_t kTheirs = 5;
  ASSERT_TRUE(platform::WriteActiveConsoleSession(
      {.sessionId = 1, .userName = "nobody", .uid = kNobody}, machine_.machine()));
  HeldOperation held;
  StartServer();
  ASSERT_TRUE(held.Start(Port()));
  std::vector<ChildRequest> theirs;
  for (std::size_t i = 0; i < kTheirs; ++i) theirs.push_back(SendAs(kNobody, RequestXml("GetPowerSchemes")));
  ASSERT_TRUE(QueuedReach(kTheirs));
  platform::Socket mine = Send(RequestXml("GetSystemstatus"));
  ASSERT_TRUE(QueuedReach(kTheirs + 1));
  held.Release();

  ASSERT_TRUE(ReadReplyFrame(held.holder()));
  const auto reply = ReadReplyFrame(mine);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
  for (ChildRequest& request : theirs) {
    const std::string frame = ReplyOf(request);
    EXPECT_EQ(ReadReply(testing_support::FrameText(frame)).status, "Success");
  }
  ASSERT_TRUE(OperationsDone());
  ASSERT_TRUE(AuditGets("Command:GetSystemstatus"));
  const std::vector<std::string> order = AuditedInOrder(Audit(), {"GetPowerSchemes", "GetSystemstatus"});
  EXPECT_EQ(order, (std::vector<std::string>{"GetPowerSchemes", "GetSystemstatus", "GetPowerSchemes",
                                             "GetPowerSchemes", "GetPowerSchemes", "GetPowerSchemes"}));
}

// A user with kMaxQueuedPerUser requests waiting has its next ones answered
// busy at once (one log line for the run of them); another user's request
// still waits for its turn, and every request that waited is served.
TEST_F(RequestServer, a_user_past_its_waiting_bound_is_answered_busy_and_another_still_waits) {
  testing_support::FakeLoopbackPeers peers;
  peers.OwnedBy(0);
  const std::uint32_t theirAddress = *platform::ParseDottedAddress("127.0.0.2");
  peers.AddressOwnedBy(theirAddress, 1001);
  HostIdentity host;
  host.HostIP = "127.0.0.2";
  SetCurrentHost(host);
  HeldOperation held;
  StartServer();
  ASSERT_TRUE(held.Start(Port()));
  std::vector<platform::Socket> waiting;
  for (std::size_t i = 0; i < kMaxQueuedPerUser; ++i) waiting.push_back(Send(RequestXml("GetPowerSchemes"), theirAddress));
  ASSERT_TRUE(QueuedReach(kMaxQueuedPerUser));
  for (int i = 0; i < 2; ++i) {
    // Answered while the held operation still runs.
    const auto busy = Exchange(RequestXml("GetPowerSchemes"), theirAddress);
    ASSERT_TRUE(busy);
    const auto view = ReadReply(*busy);
    EXPECT_EQ(view.status, "Failure");
    EXPECT_EQ(view.reason, "Please try after some time.");
    EXPECT_NE(busy->find(u"<MessageId>"), std::u16string::npos);
  }
  const auto lines = log_.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& line) { return line.second.find("answered busy") != std::string::npos; }),
            1);
  EXPECT_TRUE(log_.Has("Request of user 1001 answered busy: 8 of its requests wait"));
  platform::Socket mine = Send(RequestXml("GetSystemstatus"));
  ASSERT_TRUE(QueuedReach(kMaxQueuedPerUser + 1));
  held.Release();
  ASSERT_TRUE(ReadReplyFrame(held.holder()));
  const auto reply = ReadReplyFrame(mine);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
  for (platform::Socket& c : waiting) {
    const auto served = ReadReplyFrame(c);
    ASSERT_TRUE(served);
    EXPECT_EQ(ReadReply(*served).status, "Success");
  }
}

// Whatever path a request takes, the lines it makes the agent write are held
// to once per window when its peer is neither root nor the console user: the
// first of the window is written, the others counted in one line once the
// window has ended (the next connection brings it out). Root's and the
// console user's are each written. Each path is taken three times in a
// window, from the machine's own address, whose owner each case sets.
TEST_F(RequestServer, lines_of_another_users_requests_are_written_once_a_window_and_roots_and_the_console_users_each) {
  constexpr std::uint32_t kOther = 1001;
  constexpr std::uint32_t kConsoleUser = 1000;
  constexpr std::uint32_t kAdministrator = 1;  // "daemon" on every Debian host
  constexpr int kTimes = 3;
  testing_support::FakeLoopbackPeers peers;
  peers.OwnedBy(0);  // the held operation and the exchanges between the cases: root's
  const std::uint32_t theirAddress = *platform::ParseDottedAddress("127.0.0.2");
  HostIdentity host;
  host.HostIP = "127.0.0.2";
  SetCurrentHost(host);
  std::filesystem::create_directories(machine_.machine() / "session");
  testing_support::WriteFileBytes(machine_.machine() / "session" / "administrators.txt", "root\ndaemon\n");
  ASSERT_TRUE(platform::WriteActiveConsoleSession(
      {.sessionId = 1, .userName = "console", .uid = kConsoleUser}, machine_.machine()));
  HeldOperation held;
  StartServer();

  const std::string status = *EncodeFrame(RequestXml("GetSystemstatus"));
  const auto replyTo = [&](std::string_view bytes) {
    platform::Socket client;
    EXPECT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, Port()}, client, theirAddress), platform::kErrorSuccess);
    std::size_t sent = 0;
    EXPECT_EQ(platform::SendAll(client, bytes, sent), platform::kErrorSuccess);
    ::shutdown(client.fd(), SHUT_WR);  // a frame cut short is served with what arrived
    const auto reply = ReadReplyFrame(client);
    return reply ? ReadReply(*reply) : testing_support::ReplyView{};
  };
  const std::string parseFailure = "ErrorNo:123\tCode:failed to load QueryXml";
  struct Path {
    const char* name;
    // Takes the path once for a peer of `uid`; false when the path is not
    // one that `uid` can take.
    std::function<bool(std::uint32_t uid)> take;
    std::function<std::string(std::uint32_t uid)> line;
  };
  const std::vector<Path> paths = {
      {"half a frame",
       [&](std::uint32_t) {
         EXPECT_EQ(replyTo(std::string_view(status).substr(0, status.size() / 2)).reason, "Query Message Mismatch");
         return true;
       },
       [&](std::uint32_t) { return parseFailure; }},
      {"XML that does not parse",
       [&](std::uint32_t) {
         EXPECT_EQ(replyTo(*EncodeFrame(u"<zlvp><request><operation>GetSystemstatus</operation>")).reason,
                   "Query Message Mismatch");
         return true;
       },
       [&](std::uint32_t) { return parseFailure; }},
      {"busy",
       [&](std::uint32_t) {
         EXPECT_TRUE(held.Start(Port()));
         std::vector<platform::Socket> waiting;
         for (std::size_t i = 0; i < kMaxQueuedPerUser; ++i)
           waiting.push_back(Send(RequestXml("GetPowerSchemes"), theirAddress));
         EXPECT_TRUE(QueuedReach(kMaxQueuedPerUser));
         EXPECT_EQ(replyTo(status).reason, "Please try after some time.");
         held.Release();
         EXPECT_TRUE(ReadReplyFrame(held.holder()));
         for (platform::Socket& c : waiting) EXPECT_TRUE(ReadReplyFrame(c));
         EXPECT_TRUE(QueuedReach(0));
         return true;
       },
       [&](std::uint32_t uid) { return "Request of user " + std::to_string(uid) + " answered busy: 8 of its requests wait"; }},
      {"refused",
       [&](std::uint32_t uid) {
         // Root and an administrator hold every right, the console user all
         // but an administrator's.
         if (uid == 0 || uid == kAdministrator) return false;
         const std::u16string request =
             uid == kConsoleUser
                 ? RequestXml("ApplyHostSettings", testing_support::Details({{"Localhost", "127.0.0.1"},
                                                                             {"TCPPort", "9999"},
                                                                             {"UDPPort", "9998"}}))
                 : RequestXml("Shutdown");
         EXPECT_EQ(replyTo(*EncodeFrame(request)).reason, "Authentication Failed");
         return true;
       },
       [&](std::uint32_t uid) {
         return std::string("Request ") + (uid == kConsoleUser ? "ApplyHostSettings" : "Shutdown") + " of user " +
                std::to_string(uid) + " refused: not its right";
       }},
  };
  struct Peer {
    const char* name;
    std::uint32_t uid;
    bool held;
  };
  const std::vector<Peer> whose = {{"another user", kOther, true},
                                   {"the console user", kConsoleUser, false},
                                   {"an administrator", kAdministrator, false},
                                   {"root", 0, false}};

  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto& [kind, line] : log_.Lines()) n += line == text ? 1 : 0;
    return n;
  };
  // A count line names the line with its tabs as blanks.
  const auto named = [](std::string text) {
    std::replace(text.begin(), text.end(), '\t', ' ');
    return text;
  };
  const auto counted = [&](const std::string& text) {
    std::vector<std::string> found;
    for (const auto& [kind, line] : log_.Lines())
      if (line.rfind("Repeated\t", 0) == 0 && line.find("\tLine:" + named(text) + " User:") != std::string::npos)
        found.push_back(line);
    return found;
  };
  // The windows of the case before end, and root's exchange brings their counts out.
  const auto nextWindow = [&] {
    agentClock_.fake.Advance(kRepeatWindow);
    ASSERT_TRUE(Exchange(RequestXml("GetSystemstatus")));
  };
  for (const Peer& peer : whose) {
    peers.AddressOwnedBy(theirAddress, peer.uid);
    for (const Path& path : paths) {
      SCOPED_TRACE(std::string(path.name) + " of " + peer.name);
      nextWindow();
      log_.Clear();
      const std::string since = EventStamp(agentClock_.fake.Now());
      bool taken = true;
      for (int i = 0; i < kTimes && taken; ++i) taken = path.take(peer.uid);
      if (!taken) continue;
      const std::string line = path.line(peer.uid);
      EXPECT_EQ(count(line), peer.held ? 1u : std::size_t{kTimes});
      EXPECT_TRUE(counted(line).empty());
      nextWindow();
      const std::vector<std::string> counts = counted(line);
      if (peer.held) {
        EXPECT_EQ(counts, (std::vector<std::string>{"Repeated\tCount:2\tSince:" + since + "\tLine:" + named(line) +
                                                    " User:" + std::to_string(peer.uid)}));
      } else {
        EXPECT_TRUE(counts.empty()) << counts.front();
      }
      EXPECT_EQ(count(line), peer.held ? 1u : std::size_t{kTimes});
    }
  }
}

TEST_F(RequestServer, a_control_character_of_a_request_is_never_written_back) {
  StartServer();
  const auto reply = Exchange(platform::Utf8ToUtf16(
      "<?xml version='1.0'?><zlvp version=\"1.0\"><request><MessageId>A&#1;B</MessageId>"
      "<operation>GetSystemstatus</operation></request></zlvp>"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find(u"&#"), std::u16string::npos);
  EXPECT_NE(reply->find(u"<MessageId>A\uFFFDB</MessageId>"), std::u16string::npos) << platform::Utf16ToUtf8(*reply);
}

// In debug mode the agent prints each request on standard output: the proxy
// password a console sends is masked there.
TEST_F(RequestServer, the_debug_print_of_a_request_masks_its_password) {
  TheFrameState().DebugFlag = 1;
  StartServer();
  testing::internal::CaptureStdout();
  const auto reply = Exchange(RequestXml(
      "ApplyProxySettings", testing_support::Details({{"UseProxy", "YES"}, {"ProxyServer", "proxy.corp"},
                                                      {"ProxyPort", "3128"}, {"UseAuthentication", "YES"},
                                                      {"UserName", "jdoe"}, {"Password", "Tr0ub4dor"},
                                                      {"SavePassword", "NO"}})));
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
  EXPECT_NE(printed.find("<UserName>jdoe</UserName><Password>********</Password>"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Tr0ub4dor"), std::string::npos) << printed;
}

TEST_F(RequestServer, the_stop_ends_the_listener_and_frees_the_port) {
  StartServer();
  const std::uint16_t port = Port();
  StopServer();
  EXPECT_TRUE(log_.Has("InfoSs:SocReq", kLogInfo));
  platform::Socket client;
  EXPECT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, port}, client), platform::kSocketConnectionRefused);
}

TEST_F(RequestServer, the_orderly_stop_shutting_the_listening_socket_ends_a_waiting_listener_which_closes_it) {
  StartServer();
  const std::uint16_t port = Port();
  // The socket the listener left in the frame, looked at while the listener
  // still holds it: once the stop has taken it, the listener may close it.
  const int socket = TheFrameState().ListeningSocket.load();
  struct stat before {};
  ASSERT_EQ(::fstat(socket, &before), 0);
  // What the orderly stop does with it.
  ASSERT_EQ(ShutDownListeningSocket(), 0);
  EXPECT_EQ(TheFrameState().ListeningSocket.load(), -1);
  server_.join();
  EXPECT_TRUE(log_.Has("InfoSs:SocReq", kLogInfo));
  EXPECT_FALSE(Events().StopEvent.IsSet());
  // The listener closed the descriptor as it ended: the number names no file
  // now, or another one.
  struct stat after {};
  EXPECT_TRUE(::fstat(socket, &after) != 0 || after.st_ino != before.st_ino);
  platform::Socket client;
  EXPECT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, port}, client), platform::kSocketConnectionRefused);
}

TEST_F(RequestServer, a_port_text_that_is_no_port_ends_only_the_listener) {
  for (const char16_t* text : {u"8", u"", u"ab", u"70000", u"00", u"80 80"}) {
    log_.Clear();
    Hostsettings host;
    host.TCPPort = text;
    LiveHostsettings().Set(host);
    CheckingSocketRequest();  // returns at once
    EXPECT_TRUE(log_.Has("Info:INVALID PORT")) << platform::Utf16ToUtf8(text);
    EXPECT_EQ(exitCode_, -1);
  }
}

TEST_F(RequestServer, a_port_in_use_ends_the_agent_with_a_failure_code) {
  platform::Socket taken;
  platform::CreateTcpSocket(taken);
  platform::Bind(taken, {platform::kLoopbackAddress, 0});
  platform::Listen(taken, 1);
  platform::Endpoint at;
  platform::LocalEndpoint(taken, at);
  Hostsettings host;
  host.TCPPort = platform::Utf8ToUtf16(std::to_string(at.port));
  LiveHostsettings().Set(host);
  CheckingSocketRequest();
  EXPECT_TRUE(log_.Has("Unable to bind this port " + std::to_string(at.port) + " and error code is : 10048"));
  EXPECT_TRUE(log_.Has("Port " + std::to_string(at.port) + " is held by a listening socket of " +
                       zlv::DescribeUser(static_cast<std::uint32_t>(::geteuid()))));
  EXPECT_EQ(exitCode_, 1);

  // A bind that fails with nothing listening at the port names no holder.
  log_.Clear();
  exitCode_ = -1;
  platform::NetFaultSwitches().bind = 1;
  const testing_support::ClosedLoopbackPort nothingListens(SOCK_STREAM);
  const std::uint16_t free = nothingListens.port();
  host.TCPPort = platform::Utf8ToUtf16(std::to_string(free));
  LiveHostsettings().Set(host);
  CheckingSocketRequest();
  EXPECT_TRUE(log_.Has("Unable to bind this port " + std::to_string(free) + " and error code is : 10048"));
  EXPECT_FALSE(log_.HasPart("is held by"));
  EXPECT_EQ(exitCode_, 1);

  exitCode_ = -1;
  platform::NetFaultSwitches().listen = 1;
  host.TCPPort = platform::Utf8ToUtf16(std::to_string(testing_support::FreePort()));
  LiveHostsettings().Set(host);
  CheckingSocketRequest();
  EXPECT_TRUE(log_.HasPart("Unable to listen this port"));
  EXPECT_EQ(exitCode_, 1);
}

// Another user listening at the agent's port before the agent: the agent
// ends as for any port in use, and its log says whose socket holds the port.
TEST_F(RequestServer, a_port_held_by_another_users_listener_names_that_user) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  testing_support::OtherUserListener squatter(testing_support::kOtherUser, "");
  ASSERT_NE(squatter.port(), 0);
  const std::string port = std::to_string(squatter.port());
  Hostsettings host;
  host.TCPPort = platform::Utf8ToUtf16(port);
  LiveHostsettings().Set(host);
  CheckingSocketRequest();
  EXPECT_TRUE(log_.Has("Unable to bind this port " + port + " and error code is : 10048"));
  EXPECT_TRUE(log_.Has("Port " + port + " is held by a listening socket of uid 65534 (nobody)"));
  EXPECT_EQ(exitCode_, 1);
}

TEST_F(RequestServer, socket_and_accept_failures_pause_ten_seconds_and_go_on) {
  platform::NetFaultSwitches().create = 1;
  StartServerAsync();
  ASSERT_TRUE(agentClock_.fake.WaitForBlocked(1));
  EXPECT_TRUE(log_.Has("Socket creation failed and error code is :10024"));
  agentClock_.fake.Advance(std::chrono::seconds(10));
  WaitListening();

  platform::NetFaultSwitches().accept = 1;
  platform::Socket first = Send(RequestXml("GetSystemstatus"));
  ASSERT_TRUE(agentClock_.fake.WaitForBlocked(1));
  EXPECT_TRUE(log_.Has("ErrorN0:32\tCode:10053"));
  agentClock_.fake.Advance(std::chrono::seconds(10));
  const auto reply = ReadReplyFrame(first);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
}

}  // namespace

namespace {

TEST_F(RequestServer, a_frame_cut_short_is_served_with_what_arrived) {
  StartServer();
  const std::u16string xml = RequestXml("GetSystemstatus");
  // The frame states 100 more units than the peer sends before it stops sending.
  const std::string frame = *EncodeFrame(xml + std::u16string(100, u' '));
  struct Case {
    const char* name;
    std::size_t bytes;  // sent of the frame
    const char* status;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {.name = "the whole document arrived", .bytes = 16 + 2 * xml.size(), .status = "Success", .reason = ""},
      {.name = "half the document", .bytes = 16 + xml.size(), .status = "Failure", .reason = "Query Message Mismatch"},
      {.name = "only the header", .bytes = 16, .status = "Failure", .reason = "Query Message Mismatch"},
  };
  for (const Case& c : cases) {
    platform::Socket client;
    ASSERT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, Port()}, client), platform::kErrorSuccess);
    std::size_t sent = 0;
    ASSERT_EQ(platform::SendAll(client, std::string_view(frame).substr(0, c.bytes), sent), platform::kErrorSuccess);
    ::shutdown(client.fd(), SHUT_WR);  // the peer is done sending, and still listens
    const auto reply = testing_support::ReadReplyFrame(client);
    ASSERT_TRUE(reply) << c.name;
    const auto view = ReadReply(*reply);
    EXPECT_EQ(view.status, c.status) << c.name;
    EXPECT_EQ(view.reason, c.reason) << c.name;
  }
}

// A header that is no length, or that states more than a request may hold,
// ends the connection unanswered with its own line.
TEST_F(RequestServer, a_broken_frame_header_is_logged_and_gets_no_reply) {
  StartServer();
  const auto units = [](std::string_view digits) {
    std::string bytes;
    for (const char c : digits) bytes += {c, '\0'};
    return bytes;
  };
  struct Case {
    const char* name;
    std::string header;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"letters for digits", units("00x00100"), "recvdata\tCode:10022"},
      {"fewer bytes than a frame's own", units("00000010"), "recvdata\tCode:10022"},
      {"more than a request may hold", units("99999998"), "recvdata\tCode:10040"},
  };
  for (const Case& c : cases) {
    log_.Clear();
    // Each case in a window of its own: within one, a peer's line is
    // written once (see the next test).
    agentClock_.fake.Advance(kRepeatWindow);
    platform::Socket client;
    ASSERT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, Port()}, client), platform::kErrorSuccess);
    std::size_t sent = 0;
    ASSERT_EQ(platform::SendAll(client, c.header, sent), platform::kErrorSuccess);
    EXPECT_FALSE(testing_support::ReadReplyFrame(client)) << c.name;
    EXPECT_TRUE(log_.Has(c.line)) << c.name;
  }
}

// Lines that peers cause by connecting are written once per peer user, code
// and window; the rest of a window are counted in one line once it has
// ended, which the next connection brings out. A churn of peers that connect
// and close (whose owner the kernel no longer names) counts as one sender.
TEST_F(RequestServer, connection_lines_are_written_once_per_user_and_window_with_a_count) {
  testing_support::FakeLoopbackPeers peers;
  const std::uint32_t machineAddress = *platform::ParseDottedAddress("127.0.0.2");
  peers.AddressOwnedBy(platform::kLoopbackAddress, 1000);
  peers.AddressOwnedBy(machineAddress, 1001);
  HostIdentity host;
  host.HostIP = "127.0.0.2";
  SetCurrentHost(host);
  StartServer();
  const std::string badHeader = {'0', 0, '0', 0, 'x', 0, '0', 0, '0', 0, '1', 0, '0', 0, '0', 0};
  // Each ends when the server has closed its connection: every line is
  // written by then.
  const auto churn = [&](int times) {
    for (int i = 0; i < times; ++i) {
      platform::Socket client;
      ASSERT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, Port()}, client), platform::kErrorSuccess);
      ::shutdown(client.fd(), SHUT_WR);
      EXPECT_TRUE(ClosedWithoutReply(client));
    }
  };
  const auto badFrames = [&](std::uint32_t from, int times) {
    for (int i = 0; i < times; ++i) {
      platform::Socket client;
      ASSERT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, Port()}, client, from), platform::kErrorSuccess);
      std::size_t sent = 0;
      ASSERT_EQ(platform::SendAll(client, badHeader, sent), platform::kErrorSuccess);
      EXPECT_FALSE(testing_support::ReadReplyFrame(client));
    }
  };
  const auto lines = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto& [kind, line] : log_.Lines()) n += line == text ? 1 : 0;
    return n;
  };

  churn(10);
  badFrames(platform::kLoopbackAddress, 3);
  badFrames(machineAddress, 1);
  EXPECT_EQ(lines("recvdata\tCode:0"), 1u);
  EXPECT_EQ(lines("recvdata\tCode:10022"), 2u);  // one of each user
  EXPECT_FALSE(log_.HasPart("Repeated"));

  // A minute on, the next connection brings out the counts of the windows
  // that held lines back (user 1001's held none), and the churn is written
  // again.
  agentClock_.fake.Advance(kRepeatWindow);
  const auto reply = Exchange(RequestXml("GetSystemstatus"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(log_.Has("Repeated\tCount:9\tSince:2026/03/02 08:00:00\tLine:recvdata Code:0 User:unknown"));
  EXPECT_TRUE(log_.Has("Repeated\tCount:2\tSince:2026/03/02 08:00:00\tLine:recvdata Code:10022 User:1000"));
  EXPECT_FALSE(log_.HasPart("User:1001"));
  churn(2);
  EXPECT_EQ(lines("recvdata\tCode:0"), 2u);
}

}  // namespace
