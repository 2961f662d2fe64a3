// The paths of the console session's programs: which programs the link
// gives a socket of their own, when it closes one, and what a sender whose
// owner was not looked up costs.
#include "agent/power/link/user_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/power/link_env.h"

namespace {

using namespace zlv;
using testing_support::Peer;

constexpr std::uint16_t kAlicePort = 50001;
constexpr std::uint16_t kAliceNewPort = 50011;
constexpr std::uint16_t kBobPort = 50002;
constexpr std::uint16_t kRootPort = 50009;
constexpr std::uint16_t kStrangerPort = 50030;

// Alice (1000) is at the console; bob (1001) is another user; ports of the
// root range (50020-50029) are root's programs; any other sender is nobody.
class Paths : public testing_support::LinkTest {
 protected:
  Paths() {
    transport->defaultOwner = std::nullopt;
    transport->SetOwner(kAlicePort, 1000);
    transport->SetOwner(kAliceNewPort, 1000);
    transport->SetOwner(kBobPort, 1001);
    transport->SetOwner(kRootPort, 0);
    for (std::uint16_t port = 50020; port < 50030; ++port) transport->SetOwner(port, 0);
    uids["root"] = 0;
  }

  // A link as at its start: nothing registered, no path. Its reader stops
  // while the socket closes and opens again, so that it never waits on a
  // closed socket (the exchanges a login starts need it).
  void FreshLink() {
    StopReader();
    ResetLinkState();
    ThePowerControlState().Users.ClearEntries();
    transport->Close();
    transport->Create();
    link = std::make_shared<SessionLink>(transport);
    SetCurrentLink(link);
    link->SetBound(true);
    StartReader();
  }

