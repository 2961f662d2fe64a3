// A fresh install as scripts/run stages it: the installer's registry values,
// the shipped settings, and the agent started on them. It starts without an
// error line and books the machine's energy from its first sample.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

#include "agent/agent_process.h"
#include "platform/hardware_key.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::ReadFileBytes;

const std::filesystem::path kStageInstall = std::filesystem::path(ZLV_BINARY_DIR) / "tools" / "stage-install";

// Runs the staging tool on the agent's machine and install folders; its exit status.
int StageInstall(const AgentProcess& agent) {
  const std::string machine = "ZELVANE_MACHINE=" + agent.machine().string();
  const std::string install = agent.install().string() + "/";
  char* argv[] = {const_cast<char*>(kStageInstall.c_str()), const_cast<char*>(install.c_str()), nullptr};
  char* envp[] = {const_cast<char*>(machine.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, kStageInstall.c_str(), nullptr, nullptr, argv, envp) != 0) return -1;
  int status = -1;
  waitpid(pid, &status, 0);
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
  agent.Start({"ZELVANEDEBUG"});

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

}  // namespace
