// The real companion binary against a fake agent on loopback: its login,
// idle reports, a dim command, input, the reset and the shutdown command, as
// the agent and the machine's journal see them.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>

#include "support/suite_process.h"
#include "support/test_env.h"
#include "userinteract/fake_agent.h"


namespace {

using namespace std::chrono_literals;
using testing_support::FakeAgentPeer;
using testing_support::ReadFileBytes;
using testing_support::ReceivedDatagram;
using testing_support::WriteFileBytes;

const std::filesystem::path kCompanion = std::filesystem::path(ZLV_BINARY_DIR) / "bin" / "ZelvaneUserInteract.exe";
// Thirty seconds of the companion's time pass in a real second: a 20-second
// pass takes two thirds of a second, and a command stamped up to two real
// seconds ago is still fresh on a busy machine.
constexpr const char* kTimeScale = "30";

class CompanionProcess {
 public:
  explicit CompanionProcess(std::uint16_t agentPort) {
    for (const char* folder : {"install/conf", "install/bin", "machine/C"})
      std::filesystem::create_directories(dir_.path() / folder);
    WriteFileBytes(dir_.path() / "install" / "conf" / "hconfig.xml",
                   "<Hostsettings><TCPPort>1</TCPPort><UDPPort>" + std::to_string(agentPort) +
                       "</UDPPort><ConsoleHost>console.corp</ConsoleHost></Hostsettings>");
  }
  ~CompanionProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::filesystem::path machine() const { return dir_.path() / "machine"; }

  void Start() {
    std::string error;
    pid_ = testing_support::SpawnSuiteProgram({.program = kCompanion,
                                               .machine = machine(),
                                               .install = dir_.path() / "install",
                                               .environment = {std::string("ZELVANE_TIME_SCALE=") + kTimeScale},
                                               .dropVariables = {"DISPLAY"}},
                                              &error);
    ASSERT_GT(pid_, 0) << error;
  }

  // The exit code once the process ended within `limit`; -1 otherwise.
  int WaitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  testing_support::TempDir dir_;
  pid_t pid_ = -1;
};

// The event's kind ("0001") and payload ("1") of a datagram.
std::string Kind(const ReceivedDatagram& d) { return d.text().substr(0, 4); }
std::string Payload(const ReceivedDatagram& d) { return d.text().substr(22); }
std::string Stamp(const ReceivedDatagram& d) { return d.text().substr(8, 14); }

// Receives events, answering each with 25, until one of `kind` comes.
std::optional<ReceivedDatagram> AwaitEvent(FakeAgentPeer& agent, const std::string& kind,
                                           std::vector<std::string>& seen) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    auto d = agent.Receive(1s);
    if (!d) continue;
    seen.push_back(d->text());
    if (Kind(*d) != "0004" && Kind(*d) != "0020") agent.SendNumber(25);
    if (Kind(*d) == kind) return d;
  }
  return std::nullopt;
}

