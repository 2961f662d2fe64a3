// A fresh install as scripts/run stages it: the installer's registry values,
// the shipped settings, the user who staged it at the console, and the agent
// started on them. It starts without an error line and books the machine's
// energy from its first sample; the companion started beside it, as
// scripts/run starts it, receives the agent's commands.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>

#include "agent/agent_process.h"
#include "common/link_commands.h"
#include "platform/hardware_key.h"
#include "platform/net.h"
#include "platform/session.h"
#include "support/loopback.h"
#include "support/replies.h"
#include "support/suite_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::ReadFileBytes;

const std::filesystem::path kStageInstall = std::filesystem::path(ZLV_BINARY_DIR) / "tools" / "stage-install";
const std::filesystem::path kCompanion = std::filesystem::path(ZLV_BINARY_DIR) / "bin" / "ZelvaneUserInteract.exe";

// Runs the staging tool on the agent's machine and install folders, with the
// test's own environment (under the thread checker its options, so that a
// report of the tool fails the test); its exit status.
int StageInstall(const AgentProcess& agent) {
  const int status = testing_support::RunSuiteProgram(
      {.program = kStageInstall, .arguments = {agent.install().string() + "/"}, .machine = agent.machine(),
       .install = agent.install()});
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The number after "Power consumed : " in the first power sample printed; -1 before one is printed.
double FirstSampleWatts(const std::string& out) {
  constexpr std::string_view kLabel = "Power consumed : ";
  const std::size_t at = out.find(kLabel);
  if (at == std::string::npos || out.find('\t', at + kLabel.size()) == std::string::npos) return -1;
  return std::strtod(out.c_str() + at + kLabel.size(), nullptr);
}

TEST(FreshInstall, starts_without_an_error_line_and_books_energy_from_its_first_sample) {
  ASSERT_TRUE(std::filesystem::exists(kStageInstall)) << kStageInstall;
  AgentProcess agent;
  ASSERT_EQ(StageInstall(agent), 0);
  ASSERT_TRUE(agent.Start({"ZELVANEDEBUG"})) << agent.Log();

  // The first sample comes at the sixth pass, some emulated minutes in.
  ASSERT_TRUE(AgentProcess::Eventually([&] { return FirstSampleWatts(agent.Stdout()) >= 0; }))
      << agent.Stdout() << agent.Log();
  EXPECT_GT(FirstSampleWatts(agent.Stdout()), 0.0) << agent.Stdout();
  // Log lines begin with their kind: "Error" or "Infor".
  const std::string log = agent.Log();
  EXPECT_FALSE(log.starts_with("Error")) << log;
  EXPECT_EQ(log.find("\nError"), std::string::npos) << log;

  // The figures were made for this machine and written to the automatic file.
  const std::string figures = ReadFileBytes(agent.install() / "conf/PowerCalculations/AutoPowerCalSet.xml");
  EXPECT_EQ(figures.find("<CPUIdlePower>0.00</CPUIdlePower>"), std::string::npos) << figures;
  // The processor is the one the HARDWARE key names, taken from this machine.
  const std::string processor = platform::ParseProcessorDescription(ReadFileBytes("/proc/cpuinfo")).name;
  EXPECT_NE(figures.find("<Processor_Type>" + processor + "</Processor_Type>"), std::string::npos) << figures;
  // The installer's product values reached the debug information.
  EXPECT_NE(ReadFileBytes(agent.install() / "logs/DebugInfo.txt").find("1.ProductName    : Zelvane\r\n"),
            std::string::npos);

  agent.Signal(SIGTERM);
  const int status = agent.WaitForEnd();
  ASSERT_TRUE(WIFEXITED(status)) << status;
}

// A process of the test's, ended with the test whatever its outcome.
struct EndsWithTest {
  pid_t pid;
  ~EndsWithTest() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The README's run: a machine folder that names no console user is staged,
// the companion runs beside the agent as the user who staged it, and the
// commands the agent sends the console user's program (the scheme's screen
// saver, on a scheme the console applies) reach it.
TEST(FreshInstall, the_companion_of_the_user_who_staged_the_machine_receives_the_agents_commands) {
  ASSERT_TRUE(std::filesystem::exists(kStageInstall)) << kStageInstall;
  ASSERT_TRUE(std::filesystem::exists(kCompanion)) << kCompanion;
  AgentProcess agent;
  const std::filesystem::path console = agent.machine() / "session" / "console.xml";
  std::filesystem::remove(console);  // as a machine folder scripts/run makes anew
  ASSERT_EQ(StageInstall(agent), 0);
  ASSERT_TRUE(std::filesystem::exists(console));

  // Both run on the machine's held clock, so no command goes stale on its
  // way however busy the host is. The companion starts once the agent holds
  // its ports: it reads the session link's port from the install's
  // hconfig.xml, where the agent's start may have moved it.
  testing_support::HeldTime& time = agent.HoldTime();
  ASSERT_TRUE(agent.Start({"ZELVANEDEBUG"})) << agent.Log();
  std::string error;
  const pid_t companion = testing_support::SpawnSuiteProgram({.program = kCompanion,
                                                              .machine = agent.machine(),
                                                              .install = agent.install(),
                                                              .environment = {testing_support::kHeldClockVariable},
                                                              .dropVariables = {"DISPLAY"}},
                                                             &error);
  ASSERT_GT(companion, 0) << error;
  const EndsWithTest companionEnds{companion};

  // The companion's log, named after the user running it.
  const std::filesystem::path userLog =
      agent.machine() / "C" / "Users" / "Public" / "Documents" / (platform::ProcessUserName() + "ZLVUserLog.txt");
  const auto received = [&](int command) {
    return ReadFileBytes(userLog).find("Recived Command : " + std::to_string(command) + "\r\n") != std::string::npos;
  };
  // The agent acted on the companion's login: it registered the program
  // under its user's name and sent it the working brightness.
  ASSERT_TRUE(time.RunUntil([&] { return received(zlv::BrightnessCommand); }))
      << ReadFileBytes(userLog) << agent.Log();
  // The console applies Baseline, whose screen saver setting is "no": the
  // agent sends the scheme's screen saver command (11), which only ever goes
  // to the console user's program, found by name. (The first idle minute's
  // report also brings the active scheme's command, but the agent drops a
  // report it reads more than two minutes after its stamp, and time runs on
  // while a starved agent has not read it yet: the command the test waits
  // for is one no report has to bring.)
  const std::uint16_t port = agent.port();
  auto applied = std::async(std::launch::async, [port]() -> std::optional<std::u16string> {
    const std::u16string request = testing_support::RequestXml("ApplyPowerScheme", "<scheme>Baseline</scheme>");
    // The agent drops a connection whose request has not come within ten
    // seconds of its clock, which runs on while a busy host holds this
    // thread back between the connection and the request: a dropped request
    // is sent again. A refused connection means the agent ended.
    for (;;) {
      platform::Socket socket;
      if (platform::ConnectTcp({platform::kLoopbackAddress, port}, socket) != platform::kErrorSuccess)
        return std::nullopt;
      if (auto reply = testing_support::Exchange(socket, request)) return reply;
    }
  });
  const bool sent = time.RunUntil([&] {
    return applied.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           received(zlv::ScreenSaverOnCommand);
  });
  // An agent that never got there ends, and with it a request it holds.
  if (!sent) agent.Signal(SIGKILL);
  EXPECT_TRUE(sent) << ReadFileBytes(userLog) << agent.Log();
  const std::optional<std::u16string> reply = applied.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing_support::ReadReply(*reply).status, "Success");
  EXPECT_EQ(agent.Log().find("InfoS:UdpNoConsoleUser"), std::string::npos) << agent.Log();
}

}  // namespace
