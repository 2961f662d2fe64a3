#include "common/agent_end.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "platform/udp_transport.h"
#include "support/fake_clock.h"
#include "support/fake_loopback_peers.h"
#include "support/other_user.h"
#include "support/test_env.h"

namespace {

using testing_support::kMachineOwnerUser;
using testing_support::kOtherUser;
using testing_support::OtherUserListener;
using testing_support::TestMachine;

TEST(AgentEnd, the_agent_is_root_or_the_owner_of_the_machine_folder) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing the machine folder to another user needs root";
  TestMachine machine;
  ASSERT_EQ(::chown(machine.machine().c_str(), kMachineOwnerUser, kMachineOwnerUser), 0);
  struct Case {
    std::uint32_t uid;
    bool agent;
  };
  const std::vector<Case> cases = {
      {.uid = 0, .agent = true},
      {.uid = kMachineOwnerUser, .agent = true},
      {.uid = kOtherUser, .agent = false},
      {.uid = kMachineOwnerUser + 1, .agent = false},
  };
  for (const Case& c : cases) EXPECT_EQ(zlv::IsAgentUser(c.uid), c.agent) << c.uid;

  // Without a machine folder only root is the agent.
  std::filesystem::remove_all(machine.machine());
  EXPECT_TRUE(zlv::IsAgentUser(0));
  EXPECT_FALSE(zlv::IsAgentUser(kMachineOwnerUser));
}

TEST(AgentEnd, a_user_is_named_by_uid_and_name) {
  EXPECT_EQ(zlv::DescribeUser(0), "uid 0 (root)");
  EXPECT_EQ(zlv::DescribeUser(kOtherUser), "uid 65534 (nobody)");
  EXPECT_EQ(zlv::DescribeUser(kMachineOwnerUser), "uid 4242");
}

// The rule through the kernel's own lookup: a listener of each user at the
// agent's port, as a real program of that user.
TEST(AgentEnd, only_a_listener_of_the_agents_user_may_be_sent_to) {
  if (::geteuid() != 0) GTEST_SKIP() << "listeners of other users need root";
  TestMachine machine;
  ASSERT_EQ(::chown(machine.machine().c_str(), kMachineOwnerUser, kMachineOwnerUser), 0);
  for (const testing_support::ListenerOwner& c : testing_support::ListenerOwners()) {
    SCOPED_TRACE(c.name);
    OtherUserListener listener(c.uid, "");
    ASSERT_NE(listener.port(), 0);
    const platform::Endpoint server{platform::kLoopbackAddress, listener.port()};
    platform::Socket socket;
    ASSERT_EQ(platform::ConnectTcp(server, socket), 0);
    const std::optional<std::string> refused = zlv::RefusedAgentEnd(socket, server);
    if (c.agent) {
      EXPECT_EQ(refused, std::nullopt);
    } else {
      EXPECT_EQ(refused, "Agent port 127.0.0.1:" + std::to_string(listener.port()) +
                             " is held by uid 65534 (nobody), neither root nor the machine folder's owner: "
                             "request not sent");
    }
  }
}

TEST(AgentEnd, a_server_end_whose_owner_is_not_known_is_no_agent) {
  TestMachine machine;
  platform::Socket listener;
  ASSERT_EQ(platform::CreateTcpSocket(listener), 0);
  ASSERT_EQ(platform::Bind(listener, {platform::kLoopbackAddress, 0}), 0);
  ASSERT_EQ(platform::Listen(listener, 1), 0);
  platform::Endpoint server;
  ASSERT_EQ(platform::LocalEndpoint(listener, server), 0);
  platform::Socket socket;
  ASSERT_EQ(platform::ConnectTcp(server, socket), 0);
  EXPECT_EQ(zlv::RefusedAgentEnd(socket, server), std::nullopt);
  // The listener goes, and the waiting connection with it: nobody holds the
  // other end any more.
  listener.Close();
  EXPECT_EQ(zlv::RefusedAgentEnd(socket, server),
            "Agent port 127.0.0.1:" + std::to_string(server.port) +
                ": the owner of the socket there is not known: request not sent");
}

// The agent's port as the kernel is scripted to show it: the socket that
// takes what the session program sends there, the sockets on every address,
// and every socket at the port.
class ScriptedAgentPort final : public testing_support::DatagramPeersOnly {
 public:
  ScriptedAgentPort() { platform::SetMachineLoopbackPeers(this); }
  ~ScriptedAgentPort() override { platform::SetMachineLoopbackPeers(nullptr); }
  // The agent's user's sockets `group` hold the port on every address by the
  // first; the session program's datagrams go to `named`; `others` of other
  // users are there too.
  void Show(std::uint64_t named, std::vector<std::uint64_t> group, std::vector<platform::UdpSocketRecord> others = {},
            std::uint32_t namedUid = 0) {
    std::lock_guard lock(mutex_);
    named_ = platform::SocketOwner{namedUid, named};
    wildcards_ = {platform::SocketOwner{0, group.front()}};
    dump_.clear();
    for (const std::uint64_t inode : group) dump_.push_back({.local = {0, 1}, .uid = 0, .inode = inode});
    dump_.insert(dump_.end(), others.begin(), others.end());
  }
  std::size_t dumps() {
    std::lock_guard lock(mutex_);
    return dumps_;
  }

  std::optional<platform::SocketOwner> OwnerOfUdpPeer(const platform::Endpoint&, const platform::Endpoint&) override {
    std::lock_guard lock(mutex_);
    return named_;
  }
  std::optional<std::vector<platform::SocketOwner>> UdpWildcardSocketsAt(std::uint16_t) override {
    std::lock_guard lock(mutex_);
    return wildcards_;
  }
  std::optional<std::vector<platform::UdpSocketRecord>> UdpIpv4SendersAt(std::uint16_t, std::size_t) override {
    std::lock_guard lock(mutex_);
    ++dumps_;
    return dump_;
  }

