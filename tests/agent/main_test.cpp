// The agent as a process: started from its binary on a temporary machine
// folder with time running fast, seen starting, and stopped by a signal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "agent/agent_process.h"
#include "support/other_user.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::kAgent;
using testing_support::ReadFileBytes;

// How long the main loop runs before the stop.
constexpr int kLoopMinutes = 3;

// The end lines of the workers that run on every machine and end as soon as
// the stop is set: the request server, the event dispatch and the idle tracking.
const std::vector<const char*> kWorkerEnds = {"InfoSs:SocReq", "InfoSs:Event", "InfoSs:IdleTrack"};

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The runs go one after the other: a second agent of the same machine folder
// would end at once.
TEST(AgentProcess, starts_on_a_fresh_install_and_stops_in_order_on_a_signal) {
  ASSERT_TRUE(std::filesystem::exists(kAgent)) << kAgent;
  struct Run {
    const char* name;
    std::vector<std::string> arguments;
    int signal;
    bool traced;
  };
  const std::vector<Run> runs = {
      {.name = "sigterm", .arguments = {"ZELVANEDEBUG"}, .signal = SIGTERM, .traced = false},
      {.name = "sigint", .arguments = {"ZELVANEDEBUG"}, .signal = SIGINT, .traced = false},
      {.name = "traced", .arguments = {"ZELVANEDEBUG", "TRACKING"}, .signal = SIGTERM, .traced = true},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    AgentProcess agent;
    testing_support::HeldTime& time = agent.HoldTime();
    ASSERT_TRUE(agent.Start(run.arguments)) << agent.Log();
    // Start-up is complete once the start is recorded in the events file.
    ASSERT_TRUE(time.RunUntil([&] { return agent.EventsFile().find(" # ") != std::string::npos; })) << agent.Log();
    EXPECT_EQ(agent.LogTexts().front(), "InfoS:Main");
    for (const char* file : {"logs/DebugInfo.txt", "bin/Schedule.bat", "bin/Zelvane.vbs", "dat/FileTracker.txt"})
      EXPECT_TRUE(std::filesystem::exists(agent.install() / file)) << file;
    EXPECT_EQ(ReadFileBytes(agent.install() / "bin/Schedule.bat"),
              ReadFileBytes(testing_support::FixturePath("helper_files/Schedule.bat")));
    EXPECT_TRUE(std::filesystem::is_socket(agent.machine() / "pipe" / "ZelvaneServicepipe"));

    // The main loop runs some minutes; then the stop comes while time stands
    // still, so the workers see it and end within the stop's pause however
    // busy the machine is.
    const std::int64_t later = time.NowMs() + kLoopMinutes * 60'000;
    time.RunTo(later);
    agent.Signal(run.signal);
    ASSERT_TRUE(testing_support::HeldTime::WaitFor([&] {
      const std::vector<std::string> texts = agent.LogTexts();
      return std::all_of(kWorkerEnds.begin(), kWorkerEnds.end(), [&](const char* end) { return Contains(texts, end); });
    })) << agent.Log();
    const int status = agent.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::vector<std::string> texts = agent.LogTexts();
    ASSERT_GE(texts.size(), 2u) << agent.Log();
    EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
              (std::vector<std::string>{"Out of Main Wait-Sleep", "InfoSs:Main"}));
    // The workers ended within the stop's pause, before its line.
    const auto outOfWait = std::find(texts.begin(), texts.end(), "Out of Main Wait-Sleep");
    for (const char* end : kWorkerEnds) EXPECT_LT(std::find(texts.begin(), texts.end(), end), outOfWait) << end;
    EXPECT_TRUE(std::filesystem::exists(agent.install() / "conf/PersistedTotals.xml"));
    EXPECT_NE(ReadFileBytes(agent.install() / "conf/schemes/ActiveScheme.xml")
                  .find("<Shutdownevntflag>2</Shutdownevntflag>"),
              std::string::npos);
    const std::string out = agent.Stdout();
    if (run.traced) {
      EXPECT_TRUE(out.starts_with("\n ES : main")) << out;
      EXPECT_NE(out.find("\n EE : main"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST(AgentProcess, a_second_agent_of_the_same_machine_ends_at_once_while_one_of_another_machine_runs) {
  auto started = [](AgentProcess& agent) {
    return AgentProcess::Eventually([&] { return agent.EventsFile().find(" # ") != std::string::npos; });
  };
  AgentProcess first;
  ASSERT_TRUE(first.Start({"ZELVANEDEBUG"})) << first.Log();
  ASSERT_TRUE(started(first));

  // Another machine folder on the same host: its agent starts as well.
  AgentProcess elsewhere;
  ASSERT_TRUE(elsewhere.Start({"ZELVANEDEBUG"})) << elsewhere.Log();
  ASSERT_TRUE(started(elsewhere));

  // A second agent of the first one's machine says so and ends before it logs.
  AgentProcess second;
  second.UseMachine(first.machine());
  ASSERT_TRUE(second.Launch({"ZELVANEDEBUG"}));
  const int status = second.WaitForEnd();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(second.Stdout(), "Agent is Already Running...");
  EXPECT_EQ(second.Log(), "");

  for (AgentProcess* agent : {&first, &elsewhere}) {
    agent->Signal(SIGTERM);
    const int end = agent->WaitForEnd();
    ASSERT_TRUE(WIFEXITED(end)) << end;
    EXPECT_EQ(WEXITSTATUS(end), 0);
  }
}

// A program of another user dressed as the agent (a copy of a harmless
// program under the agent's name, on this machine folder) does not keep the
// agent from starting.
TEST(AgentProcess, a_decoy_of_another_user_named_as_the_agent_does_not_keep_it_from_starting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  AgentProcess agent;
  testing_support::OtherUserDecoy decoy("ZelvaneAgentSe.exe", agent.machine());
  ASSERT_TRUE(agent.Start({"ZELVANEDEBUG"})) << agent.Stdout();
  ASSERT_TRUE(AgentProcess::Eventually([&] { return agent.EventsFile().find(" # ") != std::string::npos; }))
      << agent.Stdout();
  // It never said it was running already (what it prints later, its power
  // samples, comes as soon as its time runs on).
  EXPECT_EQ(agent.Stdout().find("Already Running"), std::string::npos) << agent.Stdout();
  agent.Signal(SIGTERM);
  const int end = agent.WaitForEnd();
  ASSERT_TRUE(WIFEXITED(end)) << end;
  EXPECT_EQ(WEXITSTATUS(end), 0);
}

}  // namespace
