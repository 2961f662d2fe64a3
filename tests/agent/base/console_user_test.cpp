#include "agent/base/console_user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/agent_services_env.h"
#include "platform/session.h"
#include "support/test_env.h"

namespace {

using testing_support::AgentServices;
using testing_support::WriteFileBytes;

constexpr std::uint32_t kConsoleUser = 4243;
constexpr std::uint32_t kOtherUser = 4242;

// Root and the console session's user act for the person at the machine,
// nobody else does; with nobody at the console, or a console user the host
// does not know, root alone. The look at the machine and the rule over a
// console user already looked up agree.
TEST_F(AgentServices, root_and_the_console_user_act_for_the_machine_and_nobody_else) {
  struct Case {
    const char* what;
    std::string consoleXml;
    std::vector<std::uint32_t> acting;  // of 0, kConsoleUser, kOtherUser
  };
  const std::vector<Case> cases = {
      {"erin at the console", "<console><sessionId>1</sessionId><user>erin</user><uid>4243</uid></console>",
       {0, kConsoleUser}},
      {"nobody at the console", "<console><sessionId>4294967295</sessionId><user></user></console>", {0}},
      {"a console user the host does not know",
       "<console><sessionId>1</sessionId><user>zlv-no-such-user</user></console>", {0}},
  };
  for (const Case& c : cases) {
    WriteFileBytes(machine_.machine() / "session" / "console.xml", c.consoleXml);
    const std::optional<std::uint32_t> console = platform::ConsoleSessionUser().uid;
    for (const std::uint32_t uid : {0u, kConsoleUser, kOtherUser}) {
      const bool expected = std::find(c.acting.begin(), c.acting.end(), uid) != c.acting.end();
      EXPECT_EQ(zlv::IsRootOrConsoleUser(uid), expected) << c.what << ", uid " << uid;
      EXPECT_EQ(zlv::IsRootOrConsoleUser(uid, console), expected) << c.what << ", uid " << uid;
    }
  }
}

}  // namespace
