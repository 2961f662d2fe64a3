#include <gtest/gtest.h>

#include <poll.h>

#include <optional>

#include "platform/pipe.h"
#include "service/service_env.h"

namespace {

using namespace zlv::service;

// The agent's end of the pipe, as a test server.
class AgentPipeServer {
 public:
  AgentPipeServer() { EXPECT_EQ(platform::CreatePipeServer(kAgentPipeName, server_), platform::kErrorSuccess); }
  ~AgentPipeServer() {
    if (client_ >= 0) ::close(client_);
    platform::ClosePipeServer(kAgentPipeName, server_);
  }
  // The next message of the service's connection (accepted on first use).
  std::string Next() {
    if (client_ < 0 && platform::AcceptPipeClient(server_, client_) != platform::kErrorSuccess) return "<none>";
    char buffer[600];
    std::size_t n = 0;
    if (platform::ReadPipeMessage(client_, buffer, n) != platform::kErrorSuccess) return "<broken>";
    return std::string(buffer, n);
  }
  void DropClient() {
    if (client_ < 0) platform::AcceptPipeClient(server_, client_);
    ::close(client_);
    client_ = -1;
  }

 private:
  int server_ = -1;
  int client_ = -1;
};

class Handler : public testing_support::ServiceTest {
 protected:
  Handler() {
    platform::ServiceConfig config;
    config.serviceType = platform::kServiceWin32OwnProcess;
    config.startType = platform::kServiceDisabled;
    config.binaryPath = "\"/opt/z/ZelvaneService.exe\"";
    platform::CreateService("ZELVANE", config);
    TheServiceState().ServiceStopEvent = std::make_unique<platform::ManualResetEvent>(clock_);
    SetServiceState(platform::kServiceRunning, 0, 0);
  }
};

TEST_F(Handler, each_control_sends_its_word_to_the_agent) {
  struct Case {
    std::uint32_t control;
    std::uint32_t eventType;
    std::string word;  // empty: nothing is sent
    bool stops;
    const char* logged;
  };
  using namespace platform;  // the controls and event types
  const std::vector<Case> cases = {
      {kServiceControlShutdown, 0, "Machine", true, "Info:ServicePowerOff"},
      {kServiceControlStop, 0, "User", true, "Info:ServiceStop"},
      {kServiceControlParamChange, 0, "", false, "Info:ServicePowerOff"},
      {kServiceControlInterrogate, 0, "", false, nullptr},
      {kServiceControlPowerEvent, kPowerQuerySuspend, "Hibernate", false, "Info:ServicePowerEvent"},
      {kServiceControlPowerEvent, kPowerSuspend, "Hibernate", false, "Info:ServicePowerEvent"},
      {kServiceControlPowerEvent, kPowerQueryStandBy, "StandBy", false, "Info:ServicePowerEvent"},
      {kServiceControlPowerEvent, kPowerStandBy, "StandBy", false, "Info:ServicePowerEvent"},
      {kServiceControlPowerEvent, kPowerResumeSuspend, "Resume", false, "Info:ServicePowerEvent"},
      {kServiceControlPowerEvent, kPowerResumeStandBy, "Resume", false, "Info:ServicePowerEvent"},
      // An unattended wake and a refused suspend also bring the agent back.
      {kServiceControlPowerEvent, kPowerResumeAutomatic, "Resume", false, "Info:ServicePowerEvent"},
      {kServiceControlPowerEvent, kPowerQuerySuspendFailed, "Resume", false, "Info:ServicePowerEvent"},
      {kServiceControlPowerEvent, kPowerQueryStandByFailed, "Resume", false, "Info:ServicePowerEvent"},
      {kServiceControlPowerEvent, kPowerResumeCritical, "", false, "Info:ServicePowerEvent"},
      {kServiceControlPowerEvent, 9, "", false, "Info:ServicePowerEvent"},
      {kServiceControlPowerEvent, 10, "", false, "Info:ServicePowerEvent"},
  };
  AgentPipeServer agent;
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.control) + "/" + std::to_string(c.eventType);
    TheServiceState().ServiceStopEvent->Reset();
    const std::size_t before = LogLines().size();
    EXPECT_EQ(zlv::service::ServiceControlHandler(c.control, c.eventType), platform::kErrorSuccess) << what;
    // A probe word shows whether anything came before it.
    SendPipeWord("probe");
    const std::string first = agent.Next();
    if (c.word.empty()) {
      EXPECT_EQ(first, std::string("probe", 6)) << what;
    } else {
      EXPECT_EQ(first, c.word + std::string(1, '\0')) << what;
      EXPECT_EQ(agent.Next(), std::string("probe", 6)) << what;
    }
    EXPECT_EQ(TheServiceState().ServiceStopEvent->IsSet(), c.stops) << what;
    const auto lines = LogLines();
    if (c.logged != nullptr) {
      ASSERT_GT(lines.size(), before) << what;
      EXPECT_EQ(lines[before], std::string("I:") + c.logged) << what;
    }
    if (!c.word.empty()) {
      EXPECT_EQ(lines[lines.size() - 2], "I:" + c.word) << what;
    }
    SetServiceState(platform::kServiceRunning, 0, 0);
  }
}

