// The real agent for the window tests: started on ports of its own, and the
// console's socket link to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/agent_process.h"
#include "common/host_settings.h"
#include "console/client/request_builders.h"
#include "console/windows/exchange_link.h"

namespace zlv::console::testing {

// Starts `agent` (time at 60 times real time) on ports it holds itself and
// links to the request port the console finds, as it always does, in the
// install's hconfig.xml, where the start left it; the link once the agent
// answers a status request. None, with the test failed, when it does not.
inline std::unique_ptr<ExchangeLink> StartLinkedAgent(testing_support::AgentProcess& agent) {
  if (!agent.Start({"ZELVANEDEBUG"}, "60")) return nullptr;
  const std::uint16_t port = ReadRequestPort(agent.install().string(), RequestPortElement::kSecondChild).value_or(0);
  EXPECT_EQ(port, agent.port()) << "the console reads another port";
  std::unique_ptr<ExchangeLink> link = CreateSocketLink({.port = port});
  std::u16string status;
  EXPECT_TRUE(BuildOperationRequest(status, u"GetSystemstatus"));
  if (!testing_support::AgentProcess::Eventually(
          [&] { return link->Exchange(channels::SendGetSystemStatus, status, -1).ok(); })) {
    ADD_FAILURE() << "the agent did not answer on its port " << port;
    return nullptr;
  }
  return link;
}

}  // namespace zlv::console::testing
