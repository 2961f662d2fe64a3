// The agent as a process: started from its binary on a temporary machine
// folder with time running fast, seen starting, and stopped by a signal.

#include <gtest/gtest.h>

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

#include "support/test_env.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing_support::ReadFileBytes;
using testing_support::TempDir;

const std::filesystem::path kAgent = std::filesystem::path(ZLV_BINARY_DIR) / "bin" / "ZelvaneAgentSe.exe";
const std::filesystem::path kShippedConf =
    std::filesystem::path(ZLV_FIXTURES_DIR) / ".." / ".." / "dist" / "conf";
// Ten emulated minutes a real second: the stop's 6 seconds take 10 ms.
constexpr const char* kTimeScale = "600";
// How long the test waits in real time for the agent to get somewhere.
constexpr auto kPatience = 30s;

// An install folder and a machine folder of their own, and the agent started on them.
class AgentProcess {
 public:
  AgentProcess() {
    for (const char* folder : {"install/bin", "install/logs", "install/dat", "machine/C"})
      std::filesystem::create_directories(dir_.path() / folder);
    std::filesystem::copy(kShippedConf, install() / "conf", std::filesystem::copy_options::recursive);
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::filesystem::path install() const { return dir_.path() / "install"; }
  std::filesystem::path machine() const { return dir_.path() / "machine"; }

  void Start(const std::vector<std::string>& arguments) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "ZELVANE_", 8) != 0) environment.emplace_back(*e);
    environment.push_back("ZELVANE_MACHINE=" + machine().string());
    environment.push_back("ZELVANE_HOME=" + install().string() + "/");
    environment.push_back(std::string("ZELVANE_TIME_SCALE=") + kTimeScale);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = {kAgent.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (dir_.path() / "stdout.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int error = posix_spawn(&pid_, kAgent.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(error, 0) << std::strerror(error);
  }

  // Waits until `ready` holds, checking every few milliseconds of real time.
  template <class F>
  static bool Eventually(F ready) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The process's exit status once it has ended; -1 when it does not end in time.
  int WaitForEnd() {
    int status = -1;
    const bool ended = Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = -1;
    return status;
  }

  void Signal(int signal) const { ::kill(pid_, signal); }

  std::string Log() const { return ReadFileBytes(install() / "logs" / "ZLVAgentlogs.txt"); }
  std::string Stdout() const { return ReadFileBytes(dir_.path() / "stdout.txt"); }

  // The texts of the log's lines, without kind and time stamp.
  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    const std::string log = Log();
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find("\r\n", start);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      if (const std::size_t tab = line.find('\t'); tab != std::string::npos) texts.push_back(line.substr(tab + 1));
      start = end + 2;
    }
    return texts;
  }

  // The events day file (its date is the emulated one).
  std::string EventsFile() const {
    for (const auto& entry : std::filesystem::directory_iterator(install() / "dat"))
      if (entry.path().filename().string().starts_with("ZLVEvents")) return ReadFileBytes(entry.path());
    return {};
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// One test: a second agent running at the same time would end at once, so
// the runs go one after the other.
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
    agent.Start(run.arguments);
    // Start-up is complete once the start is recorded in the events file.
    ASSERT_TRUE(AgentProcess::Eventually([&] { return agent.EventsFile().find(" # ") != std::string::npos; }))
        << agent.Log();
    EXPECT_EQ(agent.LogTexts().front(), "InfoS:Main");
    for (const char* file : {"logs/DebugInfo.txt", "bin/Schedule.bat", "bin/Zelvane.vbs", "dat/FileTracker.txt"})
      EXPECT_TRUE(std::filesystem::exists(agent.install() / file)) << file;
    EXPECT_EQ(ReadFileBytes(agent.install() / "bin/Schedule.bat"),
              ReadFileBytes(testing_support::FixturePath("helper_files/Schedule.bat")));
    EXPECT_TRUE(std::filesystem::is_socket(agent.machine() / "pipe" / "ZelvaneServicepipe"));

    // Let the loop run some emulated minutes, then stop it.
    std::this_thread::sleep_for(100ms);
    agent.Signal(run.signal);
    const int status = agent.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::vector<std::string> texts = agent.LogTexts();
    ASSERT_GE(texts.size(), 2u) << agent.Log();
    EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
              (std::vector<std::string>{"Out of Main Wait-Sleep", "InfoSs:Main"}));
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

}  // namespace
