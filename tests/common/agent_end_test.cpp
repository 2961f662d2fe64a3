#include "common/agent_end.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"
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

}  // namespace
