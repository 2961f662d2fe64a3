// The README's run (scripts/run) waits for the agent to listen on its
// session link's UDP port and then says in one line whether the suite is up.
// Its waits live in scripts/suite-up.bash; these tests source that file and
// run the wait and the line as scripts/run does, against the real agent and
// the real udp-port-holder.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_process.h"
#include "support/other_user.h"
#include "support/port_holder.h"
#include "support/test_child.h"
#include "support/test_env.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

const std::filesystem::path kSuiteUp =
    std::filesystem::path(ZLV_FIXTURES_DIR) / ".." / ".." / "scripts" / "suite-up.bash";
const std::filesystem::path kPortHolder = std::filesystem::path(ZLV_BINARY_DIR) / "tools" / "udp-port-holder";

// A line of an earlier run of the agent that named another holder of its
// port: before the run's mark, so never this run's reason.
constexpr const char* kEarlierRunsLine =
    "Error 2026/03/02  08:00:00\tPort 1 is held by a datagram socket of uid 4242\r\n";

// Adds `text` at the end of the file, as the agent writes its log (the
// file stays the same file).
void Append(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The part of scripts/run from the agent's start to its line: the agent
// log's place is marked (before the service would start the agent), the test
// does what the agent would (told by a file), then the wait for the agent's
// port and the one line, on standard output.
class SuiteUpRun {
 public:
  SuiteUpRun(const std::filesystem::path& install, std::uint16_t port, int seconds)
      : log_(install / "logs" / "ZLVAgentlogs.txt") {
    const std::string script =
        "set -euo pipefail\n"
        "agent=\"$1\" port_holder=\"$2\" agent_log=\"$3\" stop_requested=0\n"
        "source \"$4\"\n"
        "mark_agent_log\n"
        ": >\"$5/marked\"\n"
        "until [ -e \"$5/go\" ]; do sleep 0.05; done\n"
        "wait_for_agent_port \"$6\" \"$7\" || true\n"
        "say_whether_up \"$not_up\"\n";
    arguments_ = {"bash", "-c", script, "suite-up", testing_support::kAgent.string(), kPortHolder.string(),
                  log_.string(), kSuiteUp.string(), dir_.path().string(), std::to_string(port),
                  std::to_string(seconds)};
    std::vector<char*> argv;
    for (std::string& a : arguments_) argv.push_back(a.data());
    argv.push_back(nullptr);
    out_ = (dir_.path() / "out.txt").string();
    err_ = (dir_.path() / "err.txt").string();
    EXPECT_EQ(testing_support::SpawnTiedToTest({.path = "/bin/bash", .argv = argv.data(), .envp = environ,
                                                .stdoutFile = out_.c_str(), .stderrFile = err_.c_str()},
                                               pid_),
              0);
  }
  ~SuiteUpRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SuiteUpRun(const SuiteUpRun&) = delete;
  SuiteUpRun& operator=(const SuiteUpRun&) = delete;

  // Waits until the log's place is marked; false when it never is.
  bool Marked() const {
    return AgentProcess::Eventually([&] { return std::filesystem::exists(dir_.path() / "marked"); });
  }
  // Lets the wait begin.
  void Go() const { WriteFileBytes(dir_.path() / "go", ""); }
  // Standard output once the run has ended; the test fails when it does not
  // end within the patience (a wait that did not end at the holder's line
  // runs for an hour).
  std::string Output() {
    int status = 0;
    const bool ended = AgentProcess::Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
      ADD_FAILURE() << "the wait did not end; standard error:\n" << ReadFileBytes(err_);
      return {};
    }
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadFileBytes(err_);
    return ReadFileBytes(out_);
  }

 private:
  testing_support::TempDir dir_;
  std::filesystem::path log_;
  std::vector<std::string> arguments_;
  std::string out_, err_;
  pid_t pid_ = -1;
};

