// The agent's request service as a process: the real binary on a temporary
// machine folder answers the console over loopback and stops on the
// service's pipe word.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/agent_process.h"
#include "platform/machine.h"
#include "platform/net.h"
#include "platform/pipe.h"
#include "support/loopback.h"
#include "support/replies.h"

namespace {

using testing_support::AgentProcess;
using testing_support::Exchange;
using testing_support::ReadReply;
using testing_support::RequestXml;

// Emulated time at 60 times real time: the agent's 10 seconds for a request's
// first bytes are a sixth of a real second.
constexpr const char* kRequestTimeScale = "60";

TEST(AgentRequests, the_agent_answers_the_console_and_stops_on_the_pipe_word_user) {
  ASSERT_TRUE(std::filesystem::exists(testing_support::kAgent));
  AgentProcess agent;
  ASSERT_TRUE(agent.Start({"ZELVANEDEBUG"}, kRequestTimeScale)) << agent.Log();
  ASSERT_TRUE(AgentProcess::Eventually([&] { return agent.EventsFile().find(" # ") != std::string::npos; }))
      << agent.Log();
  // The listener is up once a status request is answered.
  std::optional<std::u16string> status;
  ASSERT_TRUE(AgentProcess::Eventually([&] {
    status = Exchange(agent.port(), RequestXml("GetSystemstatus"));
    return status.has_value();
  })) << agent.Log();
  const auto statusView = ReadReply(*status);
  EXPECT_EQ(statusView.status, "Success");
  EXPECT_EQ(statusView.response, (std::vector<std::string>{"MessageId", "status", "systemstatus"}));

  const auto scheme = Exchange(agent.port(), RequestXml("GetCurrentpowersettings"));
  ASSERT_TRUE(scheme);
  const auto schemeView = ReadReply(*scheme);
  EXPECT_EQ(schemeView.status, "Success");
  ASSERT_EQ(schemeView.details.size(), 21u);
  EXPECT_EQ(schemeView.details[0].first, "PowerScheme");

  // Today's events, by the date of the agent's own events file.
  std::string today;
  for (const auto& entry : std::filesystem::directory_iterator(agent.install() / "dat")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("ZLVEvents")) today = name.substr(9, 8);
  }
  ASSERT_EQ(today.size(), 8u);
  const auto events = Exchange(agent.port(), RequestXml("GetZLVEvents", "<fordate>" + today + "</fordate>"));
  ASSERT_TRUE(events);
  const auto eventsView = ReadReply(*events);
  EXPECT_EQ(eventsView.status, "Success");
  ASSERT_FALSE(eventsView.details.empty());
  EXPECT_EQ(eventsView.details[0].first, "line_1");
  EXPECT_NE(eventsView.details[0].second.find(" # "), std::string::npos);

  // The service's word for its own stop.
  platform::SetMachineFolder(agent.machine());
  platform::PipeClient pipe;
  ASSERT_EQ(pipe.Open("\\\\.\\pipe\\ZelvaneServicepipe"), platform::kErrorSuccess);
  ASSERT_EQ(pipe.Write(std::string("User\0", 5)), platform::kErrorSuccess);
  platform::SetMachineFolder({});
  const int exit = agent.WaitForEnd();
  ASSERT_TRUE(WIFEXITED(exit)) << exit << agent.Log();
  EXPECT_EQ(WEXITSTATUS(exit), 0);

  const std::vector<std::string> texts = agent.LogTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "InfoS:SocReq"), texts.end()) << agent.Log();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "InfoSs:SerStop"), texts.end()) << agent.Log();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "InfoSs:SocReq"), texts.end()) << agent.Log();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "InfoSs:Main");
  // The console's commands are in the day's audit file.
  const std::string audit =
      testing_support::ReadFileBytes(agent.install() / "logs" / ("ZLVAuditlogs" + today + ".txt"));
  EXPECT_NE(audit.find("Command:GetSystemstatus"), std::string::npos) << audit;
  EXPECT_NE(audit.find("Command:GetZLVEvents"), std::string::npos) << audit;
}

}  // namespace