TEST_F(Handler, a_shutdown_reports_stop_pending_with_advancing_check_points_and_restores_automatic_start) {
  ServiceControlHandler(platform::kServiceControlShutdown, 0);
  platform::ServiceStatus status = TheServiceState().ServiceStatusRecord;
  EXPECT_EQ(status.currentState, platform::kServiceStopPending);
  EXPECT_EQ(status.controlsAccepted, 0x4Du);
  const std::uint32_t checkPoint = status.checkPoint;
  EXPECT_GT(checkPoint, 0u);
  ServiceControlHandler(platform::kServiceControlInterrogate, 0);
  EXPECT_EQ(TheServiceState().ServiceStatusRecord.checkPoint, checkPoint + 1);
  platform::ServiceConfig config;
  platform::QueryServiceConfig("ZELVANE", config);
  EXPECT_EQ(config.startType, platform::kServiceAutoStart);
  EXPECT_EQ(config.serviceType, 0x110u);
}

TEST_F(Handler, a_parameter_change_restores_automatic_start) {
  ServiceControlHandler(platform::kServiceControlParamChange, 0);
  platform::ServiceConfig config;
  platform::QueryServiceConfig("ZELVANE", config);
  EXPECT_EQ(config.startType, platform::kServiceAutoStart);
  EXPECT_EQ(TheServiceState().ServiceStatusRecord.currentState, platform::kServiceRunning);
  EXPECT_EQ(TheServiceState().ServiceStatusRecord.checkPoint, 0u);
}

TEST_F(Handler, without_the_agents_pipe_words_are_dropped_and_the_failure_logged) {
  ServiceControlHandler(platform::kServiceControlPowerEvent, platform::kPowerSuspend);
  const auto lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "E:ErrorNo:PP\tCode:2");
  EXPECT_EQ(lines[1], "I:Info:ServicePowerEvent");
  EXPECT_EQ(lines.size(), 2u) << "the word is not logged as sent";
}

// A connection the agent no longer reads (its listener let it go, or the
// agent ended and a new one listens) does not swallow the words after it:
// the word goes out once more on a new connection. Only when nothing listens
// is the failure logged, and the connection is dropped, so that the next
// opening connects anew.
TEST_F(Handler, a_word_the_agent_no_longer_reads_goes_out_on_a_new_connection) {
  std::optional<AgentPipeServer> agent(std::in_place);
  ServiceControlHandler(platform::kServiceControlPowerEvent, platform::kPowerSuspend);
  EXPECT_EQ(agent->Next(), std::string("Hibernate", 10));
  agent->DropClient();
  ServiceControlHandler(platform::kServiceControlPowerEvent, platform::kPowerResumeSuspend);
  // Checked before the agent's end waits for the new connection.
  ASSERT_EQ(LogLines().back(), "I:Resume");
  EXPECT_EQ(agent->Next(), std::string("Resume", 7));

  // The agent's end gone altogether: the word is lost, said once.
  agent.reset();
  ServiceControlHandler(platform::kServiceControlPowerEvent, platform::kPowerSuspend);
  const auto lines = LogLines();
  EXPECT_EQ(lines.back(), "E:ErrorNo:6\tCode:109");
  EXPECT_FALSE(TheServiceState().AgentPipe.IsOpen());

  // A new agent's end: the next word connects to it.
  agent.emplace();
  ServiceControlHandler(platform::kServiceControlStop, 0);
  ASSERT_EQ(LogLines().back(), "I:User");
  EXPECT_EQ(agent->Next(), std::string("User", 5));
}

}  // namespace