// Another user's program holds the link's port before the agent starts: the
// run does not wait out its minutes but ends at the agent's line naming that
// user, and says in one line that the suite is not up, quoting it. An
// earlier run's line in the same log is not taken for this run's.
TEST(ReadmeRun, a_link_port_another_user_holds_is_told_in_one_line_once_the_agent_names_its_holder) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "holding the link's port as another user needs root (a child that changes its user)";
  ASSERT_TRUE(std::filesystem::exists(kPortHolder)) << kPortHolder;
  testing_support::OtherUserDatagramSocket holder(testing_support::kOtherUser);
  const std::uint16_t port = holder.port();
  ASSERT_NE(port, 0);
  AgentProcess agent;
  ASSERT_TRUE(agent.UseDatagramPort(port));
  const std::filesystem::path log = agent.install() / "logs" / "ZLVAgentlogs.txt";
  WriteFileBytes(log, kEarlierRunsLine);
  SuiteUpRun run(agent.install(), port, 3600);
  ASSERT_TRUE(run.Marked());
  ASSERT_TRUE(agent.Launch({}));
  run.Go();
  const std::string p = std::to_string(port);
  EXPECT_EQ(run.Output(), "the suite is not up: the agent does not listen on UDP port " + p +
                              ", its log says \"Port " + p +
                              " is held by a datagram socket of uid 65534 (nobody)\" (it keeps trying; " +
                              log.string() + ") (Ctrl-C stops the service and the agent)\n")
      << agent.Log();
}

// The agent holds its port: the suite is up, whatever an earlier run logged.
TEST(ReadmeRun, the_suite_is_up_once_the_agent_listens) {
  ASSERT_TRUE(std::filesystem::exists(kPortHolder)) << kPortHolder;
  AgentProcess agent;
  WriteFileBytes(agent.install() / "logs" / "ZLVAgentlogs.txt", kEarlierRunsLine);
  ASSERT_TRUE(agent.Start({})) << agent.Log();
  SuiteUpRun run(agent.install(), agent.udpPort(), 3600);
  ASSERT_TRUE(run.Marked());
  run.Go();
  EXPECT_EQ(run.Output(), "the suite is up (Ctrl-C stops the service and the agent)\n");
}

// No agent listens at a port the test holds; what the log holds after the
// mark decides the line, as the agent would have written it: nothing (the
// wait's seconds pass), its holder's line, or that line in the copy the
// agent moved its log to after writing it.
TEST(ReadmeRun, the_line_quotes_the_holder_the_agent_named_since_the_run_began) {
  ASSERT_TRUE(std::filesystem::exists(kPortHolder)) << kPortHolder;
  testing_support::ClosedLoopbackPort held(SOCK_DGRAM);
  ASSERT_NE(held.port(), 0);
  const std::string p = std::to_string(held.port());
  const std::string named = "Port " + p + " is held by a datagram socket of uid 4243";
  const std::string line = "Error 2026/03/02  08:00:05\t" + named + "\r\n";
  enum class After { kNothing, kHoldersLine, kHoldersLineThenMovedAside };
  struct Case {
    const char* name;
    After after;
    int seconds;
  };
  const std::vector<Case> cases = {
      {"nothing since the mark: the wait's seconds pass", After::kNothing, 1},
      {"the holder's line", After::kHoldersLine, 3600},
      {"the holder's line, then the log moved aside", After::kHoldersLineThenMovedAside, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir install;
    std::filesystem::create_directories(install.path() / "logs");
    const std::filesystem::path log = install.path() / "logs" / "ZLVAgentlogs.txt";
    WriteFileBytes(log, kEarlierRunsLine);
    SuiteUpRun run(install.path(), held.port(), c.seconds);
    ASSERT_TRUE(run.Marked());
    if (c.after != After::kNothing) Append(log, "Error 2026/03/02  08:00:04\tErrorNo:71\tCode:10048\r\n" + line);
    if (c.after == After::kHoldersLineThenMovedAside) {
      std::filesystem::rename(log, install.path() / "logs" / "copy_ZLVAgentlogs.txt");
      WriteFileBytes(log, "Infor 2026/03/02  08:00:06\tInfoS:IdleTrack\r\n");
    }
    run.Go();
    const std::string why = c.after == After::kNothing
                                ? "the agent does not listen on UDP port " + p + " after 1 s; see " + log.string()
                                : "the agent does not listen on UDP port " + p + ", its log says \"" + named +
                                      "\" (it keeps trying; " + log.string() + ")";
    EXPECT_EQ(run.Output(), "the suite is not up: " + why + " (Ctrl-C stops the service and the agent)\n");
  }
}

}  // namespace