TEST(CompanionProcess, reports_idle_dims_sees_input_and_ends_on_shutdown) {
  FakeAgentPeer agent;
  CompanionProcess companion(agent.port());
  companion.Start();
  std::vector<std::string> seen;

  const auto login = AwaitEvent(agent, "0002", seen);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->bytes.back(), '\0');

  // The user does nothing: the first idle report carries one minute.
  const auto idle = AwaitEvent(agent, "0001", seen);
  ASSERT_TRUE(idle);
  EXPECT_EQ(Payload(*idle), "1");
  agent.SendText("01064128" + Stamp(*idle));
  const auto ack = AwaitEvent(agent, "0004", seen);
  ASSERT_TRUE(ack);
  EXPECT_EQ(Payload(*ack), "25");

  // Input after the report: the next pass sends Reset and the brightness comes back.
  std::this_thread::sleep_for(100ms);
  WriteFileBytes(companion.machine() / "session" / "input.log", "key\n");
  const auto reset = AwaitEvent(agent, "0006", seen);
  ASSERT_TRUE(reset);
  EXPECT_EQ(Payload(*reset), "100");

  // Shutdown without notice: the report, then the program ends with code 0.
  agent.SendText("07064128" + Stamp(*reset) + "00");
  const auto report = AwaitEvent(agent, "0000", seen);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->text().substr(4), "0001" + Stamp(*report) + "0");
  EXPECT_EQ(companion.WaitExit(10s), 0);

  const std::string journal = ReadFileBytes(companion.machine() / "journal.log");
  const auto dimmed = journal.find("display: gamma ramp set (entry 1 = 192");
  const auto restored = journal.find("display: gamma ramp set (entry 1 = 256", dimmed);
  EXPECT_NE(dimmed, std::string::npos) << journal;
  EXPECT_NE(restored, std::string::npos) << journal;

  // The user log in the public documents folder tells the same story.
  std::string log;
  for (const auto& entry :
       std::filesystem::directory_iterator(companion.machine() / "C" / "Users" / "Public" / "Documents"))
    if (entry.path().filename().string().ends_with("ZLVUserLog.txt")) log = ReadFileBytes(entry.path());
  EXPECT_NE(log.find("\tLoginUser event\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tRecived Command : 1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tReset event\r\n"), std::string::npos) << log;
}

TEST(CompanionProcess, commands_from_another_port_are_ignored) {
  FakeAgentPeer agent;
  CompanionProcess companion(agent.port());
  companion.Start();
  std::vector<std::string> seen;
  const auto login = AwaitEvent(agent, "0002", seen);
  ASSERT_TRUE(login);
  // The stranger learns the companion's port and orders a shutdown.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const std::string command = "07064128" + Stamp(*login) + "00";
  ::sendto(fd, command.c_str(), command.size() + 1, 0, reinterpret_cast<const sockaddr*>(&login->from),
           sizeof login->from);
  ::close(fd);
  EXPECT_EQ(companion.WaitExit(2s), -1);  // still running
  for (const std::string& text : seen) EXPECT_NE(text.substr(0, 4), "0000");
}

TEST(CompanionProcess, a_logoff_console_event_while_dimmed_restores_brightness_and_ends_it) {
  FakeAgentPeer agent;
  CompanionProcess companion(agent.port());
  companion.Start();
  std::vector<std::string> seen;
  ASSERT_TRUE(AwaitEvent(agent, "0002", seen));
  const auto idle = AwaitEvent(agent, "0001", seen);
  ASSERT_TRUE(idle);
  agent.SendText("01064128" + Stamp(*idle));
  ASSERT_TRUE(AwaitEvent(agent, "0004", seen));

  WriteFileBytes(companion.machine() / "session" / "control-events.log", "logoff\n");
  EXPECT_EQ(companion.WaitExit(10s), 0);
  const std::string journal = ReadFileBytes(companion.machine() / "journal.log");
  const auto dimmed = journal.find("display: gamma ramp set (entry 1 = 192");
  ASSERT_NE(dimmed, std::string::npos) << journal;
  EXPECT_NE(journal.find("display: gamma ramp set (entry 1 = 256", dimmed), std::string::npos) << journal;
}

}  // namespace

namespace {

TEST(CompanionProcess, a_logoff_while_the_agent_has_not_answered_the_login_ends_it) {
  FakeAgentPeer agent;
  CompanionProcess companion(agent.port());
  companion.Start();
  // The agent stays silent: the companion waits for the login's answer.
  const auto login = agent.Receive(60s);
  ASSERT_TRUE(login);
  ASSERT_EQ(Kind(*login), "0002");
  // The session ends meanwhile: the event is taken, with the default handling.
  WriteFileBytes(companion.machine() / "session" / "control-events.log", "logoff\n");
  EXPECT_EQ(companion.WaitExit(120s), 0);
}

}  // namespace