  // The ports of the programs with a path, in ascending order.
  std::vector<std::uint16_t> PathPorts() const {
    std::vector<std::uint16_t> ports;
    for (const platform::Endpoint& peer : transport->Paths()) ports.push_back(peer.port);
    std::sort(ports.begin(), ports.end());
    return ports;
  }
};

TEST_F(Paths, a_program_of_the_console_user_or_root_gets_one_as_it_registers_and_another_users_never) {
  struct Case {
    const char* name;
    int kind;
    std::string payload;
    std::uint16_t port;
    std::vector<std::uint16_t> paths;
  };
  const std::vector<Case> cases = {
      {"the console user's login", LinkEvent::LoginUser, "alice", kAlicePort, {kAlicePort}},
      {"the console user's heartbeat", LinkEvent::Interrupt, "alice", kAlicePort, {kAlicePort}},
      // A program that logged in before the endpoint started again is
      // registered by its first report under its owner's name.
      {"the console user's nameless report", LinkEvent::IdleTime, "5", kAlicePort, {kAlicePort}},
      {"root's login", LinkEvent::LoginUser, "root", kRootPort, {kRootPort}},
      {"root's heartbeat in the console user's name", LinkEvent::Interrupt, "alice", kRootPort, {kRootPort}},
      {"another user's login", LinkEvent::LoginUser, "bob", kBobPort, {}},
      {"another user's heartbeat", LinkEvent::Interrupt, "bob", kBobPort, {}},
      {"another user's login in the console user's name (refused)", LinkEvent::LoginUser, "alice", kBobPort, {}},
      {"another user's nameless report (refused)", LinkEvent::IdleTime, "5", kBobPort, {}},
      {"a login from a sender that is nobody", LinkEvent::LoginUser, "alice", kStrangerPort, {}},
      {"a name query of the console user's program (no registration)", LinkEvent::UserNameQuery, "1", kAlicePort,
       {}},
  };
  for (const Case& c : cases) {
    FreshLink();
    Handle(Event(c.kind, c.payload), Peer(c.port));
    EXPECT_EQ(PathPorts(), c.paths) << c.name;
  }
}

TEST_F(Paths, a_replaced_program_loses_its_path_the_limit_holds_and_a_user_who_left_the_console_keeps_none) {
  struct Step {
    const char* name;
    int kind;
    std::string payload;
    std::uint16_t port;
    std::vector<std::uint16_t> paths;
  };
  const std::vector<Step> steps = {
      {"alice's program logs in", LinkEvent::LoginUser, "alice", kAlicePort, {kAlicePort}},
      {"its next heartbeat keeps the one path", LinkEvent::Interrupt, "alice", kAlicePort, {kAlicePort}},
      {"restarted, it logs in from a new port: the old path closes", LinkEvent::LoginUser, "alice", kAliceNewPort,
       {kAliceNewPort}},
      {"root's program", LinkEvent::LoginUser, "root", kRootPort, {kAliceNewPort, kRootPort}},
      {"root's second program", LinkEvent::LoginUser, "svc1", 50021, {kAliceNewPort, kRootPort, 50021}},
      {"a third", LinkEvent::LoginUser, "svc2", 50022, {kAliceNewPort, kRootPort, 50021, 50022}},
      {"beyond the limit the one registered longest ago closes", LinkEvent::LoginUser, "svc3", 50023,
       {kRootPort, 50021, 50022, 50023}},
      {"alice's next heartbeat opens hers again", LinkEvent::Interrupt, "alice", kAliceNewPort,
       {kAliceNewPort, 50021, 50022, 50023}},
      {"root's second program registered again", LinkEvent::Interrupt, "svc1", 50021,
       {kAliceNewPort, 50021, 50022, 50023}},
      {"is the most recent: the next closes the third's", LinkEvent::LoginUser, "svc4", 50024,
       {kAliceNewPort, 50021, 50023, 50024}},
  };
  for (const Step& s : steps) {
    Handle(Event(s.kind, s.payload), Peer(s.port));
    std::vector<std::uint16_t> expected = s.paths;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(PathPorts(), expected) << s.name;
    ASSERT_LE(transport->Paths().size(), kMaxLinkPaths) << s.name;
  }
  // The console session passes to bob: at the next registration alice's
  // program keeps no path, and bob's gets one.
  SeatConsoleUser("bob", 1001);
  Login("bob", kBobPort);
  EXPECT_EQ(PathPorts(), (std::vector<std::uint16_t>{kBobPort, 50021, 50023, 50024}));
}

TEST_F(Paths, another_users_socket_at_a_programs_address_and_port_takes_its_path_away) {
  Login("alice", kAlicePort);
  ASSERT_EQ(PathPorts(), std::vector<std::uint16_t>{kAlicePort});
  // Alice's program exited; bob's socket took its port.
  transport->SetOwner(kAlicePort, 1001);
  Handle(Event(LinkEvent::Interrupt, "bob"), Peer(kAlicePort));
  EXPECT_TRUE(PathPorts().empty());
}

// A path that the socket closed by itself (its lookup named another socket
// than the program's, or a port shared) counts toward no limit: the program
// registered after it gets one and no other path makes way; and its own
// program gets one again when it registers again.
TEST_F(Paths, a_path_the_socket_closed_by_itself_counts_no_more_and_its_program_may_get_one_again) {
  Login("alice", kAlicePort);
  for (std::uint16_t port = 50020; port < 50020 + kMaxLinkPaths - 1; ++port)
    Login("svc" + std::to_string(port), port);  // root's programs
  ASSERT_EQ(PathPorts(), (std::vector<std::uint16_t>{kAlicePort, 50020, 50021, 50022}));
  transport->ClosePath(Peer(50021));  // as the socket does on its own
  Login("svc50027", 50027);
  EXPECT_EQ(PathPorts(), (std::vector<std::uint16_t>{kAlicePort, 50020, 50022, 50027}))
      << "no path made way for the new one: the closed one was no longer counted";
  // The program at 50021, heard again, gets a path again (the one registered longest ago makes way).
  Handle(Event(LinkEvent::Interrupt, "svc50021"), Peer(50021));
  EXPECT_EQ(PathPorts(), (std::vector<std::uint16_t>{50020, 50021, 50022, 50027}));
}

TEST_F(Paths, a_path_that_cannot_open_is_logged_once_and_its_program_is_heard_on_the_socket) {
  // The login registers twice (as it is answered and as it acts), the heartbeat once.
  transport->openPathErrors.assign(3, platform::kSocketTooManyOpen);
  Login("alice", kAlicePort);
  Handle(Event(LinkEvent::Interrupt, "alice"), Peer(kAlicePort));
  EXPECT_TRUE(PathPorts().empty());
  // Both answered on the socket (the login's brightness follows its answer).
  std::vector<std::string> sent = SentTo(kAlicePort);
  std::erase_if(sent, [](const std::string& bytes) { return bytes.compare(0, 2, "04") == 0; });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(IsAck(sent[0]) && IsAck(sent[1]));
  const std::string log = AgentLogText();
  EXPECT_EQ(testing_support::Occurrences(log, "InfoS:UdpPathFailed\tPort:50001\tCode:10024"), 1u) << log;
  // The host gives room again: the next registration opens it.
  Handle(Event(LinkEvent::Interrupt, "alice"), Peer(kAlicePort));
  EXPECT_EQ(PathPorts(), std::vector<std::uint16_t>{kAlicePort});
}

}  // namespace
