// The console program itself: a second start while one runs on the same
// machine folder ends at once and leaves the first running.

#include <gtest/gtest.h>

#include <cstring>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QDir>

#include "console/windows/single_instance.h"
#include "platform/machine.h"
#include "support/loopback.h"
#include "support/test_child.h"
#include "support/test_env.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::filesystem::path kConsole = std::filesystem::path(ZLV_BINARY_DIR) / "bin" / "Zelvane Console";

// A console process on a machine folder and install folder of its own, offscreen.
class ConsoleProcess {
 public:
  ConsoleProcess(const std::filesystem::path& machine, const std::filesystem::path& install,
                 const std::filesystem::path& output, bool withHome = true) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "ZELVANE_", 8) != 0 && std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
        environment.emplace_back(*e);
    environment.push_back("ZELVANE_MACHINE=" + machine.string());
    if (withHome) environment.push_back("ZELVANE_HOME=" + install.string() + "/");
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = kConsole.string();
    char* argv[] = {program.data(), nullptr};
    const std::string out = output.string();
    EXPECT_EQ(testing_support::SpawnTiedToTest({.path = program.c_str(),
                                                .argv = argv,
                                                .envp = envp.data(),
                                                .stdoutFile = out.c_str(),
                                                .stderrToStdout = true},
                                               pid_),
              0);
  }
  ~ConsoleProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Signal(int signal) { ::kill(pid_, signal); }

  // The exit status once the process ended within `limit`; -1 when it still runs.
  int EndsWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// The instance socket of a console on `machine`, removed at the end of the
// test (a killed console leaves it behind).
class InstanceSocket {
 public:
  explicit InstanceSocket(const std::filesystem::path& machine) {
    const std::filesystem::path previous = platform::MachineFolder();
    platform::SetMachineFolder(machine);
    path_ = QDir::tempPath().toStdString() + "/" + zlv::console::InstanceName().toStdString();
    platform::SetMachineFolder(previous);
  }
  ~InstanceSocket() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ConsoleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kConsole));
    std::filesystem::create_directories(machine());
    // An install whose agent port no one listens on: the console starts,
    // finds no agent and stays up.
    testing_support::WriteFileBytes(install() / "conf" / "hconfig.xml",
                                    "<?xml version=\"1.0\"?><Hostsettings><Name>x</Name><TCPPort>" +
                                        std::to_string(closed_.port()) +
                                        "</TCPPort></Hostsettings>");
  }
  std::filesystem::path machine() const { return dir_.path() / "machine"; }
  std::filesystem::path install() const { return dir_.path() / "install"; }
  std::filesystem::path output(const char* name) const { return dir_.path() / name; }

  testing_support::TempDir dir_;
  const testing_support::ClosedLoopbackPort closed_{SOCK_STREAM};
};

// How long the test waits in real time for a console to start or end: a
// sanitizer build on two busy cores is slow.
constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(3);

// Waits until `file` exists, at most the patience.
void WaitForFile(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
}

TEST_F(ConsoleProgram, a_second_start_ends_at_once_and_the_first_runs_on) {
  const InstanceSocket instance(machine());
  const std::filesystem::path& socket = instance.path();
  ConsoleProcess first(machine(), install(), output("first.txt"));
  // The first holds the instance once its socket exists.
  WaitForFile(socket);
  ASSERT_TRUE(std::filesystem::exists(socket)) << testing_support::ReadFileBytes(output("first.txt"));
  ASSERT_EQ(first.EndsWithin(0ms), -1) << testing_support::ReadFileBytes(output("first.txt"));
  ConsoleProcess second(machine(), install(), output("second.txt"));
  const int status = second.EndsWithin(kPatience);
  ASSERT_NE(status, -1) << "the second console did not end";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(first.EndsWithin(200ms), -1) << "the first console runs on";

  // On another machine folder a console is a console of its own.
  testing_support::TempDir other;
  const InstanceSocket otherInstance(other.path());
  ConsoleProcess third(other.path(), install(), output("third.txt"));
  WaitForFile(otherInstance.path());
  EXPECT_TRUE(std::filesystem::exists(otherInstance.path())) << testing_support::ReadFileBytes(output("third.txt"));
  EXPECT_EQ(third.EndsWithin(0ms), -1);
}

// The end of the desktop session (its session manager's signal, SIGTERM, or
// the hang-up of the session) ends the console in order: the workers stop and
// the program returns 0, at any point of its start-up.
TEST_F(ConsoleProgram, an_end_signal_ends_the_console_in_order) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const InstanceSocket instance(machine());
    ConsoleProcess console(machine(), install(), output("console.txt"));
    for (int i = 0; i < 6000 && !std::filesystem::exists(instance.path()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(instance.path())) << testing_support::ReadFileBytes(output("console.txt"));
    console.Signal(signal);
    const int status = console.EndsWithin(180s);
    ASSERT_NE(status, -1) << "the console did not end";
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << testing_support::ReadFileBytes(output("console.txt"));
  }
}

}  // namespace