 private:
  std::mutex mutex_;
  std::optional<platform::SocketOwner> named_;
  std::vector<platform::SocketOwner> wildcards_;
  std::vector<platform::UdpSocketRecord> dump_;
  std::size_t dumps_ = 0;
};

// A real socket holds the agent's port on every address (so that the probe
// of SO_REUSEADDR finds it held); `own` is the session program's socket; the
// kernel's answers about the port are scripted.
class AgentPortWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform::CreateUdpSocket(holder), 0);
    ASSERT_EQ(platform::Bind(holder, {0, 0}), 0);
    ASSERT_EQ(platform::LocalEndpoint(holder, agent), 0);
    agent.address = platform::kLoopbackAddress;
    ASSERT_EQ(platform::CreateUdpSocket(own), 0);
    ASSERT_EQ(platform::Bind(own, {0, 0}), 0);
  }

  TestMachine machine;
  testing_support::FakeClock clock;
  ScriptedAgentPort kernel;
  platform::Socket holder, own;
  platform::Endpoint agent;
  zlv::AgentPortWatch watch{clock};
};

// The session program's judgement of datagrams from the agent's port: a datagram is the agent's only while the agent's
// sockets alone hold the port, and only when a look made before it came
// already found the group that is there after it. Found empty after a look
// means: whatever is read later came after the look.
TEST_F(AgentPortWatchTest, a_datagram_is_the_agents_only_when_its_group_held_the_port_before_it_came) {
  const auto foundEmpty = [&] { watch.FoundEmpty(watch.Mark()); };

  // Nothing was looked at before the first datagram: it is nobody's.
  kernel.Show(1, {1, 2});
  EXPECT_FALSE(watch.FromAgent(own, agent, watch.EmptySince()));
  foundEmpty();
  EXPECT_TRUE(watch.FromAgent(own, agent, watch.EmptySince()));

  // The look before a send, the socket found empty after it: the answer is the agent's.
  zlv::AgentPortWatch sending(clock);
  EXPECT_EQ(sending.BeforeSend(own, agent), std::nullopt);
  EXPECT_TRUE(sending.FromAgent(own, agent, sending.EmptySince()));

  // The agent restarted (another group at the port): a datagram queued
  // before the look that found the new group is not taken; one read after
  // the socket was found empty since is.
  const std::uint64_t before = watch.EmptySince();
  kernel.Show(3, {3, 4});
  EXPECT_FALSE(watch.FromAgent(own, agent, before));
  foundEmpty();
  EXPECT_TRUE(watch.FromAgent(own, agent, watch.EmptySince()));

  // A path the agent opened since (a connected socket of its group) takes
  // what the program sends: the same group, which held the port throughout.
  const std::uint64_t beforePath = watch.EmptySince();
  kernel.Show(5, {3, 4, 5});
  EXPECT_TRUE(watch.FromAgent(own, agent, beforePath));

  // Another user's socket at the port on another address, as the next dump
  // finds it (bound before the group, both with SO_REUSEADDR): nobody's, and
  // the port stays so until kUdpSharedPortTime has passed, without a dump.
  kernel.Show(5, {3, 4, 5}, {{.local = {0x7F000002, 1}, .uid = 65534, .inode = 9}});
  clock.Advance(platform::kUdpLonePortTime);
  foundEmpty();
  EXPECT_FALSE(watch.FromAgent(own, agent, watch.EmptySince()));
  kernel.Show(5, {3, 4, 5});
  const std::size_t dumps = kernel.dumps();
  foundEmpty();
  EXPECT_FALSE(watch.FromAgent(own, agent, watch.EmptySince()));
  EXPECT_EQ(kernel.dumps(), dumps);
  clock.Advance(platform::kUdpSharedPortTime);
  // Looked at again: the run begins anew, after the datagram was read.
  EXPECT_FALSE(watch.FromAgent(own, agent, watch.EmptySince()));
  foundEmpty();
  EXPECT_TRUE(watch.FromAgent(own, agent, watch.EmptySince()));

  // A socket of another user takes the program's datagrams: no agent, and
  // the send is refused with the line that names its holder.
  kernel.Show(7, {7}, {}, 65534);
  foundEmpty();
  EXPECT_FALSE(watch.FromAgent(own, agent, watch.EmptySince()));
  EXPECT_EQ(sending.BeforeSend(own, agent),
            "Agent port 127.0.0.1:" + std::to_string(agent.port) +
                " is held by uid 65534 (nobody), neither root nor the machine folder's owner: event not sent");
}

// The agent's group was dumped lately: the sockets on every address are
// looked at for each datagram, the whole port only again after
// kUdpLonePortTime or when another socket of it is named.
TEST_F(AgentPortWatchTest, the_agents_port_is_dumped_again_only_after_a_while_or_for_a_socket_not_seen) {
  kernel.Show(1, {1, 2});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(watch.BeforeSend(own, agent), std::nullopt);
  EXPECT_EQ(kernel.dumps(), 1u);
  kernel.Show(2, {1, 2});
  EXPECT_EQ(watch.BeforeSend(own, agent), std::nullopt);
  EXPECT_EQ(kernel.dumps(), 1u);  // 2 was in the group dumped
  kernel.Show(6, {1, 2, 6});
  EXPECT_EQ(watch.BeforeSend(own, agent), std::nullopt);
  EXPECT_EQ(kernel.dumps(), 2u);
  clock.Advance(platform::kUdpLonePortTime);
  EXPECT_EQ(watch.BeforeSend(own, agent), std::nullopt);
  EXPECT_EQ(kernel.dumps(), 3u);
}

}  // namespace
